#include "mail/smtp_client.hpp"

#include <cmath>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/regex.hpp>

#include "mail/mail_conn.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/codec.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const char* const kPlainLoginRefused =
    "This connection to the SMTP server is not encrypted, so the password was not sent. Choose SSL/TLS or STARTTLS "
    "in the SMTP settings.";

int smtpCfg::port() const {
  if (Port.is_number()) {
    double d = Port.to_number<double>();
    if (!std::isfinite(d) || std::fabs(d) > 2147483647.0) return 0;
    return int(std::trunc(d));
  }
  if (Port.is_string()) {
    auto n = parseInt(trimSpace(Port.as_string()));
    if (n && *n >= -2147483647LL && *n <= 2147483647LL) return int(*n);
  }
  return 0;
}

smtpCfg smtpCfgFrom(const json::value& v) {
  smtpCfg c;
  if (!v.is_object()) return c;
  const json::object& o = v.as_object();
  auto text = [&](const char* key, std::string& out) {
    if (auto s = jstring(o, key)) out = *s;
  };
  text("host", c.Host);
  if (const json::value* p = jfind(o, "port")) c.Port = *p;
  text("security", c.Security);
  text("username", c.Username);
  text("password", c.Password);
  text("fromAddress", c.FromAddress);
  text("fromName", c.FromName);
  return c;
}

std::string mailClean(std::string_view s) {
  std::string r(s);
  for (char& ch : r)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return trimSpace(r);
}

namespace {
bool addrChar(char c) {
  switch (c) {
    case '@': case '\t': case '\n': case '\f': case '\r': case ' ': case '<': case '>': case ',': case ';': case '"':
      return false;
    default:
      return true;
  }
}

// One or more allowed characters, "@", then allowed characters with a "." that has at
// least one on each side.
bool isAddress(std::string_view a) {
  size_t at = a.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (i != at && !addrChar(a[i])) return false;
  std::string_view domain = a.substr(at + 1);
  if (domain.size() < 3) return false;
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}
}  // namespace

Result<std::string> mailAddr(std::string_view s) {
  std::string a = mailClean(s);
  if (!isAddress(a)) return fail(strf("Not an email address: %s", a));
  return a;
}

bool heloNameQualifies(const std::string& name) {
  static const boost::regex shape(R"(^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$)");
  static const boost::regex privateEnd(R"(\.(local|lan|home|internal|localdomain)$)");
  return boost::regex_match(name, shape) && !boost::regex_search(name, privateEnd);
}

namespace {
struct Lookup {
  boost::system::error_code ec;
  tcp::resolver::results_type found;
};

// The system resolver cannot be cancelled and may take far longer than any of our limits
// when no name server answers, so the lookup runs on a thread of its own whose answer is
// abandoned at the deadline (the result is then timed_out).
struct LookupShared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Lookup result;
};
using PendingLookup = std::shared_ptr<LookupShared>;

// The look-up threads stay owned after their answer is abandoned: an ended one is joined
// when the next one starts and at exit (endMailLookups), so none runs on unseen.
class LookupThreads {
 public:
  PendingLookup start(const std::string& host, const std::string& service, tcp::resolver::flags flags) {
    auto shared = std::make_shared<LookupShared>();
    std::lock_guard lock(mu_);
    joinEnded();
    try {
      threads_.push_back({shared, std::thread(run, shared, host, service, flags)});
    } catch (const std::system_error&) {
      shared->result = {asio::error::no_memory, {}};
      shared->done = true;
    }
    return shared;
  }

  bool end(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) {
      std::unique_lock l(t.lookup->mu);
      t.lookup->cv.wait_until(l, deadline, [&] { return t.lookup->done; });
    }
    joinEnded();
    return threads_.empty();
  }

 private:
  static void run(const PendingLookup& shared, const std::string& host, const std::string& service,
                  tcp::resolver::flags flags) {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    Lookup r;
    r.found = resolver.resolve(host, service, flags, r.ec);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }

  struct Owned {
    PendingLookup lookup;
    std::thread thread;
  };

  // A thread whose look-up is done has only its return left.
  void joinEnded() {
    std::erase_if(threads_, [](Owned& t) {
      {
        std::lock_guard l(t.lookup->mu);
        if (!t.lookup->done) return false;
      }
      t.thread.join();
      return true;
    });
  }

  std::mutex mu_;
  std::vector<Owned> threads_;
};

