// The launcher's clients of a running server: the heartbeat age, the other-folder test and
// the page hand-off.
#include <gtest/gtest.h>

#include <optional>

#include "app/second_launch.hpp"
#include "support/canned_server.hpp"
#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/strings.hpp"

namespace {
// Checks what the launcher's client functions make of a server's answers: first against a running
// server, then against canned JSON replies. The fixture prepares two app folders and serves one,
// so the other can stand for a different install. The heartbeat client answers -1 when no age can
// be told, while the hand-off client returns the reply's table or an error.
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
  // Nothing is started on this port, so calls to it show what the clients do without a server.
  int closed = freeLoopbackPort();
};
}  // namespace

TEST_F(RunningServer, HeartbeatAge) {
  EXPECT_EQ(windowBeatAgo(closed), -1);
  EXPECT_EQ(windowBeatAgo(server->port()), -1);  // no heartbeat yet
  // The beat starts the age, which is -1 until then.
  ASSERT_EQ(http(server->port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}}).status, 200);
  double age = windowBeatAgo(server->port());
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 5);
}

TEST_F(RunningServer, OtherFolder) {
  // Extra slashes and "/./" still mean the served folder. The name with "x" added is not the same
  // folder, although it begins with the same path.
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
  // Without an answer nothing is known to differ, so the result is false.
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
    CannedServer server = CannedServer::json(c.body);
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(windowBeatAgo(server.port()), c.beatAgo) << c.body;
    auto table = askRunningOpen(server.port(), "#/items/12");
    // Whether there is a table is compared first; the contents make sense just when both sides
    // have one.
    EXPECT_EQ(bool(table), bool(c.openTable)) << c.body;
    if (table && c.openTable) {
      EXPECT_EQ(jsonWrite(*table), *c.openTable) << c.body;
    }
  }
}
