#pragma once
// The HTTP/1.1 server transport: loopback listeners, keep-alive connections with time-outs and
// header limits, and a handler that runs on a worker thread per request, so a handler may block
// (files, child programs, dialogs, mail) without stalling other connections.
//
// Threads: ioThreads (2) run the sockets, each connection on one of them throughout (the first,
// which also accepts, runs from construction; each other one starts with its first connection);
// handlers run on a pool that starts a thread whenever every one it has is busy and ends threads
// that have been idle for 20 s, keeping two. The handler writes nothing itself: it returns the
// reply, and the transport frames it (Content-Length, keep-alive or close, no body for HEAD, 1xx,
// 204 and 304). A request the transport cannot read (malformed, over a limit) gets 400, 413, 431
// or 505 and a closed connection; its handler does not run. Every reply, the transport's own
// included, refuses to be shown in a frame (X-Frame-Options, Content-Security-Policy).
//
//   HttpServer server([](HttpRequest& req) {
//     if (req.method == "POST") {
//       auto body = req.readBody(4096);
//       if (!body) return textResponse(413, std::string(bodyErrorText(body.error())));
//       return textResponse(200, "got " + std::to_string(body->size()));
//     }
//     return textResponse(200, "hello");
//   }, options);
//   auto v4 = server.listen("127.0.0.1", port);  // an error here is fatal for the caller
//   auto v6 = server.listen("::1", port);        // optional
//   server.start();
//   ...                                          // any thread: server.stop();
//   server.wait();                               // returns once stopped and drained
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.hpp"
#include "util/error.hpp"

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

struct HttpServerOptions {
  std::chrono::milliseconds headerTimeout{20000};  // from the first byte of a request to its header's end
  std::chrono::milliseconds idleTimeout{30000};    // between requests on a kept-alive connection
  std::chrono::milliseconds bodyTimeout{60000};    // a body read that makes no progress this long fails
  std::chrono::milliseconds writeTimeout{60000};   // a reply that makes no progress this long ends the connection
  std::chrono::milliseconds drainTimeout{3000};    // stop: time given to requests in flight
  size_t headerLimit = 65536;                      // request line and header fields, in bytes; over it: 431
  // A connection keeps the storage of its last body read whole for the next one, when that
  // storage is at most this large; a larger one is freed once its body goes.
  size_t keptBodyLimit = size_t(64) << 20;
  // ... and frees it once the connection has waited this long for its next request.
  std::chrono::milliseconds keptBodyIdle{1000};
  // Bodies read whole may hold this many bytes at once, over all connections. Each takes its
  // room as its bytes arrive, and may hold more than half of it only while the others hold
  // little (a body alone is always let in: its limit bounds it). One that finds no room waits for it up
  // to budgetWait, then gets 503 with busyText and a closed connection.
  size_t bodyBudget = size_t(128) << 20;
  // A body of at most this many bytes (declared, or its limit when chunked) needs no room:
  // it costs a connection no more than its request's head may.
  size_t unbudgetedBody = 16384;
  std::chrono::milliseconds budgetWait{10000};
  std::string busyText = "The app is busy receiving other large requests. Wait a moment, then try again.";
  int ioThreads = 2;
  size_t maxWorkers = 256;  // handler threads; beyond it requests queue
  // Handler threads for requests whose body was not read ahead (a body streamed into a file
  // as it arrives): apart from the others, so that slow bodies cannot starve other requests.
  size_t maxBodyWorkers = 1024;
  // Called for every accepted connection before any byte is read, on an I/O thread (keep it
  // quick); false closes the connection at once. The handle is the platform's socket.
  std::function<bool(intptr_t nativeSocket, const NetEndpoint& local, const NetEndpoint& remote)> acceptFilter;
  // Connections the accept filter closed, reported at a bounded rate however many come: the
  // first at once, then at most one report every refusalReportEvery with the number closed
  // since the last one and the remote end of the latest (made when it is due, and at stop).
  // Called on the accepting thread.
  std::function<void(uint64_t closed, const NetEndpoint& latest)> onRefused;
  std::chrono::milliseconds refusalReportEvery{10000};
  // Called with a request's head, on an I/O thread (keep it quick), before any body byte is
  // read: the most body bytes its handler will take, when it will take a body at all. The body
  // is then read on the I/O threads before the handler runs, so a slow body holds no handler
  // thread; a declared length over the limit is left unread. Unset, or no value: the handler's
  // readBody waits for the body on the handler's thread.
  std::function<std::optional<uint64_t>(const HttpRequest&)> bodyLimit;
  // Called like bodyLimit: true when this request's handler never blocks (no waiting on
  // locks, children, pipes or slow files, no body to wait for). It then runs on the I/O
  // thread, sparing the hand-off to the pool and back; a body it asks for there and that was
  // not read ahead is refused (readFailed) rather than waited for.
  std::function<bool(const HttpRequest&)> runsInline;
  // Network errors worth a line in the log; normal closes are not reported.
  std::function<void(const std::string& line)> log;
};

struct HttpCore;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();  // stop(), wait()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds exclusively and listens; port 0 picks a free one. Serving begins with start(). The
  // error is the platform's text ("Address already in use").
  Result<NetEndpoint> listen(const std::string& address, int port);

  // Listens on a listening socket that the program which started this one handed to it
  // (platform handle; address as for listen): the port was held throughout. The error when it
  // cannot be used here.
  Result<NetEndpoint> adopt(intptr_t nativeSocket, const std::string& address);
  // The listening sockets (platform handles), to hand on to a program this one starts.
  std::vector<intptr_t> listenerHandles() const;

  void start();  // starts accepting; does nothing after stop()
  // Stops taking requests and lets requests in flight finish for up to drainTimeout, then
  // closes every connection. The listeners stay bound meanwhile (a connection that comes is
  // closed at once), until closeListeners() or the server's end. Never waits; callable from
  // any thread, handlers included.
  void stop();
  // Returns after stop() has run its course (at once when start() was never called).
  void wait();
  // Lets the port go: after wait(), right before the owner ends.
  void closeListeners();

  int inFlight() const;  // requests read and not yet answered
  // Waits until no handler (or afterSent action) runs or waits to run; false when some still
  // do after the timeout. After wait(), a false means handlers that outlived the drain.
  bool waitHandlers(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<HttpCore> core_;
};