LookupThreads& lookupThreads() {
  static LookupThreads* threads = new LookupThreads;  // never destroyed: threads may outlive main
  return *threads;
}

// Starts the look-up; its answer is taken with awaitLookup.
PendingLookup startLookup(const std::string& host, const std::string& service, tcp::resolver::flags flags) {
  return lookupThreads().start(host, service, flags);
}

Lookup awaitLookup(const PendingLookup& shared, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return {asio::error::timed_out, {}};
  return shared->result;
}

Lookup lookupBy(const std::string& host, const std::string& service, tcp::resolver::flags flags,
                std::chrono::steady_clock::time_point deadline) {
  return awaitLookup(startLookup(host, service, flags), deadline);
}

std::string hostName() {
  try {
    return asio::ip::host_name();
  } catch (const std::exception&) {
    return "";
  }
}

// The EHLO name from this computer's name and its look-up (none when there is no name).
std::string heloFrom(const std::string& sender, std::string name, const PendingLookup& lookup,
                     std::chrono::steady_clock::time_point deadline) {
  if (!name.empty()) {
    auto [ec, found] = awaitLookup(lookup, deadline);
    if (!ec && !found.empty()) {
      std::string canon = found.begin()->host_name();
      while (endsWith(canon, ".")) canon.pop_back();
      if (!canon.empty()) name = canon;
    }
    if (heloNameQualifies(name)) return name;
  }
  if (auto a = mailAddr(sender)) {
    std::string domain = a->substr(a->rfind('@') + 1);
    if (contains(domain, ".")) return toLower(domain);
  }
  return std::string(product().key) + ".localdomain";
}
}  // namespace

bool endMailLookups(std::chrono::milliseconds wait) {
  return lookupThreads().end(std::chrono::steady_clock::now() + wait);
}

std::string mailHelo(const std::string& sender, std::chrono::milliseconds lookupLimit) {
  std::string name = hostName();
  PendingLookup lookup = name.empty() ? nullptr : startLookup(name, "", tcp::resolver::canonical_name);
  return heloFrom(sender, name, lookup, std::chrono::steady_clock::now() + lookupLimit);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], 0 when there is none (as a decoder that
// counts each bad byte as one character sees it).
size_t utf8Seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return (unsigned char)s[k]; };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  unsigned c1 = b(i + 1);
  if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
  if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
  if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
  if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
  return n;
}
}  // namespace

Result<std::string> smtpPrepare(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 50 + 8);
  bool lineStart = true;
  size_t run = 0;  // characters since the last CR or LF
  for (size_t i = 0; i < m.size();) {
    char c = m[i];
    if (c == '\n' || (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n')) {
      out += "\r\n";
      i += c == '\n' ? 1 : 2;
      lineStart = true;
      run = 0;
      continue;
    }
    if (lineStart && c == '.') {
      out += '.';
      ++run;  // the added dot counts towards the line
    }
    lineStart = false;
    if (c == '\r') {
      run = 0;
      out += c;
      ++i;
      continue;
    }
    size_t n = utf8Seq(m, i);
    if (n == 0) n = 1;
    if (++run >= 999) return fail("The email has a line longer than 998 characters.");
    out.append(m.substr(i, n));
    i += n;
  }
  return out;
}

