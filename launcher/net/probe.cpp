#include "net/probe.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/regex.hpp>

#include "product/product.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool probeReplyPasses(std::string_view reply) {
  static const boost::regex brand(R"((?im)^x-app-brand:\s*1\s*$)");
  if (!startsWith(reply, "HTTP/1.1 200") && !startsWith(reply, "HTTP/1.0 200")) return false;
  if (!contains(reply, product().camelName)) return false;
  return boost::regex_search(reply.begin(), reply.end(), brand);
}

bool testUp(int port, std::chrono::milliseconds connectTimeout) {
  // The deadline is kept by running the context up to it, not by a timer: on Windows a
  // context's first timer starts a thread of its own, whose start and end the probe (on the
  // way of every start) would wait for.
  asio::io_context io;
  tcp::socket sock(io);
  std::string reply;
  std::array<char, 2048> buf;
  bool connected = false, ended = false;
  auto deadline = std::chrono::steady_clock::now() + connectTimeout;

  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      reply.append(buf.data(), n);
      if (ec || reply.size() >= 8192) {
        ended = true;
        return;
      }
      readMore();
    });
  };

  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), (unsigned short)port);
  sock.async_connect(ep, [&](boost::system::error_code ec) {
    if (ec) {
      ended = true;
      return;
    }
    connected = true;
    // One deadline for the whole exchange.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto request = std::make_shared<std::string>(
        strf("GET /defaults/alive.txt?probe HTTP/1.0\r\nHost: localhost:%d\r\n\r\n", port));
    asio::async_write(sock, asio::buffer(*request), [request](boost::system::error_code, size_t) {});
    readMore();
  });
  while (!ended && !io.stopped())
    if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
  // Past the deadline: closing cancels what is pending, and the handlers, which use this
  // frame, run before it ends.
  boost::system::error_code ignored;
  sock.close(ignored);
  io.restart();
  io.run();
  return connected && probeReplyPasses(reply);
}

bool portFree(int port) {
  asio::io_context io;
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), (unsigned short)port);
  acc.open(ep.protocol(), ec);
  if (ec) return false;
#ifndef _WIN32
  // As the server binds: a port that only has connections in TIME_WAIT is free.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acc.bind(ep, ec);
  if (ec) return false;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}
