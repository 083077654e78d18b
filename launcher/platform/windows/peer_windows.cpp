// The same-user check of loopback connections on Windows: the system's TCP table names the
// process owning the peer's end, and that process's token names its user.
#include "platform/windows/peer_windows.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace {
// The connection table of one address family with the owning process of each row.
std::vector<char> tcpTable(ULONG family) {
  std::vector<char> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {  // the table may grow between the calls
    DWORD r = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                  TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

// Pid 0 is no process: the system does not know the owner (Wine, for one, names none).
std::optional<uint32_t> owner(DWORD pid) { return pid ? std::optional<uint32_t>(pid) : std::nullopt; }

// The row whose local end is `src` and remote end `dst`.
std::optional<uint32_t> ownerOf(const sockaddr_storage& src, const sockaddr_storage& dst) {
  if (src.ss_family == AF_INET) {
    auto& s = reinterpret_cast<const sockaddr_in&>(src);
    auto& d = reinterpret_cast<const sockaddr_in&>(dst);
    std::vector<char> buf = tcpTable(AF_INET);
    if (buf.empty()) return std::nullopt;
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = t->table[i];
      // Ports are in network order in the low 16 bits.
      if (r.dwLocalAddr == s.sin_addr.s_addr && u_short(r.dwLocalPort) == s.sin_port &&
          r.dwRemoteAddr == d.sin_addr.s_addr && u_short(r.dwRemotePort) == d.sin_port)
        return owner(r.dwOwningPid);
    }
  } else if (src.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<const sockaddr_in6&>(src);
    auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
    std::vector<char> buf = tcpTable(AF_INET6);
    if (buf.empty()) return std::nullopt;
    auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, &s.sin6_addr, 16) == 0 && u_short(r.dwLocalPort) == s.sin6_port &&
          std::memcmp(r.ucRemoteAddr, &d.sin6_addr, 16) == 0 && u_short(r.dwRemotePort) == d.sin6_port)
        return owner(r.dwOwningPid);
    }
  }
  return std::nullopt;
}

// The user SID in a process token, as bytes; `error` receives the reason when the token
// cannot be read.
std::optional<std::vector<char>> tokenUser(HANDLE process, DWORD* error = nullptr) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    if (error) *error = GetLastError();
    return std::nullopt;
  }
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

std::optional<uint32_t> tcpPeerPid(uintptr_t socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  sockaddr_storage local{}, remote{};
  int localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return std::nullopt;
  if (local.ss_family != remote.ss_family) return std::nullopt;
  // The peer's end runs the other way: its local address is our remote one.
  return ownerOf(remote, local);
}

std::optional<bool> processOfSameUser(uint32_t pid) {
  if (pid == GetCurrentProcessId()) return true;
  auto mine = tokenUser(GetCurrentProcess());
  if (!mine) return std::nullopt;
  DWORD error = 0;
  if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    Handle process(h);
    if (auto theirs = tokenUser(h, &error))
      return EqualSid(reinterpret_cast<PSID>(theirs->data()), reinterpret_cast<PSID>(mine->data())) != FALSE;
  } else {
    error = GetLastError();
  }
  // A process of this user can be opened and its token read, apart from protected and some
  // sandboxed ones; the session tells those apart from other users' and the system's
  // processes, which live in sessions of their own.
  if (error != ERROR_ACCESS_DENIED) return std::nullopt;
  DWORD theirSession = 0, mySession = 0;
  if (!ProcessIdToSessionId(pid, &theirSession) || !ProcessIdToSessionId(GetCurrentProcessId(), &mySession))
    return std::nullopt;
  return theirSession == mySession;
}

// Only a lookup that names another user refuses. When the table or the process cannot tell
// (the peer already gone), the connection is allowed: refusing would lock the owner out of
// their own app on such systems, and the request gate still stands behind.
bool peerSameUser(intptr_t nativeSocket) {
  auto pid = tcpPeerPid(static_cast<uintptr_t>(nativeSocket));
  if (!pid) return true;
  return processOfSameUser(*pid).value_or(true);
}
