// Display scale on Linux against real sources: the environment, gsettings with
// its keyfile back end in the test's own folder, Xft.dpi set with xrdb, Xvfb's RandR, and a
// small Wayland compositor socket that the test itself serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/linux/x11_util.hpp"
#include "splash/scale_linux.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "util/strings.hpp"

namespace {
// Every variable the scale looks at, cleared or pointed at the test's own places.
struct ScaleEnv {
  // Declared ahead of the guards, so it is destroyed after them: the folder the variables point
  // into outlives the guards that point there.
  TempDir t;
  // A second set or unset of a name adds a guard and leaves the first in the list; the newest
  // value is the one in force.
  std::vector<std::unique_ptr<EnvGuard>> guards;
  ScaleEnv() {
    for (const char* v : {"ORVELLAPLUS_SCALE", "GDK_SCALE", "GDK_DPI_SCALE", "QT_SCALE_FACTOR", "WAYLAND_DISPLAY",
                          "XDG_SESSION_TYPE"})
      guards.push_back(std::make_unique<EnvGuard>(v, nullptr));
    set("GSETTINGS_BACKEND", "keyfile");
    set("XDG_CONFIG_HOME", t.file("config"));
    set("XDG_RUNTIME_DIR", t.path());
  }
  void set(const char* name, const std::string& value) { guards.push_back(std::make_unique<EnvGuard>(name, value)); }
  // A null value leaves the variable absent, which is not the same as setting it to an empty text.
  void unset(const char* name) { guards.push_back(std::make_unique<EnvGuard>(name, nullptr)); }
  // gsettings set, with the same back end and folder as the code under test.
  void gset(const std::string& schema, const std::string& key, const std::string& value) {
    // The absolute path keeps this the real tool even while a test has put a fake gsettings first
    // on PATH.
    ProcResult r = runProgram("/usr/bin/gsettings", {"set", schema, key, value},
                              {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", t.file("config")}});
    // A failed assertion returns from gset alone; the test that called it goes on, with the
    // failure recorded.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

// The member order is part of the fixture: the variables are cleared first, then the X server
// starts, then this process is pointed at it. Destruction runs backwards, so the connection closes
// before its server ends.
class Scale : public testing::Test {
 protected:
  // The connection is opened here and not in a member initializer because ASSERT works only in a
  // function returning void; when one fails here, googletest skips the test body.
  void SetUp() override {
    ASSERT_EQ(x.error(), "");
    conn.emplace(XConnection::open());
    ASSERT_TRUE(*conn) << "no connection to " << x.display();
  }
  // The size passed is that of the Xvfb screen below; change both together.
  ScaleChoice scale() { return splashScale((*conn)->get(), (*conn)->screen(), 1280, 800); }

  ScaleEnv env;
  Xvfb x{XvfbOptions{"1280x800x24", 0, false, {}}};
  EnvGuard display = x.useHere();
  // The outer optional is empty until SetUp has run, the inner one is empty when open() found no
  // display. Hence the double dereference in scale().
  std::optional<std::optional<XConnection>> conn;
};
}  // namespace

TEST(ScaleRules, ClampAndDpiStep) {
  // The result is held between 1 and 4: 0.5 rises to 1, 6 falls to 4, and both ends are kept as
  // they are.
  struct Row {
    double in, out;
  } clamp[] = {{0.5, 1}, {1, 1}, {2.5, 2.5}, {4, 4}, {6, 4}};
  for (const Row& r : clamp) EXPECT_EQ(clampScale(r.in), r.out) << r.in;
  // Each pair sits on either side of a threshold: 170 dpi gives 2 only from a height of 1200, 135
  // gives 1.5, 115 gives 1.25, and less gives 1. 163 dpi stays at 1.5 however tall the screen is.
  struct Step {
    double dpi;
    int height;
    double step;
  } steps[] = {{163, 2160, 1.5}, {170, 1200, 2}, {170, 1199, 1.5}, {135, 800, 1.5},
               {134.9, 800, 1.25}, {115, 800, 1.25}, {114.9, 800, 1}, {96, 1080, 1}};
  for (const Step& s : steps) EXPECT_EQ(dpiStep(s.dpi, s.height), s.step) << s.dpi << " " << s.height;
  // A 27-inch monitor: 3840 pixels over 597 mm.
  double d = 3840 / (597 / 25.4);
  // 597 mm / 25.4 is about 23.5 inches, and 3840 / 23.5 is about 163.4 dpi, which int() cuts to
  // 163.
  EXPECT_EQ(int(d), 163);
  // The step 1.5 times a text factor of 1.25. These values are exact in binary, so a plain
  // EXPECT_EQ is enough.
  EXPECT_EQ(dpiStep(d, 2160) * 1.25, 1.875);
}

// 0 stands for "no usable value" in every failing row; blanks around the name and the number are
// allowed.
TEST(ScaleRules, ParseXftDPI) {
  struct Row {
    const char* text;
    double want;
  } rows[] = {
      {"Xft.dpi:\t144\n", 144},
      {"Xft.antialias:\t1\nXft.dpi:\t120.5\nXft.hinting:\t1\n", 120.5},
      {"  Xft.dpi  :  96  ", 96},
      {"xft.dpi:\t144\n", 0},       // case-sensitive
      {"Xft.dpi.x:\t144\n", 0},     // exact name
      {"Xft.dpi:\tbig\n", 0},       // not a number
      {"*dpi:\t144\n", 0},
      {"", 0},
      {"Xft.dpi:\t110\nXft.dpi:\t220\n", 110},  // the first one
  };
  for (const Row& r : rows) EXPECT_EQ(parseXftDPI(r.text), r.want) << r.text;
}

TEST_F(Scale, OwnVariable) {
  // This variable is taken as written, without clampScale: 0.75 and 6 come back unchanged. Values
  // outside the accepted range (0.4, 7) are not pulled to its edge but ignored, and the look-up
  // goes on to the default.
  struct Row {
    const char* value;
    double want;
    const char* why;
  } rows[] = {{"0.75", 0.75, "ORVELLAPLUS_SCALE"}, {" 1.5 ", 1.5, "ORVELLAPLUS_SCALE"}, {"6", 6, "ORVELLAPLUS_SCALE"},
              {"7", 1, "default"},               {"abc", 1, "default"},                {"0.4", 1, "default"}};
  for (const Row& r : rows) {
    // Lives for one row only, so no value carries over into the next.
    EnvGuard v("ORVELLAPLUS_SCALE", r.value);
    ScaleChoice c = scale();
    EXPECT_DOUBLE_EQ(c.factor, r.want) << r.value;
    EXPECT_EQ(c.reason, r.why) << r.value;
  }
}

TEST_F(Scale, ToolkitVariables) {
  // The two GDK variables are multiplied and the product is clamped: 2 * 1.5 = 3, while 3 * 2 = 6
  // becomes 4. When the only GDK value is out of range, as with "9", GDK decides nothing and
  // QT_SCALE_FACTOR is asked.
  struct Row {
    const char *gdk, *gdkDpi, *qt;
    double want;
    const char* why;
  } rows[] = {
      {"2", nullptr, nullptr, 2, "GDK_SCALE/GDK_DPI_SCALE"},
      {nullptr, "0.5", nullptr, 1, "GDK_SCALE/GDK_DPI_SCALE"},  // clampScale(0.5)
      {"2", "1.5", nullptr, 3, "GDK_SCALE/GDK_DPI_SCALE"},
      {"2", "9", nullptr, 2, "GDK_SCALE/GDK_DPI_SCALE"},        // out of range counts as 1
      {"3", "2", nullptr, 4, "GDK_SCALE/GDK_DPI_SCALE"},        // clamped
      {"9", nullptr, "1.5", 1.5, "QT_SCALE_FACTOR"},
      {nullptr, nullptr, "5", 4, "QT_SCALE_FACTOR"},
      {nullptr, nullptr, "7", 1, "default"},
  };
  for (const Row& r : rows) {
    // Ends with the row; a null column therefore finds its variable cleared, as ScaleEnv left it.
    std::vector<std::unique_ptr<EnvGuard>> g;
    if (r.gdk) g.push_back(std::make_unique<EnvGuard>("GDK_SCALE", r.gdk));
    if (r.gdkDpi) g.push_back(std::make_unique<EnvGuard>("GDK_DPI_SCALE", r.gdkDpi));
    if (r.qt) g.push_back(std::make_unique<EnvGuard>("QT_SCALE_FACTOR", r.qt));
    ScaleChoice c = scale();
    EXPECT_DOUBLE_EQ(c.factor, r.want) << (r.gdk ? r.gdk : "-") << " " << (r.gdkDpi ? r.gdkDpi : "-");
    EXPECT_EQ(c.reason, r.why);
  }
  EnvGuard own("ORVELLAPLUS_SCALE", "1.1");
  EnvGuard gdk("GDK_SCALE", "2");
  EXPECT_EQ(scale().reason, "ORVELLAPLUS_SCALE") << "the product's own variable comes first";
}

TEST_F(Scale, GsettingsScalingFactor) {
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "scaling-factor"), 0) << "the default uint32 0";
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "text-scaling-factor"), 1);
  // An unknown schema gives the same 0 as an unset factor, so one check covers both.
  EXPECT_EQ(gsettingF("org.example.no-such-schema", "scaling-factor"), 0);

