#pragma once
// The request a handler sees and the response it gives back. Plain values: a handler is a
// function from HttpRequest to HttpResponse and can be tested without sockets (setBody gives
// a request an in-memory body).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/body_budget.hpp"
#include "util/error.hpp"

struct NetEndpoint {
  std::string address;  // "127.0.0.1", "::1"
  int port = 0;
};

// Header fields in the order given; names are matched without regard to ASCII case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every field of that name
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  std::optional<std::string_view> find(std::string_view name) const;  // the first one
  std::string_view get(std::string_view name) const;                  // the first one, "" when absent
  std::vector<std::string_view> all(std::string_view name) const;     // repeated fields, in order
  bool has(std::string_view name) const { return find(name).has_value(); }

  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

enum class BodyError {
  tooLarge,    // the declared length or the bytes that arrived exceed the limit
  readFailed,  // the connection failed or closed, or the body was already read
  timedOut,    // no bytes arrived within the body time-out
  malformed,   // the chunked framing is broken or its trailers exceed the header limit
  busy,        // bodies read whole held all the memory they may for longer than the wait
};
std::string_view bodyErrorText(BodyError e);  // a short phrase for logs

// The storage a connection keeps between its requests for the next body read whole: pages
// already touched cost far less than fresh ones. It holds at most one buffer, of at most
// `cap` bytes, with its room in the server's body budget, where it counts as long as it is
// kept; what it holds is freed when the connection closes, has been idle for a moment (drop)
// or a body elsewhere finds no room in the budget. Any thread.
class HttpBodyStore : public std::enable_shared_from_this<HttpBodyStore> {
 public:
  using Room = std::shared_ptr<BodyBudget::Room>;
  struct Kept {
    std::string bytes;  // emptied; a new string when nothing was kept
    Room room;          // its room, counting `roomBytes`; none with a new string
    size_t roomBytes = 0;
  };
  explicit HttpBodyStore(size_t cap) : cap_(cap) {}
  Kept take();
  // Kept when it is larger than the one kept and its room can stay in the budget, else freed
  // (with its room). Storage without room in the budget is never kept.
  void giveBack(std::string&& bytes, Room room);
  void close();  // frees the kept buffer; what comes back later is freed
  bool holds();  // a buffer is kept
  void drop();   // frees the kept buffer; later ones are kept again

 private:
  std::mutex mu_;
  std::string spare_;
  Room room_;
  size_t cap_;
  bool closed_ = false;
};

// A body read whole: a string whose storage goes back to its connection's store when the
// value goes. Only what the value still holds then is given back: bytes moved out of it into
// a string of the handler's stay the handler's, and a body still alive is never overwritten.
// Its lease (its room in the server's memory budget for bodies) goes with the value.
class HttpBody : public std::string {
 public:
  HttpBody() = default;
  explicit HttpBody(std::string bytes, std::weak_ptr<HttpBodyStore> home = {}, HttpBodyStore::Room lease = {})
      : std::string(std::move(bytes)), home_(std::move(home)), lease_(std::move(lease)) {}
  HttpBody(HttpBody&&) noexcept = default;
  HttpBody& operator=(HttpBody&&) noexcept = default;
  HttpBody(const HttpBody& other) : std::string(other) {}  // a copy is memory of its own
  HttpBody& operator=(const HttpBody& other) {
    std::string::operator=(other);
    return *this;
  }
  ~HttpBody();

 private:
  std::weak_ptr<HttpBodyStore> home_;
  HttpBodyStore::Room lease_;
};

// Takes a body piece by piece as it arrives; the view is valid during the call only.
using HttpBodySink = std::function<void(std::string_view piece)>;

// Where HttpRequest::readBody gets its bytes: the connection, or memory in tests.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Called at most once per request (one or the other), only when the request carries a body
  // whose declared length (if any) is within the limit.
  virtual std::expected<HttpBody, BodyError> readBody(uint64_t limit) = 0;
  virtual std::expected<uint64_t, BodyError> streamBody(uint64_t limit, const HttpBodySink& sink) = 0;
};

class HttpRequest {
 public:
  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target exactly as sent: escaped path and query
  int version = 11;    // 10 or 11
  HttpHeaders headers;
  NetEndpoint local, remote;
  std::optional<uint64_t> contentLength;  // as declared
  bool chunked = false;

  bool hasBody() const { return chunked || contentLength.value_or(0) > 0; }
  bool isHead() const { return method == "HEAD"; }
  std::string_view path() const;   // the target up to "?", still escaped
  std::string_view query() const;  // after "?", "" when none

  // The body, read now and at most once. A declared Content-Length over the limit is refused
  // without reading anything; a chunked body is cut off as soon as it passes the limit; a body
  // of exactly the limit is fine. No body gives "". A body that is not read completely makes the
  // server close the connection after the response. The body's storage goes back to the
  // connection when the value goes (see HttpBody).
  std::expected<HttpBody, BodyError> readBody(uint64_t limit);
  // The same, handed to sink in pieces as it arrives, so that it is never held whole; gives
  // its length. Pieces given before a failure (a chunked body over the limit, a connection
  // that stops half-way) are the caller's to throw away.
  std::expected<uint64_t, BodyError> streamBody(uint64_t limit, const HttpBodySink& sink);

  // An in-memory body (also sets contentLength) for handlers run without a server.
  void setBody(std::string bytes);
  // Used by the server: the source of the next readBody.
  void setBodySource(HttpBodySource* source);

 private:
  HttpBodySource* source_ = nullptr;
  std::shared_ptr<HttpBodySource> owned_;
  bool bodyTaken_ = false;
};

// A file opened for a response; the server sends its bytes in pieces, so large files are
// never held in memory whole.
class HttpFile {
 public:
  // Regular files only; opening never waits (a named pipe is refused, not opened). The size
  // is the open file's. noLinksFirst: where the system can (Linux), first try to open a clean
  // absolute path without following any link; when that works, realPath is the path itself
  // and costs nothing more. A path with a link on it is then opened the ordinary way.
  static Result<HttpFile> open(const std::string& path, bool noLinksFirst = false);
  uint64_t size() const { return size_; }
  // Reads the next bytes into buf: up to n, 0 at the end of the file.
  Result<size_t> read(char* buf, size_t n) const;
  intptr_t nativeHandle() const;  // the descriptor (POSIX), for sending the file by the kernel
  // The path of the file that is open, links resolved, when the system tells it in one step
  // (Linux); none elsewhere.
  std::optional<std::string> realPath() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint64_t size_ = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length and Connection are set by the server
  std::string body;
  std::optional<HttpFile> file;     // when set, sent instead of body
  // When set (and no file), sent instead of body: bytes that other replies may send at the
  // same time, held by every reply that sends them and never copied.
  std::shared_ptr<const std::string> shared;
  bool close = false;               // close the connection after this response
  std::function<void()> afterSent;  // runs on a worker once the response is written (or failed)
};

// Whether a response with this status to this method carries body bytes on the wire. HEAD,
// 1xx, 204 and 304 carry none: the server drops the body given and, for HEAD, still sends the
// Content-Length of the body (or file) the handler produced.
bool responseCarriesBody(std::string_view method, int status);

HttpResponse textResponse(int status, std::string body);  // text/plain; charset=utf-8
