#include "splash/scale_linux.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include "platform/linux/unix_util.hpp"
#include "platform/linux/x11_util.hpp"
#include "product/product.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
using Clock = std::chrono::steady_clock;

// A variable's text, trimmed, as a decimal number; 0 when unset or not a number.
double envNumber(const std::string& name) { return parseFloat(trimSpace(getEnv(name.c_str()))).value_or(0); }

bool inRange(double v) { return v >= 0.5 && v <= 6; }

std::string whole(double d) { return std::to_string((long long)d); }
}  // namespace

double clampScale(double x) { return std::max(1.0, std::min(4.0, x)); }

double dpiStep(double d, int monitorHeight) {
  if (d >= 170 && monitorHeight >= 1200) return 2;
  if (d >= 135) return 1.5;
  if (d >= 115) return 1.25;
  return 1;
}

ScaleChoice splashScale(xcb_connection_t* c, const xcb_screen_t* screen, int /*monitorWidth*/, int monitorHeight) {
  std::string own = productEnvName("_SCALE");
  if (double v = envNumber(own); inRange(v)) return {v, own};

  double gdk = envNumber("GDK_SCALE"), gdkDpi = envNumber("GDK_DPI_SCALE");
  if (inRange(gdk) || inRange(gdkDpi))
    return {clampScale((inRange(gdk) ? gdk : 1) * (inRange(gdkDpi) ? gdkDpi : 1)), "GDK_SCALE/GDK_DPI_SCALE"};

  if (double qt = envNumber("QT_SCALE_FACTOR"); inRange(qt)) return {clampScale(qt), "QT_SCALE_FACTOR"};

  bool wayland = !getEnv("WAYLAND_DISPLAY").empty() || getEnv("XDG_SESSION_TYPE") == "wayland";

  // The settings that may be needed are asked all at once; their answers are taken in order.
  const char* schemas[] = {"org.cinnamon.desktop.interface", "org.gnome.desktop.interface"};
  std::vector<std::pair<std::string, std::string>> asks{{"org.gnome.desktop.interface", "text-scaling-factor"}};
  if (!wayland)
    for (const char* schema : schemas) asks.push_back({schema, "scaling-factor"});
  GsettingsAnswers answers(asks);

  double f = answers.value(0);
  if (!inRange(f)) f = 1;

  if (!wayland) {
    for (size_t i = 0; i < std::size(schemas); ++i) {
      double g = answers.value(1 + i);
      if (g >= 1 && g <= 6) return {clampScale(g * f), std::string(schemas[i]) + " scaling-factor"};
    }
  }

  if (double d = xftDPI(c, screen); d >= 48) return {clampScale(d / 96), "Xft.dpi " + whole(d)};

  if (wayland) {
    WaylandOutput out = waylandOutput();
    if (out.scale <= 1) return {1, "Wayland"};
    if (out.width > 0 && screen && screen->width_in_pixels < 9 * out.width / 10)
      return {1, "Wayland (compositor scales X11 windows)"};
    return {clampScale(out.scale), "Wayland output scale"};
  }

  double d = physicalDPI(c, screen);
  if (d <= 0) return {f, "default"};
  return {dpiStep(d, monitorHeight) * f, "screen " + whole(d) + " dpi"};
}

// ---- gsettings ----

// The one-slot queue between a task that looks a setting up and the caller: the task leaves
// its output there and ends, whether or not the caller still waits.
struct GsettingsAnswers::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> output;
  bool exited = false;  // the program has ended (it may not be reaped yet)
};

namespace {
// GIO, the library gsettings itself is built on, loaded when first needed: the same schemas,
// back end and printed value as `gsettings get`, without starting a program (tens of
// milliseconds each). Null when the library is missing.
struct Gio {
  void* (*sourceDefault)();
  void* (*lookup)(void*, const char*, int);
  int (*hasKey)(void*, const char*);
  const char* (*schemaPath)(void*);
  void* (*settingsNew)(void*, void*, const char*);
  void* (*getValue)(void*, const char*);
  char* (*print)(void*, int);
  void (*variantUnref)(void*);
  void (*objectUnref)(void*);
  void (*schemaUnref)(void*);
  void (*gfree)(void*);