  env.gset("org.gnome.desktop.interface", "scaling-factor", "2");
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "scaling-factor"), 2) << "uint32 2";
  ScaleChoice c = scale();
  EXPECT_DOUBLE_EQ(c.factor, 2);
  EXPECT_EQ(c.reason, "org.gnome.desktop.interface scaling-factor");

  env.gset("org.gnome.desktop.interface", "text-scaling-factor", "1.25");
  c = scale();
  // 2 * 1.25: the text factor multiplies the result, but the reason still names the setting that
  // decided the scale.
  EXPECT_DOUBLE_EQ(c.factor, 2.5);
  EXPECT_EQ(c.reason, "org.gnome.desktop.interface scaling-factor");

  // 0 is "automatic": the schema is skipped, and the text factor scales the default.
  env.gset("org.gnome.desktop.interface", "scaling-factor", "0");
  c = scale();
  EXPECT_DOUBLE_EQ(c.factor, 1.25);
  EXPECT_EQ(c.reason, "default");
}

TEST_F(Scale, GsettingsIgnoredOnWayland) {
  env.gset("org.gnome.desktop.interface", "scaling-factor", "2");
  // The session type alone is enough to count as Wayland, since ScaleEnv has cleared
  // WAYLAND_DISPLAY. The stored factor 2 must then have no effect.
  EnvGuard session("XDG_SESSION_TYPE", "wayland");  // no compositor socket: output scale 0
  ScaleChoice c = scale();
  EXPECT_DOUBLE_EQ(c.factor, 1);
  EXPECT_EQ(c.reason, "Wayland");
}

