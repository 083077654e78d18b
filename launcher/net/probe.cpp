#include "net/probe.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/regex.hpp>

#include "platform/platform.hpp"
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
    // One deadline for the whole exchange, the wait for the server to take the connection
    // included. Nothing is sent to a socket of another user's program.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (!serverSameUser(intptr_t(sock.native_handle()), std::chrono::seconds(2))) {
      ended = true;
      return;
    }
    connected = true;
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

namespace {
// Whether an exclusive listener could be opened on the address and port now; the error of the
// bind when it could not.
boost::system::error_code listenError(const asio::ip::address& address, int port) {
  asio::io_context io;
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  tcp::endpoint ep(address, (unsigned short)port);
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
#ifndef _WIN32
  // As the server binds: a port that only has connections in TIME_WAIT is free.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (address.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(ep, ec);
  if (ec) return ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}
}  // namespace

bool hasIpv6Loopback() {
  auto ec = listenError(asio::ip::address_v6::loopback(), 0);
  namespace errc = boost::system::errc;
  return ec != errc::address_family_not_supported && ec != errc::address_not_available;
}

// `localhost` may lead a browser to either address: a port held on either is taken.
bool portFree(int port) {
  if (listenError(asio::ip::address_v4::loopback(), port)) return false;
  return !listenError(asio::ip::address_v6::loopback(), port) || !hasIpv6Loopback();
}
