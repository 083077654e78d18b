// The X11 splash window: an undecorated, always-on-top window of the splash
// type, repainted every 40 ms by a task of its own from the shared content
// with the shared frame renderer.
#include "splash/splash_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xinerama.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/linux/x11_util.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "splash/bands.hpp"
#include "splash/render.hpp"
#include "splash/scale_linux.hpp"
#include "splash/signal.hpp"
#include "splash/splash_state.hpp"
#include "util/strings.hpp"

namespace {
using Clock = std::chrono::steady_clock;
constexpr size_t kQueueSize = 16;
constexpr auto kTick = std::chrono::milliseconds(40);

// What the window's task waits on: the event queue filled by the pump (16 events; the pump
// waits while it is full), the queue's end, and the request to close.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> events;  // response types; the window needs no more of an event
  bool queueClosed = false;
  bool closeAsked = false;
};

// The window's own part, shared by the record and its two tasks, which may outlive the
// record (Close waits at most 2 s).
struct Window {
  splashState state;
  xcb_connection_t* conn = nullptr;
  xcb_window_t win = 0;
  xcb_gcontext_t gc = 0;
  uint8_t depth = 24;
  bool logoDrawn = false;
  double scale = 1;
  std::string scaleWhy;
  Signal shown, done;
  Inbox inbox;
  int wake[2] = {-1, -1};  // written to stop the event pump

  ~Window() {
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  void put(const Image& canvas, int first, int end);
  void loop();
  void pump();
  void paint(int first, int end);
};

void Window::put(const Image& canvas, int first, int end) {
  end = std::min(end, canvas.height);
  size_t maxBytes = size_t(xcb_get_maximum_request_length(conn)) * 4;
  std::vector<uint8_t> bytes;
  for (RowBand b : imageBands(canvas.width, first, end, maxBytes)) {
    packBGRX(canvas, b.first, b.end, bytes);
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, uint16_t(canvas.width), uint16_t(b.end - b.first), 0,
                  int16_t(b.first), 0, depth, uint32_t(bytes.size()), bytes.data());
  }
}

// The event pump: hands every event of the connection to the window's task through the
// queue (errors are dropped) and closes the queue when the connection has ended. It waits
// on the connection's socket and on `wake`, which the task writes when it closes the window.
void Window::pump() {
  int fd = xcb_get_file_descriptor(conn);
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      uint8_t type = ev->response_type & 0x7f;
      std::free(ev);
      if (type == 0) continue;
      std::unique_lock lock(inbox.mu);
      inbox.cv.wait(lock, [&] { return inbox.events.size() < kQueueSize || inbox.closeAsked; });
      if (inbox.closeAsked) return;
      inbox.events.push_back(type);
      inbox.cv.notify_all();
    }
    if (xcb_connection_has_error(conn)) {
      std::lock_guard lock(inbox.mu);
      inbox.queueClosed = true;
      inbox.cv.notify_all();
      return;
    }
    // Events read by the task's own round trips are already queued inside libxcb, so the
    // wait is short and the queue is looked at again after it.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(p, 2, 20) > 0 && (p[1].revents & POLLIN)) return;
  }
}

void Window::loop() {
  std::thread pumpTask([this] { pump(); });
  auto finish = [&](bool destroy) {
    if (destroy) {
      xcb_destroy_window(conn, win);
      syncConnection(conn);
    }
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wake[1], &b, 1);
    {
      std::lock_guard lock(inbox.mu);
      inbox.closeAsked = true;  // lets a pump that waits on a full queue go
    }
    inbox.cv.notify_all();
    pumpTask.join();
    xcb_disconnect(conn);
    conn = nullptr;
    done.close();
  };

  const Clock::time_point t0 = Clock::now();
  Clock::time_point nextTick = t0 + kTick;
  bool firstPaint = true;
  auto frame = [&] {
    auto [brand, step] = state.snapshot();
    return std::make_pair(renderSplash(step, phaseAt(t0), scale, brand), bool(brand.Logo));
  };

  std::unique_lock lock(inbox.mu);
  for (;;) {
    inbox.cv.wait_until(lock, nextTick,
                        [&] { return inbox.closeAsked || inbox.queueClosed || !inbox.events.empty(); });
    if (inbox.closeAsked) {
      lock.unlock();
      finish(true);
      return;
    }
    if (!inbox.events.empty()) {
      uint8_t type = inbox.events.front();
      inbox.events.pop_front();
      inbox.cv.notify_all();
      if (type != XCB_EXPOSE) continue;
      lock.unlock();
      RowBand all = wholeRows(scale);
      put(frame().first, all.first, all.end);
      syncConnection(conn);
      if (firstPaint) shown.close();
      firstPaint = false;
      lock.lock();
      continue;
    }
    if (inbox.queueClosed) {  // the connection was lost
      lock.unlock();
      finish(false);
      return;
    }
    Clock::time_point now = Clock::now();
    if (now < nextTick) continue;
    // Like a ticker, late ticks are dropped rather than bunched up.
    nextTick += kTick;
    if (nextTick <= now) nextTick = now + kTick;
    if (firstPaint) continue;
    lock.unlock();
    auto [canvas, hasLogo] = frame();
    if (hasLogo && !logoDrawn) {
      logoDrawn = true;
      RowBand all = wholeRows(scale);
      put(canvas, all.first, all.end);
    } else {
      RowBand band = tickRows(scale);
      put(canvas, band.first, band.end);
    }
    syncConnection(conn);
    lock.lock();
  }
}

class x11Splash final : public splashUI, public splashScaled {
 public:
  explicit x11Splash(std::shared_ptr<Window> w) : w_(std::move(w)) {}
  // A window that did not close within Close's 2 s is not waited for a second time.
  ~x11Splash() override {
    if (!closeCalled_) Close();
  }

