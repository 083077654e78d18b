/*
 * Runs a private X server for a test, with openbox on it unless switched off, and works on it
 * through command-line X tools and direct xcb connections. The constructor goes in strict order:
 * server, display number read from a pipe, window manager, probe window. A step that fails leaves
 * its reason in error_ and skips the rest, so callers check that first. Test windows and screen
 * grabs open their own connections to display_, and the processes are stopped and reaped in the
 * destructor.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <thread>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

extern char** environ;

namespace {
// Returns the first line without its newline, or "" on end of file, a read error or a passed
// deadline. A partial line is never returned, so a server that dies while writing its number
// counts as not started.
std::string readLine(int fd, std::chrono::milliseconds wait) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.find('\n') == std::string::npos) {
    // Worked out anew each round, so input that arrives in pieces cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, size_t(n));
  }
  return got.substr(0, got.find('\n'));
}

// On success the caller owns the connection and must disconnect it; on failure the result is null
// and *screen is left untouched.
xcb_connection_t* connectTo(const std::string& display, xcb_screen_t** screen) {
  int num = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &num);
  // xcb_connect hands back an object even when connecting failed, so the error has to be asked
  // for, and that object still needs xcb_disconnect.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen number that xcb_connect took from the display name; for ":5" that is 0 and
  // the loop does nothing.
  for (int i = 0; i < num && it.rem; ++i) xcb_screen_next(&it);
  *screen = it.data;
  return c;
}

// The 0 passed to xcb_intern_atom makes the server create an atom that does not exist yet. Waits
// for the reply; without one the result is 0, the "none" atom.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}
}  // namespace

void Xvfb::sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Xvfb::Xvfb(XvfbOptions o) {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe for Xvfb";
    return;
  }
  std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", o.screen,
                                "-noreset"};
  if (o.dpi > 0) args.insert(args.end(), {"-dpi", std::to_string(o.dpi)});
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  xvfb_ = spawnQuiet(args, {}, fds[1]);
  // Our copy of the write end must be closed before reading. While it is open, a server that died
  // would give no end of file, and readLine would wait out its 15 seconds.
  close(fds[1]);
  std::string number = readLine(fds[0], std::chrono::seconds(15));
  close(fds[0]);
  if (xvfb_ <= 0 || number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
  if (!o.windowManager) return;
  wm_ = spawnQuiet({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + display_}, -1);
  // Ready when openbox announces itself on the root window.
  if (!waitUntil([&] { return rootProperty("_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                 std::chrono::seconds(15))) {
    error_ = "openbox did not start on " + display_;
    return;
  }
  // openbox announces itself before it is ready to manage windows; a window mapped in
  // between is left unmapped. Ready when a probe window gets managed.
  for (int attempt = 0; attempt < 10; ++attempt)
    if (auto probe = makeWindow("xvfb-probe", true, 10, 10, std::chrono::milliseconds(1500))) {
      // The probe goes, but its connection stays for the display's life. The server hands a
      // leaving client's window ids to the next client, and openbox, letting go of the probe
      // after that, would delete the state properties of the next client's first window.
      xcb_destroy_window(probe->c_, probe->id_);
      // xcb only queues requests, and this connection stays open, so without the flush the destroy
      // request could sit in the buffer.
      xcb_flush(probe->c_);
      // With the id at 0, ~TestWindow will not destroy the window a second time; it then only
      // flushes and disconnects.
      probe->id_ = 0;
      probe_ = std::move(probe);
      return;
    }
  // Ten probes of up to 1.5 s each have failed by now, about 15 s of waiting. Each failed probe
  // took its window and connection with it.
  error_ = "openbox does not manage windows on " + display_;
}

Xvfb::~Xvfb() {
  // The held connection is closed while the server still runs. After that openbox goes before
  // Xvfb, since it is a client of that server.
  probe_.reset();
  for (pid_t p : {wm_, xvfb_}) {
    // Needed for more than tidiness: -1 marks a process that did not start, and kill(-1, …) would
    // signal every process this user may signal.
    if (p <= 0) continue;
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
}

ProcResult Xvfb::run(const std::string& program, const std::vector<std::string>& args,
                     std::map<std::string, std::optional<std::string>> env, int timeoutSeconds) const {
  // Set last, so a DISPLAY passed in by the caller is replaced.
  env["DISPLAY"] = display_;
  return runProgram(program.find('/') == std::string::npos ? "/usr/bin/" + program : program, args, env, "",
                    timeoutSeconds);
}

// The result is xprop's whole output, property name included, without the closing newlines. The
// callers here therefore search it for a part and do not compare it whole.
std::string Xvfb::rootProperty(const std::string& name) const {
  ProcResult r = xprop({"-root", name});
  if (r.exitCode != 0) return "";
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> Xvfb::waitForWindow(const std::vector<std::string>& search,
                                               std::chrono::milliseconds wait) const {
  std::vector<std::string> args{"search", "--onlyvisible"};
  args.insert(args.end(), search.begin(), search.end());
  std::optional<std::string> found;
  waitUntil(
      [&] {
        ProcResult r = xdotool(args);
        // xdotool prints one id per line; with several matches the first is taken, so "123\n456\n"
        // gives "123".
        if (r.exitCode == 0 && !r.out.empty()) found = r.out.substr(0, r.out.find('\n'));
        return found.has_value();
      },
      wait);
  return found;
}

std::string TestWindow::hexId() const {
  char buf[16];
  // No leading zeros, so that the text can be found in xprop's output: 0x00400001 becomes
  // "0x400001". The longest result, "0x" with eight digits, fits the 16 bytes with its end mark.
  std::snprintf(buf, sizeof buf, "0x%x", id_);
  return buf;
}

TestWindow::~TestWindow() {
  if (!c_) return;
  if (id_) xcb_destroy_window(c_, id_);
  xcb_flush(c_);
  xcb_disconnect(c_);
}

// The window lives on a connection of its own, which the returned object owns. On a timeout w goes
// out of scope, and with it both window and connection.
std::unique_ptr<TestWindow> Xvfb::makeWindow(const std::string& title, bool netName, int width, int height,
                                             std::chrono::milliseconds wait) const {
  xcb_screen_t* screen = nullptr;
  xcb_connection_t* c = connectTo(display_, &screen);
  if (!c) return nullptr;
  // make_unique cannot be used: the constructor is private and open to Xvfb only as a friend.
  auto w = std::unique_ptr<TestWindow>(new TestWindow);
  w->c_ = c;
  w->id_ = xcb_generate_id(c);
  uint32_t values[1] = {screen->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w->id_, screen->root, 10, 10, uint16_t(width), uint16_t(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(title.size()),
                      title.data());
  // WM_NAME is written as type STRING, which stands for Latin-1; a title with other characters
  // reads correctly only from this UTF-8 property.
  if (netName)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->id_, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
  xcb_map_window(c, w->id_);
  // Must come before the wait, or the map request could stay queued while the loop polls for a
  // window the server has not been told to show.
  xcb_flush(c);
  if (wm_ > 0 &&
      !waitUntil([&] { return rootProperty("_NET_CLIENT_LIST").find(w->hexId()) != std::string::npos; }, wait))
    return nullptr;
  return w;
}

std::optional<Image> Xvfb::grab(int x, int y, int width, int height) const {
  xcb_screen_t* screen = nullptr;
  xcb_connection_t* c = connectTo(display_, &screen);
  if (!c) return std::nullopt;
  // A rectangle that reaches outside the screen makes the server refuse the request; r is then
  // null and no image is returned.
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(x), int16_t(y), uint16_t(width),
                       uint16_t(height), ~0u),
      nullptr);
  std::optional<Image> img;
  // Four bytes per pixel are required, so 10 x 10 needs 400. A screen with 16 bits per pixel sends
  // only 200, which gives no image instead of a read past the reply.
  size_t want = size_t(width) * size_t(height) * 4;
  if (r && size_t(xcb_get_image_data_length(r)) >= want) {
    const uint8_t* src = xcb_get_image_data(r);
    img.emplace();
    img->width = width, img->height = height;
    img->rgba.resize(want);
    for (size_t i = 0; i < want; i += 4) {  // 32 bits per pixel: blue, green, red, pad
      img->rgba[i] = src[i + 2];
      img->rgba[i + 1] = src[i + 1];
      img->rgba[i + 2] = src[i];
      img->rgba[i + 3] = 255;
    }
  }
  free(r);
  xcb_disconnect(c);
  return img;
}

bool Xvfb::writePng(const Image& image, const std::string& path) {
  // The 4 is the number of channels, and the last argument is the row length in bytes, as rows lie
  // without gaps.
  return stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4) != 0;
}