namespace {
const char* const kClosed = "The SMTP server closed the connection.";
// A reply line may hold 512 bytes; a server that sends far more, or a reply without end,
// is treated as one that broke off, so that it cannot make the client hold unbounded text.
constexpr size_t kReplyLineLimit = 4096;  // with its CR LF
constexpr size_t kReplyLinesLimit = 100;
constexpr size_t kQuotedLimit = 510;  // a reply line as SMTP allows it, without CR LF

// Server text as errors (and so the log) quote it: at most kQuotedLimit bytes, cut before
// a UTF-8 sequence.
std::string quoted(const std::string& serverText) {
  if (serverText.size() <= kQuotedLimit) return serverText;
  size_t n = kQuotedLimit;
  while (n > 0 && (static_cast<unsigned char>(serverText[n]) & 0xC0) == 0x80) --n;
  return serverText.substr(0, n) + "...";
}

class PlainStream : public ByteStream {
 public:
  explicit PlainStream(DeadlineSocket& c) : c_(c) {}
  Result<size_t> readSome(char* buf, size_t n) override {
    size_t got = 0;
    auto ec = c_.run([&](auto h) { c_.sock.async_read_some(asio::buffer(buf, n), h); }, &got);
    if (ec) return fail(ec.message());
    return got;
  }
  Status writeAll(std::string_view bytes) override {
    auto ec = c_.run([&](auto h) { asio::async_write(c_.sock, asio::buffer(bytes.data(), bytes.size()), h); });
    if (ec) return fail(ec.message());
    return {};
  }

 private:
  DeadlineSocket& c_;
};

// One open SMTP connection: the stream and a 4096-byte reader over it.
class smtpConn {
 public:
  smtpConn(DeadlineSocket& s, const smtpLimits& l) : sock(s), limits(l), stream(plainStream(s)) {}

  void setDeadline(std::chrono::milliseconds d) { sock.deadline = DeadlineSocket::Clock::now() + d; }

  // Puts a new stream (TLS) in place and drops whatever the old reader held.
  void replaceStream(std::unique_ptr<ByteStream> s) {
    stream = std::move(s);
    buffered.clear();
  }

  Result<std::vector<std::string>> reply() {
    std::vector<std::string> lines;
    for (;;) {
      auto line = readLine();
      if (!line) return fail(kClosed);
      while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
      lines.push_back(*line);
      if (line->size() < 4 || (*line)[3] != '-') return lines;
      if (lines.size() >= kReplyLinesLimit) return fail(kClosed);
    }
  }

  Result<std::vector<std::string>> cmd(const std::string& line, std::initializer_list<int> codes,
                                       const std::string& label = "") {
    setDeadline(limits.command);
    if (auto w = stream->writeAll(line + "\r\n"); !w) return std::unexpected(w.error());
    auto lines = reply();
    if (!lines) return lines;
    const std::string& last = lines->back();
    int code = 0;
    if (last.size() >= 3)
      if (auto n = parseInt(last.substr(0, 3))) code = int(*n);
    for (int c : codes)
      if (c == code) return lines;
    return fail(strf("SMTP server refused %s: %s", label.empty() ? line : label, quoted(last)));
  }

  DeadlineSocket& sock;
  const smtpLimits& limits;
  std::unique_ptr<ByteStream> stream;

