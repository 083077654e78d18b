#pragma once
// What a server hands to the updater it starts, and the updater to the server it starts (the
// new version, or the old one put back): the listening sockets, so that the port is never
// free between the two and no other program can take it, and the update token that the app's
// open page holds, with which the next server proves to that page that it is this install's.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

struct serverHandover {
  std::vector<intptr_t> listeners;  // as this process has them
  std::string pageToken;            // empty: none
};

// What this process's starter handed to it. The variables that carried it are cleared, so
// that the programs this process starts see nothing of it.
serverHandover takeHandover();
// startDetached that hands `h` on to the program; gives its process id.
Result<long long> startHandingOver(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                        const serverHandover& h);
// The server's answer to a page's challenge: HMAC-SHA256 of the challenge under the page's
// token, in hex. Only a holder of that token can give it.
std::string pageProof(const std::string& pageToken, const std::string& challenge);