  static const Gio* get() {
    static const std::optional<Gio> gio = load();
    return gio ? &*gio : nullptr;
  }

  // What `gsettings get schema key` prints: empty for a schema or key it does not know and
  // for a schema that needs a path.
  std::string printed(const std::string& schema, const std::string& key) const {
    void* source = sourceDefault();
    void* s = source ? lookup(source, schema.c_str(), 1) : nullptr;
    if (!s) return "";
    std::string out;
    if (hasKey(s, key.c_str()) && schemaPath(s)) {
      void* settings = settingsNew(s, nullptr, nullptr);
      void* value = getValue(settings, key.c_str());
      char* text = print(value, 1);
      out = text;
      gfree(text);
      variantUnref(value);
      objectUnref(settings);
    }
    schemaUnref(s);
    return out;
  }

 private:
  static std::optional<Gio> load() {
    void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    Gio g{};
    bool all = true;
    auto sym = [&](auto& fn, const char* name) {
      void* p = dlsym(lib, name);
      all = all && p;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    sym(g.sourceDefault, "g_settings_schema_source_get_default");
    sym(g.lookup, "g_settings_schema_source_lookup");
    sym(g.hasKey, "g_settings_schema_has_key");
    sym(g.schemaPath, "g_settings_schema_get_path");
    sym(g.settingsNew, "g_settings_new_full");
    sym(g.getValue, "g_settings_get_value");
    sym(g.print, "g_variant_print");
    sym(g.variantUnref, "g_variant_unref");
    sym(g.objectUnref, "g_object_unref");
    sym(g.schemaUnref, "g_settings_schema_unref");
    sym(g.gfree, "g_free");
    if (!all) return std::nullopt;
    return g;
  }
};

// The last field of the output as a number; 0 when there is none or it is not a number.
double lastNumber(const std::string& output) {
  std::string text = trimSpace(output);
  size_t end = text.size(), start = end;
  while (start > 0 && !std::isspace((unsigned char)text[start - 1])) --start;
  if (start == end) return 0;
  return parseFloat(text.substr(start, end - start)).value_or(0);
}
}  // namespace

namespace {
// Starts `gsettings get schema key` with its output going to the slot; the task that reads
// it waits for the program's end without reaping it first, so that a kill of a late answer
// can never reach another process that got the same id. 0 when it could not be started.
pid_t startGsettings(const std::string& program, const std::string& schema, const std::string& key,
                     std::shared_ptr<GsettingsAnswers::Slot> slot) {
  auto none = [&] {
    std::lock_guard lock(slot->mu);
    slot->exited = true;
    slot->output = "";
    return pid_t(0);
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return none();
  SpawnIO io;
  io.stdoutFd = fds[1];
  auto pid = spawnChild(program, {"get", schema, key}, "", io);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return none();
  }
  std::thread([slot, fd = fds[0], p = pid_t(*pid)] {
    std::string out;
    char buf[1024];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fd);
    siginfo_t info{};
    while (waitid(P_PID, id_t(p), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(slot->mu);
      slot->exited = true;
      slot->output = std::move(out);
    }
    slot->cv.notify_all();
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid_t(*pid);
}
}  // namespace

// Each look-up hands its output over through a slot of its own; in this process through
// GIO (one task for all), or as `gsettings get` (a task per program run). Read in this
// process only
// - with the session bus of a desktop session: the desktop's back end asks it to tell of
//   changes, and without one the library would start a bus of its own (dbus-launch) that
//   outlives the launcher, where a short-lived gsettings ends before it gets that far;
// - with the back end the library chooses: one chosen by hand (GSETTINGS_BACKEND, such as
//   the keyfile one) keeps what it read for the life of the process.
GsettingsAnswers::GsettingsAnswers(const std::vector<std::pair<std::string, std::string>>& asks)
    : deadline_(Clock::now() + std::chrono::milliseconds(1500)) {
  std::string program = lookPathAny({"gsettings"});
  for (size_t i = 0; i < asks.size(); ++i) slots_.push_back(std::make_shared<Slot>());
  pids_.assign(asks.size(), 0);
  if (program.empty()) {
    for (auto& s : slots_) s->output = "", s->exited = true;
    return;
  }
  if (!getEnv("DBUS_SESSION_BUS_ADDRESS").empty() && getEnv("GSETTINGS_BACKEND").empty() && Gio::get()) {
    std::thread([asks, slots = slots_] {
      for (size_t i = 0; i < asks.size(); ++i) {
        std::string out = Gio::get()->printed(asks[i].first, asks[i].second);
        {
          std::lock_guard lock(slots[i]->mu);
          slots[i]->exited = true;
          slots[i]->output = std::move(out);
        }
        slots[i]->cv.notify_all();
      }
    }).detach();
    return;
  }
  for (size_t i = 0; i < asks.size(); ++i) pids_[i] = startGsettings(program, asks[i].first, asks[i].second, slots_[i]);
}

double GsettingsAnswers::value(size_t i) {
  Slot& slot = *slots_.at(i);
  std::unique_lock lock(slot.mu);
  if (!slot.cv.wait_until(lock, deadline_, [&] { return slot.output.has_value(); })) {
    if (pids_[i] > 0 && !slot.exited) kill(pids_[i], SIGKILL);
    return 0;
  }
  return lastNumber(*slot.output);
}

// Answers not waited for any more (a setting earlier in the order decided) are not left
// running.
GsettingsAnswers::~GsettingsAnswers() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    std::lock_guard lock(slots_[i]->mu);
    if (pids_[i] > 0 && !slots_[i]->exited) kill(pids_[i], SIGKILL);
  }
}

double gsettingF(const std::string& schema, const std::string& key) { return GsettingsAnswers({{schema, key}}).value(0); }

// ---- X resources and RandR ----

double parseXftDPI(std::string_view text) {
  for (const std::string& line : splitOn(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimSpace(std::string_view(line).substr(0, colon)) != "Xft.dpi") continue;
    return parseFloat(trimSpace(std::string_view(line).substr(colon + 1))).value_or(0);
  }
  return 0;
}

double xftDPI(xcb_connection_t* c, const xcb_screen_t* screen) {
  if (!c || !screen) return 0;
  xcb_atom_t rm = internAtom(c, "RESOURCE_MANAGER", true);
  if (rm == 0) return 0;
  auto value = getProperty(c, screen->root, rm, XCB_ATOM_STRING, 65536);
  return value ? parseXftDPI(*value) : 0;
}

double physicalDPI(xcb_connection_t* c, const xcb_screen_t* screen) {
  if (!c || !screen) return 0;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return 0;
  auto res = xreply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
  if (!res) return 0;
  xcb_timestamp_t ts = res->config_timestamp;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  int n = xcb_randr_get_screen_resources_current_outputs_length(res.get());
  for (int i = 0; i < n; ++i) {
    auto info = xreply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], ts), nullptr));
    if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE || info->mm_width < 50)
      continue;
    auto crtc = xreply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, ts), nullptr));
    if (!crtc || crtc->width == 0) continue;
    return double(crtc->width) / (double(info->mm_width) / 25.4);
  }
  return 0;
}