 private:
  // None when the stream ends or fails, or when the line grows past kReplyLineLimit.
  std::optional<std::string> readLine() {
    std::string line;
    for (;;) {
      size_t lf = buffered.find('\n');
      size_t take = lf == std::string::npos ? buffered.size() : lf + 1;
      if (line.size() + take > kReplyLineLimit) return std::nullopt;
      line.append(buffered, 0, take);
      buffered.erase(0, take);
      if (lf != std::string::npos) return line;
      char buf[4096];
      auto n = stream->readSome(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      buffered.assign(buf, *n);
    }
  }
  std::string buffered;
};

Status handshake(smtpConn& c, const std::string& host) {
  auto tls = tlsClient(c.sock, host);
  if (!tls) return std::unexpected(tls.error());
  c.replaceStream(std::move(*tls));
  return {};
}
}  // namespace

std::unique_ptr<ByteStream> plainStream(DeadlineSocket& conn) { return std::make_unique<PlainStream>(conn); }

Status smtpSend(const smtpCfg& cfg, const std::string& sender, const std::vector<std::string>& recipients,
                const std::string& message, const smtpLimits& limits) {
  std::string host = mailClean(cfg.Host);
  int port = cfg.port();
  if (host.empty() || port <= 0) return fail("Set the SMTP server and port first.");

  DeadlineSocket sock;
  sock.deadline = DeadlineSocket::Clock::now() + limits.connect;
  // The EHLO name's look-up runs beside the connect, within the connect's time: a silent name
  // server stretches no limit.
  auto heloDeadline = sock.deadline;
  std::string ownName = hostName();
  PendingLookup heloLookup = ownName.empty() ? nullptr : startLookup(ownName, "", tcp::resolver::canonical_name);
  {
    // One deadline for the name lookup and the connect together.
    Lookup l = lookupBy(host, std::to_string(port), tcp::resolver::numeric_service, sock.deadline);
    auto ec = l.ec;
    if (!ec) ec = sock.run([&](auto h) { asio::async_connect(sock.sock, l.found, h); });
    if (ec) return fail(strf("Couldn't reach %s:%d (%v).", host, port, ec.message()));
  }
  keepSocketFromChildren(static_cast<intptr_t>(sock.sock.native_handle()));
  boost::system::error_code peerEc;
  bool loopbackPeer = sock.sock.remote_endpoint(peerEc).address().is_loopback() && !peerEc;

  smtpConn c(sock, limits);
  c.setDeadline(limits.command);
  bool secure = false;
  if (cfg.Security == "ssl") {
    if (auto h = handshake(c, host); !h) return h;
    secure = true;
  }
  auto greeting = c.reply();
  if (!greeting) return std::unexpected(greeting.error());
  if (!startsWith(greeting->back(), "220")) return fail(strf("SMTP greeting: %s", quoted(greeting->back())));

  std::string ehlo = "EHLO " + heloFrom(sender, ownName, heloLookup, heloDeadline);
  auto hello = c.cmd(ehlo, {250});
  if (!hello) return std::unexpected(hello.error());
  if (cfg.Security == "starttls") {
    if (!contains(toUpper(joinWith(*hello, "\n")), "STARTTLS"))
      return fail("This server does not offer STARTTLS. Try SSL/TLS (usually port 465).");
    if (auto r = c.cmd("STARTTLS", {220}); !r) return std::unexpected(r.error());
    if (auto h = handshake(c, host); !h) return h;
    secure = true;
    if (auto r = c.cmd(ehlo, {250}); !r) return std::unexpected(r.error());
  }

  if (!cfg.Username.empty()) {
    // A password goes in the clear only to a server on this computer.
    if (!secure && !loopbackPeer) return fail(kPlainLoginRefused);
    if (auto r = c.cmd("AUTH LOGIN", {334}); !r) return std::unexpected(r.error());
    if (auto r = c.cmd(base64Encode(cfg.Username), {334}, "the username"); !r) return std::unexpected(r.error());
    if (auto r = c.cmd(base64Encode(cfg.Password), {235},
                       "the password (check the username / password or app password)");
        !r)
      return std::unexpected(r.error());
  }

  auto from = mailAddr(sender);
  if (!from) return std::unexpected(from.error());
  if (auto r = c.cmd("MAIL FROM:<" + *from + ">", {250}); !r) return std::unexpected(r.error());
  for (const std::string& rcpt : recipients) {
    auto to = mailAddr(rcpt);
    if (!to) return std::unexpected(to.error());
    if (auto r = c.cmd("RCPT TO:<" + *to + ">", {250, 251}); !r) return std::unexpected(r.error());
  }
  if (auto r = c.cmd("DATA", {354}); !r) return std::unexpected(r.error());

  auto prepared = smtpPrepare(message);
  if (!prepared) return std::unexpected(prepared.error());
  std::string& body = *prepared;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  body += "\r\n.\r\n";
  c.setDeadline(limits.body);
  if (auto w = c.stream->writeAll(body); !w) return w;
  auto done = c.reply();
  if (!done) return std::unexpected(done.error());
  if (!startsWith(done->back(), "250")) return fail(strf("SMTP server refused the message: %s", quoted(done->back())));
  (void)c.stream->writeAll("QUIT\r\n");
  return {};
}
