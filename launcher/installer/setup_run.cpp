#include "installer/setup_run.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "core/browser.hpp"
#include "core/file_log.hpp"
#include "installer/install_page.hpp"
#include "net/http_server.hpp"
#include "net/same_user.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "shortcuts/shortcut_cmd.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
constexpr size_t kInstallBodyLimit = 65536;
// Held locked by the installer for its life, in its temporary folder.
constexpr const char* kLockName = "setup.lock";

std::string tempPrefix() { return std::string(product().key) + "-setup-"; }

// A killed installer leaves its temporary folder behind. A running one holds the lock file in
// its own from the folder's making, so a folder whose lock can be taken belongs to no running
// installer. Folders without the lock file, another user's, and links, are left alone.
void removeStaleFolders() {
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(tempDir()), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!startsWith(u8(it->path().filename()), tempPrefix()) || it->symlink_status(ec2).type() != fs::file_type::directory)
      continue;
    LockAttempt held = lockMadeFolder(u8(it->path()), kLockName);
    if (!held.acquired) continue;
    unlockFile(*held.file);
    fs::remove_all(it->path(), ec2);
  }
}

// The first value put in ends the installer; later ones are never taken.
class ResultSlot {
 public:
  void put(int code) {
    std::lock_guard<std::mutex> g(mu_);
    if (!code_) code_ = code;
    cv_.notify_all();
  }
  int take() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return code_.has_value(); });
    return *code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

// The installer's page sends its values as browsers do: read leniently, parameter by parameter.
std::string pageValue(std::string_view query, std::string_view key) { return queryValue(query, key, true).value_or(""); }

