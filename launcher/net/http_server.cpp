// The listener side of the HTTP transport: accepting, the connection registry, the handler
// count and stopping. The connections themselves are in http_session.cpp.
#include "net/http_server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "net/http_core.hpp"
#include "platform/platform.hpp"
#include "util/format.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kWorkerGrace = std::chrono::seconds(1);  // destructor: handlers still running

NetEndpoint toEndpoint(const tcp::endpoint& ep) { return NetEndpoint{ep.address().to_string(), ep.port()}; }

// A listener this process handed to another one stays open there after its close here. On
// Linux it is released first, which also takes it off this process's epoll set (a close alone
// leaves it there while another process holds it); on Windows its pending accepts are
// cancelled first (a close alone leaves them pending while the socket lives on).
void closeListener(tcp::acceptor& acc) {
  error_code ignored;
#ifdef _WIN32
  acc.cancel(ignored);
  acc.close(ignored);
#else
  if (!acc.is_open()) return;
  auto fd = acc.release(ignored);
  if (!ignored) closeSocket(intptr_t(fd));
  else acc.close(ignored);
#endif
}

// Counts a task from its submission until it has run or was dropped unrun.
class TaskCount {
 public:
  explicit TaskCount(std::shared_ptr<HttpCore> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->taskMu);
    ++core_->tasks;
  }
  TaskCount(TaskCount&& o) noexcept = default;
  ~TaskCount() {
    if (!core_) return;
    std::lock_guard lk(core_->taskMu);
    if (--core_->tasks == 0) core_->taskCv.notify_all();
  }

 private:
  std::shared_ptr<HttpCore> core_;
};
}  // namespace

void HttpCore::submit(std::move_only_function<void()> task, bool waitsForBody) {
  (waitsForBody ? bodyPool : pool).submit([count = TaskCount(shared_from_this()), task = std::move(task)]() mutable { task(); });
}

bool HttpCore::waitTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lk(taskMu);
  return taskCv.wait_for(lk, timeout, [&] { return tasks == 0; });
}

void HttpCore::accept(const std::shared_ptr<tcp::acceptor>& acc) {
  // A connection's context has one thread, which runs every handler of the connection in turn
  // (an implicit strand): no strand of its own is needed. Connections are spread over the
  // contexts in turn, so that a connection's work never has to wake another thread.
  size_t ioc = nextIoc.fetch_add(1, std::memory_order_relaxed) % iocs.size();
  acc->async_accept(*iocs[ioc], [this, acc, ioc](error_code ec, tcp::socket socket) {
    onAccept(acc, ioc, ec, std::move(socket));
  });
}

bool HttpCore::runThread(size_t ioc) {
  std::lock_guard lk(lifeMu);
  if (ioThreads.empty()) return false;  // wait() has taken them
  if (ioThreads[ioc].joinable()) return true;
  try {
    // The threads see the core by plain pointer: wait() joins them before the server lets go of it.
    ioThreads[ioc] = std::thread([this, ioc] {
      // The accepting thread loads now what the first connection needs (accepting, the peer
      // check) rather than on that connection's way.
      if (ioc == 0) preloadConnectionLibraries();
      for (;;) {
        try {
          iocs[ioc]->run();
          return;
        } catch (const std::exception& e) {
          log(strf("http: %s", e.what()));
        }
      }
    });
  } catch (const std::system_error& e) {
    log(strf("http: starting an I/O thread: %s", e.what()));
    return false;
  }
  return true;
}

void HttpCore::onAccept(const std::shared_ptr<tcp::acceptor>& acc, size_t ioc, const error_code& ec,
                        tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  // While requests drain, the listeners stay (no one else may take the port before the
  // server ends); a connection that comes meanwhile is closed at once.
  if (stopping.load()) {
    if (!ec) accept(acc);
    return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    log(strf("http: accepting a connection: %s", ec.message()));
    // Out of descriptors and the like: try again shortly instead of spinning.
    auto retry = std::make_shared<asio::steady_timer>(acceptStrand, std::chrono::milliseconds(100));
    retry->async_wait([this, acc, retry](error_code) {
      if (!stopping.load()) accept(acc);
    });
    return;
  }
  accept(acc);
  onConnected(ioc, std::move(socket));
}

void HttpCore::onConnected(size_t ioc, tcp::socket socket) {
  keepSocketFromChildren(static_cast<intptr_t>(socket.native_handle()));
  error_code e1, e2;
  auto local = socket.local_endpoint(e1);
  auto remote = socket.remote_endpoint(e2);
  if (e1 || e2) return;  // already gone; the socket closes with this scope
  NetEndpoint l = toEndpoint(local), r = toEndpoint(remote);
  if (opt.acceptFilter) {
    bool pass = false;
    try {
      pass = opt.acceptFilter(static_cast<intptr_t>(socket.native_handle()), l, r);
    } catch (const std::exception& e) {
      log(strf("http: accept filter failed: %s", e.what()));
    }
    if (!pass) return refused(std::move(r));
  }
  socket.set_option(tcp::no_delay(true), e1);
  if (!runThread(ioc)) return;
  startSession(shared_from_this(), std::move(socket), std::move(l), std::move(r));
}

