// The same-user check of loopback connections on Windows: the system's TCP table names the
// process owning the peer's end, and that process's token names its user.
#include "platform/windows/peer_windows.hpp"

#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/loopback_end.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace {
// The rows of a table whose header and rows fit in the bytes, else none.
template <class Table>
std::optional<const Table*> rowsOf(const std::vector<char>& bytes) {
  if (bytes.size() < sizeof(DWORD)) return std::nullopt;
  auto* t = reinterpret_cast<const Table*>(bytes.data());
  size_t rowsAt = reinterpret_cast<const char*>(t->table) - bytes.data();
  if (t->dwNumEntries > (bytes.size() - std::min(bytes.size(), rowsAt)) / sizeof t->table[0]) return std::nullopt;
  return t;
}

// Ports are in network order in the low 16 bits of a row's port fields.
bool samePort(DWORD rowPort, u_short port) { return u_short(rowPort) == port; }

// `matches(row, reversed)`: the row has the peer's ends (or, reversed, this server's own).
template <class Table, class Matches>
std::optional<TcpTableOwner> scan(const std::vector<char>& bytes, Matches matches) {
  auto t = rowsOf<Table>(bytes);
  if (!t) return std::nullopt;
  TcpTableOwner found;
  for (DWORD i = 0; i < (*t)->dwNumEntries; ++i) {
    const auto& r = (*t)->table[i];
    if (r.dwOwningPid != 0 && matches(r, true)) found.ownEndNamed = true;
    if (!found.found && matches(r, false)) {
      found.found = true;
      found.pid = r.dwOwningPid;
    }
  }
  return found;
}

// The user SID in a process token, as bytes; none when the token cannot be read.
std::optional<std::vector<char>> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  auto* bytes = static_cast<const char*>(sid);
  return std::vector<char>(bytes, bytes + GetLengthSid(sid));
}
}  // namespace