HttpResponse reply(int status, const std::string& type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.add("Content-Type", type);
  r.headers.add("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}
HttpResponse jsonReply(const json::object& o) { return reply(200, "application/json", jsonWrite(o) + "\n"); }
HttpResponse notAllowed() { return reply(403, "text/plain; charset=utf-8", "Not allowed"); }

// The silence after which the installer ends; tests shorten it.
std::chrono::seconds silenceLimit() {
  auto v = parseInt(getEnv(productEnvName("_SETUP_SILENCE").c_str()));
  return v && *v > 0 ? std::chrono::seconds(*v) : 180s;
}

class Installer {
 public:
  explicit Installer(setupSource src) : src_(std::move(src)) {}
  int run();

 private:
  HttpResponse handle(HttpRequest& req);
  HttpResponse route(HttpRequest& req, std::string_view rest);
  HttpResponse install(HttpRequest& req);
  void alive() {
    std::lock_guard<std::mutex> g(lifeMu_);
    life_ = Clock::now();
  }
  Clock::duration silence() {
    std::lock_guard<std::mutex> g(lifeMu_);
    return Clock::now() - life_;
  }

  setupSource src_;
  std::string token_ = randHex(16), host_, installDir_ = defaultInstallDir();
  // Installs run one at a time, and after one succeeded no other is made: the app starts from
  // that one.
  std::mutex installMu_;
  std::string installed_;
  std::mutex lifeMu_;
  Clock::time_point life_ = Clock::now();
  ResultSlot result_;
};

HttpResponse Installer::handle(HttpRequest& req) {
  std::string_view path = req.path();
  std::string prefix = "/" + token_ + "/";
  if (!startsWith(path, prefix)) return reply(404, "text/plain; charset=utf-8", "Not found");
  if (req.headers.get("Host") != host_) return notAllowed();
  if (req.method == "POST" && req.headers.get("X-Setup") != token_) return notAllowed();
  alive();
  return route(req, path.substr(prefix.size()));
}

HttpResponse Installer::route(HttpRequest& req, std::string_view rest) {
  std::string q(req.query());
  if (rest == "info") {
    return jsonReply({{"os", kNativeStyle == PathStyle::windows ? "windows" : "linux"},
                      {"install", installDir_},
                      {"data", joinPath(installDir_, "Data")},
                      {"token", token_},
                      {"sep", std::string(1, kNativeStyle == PathStyle::windows ? '\\' : '/')}});
  }
  if (rest == "beat") return jsonReply({{"ok", true}});
  if (rest == "pick") {
    PickedFolder p = pickFolder(pageValue(q, "title"), pageValue(q, "start"));
    if (p.error) return jsonReply({{"ok", false}, {"error", p.error->text}});
    return jsonReply({{"ok", !p.folder.empty()}, {"path", p.folder}});
  }
  if (rest == "norm") {
    auto dir = normInstallDir(pageValue(q, "path"));
    if (!dir) return jsonReply({{"ok", false}, {"error", dir.error().text}});
    json::object o{{"ok", true}, {"path", *dir}, {"data", joinPath(*dir, "Data")}};
    Status s = checkTarget(*dir);
    if (s) s = checkSource(src_, *dir);
    if (!s) o["warn"] = s.error().text;
    return jsonReply(o);
  }
  if (rest == "install") return install(req);
  if (rest == "cancel") {
    HttpResponse r = jsonReply({{"ok", true}});
    r.afterSent = [this] {
      std::this_thread::sleep_for(300ms);
      result_.put(2);
    };
    return r;
  }
  return reply(200, "text/html; charset=utf-8", installPage());
}

HttpResponse Installer::install(HttpRequest& req) {
  if (req.method != "POST") return reply(405, "text/plain; charset=utf-8", "POST");
  auto body = req.readBody(kInstallBodyLimit);
  auto parsed = body ? jsonParse(*body) : Result<json::value>(fail("unread"));
  if (!parsed || !parsed->is_object()) return jsonReply({{"ok", false}, {"error", "Bad request"}});
  const json::object& o = parsed->as_object();
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = jfind(o, key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  auto installText = text("Install"), dataText = text("Data");
  const json::value* shortcut = jfind(o, "Shortcut");
  if (!installText || !dataText || (shortcut && !shortcut->is_bool() && !shortcut->is_null()))
    return jsonReply({{"ok", false}, {"error", "Bad request"}});
  bool wanted = shortcut && shortcut->is_bool() && shortcut->as_bool();

  std::lock_guard<std::mutex> one(installMu_);
  if (!installed_.empty())
    return jsonReply({{"ok", false},
                      {"error", strf("%s is already installed in %s and is starting.", product().displayName, installed_)}});
  auto done = doInstall(src_, *installText, *dataText, wanted);
  if (!done) return jsonReply({{"ok", false}, {"error", done.error().text}});
  installed_ = done->root;
  json::value notes = nullptr;
  if (!done->notes.empty()) {
    json::array a;
    for (const auto& n : done->notes) a.emplace_back(n);
    notes = std::move(a);
  }
  HttpResponse r = jsonReply({{"ok", true}, {"root", done->root}, {"notes", notes}});
  r.afterSent = [this, root = done->root] {
    std::this_thread::sleep_for(600ms);
    startApp(root);
    std::this_thread::sleep_for(2s);
    result_.put(0);
  };
  return r;
}

int Installer::run() {
  removeStaleFolders();
  std::string tmp = joinPath(tempDir(), tempPrefix() + randHex(6));
  auto held = makeLockedFolder(tmp, kLockName);
  fileLog log(joinPath(tmp, "setup.log"), "setup", false);
  auto cleanUp = [&] {
    if (held) unlockFile(*held);
    std::error_code ec;
    fs::remove_all(fsPath(tmp), ec);
    if (src_.closer) src_.closer();
  };

  HttpServerOptions opts;
  opts.headerTimeout = 10s;
  sameUserOnly(opts, [&log](const std::string& line) { log.Printf("%s", line); });
  HttpServer server([this](HttpRequest& req) { return handle(req); }, opts);
  auto bound = server.listen("127.0.0.1", 0);
  if (!bound) {
    messageBox(product().displayName, "The installer couldn't start: " + bound.error().text, true);
    cleanUp();
    return 1;
  }
  host_ = "127.0.0.1:" + std::to_string(bound->port);
  alive();
  server.start();
  // The address also goes to the terminal: without a display (or a browser) no window opens,
  // and the page can be opened by hand.
  std::string url = "http://" + host_ + "/" + token_ + "/";
  std::string told = strf("\n  The %s installer is at %s\n  Open this address in a browser if no window opens.\n\n",
                          product().displayName, url);
  std::fwrite(told.data(), 1, told.size(), stdout);
  std::fflush(stdout);
  (void)openApp(tmp, url, log);

  std::thread watcher([this, limit = silenceLimit()] {
    for (;;) {
      std::this_thread::sleep_for(5s);
      if (silence() > limit) {
        result_.put(3);
        return;
      }
    }
  });
  int code = result_.take();
  server.stop();
  server.wait();
  // The watcher only ever puts into the slot; it may sleep on after the result is taken.
  watcher.detach();
  cleanUp();
  return code;
}
}  // namespace

int runSetup(setupSource src) {
  // Never freed: tasks still sleeping after the result was taken (the watcher, a late
  // cancel) refer to it until the process ends.
  auto* installer = new Installer(std::move(src));
  return installer->run();
}