TEST_F(Scale, GsettingsMissingOrHung) {
  TempDir t;
  {
    // Nothing has been written to this folder yet, so the search for gsettings finds no program.
    EnvGuard path("PATH", t.file("bin"));
    EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "scaling-factor"), 0) << "no gsettings";
  }
  // exec keeps the shell's pid, so the number written to the file is that of the sleep itself, the
  // process that has to be gone later.
  writeExecutable(t, "bin/gsettings", "#!/bin/sh\necho \"$$\" > '" + t.file("pid") + "'\nexec /bin/sleep 30\n");
  EnvGuard path("PATH", t.file("bin"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "scaling-factor"), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the look-up really waited its 1.5 s, the upper one that it did not
  // sit out the 30 s sleep.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  auto pid = readText(t.file("pid"));
  ASSERT_TRUE(pid);
  long p = std::stol(*pid);
  // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for still
  // exists, so this passes only once it has been reaped too.
  EXPECT_TRUE(Xvfb::waitUntil([&] { return kill(pid_t(p), 0) != 0; })) << "the hung gsettings was killed";

  writeExecutable(t, "bin/gsettings", "#!/bin/sh\necho 'uint32 3'\n");
  // The type word that gsettings prints before the number is skipped: "uint32 3" reads as 3.
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "scaling-factor"), 3);
  writeExecutable(t, "bin/gsettings", "#!/bin/sh\necho 'not a number'\n");
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "scaling-factor"), 0);
}