// Room for a few thousand rows from the start: each call walks the whole table, and with the
// size asked first every connection would pay for two.
std::vector<char> tcpTable(ULONG family, TCP_TABLE_CLASS which) {
  std::vector<char> buf(64 * 1024);
  DWORD size = static_cast<DWORD>(buf.size());
  for (int attempt = 0; attempt < 4; ++attempt) {  // the table may grow between the calls
    DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, which, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

std::optional<TcpTableOwner> findTcpOwner(const std::vector<char>& table, const sockaddr_storage& src,
                                          const sockaddr_storage& dst) {
  if (src.ss_family == AF_INET && dst.ss_family == AF_INET) {
    auto& s = reinterpret_cast<const sockaddr_in&>(src);
    auto& d = reinterpret_cast<const sockaddr_in&>(dst);
    return scan<MIB_TCPTABLE_OWNER_PID>(table, [&](const MIB_TCPROW_OWNER_PID& r, bool reversed) {
      auto& l = reversed ? d : s;
      auto& e = reversed ? s : d;
      return r.dwLocalAddr == l.sin_addr.s_addr && samePort(r.dwLocalPort, l.sin_port) &&
             r.dwRemoteAddr == e.sin_addr.s_addr && samePort(r.dwRemotePort, e.sin_port);
    });
  }
  if (src.ss_family == AF_INET6 && dst.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<const sockaddr_in6&>(src);
    auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
    return scan<MIB_TCP6TABLE_OWNER_PID>(table, [&](const MIB_TCP6ROW_OWNER_PID& r, bool reversed) {
      auto& l = reversed ? d : s;
      auto& e = reversed ? s : d;
      return std::memcmp(r.ucLocalAddr, &l.sin6_addr, 16) == 0 && samePort(r.dwLocalPort, l.sin6_port) &&
             std::memcmp(r.ucRemoteAddr, &e.sin6_addr, 16) == 0 && samePort(r.dwRemotePort, e.sin6_port);
    });
  }
  return std::nullopt;
}

std::optional<std::vector<uint32_t>> listenerOwners(const std::vector<char>& table, const sockaddr_storage& at) {
  // `where(row)`: 1 for a row bound to exactly the address, 2 for the wildcard address, else 0.
  auto owners = [&]<class Table>(const Table* t, u_short port, auto where) {
    std::vector<uint32_t> exact, wildcard;
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (!samePort(r.dwLocalPort, port)) continue;
      if (int w = where(r)) (w == 1 ? exact : wildcard).push_back(r.dwOwningPid);
    }
    return exact.empty() ? wildcard : exact;
  };
  if (at.ss_family == AF_INET) {
    auto t = rowsOf<MIB_TCPTABLE_OWNER_PID>(table);
    if (!t) return std::nullopt;
    auto& a = reinterpret_cast<const sockaddr_in&>(at);
    return owners(*t, a.sin_port, [&](const MIB_TCPROW_OWNER_PID& r) {
      return r.dwLocalAddr == a.sin_addr.s_addr ? 1 : r.dwLocalAddr == htonl(INADDR_ANY) ? 2 : 0;
    });
  }
  if (at.ss_family == AF_INET6) {
    auto t = rowsOf<MIB_TCP6TABLE_OWNER_PID>(table);
    if (!t) return std::nullopt;
    auto& a = reinterpret_cast<const sockaddr_in6&>(at);
    return owners(*t, a.sin6_port, [&](const MIB_TCP6ROW_OWNER_PID& r) {
      return std::memcmp(r.ucLocalAddr, &a.sin6_addr, 16) == 0      ? 1
             : std::memcmp(r.ucLocalAddr, &in6addr_any, 16) == 0 ? 2
                                                                  : 0;
    });
  }
  return std::nullopt;
}

PeerVerdict lookUntilDecided(const std::function<PeerVerdict()>& look, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    PeerVerdict v = look();
    auto now = std::chrono::steady_clock::now();
    if (v != PeerVerdict::undecided) return v;
    if (now >= until) return PeerVerdict::refused;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

PeerVerdict peerVerdict(const std::optional<TcpTableOwner>& lookup,
                        const std::function<std::optional<bool>(uint32_t)>& sameUser) {
  if (!lookup || !lookup->found) return PeerVerdict::refused;
  // Pid 0 is no process. On real Windows the table names the owner of every open connection,
  // this server's own end of it included, and leaves only closing ones at 0. Wine names a row's
  // owner only while that process happens to hold the socket itself: in a burst, other
  // connections of this server are named now and then, so only this connection's own end
  // tells whether the system names owners.
  if (lookup->pid == 0) return lookup->ownEndNamed ? PeerVerdict::refused : PeerVerdict::ownersUnnamed;
  return sameUser(lookup->pid).value_or(false) ? PeerVerdict::sameUser : PeerVerdict::refused;
}

std::optional<SocketEnds> socketEnds(uintptr_t socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  SocketEnds e{};
  int localLen = sizeof e.local, remoteLen = sizeof e.remote;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&e.local), &localLen) != 0) return std::nullopt;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&e.remote), &remoteLen) != 0) return std::nullopt;
  if (e.local.ss_family != e.remote.ss_family) return std::nullopt;
  return e;
}