void HttpCore::onThreadAccepted(intptr_t nativeSocket, bool v6) {
  if (stopping.load()) return closeSocket(nativeSocket);
  size_t ioc = nextIoc.fetch_add(1, std::memory_order_relaxed) % iocs.size();
  tcp::socket socket(*iocs[ioc]);
  error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::socket::native_handle_type>(nativeSocket), ec);
  if (ec) {
    log(strf("http: taking a connection of the handed-over listener: %s", ec.message()));
    return closeSocket(nativeSocket);
  }
  onConnected(ioc, std::move(socket));
}

// Under lifeMu.
void HttpCore::startAcceptThread(intptr_t listener, bool v6) {
  auto t = acceptOnThread(listener, [this, v6](intptr_t s) {
    asio::post(acceptStrand, [this, s, v6] { onThreadAccepted(s, v6); });
  });
  if (!t) return log(strf("http: serving the handed-over listener: %s", t.error().text));
  acceptThreads.push_back(std::move(*t));
}

void HttpCore::add(const std::shared_ptr<HttpSession>& c) {
  std::lock_guard lk(regMu);
  conns.emplace(c.get(), c);
}

void HttpCore::removed(HttpSession* c) {
  bool last;
  {
    std::lock_guard lk(regMu);
    conns.erase(c);
    last = conns.empty();
  }
  if (last && stopping.load()) finish();
}