  bool AppWindowOpen(const std::vector<std::string>& titles, const std::optional<std::set<uint32_t>>& before) override {
    return x11FindWindow(titles, before, w_->win);
  }
  void Close() override {
    closeCalled_ = true;
    {
      std::lock_guard lock(w_->inbox.mu);
      w_->inbox.closeAsked = true;
    }
    w_->inbox.cv.notify_all();
    w_->done.waitFor(std::chrono::seconds(2));
  }
  void SetBrand(const splashBrand& brand) override { w_->state.SetBrand(brand); }
  void SetStep(const std::string& step) override { w_->state.SetStep(step); }
  std::pair<double, std::string> Scale() const override { return {w_->scale, w_->scaleWhy}; }

 private:
  std::shared_ptr<Window> w_;
  bool closeCalled_ = false;
};

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
};

Monitor firstMonitor(xcb_connection_t* c, const xcb_screen_t* screen) {
  Monitor m{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xinerama_id);
  if (!ext || !ext->present) return m;
  auto r = xreply(xcb_xinerama_query_screens_reply(c, xcb_xinerama_query_screens(c), nullptr));
  if (!r || xcb_xinerama_query_screens_screen_info_length(r.get()) < 1) return m;
  const xcb_xinerama_screen_info_t* first = xcb_xinerama_query_screens_screen_info(r.get());
  return {first->x_org, first->y_org, first->width, first->height};
}

void setProperties(xcb_connection_t* c, xcb_window_t win, const std::string& title, const SplashPlace& at) {
  const char* names[] = {"UTF8_STRING",     "_NET_WM_NAME",          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH",
                         "_NET_WM_STATE",   "_NET_WM_STATE_ABOVE",   "_MOTIF_WM_HINTS",     "_NET_WM_PID"};
  xcb_intern_atom_cookie_t cookies[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(strlen(names[i])), names[i]);
  xcb_atom_t a[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    auto r = xreply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    a[i] = r ? r->atom : 0;
  }
  auto [utf8, netName, type, splash, state, above, motif, pid] = a;

  setProperty(c, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(title.size()), title.data());
  setProperty(c, win, netName, utf8, 8, uint32_t(title.size()), title.data());
  std::string wmClass = std::string(product().key) + "-splash" + '\0' + product().camelName + '\0';
  setProperty(c, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(wmClass.size()), wmClass.data());
  setProperty(c, win, type, XCB_ATOM_ATOM, 32, 1, &splash);
  setProperty(c, win, state, XCB_ATOM_ATOM, 32, 1, &above);
  const uint32_t hints[5] = {2, 0, 0, 0, 0};  // decorations given: none
  setProperty(c, win, motif, motif, 32, 5, hints);
  uint32_t w = uint32_t(at.width), h = uint32_t(at.height);
  // User and program position and size, minimum and maximum size (flags 63).
  const uint32_t size[18] = {63, uint32_t(at.x), uint32_t(at.y), w, h, w, h, w, h, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  setProperty(c, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, size);
  uint32_t self = uint32_t(getpid());
  setProperty(c, win, pid, XCB_ATOM_CARDINAL, 32, 1, &self);
}
}  // namespace

SplashPlace placeSplash(double s, int monitorX, int monitorY, int monitorWidth, int monitorHeight) {
  SplashPlace p;
  p.scale = s;
  p.width = int(420 * s), p.height = int(330 * s);
  int limit = 9 * monitorWidth / 10;
  if (p.width > limit) {
    p.scale = double(limit) / 420;
    p.width = int(420 * p.scale), p.height = int(330 * p.scale);
  }
  p.x = (monitorWidth - p.width) / 2 + monitorX;
  p.y = (monitorHeight - p.height) / 2 + monitorY;
  return p;
}

std::shared_ptr<splashUI> startSplash(const std::string& windowTitle) {
  if (getEnv("DISPLAY").empty() || !getEnv(productEnvName("_NO_SPLASH").c_str()).empty()) return nullptr;
  auto conn = XConnection::open();
  if (!conn) return nullptr;
  xcb_connection_t* c = conn->get();
  const xcb_screen_t* screen = conn->screen();
  if (screen->root_depth != 24 && screen->root_depth != 32) return nullptr;

  auto w = std::make_shared<Window>();
  if (pipe2(w->wake, O_CLOEXEC) != 0) return nullptr;
  w->depth = screen->root_depth;
  Monitor mon = firstMonitor(c, screen);
  ScaleChoice sc = splashScale(c, screen, mon.width, mon.height);
  SplashPlace at = placeSplash(sc.factor, mon.x, mon.y, mon.width, mon.height);
  w->scale = at.scale;
  w->scaleWhy = sc.reason;

  w->win = xcb_generate_id(c);
  const uint32_t values[2] = {0xf4f6f8, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, screen->root_depth, w->win, screen->root, int16_t(at.x), int16_t(at.y), uint16_t(at.width),
                    uint16_t(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  setProperties(c, w->win, windowTitle, at);
  w->gc = xcb_generate_id(c);
  xcb_create_gc(c, w->gc, w->win, 0, nullptr);
  xcb_map_window(c, w->win);
  // Again after mapping, for window managers that place new windows themselves.
  const uint32_t pos[2] = {uint32_t(at.x), uint32_t(at.y)};
  xcb_configure_window(c, w->win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
  xcb_flush(c);

  w->conn = conn->release();
  std::thread([w] { w->loop(); }).detach();
  w->shown.waitFor(std::chrono::seconds(3));
  return std::make_shared<x11Splash>(w);
}
