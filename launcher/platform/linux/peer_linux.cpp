// Who is on the other end of a loopback connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) name the owner of the peer's socket.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/platform.hpp"

namespace {
// The uid owning the TCP socket whose local end is `src` and remote end `dst`, or none
// when the kernel does not tell.
std::optional<uid_t> tcpOwner(const sockaddr_storage& src, const sockaddr_storage& dst) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(src.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (src.ss_family == AF_INET) {
    auto& s = reinterpret_cast<const sockaddr_in&>(src);
    auto& d = reinterpret_cast<const sockaddr_in&>(dst);
    msg.req.id.idiag_sport = s.sin_port;
    msg.req.id.idiag_dport = d.sin_port;
    std::memcpy(msg.req.id.idiag_src, &s.sin_addr, sizeof s.sin_addr);
    std::memcpy(msg.req.id.idiag_dst, &d.sin_addr, sizeof d.sin_addr);
  } else if (src.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<const sockaddr_in6&>(src);
    auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
    msg.req.id.idiag_sport = s.sin6_port;
    msg.req.id.idiag_dport = d.sin6_port;
    std::memcpy(msg.req.id.idiag_src, &s.sin6_addr, sizeof s.sin6_addr);
    std::memcpy(msg.req.id.idiag_dst, &d.sin6_addr, sizeof d.sin6_addr);
  } else {
    return std::nullopt;
  }

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  timeval wait{1, 0};  // the kernel answers at once; this only guards against a hang
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(nl, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != msg.req.id.idiag_sport || m->id.idiag_dport != msg.req.id.idiag_dport) continue;
      owner = m->idiag_uid;
      break;
    }
  }
  close(nl);
  return owner;
}
}  // namespace

// Only a successful lookup that names another user refuses. When the kernel cannot tell (no
// socket diagnostics, the peer already gone), the connection is allowed: refusing would lock
// the owner out of their own app on such systems, and the request gate still stands behind.
bool peerSameUser(intptr_t nativeSocket, const std::function<void(const std::string&)>&) {
  int fd = static_cast<int>(nativeSocket);
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return true;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return true;
  if (local.ss_family != remote.ss_family) return true;
  // The peer's socket runs the other way: its local end is our remote end.
  auto owner = tcpOwner(remote, local);
  return !owner || *owner == geteuid();
}

void raiseOpenFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &l);
}

void preloadConnectionLibraries() {}

void keepSocketFromChildren(intptr_t nativeSocket) {
  // Asio opens sockets without close-on-exec: a program started from here would hold them.
  int fd = int(nativeSocket);
  int flags = fcntl(fd, F_GETFD);
  if (flags != -1) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
