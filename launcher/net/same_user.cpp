#include "net/same_user.hpp"

#include "platform/platform.hpp"

decltype(HttpServerOptions::acceptFilter) sameUserOnly(std::function<void(const std::string&)> log) {
  return [log = std::move(log)](intptr_t sock, const NetEndpoint&, const NetEndpoint& remote) {
    bool same = peerSameUser(sock, log);
    if (!same && log)
      log("refused a connection not shown to come from this user (port " + std::to_string(remote.port) + ")");
    return same;
  };
}