// ---- Wayland ----

namespace {
// The few messages of the Wayland wire protocol this exchange needs: a header of the object
// id and (size << 16 | opcode), then 32-bit arguments, all in the machine's byte order.
class WaylandWire {
 public:
  WaylandWire(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool send(uint32_t object, uint16_t opcode, const std::vector<uint32_t>& args) {
    std::vector<uint32_t> msg{object, uint32_t((8 + 4 * args.size()) << 16 | opcode)};
    msg.insert(msg.end(), args.begin(), args.end());
    const char* p = reinterpret_cast<const char*>(msg.data());
    size_t left = msg.size() * 4;
    while (left > 0) {
      if (!waitFor(POLLOUT)) return false;
      ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      p += n, left -= size_t(n);
    }
    return true;
  }

  // The next complete message (header included); none when a read fails or times out.
  std::optional<std::vector<uint32_t>> next() {
    for (;;) {
      if (buf_.size() >= 8) {
        uint32_t word;
        std::memcpy(&word, buf_.data() + 4, 4);
        size_t size = word >> 16;
        if (size < 8) return std::nullopt;  // malformed: nothing sensible follows
        if (buf_.size() >= size) {
          std::vector<uint32_t> msg((size + 3) / 4, 0);
          std::memcpy(msg.data(), buf_.data(), size);
          buf_.erase(buf_.begin(), buf_.begin() + long(size));
          return msg;
        }
      }
      if (!waitFor(POLLIN)) return std::nullopt;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

 private:
  bool waitFor(short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = poll(&p, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  int fd_;
  Clock::time_point deadline_;
  std::vector<char> buf_;
};

int connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, int(timeout.count())) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      return fd;
  }
  close(fd);
  return -1;
}

// The text argument at word `at` of a message: its length word, then the bytes padded to
// 4; trailing zero bytes removed. Sets `after` to the word after it; none when it overruns.
std::optional<std::string> wireString(const std::vector<uint32_t>& msg, size_t size, size_t at, size_t& after) {
  if ((at + 1) * 4 > size) return std::nullopt;
  size_t len = msg[at];
  size_t words = (len + 3) / 4;
  if ((at + 1 + words) * 4 > size) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(msg.data() + at + 1), len);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  after = at + 1 + words;
  return s;
}
}  // namespace

WaylandOutput waylandOutput() {
  std::string name = getEnv("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  if (name.front() != '/') {
    // A bare name lies in the runtime folder; without one there is no socket to ask.
    std::string runtime = getEnv("XDG_RUNTIME_DIR");
    if (runtime.empty()) return {};
    name = joinPath(runtime, name);
  }
  int fd = connectUnix(name, std::chrono::milliseconds(1000));
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  enum : uint32_t { kDisplay = 1, kRegistry = 2, kSync1 = 3, kOutput = 4, kSync2 = 5 };
  WaylandWire wire(fd, Clock::now() + std::chrono::milliseconds(1500));
  if (!wire.send(kDisplay, 1, {kRegistry}) || !wire.send(kDisplay, 0, {kSync1})) return {};

  WaylandOutput seen{1, 0, 0};
  bool bound = false;
  while (auto msg = wire.next()) {
    const std::vector<uint32_t>& m = *msg;
    uint32_t object = m[0], opcode = m[1] & 0xFFFF;
    size_t size = m[1] >> 16;
    auto arg = [&](size_t i) -> std::optional<uint32_t> {
      if ((2 + i + 1) * 4 > size) return std::nullopt;
      return m[2 + i];
    };
    if (object == kRegistry && opcode == 0 && !bound) {  // wl_registry.global
      size_t after = 0;
      auto globalName = arg(0);
      auto iface = wireString(m, size, 3, after);
      if (!globalName || !iface || (after + 1) * 4 > size) continue;  // malformed: skipped
      if (*iface != "wl_output") continue;
      uint32_t version = std::min<uint32_t>(m[after], 2);
      // wl_registry.bind: name, then the new id with its interface and version spelt out.
      std::vector<uint32_t> args{*globalName, 10};
      uint32_t text[3] = {};
      std::memcpy(text, "wl_output", 9);
      args.insert(args.end(), text, text + 3);
      args.push_back(version);
      args.push_back(kOutput);
      wire.send(kRegistry, 0, args);
      bound = true;
    } else if (object == kSync1 && opcode == 0) {  // wl_callback.done
      if (!bound) return {};
      wire.send(kDisplay, 0, {kSync2});
    } else if (object == kOutput && opcode == 1) {  // wl_output.mode
      auto flags = arg(0), w = arg(1), h = arg(2);
      if (flags && w && h && (*flags & 1)) seen.width = int32_t(*w), seen.height = int32_t(*h);
    } else if (object == kOutput && opcode == 3) {  // wl_output.scale
      if (auto factor = arg(0)) seen.scale = int32_t(*factor);
    } else if (object == kSync2 && opcode == 0) {
      return seen;
    }
  }
  return seen;
}
