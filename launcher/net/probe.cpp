#include "net/probe.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
  asio::io_context io;
  tcp::socket sock(io);
  asio::steady_timer timer(io);
  std::string reply;
  std::array<char, 2048> buf;
  bool connected = false;

  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      reply.append(buf.data(), n);
      if (ec || reply.size() >= 8192) {
        timer.cancel();
        return;
      }
      readMore();
    });
  };

  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), (unsigned short)port);
  timer.expires_after(connectTimeout);
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) sock.close();
  });
  sock.async_connect(ep, [&](boost::system::error_code ec) {
    if (ec) {
      timer.cancel();
      return;
    }
    connected = true;
    // One deadline for the whole exchange.
    timer.expires_after(std::chrono::seconds(2));
    timer.async_wait([&](boost::system::error_code tec) {
      if (!tec) {
        boost::system::error_code ignored;
        sock.cancel(ignored);
      }
    });
    auto request = std::make_shared<std::string>(
        strf("GET /defaults/alive.txt?probe HTTP/1.0\r\nHost: localhost:%d\r\n\r\n", port));
    asio::async_write(sock, asio::buffer(*request), [request](boost::system::error_code, size_t) {});
    readMore();
  });
  io.run();
  boost::system::error_code ignored;
  sock.close(ignored);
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
