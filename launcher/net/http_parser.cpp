#include "net/http_parser.hpp"

#include <algorithm>
#include <vector>

#include "util/strings.hpp"

namespace {
constexpr size_t kChunkLineLimit = 4096;  // a chunk-size line with its extensions

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Visible characters, spaces and tabs, and bytes of other encodings (0x80 and above).
bool isValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isTargetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header field line "name: value"; false when it is not one.
bool splitField(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = trimWhite(line.substr(colon + 1));
  return isToken(name) && std::all_of(value.begin(), value.end(), isValueChar);
}

// The elements of comma-separated lists in every field of that name; empty elements dropped.
std::vector<std::string_view> listElements(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view v : headers.all(name)) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view e = trimWhite(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

bool hasElement(const HttpHeaders& headers, std::string_view name, std::string_view element) {
  auto all = listElements(headers, name);
  return std::any_of(all.begin(), all.end(), [&](std::string_view e) { return equalFold(e, element); });
}

std::optional<uint64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;  // 19 digits always fit
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

HttpHeadResult failWith(int status) {
  HttpHeadResult r;
  r.state = HttpHeadResult::failed;
  r.status = status;
  return r;
}

// "HTTP/1.1" -> 11; 0 when malformed, -1 for a well-formed other version.
int parseVersion(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return 0;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return 0;
  if (v == "HTTP/1.1") return 11;
  if (v == "HTTP/1.0") return 10;
  return -1;
}

// The framing of the body, from the fields: the length, or chunked. 0 when fine, else the status.
int readFraming(HttpHead& h) {
  if (h.headers.all("Host").size() > 1) return 400;
  auto lengths = h.headers.all("Content-Length");
  for (std::string_view l : lengths) {
    auto v = parseDecimal(trimWhite(l));
    if (!v || (h.contentLength && *h.contentLength != *v)) return 400;
    h.contentLength = v;
  }
  if (h.headers.has("Transfer-Encoding")) {
    // Only chunked is understood, and only alone: any other coding leaves the body's end
    // unknown. A length beside it, or a coding in an HTTP/1.0 request, is a framing conflict.
    auto codings = listElements(h.headers, "Transfer-Encoding");
    if (codings.size() != 1 || !equalFold(codings[0], "chunked") || h.contentLength || h.version == 10) return 400;
    h.chunked = true;
  }
  return 0;
}
}  // namespace

HttpHeadResult parseHttpHead(std::string_view buf, size_t limit, size_t& scanned) {
  size_t skip = 0;
  if (!buf.empty() && buf[0] == '\r') {
    if (buf.size() < 2) return {};
    if (buf[1] == '\n') skip = 2;
  }
  // Only the first `limit` bytes can hold the head; what follows its end may be a body.
  std::string_view room = buf.substr(0, limit);
  size_t end = room.find("\r\n\r\n", std::max(skip, scanned >= 3 ? scanned - 3 : 0));
  size_t headEnd = end == std::string_view::npos ? room.size() : end + 4;
  // Bare line feeds end no line here: refuse them as soon as they arrive.
  if (!buf.empty() && buf[0] == '\n') return failWith(400);
  for (size_t i = std::max<size_t>(scanned, 1); i < headEnd; ++i)
    if (buf[i] == '\n' && buf[i - 1] != '\r') return failWith(400);
  if (end == std::string_view::npos) {
    scanned = room.size();
    return buf.size() >= limit ? failWith(431) : HttpHeadResult{};
  }
  size_t total = end + 4;

  HttpHeadResult r;
  HttpHead& h = r.head;
  h.bytes = total;
  std::string_view lines = buf.substr(skip, end + 2 - skip);  // each line with its CRLF
  size_t eol = lines.find("\r\n");
  std::string_view requestLine = lines.substr(0, eol);
  lines.remove_prefix(eol + 2);

  size_t sp1 = requestLine.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return failWith(400);
  std::string_view method = requestLine.substr(0, sp1), target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  int version = parseVersion(requestLine.substr(sp2 + 1));
  if (!isToken(method) || target.empty() || !std::all_of(target.begin(), target.end(), isTargetChar)) return failWith(400);
  if (version == 0) return failWith(400);
  if (version < 0) return failWith(505);
  // Only paths: no absolute form (this is no proxy) and no bare names.
  if (target[0] != '/') return failWith(400);
  h.method = method;
  h.target = target;
  h.version = version;

  while (!lines.empty()) {
    eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol), name, value;
    lines.remove_prefix(eol + 2);
    // A line starting with white space would continue the previous field (obsolete folding).
    if (!splitField(line, name, value)) return failWith(400);
    h.headers.add(std::string(name), std::string(value));
  }
  if (int status = readFraming(h)) return failWith(status);
  if (hasElement(h.headers, "Connection", "close"))
    h.keepAlive = false;
  else
    h.keepAlive = version == 11 || hasElement(h.headers, "Connection", "keep-alive");
  h.expectContinue = version == 11 && equalFold(trimWhite(h.headers.get("Expect")), "100-continue");
  r.state = HttpHeadResult::done;
  return r;
}

size_t ChunkedDecoder::fail(int status) {
  state_ = State::failed;
  status_ = status;
  line_.clear();
  return 0;
}

size_t ChunkedDecoder::feed(std::string_view in, std::string& out) {
  size_t used = 0;
  while (used < in.size() && state_ == State::more) {
    std::string_view rest = in.substr(used);
    if (part_ == Part::data) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
      out.append(rest.data(), n);
      used += n;
      got_ += n;
      left_ -= n;
      if (left_ == 0) part_ = Part::dataEnd;
      continue;
    }
    // The other parts are lines: gather one up to its line feed.
    size_t lf = rest.find('\n');
    size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
    size_t room = part_ == Part::trailer ? trailerLimit_ - std::min(trailerLimit_, trailerBytes_) : kChunkLineLimit;
    if (line_.size() + take > room + 2) {  // the final CRLF of the trailers is not counted
      return used + fail(part_ == Part::trailer ? 431 : 400);
    }
    line_.append(rest.data(), take);
    used += take;
    if (lf == std::string_view::npos) {
      if (part_ == Part::dataEnd && line_ != "\r") return used + fail(400);
      continue;
    }
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return used + fail(400);
    std::string_view line(line_.data(), line_.size() - 2);
    if (part_ == Part::dataEnd) {
      if (!line.empty()) return used + fail(400);
      part_ = Part::size;
    } else if (part_ == Part::size) {
      size_t digits = 0;
      uint64_t size = 0;
      for (; digits < line.size(); ++digits) {
        char c = line[digits];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        if (size >> 60) return used + fail(400);
        size = size * 16 + uint64_t(d);
      }
      std::string_view ext = trimWhite(line.substr(digits));
      if (digits == 0 || (!ext.empty() && ext[0] != ';') || !std::all_of(ext.begin(), ext.end(), isValueChar))
        return used + fail(400);
      if (size > limit_ - got_) return used + fail(413);
      left_ = size;
      part_ = size == 0 ? Part::trailer : Part::data;
    } else {  // a trailer field, or the empty line that ends the body
      if (line.empty()) {
        state_ = State::done;
      } else {
        std::string_view name, value;
        if (!splitField(line, name, value)) return used + fail(400);
        trailerBytes_ += line_.size();
        if (trailerBytes_ > trailerLimit_) return used + fail(431);
      }
    }
    line_.clear();
  }
  return used;
}
