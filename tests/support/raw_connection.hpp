/*
 * Reads HTTP replies from a single socket with time limits, although the calling test stays
 * synchronous. read() and closes() both pull bytes through fill(), which runs one asynchronous
 * read until a deadline and appends what came to buf_. read() then cuts one reply off the front of
 * buf_, so bytes of a following reply wait there for the next call.
 */
#pragma once
// A test client on one kept-alive connection: sends raw bytes, reads replies one by one with
// deadlines, and tells when the server closes. Header-only, portable (Asio).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/strings.hpp"

struct RawReply {
  int status = 0;
  std::string head;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  // The first value when a header was repeated, or an empty string when it is missing; has() tells
  // missing from empty. front() is valid because read() creates an entry only while adding a value
  // to it.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second.front();
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class RawConnection {
 public:
  // Does not throw when the connection fails: connected() tells. host must be a numeric address,
  // as make_address does no name lookup.
  explicit RawConnection(int port, const std::string& host = "127.0.0.1") : sock_(io_) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) sock_.connect(boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  int localPort() const {
    boost::system::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    return ec ? 0 : ep.port();
  }

  // Errors are dropped here, so a test learns of a broken connection from read() or closes().
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }

  // One reply (a 100 Continue counts as one); none when the connection closes or the time runs
  // out first. noBody: the reply to a HEAD request.
  std::optional<RawReply> read(bool noBody = false, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Head and body share this one deadline.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (fill(deadline) != Got::data) return std::nullopt;
    RawReply r;
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the status starts at index 9, after the 8 characters of the version and
    // a space.
    r.status = std::stoi(r.head.substr(9, 3));
    for (const auto& line : splitOn(r.head.substr(0, end), '\n')) {
      size_t colon = line.find(':');
      // Passes over the status line and the blank line at the end, unless they hold a colon.
      if (colon == std::string::npos) continue;
      r.headers[toLower(line.substr(0, colon))].push_back(trimSpace(line.substr(colon + 1)));
    }
    // These replies end with their head, even if a Content-Length is given, as in the answer to
    // HEAD.
    bool bodyless = noBody || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (!bodyless) {
      // Other replies need a Content-Length: stoul throws on the empty string that a missing one
      // gives.
      size_t length = std::stoul(r.header("content-length"));
      while (buf_.size() < length)
        if (fill(deadline) != Got::data) return std::nullopt;
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    return r;
  }

  // True when the server closes the connection within the time; bytes before that are kept.
  bool closes(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Got g = fill(deadline);
      if (g == Got::closed) return true;
      if (g == Got::timedOut) return false;
    }
  }
  const std::string& unread() const { return buf_; }

 private:
  enum class Got { data, closed, timedOut };
  Got fill(std::chrono::steady_clock::time_point deadline) {
    char tmp[65536];
    size_t got = 0;
    boost::system::error_code rec;
    bool done = false;
    // The handler writes to locals of this call by reference, so fill() must not return before it
    // has run.
    sock_.async_read_some(boost::asio::buffer(tmp), [&](boost::system::error_code ec, size_t n) {
      rec = ec;
      got = n;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and would return at once without this.
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      // Cancelling and running once more lets the pending handler finish while tmp still exists.
      // Bytes that arrived just then are kept, though the result is timedOut.
      sock_.cancel();
      io_.restart();
      io_.run();
      buf_.append(tmp, got);
      return Got::timedOut;
    }
    buf_.append(tmp, got);
    // Any read error counts as closed, a reset as well as an orderly end.
    return rec ? Got::closed : Got::data;
  }

  // Must stay declared before sock_, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string buf_;
  bool connected_ = false;
};
