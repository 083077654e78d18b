// Page hand-off to the running server: POST /__open/item from a launcher or any loopback
// page, GET /__open/next from the app window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {
// Posts page hashes to a running server and follows where each one goes: into a window the server
// opens, or into a pending place that the app window empties through /__open/next. A heartbeat
// sent beforehand makes the server treat a window as live, so hand-offs then wait for it and open
// none. The "seq" in the reply counts hand-offs that opened no window, and "hash" is the newest of
// them, given out once. Since replies alone do not show how many windows were opened, the tests
// count log lines with this function.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kRefusal = R"({"error":"Not allowed (reload the app and try again).","ok":false})";
constexpr const char* kBadPage = R"({"error":"bad page","ok":false})";
// Also the reply when an earlier window is still on its way and the page just waits for it.
constexpr const char* kOpened = R"({"focused":false,"ok":true,"opened":true,"window":false})";
// Without a display no window can be raised; the hash waits for the page all the same.
constexpr const char* kSentToWindow = R"({"focused":false,"ok":true,"opened":false,"window":true})";

class OpenItem : public ::testing::Test {
 protected:
  void SetUp() override {
    makeAppFolder(dir);
    server = std::make_unique<ServerProcess>(dir.file("app"), dir.file("home"), freeLoopbackPort());
    ASSERT_TRUE(server->up());
  }
  int port() const { return server->port(); }
  // An empty origin means that no Origin header is sent, which is a case of its own for the
  // server.
  HttpResult post(const std::string& origin, const std::string& body, const std::string& method = "POST") {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "text/plain"}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return http(port(), method, "/__open/item", h, body);
  }
  HttpResult next(std::vector<std::pair<std::string, std::string>> h = {{"X-App-Brand", "1"}}) {
    return http(port(), "GET", "/__open/next", h);
  }
  void beat() { ASSERT_EQ(http(port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}}).status, 200); }
  std::string serverLog() const { return readFile(server->stateDir() + "/server.log").value_or(""); }

  // Built before SetUp runs, so the server process starts without a display.
  EnvGuard noDisplay{"DISPLAY", nullptr};
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};
}  // namespace

