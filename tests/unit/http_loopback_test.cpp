// The transport on loopback, portable: the Windows build runs this under Wine, where binding
// a port exclusively takes a socket option of its own.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <atomic>

#include "net/http_server.hpp"
#include "support/raw_connection.hpp"

namespace {
// Whether a program this process starts would get the socket.
bool inheritable(intptr_t socket) {
#ifdef _WIN32
  DWORD flags = 0;
  // A failed query gives false, the same answer as for a handle that is not inherited.
  return GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) && (flags & HANDLE_FLAG_INHERIT);
#else
  int flags = fcntl(int(socket), F_GETFD);
  // A descriptor survives exec unless FD_CLOEXEC is set, so the flag's absence means inherited. -1
  // is tested first because it has every bit set and is no flag value.
  return flags != -1 && !(flags & FD_CLOEXEC);
#endif
}
}  // namespace

TEST(HttpLoopback, ServesAndHoldsItsPortAlone) {
  HttpServer server([](HttpRequest& req) {
    auto body = req.readBody(100);
    // The reply repeats what the handler saw. "?" would show that reading the body failed, which
    // an empty body does not.
    return textResponse(200, req.method + " " + req.target + " " + (body ? std::string(*body) : "?"));
  });
  // Port 0 lets the system choose a free port. The endpoint returned holds the real one, which the
  // second server and the client need.
  auto ep = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(ep) << ep.error().text;
  server.start();

  HttpServer other([](HttpRequest&) { return textResponse(200, "other"); });
  auto taken = other.listen("127.0.0.1", ep->port);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().text.empty());

  RawConnection c(ep->port);
  ASSERT_TRUE(c.connected());
  c.send("POST /a?b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "POST /a?b abc");
  c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");  // the same connection, kept alive
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  // The trailing space is followed by an empty body: a GET without one still reads successfully.
  EXPECT_EQ(r2->body, "GET /next ");

  server.stop();
  server.wait();
  // The connection was idle but kept alive, so stopping has to close it from the server's side.
  EXPECT_TRUE(c.closes());
}

TEST(HttpLoopback, ProgramsTheServerStartsGetNoneOfItsConnections) {
  // -1 means the filter has not run. The final 0 therefore proves both that it ran and that the
  // socket was not inheritable.
  std::atomic<int> handedOn{-1};
  HttpServerOptions opt;
  opt.acceptFilter = [&](intptr_t socket, const NetEndpoint&, const NetEndpoint&) {
    handedOn = inheritable(socket);
    return true;
  };
  HttpServer server([](HttpRequest&) { return textResponse(200, "ok"); }, opt);
  auto ep = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(ep) << ep.error().text;
  server.start();
  RawConnection c(ep->port);
  ASSERT_TRUE(c.connected());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reply is awaited before the flag is read, so the filter has already decided on this
  // connection.
  ASSERT_TRUE(c.read());
  EXPECT_EQ(handedOn.load(), 0);
  server.stop();
  server.wait();
}
