#pragma once
// The link between the two apps: every /__link/ route of one side, as a plain function of
// the path and the request body, with the server's parts it needs handed in.
#include <chrono>
#include <functional>
#include <string>

#include "core/file_log.hpp"
#include "integrity/integrity.hpp"
#include "link/link_config.hpp"
#include "link/other_install.hpp"
#include "platform/platform.hpp"

inline constexpr size_t kLinkBodyLimit = 8388608;
// The most read of an item file: the sealed record of the largest body, with room to spare.
inline constexpr size_t kLinkItemLimit = kLinkBodyLimit + 4096;

struct linkContext {
  std::string root;        // the own app folder
  std::string productKey;  // the own product key; it decides the side
  std::function<integrityResult()> ownCheck;  // the own install's current check result
  otherInstallCache* others = nullptr;        // the other install's cached check
  std::function<PickedFolder(const std::string& title, const std::string& start)> pick;
  fileLog log;
  std::function<void()> lockWaiting;  // runs each time a writer of the request finds its lock held (tests)
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;  // Find's deadline
};

struct linkReply {
  int status = 200;
  std::string body;    // JSON text, or the plain text of a route that does not exist
  bool plain = false;  // text/plain
};

// The members of a link request body; missing or undecodable members stay empty.
struct linkBody {
  std::string name, prefix, path, label;
  std::string data;  // the exact JSON text of `data`; empty when absent
  bool shareUsers = false;
  bool undecodable = false;  // not empty and not a JSON object: every member is empty
};
linkBody decodeLinkBody(const std::string& body);

// Answers one /__link/ request whose body was read within kLinkBodyLimit.
linkReply handleLinkRequest(const linkContext& ctx, const std::string& path, const std::string& body);

// The Orvella+ installs that the stock-keeping side can find from its own folder: the hint,
// then the own folder's parent, grandparent and great-grandparent with their sub-folders.
// Whatever lies around (others may plant folders there), the search checks at most
// kFindChecks installs and starts no candidate after kFindTime: what is left is not looked at.
inline constexpr size_t kFindChecks = 16;
inline constexpr std::chrono::seconds kFindTime{3};
json::array findOrvella(const linkContext& ctx, const std::string& hint);

// Item names: 1 to 91 of a-z, 0-9 and "-", not beginning with "-".
bool validItemName(const std::string& name);

// Fixed texts both builds share: the additional data in front of an item's name, and the
// text in front of a page's label for a derived secret.
inline constexpr std::string_view kItemBinding = "kelvaro-link-item";            // 17 bytes
inline constexpr std::string_view kSecretDerivation = "kelvaro-link-page-secret";  // 24 bytes

// The item routes (put, get, list, secret and any other path) once the pairing routes and
// the install gate have passed the request on.
struct linkState {
  std::optional<linkCfg> cfg;
  std::string linkDir, otherRoot;
};
linkReply handleLinkItem(const linkContext& ctx, const linkState& st, const std::string& path, const linkBody& body);

// Reply helpers of the link routes.
linkReply linkJSON(int status, const json::value& v);
linkReply linkRefusal(int status, const std::string& error);
