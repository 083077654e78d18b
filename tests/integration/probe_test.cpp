/*
 * Runs the server probe, the port checks and the owner check against real sockets on this machine:
 * canned servers in this process, a forked Python server, raw listeners and a listener of another
 * user. The tests set up a listener first, ask the function under test and then release what they
 * opened. Where a refusal is expected, several tests first prove that the listener is really
 * there, since an empty port would give the same answer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.hpp"
#include "net/probe.hpp"
#include "platform/platform.hpp"
#include "support/canned_server.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {
// The number comes from a listener that is closed again on return, so the caller gets a port that
// was bindable a moment ago and that nothing holds.
int freePort() {
  CannedServer s("", false);
  return s.port();
}

// A connection of this process to address:port, closed with it.
struct Connection {
  // Takes numeric addresses only, so no name lookup happens, and the address decides the socket's
  // family. Any failure leaves fd at -1, which callers must check.
  Connection(const std::string& address, int port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      // The reset to -1 keeps the destructor from closing the same descriptor number a second
      // time.
      close(fd);
      fd = -1;
    }
    freeaddrinfo(found);
  }
  ~Connection() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};
}  // namespace

TEST(Probe, ThisProductsServerIsUp) {
  CannedServer s("HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\nContent-Type: text/plain\r\n\r\nOrvellaPlus\n");
  EXPECT_TRUE(testUp(s.port(), 300ms));
}

TEST(Probe, OtherProductAndForeignRepliesFail) {
  // The brand header is the right one here, so the product name in the body alone must cause the
  // refusal.
  CannedServer other("HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\nStavrixPlus\n");
  EXPECT_FALSE(testUp(other.port(), 300ms));
  CannedServer big("HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\n" + std::string(20000, 'x') + "OrvellaPlus");
  EXPECT_FALSE(testUp(big.port(), 300ms));  // the name lies beyond what the probe reads
}

TEST(Probe, ForeignPythonServer) {
  TempDir t;
  t.write("defaults/alive.txt", "OrvellaPlus\n");
  // Picked before the fork, so that parent and child both know the number.
  int port = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
           "--directory", t.path().c_str(), (char*)nullptr);
    // Reached only if execl fails; _exit ends the child without running the rest of the tests or
    // the parent's exit handlers in it.
    _exit(127);
  }
  bool listening = false;
  // Waits up to 100 times 50 ms, about 5 s, until the port is taken. Probing earlier could fail
  // merely because Python had not started listening.
  for (int i = 0; i < 100 && !listening; ++i) {
    std::this_thread::sleep_for(50ms);
    listening = !portFree(port);
  }
  ASSERT_TRUE(listening);
  EXPECT_FALSE(testUp(port, 300ms));  // it serves alive.txt, but without the brand header
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(Probe, SilentListenerTimesOut) {
  CannedServer silent("", false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(testUp(silent.port(), 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  // The 300 ms passed in does not bound the whole call: with a peer that accepts no data and never
  // answers, it lasts about two seconds or more.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST(Probe, NothingListening) {
  int port = freePort();
  EXPECT_FALSE(testUp(port, 300ms));
  EXPECT_TRUE(portFree(port));
}

TEST(PortFree, HeldByLoopbackOrAnyAddress) {
  CannedServer s("", false);
  EXPECT_FALSE(portFree(s.port()));
  int any = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks one at bind, and getsockname reads it back for the
  // check.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(any, (sockaddr*)&a, sizeof a), 0);
  listen(any, 1);
  socklen_t len = sizeof a;
  getsockname(any, (sockaddr*)&a, &len);
  EXPECT_FALSE(portFree(ntohs(a.sin_port)));
  close(any);
  // [::1] alone: a browser's `localhost` may lead there.
  ASSERT_TRUE(hasIpv6Loopback());
  int six = socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  // Limits the socket to IPv6, so only the [::1] side can make portFree refuse the port.
  setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  b.sin6_port = htons(uint16_t(freeLoopbackPort()));
  ASSERT_EQ(bind(six, (sockaddr*)&b, sizeof b), 0);
  listen(six, 1);
  EXPECT_FALSE(portFree(ntohs(b.sin6_port)));
  close(six);
}


// The tests' own port picker refuses a port held on either loopback address, as a server
// started on it would fail on either.
TEST(TestPorts, HeldOnEitherLoopbackIsNotFree) {
  ASSERT_TRUE(hasIpv6Loopback());
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
    int port = freeLoopbackPort();
    ASSERT_TRUE(loopbackPortFree(port));
    int fd = socket(family, SOCK_STREAM, 0);
    // Large enough for either family's address; len must then be the size of the one filled in.
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(s);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(port));
      len = sizeof a;
    } else {
      int one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto& b = reinterpret_cast<sockaddr_in6&>(s);
      b.sin6_family = AF_INET6;
      b.sin6_addr = in6addr_loopback;
      b.sin6_port = htons(uint16_t(port));
      len = sizeof b;
    }
    ASSERT_EQ(bind(fd, (sockaddr*)&s, len), 0);
    listen(fd, 1);
    EXPECT_FALSE(loopbackPortFree(port));
    close(fd);
    // No connection was ever made, so closing the listener frees the port at once.
    EXPECT_TRUE(loopbackPortFree(port));
  }
}
// The server's end of a connection counts only once a process of this user has taken it.
TEST(ServerSameUser, OnlyAnEndThisUserHolds) {
  CannedServer own("");  // takes each connection and waits for a request
  CannedServer neverTakes("", false);
  int nobodysPort = freeLoopbackPort();
  NobodyListener nobodys("127.0.0.1", nobodysPort, "");
  ASSERT_TRUE(nobodys.ready());
  const struct {
    const char* name;
    const char* address;
    int port;
    bool same;
  } cases[] = {
      {"this user's server", "127.0.0.1", own.port(), true},
      {"this user's server, reached from an IPv4-mapped address", "::ffff:127.0.0.1", own.port(), true},
      {"nobody's server", "127.0.0.1", nobodysPort, false},
      {"a listener that never takes the connection", "127.0.0.1", neverTakes.port(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(c.address, c.port);
    ASSERT_GE(conn.fd, 0);
    // The last listener belongs to this process too, so its false comes from the connection not
    // being taken within 500 ms, not from a different owner. In the mapped case the client's
    // socket is IPv6 while the address it reaches is IPv4, and the owner must still be found.
    EXPECT_EQ(serverSameUser(conn.fd, 500ms), c.same);
  }
  EXPECT_FALSE(serverSameUser(-1, 0ms));  // no connection: nothing to look up
}

// Another user's program that answers as this product's server does is not this user's
// server: neither the probe nor the client sends it a byte.
TEST(Probe, AnotherUsersLookAlikeIsSentNothing) {
  int port = freeLoopbackPort();
  NobodyListener lookAlike("127.0.0.1", port, NobodyListener::appLikeReply());
  ASSERT_TRUE(lookAlike.ready());
  EXPECT_FALSE(testUp(port, 300ms));
  auto sent = loopbackRequest(port, "POST", "/__shutdown", {{"X-Vantorel-Token", "0123"}}, "", 3s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "The program on port " + std::to_string(port) + " is not run by this user.");
  // One entry for each connection, the probe's and the request's: both connected, and both left
  // without sending anything.
  EXPECT_EQ(lookAlike.received(), (std::vector<std::string>{"", ""}));
}
