// A second start while the app runs on a private desktop: the open app window is raised and
// the page of --open-url reaches it; without a heartbeat a new window opens at that page.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/launch_fixture.hpp"
#include "support/server_process.hpp"

using namespace std::chrono_literals;

namespace {
constexpr const char* kLink = "orvellaplus:open?h=%23%2Fitems%2F12";

// An app page that keeps its heartbeat, collects handed-over pages and shows its hash in
// the title, so the window's title tells what the page received.
void makeTestApp(const TempDir& t) {
  makeAppFolder(t);
  t.write("app/index.html",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvella+</title></head>"
          "<body><script src=\"js/app.js?v=1.2.3\"></script></body></html>\n");
  t.write("app/js/app.js", R"(
    function ask(path) { return fetch(path, { headers: { "X-App-Brand": "1" } }).then(function (r) { return r.json(); }); }
    function show() { document.title = "Orvella+ page " + (location.hash || "#/"); }
    function beat() { ask("/__instance/beat").catch(function () {}); }
    function collect() {
      ask("/__open/next").then(function (j) { if (j.hash) location.hash = j.hash; show(); }).catch(function () {});
    }
    show(); beat(); setInterval(beat, 1000); setInterval(collect, 250);
  )");
  t.write("home/state/Orvella/address.txt", "ip\n");  // the app page itself, not the address-move page
}

// "window id # 0x600003" -> 6291459
unsigned long activeWindow(const Xvfb& x) {
  std::string v = x.rootProperty("_NET_ACTIVE_WINDOW");
  size_t at = v.find("0x");
  return at == std::string::npos ? 0 : std::stoul(v.substr(at), nullptr, 16);
}

double beatAgo(int port) {
  auto v = jsonParse(http(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}}).body);
  return v && v->is_object() ? jnumber(v->as_object(), "beatAgo").value_or(-1) : -1;
}
}  // namespace

TEST(LaunchSecond, ALiveWindowIsRaisedAndGetsThePage) {
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  makeTestApp(d.t);
  d.app = d.t.file("app");
  ProcResult first = d.start();
  ASSERT_EQ(first.exitCode, 0) << d.file("launch.log");
  auto window = d.x.waitForWindow({"--name", "^Orvella\\+ page #/$"}, 30s);
  ASSERT_TRUE(window) << "the app page did not load";
  ASSERT_TRUE(Xvfb::waitUntil([&] { return beatAgo(d.port) >= 0; }, 15s)) << "no heartbeat";

  // Another window takes the focus.
  auto other = d.x.makeWindow("some other program");
  ASSERT_TRUE(other);
  ASSERT_EQ(d.x.xdotool({"windowactivate", "--sync", std::to_string(other->id())}).exitCode, 0);
  ASSERT_TRUE(Xvfb::waitUntil([&] { return activeWindow(d.x) == other->id(); }));

  ProcResult second = d.startLink(kLink);
  EXPECT_EQ(second.exitCode, 0);
  unsigned long app = std::stoul(*window);
  EXPECT_TRUE(Xvfb::waitUntil([&] { return activeWindow(d.x) == app; })) << d.x.rootProperty("_NET_ACTIVE_WINDOW");
  EXPECT_TRUE(d.x.waitForWindow({"--name", "^Orvella\\+ page #/items/12$"}, 10s)) << "the page did not get the hash";
  EXPECT_EQ(splitOn(d.x.xdotool({"search", "--onlyvisible", "--name", "^Orvella\\+ page"}).out, '\n').size(), 2u)
      << "one app window, no second one";

  std::string log = d.file("server.log");
  EXPECT_TRUE(contains(log, "] open #/items/12: sent to the open window (focused=true)\n")) << log;
  EXPECT_TRUE(contains(log, R"(] second launch: open #/items/12: {"focused":true,"ok":true,"opened":false,"window":true})"))
      << log;
  EXPECT_TRUE(contains(log, strf("] second launch: running on port %d (window checked in ", d.port))) << log;
  EXPECT_TRUE(contains(log, "s ago) - brought its own window forward\n")) << log;
  auto blocks = launchBlocks(d.file("launch.log"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].texts(), (std::vector<std::string>{strf("already running (pid %d, port %d)", d.serverPid(), d.port)}));
}

TEST(LaunchSecond, WithoutAHeartbeatANewWindowOpensAtThePage) {
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  makeTestApp(d.t);
  d.app = d.t.file("app");
  // A server that no page has checked in with yet.
  ServerProcess server(d.app, d.home(), d.port);
  ASSERT_TRUE(server.up());

  ProcResult r = d.startLink(kLink);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(contains(d.file("server.log"), strf("second launch: already running on port %d, no open window (last "
                                                  "check-in -1s ago) - opening one\n",
                                                  d.port)))
      << d.file("server.log");
  std::string url = strf("--app=http://localhost:%d/#/items/12", d.port);
  EXPECT_TRUE(Xvfb::waitUntil([&] { return !pidsWithArgument(url).empty(); }, 10s)) << "no browser at " << url;
  EXPECT_TRUE(d.x.waitForWindow({"--name", "^Orvella\\+ page #/items/12$"}, 30s)) << "no window at the page";
}
