// The launcher's clients of a running server: the heartbeat age, the other-folder test and
// the page hand-off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "core/second_launch.hpp"
#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/strings.hpp"

namespace {
class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override {
    makeAppFolder(dir);
    makeAppFolder(dir, "other");
    server = std::make_unique<ServerProcess>(dir.file("app"), dir.file("home"), freeLoopbackPort());
    ASSERT_TRUE(server->up());
  }
  EnvGuard noDisplay{"DISPLAY", nullptr};
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  int closed = freeLoopbackPort();
};
}  // namespace

TEST_F(RunningServer, HeartbeatAge) {
  EXPECT_EQ(windowBeatAgo(closed), -1);
  EXPECT_EQ(windowBeatAgo(server->port()), -1);  // no heartbeat yet
  ASSERT_EQ(http(server->port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}}).status, 200);
  double age = windowBeatAgo(server->port());
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 5);
}

TEST_F(RunningServer, OtherFolder) {
  const struct {
    std::string folder;
    bool want;
  } cases[] = {
      {dir.file("app"), false},
      {dir.file("app") + "/", false},
      {dir.file("app") + "//./", false},
      {dir.file("other"), true},
      {dir.file("app") + "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(otherFolder(server->port(), c.folder), c.want) << c.folder;
  EXPECT_FALSE(otherFolder(closed, dir.file("other")));
}

TEST_F(RunningServer, AskRunningOpen) {
  auto opened = askRunningOpen(server->port(), "#/items/12");
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(jsonWrite(*opened), R"({"focused":false,"ok":true,"opened":true,"window":false})");
  // A refusal is a reply too: the caller logs what the server said.
  auto refused = askRunningOpen(server->port(), "items/12");
  ASSERT_TRUE(refused);
  EXPECT_EQ(jsonWrite(*refused), R"({"error":"bad page","ok":false})");
  EXPECT_FALSE(askRunningOpen(closed, "#/items/12"));
}

namespace {
// A stand-in server that answers every request on its port with one fixed JSON body.
class FixedReply {
 public:
  explicit FixedReply(std::string body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 8) != 0) return;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedReply() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (int c; (c = accept(listener_, nullptr, nullptr)) >= 0; close(c)) {
      std::string got;
      char buf[4096];
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
      size_t at = toLower(got).find("content-length: ");
      size_t want = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      for (ssize_t n; got.size() - got.find("\r\n\r\n") - 4 < want && (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      [[maybe_unused]] ssize_t w = write(c, reply.data(), reply.size());
    }
  }
  std::string body_;
  int listener_ = -1, port_ = 0;
  std::thread thread_;
};
}  // namespace

TEST(InstanceClients, RepliesThatAreJsonOfAnotherShape) {
  const struct {
    std::string body;
    double beatAgo;
    std::optional<std::string> openTable;  // none: askRunningOpen reports an error
  } cases[] = {
      {R"({"beatAgo":12.5})", 12.5, R"({"beatAgo":12.5})"},
      {R"({"BEATAGO":3})", 3, R"({"BEATAGO":3})"},  // member names are matched without regard to case
      {"{}", 0, "{}"},                              // no member: 0
      {R"({"beatAgo":"10"})", -1, R"({"beatAgo":"10"})"},
      {R"({"beatAgo":null})", -1, R"({"beatAgo":null})"},
      {R"({"beatAgo":true})", -1, R"({"beatAgo":true})"},
      {"[1,2]", -1, std::nullopt},
      {"7", -1, std::nullopt},
      {"null", -1, "{}"},  // null reads as an empty table
      {"not json", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    FixedReply server(c.body);
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(windowBeatAgo(server.port()), c.beatAgo) << c.body;
    auto table = askRunningOpen(server.port(), "#/items/12");
    EXPECT_EQ(bool(table), bool(c.openTable)) << c.body;
    if (table && c.openTable) {
      EXPECT_EQ(jsonWrite(*table), *c.openTable) << c.body;
    }
  }
}
