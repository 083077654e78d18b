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

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/loopback_end.hpp"
#include "platform/platform.hpp"

namespace {
// What the kernel's socket diagnostics say about one TCP socket.
struct TcpSocket {
  uint8_t state = 0;  // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
  uid_t uid = 0;
  ino_t inode = 0;  // 0: no process holds it (orphaned, or a time-wait entry)
};

// One end of a connection as the kernel's table keys it. An IPv4-mapped IPv6 address is the
// IPv4 address it maps: a dual-stack socket that connects to ::ffff:127.0.0.1 is an IPv6
// socket, but its connection is an IPv4 one, and the kernel keys it so.
struct End {
  uint8_t family = 0;
  __be16 port = 0;
  __be32 addr[4] = {};
};

bool v4Mapped(const __be32* a) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff); }

End canonical(uint8_t family, __be16 port, const __be32* addr) {
  End e{family, port, {}};
  if (family == AF_INET6 && v4Mapped(addr)) {
    e.family = AF_INET;
    e.addr[0] = addr[3];
  } else {
    std::memcpy(e.addr, addr, family == AF_INET ? 4 : 16);
  }
  return e;
}

std::optional<End> endOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(s);
    return canonical(AF_INET, a.sin_port, reinterpret_cast<const __be32*>(&a.sin_addr));
  }
  if (s.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    return canonical(AF_INET6, a.sin6_port, reinterpret_cast<const __be32*>(&a.sin6_addr));
  }
  return std::nullopt;
}

bool sameEnd(const End& a, const End& b) {
  return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

// The TCP socket whose local end is exactly `src` and remote end exactly `dst`, or none when
// the kernel names no such socket (or cannot be asked).
std::optional<TcpSocket> tcpSocket(const End& src, const End& dst) {
  if (src.family != dst.family) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = src.family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;  // every state, so that a closed peer is seen as closed
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_sport = src.port;
  msg.req.id.idiag_dport = dst.port;
  std::memcpy(msg.req.id.idiag_src, src.addr, sizeof src.addr);
  std::memcpy(msg.req.id.idiag_dst, dst.addr, sizeof dst.addr);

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
      // The kernel falls back to a listening socket on the port when no connection matches;
      // a dual-stack socket comes back as IPv6 with its IPv4 ends mapped.
      if (!sameEnd(canonical(m->idiag_family, m->id.idiag_sport, m->id.idiag_src), src) ||
          !sameEnd(canonical(m->idiag_family, m->id.idiag_dport, m->id.idiag_dst), dst))
        continue;
      found = TcpSocket{m->idiag_state, m->idiag_uid, m->idiag_inode};
      break;
    }
  }
  close(nl);
  return found;
}

// This socket's own ends, local and remote.
std::optional<std::pair<End, End>> endsOf(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return std::nullopt;
  auto l = endOf(local), r = endOf(remote);
  if (!l || !r) return std::nullopt;
  return std::pair{*l, *r};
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
  auto ends = endsOf(static_cast<int>(nativeSocket));
  if (!ends) return false;
  // The peer's socket runs the other way: its local end is our remote end.
  auto peer = tcpSocket(ends->second, ends->first);
  return peer && heldOpen(*peer) && peer->uid == geteuid();
}

// A server's end that no process holds yet: a handshake under way, or a connection waiting in
// the listener's accept queue (the kernel reports it with inode 0 and as root's).
bool notTakenYet(const TcpSocket& s) {
  return s.inode == 0 && (s.state == TCP_SYN_RECV || s.state == TCP_ESTABLISHED);
}

// Asked right after the connect, before anything is sent: this product's server accepts at
// once and then waits for the request, so its end is held by then or soon; after a reply it
// may already have closed its end, which no process then holds.
bool serverSameUser(intptr_t nativeSocket, std::chrono::milliseconds wait) {
  auto ends = endsOf(static_cast<int>(nativeSocket));
  if (!ends) return false;
  auto until = std::chrono::steady_clock::now() + wait;
  for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, std::chrono::microseconds(5000))) {
    auto server = tcpSocket(ends->second, ends->first);
    if (server && heldOpen(*server)) return server->uid == geteuid();
    if (server && !notTakenYet(*server)) return false;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  }
}

size_t raiseOpenFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;  // the usual soft limit
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised{l.rlim_max, l.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return l.rlim_cur == RLIM_INFINITY ? SIZE_MAX : size_t(l.rlim_cur);
}

void preloadConnectionLibraries() {}

void keepSocketFromChildren(intptr_t nativeSocket) {
  // Asio opens sockets without close-on-exec: a program started from here would hold them.
  int fd = int(nativeSocket);
  int flags = fcntl(fd, F_GETFD);
  if (flags != -1) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool listensOn(intptr_t nativeSocket, const std::string& address, int port) {
  int fd = int(nativeSocket), v = 0;
  socklen_t len = sizeof v;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0 || v != 1) return false;
  len = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &len) != 0 || v != IPPROTO_TCP) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && isLoopbackEnd(ss, address, port);
}

void closeSocket(intptr_t nativeSocket) { close(int(nativeSocket)); }

Result<std::unique_ptr<AcceptThread>> acceptOnThread(intptr_t, std::function<void(intptr_t)>) {
  return fail("a handed-over listener is served as any other here");
}
