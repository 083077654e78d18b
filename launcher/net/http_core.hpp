#pragma once
// Inside the HTTP transport: the state the listener (http_server.cpp) and the sessions
// (http_session.cpp) share. Not for use outside net/.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/body_budget.hpp"
#include "net/http_server.hpp"
#include "net/worker_pool.hpp"
#include "platform/platform.hpp"

// One accepted connection; see http_session.cpp.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // The server is stopping: an idle connection closes now, a busy one after its reply.
  virtual void stopSoon() = 0;
  // After the I/O threads have ended: closes the socket and wakes a handler waiting for its body.
  virtual void abandon() = 0;
};

struct HttpCore : std::enable_shared_from_this<HttpCore> {
  static std::vector<std::unique_ptr<boost::asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<boost::asio::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<boost::asio::io_context>(1));
    return v;
  }
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  HttpCore(HttpHandler h, HttpServerOptions o)
      : handler(std::move(h)),
        opt(std::move(o)),
        iocs(makeContexts(std::max(1, opt.ioThreads))),
        acceptStrand(boost::asio::make_strand(*iocs[0])),
        drainTimer(acceptStrand),
        reportTimer(acceptStrand),
        pool(WorkerPool::Limits{.maxThreads = opt.maxWorkers}),
        bodyPool(WorkerPool::Limits{.maxThreads = opt.maxBodyWorkers}),
        budget(std::make_shared<BodyBudget>(opt.bodyBudget)) {}

  void log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }

  // Runs a handler (or an afterSent action) on the pool, counted until it has ended or was
  // dropped. A handler whose body has yet to arrive waits for it on bodyPool, so that slow
  // clients never hold the threads that other requests need.
  void submit(std::move_only_function<void()> task, bool waitsForBody = false);
  bool waitTasks(std::chrono::milliseconds timeout);

  void accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acc);
  void onAccept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acc, size_t ioc,
                const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // An accepted connection, on acceptStrand: checked, then served on context ioc.
  void onConnected(size_t ioc, boost::asio::ip::tcp::socket socket);
  // A connection that an accept thread took (a handed-over listener this process's
  // completion port cannot take), on acceptStrand.
  void onThreadAccepted(intptr_t nativeSocket, bool v6);
  void startAcceptThread(intptr_t listener, bool v6);
  // The thread of context ioc runs, started now when it was not: false once wait() has taken
  // the threads, or when no thread can be started.
  bool runThread(size_t ioc);
  void beginDrain();
  // A connection the accept filter closed, and the report of those not yet reported.
  void refused(NetEndpoint remote);
  void reportRefusals();
  void finish() {
    if (joined.load()) return;  // after wait() has joined, stopping would only cut its clean-up short
    for (auto& c : iocs) c->stop();
  }
  // After the threads have ended: runs what was left queued (cancelled operations, replies of
  // late handlers) so that their connections are released.
  void pollAll() {
    for (auto& c : iocs) {
      c->restart();
      c->poll();
    }
  }
  void add(const std::shared_ptr<HttpSession>& c);
  void removed(HttpSession* c);
  std::vector<std::shared_ptr<HttpSession>> sessions();

  HttpHandler handler;
  HttpServerOptions opt;
  // One context per I/O thread (the first also accepts).
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::atomic<size_t> nextIoc{0};
  Strand acceptStrand;
  boost::asio::steady_timer drainTimer;  // on acceptStrand
  // Refusals of the accept filter (on acceptStrand): how many since the last report, the
  // latest one's remote end, when the next report is due and the timer that makes it then.
  uint64_t unreported = 0;
  NetEndpoint latestRefused;
  std::chrono::steady_clock::time_point nextReport{};
  boost::asio::steady_timer reportTimer;
  bool reportTimerSet = false;
  WorkerPool pool;
  WorkerPool bodyPool;
  std::shared_ptr<BodyBudget> budget;  // bodies read whole, over all connections
  std::atomic<bool> stopping{false};
  std::atomic<int> inFlight{0};

  std::mutex lifeMu;  // guards the members below
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  // Handed-over listeners served by accept threads (their thread from start() on).
  std::vector<std::pair<intptr_t, bool>> threadListeners;  // the socket, and whether IPv6
  std::vector<std::unique_ptr<AcceptThread>> acceptThreads;
  // [i] runs iocs[i]: the first from the start, the others from their first connection on.
  // Empty once wait() has taken them: then no new one starts.
  std::vector<std::thread> ioThreads = std::vector<std::thread>(iocs.size());
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  bool started = false;

  std::condition_variable stopped;  // with lifeMu: stop() was called
  std::mutex waitMu;  // one waiter joins, later ones find it done
  std::atomic<bool> joined{false};

  std::mutex regMu;
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> conns;

  std::mutex taskMu;
  std::condition_variable taskCv;
  int tasks = 0;  // submitted and not yet ended or dropped
};

// Starts serving an accepted connection.
std::shared_ptr<HttpSession> startSession(const std::shared_ptr<HttpCore>& core, boost::asio::ip::tcp::socket socket,
                                          NetEndpoint local, NetEndpoint remote);
