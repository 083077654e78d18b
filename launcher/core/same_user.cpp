/*
 * Builds an accept filter that returns what peerSameUser says of the socket and, if given a log
 * function, reports each refusal with the remote port.
 */
#include "core/same_user.hpp"

#include "platform/platform.hpp"

decltype(HttpServerOptions::acceptFilter) sameUserOnly(std::function<void(const std::string&)> log) {
  return [log = std::move(log)](intptr_t sock, const NetEndpoint&, const NetEndpoint& remote) {
    bool same = peerSameUser(sock);
    if (!same && log) log("refused a connection from another user (port " + std::to_string(remote.port) + ")");
    return same;
  };
}
