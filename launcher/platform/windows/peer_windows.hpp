#pragma once
// Who is on the other end of a loopback TCP connection on Windows.
#include <cstdint>
#include <optional>

// The id of the process that owns the peer's end of this connected TCP socket (IPv4 or
// IPv6), from the system's TCP connection table; none when the table does not tell.
std::optional<uint32_t> tcpPeerPid(uintptr_t socket);

// Whether the process belongs to the user running this one: by the user SIDs of the two
// tokens; where the other process may not be opened, by the log-on session (another user's
// and the system's processes live in other sessions). None when it cannot be found out.
std::optional<bool> processOfSameUser(uint32_t pid);
