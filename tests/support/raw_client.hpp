#pragma once
// A blocking loopback client that sends and reads only what a test asks it to: bodies in
// pieces, replies left unread (they stay with the server), heads without their bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/fake_tools.hpp"
#include "util/strings.hpp"

class RawClient {
 public:
  // smallWindow: a small receive buffer, so that the kernel takes little of a reply nobody reads.
  explicit RawClient(int port, bool smallWindow = false) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (smallWindow) {
      int size = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  bool ok() const { return ok_; }
  bool send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  // Up to n bytes; empty at the end of the stream.
  std::string recv(size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? size_t(got) : 0);
    return out;
  }
  // A reply with a JSON body, read until its closing brace (or the end of the stream).
  std::string jsonReply() {
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos || !endsWith(reply, "}")) {
      std::string more = recv(4096);
      if (more.empty()) break;
      reply += more;
    }
    return reply;
  }
  // The status of the next reply, read up to the end of its head only (0 at the end of the stream).
  int head() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      std::string more = recv(4096);
      if (more.empty()) return 0;
      buf_ += more;
    }
    int status = std::atoi(buf_.c_str() + 9);
    body_ = 0;
    size_t end = buf_.find("\r\n\r\n");
    for (const auto& line : splitOn(toLower(buf_.substr(0, end)), '\n'))
      if (startsWith(line, "content-length:")) body_ = std::stoull(line.substr(15));
    buf_.erase(0, end + 4);
    return status;
  }
  // A whole reply: its status.
  int reply() {
    int status = head();
    while (buf_.size() < body_) {
      std::string more = recv(65536);
      if (more.empty()) return 0;
      buf_ += more;
    }
    buf_.erase(0, body_);
    return status;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::string buf_;
  size_t body_ = 0;
};

// A field of /proc/<pid>/status in KiB (VmHWM, VmRSS), or -1.
inline long long statusKiB(long long pid, const std::string& field) {
  for (const auto& line : splitOn(readText("/proc/" + std::to_string(pid) + "/status").value_or(""), '\n'))
    if (startsWith(line, field + ":")) return std::stoll(line.substr(field.size() + 1));
  return -1;
}
