// The alert settings' secret on Linux: in the desktop's Secret Service keyring through
// secret-tool, the file then holding only a marker; without a usable keyring the text
// itself in a file that only this user can read. A file holding the keychain marker of a
// macOS install is read and cleared through the macOS security program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/secret_linux.hpp"
#include "platform/linux/unix_util.hpp"
#include "product/product.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
const char* const kSecurityProgram = "/usr/bin/security";

std::string itemLabel(const std::string& account) {
  return std::string(product().camelName) + " " + account + " alert config";
}

// Whole-file replacement through a sibling temporary file created with mode 0600, so the
// file has that mode whatever rights an earlier one had, and is never seen half written.
Status writePrivate(const std::string& path, const std::string& bytes) {
  auto failed = [&](int err) { return fail(strf("Couldn't write %s (%s).", path, std::strerror(err))); };
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  fchmod(fd, 0600);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += size_t(n);
  }
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return failed(err);
  }
  (void)syncDir(parentDir(path));
  return {};
}

// Runs a keyring program; the text of its failure (not found, a time-out, a non-zero exit).
Result<std::string> runKeyring(const std::string& program, const std::string& shown,
                               const std::vector<std::string>& args, const std::string& input,
                               std::chrono::milliseconds timeout) {
  if (program.empty()) return fail(shown + " is not installed, so the keyring can't be reached.");
  auto r = runTimed(program, args, input, timeout);
  if (!r) return fail(strf("%s couldn't be started (%s).", shown, r.error().text));
  if (r->timedOut)
    return fail(strf("%s did not answer within %d seconds (is the keyring locked?).", shown,
                     int(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  if (r->exitCode != 0) return fail(strf("%s failed (exit status %d).", shown, r->exitCode));
  return r->output;
}

std::string secretTool() { return lookPathAny({"secret-tool"}); }
}  // namespace

ProtectSaved protectSaveTimed(const std::string& path, const std::string& account, const std::string& text,
                              std::chrono::milliseconds timeout) {
  std::string tool = secretTool();
  if (!tool.empty()) {
    auto stored = runKeyring(tool, "secret-tool",
                             {"store", "--label=" + itemLabel(account), "service", product().key, "account", account},
                             text, timeout);
    if (stored) {
      Status w = writePrivate(path, kSecretServiceMarker);
      return {"Secret Service keyring", w ? std::nullopt : std::optional<Error>(w.error())};
    }
  }
  Status w = writePrivate(path, text);
  return {"file readable only by this user (no keyring found)", w ? std::nullopt : std::optional<Error>(w.error())};
}

Result<std::string> protectLoadTimed(const std::string& path, const std::string& account,
                                     std::chrono::milliseconds timeout) {
  auto content = readRegularFile(path);
  if (!content) return std::string();
  Result<std::string> out;
  if (*content == kKeychainMarker)
    out = runKeyring(fileExists(kSecurityProgram) ? kSecurityProgram : "", kSecurityProgram,
                     {"find-generic-password", "-s", itemLabel(account), "-a", "alert-config", "-w"}, "", timeout);
  else if (*content == kSecretServiceMarker)
    out = runKeyring(secretTool(), "secret-tool", {"lookup", "service", product().key, "account", account}, "",
                     timeout);
  else
    return trimSpace(*content);
  if (!out) return out;
  return trimSpace(*out);
}

void protectClearTimed(const std::string& path, const std::string& account, std::chrono::milliseconds timeout) {
  if (auto content = readRegularFile(path)) {
    if (*content == kKeychainMarker && fileExists(kSecurityProgram))
      (void)runKeyring(kSecurityProgram, kSecurityProgram,
                       {"delete-generic-password", "-s", itemLabel(account), "-a", "alert-config"}, "", timeout);
    else if (*content == kSecretServiceMarker)
      (void)runKeyring(secretTool(), "secret-tool", {"clear", "service", product().key, "account", account}, "",
                       timeout);
  }
  unlink(path.c_str());
}

bool protectHeldByStore(const std::string& path) {
  auto content = readRegularFile(path);
  return content && (*content == kSecretServiceMarker || *content == kKeychainMarker);
}

ProtectSaved protectSave(const std::string& path, const std::string& account, const std::string& text) {
  return protectSaveTimed(path, account, text, kSecretToolTimeout);
}
Result<std::string> protectLoad(const std::string& path, const std::string& account) {
  return protectLoadTimed(path, account, kSecretToolTimeout);
}
void protectClear(const std::string& path, const std::string& account) {
  protectClearTimed(path, account, kSecretToolTimeout);
}
