/*
 * Implements the values that handlers work with: header lists, request bodies, files to send and
 * the store that recycles body buffers. HttpRequest enforces the single read and the declared
 * length, then passes the call to its HttpBodySource. A body read whole offers its string and
 * lease to its HttpBodyStore when destroyed, and the store's next take() hands them out again.
 * HttpFile keeps the open file in a shared Impl, defined once for Windows and once for POSIX
 * systems.
 */
#include "net/http_message.hpp"

#include <boost/beast/core/file.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#endif

#include "util/paths.hpp"
#include "util/strings.hpp"

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The new field goes to the end of the list, not to the place of the old one. The removal needs
// name intact, so it comes before the move.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

// The view points into the stored string, so adding or removing fields can leave it dangling.
std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::string_view HttpHeaders::get(std::string_view name) const { return find(name).value_or(std::string_view()); }

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

std::string_view bodyErrorText(BodyError e) {
  switch (e) {
    case BodyError::tooLarge:
      return "request body too large";
    case BodyError::readFailed:
      return "request body could not be read";
    case BodyError::timedOut:
      return "request body timed out";
    case BodyError::malformed:
      return "request body malformed";
    case BodyError::busy:
      return "no memory free for the request body";
  }
  return "request body error";
}

// Without a "?" the whole target is the path. Only the first one splits: "/a?b=1?c" has the path
// "/a" and the query "b=1?c".
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// Moves the buffer and its room out, leaving the store empty until the next giveBack. clear()
// drops the old bytes but keeps the capacity.
HttpBodyStore::Kept HttpBodyStore::take() {
  Kept k;
  std::lock_guard lk(mu_);
  k.bytes.swap(spare_);
  k.bytes.clear();
  k.room = std::move(room_);
  if (k.room) k.roomBytes = k.room->reuse();
  return k;
}

void HttpBodyStore::giveBack(std::string&& bytes, Room room) {
  // Declared first: freed after the lock is let go (a room that goes takes the budget's lock).
  std::string drop = std::move(bytes);
  Room dropRoom = std::move(room);
  std::lock_guard lk(mu_);
  // Capacity counts, not length, as that is the memory held. With 1 MiB kept, a returned 256 KiB
  // buffer is freed, while one of 2 MiB may replace it if cap_ allows.
  if (closed_ || !dropRoom || drop.capacity() > cap_ || drop.capacity() <= spare_.capacity()) return;
  // Weak, so that the callback neither keeps the store alive nor touches it once it is gone.
  auto giveUp = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drop();
  };
  if (!dropRoom->keep(drop.capacity(), std::move(giveUp))) return;
  drop.swap(spare_);
  dropRoom.swap(room_);
}

void HttpBodyStore::close() {
  std::string drop;
  Room dropRoom;
  std::lock_guard lk(mu_);
  // Stays set, so a body that outlives the connection has its buffer freed on return.
  closed_ = true;
  drop.swap(spare_);
  dropRoom.swap(room_);
}

bool HttpBodyStore::holds() {
  std::lock_guard lk(mu_);
  // An empty string may have a small built-in capacity, so the comparison is with a fresh string,
  // not with 0.
  return spare_.capacity() > std::string().capacity();
}

void HttpBodyStore::drop() {
  std::string freed;  // declared first: freed after the lock is let go
  Room freedRoom;
  std::lock_guard lk(mu_);
  freed.swap(spare_);
  freedRoom.swap(room_);
}

// A moved-from body has an empty home_, so only the value that ends up with the storage gives it
// back. When the store is gone, string and lease are simply released.
HttpBody::~HttpBody() {
  if (auto home = home_.lock()) home->giveBack(std::move(*this), std::move(lease_));
}

namespace {
class MemoryBody : public HttpBodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<HttpBody, BodyError> readBody(uint64_t limit) override {
    if (bytes_.size() > limit) return std::unexpected(BodyError::tooLarge);
    return HttpBody(std::move(bytes_));
  }
  std::expected<uint64_t, BodyError> streamBody(uint64_t limit, const HttpBodySink& sink) override {
    if (bytes_.size() > limit) return std::unexpected(BodyError::tooLarge);
    constexpr size_t piece = 256 * 1024;
    // substr cuts the last piece short: 600 KiB arrive as 256, 256 and 88 KiB.
    for (size_t at = 0; at < bytes_.size(); at += piece) sink(std::string_view(bytes_).substr(at, piece));
    return bytes_.size();
  }

 private:
  std::string bytes_;
};
}  // namespace

std::expected<HttpBody, BodyError> HttpRequest::readBody(uint64_t limit) {
  if (bodyTaken_) return std::unexpected(BodyError::readFailed);
  // Set before the checks below, so a refused read uses up the single attempt too.
  bodyTaken_ = true;
  if (!hasBody()) return HttpBody();
  // A chunked body without a declared length passes here, so the source has to enforce the limit
  // itself.
  if (contentLength && *contentLength > limit) return std::unexpected(BodyError::tooLarge);
  if (!source_) return std::unexpected(BodyError::readFailed);
  return source_->readBody(limit);
}

