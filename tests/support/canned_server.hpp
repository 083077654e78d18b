#pragma once
// A listener on 127.0.0.1 at a free port that answers every connection with one fixed reply
// (after reading the request's head and its declared body), or, with answer false, accepts
// and never answers. Linux, header-only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "util/strings.hpp"

class CannedServer {
 public:
  explicit CannedServer(std::string reply, bool answer = true) : reply_(std::move(reply)), answer_(answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr*)&a, sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    if (answer_) thread_ = std::thread([this] { serve(); });
  }
  // An HTTP/1.1 200 reply carrying the body as JSON, the connection closed after it.
  static CannedServer json(const std::string& body) {
    return CannedServer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  ~CannedServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      readRequest(c);
      (void)write(c, reply_.data(), reply_.size());
      close(c);
    }
  }
  static void readRequest(int c) {
    std::string got;
    char buf[4096];
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
    size_t at = toLower(got.substr(0, end)).find("content-length:");
    size_t want = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 15, nullptr, 10);
    for (size_t have = got.size() - end - 4; have < want;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      have += size_t(n);
    }
  }
  std::string reply_;
  bool answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
