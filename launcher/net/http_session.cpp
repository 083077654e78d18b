// One connection of the HTTP transport: reading requests, their bodies, handing each to a
// handler on the pool (or running it here when it never blocks) and writing its reply.
// Everything but a pool handler runs on the connection's strand; the handler's thread only
// reads the request and, when it asks for a body that was not read ahead, waits while the
// strand reads it.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>

#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include "net/http_core.hpp"
#include "net/http_parser.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr size_t kFilePiece = 256 * 1024;                     // bytes of a file sent per write
constexpr uint64_t kSendfileFrom = 64 * 1024;                 // larger files go by sendfile, where there is one
constexpr size_t kReadPiece = 16 * 1024;                      // bytes asked of the socket per read
// Bytes of a streamed body handed over at once. A streamed body holds at most three pieces
// (the one read into, the one handed over, the one its handler writes), whatever its client
// does: this is what a stalled upload costs, beside its thread. Large pieces keep hand-overs
// few (near the disk's own speed); only a few streams at a time, over the whole process, get
// them, so that uploads that stall hold little: the others go in small pieces.
constexpr size_t kStreamPiece = 64 * 1024;
constexpr size_t kLargeStreamPiece = 1024 * 1024;
constexpr int kLargeStreams = 16;  // so at most 48 MiB in large pieces
std::atomic<int> largeStreams{0};
constexpr size_t kRoomPiece = 1024 * 1024;                    // most room a body read whole takes ahead of its bytes
constexpr auto kLingerTotal = std::chrono::seconds(5);        // draining a closing connection
constexpr auto kLingerQuiet = std::chrono::seconds(1);        // ... ends after this without bytes
constexpr auto kErrorWriteTimeout = std::chrono::seconds(5);  // writing a 400/431 reply
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// On every reply: no page of these servers is meant to be shown inside another's. A hidden
// frame of a foreign site would run a page's steps with no click of the user's (the address
// move among them), and a visible one could lie under that site's clicks.
constexpr std::string_view kNoFraming = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

// Closes and failures that are part of normal traffic, not worth a log line.
bool quietError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down;
}

bool safeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view reasonOf(int status) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return reason == "<unknown-status>" ? std::string_view() : std::string_view(reason.data(), reason.size());
}