std::vector<std::shared_ptr<HttpSession>> HttpCore::sessions() {
  std::vector<std::shared_ptr<HttpSession>> out;
  std::lock_guard lk(regMu);
  for (auto& [raw, weak] : conns)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

// Another user's program may open connections by the hundred thousand at no cost: a line per
// refusal would soon push everything else out of the log. Counting stays on the accepting
// thread, which alone refuses; one report a period says how many went.
void HttpCore::refused(NetEndpoint remote) {
  if (!opt.onRefused) return;
  ++unreported;
  latestRefused = std::move(remote);
  if (std::chrono::steady_clock::now() >= nextReport) return reportRefusals();
  if (std::exchange(reportTimerSet, true)) return;
  reportTimer.expires_at(nextReport);
  reportTimer.async_wait([this](error_code ec) {
    reportTimerSet = false;
    if (!ec) reportRefusals();
  });
}

void HttpCore::reportRefusals() {
  if (unreported == 0) return;
  nextReport = std::chrono::steady_clock::now() + opt.refusalReportEvery;
  try {
    opt.onRefused(std::exchange(unreported, 0), latestRefused);
  } catch (const std::exception& e) {
    log(strf("http: reporting refused connections failed: %s", e.what()));
  }
}

// On acceptStrand, so that no accept completes unseen before the snapshot. The listeners
// stay open until closeListeners().
void HttpCore::beginDrain() {
  reportTimer.cancel();
  reportRefusals();  // what the timer would have reported later
  auto live = sessions();
  if (live.empty()) return finish();
  for (auto& c : live) c->stopSoon();
  drainTimer.expires_after(opt.drainTimeout);
  drainTimer.async_wait([this](error_code ec) {
    if (!ec) finish();
  });
}

// ---- HttpServer ----

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : core_(std::make_shared<HttpCore>(std::move(handler), std::move(options))) {
  // The accepting context's thread runs from here on, so that its start (under Wine, a few
  // milliseconds) passes while the listeners are made rather than after serving has begun.
  // The other contexts get theirs with their first connection.
  for (auto& c : core_->iocs) core_->work.push_back(asio::make_work_guard(*c));
  core_->runThread(0);
}

HttpServer::~HttpServer() {
  stop();
  wait();
  closeListeners();
  core_->pool.shutdown(kWorkerGrace);
  core_->bodyPool.shutdown(kWorkerGrace);
  // Handlers that ended after wait() posted their replies to the stopped context; running
  // those here lets their connections go. A handler still running past the grace keeps its
  // connection, and with it the core, until it returns.
  core_->pollAll();
}

namespace {
// Serving on a listener once start() has run (or at once, when it has).
Result<NetEndpoint> addListener(const std::shared_ptr<HttpCore>& core_, const std::shared_ptr<tcp::acceptor>& acc) {
  error_code ec;
  auto bound = acc->local_endpoint(ec);
  if (ec) return fail(ec.message());
  std::lock_guard lk(core_->lifeMu);
  if (core_->stopping.load()) return fail("the server is stopping");
  core_->acceptors.push_back(acc);
  if (core_->started) asio::post(core_->acceptStrand, [core = core_.get(), acc] { core->accept(acc); });
  return toEndpoint(bound);
}
}  // namespace

Result<NetEndpoint> HttpServer::listen(const std::string& address, int port) {
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail(strf("%s is no IP address", address));
  if (port < 0 || port > 65535) return fail(strf("%d is no port", port));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto acc = std::make_shared<tcp::acceptor>(core_->acceptStrand);
  acc->open(ep.protocol(), ec);
  if (ec) return fail(ec.message());
  keepSocketFromChildren(static_cast<intptr_t>(acc->native_handle()));
  // A second server on the port must fail. On Windows SO_REUSEADDR would let another socket
  // take the port, so the bind asks for exclusivity there. On Linux SO_REUSEADDR only lets a
  // new listener take a port whose old connections still linger in TIME_WAIT (a restart right
  // after a stop); a second listener on a listening port still fails.
#ifdef _WIN32
  acc->set_option(asio::detail::socket_option::boolean<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ec) return fail(ec.message());
  if (addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  acc->bind(ep, ec);
  if (ec) return fail(ec.message());
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return addListener(core_, acc);
}

Result<NetEndpoint> HttpServer::adopt(intptr_t nativeSocket, const std::string& address) {
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail(strf("%s is no IP address", address));
  auto acc = std::make_shared<tcp::acceptor>(core_->acceptStrand);
  acc->assign(addr.is_v6() ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(nativeSocket), ec);
  keepSocketFromChildren(nativeSocket);
  if (!ec) return addListener(core_, acc);
#ifdef _WIN32
  // The process that made the listener tied it to its completion port, and Windows ties a
  // socket to one only: a thread of its own takes the connections instead.
  std::lock_guard lk(core_->lifeMu);
  if (core_->stopping.load()) return fail("the server is stopping");
  core_->threadListeners.emplace_back(nativeSocket, addr.is_v6());
  if (core_->started) core_->startAcceptThread(nativeSocket, addr.is_v6());
  return NetEndpoint{address, 0};
#else
  return fail(ec.message());
#endif
}

std::vector<intptr_t> HttpServer::listenerHandles() const {
  std::vector<intptr_t> out;
  std::lock_guard lk(core_->lifeMu);
  for (auto& acc : core_->acceptors)
    if (acc->is_open()) out.push_back(static_cast<intptr_t>(acc->native_handle()));
  for (auto& [listener, v6] : core_->threadListeners) out.push_back(listener);
  return out;
}

void HttpServer::start() {
  if (!core_->runThread(0)) return;  // it did not start with the server, nor now: nothing could accept
  std::lock_guard lk(core_->lifeMu);
  if (core_->started || core_->stopping.load()) return;
  core_->started = true;
  for (auto& acc : core_->acceptors) asio::post(core_->acceptStrand, [core = core_.get(), acc] { core->accept(acc); });
  for (auto& [listener, v6] : core_->threadListeners) core_->startAcceptThread(listener, v6);
}

void HttpServer::stop() {
  auto& core = *core_;
  std::lock_guard lk(core.lifeMu);
  if (core.stopping.exchange(true)) return;
  core.stopped.notify_all();
  if (!core.started) {
    for (auto& acc : core.acceptors) closeListener(*acc);
    for (auto& [listener, v6] : core.threadListeners) closeSocket(listener);
    core.finish();  // the accepting thread ends: nothing was served
    return;
  }
  asio::post(core.acceptStrand, [c = &core] { c->beginDrain(); });
}

void HttpServer::wait() {
  auto& core = *core_;
  std::lock_guard wl(core.waitMu);
  if (core.joined) return;
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(core.lifeMu);
    if (!core.started && !core.stopping.load()) return;
    // Until stop() the server serves on, new connections starting their contexts' threads.
    core.stopped.wait(lk, [&] { return core.stopping.load(); });
    threads.swap(core.ioThreads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  core.joined = true;
  core.drainTimer.cancel();
  // Nothing runs on the strands now: close what is left and wake handlers waiting on their
  // connection, then let the cancelled operations complete so that connections are released.
  for (auto& c : core.sessions()) c->abandon();
  core.work.clear();
  core.pollAll();
}

void HttpServer::closeListeners() {
  std::lock_guard lk(core_->lifeMu);
  for (auto& acc : core_->acceptors) closeListener(*acc);
  for (auto& t : core_->acceptThreads) t->stop();
}

int HttpServer::inFlight() const { return core_->inFlight.load(); }

bool HttpServer::waitHandlers(std::chrono::milliseconds timeout) { return core_->waitTasks(timeout); }
