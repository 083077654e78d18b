#pragma once
// Who is on the other end of a loopback TCP connection on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <chrono>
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

// The owning processes (0: none named) of the listeners in a listener table
// (TCP_TABLE_OWNER_PID_LISTENER, as raw bytes) that take connections to `at`: those bound to
// exactly its address and port, or where there are none, those bound to the wildcard address
// of its family on its port (a listener on a specific address comes before the wildcard one).
// None when the table is too short for what it claims or the family is neither.
std::optional<std::vector<uint32_t>> listenerOwners(const std::vector<char>& table, const sockaddr_storage& at);

// One of the system's TCP tables (GetExtendedTcpTable) of an address family, with the owning
// process of each row; empty when it cannot be read.
std::vector<char> tcpTable(ULONG family, TCP_TABLE_CLASS which);

// What becomes of a connection: let in as this user's, let in unchecked because the system
// names no owner of this server's own open end (Wine keeps sockets in its server process),
// refused, or not known yet (the tables may tell when looked at again).
enum class PeerVerdict { sameUser, ownersUnnamed, refused, undecided };

// The verdict for a lookup of the peer's end (none: no table or no endpoints), where
// `sameUser` tells whether a process belongs to this user (none: it cannot be found out).
// Only a peer shown to be this user's is let in; an owner that cannot be looked up is refused.
PeerVerdict peerVerdict(const std::optional<TcpTableOwner>& lookup,
                        const std::function<std::optional<bool>(uint32_t)>& sameUser);

// The two ends of a connected TCP socket, of one address family; none otherwise.
struct SocketEnds {
  sockaddr_storage local, remote;
};
std::optional<SocketEnds> socketEnds(uintptr_t socket);

// The peer end's row of this connected TCP socket (IPv4 or IPv6) in the system's table.
std::optional<TcpTableOwner> tcpPeerOwner(uintptr_t socket);

// What the tables say about the server end of a connection that this process made.
struct ServerEndLookup {
  TcpTableOwner end;               // the server end's row; ownEndNamed: this process's own end's row
  std::vector<uint32_t> listeners;  // listenerOwners of the server's address (read only while `end` names no owner)
};

// The verdict on the server end of a connection this process made (none: a table or an
// endpoint could not be read).
PeerVerdict serverVerdict(const std::optional<ServerEndLookup>& lookup,
                          const std::function<std::optional<bool>(uint32_t)>& sameUser);

// The server end's row of this connected TCP socket and, where that row names no owner, the
// listeners of the server's address.
std::optional<ServerEndLookup> tcpServerOwner(uintptr_t socket);

// `look` again, a little later each time, while it is undecided and `wait` has not passed;
// still undecided then: refused.
PeerVerdict lookUntilDecided(const std::function<PeerVerdict()>& look, std::chrono::milliseconds wait);

// Whether the process belongs to the user running this one, by the user SIDs of the two
// tokens. None when the process or its token may not be opened (another user's process, a
// protected one, one that is gone).
std::optional<bool> processOfSameUser(uint32_t pid);