class Session final : public HttpSession, public HttpBodySource, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpCore> core, tcp::socket socket, NetEndpoint local, NetEndpoint remote)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        local_(std::move(local)),
        remote_(std::move(remote)),
        bodyStore_(std::make_shared<HttpBodyStore>(core_->opt.keptBodyLimit)),
        waitTimer_(socket_.get_executor()) {}
  ~Session() override {
    dropLargePieces();
    core_->removed(this);
  }

  void begin() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->guard([&] {
        error_code ec;
        // Writes are tried at once and never wait (sendfile included); only what the socket
        // does not take goes by the event loop.
        self->socket_.non_blocking(true, ec);
        self->socket_.native_non_blocking(true, ec);
        self->readHead(true);
      });
    });
  }

  void stopSoon() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->close();
    });
  }

  void abandon() override {
    close();  // nothing else touches the socket now: the strand is gone, handlers only post
    std::lock_guard lk(syncMu_);
    aborted_ = true;
    syncCv_.notify_all();
  }

  // The handler's thread, from HttpRequest::readBody.
  std::expected<HttpBody, BodyError> readBody(uint64_t limit) override {
    if (body_ == Body::unread && onStrand()) return std::unexpected(BodyError::readFailed);  // run inline: never waits
    if (body_ == Body::unread) {
      bool ran = runOnStrand([this, limit] { receiveBody(limit, [this] { signalWorker(); }); });
      if (!ran) return std::unexpected(BodyError::readFailed);
    }
    if (body_ == Body::failed) return std::unexpected(bodyError_);
    if (body_ != Body::ready) return std::unexpected(BodyError::readFailed);
    if (bodyIn_.size() > limit) return std::unexpected(BodyError::tooLarge);
    body_ = Body::taken;
    // Its storage comes back to bodyStore_, and its bytes to the budget, when the handler lets
    // the value go.
    roomHave_ = 0;
    return HttpBody(std::move(bodyIn_), bodyStore_, std::move(room_));
  }

  // The handler's thread, from HttpRequest::streamBody. The strand reads the next piece while
  // this thread hands the last one to the sink; neither waits for the other unless both of
  // the pieces in between are full.
  std::expected<uint64_t, BodyError> streamBody(uint64_t limit, const HttpBodySink& sink) override {
    if (body_ != Body::unread) {  // read ahead: hand over what is there
      auto whole = readBody(limit);
      if (!whole) return std::unexpected(whole.error());
      sink(*whole);
      return whole->size();
    }
    if (onStrand()) return std::unexpected(BodyError::readFailed);
    {
      std::lock_guard lk(syncMu_);
      if (aborted_) return std::unexpected(BodyError::readFailed);
      slotFull_ = streamDone_ = paused_ = false;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), limit] {
      if (self->abandoned()) return;
      self->guardBody([&] {
        self->streaming_ = true;
        self->takeLargePieces();
        self->receiveBody(limit, [s = self.get()] {
          s->streamEnded_ = true;
          s->flushStream();
        });
      });
    });
    uint64_t total = 0;
    std::string piece;
    for (;;) {
      std::unique_lock lk(syncMu_);
      syncCv_.wait(lk, [&] { return slotFull_ || streamDone_ || aborted_; });
      if (!slotFull_) {
        if (!streamDone_) return std::unexpected(BodyError::readFailed);
        break;
      }
      piece.swap(slot_);
      slotFull_ = false;
      bool resume = std::exchange(paused_, false);
      lk.unlock();
      if (resume)
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          if (!self->abandoned()) self->guardBody([&] { self->resumeStream(); });
        });
      total += piece.size();
      sink(piece);
      piece.clear();
    }
    if (body_ == Body::failed) return std::unexpected(bodyError_);
    if (body_ != Body::ready) return std::unexpected(BodyError::readFailed);
    body_ = Body::taken;
    return total;
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Body { none, unread, ready, taken, failed };

  // No exception leaves a completion handler: whatever throws ends the connection.
  template <class F>
  void guard(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      core_->log(strf("http: connection from %s failed: %s", remote_.address, e.what()));
      close();
    } catch (...) {
      close();
    }
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // ---- the deadline ----

  // A deadline that passes closes the socket, which ends the operation in progress; timedOut_
  // tells its handler why. A sliding deadline moves with every bit of progress (lastProgress_).
  // The timer is moved only when a deadline comes earlier than its expiry; one that comes later,
  // or none, is found when it fires, and it then waits on. So a kept-alive connection's
  // requests seldom touch it.
  void arm(std::chrono::milliseconds d, bool sliding = false) {
    slide_ = sliding ? d : std::chrono::milliseconds(0);
    lastProgress_ = Clock::now();
    deadline_ = lastProgress_ + d;
    if (timerWaiting_ && timerAt_ <= deadline_) return;
    waitUntil(deadline_);
  }

  void waitUntil(Clock::time_point at) {
    timerAt_ = at;
    timerWaiting_ = true;
    uint64_t g = ++timerGen_;
    timer_.expires_at(at);  // a wait still pending ends with operation_aborted
    timer_.async_wait([self = shared_from_this(), g](error_code ec) {
      if (self->timerGen_ != g) return;
      self->timerWaiting_ = false;
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    if (deadline_ == Clock::time_point::max()) return;  // disarmed
    Clock::time_point due = slide_.count() > 0 ? lastProgress_ + slide_ : deadline_;
    if (due > Clock::now()) return waitUntil(due);
    timedOut_ = true;
    close();
  }

  void disarm() {
    deadline_ = Clock::time_point::max();
    slide_ = std::chrono::milliseconds(0);
  }

  error_code timeoutOr(const error_code& ec) const { return timedOut_ ? error_code(beast::error::timeout) : ec; }

  // ---- reading a request's head ----

  void readHead(bool first) {
    if (closed_) return;
    scanned_ = 0;
    waitingFirstByte_ = !first && buffer_.size() == 0;
    arm(waitingFirstByte_ ? core_->opt.idleTimeout : core_->opt.headerTimeout);
    if (waitingFirstByte_ && bodyStore_->holds()) dropKeptBodyWhenIdle();
    parseHead();
  }

  // A connection that stays idle gives its kept body storage back, so that an idle server
  // returns to its idle size; one whose next request comes soon still finds it.
  void dropKeptBodyWhenIdle() {
    waitTimer_.expires_after(core_->opt.keptBodyIdle);
    waitTimer_.async_wait([self = shared_from_this(), gen = ++waitGen_](error_code ec) {
      if (!ec && gen == self->waitGen_ && self->waitingFirstByte_) self->bodyStore_->drop();
    });
  }

  void parseHead() {
    HttpHeadResult r = parseHttpHead(buffered(), core_->opt.headerLimit, scanned_);
    if (r.state == HttpHeadResult::failed) return refuse(r.status);
    if (r.state == HttpHeadResult::needMore) return readHeadBytes();
    buffer_.consume(r.head.bytes);
    onHead(std::move(r.head));
  }

  void readHeadBytes() {
    socket_.async_read_some(buffer_.prepare(kReadPiece), [self = shared_from_this()](error_code ec, size_t n) {
      self->guard([&] {
        self->buffer_.commit(n);
        if (ec) return self->closeAfterError("reading a request", self->timeoutOr(ec));
        if (self->waitingFirstByte_) {
          self->waitingFirstByte_ = false;
          self->arm(self->core_->opt.headerTimeout);
        }
        self->parseHead();
      });
    });
  }

  void onHead(HttpHead head) {
    req_.method = std::move(head.method);
    req_.target = std::move(head.target);
    req_.version = head.version;
    req_.headers = std::move(head.headers);
    req_.local = local_;
    req_.remote = remote_;
    req_.contentLength = head.contentLength;
    req_.chunked = head.chunked;
    req_.setBodySource(this);
    keepAlive_ = head.keepAlive;
    expect100_ = head.expectContinue;
    headBytes_ = head.bytes;
    bodyStatus_ = 0;
    body_ = req_.hasBody() ? Body::unread : Body::none;
    bodyIn_.clear();
    streaming_ = streamEnded_ = false;
    disarm();
    beginRequest();
    if (body_ == Body::unread && core_->opt.bodyLimit) {
      std::optional<uint64_t> limit;
      try {
        limit = core_->opt.bodyLimit(req_);
      } catch (const std::exception& e) {
        core_->log(strf("http: body limit of %s %s: %s", req_.method, req_.target, e.what()));
      }
      // Over the limit: not read; the handler's readBody refuses it by its declared length.
      if (limit && (!req_.contentLength || *req_.contentLength <= *limit))
        return receiveBody(*limit, [this] { bodyReadAhead(); });
    }
    runHandler();
  }

  // The text of a refusal by the transport itself.
  std::string refusalText(int status) const {
    return status == 503 ? core_->opt.busyText : std::string(reasonOf(status));
  }

  // A request that cannot be served: a short reply, then close.
  void refuse(int status) {
    std::string text = refusalText(status);
    head_ = strf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n%s",
        status, reasonOf(status), text.size(), kNoFraming, text);
    closeAfter_ = true;
    if (closed_) return;
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kErrorWriteTimeout));
    asio::async_write(socket_, asio::buffer(head_), [self = shared_from_this()](error_code ec, size_t) {
      self->guard([&] {
        if (ec) return self->closeAfterError("writing a reply", self->timeoutOr(ec));
        self->lingerClose(true);
      });
    });
  }

  // ---- the body ----

  // Reads the body with this limit; `then` runs once it is in, refused or failed (body_ tells).
  void receiveBody(uint64_t limit, std::function<void()> then) {
    bodyThen_ = std::move(then);
    bodyLimit_ = limit;
    bodyStarted_ = false;
    if (closed_) return bodyFinished(asio::error::not_connected);
    // A small body costs no more than a request's head may: it needs no room in the budget.
    budgeted_ = !streaming_ && roomCap() > core_->opt.unbudgetedBody;
    if (!streaming_) {
      // A body read whole goes into the storage the last one left, whose pages are touched,
      // and takes over its room.
      auto kept = bodyStore_->take();
      bodyIn_ = std::move(kept.bytes);
      room_ = std::move(kept.room);
      roomHave_ = kept.roomBytes;
    }
    startBody();
  }

  // The most room the body can need: its declared length, or its limit when chunked.
  size_t roomCap() const { return static_cast<size_t>(req_.contentLength ? *req_.contentLength : bodyLimit_); }

  // Goes on with the body where it waited for room.
  void continueBody() {
    if (!bodyStarted_) return startBody();
    if (req_.chunked) return readChunked();
    readFixed();
  }

  // True when the body's room in the budget holds `need` bytes, or was grown to at once.
  // Otherwise the body waits in line for room (continueBody then goes on), watching the
  // connection so that a client that hangs up leaves the line; without room within the wait
  // it is refused (503) with what was not yet read left unread. Room is taken a piece ahead of
  // the bytes: as much as the body already holds, at least a read's worth, at most kRoomPiece.
  bool haveRoom(size_t need) {
    size_t cap = roomCap();
    need = std::min(need, cap);
    if (!budgeted_ || need <= roomHave_) return true;
    size_t ahead = std::clamp(roomHave_, kReadPiece, kRoomPiece);
    size_t want = std::max(need, std::min(cap, roomHave_ + ahead)) - roomHave_;
    uint64_t gen = ++waitGen_;
    auto granted = [weak = weak_from_this(), gen, want] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->socket_.get_executor(), [self, gen, want] {
        if (gen != self->waitGen_ || self->closed_ || self->abandoned()) return;  // the room goes with the body
        self->roomHave_ += want;
        self->roomWaiting_ = false;
        self->lastProgress_ = Clock::now();
        self->waitTimer_.cancel();
        if (self->waitRead_) {  // its end goes on with the body
          error_code ignored;
          self->socket_.cancel(ignored);
          return;
        }
        self->guardBody([&] { self->continueBody(); });
      });
    };
    if (core_->budget->grow(room_, want, roomTicket_, std::move(granted))) {
      roomHave_ += want;
      return true;
    }
    roomWaiting_ = true;
    waitTimer_.expires_after(core_->opt.budgetWait);
    waitTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->waitGen_ || !self->roomWaiting_) return;
      if (!self->core_->budget->withdraw(self->roomTicket_)) return;  // the grant is on its way
      self->roomWaiting_ = false;
      if (self->waitRead_) {
        self->roomRefused_ = true;
        error_code ignored;
        self->socket_.cancel(ignored);
        return;
      }
      self->bodyFinished({}, 503);
    });
    watchWhileWaiting();
    return false;
  }

  // While the body waits for room, a read stays pending so that a hang-up is seen at once.
  // It takes at most a read's worth into the head buffer, where the body's reads find it.
  void watchWhileWaiting() {
    if (buffer_.size() >= kReadPiece) return;  // taken ahead enough: a hang-up is seen once room comes
    waitRead_ = true;
    socket_.async_read_some(buffer_.prepare(kReadPiece - buffer_.size()), [self = shared_from_this()](error_code ec, size_t n) {
      self->guardBody([&] {
        self->waitRead_ = false;
        self->buffer_.commit(n);
        self->lastProgress_ = Clock::now();
        if (self->closed_ || (ec && ec != asio::error::operation_aborted)) {  // gone: leave the line
          if (self->roomWaiting_ && self->core_->budget->withdraw(self->roomTicket_)) self->roomWaiting_ = false;
          ++self->waitGen_;
          self->waitTimer_.cancel();
          return self->bodyFinished(self->timeoutOr(ec ? ec : error_code(asio::error::not_connected)));
        }
        if (std::exchange(self->roomRefused_, false)) return self->bodyFinished({}, 503);
        if (self->roomWaiting_) return self->watchWhileWaiting();
        self->continueBody();
      });
    });
  }

  void startBody() {
    if (!haveRoom(kReadPiece)) return;
    bodyStarted_ = true;
    arm(core_->opt.bodyTimeout, true);
    if (expect100_ && buffer_.size() == 0) {
      expect100_ = false;
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, size_t) {
        self->guardBody([&] {
          if (ec) return self->bodyFinished(self->timeoutOr(ec));
          self->beginBody();
        });
      });
      return;
    }
    guardBody([&] { beginBody(); });
  }

  // A failure while reading a body must still reach whoever waits for it.
  template <class F>
  void guardBody(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      core_->log(strf("http: reading a request body from %s: %s", remote_.address, e.what()));
      bodyFinished(asio::error::no_memory);
    }
  }

  void beginBody() {
    if (req_.chunked) {
      size_t headerLimit = core_->opt.headerLimit;
      decoder_.emplace(bodyLimit_, headerLimit - std::min(headerLimit, headBytes_));
      return readChunked();
    }
    if (streaming_) {
      streamLeft_ = *req_.contentLength;
      size_t have = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), streamLeft_));
      filling_.assign(buffered().substr(0, have));
      buffer_.consume(have);
      streamLeft_ -= have;
      return readStream();
    }
    // A declared length within the limit: read straight into the result, no parser copies.
    size_t length = static_cast<size_t>(*req_.contentLength);
    // No zero-fill: every byte is overwritten by the reads below before anyone sees it (and
    // pages never written take no memory). The length is returned as is: g++ 12 passes the
    // grown capacity as the second argument.
    bodyIn_.resize_and_overwrite(length, [length](char*, size_t) { return length; });
    bodyGot_ = 0;
    readFixed();
  }

  // Reads up to the body's room: what the head buffer holds first, then the socket.
  void readFixed() {
    if (bodyGot_ == bodyIn_.size()) return bodyFinished({});
    if (!haveRoom(bodyGot_ + 1)) return;
    size_t upTo = budgeted_ ? std::min(roomHave_, bodyIn_.size()) : bodyIn_.size();
    if (buffer_.size() > 0) {
      size_t have = std::min(buffer_.size(), upTo - bodyGot_);
      std::memcpy(bodyIn_.data() + bodyGot_, buffer_.data().data(), have);
      buffer_.consume(have);
      bodyGot_ += have;
      return readFixed();
    }
    socket_.async_read_some(asio::buffer(bodyIn_.data() + bodyGot_, upTo - bodyGot_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->guardBody([&] {
                                self->bodyGot_ += n;
                                self->lastProgress_ = Clock::now();
                                if (ec) return self->bodyFinished(self->timeoutOr(ec));
                                self->readFixed();
                              });
                            });
  }

  // A declared length, streamed: into filling_, handed over piece by piece.
  void readStream() {
    if (streamLeft_ == 0) return bodyFinished({});
    if (!offerPiece()) return;
    size_t at = filling_.size();  // below piece_: offerPiece let reading go on
    size_t room = static_cast<size_t>(std::min<uint64_t>(piece_ - at, streamLeft_));
    filling_.resize_and_overwrite(at + room, [n = at + room](char*, size_t) { return n; });  // no zero-fill
    socket_.async_read_some(asio::buffer(filling_.data() + at, room), [self = shared_from_this(), at](error_code ec, size_t n) {
      self->guardBody([&] {
        self->filling_.resize(at + n);
        self->streamLeft_ -= n;
        self->lastProgress_ = Clock::now();
        if (ec) return self->bodyFinished(self->timeoutOr(ec));
        self->readStream();
      });
    });
  }

  // Hands filling_ to the handler when its slot is free. False when both are full: reading
  // pauses until the handler takes the slot (resumeStream).
  bool offerPiece() {
    if (filling_.empty()) return true;
    std::lock_guard lk(syncMu_);
    if (!slotFull_) {
      fillSlot();
      syncCv_.notify_all();
      return true;
    }
    if (filling_.size() < piece_) return true;
    paused_ = true;
    return false;
  }

  // On the strand, as a body starts streaming: large pieces when few streams have them.
  void takeLargePieces() {
    if (large_) return;
    int n = largeStreams.load();
    while (n < kLargeStreams && !largeStreams.compare_exchange_weak(n, n + 1)) {
    }
    large_ = n < kLargeStreams;
    piece_ = large_ ? kLargeStreamPiece : kStreamPiece;
  }
  void dropLargePieces() {
    if (std::exchange(large_, false)) largeStreams.fetch_sub(1);
    piece_ = kStreamPiece;
  }

  // Under syncMu_, with the slot free: filling_ becomes the handler's piece.
  void fillSlot() {
    slot_.swap(filling_);
    filling_.clear();
    slotFull_ = true;
  }

  void resumeStream() {
    lastProgress_ = Clock::now();  // the handler's progress counts too: a slow disk is not a stalled client
    if (streamEnded_) return flushStream();
    if (req_.chunked) return readChunked();
    readStream();
  }

  // The body is in (or failed): the last piece goes to the handler, then the end.
  void flushStream() {
    if (body_ == Body::failed) filling_.clear();
    std::lock_guard lk(syncMu_);
    if (!filling_.empty()) {
      if (slotFull_) {
        paused_ = true;
        return;
      }
      fillSlot();
    }
    streamDone_ = true;
    syncCv_.notify_all();
  }

  void readChunked() {
    // Room for what the head buffer holds and for one more read: decoding never grows bytes.
    if (!streaming_ && !haveRoom(bodyIn_.size() + buffer_.size() + kReadPiece)) return;
    size_t used = decoder_->feed(buffered(), streaming_ ? filling_ : bodyIn_);
    buffer_.consume(used);
    if (decoder_->state() == ChunkedDecoder::State::done) return bodyFinished({});
    if (decoder_->state() == ChunkedDecoder::State::failed) return bodyFinished({}, decoder_->status());
    if (streaming_ && !offerPiece()) return;
    socket_.async_read_some(buffer_.prepare(kReadPiece), [self = shared_from_this()](error_code ec, size_t n) {
      self->guardBody([&] {
        self->buffer_.commit(n);
        self->lastProgress_ = Clock::now();
        if (ec) return self->bodyFinished(self->timeoutOr(ec));
        self->readChunked();
      });
    });
  }

  // parseStatus: the chunked framing failed with this status (413 over the limit, 400, 431).
  void bodyFinished(const error_code& ec, int parseStatus = 0) {
    if (abandoned()) return;
    disarm();
    decoder_.reset();
    if (ec || parseStatus) {
      body_ = Body::failed;
      bodyError_ = parseStatus == 413                 ? BodyError::tooLarge
                   : parseStatus == 503               ? BodyError::busy
                   : parseStatus                      ? BodyError::malformed
                   : ec == beast::error::timeout      ? BodyError::timedOut
                                                      : BodyError::readFailed;
      if (parseStatus != 413) bodyStatus_ = parseStatus;
      releaseBodyIn();
      if (ec && !quietError(ec)) core_->log(strf("http: reading a request body from %s: %s", remote_.address, ec.message()));
    } else {
      body_ = Body::ready;
    }
    auto then = std::move(bodyThen_);
    bodyThen_ = nullptr;
    if (then) then();
  }

  // The body was read ahead of the handler: run it, unless the connection failed or the
  // framing was broken, which end the request here.
  void bodyReadAhead() {
    if (body_ == Body::failed && bodyError_ != BodyError::tooLarge) {
      endRequest();
      if (bodyStatus_) return refuse(bodyStatus_);
      return close();
    }
    runHandler();
  }

  // A body read whole that no handler holds: its storage waits for the next one.
  void releaseBodyIn() {
    bodyStore_->giveBack(std::move(bodyIn_), std::move(room_));
    bodyIn_.clear();
    room_.reset();
    roomHave_ = 0;
  }

  // Whether the request's bytes have all been taken off the connection.
  bool bodyDone() const { return body_ == Body::none || body_ == Body::ready || body_ == Body::taken; }

  // ---- the handler (pool thread) ----

  // From the end of its head to the end of its reply a request is in flight: a stop lets it
  // finish (within the drain time), whether its body is still arriving or its handler runs.
  void beginRequest() {
    busy_ = true;
    core_->inFlight.fetch_add(1, std::memory_order_relaxed);
  }

  void endRequest() {
    if (!busy_) return;
    busy_ = false;
    core_->inFlight.fetch_sub(1, std::memory_order_relaxed);
  }

  void runHandler() {
    if (core_->opt.runsInline && askRunsInline()) {
      inlineRun_ = true;
      HttpResponse resp = callHandler();
      inlineRun_ = false;
      return respond(std::move(resp));
    }
    core_->submit(
        [self = shared_from_this()] {
          HttpResponse resp = self->callHandler();
          asio::post(self->socket_.get_executor(), [self, resp = std::move(resp)]() mutable {
            self->guard([&] { self->respond(std::move(resp)); });
          });
        },
        body_ == Body::unread);
  }

  bool askRunsInline() {
    try {
      return core_->opt.runsInline(req_);
    } catch (const std::exception&) {
      return false;
    }
  }

  HttpResponse callHandler() {
    try {
      return core_->handler(req_);
    } catch (const std::exception& e) {
      core_->log(strf("http: handler failed on %s %s: %s", req_.method, req_.target, e.what()));
    } catch (...) {
      core_->log(strf("http: handler failed on %s %s", req_.method, req_.target));
    }
    return textResponse(500, "Internal Server Error");
  }

  // ---- the reply (strand) ----

  void respond(HttpResponse resp) {
    if (bodyStatus_) {  // the handler met broken framing or no room: the transport's refusal stands
      auto after = std::move(resp.afterSent);
      resp = textResponse(bodyStatus_, refusalText(bodyStatus_));
      resp.afterSent = std::move(after);
    }
    if (resp.status < 100 || resp.status > 999) resp.status = 500;
    bool sendBody = responseCarriesBody(req_.method, resp.status);
    bool close = resp.close || !keepAlive_ || !bodyDone() || closing_ || core_->stopping.load() ||
                 contains(toLower(resp.headers.get("Connection")), "close");
    uint64_t length = resp.file ? resp.file->size() : resp.shared ? resp.shared->size() : resp.body.size();
    formatHead(resp, length, sendBody, close);
    closeAfter_ = close;
    afterSent_ = std::move(resp.afterSent);
    sent_ = 0;
    out_.clear();
    if (closed_) return finishMessage(asio::error::not_connected);
    arm(core_->opt.writeTimeout, true);
    if (sendBody && resp.file) {
      file_ = std::move(resp.file);
      fileLeft_ = length;
#ifdef __linux__
      if (length >= kSendfileFrom && file_->nativeHandle() >= 0) {
        byKernel_ = true;
        return writeOut();  // the head; then sendFileByKernel
      }
#endif
      if (nextFilePiece(true)) writeOut();
      return;
    }
    if (sendBody && resp.shared)
      shared_ = std::move(resp.shared);
    else if (sendBody)
      out_ = std::move(resp.body);
    writeOut();
  }

  void formatHead(const HttpResponse& resp, uint64_t length, bool sendBody, bool close) {
    int s = resp.status;
    bool noLength = s / 100 == 1 || s == 204;
    bool keepGivenLength = !sendBody && !noLength;  // HEAD and 304: the handler's own figure stands
    std::string_view reason = reasonOf(s);
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(s);
    head_ += ' ';
    head_ += reason;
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
    head_ += kNoFraming;
    if (close)
      head_ += "Connection: close\r\n";
    else if (req_.version == 10)
      head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
  }

  // The next piece of the file into out_; the first goes out with the head. False when the
  // reply ended here instead (the file failed).
  bool nextFilePiece(bool first) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(fileLeft_, kFilePiece));
    out_.resize_and_overwrite(want, [want](char*, size_t) { return want; });
    size_t got = 0;
    while (got < want) {
      auto n = file_->read(out_.data() + got, want - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got < want) {  // the file shrank or failed: the length sent can no longer be kept
      core_->log(strf("http: reading the file for %s failed", req_.target));
      file_.reset();
      if (first) {  // nothing sent yet: the client still gets an answer
        HttpResponse err = textResponse(500, "Internal Server Error");
        err.close = true;
        err.afterSent = std::move(afterSent_);
        respond(std::move(err));
        return false;
      }
      finishMessage(asio::error::broken_pipe);  // the reply is cut short: only closing tells
      return false;
    }
    fileLeft_ -= got;
    if (!first) head_.clear();
    sent_ = 0;
    return true;
  }

  // The reply's body bytes: its own, or those it shares with other replies.
  std::string_view outBytes() const { return shared_ ? std::string_view(*shared_) : std::string_view(out_); }

  std::array<asio::const_buffer, 2> unsent() const {
    return {asio::buffer(head_) + std::min(sent_, head_.size()),
            asio::buffer(outBytes()) + (sent_ > head_.size() ? sent_ - head_.size() : 0)};
  }

  // Writes head_ and out_ piece by piece, so that the write deadline slides with progress.
  // What the socket takes at once is written here and now (a small reply then costs one
  // system call and no trip through the event loop); the rest waits for room.
  void writeOut() {
    for (;;) {
      if (sent_ == head_.size() + outBytes().size()) {
#ifdef __linux__
        if (file_ && byKernel_) return sendFileByKernel();
#endif
        if (!file_ || fileLeft_ == 0) return finishMessage({});
        if (!nextFilePiece(false)) return;
        continue;
      }
      error_code ec;
      size_t n = socket_.write_some(unsent(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (!wrote(n, ec)) return;
    }
    socket_.async_write_some(unsent(), [self = shared_from_this()](error_code ec, size_t n) {
      self->guard([&] {
        if (self->wrote(n, ec)) self->writeOut();
      });
    });
  }

  // Counts written bytes; false (the message finished) on an error.
  bool wrote(size_t n, const error_code& result) {
    sent_ += n;
    lastProgress_ = Clock::now();
    if (!result) return true;
    error_code ec = timeoutOr(result);
    if (!quietError(ec)) core_->log(strf("http: writing a reply to %s: %s", remote_.address, ec.message()));
    finishMessage(ec);
    return false;
  }

#ifdef __linux__
  // The rest of the file from the page cache straight to the socket, as fast as it takes it.
  void sendFileByKernel() {
    int sock = socket_.native_handle();
    int fd = int(file_->nativeHandle());
    while (fileLeft_ > 0) {
      size_t want = size_t(std::min<uint64_t>(fileLeft_, 1u << 30));
      ssize_t n = ::sendfile(sock, fd, nullptr, want);
      if (n > 0) {
        fileLeft_ -= uint64_t(n);
        lastProgress_ = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          self->guard([&] {
            if (ec) return self->finishMessage(self->timeoutOr(ec));
            self->sendFileByKernel();
          });
        });
        return;
      }
      // The file shrank (or failed): the length sent can no longer be kept, only closing tells.
      error_code ec = n == 0 ? error_code(asio::error::broken_pipe) : error_code(errno, boost::system::system_category());
      if (n == 0) core_->log(strf("http: the file for %s ended early", req_.target));
      return finishMessage(ec);
    }
    finishMessage({});
  }