// The desktop's settings are asked at the same time: look-ups that never answer cost one
// wait of 1.5 s, not one each; an answer that decides ends the wait for those after it in
// the order; and no look-up is left running.
TEST_F(Scale, SettingsAreAskedAtOnceAndTakenInOrder) {
  TempDir t;
  EnvGuard path("PATH", t.file("bin"));
  // The pids the fake gsettings has recorded so far; a missing file counts as none.
  auto pids = [&] {
    std::vector<long> v;
    for (const std::string& p : splitOn(readText(t.file("pids")).value_or(""), '\n'))
      if (!p.empty()) v.push_back(std::stol(p));
    return v;
  };
  // Also true when no pid was recorded, which is a valid outcome for the second row.
  auto dead = [&] {
    for (long p : pids())
      if (kill(pid_t(p), 0) == 0) return false;
    return true;
  };
  struct Row {
    const char* script;  // the body of the fake gsettings; "hang" records its pid and sleeps
    double want;
    const char* why;
    // Three hanging look-ups in turn would take 4.5 s, so 2500 ms proves they overlap. In the
    // second row Cinnamon's answer decides, and 1200 ms is less than a single full wait, so the
    // one still hanging must have been dropped.
    long maxMs, pids;  // the longest wait, the most look-ups that may have run
  } rows[] = {
      {"hang", 1, "default", 2500, 3},
      {"case \"$2 $3\" in\n  org.cinnamon.desktop.interface*) echo 'uint32 2' ;;\n  *text-scaling-factor) echo 1.0 ;;\n"
       "  *) hang ;;\nesac",
       2, "org.cinnamon.desktop.interface scaling-factor", 1200, 1},
  };
  for (const Row& r : rows) {
    // The script appends, so pids left from the row before would be counted in this one.
    std::filesystem::remove(t.file("pids"));
    // hang appends with >> because several look-ups write at once, and uses exec so that the
    // recorded pid is the sleeping process.
    writeExecutable(t, "bin/gsettings",
                    "#!/bin/sh\nhang() { echo \"$$\" >> '" + t.file("pids") + "'; exec /bin/sleep 30; }\n" + r.script + "\n");
    auto start = std::chrono::steady_clock::now();
    ScaleChoice c = scale();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_DOUBLE_EQ(c.factor, r.want) << r.script;
    EXPECT_EQ(c.reason, r.why) << r.script;
    EXPECT_LT(took, std::chrono::milliseconds(r.maxMs)) << r.script;
    // An upper limit and not an exact count: a look-up may be ended before it has written its pid.
    EXPECT_LE(pids().size(), size_t(r.pids)) << r.script;
    EXPECT_TRUE(Xvfb::waitUntil(dead)) << "a look-up was left running: " << r.script;
  }
}

