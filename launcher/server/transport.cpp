// The Server's requests and replies on the HTTP transport of net/.
#include "server/transport.hpp"

#include <algorithm>
#include <thread>

#include "net/http_server.hpp"
#include "net/same_user.hpp"
#include "util/strings.hpp"

namespace {
// The request as handlers see it; without `body` (the head alone) readBody gives nothing.
class NetRequest : public Request {
 public:
  // Both the head and the body source are borrowed, not copied, so the HttpRequest must outlive
  // this object.
  NetRequest(const HttpRequest& r, HttpRequest* body) : r_(r), body_(body) {}
  const std::string& method() const override { return r_.method; }
  const std::string& target() const override { return r_.target; }
  std::optional<std::string> header(std::string_view name) const override {
    auto v = r_.headers.find(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  std::optional<HttpBody> readBody(size_t limit) override {
    if (!body_) return std::nullopt;
    auto body = body_->readBody(limit);
    // The return type has no room for the cause, so it is kept for bodyError(). Nothing clears it:
    // after one failed read it stays set, even if a later read succeeds.
    if (!body) bodyError_ = body.error();
    return body ? std::optional<HttpBody>(std::move(*body)) : std::nullopt;
  }
  std::optional<uint64_t> readBodyTo(size_t limit, const std::function<void(std::string_view)>& sink) override {
    // This path sets no error, so an empty result with an empty bodyError() means there was no
    // body source, not a failed read.
    if (!body_) return std::nullopt;
    auto n = body_->streamBody(limit, sink);
    if (!n) bodyError_ = n.error();
    return n ? std::optional<uint64_t>(*n) : std::nullopt;
  }
  std::optional<BodyError> bodyError() const override { return bodyError_; }

 private:
  const HttpRequest& r_;
  HttpRequest* body_;
  std::optional<BodyError> bodyError_;
};

class NetTransport : public Transport {
 public:
  NetTransport(TransportOptions opts, Handler handler) {
    HttpServerOptions o;
    o.headerTimeout = opts.headerTimeout;
    o.idleTimeout = opts.idleTimeout;
    o.headerLimit = opts.headerLimit;
    // One I/O thread per core (within reason): static files and the gate's answers run there.
    o.ioThreads = int(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    o.log = opts.log;
    // The hook is wrapped only when one was given, since calling an empty std::function throws. It
    // gets the head alone, so it cannot use up the body that the handler reads later.
    if (opts.runsInline)
      o.runsInline = [inl = std::move(opts.runsInline)](const HttpRequest& raw) { return inl(NetRequest(raw, nullptr)); };
    if (opts.bodyLimit)
      o.bodyLimit = [limit = std::move(opts.bodyLimit)](const HttpRequest& raw) -> std::optional<uint64_t> {
        // An empty limit passes through as empty, which differs from a limit of 0.
        return limit(NetRequest(raw, nullptr));
      };
    // Has to come before the server is made, because o is handed over there. opts.log is still
    // usable: it was copied into o above, while only the two hooks were moved out.
    sameUserOnly(o, opts.log);
    server_ = std::make_unique<HttpServer>(
        [handler = std::move(handler)](HttpRequest& raw) {
          // Lives on this call's stack, so a handler must not keep a reference to the request
          // after it returns.
          NetRequest req(raw, &raw);
          Reply reply = handler(req);
          HttpResponse res;
          res.status = reply.status;
          // The handler's own Content-Length is dropped in whatever case it is written; the length
          // is left to the HttpServer.
          for (auto& [k, v] : reply.headers)
            if (!equalFold(k, "Content-Length")) res.headers.add(std::move(k), std::move(v));
          res.body = std::move(reply.body);
          res.file = std::move(reply.file);
          res.shared = std::move(reply.shared);
          // The action is only handed over here; the handler has already returned by the time it
          // can run.
          res.afterSent = std::move(reply.after);
          return res;
        },
        o);
  }
  Status listen(const std::string& address, int port) override {
    auto r = server_->listen(address, port);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Status adopt(intptr_t nativeSocket, const std::string& address) override {
    auto r = server_->adopt(nativeSocket, address);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::vector<intptr_t> listenerHandles() const override { return server_->listenerHandles(); }
  void start() override { server_->start(); }
  bool shutdown(std::chrono::milliseconds grace) override {
    // Taken before stop() and wait(), so the time those two use is counted against the grace.
    auto deadline = std::chrono::steady_clock::now() + grace;
    server_->stop();
    server_->wait();
    // The connections are done; what handlers still run (afterSent actions included) gets the
    // rest of the time, and a moment at least.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a grace of 5000 ms and 4980 ms used, 20 ms are left and the handlers get 100. An
    // overrun makes the rest negative, which also becomes 100, so the call can last a little
    // longer than the grace.
    return server_->waitHandlers(std::max(left, std::chrono::milliseconds(100)));
  }
  void closeListeners() override { server_->closeListeners(); }

 private:
  std::unique_ptr<HttpServer> server_;
};
}  // namespace

std::unique_ptr<Transport> Transport::create(TransportOptions opts, Handler handler) {
  return std::make_unique<NetTransport>(std::move(opts), std::move(handler));
}