#endif

  void finishMessage(const error_code& ec) {
    endRequest();
    file_.reset();
    shared_.reset();
    byKernel_ = false;
    if (out_.capacity() > 65536)
      std::string().swap(out_);
    else
      out_.clear();
    if (body_ == Body::ready) releaseBodyIn();  // read ahead, and the handler left it
    if (streaming_) {  // the pieces are large: an idle connection keeps none
      std::string().swap(filling_);
      std::lock_guard lk(syncMu_);
      std::string().swap(slot_);
      dropLargePieces();
    }
    if (afterSent_) {
      core_->submit(std::move(afterSent_));
      afterSent_ = nullptr;
    }
    if (ec) return close();
    if (closeAfter_ || closing_ || core_->stopping.load()) return lingerClose(false);
    // A request already waiting in the buffer (pipelined) is taken up from the event loop, so
    // that a run of them never deepens the stack.
    if (buffer_.size() > 0)
      return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->guard([&] { self->readHead(false); }); });
    readHead(false);
  }

  // Half-closes and reads what the client still sends, so that a reply sent before the request
  // was read in full is not destroyed by a reset. A client with nothing more on its way is
  // simply closed.
  void lingerClose(bool requestUnread) {
    if (closed_) return;
    error_code ec;
    if (!requestUnread && bodyDone() && buffer_.size() == 0 && socket_.available(ec) == 0 && !ec) return close();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lingerUntil_ = Clock::now() + kLingerTotal;
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerQuiet), true);
    lingerRead();
  }

  void lingerRead() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadPiece), [self = shared_from_this()](error_code ec, size_t) {
      self->lastProgress_ = Clock::now();
      if (ec || self->lastProgress_ > self->lingerUntil_) return self->close();
      self->guard([&] { self->lingerRead(); });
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
    ++timerGen_;
    timer_.cancel();  // lets go of the connection now
    if (roomWaiting_ && core_->budget->withdraw(roomTicket_)) roomWaiting_ = false;
    ++waitGen_;
    waitTimer_.cancel();
    bodyStore_->close();
    error_code ignored;
    socket_.close(ignored);
  }

  // ---- a handler waiting for its body ----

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
      if (!self->abandoned()) self->guardBody(op);
    });
    std::unique_lock lk(syncMu_);
    syncCv_.wait(lk, [&] { return syncDone_ || aborted_; });
    return syncDone_;
  }

  bool onStrand() const { return inlineRun_.load(std::memory_order_relaxed); }

  // Set once the handler no longer waits for the strand; results must then not be written.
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
  NetEndpoint local_, remote_;
  HttpRequest req_;

  // The deadline.
  std::chrono::milliseconds slide_{0};
  Clock::time_point deadline_ = Clock::time_point::max(), timerAt_;
  uint64_t timerGen_ = 0;
  bool timerWaiting_ = false;
  Clock::time_point lastProgress_, lingerUntil_;
  bool timedOut_ = false;

  // The request.
  bool closed_ = false, waitingFirstByte_ = false;
  size_t scanned_ = 0, headBytes_ = 0;
  bool keepAlive_ = true, expect100_ = false, closeAfter_ = false;
  bool busy_ = false;     // a request is in flight (beginRequest)
  bool closing_ = false;  // the server is stopping: close after the current reply

  // Its body.
  Body body_ = Body::none;
  BodyError bodyError_ = BodyError::readFailed;
  int bodyStatus_ = 0;  // broken framing: the status of the reply that ends the connection
  uint64_t bodyLimit_ = 0;
  size_t bodyGot_ = 0;
  std::string bodyIn_;
  std::shared_ptr<HttpBodyStore> bodyStore_;  // storage for the next body read whole
  std::shared_ptr<BodyBudget::Room> room_;    // bodyIn_'s room in the budget
  size_t roomHave_ = 0;                       // ... its bytes
  bool budgeted_ = false, bodyStarted_ = false;
  // Waiting for room in the budget, or for the idle moment after which the kept storage goes.
  asio::steady_timer waitTimer_;
  uint64_t waitGen_ = 0, roomTicket_ = 0;
  bool roomWaiting_ = false, waitRead_ = false, roomRefused_ = false;
  std::optional<ChunkedDecoder> decoder_;
  std::function<void()> bodyThen_;
  // A streamed body: the strand fills filling_, the handler takes slot_ (under syncMu_).
  bool streaming_ = false, streamEnded_ = false;
  uint64_t streamLeft_ = 0;
  std::string filling_, slot_;
  size_t piece_ = kStreamPiece;  // kLargeStreamPiece while large_
  bool large_ = false;
  bool slotFull_ = false, streamDone_ = false, paused_ = false;  // under syncMu_
  std::atomic<bool> inlineRun_{false};  // the handler runs here, on the strand

  // The reply.
  std::string head_, out_;
  std::shared_ptr<const std::string> shared_;  // the body, when the reply shares it (out_ is then empty)
  size_t sent_ = 0;
  std::optional<HttpFile> file_;
  uint64_t fileLeft_ = 0;
  bool byKernel_ = false;  // the file goes by sendfile
  std::function<void()> afterSent_;

  std::mutex syncMu_;
  std::condition_variable syncCv_;
  bool syncDone_ = false, aborted_ = false;
};
}  // namespace

std::shared_ptr<HttpSession> startSession(const std::shared_ptr<HttpCore>& core, tcp::socket socket, NetEndpoint local,
                                          NetEndpoint remote) {
  auto s = std::make_shared<Session>(core, std::move(socket), std::move(local), std::move(remote));
  core->add(s);
  s->begin();
  return s;
}