// In a desktop session (a session bus of the test's own) the desktop's own back end (dconf)
// is read in this process: a value stored through gsettings is the answer while the
// gsettings first on PATH would only fail, so no program was run for it.
TEST_F(Scale, DesktopBackEndIsReadWithoutAProgram) {
  // Takes back the keyfile back end that ScaleEnv chose, which would keep the look-up away from
  // dconf.
  env.unset("GSETTINGS_BACKEND");
  env.unset("DCONF_PROFILE");
  std::map<std::string, std::optional<std::string>> session{{"XDG_CONFIG_HOME", env.t.file("config")},
                                                            {"XDG_RUNTIME_DIR", env.t.path()},
                                                            {"GSETTINGS_BACKEND", std::nullopt}};
  // With both prints sent to descriptor 1, the output is the address on the first line and the
  // daemon's pid on the second. --fork lets runProgram return while the bus runs on.
  ProcResult bus = runProgram("/usr/bin/dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1"}, session);
  ASSERT_EQ(bus.exitCode, 0) << bus.err;
  std::vector<std::string> lines = splitOn(bus.out, '\n');
  ASSERT_GE(lines.size(), 2u) << bus.out;
  // The library ends a process whose session bus goes away (with SIGTERM); this one's bus
  // goes with the test.
  struct BusEnd {
    long pid;
    ~BusEnd() {
      // Must come before the kill: once the bus is gone the library may raise SIGTERM in this
      // process at any moment, and that would end the whole test run.
      signal(SIGTERM, SIG_IGN);
      kill(pid_t(pid), SIGTERM);
    }
  } busEnd{std::atol(lines[1].c_str())};
  // Has to be set before the first gsettingF below, so that the settings library in this process
  // finds the same bus that the gsettings program writes through.
  env.set("DBUS_SESSION_BUS_ADDRESS", lines[0]);
  session["DBUS_SESSION_BUS_ADDRESS"] = lines[0];
  ProcResult set =
      runProgram("/usr/bin/gsettings", {"set", "org.gnome.desktop.interface", "scaling-factor", "2"}, session);
  ASSERT_EQ(set.exitCode, 0) << set.err;
  TempDir t;
  writeExecutable(t, "bin/gsettings", "#!/bin/sh\nexit 1\n");
  EnvGuard path("PATH", t.file("bin"));
  EXPECT_EQ(gsettingF("org.gnome.desktop.interface", "text-scaling-factor"), 1) << "the schema's default";
  EXPECT_EQ(gsettingF("org.example.no-such-schema", "scaling-factor"), 0);
  ScaleChoice c = scale();
  EXPECT_DOUBLE_EQ(c.factor, 2);
  EXPECT_EQ(c.reason, "org.gnome.desktop.interface scaling-factor");
}

TEST_F(Scale, XftDpiFromTheResourceDatabase) {
  EXPECT_EQ(xftDPI((*conn)->get(), (*conn)->screen()), 0) << "no RESOURCE_MANAGER yet";
  // The factor is dpi / 96: 144 gives 1.5, and 480 gives 5, clamped to 4. 40 would be about 0.42
  // and is passed over for the default. The reason shows the dpi without its fraction, so 120.5
  // appears as 120.
  struct Row {
    const char* value;
    double want;
    const char* why;
  } rows[] = {{"144", 1.5, "Xft.dpi 144"}, {"120.5", 120.5 / 96, "Xft.dpi 120"}, {"40", 1, "default"},
              {"480", 4, "Xft.dpi 480"}};
  // xrdb -load replaces the whole resource property, so each row sees its own value and no older
  // one.
  for (const Row& r : rows) {
    // xrdb reads the resources from its standard input.
    ProcResult set = runProgram("/bin/sh", {"-c", std::string("printf 'Xft.dpi:\\t") + r.value + "\\n' | xrdb -nocpp -load -"},
                     {{"DISPLAY", x.display()}});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    ScaleChoice c = scale();
    EXPECT_NEAR(c.factor, r.want, 1e-9) << r.value;
    EXPECT_EQ(c.reason, r.why) << r.value;
  }
  // The raw value of the last row: the clamp belongs to splashScale, not to xftDPI.
  EXPECT_EQ(xftDPI((*conn)->get(), (*conn)->screen()), 480);
}

TEST_F(Scale, RandrWithoutPhysicalSize) {
  // Xvfb's one RandR output reports 0 mm (whatever -dpi says), so no monitor qualifies and
  // the text factor alone is the result.
  EXPECT_EQ(physicalDPI((*conn)->get(), (*conn)->screen()), 0);
  env.gset("org.gnome.desktop.interface", "text-scaling-factor", "1.25");
  ScaleChoice c = scale();
  EXPECT_DOUBLE_EQ(c.factor, 1.25);
  EXPECT_EQ(c.reason, "default");
}

