#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/worker_pool.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr size_t kFilePiece = 256 * 1024;                     // bytes of a file sent per write
constexpr auto kLingerTotal = std::chrono::seconds(5);        // draining a closing connection
constexpr auto kLingerQuiet = std::chrono::seconds(1);        // ... ends after this without bytes
constexpr auto kErrorWriteTimeout = std::chrono::seconds(5);  // writing a 400/431 reply
constexpr auto kWorkerGrace = std::chrono::seconds(1);        // destructor: handlers still running
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Closes and failures that are part of normal traffic, not worth a log line.
bool quietError(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down;
}

BodyError bodyErrorOf(const error_code& ec) {
  if (ec == beast::error::timeout) return BodyError::timedOut;
  if (ec == bhttp::error::body_limit) return BodyError::tooLarge;
  return BodyError::readFailed;
}

NetEndpoint toEndpoint(const tcp::endpoint& ep) { return NetEndpoint{ep.address().to_string(), ep.port()}; }

bool safeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}
}  // namespace

class HttpConnection;

struct HttpCore : std::enable_shared_from_this<HttpCore> {
  HttpCore(HttpHandler h, HttpServerOptions o)
      : handler(std::move(h)),
        opt(std::move(o)),
        ioc(std::max(1, opt.ioThreads)),
        acceptStrand(asio::make_strand(ioc)),
        drainTimer(acceptStrand),
        pool(WorkerPool::Limits{.maxThreads = opt.maxWorkers}) {}

  void log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }

  void accept(const std::shared_ptr<tcp::acceptor>& acc);
  void onAccept(const std::shared_ptr<tcp::acceptor>& acc, const error_code& ec, tcp::socket socket);
  void beginDrain();
  void finish() {
    if (!joined.load()) ioc.stop();  // after wait() has joined, stopping would only cut its clean-up short
  }
  void add(const std::shared_ptr<HttpConnection>& c);
  void removed(HttpConnection* c);
  std::vector<std::shared_ptr<HttpConnection>> connections();

  HttpHandler handler;
  HttpServerOptions opt;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  asio::steady_timer drainTimer;  // on acceptStrand
  WorkerPool pool;
  std::atomic<bool> stopping{false};
  std::atomic<int> inFlight{0};

  std::mutex lifeMu;  // guards the members below
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> ioThreads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool started = false;

  std::mutex waitMu;  // one waiter joins, later ones find it done
  std::atomic<bool> joined{false};

  std::mutex regMu;
  std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> conns;
};

