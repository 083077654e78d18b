#pragma once
// Shared by both platform sides, included after their socket headers: whether a socket's own
// address (getsockname) is the loopback address ("127.0.0.1" or "::1") and port.
#include <string>

template <class Storage>
bool isLoopbackEnd(const Storage& ss, const std::string& address, int port) {
  if (address == "127.0.0.1" && ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return a->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(a->sin_port) == port;
  }
  if (address == "::1" && ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) && ntohs(a->sin6_port) == port;
  }
  return false;
}