TEST_F(OpenItem, AnyLoopbackOriginHandsOverAPageAndANewWindowOpensWithoutAHeartbeat) {
  // Other ports, a name under localhost and the IPv6 loopback count as loopback origins, just like
  // the app's own.
  for (const std::string& origin : {server->origin(), std::string("http://localhost:5173"),
                                    std::string("http://app.localhost"), std::string("http://[::1]:9")}) {
    // The member name is matched without regard to case, and members the route does not know are
    // ignored.
    HttpResult r = post(origin, R"({"Hash":"#/items/12","other":1})");
    SCOPED_TRACE(origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOpened);
    EXPECT_EQ(r.headers["access-control-allow-origin"], origin);
    EXPECT_EQ(r.headers["vary"], "Origin");
    EXPECT_EQ(r.headers["x-app-brand"], "1");
  }
  std::string base = "http://localhost:" + std::to_string(port()) + "/";
  // The address-move page never takes a hash; the app page does.
  EXPECT_TRUE(contains(serverLog(), "open #/items/12: no window open - opening " + base + "__addr/move\n"));
  // The hand-offs that opened no window wait for the one on its way.
  size_t windows = count(serverLog(), "no window open - opening");
  EXPECT_GE(windows, 1u);
  // Usually the first of the four opens the window and the rest wait, giving seq 3. A slow run may
  // open more, so the expected count is worked out from the log; with four windows nothing is
  // pending.
  EXPECT_EQ(next().body, strf(R"({"hash":"%s","ok":true,"seq":%d})", windows < 4 ? "#/items/12" : "", 4 - windows));
}

TEST_F(OpenItem, TheNewWindowOfTheAppAddressOpensAtThePage) {
  // With this file in place the new window goes straight to the app page and not to __addr/move,
  // so the hash can travel in its address.
  dir.write("home/state/Orvella/address.txt", "ip\n");
  EXPECT_EQ(post(server->origin(), R"({"hash":"#/items/12"})").body, kOpened);
  std::string base = "http://localhost:" + std::to_string(port()) + "/";
  EXPECT_TRUE(contains(serverLog(), "open #/items/12: no window open - opening " + base + "#/items/12\n"));
  // Nothing was left pending for a window that is not there.
  EXPECT_EQ(next().body, R"({"hash":"","ok":true,"seq":0})");
}

TEST_F(OpenItem, PreflightCarriesOnlyItsCorsHeaders) {
  HttpResult r = post("http://localhost:5173", "", "OPTIONS");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  std::map<std::string, std::string> cors = r.headers;
  // With these removed the whole map can be compared, so an unexpected extra header fails the test
  // too.
  for (const char* own : {"connection", "x-frame-options", "content-security-policy"}) cors.erase(own);  // the transport's own
  EXPECT_EQ(cors, (std::map<std::string, std::string>{{"access-control-allow-headers", "Content-Type"},
                                                      {"access-control-allow-methods", "POST"},
                                                      {"access-control-allow-origin", "http://localhost:5173"},
                                                      {"vary", "Origin"}}));
  for (const char* origin : {"", "http://evil.example"}) {
    HttpResult refused = post(origin, "", "OPTIONS");
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_EQ(refused.body, kRefusal) << origin;
    EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u) << origin;
  }
}

TEST_F(OpenItem, RefusalsAndBadPages) {
  const std::string pad = R"({"hash":"#/x","pad":")";
  // The 2 stands for the closing quote and brace: 21 characters of pad, 4,073 letters and those 2
  // make 4,096.
  std::string exactLimit = pad + std::string(4096 - pad.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exactLimit.size(), 4096u);
  const struct {
    std::string method, origin, body;
    int status;
    std::string reply;
    bool cors;
  } cases[] = {
      {"POST", "", R"({"hash":"#/x"})", 403, kRefusal, false},
      {"POST", "http://evil.example", R"({"hash":"#/x"})", 403, kRefusal, false},
      {"POST", "https://localhost", R"({"hash":"#/x"})", 403, kRefusal, false},
      {"GET", "http://localhost:5173", "", 403, kRefusal, true},
      {"PUT", "http://localhost:5173", R"({"hash":"#/x"})", 403, kRefusal, true},
      {"POST", "http://localhost:5173", exactLimit + " ", 400, kBadPage, true},  // 4,097 bytes
      {"POST", "http://localhost:5173", "not json", 400, kBadPage, true},
      {"POST", "http://localhost:5173", "[\"#/x\"]", 400, kBadPage, true},
      {"POST", "http://localhost:5173", R"({"hash":"items/12"})", 400, kBadPage, true},
      {"POST", "http://localhost:5173", R"({"hash":"#/a b"})", 400, kBadPage, true},
      {"POST", "http://localhost:5173", R"({"hash":12})", 400, kBadPage, true},
      {"POST", "http://localhost:5173", R"({"hash":"#/)" + std::string(201, 'a') + "\"}", 400, kBadPage, true},
      {"POST", "http://localhost:5173", R"({"hash":"#/)" + std::string(200, 'a') + "\"}", 200, kOpened, true},
      {"POST", "http://localhost:5173", exactLimit, 200, kOpened, true},
  };
  for (const auto& c : cases) {
    HttpResult r = post(c.origin, c.body, c.method);
    SCOPED_TRACE(c.method + " from '" + c.origin + "' with " + c.body.substr(0, 40));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // A header that was not sent reads as empty text here, which is what a refused origin must
    // see.
    EXPECT_EQ(r.headers["access-control-allow-origin"], c.cors ? c.origin : "");
  }
}

TEST_F(OpenItem, LiveWindowCollectsTheNewestHashAndTheCountOfHandOffs) {
  // From here a window counts as live, so the two hand-offs below open none.
  beat();
  EXPECT_EQ(post(server->origin(), R"({"hash":"#/a"})").body, kSentToWindow);
  EXPECT_EQ(post("http://127.0.0.1:9", R"({"hash":"#/b/c_d.e%20-f"})").body, kSentToWindow);
  EXPECT_EQ(next().body, R"({"hash":"#/b/c_d.e%20-f","ok":true,"seq":2})");
  // Collecting empties the hash but leaves the count, and the app's own origin is allowed to
  // collect.
  EXPECT_EQ(next({{"X-App-Brand", "1"}, {"Origin", server->origin()}}).body, R"({"hash":"","ok":true,"seq":2})");
  EXPECT_TRUE(contains(serverLog(), "open #/a: sent to the open window (focused=false)\n"));

  // Collecting is stricter than handing over: the brand header is required, and another loopback
  // origin such as localhost:5173, which may post pages, is refused here.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {},
      {{"X-App-Brand", "1"}, {"Origin", "http://evil.example"}},
      {{"X-App-Brand", "1"}, {"Origin", "http://localhost:5173"}},
      {{"X-App-Brand", "1"}, {"Sec-Fetch-Site", "cross-site"}},
  };
  for (const auto& h : refused) {
    HttpResult r = next(h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden");
  }
  EXPECT_EQ(http(port(), "POST", "/__open/next", {{"X-App-Brand", "1"}}).body, "Forbidden");
}

TEST(OpenItemStale, AHeartbeatOlderThanTheLimitOpensANewWindow) {
  EnvGuard noDisplay("DISPLAY", nullptr);
  // Lowers the age at which a heartbeat stops counting to half a second; the one-second sleep
  // below goes past it.
  EnvGuard stale("ORVELLAPLUS_BEAT_STALE", "0.5");
  TempDir dir;
  makeAppFolder(dir);
  ServerProcess server(dir.file("app"), dir.file("home"), freeLoopbackPort());
  ASSERT_TRUE(server.up());
  ASSERT_EQ(http(server.port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}}).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  HttpResult r = http(server.port(), "POST", "/__open/item", {{"Origin", server.origin()}}, R"({"hash":"#/x"})");
  EXPECT_EQ(r.body, kOpened);
}

// Any page on the loopback may hand pages over, as often as it likes (here 2,000 times from
// four clients at once): new windows come at most one every few seconds, the newest page
// waiting for the window on its way, and the route writes a few lines a minute however many
// ask, so the log keeps its earlier lines.
TEST(OpenItemFlood, ManyHandOffsOpenFewWindowsAndWriteFewLines) {
  EnvGuard display("DISPLAY", ":987");  // a desktop for the stand-in browser (no X server behind it)
  TempDir dir;
  makeAppFolder(dir);
  dir.write("home/state/Orvella/address.txt", "ip\n");
  std::string starts = dir.file("browser-starts.txt");
  writeExecutable(dir, "bin/chromium", "#!/bin/sh\necho \"$@\" >> '" + starts + "'\n");
  ServerProcess server(dir.file("app"), dir.file("home"), freeLoopbackPort(), "0", "orvellaplus", {},
                       {{"VANTOREL_NO_OPEN", std::nullopt},
                        {"VANTOREL_BROWSER", "chromium"},
                        {"PATH", dir.file("bin") + ":/usr/bin:/bin"}});
  ASSERT_TRUE(server.up());
  std::string logPath = server.stateDir() + "/server.log";
  auto logSize = [&] { return readFile(logPath).value_or("").size(); };
  // The round without a window has to come first, as a heartbeat cannot be taken back. Both rounds
  // use the same server, so its totals run on.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "with a live window" : "without a window");
    if (live) {
      ASSERT_EQ(http(server.port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}}).status, 200);
    }
    size_t before = logSize();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    // Four threads add to it at the same time, so it has to be atomic.
    std::atomic<int> ok{0};
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < 500; ++i) {
          // Each hash is unique: request 7 of client 2 sends "#/n1007".
          std::string body = R"({"hash":"#/n)" + std::to_string(c * 500 + i) + "\"}";
          if (http(server.port(), "POST", "/__open/item", {{"Origin", "http://127.0.0.1:9"}}, body).status == 200) ++ok;
        }
      });
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ok.load(), 2000);
    std::string log = readFile(logPath).value_or("");
    size_t windows = count(log, "no window open - opening");  // since the start
    // One window at once and one more per full 5 seconds: a round of 12 seconds may open 3. With a
    // live window none may open.
    EXPECT_LE(count(log.substr(before), "no window open - opening"), live ? 0u : 1u + size_t(seconds / 5))
        << seconds << " s";
    // Each window opened is a browser started: the route's windows and none besides.
    for (int i = 0; i < 500 && count(readFile(starts).value_or(""), "\n") < windows; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count(readFile(starts).value_or(""), "\n"), windows);
    // Allows 8,192 bytes for each minute begun: a 70-second round may add less than 16,384.
    EXPECT_LT(logSize() - before, 8192 * (1 + size_t(seconds / 60))) << seconds << " s";
    EXPECT_TRUE(contains(log, "] started (")) << "the start line was pushed out";
    // Every hand-off that opened no window waits for the page, the newest one kept.
    auto pending = jsonParse(http(server.port(), "GET", "/__open/next", {{"X-App-Brand", "1"}}).body);
    ASSERT_TRUE(pending && pending->is_object());
    EXPECT_TRUE(startsWith(jstring(pending->as_object(), "hash").value_or(""), "#/n"));
    // The count runs since the server started: with one window opened in all, 1,999 after the
    // first round and 3,999 after the second.
    EXPECT_EQ(jint(pending->as_object(), "seq").value_or(0), (live ? 4000 : 2000) - int64_t(windows));
  }
}

// While a window is on its way, the pages handed over after it are collected by it: the
// newest wins.
TEST_F(OpenItem, WhileAWindowIsOnItsWayTheNewestPageWaitsForIt) {
  auto start = std::chrono::steady_clock::now();
  for (const char* hash : {"#/a", "#/b", "#/c"}) EXPECT_EQ(post(server->origin(), strf(R"({"hash":"%s"})", hash)).body, kOpened);
  // The pause between windows is measured in time. If the three posts took 5 seconds or more, a
  // second window would be correct and the checks below would prove nothing.
  if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(5)) GTEST_SKIP() << "too slow to tell";
  EXPECT_EQ(count(serverLog(), "no window open - opening"), 1u) << serverLog();
  // The first page left with the window, so the two after it are counted and the last one is kept.
  EXPECT_EQ(next().body, R"({"hash":"#/c","ok":true,"seq":2})");
}
