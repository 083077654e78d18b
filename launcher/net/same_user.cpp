/*
 * Hooks a same-user check into a server's options: peerSameUser decides from the socket alone, and
 * refusals are logged separately.
 */
#include "net/same_user.hpp"

#include "platform/platform.hpp"
#include "util/format.hpp"

void sameUserOnly(HttpServerOptions& options, std::function<void(const std::string&)> log) {
  options.acceptFilter = [log](intptr_t sock, const NetEndpoint&, const NetEndpoint&) {
    return peerSameUser(sock, log);
  };
  // Without a log the filter still stands; only the refusal reports are left out, since calling an
  // empty std::function throws.
  if (!log) return;
  options.onRefused = [log](uint64_t closed, const NetEndpoint& latest) {
    log(closed == 1 ? strf("refused a connection not shown to come from this user (port %d)", latest.port)
                    : strf("refused %d more connections not shown to come from this user (the latest from port %d)",
                           closed, latest.port));
  };
}
