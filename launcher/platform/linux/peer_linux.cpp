// Who is on the other end of a loopback connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) name the peer's socket, its state and its owner.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/platform.hpp"

namespace {
// What the kernel's socket diagnostics say about one TCP socket.
struct TcpSocket {
  uint8_t state = 0;  // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
  uid_t uid = 0;
  ino_t inode = 0;  // 0: no process holds it (orphaned, or a time-wait entry)
};

// The port and address of one end, whichever its family.
void copyEnd(const sockaddr_storage& end, __be16& port, __be32* addr) {
  if (end.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(end);
    port = a.sin_port;
    std::memcpy(addr, &a.sin_addr, sizeof a.sin_addr);
  } else {
    auto& a = reinterpret_cast<const sockaddr_in6&>(end);
    port = a.sin6_port;
    std::memcpy(addr, &a.sin6_addr, sizeof a.sin6_addr);
  }
}

void copyEnds(inet_diag_sockid& id, const sockaddr_storage& src, const sockaddr_storage& dst) {
  copyEnd(src, id.idiag_sport, id.idiag_src);
  copyEnd(dst, id.idiag_dport, id.idiag_dst);
}

bool sameEnds(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, sizeof a.idiag_src) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, sizeof a.idiag_dst) == 0;
}

// The TCP socket whose local end is exactly `src` and remote end exactly `dst`, or none when
// the kernel names no such socket (or cannot be asked).
std::optional<TcpSocket> tcpSocket(const sockaddr_storage& src, const sockaddr_storage& dst) {
  if (src.ss_family != AF_INET && src.ss_family != AF_INET6) return std::nullopt;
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
  msg.req.idiag_states = ~0u;  // every state, so that a closed peer is seen as closed
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  copyEnds(msg.req.id, src, dst);

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  timeval wait{1, 0};  // the kernel answers at once; this only guards against a hang
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<TcpSocket> found;
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(nl, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel falls back to a listening socket on the port when no connection matches.
      if (m->idiag_family != src.ss_family || !sameEnds(m->id, msg.req.id)) continue;
      found = TcpSocket{m->idiag_state, m->idiag_uid, m->idiag_inode};
      break;
    }
  }
  close(nl);
  return found;
}

// A socket that some process still holds: not a time-wait entry, not orphaned by its close,
// and at a connection's stage (a client that half-closed keeps its socket and stays).
bool heldOpen(const TcpSocket& s) {
  switch (s.state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      return s.inode != 0;
    default:
      return false;
  }
}
}  // namespace

// Only a peer socket shown to be held by this user lets the connection in. A peer that has
// already closed leaves a socket that no process holds and that the kernel reports as root's
// (uid 0, inode 0): judged by its owner alone, it would pass for a server run as root.
bool peerSameUser(intptr_t nativeSocket, const std::function<void(const std::string&)>&) {
  int fd = static_cast<int>(nativeSocket);
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return false;
  if (local.ss_family != remote.ss_family) return false;
  // The peer's socket runs the other way: its local end is our remote end.
  auto peer = tcpSocket(remote, local);
  return peer && heldOpen(*peer) && peer->uid == geteuid();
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
