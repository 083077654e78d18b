// A second start of the launcher while its server runs, without a display: the decision
// between the open window and a new one, the hand-off of --open-url, and launch.log.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace {
// The whole seconds that the first line matching `pattern` (its one group) logged.
std::optional<int> loggedAge(const std::string& log, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return std::nullopt;
  return std::stoi(m[1].str());
}

constexpr const char* kLink = "orvellaplus:open?h=%23%2Fitems%2F12";

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    makeAppFolder(dir);
    dir.write("home/state/Orvella/address.txt", "ip\n");
    server = std::make_unique<ServerProcess>(dir.file("app"), dir.file("home"), freeLoopbackPort());
    ASSERT_TRUE(server->up());
    base = "http://localhost:" + std::to_string(server->port()) + "/";
  }
  // The launcher as a user starts it (the configured port is not the server's).
  ProcResult start(std::vector<std::string> extra = {}, std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args{"--root", dir.file("app")};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(launcherExe(), args, vars(env));
  }
  // A start through a page link: the link is the only argument, and the app folder is
  // found from the working folder.
  ProcResult startLink(const std::string& link, std::map<std::string, std::optional<std::string>> env = {}) {
    return runProgram(launcherExe(), {"--open-url", link}, vars(env), dir.file("app"));
  }
  std::map<std::string, std::optional<std::string>> vars(const std::map<std::string, std::optional<std::string>>& env) {
    auto vars = server->env();
    vars["DISPLAY"] = std::nullopt;
    for (auto& [k, v] : env) vars[k] = v;
    return vars;
  }
  void beat() { ASSERT_EQ(http(server->port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}}).status, 200); }
  std::string log() const { return readFile(server->stateDir() + "/server.log").value_or(""); }
  std::string launchLog() const { return readFile(server->stateDir() + "/launch.log").value_or(""); }
  std::string pending() { return http(server->port(), "GET", "/__open/next", {{"X-App-Brand", "1"}}).body; }

  EnvGuard noDisplay{"DISPLAY", nullptr};
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string base;
};
}  // namespace

TEST_F(SecondStart, WithoutAHeartbeatANewWindowOpensAndTheBlockHasOneLine) {
  ProcResult r = startLink(kLink);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(log(), strf("second launch: already running on port %d, no open window (last check-in -1s "
                                   "ago) - opening one\n",
                                   server->port())))
      << log();
  EXPECT_EQ(pending(), R"({"hash":"","ok":true,"seq":0})");  // the hash rides in the new window's URL
  std::string block = launchLog();
  std::vector<std::string> lines = splitOn(block, '\n');
  ASSERT_EQ(lines.size(), 3u) << block;  // header, one step, the closing line break
  EXPECT_TRUE(startsWith(lines[0], "--- ")) << block;
  EXPECT_TRUE(endsWith(lines[0], "  launch (Native launcher 126, linux-amd64)")) << block;
  EXPECT_TRUE(endsWith(lines[1], strf(" ms  already running (pid %d, port %d)", server->pid(), server->port()))) << block;
  EXPECT_EQ(lines[1].find(" ms  "), 6u) << block;
  EXPECT_EQ(lines[2], "");
}

TEST_F(SecondStart, WithAFreshHeartbeatThePageIsHandedToTheWindow) {
  beat();
  ProcResult r = startLink(kLink);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string text = log();
  EXPECT_TRUE(contains(text, "] open #/items/12: sent to the open window (focused=false)\n")) << text;
  EXPECT_TRUE(contains(text, R"(] second launch: open #/items/12: {"focused":false,"ok":true,"opened":false,"window":true})"
                             "\n"))
      << text;
  // No display, so no window to raise: the app URL is opened, without the hash. The age is
  // whatever a slow machine took since the beat, within the limit.
  auto age = loggedAge(text, strf(R"(second launch: running on port %d \(window checked in (\d+)s ago\) - its window )"
                                  R"(wasn't found, opening %s\n)",
                                  server->port(), base));
  ASSERT_TRUE(age) << text;
  EXPECT_LE(*age, 75);
  EXPECT_EQ(pending(), R"({"hash":"#/items/12","ok":true,"seq":1})");
  // A start without a link hands nothing over.
  EXPECT_EQ(start().exitCode, 0);
  EXPECT_EQ(pending(), R"({"hash":"","ok":true,"seq":1})");
  EXPECT_EQ(splitOn(launchLog(), '\n').size(), 5u) << "one block per start";
}

TEST_F(SecondStart, TheStaleLimitComesFromTheEnvironment) {
  beat();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ProcResult r = startLink(kLink, {{"ORVELLAPLUS_BEAT_STALE", "0.5"}});
  EXPECT_EQ(r.exitCode, 0);
  // The beat is older than the limit: whole seconds, at least the 1.2 s waited.
  auto age = loggedAge(log(), R"(no open window \(last check-in (\d+)s ago\) - opening one\n)");
  ASSERT_TRUE(age) << log();
  EXPECT_GE(*age, 1);
  EXPECT_EQ(pending(), R"({"hash":"","ok":true,"seq":0})");
  // Values that are no positive number leave the limit at 75 s.
  for (const char* value : {"0", "-3", "abc"}) EXPECT_EQ(start({}, {{"ORVELLAPLUS_BEAT_STALE", value}}).exitCode, 0);
  std::string text = log();
  size_t found = 0;
  for (size_t at = 0; (at = text.find("(window checked in ", at)) != std::string::npos; ++at) ++found;
  EXPECT_EQ(found, 3u) << text;
}
