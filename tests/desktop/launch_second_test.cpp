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
// the title ("Orvella+ <label> #/..."), so the window's title tells what the page received.
void makeTestApp(const TempDir& t, const std::string& rel = "app", const std::string& label = "page") {
  makeAppFolder(t, rel);
  t.write(rel + "/index.html",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvella+</title></head>"
          "<body><script src=\"js/app.js?v=1.2.3\"></script></body></html>\n");
  t.write(rel + "/js/app.js", R"(
    function ask(path) { return fetch(path, { headers: { "X-App-Brand": "1" } }).then(function (r) { return r.json(); }); }
    function show() { document.title = "Orvella+ )" + label + R"( " + (location.hash || "#/"); }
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
  // The page's address with a value of this open, the page hash last.
  std::string url = strf("--app=http://localhost:%d/?o=", d.port);
  auto atThePage = [&] {
    for (long pid : pidsWithArgument(url))
      for (const std::string& a : procCmdline(pid))
        if (startsWith(a, url) && endsWith(a, "#/items/12")) return true;
    return false;
  };
  EXPECT_TRUE(Xvfb::waitUntil(atThePage, 10s)) << "no browser at " << url << "…#/items/12";
  EXPECT_TRUE(d.x.waitForWindow({"--name", "^Orvella\\+ page #/items/12$"}, 30s)) << "no window at the page";
}

// Two installs of the product (folders and ports of their own, one state folder, one
// browser) with their windows open: a second start of either raises its own window, never
// the other's, though both titles name the product; with its window closed, a start opens
// a new one instead of raising the other install's.
TEST(LaunchSecond, WithTwoInstallsOpenEachRaisesItsOwnWindow) {
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  struct Install {
    std::string folder;
    int port;
    std::string pattern;  // its page's window title
    unsigned long window = 0;
  };
  Install a{d.t.file("a"), d.port, "^Orvella\\+ page A #/$"};
  Install b{d.t.file("b"), freeLoopbackPort(), "^Orvella\\+ page B #/$"};
  ASSERT_NE(a.port, b.port);
  makeTestApp(d.t, "a", "page A");
  makeTestApp(d.t, "b", "page B");
  auto start = [&](const Install& i) {
    return runProgram(launcherExe(), {"--root", i.folder, "--port", std::to_string(i.port)}, d.env(), "", 90);
  };
  for (Install* i : {&a, &b}) {
    ProcResult r = start(*i);
    ASSERT_EQ(r.exitCode, 0) << d.file("launch.log");
    auto window = d.x.waitForWindow({"--name", i->pattern}, 30s);
    ASSERT_TRUE(window) << "no window " << i->pattern;
    i->window = std::stoul(*window);
    ASSERT_TRUE(Xvfb::waitUntil([&] { return beatAgo(i->port) >= 0; }, 15s)) << "no heartbeat on " << i->port;
  }
  auto other = d.x.makeWindow("some other program");
  ASSERT_TRUE(other);
  for (Install* i : {&b, &a, &b}) {
    ASSERT_EQ(d.x.xdotool({"windowactivate", "--sync", std::to_string(other->id())}).exitCode, 0);
    ASSERT_TRUE(Xvfb::waitUntil([&] { return activeWindow(d.x) == other->id(); }));
    EXPECT_EQ(start(*i).exitCode, 0);
    EXPECT_TRUE(Xvfb::waitUntil([&] { return activeWindow(d.x) == i->window; }))
        << i->pattern << ": active " << d.x.rootProperty("_NET_ACTIVE_WINDOW") << "\n" << d.file("server.log");
  }
  EXPECT_EQ(splitOn(d.x.xdotool({"search", "--onlyvisible", "--name", "^Orvella\\+ page"}).out, '\n').size(), 3u)
      << "two app windows, no third one";

  // B's window closes; B's heartbeat still counts as live, but its window is gone.
  ASSERT_TRUE(d.x.pressKey(std::to_string(b.window), "ctrl+w"));
  ASSERT_TRUE(Xvfb::waitUntil([&] { return d.x.xdotool({"search", "--name", b.pattern}).out.empty(); }, 10s));
  ASSERT_EQ(d.x.xdotool({"windowactivate", "--sync", std::to_string(other->id())}).exitCode, 0);
  EXPECT_EQ(start(b).exitCode, 0);
  auto reopened = d.x.waitForWindow({"--name", b.pattern}, 30s);
  EXPECT_TRUE(reopened) << "B's start opened no window of its own\n" << d.file("server.log");
  EXPECT_NE(activeWindow(d.x), a.window) << "B's start raised A's window";
  EXPECT_TRUE(contains(d.file("server.log"), "s ago) - its window wasn't found, opening http://localhost:" +
                                                 std::to_string(b.port) + "/\n"))
      << d.file("server.log");
}