std::optional<TcpTableOwner> tcpPeerOwner(uintptr_t socket) {
  auto e = socketEnds(socket);
  if (!e) return std::nullopt;
  std::vector<char> table = tcpTable(e->local.ss_family, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (table.empty()) return std::nullopt;
  // The peer's end runs the other way: its local address is our remote one.
  return findTcpOwner(table, e->remote, e->local);
}

std::optional<bool> processOfSameUser(uint32_t pid) {
  if (pid == GetCurrentProcessId()) return true;
  auto mine = tokenUser(GetCurrentProcess());
  if (!mine) return std::nullopt;
  // Another user's process may not be opened by this one: that, like every other failure
  // here, leaves the owner unknown.
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  auto theirs = tokenUser(process.h);
  if (!theirs) return std::nullopt;
  return EqualSid(reinterpret_cast<PSID>(theirs->data()), reinterpret_cast<PSID>(mine->data())) != FALSE;
}

// MSWSOCK serves the accepts, IPHLPAPI the connection table of the peer check; both come
// delay-loaded from System32.
void preloadConnectionLibraries() {
  for (const wchar_t* dll : {L"mswsock.dll", L"iphlpapi.dll"}) LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// For a program that is not a browser this check is the only barrier before the update
// token, so only a peer shown to be this user's is let in; where the system names no owners
// at all, connections go unchecked, and the caller hears of it once.
bool peerSameUser(intptr_t nativeSocket, const std::function<void(const std::string&)>& note) {
  PeerVerdict v = peerVerdict(tcpPeerOwner(static_cast<uintptr_t>(nativeSocket)), processOfSameUser);
  if (v == PeerVerdict::ownersUnnamed && note) {
    static std::once_flag once;
    std::call_once(once, [&] {
      note("this system's connection table names no owners: local connections are let in without checking their user");
    });
  }
  return v != PeerVerdict::refused;
}

bool listensOn(intptr_t nativeSocket, const std::string& address, int port) {
  SOCKET s = SOCKET(nativeSocket);
  if (s == INVALID_SOCKET || nativeSocket <= 0) return false;
  // Wine answers neither for an inherited socket (it does name its address).
  int v = 0, len = sizeof v;
  if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&v), &len) == 0 && v == 0) return false;
  len = sizeof v;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&v), &len) == 0 && v != SOCK_STREAM) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  return getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && isLoopbackEnd(ss, address, port);
}

void closeSocket(intptr_t nativeSocket) { closesocket(SOCKET(nativeSocket)); }

namespace {
// Waits for the listener's FD_ACCEPT event or its stop event; takes every connection waiting.
class EventAcceptThread final : public AcceptThread {
 public:
  EventAcceptThread(SOCKET listener, WSAEVENT ready, HANDLE stopEvent, std::function<void(intptr_t)> accepted)
      : s_(listener), ready_(ready), stop_(stopEvent), accepted_(std::move(accepted)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EventAcceptThread() override { stop(); }
  void stop() override {
    if (!thread_.joinable()) return;
    SetEvent(stop_);
    thread_.join();
    WSAEventSelect(s_, nullptr, 0);
    closesocket(s_);
    WSACloseEvent(ready_);
    CloseHandle(stop_);
  }

 private:
  void run() {
    HANDLE events[2] = {stop_, ready_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      WSAResetEvent(ready_);
      // accept() arms FD_ACCEPT again; the last one finds none waiting (WSAEWOULDBLOCK).
      for (SOCKET c; (c = accept(s_, nullptr, nullptr)) != INVALID_SOCKET;) {
        // An accepted socket starts with the listener's event selection and non-blocking mode.
        WSAEventSelect(c, nullptr, 0);
        u_long blocking = 0;
        ioctlsocket(c, FIONBIO, &blocking);
        accepted_(intptr_t(c));
      }
    }
  }
  SOCKET s_;
  WSAEVENT ready_;
  HANDLE stop_;
  std::function<void(intptr_t)> accepted_;
  std::thread thread_;
};
}  // namespace

Result<std::unique_ptr<AcceptThread>> acceptOnThread(intptr_t listener, std::function<void(intptr_t)> accepted) {
  SOCKET s = SOCKET(listener);
  WSAEVENT ready = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return lastError("accept event");
  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) {
    WSACloseEvent(ready);
    return lastError("stop event");
  }
  if (WSAEventSelect(s, ready, FD_ACCEPT) != 0) {
    auto err = std::unexpected(Error{winMessage(DWORD(WSAGetLastError()))});
    WSACloseEvent(ready);
    CloseHandle(stopEvent);
    return err;
  }
  try {
    return std::unique_ptr<AcceptThread>(std::make_unique<EventAcceptThread>(s, ready, stopEvent, std::move(accepted)));
  } catch (const std::system_error& e) {
    WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(ready);
    CloseHandle(stopEvent);
    return fail(std::string("accept thread: ") + e.what());
  }
}