// One accepted connection. Whoever holds it does its I/O: the strand while a request (or its
// body, or a reply that did not fit the socket at once) is read or written, the worker while the
// handler runs and writes its reply. The strand hands it to the worker by submitting the handler
// task; the worker hands it back either by a post or, in the common case, by starting the next
// read itself (handBack), which spares the I/O threads a wake-up per request. mu_ orders those
// hand-backs against stopSoon, the one thing the strand may do while the worker holds it.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public HttpBodySource {
 public:
  HttpConnection(std::shared_ptr<HttpCore> core, tcp::socket socket, NetEndpoint local, NetEndpoint remote)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~HttpConnection() override { core_->removed(this); }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->socket_.non_blocking(true, ec);  // the worker's direct writes must never block
      self->readRequest(true);
    });
  }

  // The server is stopping: idle connections close now, busy ones after their reply.
  void stopSoon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      self->closing_ = true;
      if (!self->busy_) self->close();
    });
  }

  // After the I/O threads have ended: nothing runs on the strand any more.
  void abandon() {
    {
      std::lock_guard lk(mu_);
      error_code ignored;
      if (!busy_)
        close();
      else  // the worker may be writing: end the connection without touching the socket's state
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    std::lock_guard lk(syncMu_);
    aborted_ = true;
    syncCv_.notify_all();
  }

  // Worker thread, from HttpRequest::readBody.
  std::expected<std::string, BodyError> readBody(uint64_t limit) override {
    bodyLimit_ = limit;
    if (!runOnStrand([this] { startBody(); })) return std::unexpected(BodyError::readFailed);
    if (bodyError_) return std::unexpected(*bodyError_);
    return std::move(bodyIn_);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // ---- the deadline (whoever holds the connection) ----

  // A deadline that passes closes the socket, which ends the operation in progress; timedOut_
  // tells its handler why. A sliding deadline moves with every bit of progress (lastProgress_).
  void arm(std::chrono::milliseconds d, bool sliding = false) {
    uint64_t g = ++deadlineGen_;
    slide_ = sliding ? d : std::chrono::milliseconds(0);
    lastProgress_ = Clock::now();
    timer_.expires_after(d);
    waitDeadline(g);
  }

  void waitDeadline(uint64_t g) {
    timer_.async_wait([self = shared_from_this(), g](error_code ec) {
      if (!ec && self->deadlineGen_.load() == g) self->onDeadline(g);
    });
  }

  void onDeadline(uint64_t g) {  // strand
    if (slide_.count() > 0 && lastProgress_ + slide_ > Clock::now()) {
      timer_.expires_at(lastProgress_ + slide_);
      return waitDeadline(g);
    }
    std::lock_guard lk(mu_);
    timedOut_ = true;
    close();
  }

  void disarm() {
    ++deadlineGen_;
    timer_.cancel();
  }

  error_code timeoutOr(const error_code& ec) const { return timedOut_ ? error_code(beast::error::timeout) : ec; }

  // ---- reading a request (strand, or the worker in handBack) ----

  void readRequest(bool first) {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(core_->opt.headerLimit, UINT32_MAX)));
    parser_->body_limit(boost::none);  // checked against the handler's limit when it reads
    headerBytes_ = 0;
    waitingFirstByte_ = !first && buffer_.size() == 0;
    arm(waitingFirstByte_ ? core_->opt.idleTimeout : core_->opt.headerTimeout);
    if (waitingFirstByte_)
      readHeaderBytes();
    else
      parseHeader();
  }

  // The parser's own limit leaves out the request line, so the whole header is counted here.
  void parseHeader() {
    const size_t limit = core_->opt.headerLimit;
    while (buffer_.size() > 0) {
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      headerBytes_ += used;
      if (ec == bhttp::error::need_more) {
        if (headerBytes_ + buffer_.size() >= limit) return refuse(431);  // no end of header within the limit
        break;
      }
      if (ec) return refuse(ec == bhttp::error::header_limit ? 431 : 400);
      if (headerBytes_ > limit) return refuse(431);
      if (parser_->is_header_done()) return onHeader();
      if (used == 0) break;
    }
    readHeaderBytes();
  }

  void readHeaderBytes() {
    socket_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->closeAfterError("reading a request", self->timeoutOr(ec));
      if (self->waitingFirstByte_) {
        self->waitingFirstByte_ = false;
        self->arm(self->core_->opt.headerTimeout);
      }
      self->parseHeader();
    });
  }

  void onHeader() {
    auto& m = parser_->get();
    if (m.version() != 10 && m.version() != 11) return refuse(505);
    auto method = m.method_string();
    auto target = m.target();
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<int>(m.version());
    req_.headers.clear();
    for (const auto& f : m) {
      auto name = f.name_string();
      auto value = f.value();
      req_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    req_.local = local_;
    req_.remote = remote_;
    auto length = parser_->content_length();
    req_.contentLength = length ? std::optional<uint64_t>(*length) : std::nullopt;
    req_.chunked = parser_->chunked();
    req_.setBodySource(this);
    keepAlive_ = parser_->keep_alive();
    expect100_ = req_.version == 11 && equalFold(trimSpace(req_.headers.get("Expect")), "100-continue");
    bodyDone_ = !req_.hasBody();
    bodyError_.reset();

    disarm();  // no time limit while the handler works
    {
      std::lock_guard lk(mu_);
      busy_ = true;
    }
    core_->inFlight.fetch_add(1, std::memory_order_relaxed);
    core_->pool.submit([self = shared_from_this()] { self->handle(); });
  }

  // A request that cannot be served: a short reply, then close.
  void refuse(int status) {
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    head_ = strf("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                 status, std::string(reason), reason.size(), std::string(reason));
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kErrorWriteTimeout));
    asio::async_write(socket_, asio::buffer(head_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeAfterError("writing a reply", self->timeoutOr(ec));
      self->lingerClose(true);
    });
  }

  // ---- the body (strand, on behalf of the handler's readBody) ----

  void startBody() {
    if (closed_) return bodyFinished(asio::error::not_connected);
    arm(core_->opt.bodyTimeout, true);
    if (expect100_ && buffer_.size() == 0) {
      expect100_ = false;
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->bodyFinished(self->timeoutOr(ec));
        self->beginBody();
      });
      return;
    }
    beginBody();
  }

  void beginBody() {
    if (req_.chunked) {
      parser_->body_limit(bodyLimit_);
      return readChunked();
    }
    // A declared length within the limit: read straight into the result, no parser copies.
    size_t length = static_cast<size_t>(*req_.contentLength);
    try {
      // No zero-fill: every byte is overwritten by the reads below before anyone sees it. The
      // length is returned as is: g++ 12 passes the grown capacity as the second argument.
      bodyIn_.clear();
      bodyIn_.resize_and_overwrite(length, [length](char*, size_t) { return length; });
    } catch (const std::exception&) {
      return bodyFinished(asio::error::no_memory);
    }
    size_t have = std::min(buffer_.size(), length);
    std::memcpy(bodyIn_.data(), buffer_.data().data(), have);
    buffer_.consume(have);
    bodyGot_ = have;
    readFixed();
  }

  void readFixed() {
    if (bodyGot_ == bodyIn_.size()) return bodyFinished({});
    socket_.async_read_some(asio::buffer(bodyIn_.data() + bodyGot_, bodyIn_.size() - bodyGot_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->bodyGot_ += n;
                              self->lastProgress_ = Clock::now();
                              if (ec) return self->bodyFinished(self->timeoutOr(ec));
                              self->readFixed();
                            });
  }

  void readChunked() {
    if (parser_->is_done()) {
      bodyIn_ = std::move(parser_->get().body());
      return bodyFinished({});
    }
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->lastProgress_ = Clock::now();
      if (ec) return self->bodyFinished(self->timeoutOr(ec));
      self->readChunked();
    });
  }

  void bodyFinished(const error_code& ec) {
    if (abandoned()) return;
    disarm();
    if (ec) {
      bodyError_ = bodyErrorOf(ec);
      std::string().swap(bodyIn_);
      if (*bodyError_ == BodyError::readFailed && !quietError(ec) && ec != bhttp::error::partial_message)
        core_->log(strf("http: reading a request body from %s: %s", remote_.address, ec.message()));
    } else {
      bodyDone_ = true;
    }
    signalWorker();
  }

  // ---- the handler and the response (worker thread) ----

  void handle() {
    HttpResponse resp;
    try {
      resp = core_->handler(req_);
    } catch (const std::exception& e) {
      core_->log(strf("http: handler failed on %s %s: %s", req_.method, req_.target, e.what()));
      resp = textResponse(500, "Internal Server Error");
    } catch (...) {
      core_->log(strf("http: handler failed on %s %s", req_.method, req_.target));
      resp = textResponse(500, "Internal Server Error");
    }
    respond(std::move(resp));
  }

  void respond(HttpResponse resp) {
    if (resp.status < 100 || resp.status > 999) resp.status = 500;
    bool sendBody = responseCarriesBody(req_.method, resp.status);
    bool close = resp.close || !keepAlive_ || !bodyDone_ || core_->stopping.load() ||
                 contains(toLower(resp.headers.get("Connection")), "close");
    uint64_t length = resp.file ? resp.file->size() : resp.body.size();
    formatHead(resp, length, sendBody, close);
    closeAfter_ = close;
    afterSent_ = std::move(resp.afterSent);
    if (sendBody && resp.file) return sendFile(*resp.file, length);
    if (sendBody) body_ = std::move(resp.body);
    writeLastFromWorker();
  }

  void formatHead(const HttpResponse& resp, uint64_t length, bool sendBody, bool close) {
    int s = resp.status;
    bool noLength = s / 100 == 1 || s == 204;
    bool keepGivenLength = !sendBody && !noLength;  // HEAD and 304: the handler's own figure stands
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(s)));
    if (reason == "<unknown-status>") reason = "";
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(s);
    head_ += ' ';
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    bool haveLength = false;
    for (const auto& [name, value] : resp.headers) {
      if (equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding")) continue;
      if (equalFold(name, "Content-Length")) {
        if (!keepGivenLength || haveLength) continue;
        haveLength = true;
      }
      if (!safeHeaderText(name) || !safeHeaderText(value) || name.empty()) {
        core_->log(strf("http: a header with line breaks was dropped from the reply to %s", req_.target));
        continue;
      }
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    }
    if (!noLength && !haveLength && (sendBody || req_.isHead())) {
      head_ += "Content-Length: ";
      head_ += std::to_string(length);
      head_ += "\r\n";
    }
    if (close)
      head_ += "Connection: close\r\n";
    else if (req_.version == 10)
      head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
  }

  // Sends the file in pieces read on this thread, waiting for each write but the last.
  void sendFile(const HttpFile& file, uint64_t length) {
    uint64_t left = length;
    bool first = true;
    for (;;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFilePiece));
      body_.resize(want);
      size_t got = 0;
      while (got < want) {
        auto n = file.read(body_.data() + got, want - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      if (got < want) {
        core_->log(strf("http: reading the file for %s failed", req_.target));
        if (first) {  // nothing sent yet: the client still gets an answer
          HttpResponse err = textResponse(500, "Internal Server Error");
          err.close = true;
          err.afterSent = std::move(afterSent_);
          return respond(std::move(err));
        }
        return postFinish(asio::error::broken_pipe);  // the reply is cut short: only closing tells
      }
      first = false;
      left -= got;
      if (left == 0) return writeLastFromWorker();
      error_code ec = writePieceAndWait();
      if (ec) return postFinish(ec);
    }
  }

  error_code writePieceAndWait() {
    pieceEc_ = {};
    bool ran = runOnStrand([this] {
      if (closed_) {
        pieceEc_ = asio::error::not_connected;
        return signalWorker();
      }
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body_)};
      asio::async_write(socket_, bufs, [self = shared_from_this()](error_code ec, size_t) {
        if (self->abandoned()) return;
        self->head_.clear();
        self->pieceEc_ = ec;
        self->signalWorker();
      });
    });
    return ran ? pieceEc_ : error_code(asio::error::operation_aborted);
  }

  // The last write of a reply: straight to the socket when it takes it all, else through the
  // strand for the rest.
  void writeLastFromWorker() {
    size_t total = head_.size() + body_.size();
    sent_ = 0;
    error_code ec;
    while (sent_ < total) {
      size_t n = socket_.write_some(unsent(), ec);
      sent_ += n;
      if (ec) break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeRest(); });
      return;
    }
    if (ec && !quietError(ec)) core_->log(strf("http: writing a reply to %s: %s", remote_.address, ec.message()));
    if (ec || closeAfter_ || buffer_.size() > 0) return postFinish(ec);
    handBack();
  }

  // The reply is out and the connection stays open: start reading the next request from here.
  // The strand may meanwhile only run stopSoon, which waits for mu_ and then sees busy_ false.
  void handBack() {
    std::unique_lock lk(mu_);
    if (closing_ || core_->stopping.load()) {
      lk.unlock();
      return postFinish({});
    }
    auto after = std::move(afterSent_);
    afterSent_ = nullptr;
    releaseMessage();
    busy_ = false;
    readRequest(false);  // nothing is buffered, so this only arms the deadline and starts a read
    lk.unlock();
    // From here on the strand holds the connection: touch nothing of it.
    if (after) after();
  }

  std::array<asio::const_buffer, 2> unsent() const {
    return {asio::buffer(head_) + std::min(sent_, head_.size()),
            asio::buffer(body_) + (sent_ > head_.size() ? sent_ - head_.size() : 0)};
  }

  void postFinish(const error_code& ec) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), ec] { self->finishMessage(ec); });
  }

  // ---- writing and what follows (strand) ----

  void writeRest() {
    if (closed_) return finishMessage(asio::error::not_connected);
    asio::async_write(socket_, unsent(), [self = shared_from_this()](error_code ec, size_t) {
      if (ec && !quietError(ec))
        self->core_->log(strf("http: writing a reply to %s: %s", self->remote_.address, ec.message()));
      self->finishMessage(ec);
    });
  }

  void releaseMessage() {
    if (body_.capacity() > 65536)
      std::string().swap(body_);
    else
      body_.clear();
    core_->inFlight.fetch_sub(1, std::memory_order_relaxed);
  }

  void finishMessage(const error_code& ec) {
    bool closing;
    {
      std::lock_guard lk(mu_);
      if (busy_) releaseMessage();
      busy_ = false;
      closing = closing_;
    }
    if (afterSent_) {
      core_->pool.submit(std::move(afterSent_));
      afterSent_ = nullptr;
    }
    if (ec) return close();
    if (closeAfter_ || closing || core_->stopping.load()) return lingerClose(false);
    readRequest(false);
  }

  // Half-closes and reads what the client still sends, so that a reply sent before the request
  // was read in full is not destroyed by a reset. A client with nothing more on its way is
  // simply closed.
  void lingerClose(bool requestUnread) {
    if (closed_) return;
    error_code ec;
    if (!requestUnread && bodyDone_ && buffer_.size() == 0 && socket_.available(ec) == 0 && !ec) return close();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lingerUntil_ = Clock::now() + kLingerTotal;
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerQuiet), true);
    lingerRead();
  }

  void lingerRead() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](error_code ec, size_t) {
      self->lastProgress_ = Clock::now();
      if (ec || self->lastProgress_ > self->lingerUntil_) return self->close();
      self->lingerRead();
    });
  }

  void closeAfterError(const char* what, const error_code& ec) {
    if (!quietError(ec) && !closed_) core_->log(strf("http: %s from %s: %s", what, remote_.address, ec.message()));
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    disarm();
    error_code ignored;
    socket_.close(ignored);
  }

  // ---- hand-over between the worker and the strand ----

  // Runs op on the strand and waits until it calls signalWorker; false when the server ended
  // before that.
  template <class Op>
  bool runOnStrand(Op op) {
    {
      std::lock_guard lk(syncMu_);
      if (aborted_) return false;
      syncDone_ = false;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
      if (!self->abandoned()) op();
    });
    std::unique_lock lk(syncMu_);
    syncCv_.wait(lk, [&] { return syncDone_ || aborted_; });
    return syncDone_;
  }

  // Set once the worker no longer waits for the strand; results must then not be written.
  bool abandoned() {
    std::lock_guard lk(syncMu_);
    return aborted_;
  }

  void signalWorker() {
    std::lock_guard lk(syncMu_);
    syncDone_ = true;
    syncCv_.notify_all();
  }

  std::shared_ptr<HttpCore> core_;  // first: outlives the socket, whose io_context it owns
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  NetEndpoint local_, remote_;
  HttpRequest req_;

  // The deadline.
  std::atomic<uint64_t> deadlineGen_{0};  // read by stale timer handlers while the worker arms
  std::chrono::milliseconds slide_{0};
  Clock::time_point lastProgress_, lingerUntil_;
  bool timedOut_ = false;

  // State of whoever holds the connection.
  bool closed_ = false;
  bool waitingFirstByte_ = false;
  size_t headerBytes_ = 0;  // of the request being read, parsed so far
  bool keepAlive_ = true, expect100_ = false, bodyDone_ = true, closeAfter_ = false;
  uint64_t bodyLimit_ = 0;
  size_t bodyGot_ = 0, sent_ = 0;
  std::string bodyIn_;
  std::optional<BodyError> bodyError_;
  error_code pieceEc_;
  std::string head_, body_;
  std::function<void()> afterSent_;

  std::mutex mu_;
  bool busy_ = false;     // a request is being handled or answered: the worker may hold it
  bool closing_ = false;  // the server is stopping: close after the current reply

  std::mutex syncMu_;
  std::condition_variable syncCv_;
  bool syncDone_ = false, aborted_ = false;
};

