#pragma once
// The byte stream of one SMTP connection: a TCP socket whose every operation ends by an
// absolute deadline, and the TLS layer that each platform puts over it (tls_client).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/error.hpp"

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  Clock::time_point deadline = Clock::now();

  // Runs one asynchronous operation that `start` begins with the handler it is given, until
  // it completes or the deadline passes; then the socket is closed and the result is
  // boost::asio::error::timed_out. `bytes` receives a transfer's size.
  template <class Start>
  boost::system::error_code run(Start&& start, size_t* bytes = nullptr) {
    bool done = false;
    boost::system::error_code result;
    start([&](const boost::system::error_code& ec, auto&&... more) {
      result = ec;
      done = true;
      (storeSize(bytes, more), ...);
    });
    ioc.restart();
    ioc.run_until(deadline);
    if (done) return result;
    boost::system::error_code ignored;
    sock.close(ignored);
    ioc.restart();
    ioc.run();  // lets the cancelled operation finish
    return boost::asio::error::timed_out;
  }

 private:
  static void storeSize(size_t* out, size_t n) {
    if (out) *out = n;
  }
  template <class T>
  static void storeSize(size_t*, const T&) {}
};

// What the SMTP dialogue reads and writes: the plain socket or TLS over it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> readSome(char* buf, size_t n) = 0;  // 0 bytes never counts as success
  virtual Status writeAll(std::string_view bytes) = 0;
};

std::unique_ptr<ByteStream> plainStream(DeadlineSocket& conn);

// A TLS client handshake over the connection, under its deadline, with the system's
// certificate store and the host name (or address) checked against the certificate; the
// stream over it. A failure gives the handshake's own error text. Each platform implements
// it (platform/linux: OpenSSL; platform/windows).
Result<std::unique_ptr<ByteStream>> tlsClient(DeadlineSocket& conn, const std::string& host);
