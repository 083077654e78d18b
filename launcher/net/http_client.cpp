#include "net/http_client.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/platform.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Result<httpReply> loopbackRequest(int port, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body, std::chrono::milliseconds timeout,
                                  bool* othersSocketOut) {
  if (othersSocketOut) *othersSocketOut = false;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buf;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives the length fields from the body, so it must follow the assignment above.
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code result;
    bool othersSocket = false;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Set once for the whole chain, so connect, write and read share one expiry.
    stream.expires_after(timeout);
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), (unsigned short)port);
    stream.async_connect(ep, [&](boost::system::error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      // Tokens, hashes and documents go to this user's server only.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The check blocks inside the handler, where the stream's expiry cannot interrupt it, so it
      // is given the time left: 3800 ms when connecting took 1200 of 5000.
      if (!serverSameUser(intptr_t(stream.socket().native_handle()), std::max(left, std::chrono::milliseconds(0)))) {
        othersSocket = true;
        return;
      }
      http::async_write(stream, req, [&](boost::system::error_code wec, size_t) {
        if (wec) {
          result = wec;
          return;
        }
        http::async_read(stream, buf, parser, [&](boost::system::error_code rec, size_t) { result = rec; });
      });
    });
    io.run();
    if (othersSocketOut) *othersSocketOut = othersSocket;
    if (othersSocket) return fail(strf("The program on port %d is not run by this user.", port));
    if (result) return fail(result.message());
    httpReply r;
    const auto& res = parser.get();
    r.status = int(res.result_int());
    // A repeated field keeps its last value only.
    for (const auto& f : res) r.headers[toLower(std::string(f.name_string()))] = std::string(f.value());
    r.body = res.body();
    return r;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
