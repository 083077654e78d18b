#pragma once
// Who is on the other end of a loopback TCP connection on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// What a TCP connection table (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_CONNECTIONS) says about
// one end of a connection.
struct TcpTableOwner {
  bool found = false;        // a row has exactly these local and remote ends
  uint32_t pid = 0;          // that row's owning process (0: none named)
  bool ownEndNamed = false;  // the row of the connection's other end names an owning process
};

// Looks up the row whose local end is `src` and remote end `dst` in a table of their address
// family (IPv4: MIB_TCPTABLE_OWNER_PID, IPv6: MIB_TCP6TABLE_OWNER_PID, as raw bytes), and the
// row of the same connection's other end (local `dst`, remote `src`). None when the table is
// too short for what it claims or the family is neither.
std::optional<TcpTableOwner> findTcpOwner(const std::vector<char>& table, const sockaddr_storage& src,
                                          const sockaddr_storage& dst);

// What becomes of a connection: let in as this user's, let in unchecked because the system
// names no owner of this server's own open end (Wine keeps sockets in its server process), or
// refused.
enum class PeerVerdict { sameUser, ownersUnnamed, refused };

// The verdict for a lookup of the peer's end (none: no table or no endpoints), where
// `sameUser` tells whether a process belongs to this user (none: it cannot be found out).
// Only a peer shown to be this user's is let in; an owner that cannot be looked up is refused.
PeerVerdict peerVerdict(const std::optional<TcpTableOwner>& lookup,
                        const std::function<std::optional<bool>(uint32_t)>& sameUser);

// The peer end's row of this connected TCP socket (IPv4 or IPv6) in the system's table.
std::optional<TcpTableOwner> tcpPeerOwner(uintptr_t socket);

// Whether the process belongs to the user running this one, by the user SIDs of the two
// tokens. None when the process or its token may not be opened (another user's process, a
// protected one, one that is gone).
std::optional<bool> processOfSameUser(uint32_t pid);