TEST(ScaleRandr, XvfbDpiDoesNotReachTheOutput) {
  ScaleEnv env;
  // A real 163 dpi would give a step of 1.5 (see ClampAndDpiStep), so the reason "default" below
  // shows that the number given to Xvfb never arrived.
  Xvfb x{XvfbOptions{"3840x2160x24", 163, false, {}}};
  ASSERT_EQ(x.error(), "");
  EnvGuard display = x.useHere();
  auto conn = XConnection::open();
  ASSERT_TRUE(conn);
  EXPECT_EQ(physicalDPI(conn->get(), conn->screen()), 0);
  EXPECT_EQ(splashScale(conn->get(), conn->screen(), 3840, 2160).reason, "default");
}

// ---- Wayland ----

namespace {
// A compositor that speaks just enough of the wire protocol: it answers get_registry with
// the globals it was given, the first sync with done, a bind with nothing, and the second
// sync with the output's mode and scale followed by done.
struct FakeCompositor {
  struct Global {
    // The number a client repeats in its bind request to pick this global; it is not an object id.
    uint32_t name;
    std::string iface;
    uint32_t version;
  };
  std::vector<Global> globals;
  int scale = 2, width = 3840, height = 2160;
  // Requests are still read but get no answer, so the client has to run into its own time limit.
  // Set it, like the other settings, before start().
  bool silent = false;

  std::string path;
  // -1 means no open socket; the destructor relies on it.
  int listener = -1;
  std::thread task;
  // Written by the serving thread and read by the test, hence atomic, as are the numbers below.
  std::atomic<bool> bound{false};
  std::atomic<uint32_t> boundVersion{0}, boundId{0}, boundName{0};
  std::string boundIface;

  void start(const std::string& socketPath) {
    path = socketPath;
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The thread starts after listen, so a client may connect as soon as start() returns: the
    // connection waits in the queue until accept takes it.
    task = std::thread([this] { serve(); });
  }
  ~FakeCompositor() {
    // shutdown wakes a thread blocked in accept, which closing the descriptor alone would not do.
    // Without it the join below could wait forever when no client ever came.
    if (listener >= 0) shutdown(listener, SHUT_RDWR), close(listener);
    if (task.joinable()) task.join();
  }

  static void put(std::vector<uint32_t>& out, uint32_t obj, uint16_t op, std::vector<uint32_t> args) {
    out.push_back(obj);
    // The second header word holds the message size in bytes, these 8 included, in its upper half
    // and the opcode in the lower. One argument with opcode 3 gives 12 << 16 | 3.
    out.push_back(uint32_t((8 + 4 * args.size()) << 16 | op));
    out.insert(out.end(), args.begin(), args.end());
  }
  // A wire string: its length with the ending zero, then the bytes padded with zeros to whole
  // words. "wl_output" has length 10 and takes (9 + 1 + 3) / 4 = 3 words.
  static std::vector<uint32_t> text(const std::string& s) {
    std::vector<uint32_t> w{uint32_t(s.size() + 1)};
    std::vector<uint32_t> body((s.size() + 1 + 3) / 4, 0);
    std::memcpy(body.data(), s.c_str(), s.size() + 1);
    w.insert(w.end(), body.begin(), body.end());
    return w;
  }

  // Serves one connection, until the client closes it. Once a client is connected, the
  // destructor's join depends on that close.
  void serve() {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<char> buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      // A socket stream keeps no message borders: one recv may bring several requests or part of
      // one, so whole messages are cut off the front and the rest waits for more bytes.
      while (buf.size() >= 8) {
        uint32_t h[2];
        std::memcpy(h, buf.data(), 8);
        size_t size = h[1] >> 16;
        if (buf.size() < size) break;
        std::vector<uint32_t> m(size / 4);
        std::memcpy(m.data(), buf.data(), size);
        buf.erase(buf.begin(), buf.begin() + long(size));
        if (!silent) answer(fd, m);
      }
    }
    close(fd);
  }