std::expected<uint64_t, BodyError> HttpRequest::streamBody(uint64_t limit, const HttpBodySink& sink) {
  if (bodyTaken_) return std::unexpected(BodyError::readFailed);
  bodyTaken_ = true;
  if (!hasBody()) return 0;
  if (contentLength && *contentLength > limit) return std::unexpected(BodyError::tooLarge);
  if (!source_) return std::unexpected(BodyError::readFailed);
  return source_->streamBody(limit, sink);
}

void HttpRequest::setBody(std::string bytes) {
  contentLength = bytes.size();
  owned_ = std::make_shared<MemoryBody>(std::move(bytes));
  setBodySource(owned_.get());
}

// A new source allows a new read. The pointer is not owned and must stay valid until that read
// ends; setBody ensures this through owned_.
void HttpRequest::setBodySource(HttpBodySource* source) {
  source_ = source;
  bodyTaken_ = false;
}

#ifdef _WIN32
struct HttpFile::Impl {
  boost::beast::file file;
};

Result<HttpFile> HttpFile::open(const std::string& path, bool) {
  std::error_code fsErr;
  if (!std::filesystem::is_regular_file(fsPath(path), fsErr)) return fail("not a regular file: " + path);
  HttpFile f;
  f.impl_ = std::make_shared<Impl>();
  boost::beast::error_code ec;
  f.impl_->file.open(path.c_str(), boost::beast::file_mode::scan, ec);
  if (ec) return fail(ec.message());
  f.size_ = f.impl_->file.size(ec);
  if (ec) return fail(ec.message());
  return f;
}

Result<size_t> HttpFile::read(char* buf, size_t n) const {
  boost::beast::error_code ec;
  size_t got = impl_->file.read(buf, n, ec);
  if (ec) return fail(ec.message());
  return got;
}

intptr_t HttpFile::nativeHandle() const { return -1; }
std::optional<std::string> HttpFile::realPath() const { return std::nullopt; }
#else
// Copies of an HttpFile share this, and with it the read position; the descriptor closes with the
// last copy. While fd is -1 there is nothing to close.
struct HttpFile::Impl {
  int fd = -1;
  std::string realPath;  // set when the path was opened without following a link
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
// O_NONBLOCK: opening a named pipe must not wait for a writer (it is refused below).
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

#ifdef __linux__
// Absolute, no empty, "." or ".." segment, no trailing separator: opened without links, such a
// path names the open file exactly as the system would tell it.
bool cleanAbsolute(std::string_view p) {
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  // Walks the segments between separators: "/a//b" gives "a", then an empty one, and is refused.
  for (size_t at = 1; at <= p.size();) {
    size_t end = std::min(p.find('/', at), p.size());
    std::string_view seg = p.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return true;
}

// The descriptor, or -1 when the path holds a link or the system cannot open without them.
int openWithoutLinks(const std::string& path) {
  static std::atomic<bool> unsupported{false};  // an old kernel, or a filter that forbids the call
  if (unsupported.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = kOpenFlags;
  // Covers every component of the path, where O_NOFOLLOW looks at the last one only.
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno == EINTR) continue;
    // These are taken to mean that the call itself is unusable, so later opens skip it. Others,
    // such as ELOOP for a link, concern this path only.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) unsupported = true;
    return -1;
  }
}
#endif
}  // namespace

Result<HttpFile> HttpFile::open(const std::string& path, bool noLinksFirst) {
  HttpFile f;
  f.impl_ = std::make_shared<Impl>();
#ifdef __linux__
  if (noLinksFirst && cleanAbsolute(path)) {
    f.impl_->fd = openWithoutLinks(path);
    if (f.impl_->fd >= 0) f.impl_->realPath = path;
  }
#else
  (void)noLinksFirst;
#endif
  // Any failure above (a link on the way, a missing file) is told by the ordinary open.
  if (f.impl_->fd < 0) f.impl_->fd = ::open(path.c_str(), kOpenFlags);
  if (f.impl_->fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  // Asks the descriptor, not the path, so type and size belong to the file actually opened even if
  // the path is replaced meanwhile.
  if (fstat(f.impl_->fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file: " + path);
  f.size_ = uint64_t(st.st_size);
  return f;
}

// A read interrupted by a signal is tried again. Fewer than n bytes do not mean the end of the
// file.
Result<size_t> HttpFile::read(char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::read(impl_->fd, buf, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

intptr_t HttpFile::nativeHandle() const { return impl_->fd; }

std::optional<std::string> HttpFile::realPath() const {
  if (!impl_->realPath.empty()) return impl_->realPath;
#ifdef __linux__
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(impl_->fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long path without an error, so a result that fills buf may be incomplete and
  // is not used.
  if (n > 0 && size_t(n) < sizeof buf && buf[0] == '/') return std::string(buf, size_t(n));
#endif
  return std::nullopt;
}
#endif

bool responseCarriesBody(std::string_view method, int status) {
  if (method == "HEAD") return false;
  // The integer division matches 100 to 199.
  return !(status / 100 == 1 || status == 204 || status == 304);
}

HttpResponse textResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}