// ---- the core: accepting, the connection registry, stopping ----

void HttpCore::accept(const std::shared_ptr<tcp::acceptor>& acc) {
  acc->async_accept(asio::make_strand(ioc),
                    [this, acc](error_code ec, tcp::socket socket) { onAccept(acc, ec, std::move(socket)); });
}

void HttpCore::onAccept(const std::shared_ptr<tcp::acceptor>& acc, const error_code& ec, tcp::socket socket) {
  if (stopping.load()) return;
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
    if (!pass) return;
  }
  socket.set_option(tcp::no_delay(true), e1);
  auto conn = std::make_shared<HttpConnection>(shared_from_this(), std::move(socket), std::move(l), std::move(r));
  add(conn);
  conn->start();
}

void HttpCore::add(const std::shared_ptr<HttpConnection>& c) {
  std::lock_guard lk(regMu);
  conns.emplace(c.get(), c);
}

void HttpCore::removed(HttpConnection* c) {
  bool last;
  {
    std::lock_guard lk(regMu);
    conns.erase(c);
    last = conns.empty();
  }
  if (last && stopping.load()) finish();
}

std::vector<std::shared_ptr<HttpConnection>> HttpCore::connections() {
  std::vector<std::shared_ptr<HttpConnection>> out;
  std::lock_guard lk(regMu);
  for (auto& [raw, weak] : conns)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

// On acceptStrand, so that no accept completes unseen between closing and the snapshot.
void HttpCore::beginDrain() {
  {
    std::lock_guard lk(lifeMu);
    for (auto& acc : acceptors) {
      error_code ignored;
      acc->close(ignored);
    }
  }
  auto live = connections();
  if (live.empty()) return finish();
  for (auto& c : live) c->stopSoon();
  drainTimer.expires_after(opt.drainTimeout);
  drainTimer.async_wait([this](error_code ec) {
    if (!ec) finish();
  });
}

// ---- HttpServer ----

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : core_(std::make_shared<HttpCore>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  wait();
  core_->pool.shutdown(kWorkerGrace);
  // Handlers that ended after wait() posted their replies to the stopped context; running
  // those here lets their connections go. A handler still running past the grace keeps its
  // connection, and with it the core, until it returns.
  core_->ioc.restart();
  core_->ioc.poll();
}

Result<NetEndpoint> HttpServer::listen(const std::string& address, int port) {
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail(strf("%s is no IP address", address));
  if (port < 0 || port > 65535) return fail(strf("%d is no port", port));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto acc = std::make_shared<tcp::acceptor>(core_->acceptStrand);
  acc->open(ep.protocol(), ec);
  if (ec) return fail(ec.message());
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
  auto bound = acc->local_endpoint(ec);
  if (ec) return fail(ec.message());

  std::lock_guard lk(core_->lifeMu);
  if (core_->stopping.load()) return fail("the server is stopping");
  core_->acceptors.push_back(acc);
  if (core_->started) asio::post(core_->acceptStrand, [core = core_.get(), acc] { core->accept(acc); });
  return toEndpoint(bound);
}

void HttpServer::start() {
  std::lock_guard lk(core_->lifeMu);
  if (core_->started || core_->stopping.load()) return;
  core_->started = true;
  core_->work.emplace(asio::make_work_guard(core_->ioc));
  for (auto& acc : core_->acceptors) asio::post(core_->acceptStrand, [core = core_.get(), acc] { core->accept(acc); });
  // The threads see the core by plain pointer: wait() joins them before the server lets go of it.
  for (int i = 0; i < std::max(1, core_->opt.ioThreads); ++i) {
    core_->ioThreads.emplace_back([core = core_.get()] {
      for (;;) {
        try {
          core->ioc.run();
          return;
        } catch (const std::exception& e) {
          core->log(strf("http: %s", e.what()));
        }
      }
    });
  }
}

void HttpServer::stop() {
  auto& core = *core_;
  std::lock_guard lk(core.lifeMu);
  if (core.stopping.exchange(true)) return;
  if (!core.started) {
    for (auto& acc : core.acceptors) {
      error_code ignored;
      acc->close(ignored);
    }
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
    std::lock_guard lk(core.lifeMu);
    if (!core.started) return;
    threads.swap(core.ioThreads);
  }
  for (auto& t : threads) t.join();
  core.joined = true;
  core.drainTimer.cancel();
  // Nothing runs on the strands now: close what is left and wake handlers waiting on their
  // connection, then let the cancelled operations complete so that connections are released.
  for (auto& c : core.connections()) c->abandon();
  core.work.reset();
  core.ioc.restart();
  core.ioc.poll();
}

int HttpServer::inFlight() const { return core_->inFlight.load(); }