  // Relies on the client numbering its objects in order: 1 is the display, 2 the registry, 3 the
  // first sync, 4 the bound output and 5 the second sync. A client that creates objects in another
  // order needs these numbers changed.
  void answer(int fd, const std::vector<uint32_t>& m) {
    std::vector<uint32_t> out;
    uint32_t obj = m[0], op = m[1] & 0xFFFF;
    if (obj == 1 && op == 1) {  // get_registry
      for (const Global& g : globals) {
        std::vector<uint32_t> args{g.name};
        auto t = text(g.iface);
        args.insert(args.end(), t.begin(), t.end());
        args.push_back(g.version);
        put(out, m[2], 0, args);
      }
    } else if (obj == 1 && op == 0) {  // sync
      // Only the second sync, and only after a bind, gets the output's events. They go out ahead
      // of that sync's done, so the client has them all when it stops waiting.
      if (m[2] == 5 && bound) {
        std::vector<uint32_t> geometry{0, 0, 600, 340, 0};  // x, y, mm, subpixel, make, model, transform
        for (const char* s : {"Acme", "Display 27"}) {
          auto t = text(s);
          geometry.insert(geometry.end(), t.begin(), t.end());
        }
        geometry.push_back(0);
        put(out, boundId, 0, geometry);
        put(out, boundId, 1, {0, 1920, 1080, 60000});                         // a mode that is not current
        put(out, boundId, 1, {3, uint32_t(width), uint32_t(height), 60000});  // current and preferred
        put(out, boundId, 3, {uint32_t(scale)});
        put(out, boundId, 2, {});  // output done
      }
      put(out, 1, 1, {m[2]});  // delete_id, skipped by the client
      put(out, m[2], 0, {1234});
    } else if (obj == 2 && op == 0) {  // bind: name, interface, version, id
      boundName = m[2];
      boundIface = std::string(reinterpret_cast<const char*>(&m[4]));
      // The name's length in m[3] is rounded up to words to find what follows it: 10 bytes take 3
      // words, so the version is m[7] and the new id m[8].
      size_t words = (m[3] + 3) / 4;
      boundVersion = m[4 + words];
      boundId = m[5 + words];
      // Set last, when the id that the output's events are sent to is already in place.
      bound = true;
    }
    // All answers to one request leave together and in order. MSG_NOSIGNAL turns a client that has
    // already hung up into a failed send, not a SIGPIPE that would end the test process.
    if (!out.empty()) send(fd, out.data(), out.size() * 4, MSG_NOSIGNAL);
  }
};
}  // namespace

TEST(ScaleWayland, OutputScaleAndMode) {
  ScaleEnv env;
  FakeCompositor comp;
  // Two outputs, so that a client binding each of them or the last one would be noticed; the first
  // advertises version 3 to show the limit of 2 at work.
  comp.globals = {{1, "wl_compositor", 4}, {7, "wl_output", 3}, {8, "wl_output", 1}};
  comp.start(env.t.file("wayland-test"));
  env.set("WAYLAND_DISPLAY", "wayland-test");
  WaylandOutput out = waylandOutput();
  EXPECT_EQ(out.scale, 2);
  EXPECT_EQ(out.width, 3840);
  EXPECT_EQ(out.height, 2160);
  EXPECT_EQ(comp.boundName, 7u) << "the first output only";
  EXPECT_EQ(comp.boundIface, "wl_output");
  EXPECT_EQ(comp.boundVersion, 2u) << "min(advertised, 2)";
  EXPECT_EQ(comp.boundId, 4u);
}

TEST(ScaleWayland, AbsoluteSocketPathAndNoOutput) {
  ScaleEnv env;
  FakeCompositor comp;
  comp.globals = {{1, "wl_compositor", 4}, {2, "wl_seat", 7}};
  comp.start(env.t.file("wl-abs"));
  env.set("WAYLAND_DISPLAY", env.t.file("wl-abs"));
  // Points nowhere on purpose: the look-up can succeed in connecting only if the absolute path is
  // used as it stands.
  env.set("XDG_RUNTIME_DIR", "/nonexistent");
  WaylandOutput out = waylandOutput();
  // 0 says that no output was found, unlike the 1 of a compositor that connects but never answers.
  EXPECT_EQ(out.scale, 0);
  EXPECT_EQ(out.width, 0);
}

