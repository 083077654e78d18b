#include "app/second_launch.hpp"

#include <chrono>

#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/open_url.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "splash/brand.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
Result<httpReply> instanceInfoReply(int port) {
  return loopbackRequest(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}}, "", 1500ms);
}

std::string comparable(const std::string& path) {
#ifdef _WIN32
  return toLower(cleanPath(path));
#else
  return cleanPath(path);
#endif
}
}  // namespace

double windowBeatAgo(int port) {
  auto reply = instanceInfoReply(port);
  if (!reply) return -1;
  auto v = jsonParse(reply->body);
  if (!v) return -1;
  if (!v->is_object()) return -1;
  const json::value* age = jfind(v->as_object(), "beatAgo");
  if (!age) return 0;
  return age->is_number() ? age->to_number<double>() : -1;
}

bool otherFolder(int port, const std::string& appFolder) {
  auto reply = instanceInfoReply(port);
  if (!reply || reply->status != 200) return false;
  std::string root;
  if (auto v = jsonParse(reply->body); v && v->is_object()) root = jstring(v->as_object(), "root").value_or("");
  if (root.empty()) return false;
  return comparable(root) != comparable(appFolder);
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

int secondLaunch(const std::string& appFolder, const fileLog& log, const InstallConfig& cfg,
                 const instanceInfo& record) {
  int port = validPort(record.Port) ? int(record.Port) : cfg.Port;
  std::string url = appURL(stateDir(cfg.State), port);
  double age = windowBeatAgo(port);
  splashBrand brand = loadBrand(appFolder, cfg);
  if (!windowLive(age, beatStale())) {
    log.Printf("second launch: already running on port %d, no open window (last check-in %.0fs ago) - opening one",
               port, age);
    openApp(appFolder, withHash(url, openHash), log);
    return 0;
  }
  if (!openHash.empty()) {
    auto answer = askRunningOpen(port, openHash);
    log.Printf("second launch: open %s: %v", openHash, answer ? jsonWrite(*answer) : answer.error().text);
  }
  if (focusAppWindow(focusMatch(brand.Company, cfg.Name, port))) {
    log.Printf("second launch: running on port %d (window checked in %.0fs ago) - brought its own window forward", port,
               age);
  } else {
    log.Printf("second launch: running on port %d (window checked in %.0fs ago) - its window wasn't found, opening %s",
               port, age, url);
    openApp(appFolder, url, log);
  }
  return 0;
}
