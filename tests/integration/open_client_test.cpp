// The launcher's clients of a running server: the heartbeat age, the other-folder test and
// the page hand-off.
#include <gtest/gtest.h>

#include "core/second_launch.hpp"
#include "support/http.hpp"
#include "support/server_process.hpp"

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
