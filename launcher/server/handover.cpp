/*
 * Passes listening sockets and the page token to a started process through environment variables.
 * startHandingOver sets them for the child, takeHandover reads them there, and pageProof answers a
 * challenge with the token.
 */
#include "server/handover.hpp"

#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/strings.hpp"

namespace {
// Both are read only by this program's own processes: another user cannot read a process's
// environment.
std::string socketsVar() { return productEnvName("_HANDED_SOCKETS"); }
std::string tokenVar() { return productEnvName("_PAGE_TOKEN"); }
}  // namespace

serverHandover takeHandover() {
  serverHandover h;
  // Parts that are not numbers, or are negative, are dropped: "5,x,-1,7" gives 5 and 7.
  for (const std::string& part : splitOn(getEnv(socketsVar().c_str()), ','))
    if (auto n = parseInt(part); n && *n >= 0) h.listeners.push_back(intptr_t(*n));
  h.pageToken = getEnv(tokenVar().c_str());
  // Clearing must follow both reads; a second takeHandover finds nothing.
  unsetEnv(socketsVar());
  unsetEnv(tokenVar());
  return h;
}

Result<long long> startHandingOver(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                        const serverHandover& h) {
  std::string numbers;
  // The text holds the numbers as the child will have them, while the call below takes this
  // process's own.
  for (intptr_t n : socketsInChild(h.listeners)) numbers += (numbers.empty() ? "" : ",") + std::to_string(n);
  return startDetachedWith(program, args, workDir, h.listeners, {{socketsVar(), numbers}, {tokenVar(), h.pageToken}});
}

std::string pageProof(const std::string& pageToken, const std::string& challenge) {
  return hexEncode(hmacSha256(pageToken, challenge));
}
