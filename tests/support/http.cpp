#include "support/http.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "util/strings.hpp"

namespace {
bool parseHead(HttpResult& r, size_t& bodyStart) {
  size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto lines = splitOn(r.raw.substr(0, end), '\n');
  if (lines.empty() || lines[0].size() < 12) return false;
  r.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    r.headers[toLower(lines[i].substr(0, c))] = trimSpace(lines[i].substr(c + 1));
  }
  bodyStart = end + 4;
  return true;
}
}  // namespace

HttpResult rawHttp(int port, const std::string& request, bool head, int timeoutMs) {
  HttpResult r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return r;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  bool forever = timeoutMs < 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  size_t bodyStart = 0;
  bool haveHead = false;
  for (;;) {
    if (!haveHead) haveHead = parseHead(r, bodyStart);
    if (haveHead) {
      if (head || r.status == 204 || r.status == 304) break;
      auto cl = r.headers.find("content-length");
      if (cl != r.headers.end() && r.raw.size() - bodyStart >= size_t(std::atoll(cl->second.c_str()))) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!forever && left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, forever ? -1 : int(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, size_t(n));
  }
  close(fd);
  if (!haveHead && !parseHead(r, bodyStart)) {
    r.status = 0;
    return r;
  }
  r.body = r.raw.substr(bodyStart);
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end() && !head)
    r.body = r.body.substr(0, size_t(std::atoll(cl->second.c_str())));
  return r;
}

HttpResult http(int port, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) host = host || equalFold(k, "host");
  if (!host) req += "Host: localhost:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return rawHttp(port, req, method == "HEAD", -1);
}

namespace {
// Whether a listener could bind [::1]:port now (IPv6 alone, as the server binds it); also true
// where the system has no IPv6 loopback to bind at all.
bool freeOnIpv6Loopback(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT;
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(uint16_t(port));
  bool free = bind(fd, (sockaddr*)&a, sizeof a) == 0 || errno == EADDRNOTAVAIL;
  close(fd);
  return free;
}

// Whether a listener could bind 127.0.0.1:port now (port 0: any; the port taken is returned),
// and [::1] at the same port: a server listens on both.
int bindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  int got = -1;
  socklen_t len = sizeof a;
  if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0 &&
      freeOnIpv6Loopback(ntohs(a.sin_port)))
    got = ntohs(a.sin_port);
  close(fd);
  return got;
}

// The first port of the range the kernel hands to connecting sockets.
int firstEphemeralPort() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return f >> low && low > 12000 ? low : 0;
}
}  // namespace

// A free port below the range that connecting sockets get theirs from: a port of that range,
// free when it is found, can become another test's connection's own port before the server
// binds it, and the server then fails to listen.
int freeLoopbackPort() {
  static const int low = firstEphemeralPort();
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  if (low > 0) {
    std::lock_guard lock(mu);
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int i = 0; i < 200; ++i)
      if (int port = bindLoopback(pick(rng)); port > 0) return port;
  }
  // A port the kernel picks may still be held on [::1]: another pick then.
  int port = -1;
  for (int i = 0; i < 50 && port < 0; ++i) port = bindLoopback(0);
  return port;
}

bool loopbackPortFree(int port) { return port > 0 && bindLoopback(port) == port; }
