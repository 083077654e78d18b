#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "util/strings.hpp"

// The update token is handed to anyone who asks with the brand header, so only the user
// who runs the server may reach it at all; a client that half-closes after its request
// keeps its socket and is still this user's.
TEST(SameUser, AnotherUsersConnectionIsCutOff) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  std::string port = std::to_string(s.port());
  std::string request = "GET /__update/info HTTP/1.1\r\nHost: localhost:" + port + "\r\nX-App-Brand: 1\r\n\r\n";
  const struct {
    bool asNobody, halfClose;
    const char* outcome;
  } cases[] = {{true, false, "closed"}, {true, true, "closed"}, {false, false, "reply"}, {false, true, "reply"}};
  for (const auto& c : cases)
    EXPECT_EQ(requestAs(c.asNobody, s.port(), request, c.halfClose), c.outcome)
        << (c.asNobody ? "nobody" : "owner") << (c.halfClose ? ", half-closed" : "");
  EXPECT_EQ(http(s.port(), "GET", "/__update/info", {{"X-App-Brand", "1"}}).status, 200);
}

// A client that has closed before the server accepts leaves a socket that no process holds,
// which the kernel names as root's: for a server run as root that is no proof of the user.
// The request waits in the server's socket all the same, and would be served.
TEST(SameUser, AClientGoneBeforeTheAcceptIsCutOff) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  std::string host = "localhost:" + std::to_string(s.port());
  std::string request = "POST /__addr/mode HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                        "\r\nX-App-Brand: 1\r\nX-Padding: " + std::string(4000, 'x') +
                        "\r\nContent-Length: 4\r\n\r\nname";
  const std::string address = s.stateDir() + "/address.txt";
  std::vector<int> ports = sendAndCloseBeforeAccept(true, s.port(), request, 50);
  ASSERT_EQ(ports.size(), 50u);
  EXPECT_EQ(refusalsLogged(s.stateDir() + "/server.log", ports.size()), ports.size());
  EXPECT_FALSE(std::filesystem::exists(address));
  // The same request from the owner, on a connection left open, is served.
  EXPECT_EQ(requestAs(false, s.port(), request), "reply");
  EXPECT_EQ(readText(address).value_or(""), "name\n");
}

// The user's own connections in a burst (a page loading its files) are all let in.
TEST(SameUser, ABurstOfTheUsersOwnConnectionsIsServed) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  const int total = 400, atOnce = 16;
  std::atomic<int> next{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < atOnce; ++i)
    clients.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        HttpResult r = http(s.port(), "GET", "/defaults/alive.txt");
        if (r.status == 200 && r.body == "OrvellaPlus\n") ++answered;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), total);
}

// Another user's connections cost that user nothing: however many come, they add a few lines
// to the log, never push the server's own lines out of it, and are all counted.
TEST(SameUser, AFloodOfRefusedConnectionsKeepsTheLogSmall) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  const std::string log = s.stateDir() + "/server.log";
  const std::string before = readText(log).value_or("");
  ASSERT_FALSE(before.empty());
  const int made = connectAndClose(true, s.port(), 30000);
  ASSERT_GT(made, 29000);
  EXPECT_EQ(refusalsLogged(log, made), uint64_t(made));
  const std::string after = readText(log).value_or("");
  EXPECT_TRUE(startsWith(after, before)) << "the server's own lines are gone";
  EXPECT_LE(after.size(), before.size() + 4096);
  EXPECT_FALSE(std::filesystem::exists(log + ".old"));
}
