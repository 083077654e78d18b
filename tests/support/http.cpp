#include "support/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}
