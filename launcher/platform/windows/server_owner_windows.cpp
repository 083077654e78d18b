// The client side of the same-user check on Windows: who holds the server end of a loopback
// connection that this process made, from the system's TCP tables.
//
// Windows names the owning process of every row: a connection still in the accept queue has
// a row of its own (named after the listener's process, or not yet named), and the listener
// that takes it always names its process. Wine 8 names a row only while a Windows process
// holds that socket's descriptor itself, which it seldom does: the server end, before and
// after the accept, and the listeners show no owner (pid 0). So the server end's row decides
// when it names a process, else the listeners that take connections to the server's address;
// listeners that all name none are a system that names no owners.
#include <windows.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "platform/windows/peer_windows.hpp"

PeerVerdict serverVerdict(const std::optional<ServerEndLookup>& lookup,
                          const std::function<std::optional<bool>(uint32_t)>& sameUser) {
  if (!lookup) return PeerVerdict::undecided;  // a table read that failed: look again
  auto ours = [&](uint32_t pid) { return sameUser(pid).value_or(false); };
  if (lookup->end.found && lookup->end.pid != 0)
    return ours(lookup->end.pid) ? PeerVerdict::sameUser : PeerVerdict::refused;
  const auto& l = lookup->listeners;
  bool named = std::any_of(l.begin(), l.end(), [](uint32_t pid) { return pid != 0; });
  if (named) {
    // Every listener that could take the connection must be this user's.
    bool all = std::all_of(l.begin(), l.end(), [&](uint32_t pid) { return pid != 0 && ours(pid); });
    return all ? PeerVerdict::sameUser : PeerVerdict::refused;
  }
  if (!l.empty()) return PeerVerdict::ownersUnnamed;
  // No listener (closed after the accept): only the connection's rows are left. Where the
  // system names our own end, the server's end is still to be named.
  return lookup->end.ownEndNamed ? PeerVerdict::undecided : PeerVerdict::ownersUnnamed;
}

std::optional<ServerEndLookup> tcpServerOwner(uintptr_t socket) {
  auto e = socketEnds(socket);
  if (!e) return std::nullopt;
  ULONG family = e->local.ss_family;
  // The server's end runs the other way: its local address is our remote one.
  auto end = findTcpOwner(tcpTable(family, TCP_TABLE_OWNER_PID_CONNECTIONS), e->remote, e->local);
  if (!end) return std::nullopt;
  ServerEndLookup found{*end, {}};
  if (end->found && end->pid != 0) return found;  // the row decides: no second table
  auto listeners = listenerOwners(tcpTable(family, TCP_TABLE_OWNER_PID_LISTENER), e->remote);
  if (!listeners) return std::nullopt;
  found.listeners = std::move(*listeners);
  return found;
}

bool serverSameUser(intptr_t nativeSocket, std::chrono::milliseconds wait) {
  auto look = [&] { return serverVerdict(tcpServerOwner(static_cast<uintptr_t>(nativeSocket)), processOfSameUser); };
  return lookUntilDecided(look, wait) != PeerVerdict::refused;
}