TEST(ScaleWayland, NoCompositorAndSilentCompositor) {
  ScaleEnv env;
  env.set("WAYLAND_DISPLAY", "wayland-none");
  EXPECT_EQ(waylandOutput().scale, 0);

  FakeCompositor comp;
  comp.silent = true;
  comp.start(env.t.file("wayland-silent"));
  env.set("WAYLAND_DISPLAY", "wayland-silent");
  auto start = std::chrono::steady_clock::now();
  WaylandOutput out = waylandOutput();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.scale, 1) << "what was remembered: the starting scale 1";
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(ScaleWayland, SplashScaleOnWayland) {
  // The X screen's width is compared with the output's mode, 3840 wide. A 1920 screen is half of
  // it, so the compositor already enlarges X11 windows and the splash must not do so again; at
  // 3840 the splash has to apply the output's scale itself.
  struct Row {
    const char* screen;
    int outputScale;
    bool withOutput;
    double want;
    const char* why;
  } rows[] = {
      {"1920x1080x24", 2, true, 1, "Wayland (compositor scales X11 windows)"},
      {"3840x2160x24", 2, true, 2, "Wayland output scale"},
      {"3840x2160x24", 1, true, 1, "Wayland"},
      {"1920x1080x24", 2, false, 1, "Wayland"},  // no wl_output before the first sync's answer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.screen << " scale " << r.outputScale << (r.withOutput ? "" : " no output"));
    ScaleEnv env;
    Xvfb x{XvfbOptions{r.screen, 0, false, {}}};
    ASSERT_EQ(x.error(), "");
    EnvGuard display = x.useHere();
    auto conn = XConnection::open();
    ASSERT_TRUE(conn);
    // Declared after env, so it is stopped and joined before the folder holding its socket goes.
    FakeCompositor comp;
    comp.scale = r.outputScale;
    comp.globals = {{1, "wl_compositor", 4}};
    if (r.withOutput) comp.globals.push_back({3, "wl_output", 4});
    comp.start(env.t.file("wayland-1"));
    env.set("WAYLAND_DISPLAY", "wayland-1");
    ScaleChoice c = splashScale(conn->get(), conn->screen(), conn->screen()->width_in_pixels,
                                conn->screen()->height_in_pixels);
    EXPECT_DOUBLE_EQ(c.factor, r.want);
    EXPECT_EQ(c.reason, r.why);
  }
}

TEST(ScaleWayland, NoRuntimeFolderMeansNoSocketAtTheRoot) {
  // A bare socket name without XDG_RUNTIME_DIR names no place: never "/" + name, where any
  // user who may write the root could answer in the compositor's place.
  ScaleEnv env;
  env.unset("XDG_RUNTIME_DIR");
  // The pid keeps test processes running at the same time from sharing one socket name.
  std::string name = "orvellaplus-test-wayland-" + std::to_string(getpid());
  std::string atRoot = "/" + name;
  {
    FakeCompositor comp;
    comp.globals = {{7, "wl_output", 3}};
    comp.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, atRoot.c_str());
    // A trial bind, made before start(), whose own assertion would report a failure where the test
    // should be skipped.
    if (bind(comp.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "the root folder is not writable";
    close(comp.listener);
    // Closing a socket leaves its file behind, and the bind in start() would fail on an existing
    // one.
    unlink(atRoot.c_str());
    comp.listener = -1;
    comp.start(atRoot);
    env.set("WAYLAND_DISPLAY", name);
    WaylandOutput out = waylandOutput();
    EXPECT_EQ(out.scale, 0);
    // The scale of 0 alone could also come from a failed exchange; this shows that no client ever
    // bound the output offered here.
    EXPECT_FALSE(comp.bound) << "asked the socket at the root";
  }
  // Comes after the inner block, when the compositor has stopped, and removes the file its bind
  // left in the root folder.
  unlink(atRoot.c_str());
}
