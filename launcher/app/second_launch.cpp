#include "app/second_launch.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "app/launch.hpp"
#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/open_url.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "splash/app_window.hpp"
#include "splash/brand.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
Result<httpReply> instanceInfoReply(int port, bool* othersSocket = nullptr) {
  return loopbackRequest(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}}, "", 1500ms, othersSocket);
}

double beatAgoOf(const Result<httpReply>& reply) {
  if (!reply) return -1;
  auto v = jsonParse(reply->body);
  if (!v) return -1;
  if (!v->is_object()) return -1;
  const json::value* age = jfind(v->as_object(), "beatAgo");
  if (!age) return 0;
  return age->is_number() ? age->to_number<double>() : -1;
}
}  // namespace

double windowBeatAgo(int port) { return beatAgoOf(instanceInfoReply(port)); }

bool otherFolder(int port, const std::string& appFolder) {
  auto reply = instanceInfoReply(port);
  if (!reply || reply->status != 200) return false;
  std::string root;
  if (auto v = jsonParse(reply->body); v && v->is_object()) root = jstring(v->as_object(), "root").value_or("");
  if (root.empty()) return false;
  return !sameInstall(root, appFolder);
}

Result<json::object> askRunningOpen(int port, const std::string& hash) {
  std::string body = jsonWrite(json::object{{"hash", hash}});
  auto reply = loopbackRequest(port, "POST", "/__open/item",
                               {{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"Content-Type", "text/plain"}},
                               body, 4000ms);
  if (!reply) return std::unexpected(reply.error());
  auto v = jsonParse(reply->body);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return json::object{};  // null decodes into an empty table
  if (!v->is_object()) return fail("the server's reply is not a JSON object");
  return v->as_object();
}

namespace {
std::string ownWindowsPath(const std::string& stateFolder, const std::string& appFolder) {
  return joinPath(stateFolder, "windows-" + instanceHash(appFolder) + ".txt");
}

std::set<uint32_t> windowIds(const std::map<uint32_t, std::string>& windows) {
  std::set<uint32_t> ids;
  for (const auto& [id, title] : windows) ids.insert(id);
  return ids;
}

void recordOwnWindows(const std::string& stateFolder, const std::string& appFolder, const std::set<uint32_t>& opened,
                      const std::map<uint32_t, std::string>& windows) {
  std::set<uint32_t> keep = opened;
  for (uint32_t id : readOwnWindows(stateFolder, appFolder))
    if (windows.contains(id)) keep.insert(id);
  std::string text;
  for (uint32_t id : keep) text += std::to_string(id) + "\n";
  (void)writeFileMode(ownWindowsPath(stateFolder, appFolder), text, 0600, false);
}

// Opens the app and, on a desktop, waits up to 20 s for the new window to record it.
void openAndRecord(const std::string& appFolder, const std::string& stateFolder, const std::string& url,
                   const std::vector<std::string>& titles, const fileLog& log) {
  std::set<uint32_t> before = windowIds(desktopWindows(titles));
  std::unique_ptr<WatchedProgram> browser;
  std::string opened = openApp(appFolder, freshURL(url), log, &browser);
  if (opened == "off" || opened == "none") return;
#ifndef _WIN32
  if (getEnv("DISPLAY").empty()) return;  // no desktop whose windows could be watched
#endif
  recordNewWindows(stateFolder, appFolder, titles, before, browser.get(), std::chrono::steady_clock::now() + 20s);
}
}  // namespace

std::set<uint32_t> readOwnWindows(const std::string& stateFolder, const std::string& appFolder) {
  std::set<uint32_t> ids;
  auto text = readRegularFile(ownWindowsPath(stateFolder, appFolder), 64 * 1024);
  if (!text) return ids;
  for (const std::string& line : splitOn(*text, '\n'))
    if (auto n = parseInt(trimSpace(line)); n && *n >= 0 && *n <= UINT32_MAX) ids.insert(uint32_t(*n));
  return ids;
}

void recordNewWindows(const std::string& stateFolder, const std::string& appFolder,
                      const std::vector<std::string>& titles, const std::set<uint32_t>& before,
                      const WatchedProgram* browser, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto windows = desktopWindows(titles);
    if (auto fresh = newAppWindows(windows, titles, before); !fresh.empty()) {
      recordOwnWindows(stateFolder, appFolder, fresh, windows);
      return;
    }
    if (auto code = browser ? browser->exitCode() : std::nullopt; code && *code != 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(200ms);
  }
}

namespace {
// A server that holds the lock and does not answer may be draining its last requests: true
// when it lets go of the lock within a few seconds.
bool serverEnds(const std::string& appFolder, const InstallConfig& cfg) {
  for (auto until = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(100ms)) {
    if (!runningInstance(appFolder, cfg).running) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}
}  // namespace

std::optional<int> secondLaunch(const std::string& appFolder, const fileLog& log, const InstallConfig& cfg,
                                const instanceInfo& record) {
  int port = validPort(record.Port) ? int(record.Port) : cfg.Port;
  std::string state = stateDir(cfg.State);
  std::string url = appURL(state, port);
  bool othersSocket = false;
  auto info = instanceInfoReply(port, &othersSocket);
  // No answer, or one the owner check refused: a server that drains its last requests after
  // a stop closes new connections at once, which looks the same to the check. When this
  // install's server then ends, the start goes on as a plain launch, whose own checks find
  // whatever holds the port.
  if (!info && serverEnds(appFolder, cfg)) return std::nullopt;
  // Another user's program answers on the port while the lock stays held: a browser sent
  // there would get that program's pages at the app's address.
  if (othersSocket) return reportBusyPort(cfg, port, log);
  double age = beatAgoOf(info);
  splashBrand brand = loadBrand(appFolder, cfg);
  std::vector<std::string> titles = focusMatch(brand.Company, cfg.Name, port);
  if (!windowLive(age, beatStale())) {
    log.Printf("second launch: already running on port %d, no open window (last check-in %.0fs ago) - opening one",
               port, age);
    openAndRecord(appFolder, state, withHash(url, openHash), titles, log);
    return 0;
  }
  if (!openHash.empty()) {
    auto answer = askRunningOpen(port, openHash);
    log.Printf("second launch: open %s: %v", openHash, answer ? jsonWrite(*answer) : answer.error().text);
  }
  // Only a window that this install's launches opened: another install's window carries the
  // same name in its title. A window that can't be told to be ours gets a new one beside it.
  if (focusAppWindowAmong(titles, readOwnWindows(state, appFolder))) {
    log.Printf("second launch: running on port %d (window checked in %.0fs ago) - brought its own window forward", port,
               age);
  } else {
    log.Printf("second launch: running on port %d (window checked in %.0fs ago) - its window wasn't found, opening %s",
               port, age, url);
    openAndRecord(appFolder, state, url, titles, log);
  }
  return 0;
}
