// The server process: building the Server, its lifetime, the idle watcher, server.json,
// --serve and --stop.
#include "server/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <mutex>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/flags.hpp"
#include "files/files.hpp"
#include "integrity/integrity.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/instance.hpp"
#include "server/transport.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;

const char* const kLauncherWord = "native";

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Minutes in their shortest decimal form (30, 0.5).
std::string minutesText(double minutes) { return strf("%v", minutes); }
}  // namespace

Server::Server(const std::string& appFolder, int port_, fileLog log_, double idleMinutes, InstallConfig cfg_)
    : root(appFolder),
      state(stateDir(cfg_.State)),
      assetDir(joinPath(appFolder, "install/assets")),
      updDir(updatePlace(state, appFolder)),
      bkDir(joinPath(appFolder, "backups/data")),
      cfg(std::move(cfg_)),
      port(port_),
      idle(int64_t(idleMinutes * 60e9)),
      token(randHex(16)),
      updToken(randHex(32)),
      startTag(randHex(8)),
      log(std::move(log_)),
      context{root,
              state,
              updDir,
              cfg,
              port,
              idle,
              log,
              [this] { return integrityNow(); },
              [this](const std::string& zipPath, const std::string& version) {
                return checkUpdateZip(zipPath, version);
              },
              [this](const std::string& reason) { stop(reason); },
              updToken,
              [this] {
                Transport* t = serving.load();
                return t ? t->listenerHandles() : std::vector<intptr_t>{};
              }} {
  for (const std::string& host :
       std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", std::string(product().key) + ".localhost"}) {
    std::string h = host + ":" + std::to_string(port);
    okHosts.insert(h);
    okOrigins.insert("http://" + h);
  }
  const std::pair<const char*, const char*> swaps[] = {
      {"favicon-32.png", "custom-32.png"},   {"apple-touch-icon.png", "custom-180.png"},
      {"icon-192.png", "custom-192.png"},    {"icon-192-maskable.png", "custom-192.png"},
      {"icon-512.png", "custom-512.png"},    {"icon-512-maskable.png", "custom-512.png"}};
  for (const char* prefix : {"install/assets/", "defaults/"})
    for (const auto& [from, to] : swaps) iconSwap[std::string(prefix) + from] = to;
}

void Server::touch() { lastActivity.store(unixNanos()); }

void Server::stop(const std::string& reason) {
  std::call_once(stopOnce, [&] {
    {
      std::lock_guard lock(stopMu);
      stopReason = reason;
    }
    stopCv.notify_all();
  });
}

bool Server::idleExpired(int64_t now) const {
  return idle > 0 && active.load() == 0 && now - lastActivity.load() >= idle;
}

void Server::idleWatcher() {
  auto previous = std::chrono::system_clock::now();
  for (;;) {
    {
      std::unique_lock lock(stopMu);
      if (stopCv.wait_for(lock, 5s, [&] { return stopReason.has_value(); })) return;
    }
    // The wall clock, unlike the monotonic one, also counts the time the computer slept.
    auto now = std::chrono::system_clock::now();
    if (now - previous > 120s) {
      touch();
      log.Printf("resumed after a pause (sleep?) - idle clock restarted");
    }
    previous = now;
    if (idleExpired(unixNanos())) break;
  }
  log.Printf("no requests for %v min - stopping", minutesText(double(idle) / 60e9));
  stop("idle");
}

std::string serverJSONLine(long long pid, int port, const std::string& token, const std::string& started) {
  return strf("{\"pid\": %d, \"port\": %d, \"token\": \"%s\", \"started\": \"%s\", \"launcher\": \"%s\", \"version\": \"%s\"}\n",
              pid, port, token, started, kLauncherWord, product().launcherVersion);
}

void Server::writeServerJSON() const {
  (void)writeFileMode(joinPath(state, "server.json"), serverJSONLine(currentPid(), port, token, localTimeT()), 0600,
                      false);
}

void Server::removeServerJSON() const {
  std::string path = joinPath(state, "server.json");
  auto content = readFile(path);
  if (content && contains(*content, strf("\"pid\": %d,", currentPid()))) {
    std::error_code ec;
    std::filesystem::remove(fsPath(path), ec);
  }
}

Status Server::Run() {
  // Made before the lock is taken: its accepting thread gets going meanwhile (under Wine its
  // start and the libraries it loads take about 10 ms); it listens on nothing yet.
  TransportOptions opts;
  opts.log = [this](const std::string& line) { log.PrintfLimited("%s", line); };
  opts.runsInline = [this](const Request& req) { return runsInline(req); };
  opts.bodyLimit = [this](const Request& req) {
    touch();  // a body on its way is activity, although no handler runs yet
    return bodyLimit(req);
  };
  auto transport = Transport::create(opts, [this](Request& req) { return ServeHTTP(req); });

  heldInstance lock = holdInstance(root, port, cfg);
  if (!lock.held) {
    log.Printf("not starting: this app folder is already served by pid %d on port %d", lock.info.Pid, lock.info.Port);
    return std::unexpected(errAlreadyRunning);
  }
  releaseLock = lock.release;
  // Every connection is a descriptor: the desktop's usual soft limit (1,024) is soon reached.
  raiseOpenFileLimit();

  // Listeners that the updater handed over (the port was never free between the previous
  // server and this one), else new ones.
  auto listenOn = [&](const std::string& address) -> Status {
    for (intptr_t s : handed.listeners)
      if (listensOn(s, address, port)) {
        Status adopted = transport->adopt(s, address);
        if (adopted) return adopted;
        log.Printf("can't serve on the handed-over listener of %s:%d - %v", address, port, adopted.error());
      }
    return transport->listen(address, port);
  };
  if (Status v4 = listenOn("127.0.0.1"); !v4) {
    log.Printf("can't listen on 127.0.0.1:%d - %v", port, v4.error());
    releaseLock();
    return v4;
  }
  // A browser may take `localhost` to [::1]: another program there would get the app's
  // requests, and its page would share the app's origin. Only a system without an IPv6
  // loopback serves on 127.0.0.1 alone.
  bool v6 = true;
  if (Status s = listenOn("::1"); !s) {
    if (hasIpv6Loopback()) {
      log.Printf("can't listen on [::1]:%d - %v", port, s.error());
      transport->closeListeners();
      releaseLock();
      return s;
    }
    v6 = false;
    log.Printf("no IPv6 loopback on this system: serving on 127.0.0.1 alone");
  }
  removeStaleTemps();
  removeObsolete(root, &log);
  std::thread fileCheck([this] { runIntegrity(); });
  writeServerJSON();
  std::string word = kLauncherWord;
  word[0] = char(std::toupper((unsigned char)word[0]));
  log.Printf("started (%s launcher %s, %s) on 127.0.0.1:%d (+[::1]: %v) serving %s; idle shutdown after %v min", word,
             product().launcherVersion, product().platformTag, port, v6, root, minutesText(double(idle) / 60e9));
  touch();
  serving.store(transport.get());
  transport->start();
  // Flushing the record costs a disk round trip: do it once serving has begun.
  lock.flush();
  std::thread watcher([this] { idleWatcher(); });

  std::string reason;
  {
    std::unique_lock l(stopMu);
    stopCv.wait(l, [&] { return stopReason.has_value(); });
    reason = *stopReason;
  }
  bool drained = transport->shutdown(3s);
  serving.store(nullptr);
  watcher.join();
  fileCheck.join();
  removeServerJSON();
  if (!drained) {
    // Handlers that outlived the drain still use this server and the app folder: end the
    // process here, its instance lock held until it is gone, rather than free what they use.
    log.Printf("requests still running after the drain - ending the process");
    log.Printf("exited (%s)", reason);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  log.Printf("exited (%s)", reason);
  // The port and the lock go together: until now no one else could take the port, and a
  // launch that finds the lock held finds this server's listeners too.
  transport->closeListeners();
  releaseLock();
  return {};
}

namespace {
// What the server of this program that answers on the port says of itself; none when none does.
struct instanceAnswer {
  long long pid = 0;
  std::string root;
};
std::optional<instanceAnswer> askInstance(int port) {
  auto r = loopbackRequest(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}}, "", 2s);
  if (!r || r->status != 200) return std::nullopt;
  auto v = jsonParse(r->body);
  if (!v || !v->is_object()) return std::nullopt;
  return instanceAnswer{jint(v->as_object(), "pid").value_or(0), jstring(v->as_object(), "root").value_or("")};
}

// Whether the server answering on the port is this process (and not, say, another copy
// that took the port first).
bool servedByThisProcess(int port) {
  if (!testUp(port, 300ms)) return false;
  auto a = askInstance(port);
  return a && a->pid == currentPid();
}
}  // namespace

int runServe(const std::string& appFolder, int port, bool noOpen, const fileLog& log, double idleMinutes,
             const InstallConfig& cfg, const routeHandlers& routes, const std::function<void()>& starting,
             const serverHandover& handed) {
  std::string url = appURL(stateDir(cfg.State), port);
  // Listeners handed over are this install's port, which nobody serves yet.
  bool portHanded = std::any_of(handed.listeners.begin(), handed.listeners.end(),
                                [&](intptr_t s) { return listensOn(s, "127.0.0.1", port); });
  if (!portHanded && testUp(port, 1500ms)) {
    log.Printf("%s is already running at %s", cfg.Name, url);
    if (!noOpen) openApp(appFolder, freshURL(url), log);
    return 0;
  }
#ifdef __GLIBC__
  // Bodies of a few MiB and more get pages of their own, which go back to the system as soon
  // as the body goes; from the heap, a burst of them would leave the process at its peak.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
#endif
  Server server(appFolder, port, log, idleMinutes, cfg);
  server.routes = routes;
  server.handed = handed;
  if (starting) starting();
  // The announcement and the app wait for this server; a start that fails ends the wait
  // at once, and then neither comes.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread opener;
  if (!noOpen) {
    opener = std::thread([&] {
      for (int i = 0; i < 50 && !servedByThisProcess(port); ++i) {
        std::unique_lock l(mu);
        if (cv.wait_for(l, 100ms, [&] { return ended; })) return;
      }
      {
        std::lock_guard l(mu);
        if (ended) return;
      }
      print(strf("\n  %s is running at %s\n  Keep this window open while you use the app (minimize it). Close it to stop.\n\n",
                 cfg.Name, url));
      std::string opened = openApp(appFolder, freshURL(url), log);
      if (opened == "none" || opened == "no display")
        print(strf("  No browser could be opened%s: open the address above in a browser.\n\n",
                   opened == "no display" ? " (there is no display here)" : ""));
    });
  }
  Status ran = server.Run();
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_all();
  if (opener.joinable()) opener.join();
  if (ran) return 0;
  if (ran.error().text == errAlreadyRunning.text) {
    if (!noOpen) {
      runningInfo other = runningInstance(appFolder, cfg);
      print(strf("not starting: this app folder is already served by pid %d on port %d\n", other.info.Pid,
                 other.info.Port));
    }
    return 0;
  }
  if (!noOpen)
    print(strf("Couldn't start on %s : %v\nAnother program is using port %d. Close it (or restart the computer) and try again.\n",
               url, ran.error(), port));
  return 1;
}

bool runsAsServer(long long pid, std::string* rootFlag) {
  auto args = processArguments(pid);
  if (!args) return false;
  std::erase_if(*args, [](const std::string& a) { return startsWith(a, "-psn_"); });
  ParsedOptions parsed = parseOptions(*args);
  if (!parsed.ok || !parsed.opts.serve) return false;
  if (rootFlag) *rootFlag = parsed.opts.root;
  return true;
}

bool servesFolder(long long pid, const std::string& appFolder) {
  std::string rootFlag;
  if (pid < 1 || !runsAsServer(pid, &rootFlag)) return false;
  auto exe = processExecutable(pid);
  if (!exe) return false;
  std::string cwd = processWorkDir(pid).value_or("");
  std::string served;
  if (!rootFlag.empty())
    served = isAbsPath(rootFlag) ? rootFlag : cwd.empty() ? "" : joinPath(cwd, rootFlag);
  else if (auto found = appRootFrom(*exe, cwd))
    served = *found;
  return !served.empty() && sameFolder(served, appFolder);
}

namespace {
struct serverRecord {
  std::optional<std::string> bytes;  // server.json as read
  long long pid = 0;
  std::string token;
};
serverRecord readServerRecord(const std::string& path) {
  serverRecord r;
  if (auto bytes = readFile(path)) r.bytes = *bytes;
  if (r.bytes)
    if (auto v = jsonParse(*r.bytes); v && v->is_object()) {
      r.pid = jint(v->as_object(), "pid").value_or(0);
      r.token = jstring(v->as_object(), "token").value_or("");
    }
  return r;
}
}  // namespace

int stopServer(const std::string& appFolder, const std::string& stateFolder, const InstallConfig& cfg, int port) {
  const char* name = product().displayName;
  // This install's server: the holder of its instance lock, as the lock's record names it,
  // or, when no one holds the lock, a server of this folder answering on the port without one.
  // Installs of one product share the state folder and so server.json: that names whichever
  // server wrote it last.
  long long pid = 0;
  if (runningInfo held = runningInstance(appFolder, cfg); held.running) {
    pid = held.info.Pid;
    if (validPort(held.info.Port)) port = int(held.info.Port);
  } else if (auto a = askInstance(port); a && sameInstall(a->root, appFolder)) {
    pid = a->pid;
  } else {
    if (testUp(port, 300ms))
      print(strf("%s is not running from this folder; port %d is used by another copy or program.\n", name, port));
    else
      print(strf("%s is stopped.\n", name));
    return 0;
  }
  // A recycled pid belongs to anything: the process is ended only while it runs as this
  // program's server of this app folder (also one started without --root from the folder's
  // own program, as the updater restarts it).
  auto ours = [&] { return servesFolder(pid, appFolder); };
  auto running = [&] { return runningInstance(appFolder, cfg).running || ours(); };
  auto waitGone = [&](std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; running();) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  std::string path = joinPath(stateFolder, "server.json");
  serverRecord record = readServerRecord(path);
  bool tokenOfIt = pid > 0 && record.pid == pid && !record.token.empty();
  if (tokenOfIt) {
    (void)loopbackRequest(port, "POST", "/__shutdown", {{"X-Vantorel-Token", record.token}}, "", 3s);
    bool up = true;
    for (int i = 0; i < 20 && (up = testUp(port, 300ms)); ++i) std::this_thread::sleep_for(150ms);
    // The port falls silent when the server stops taking requests; it then drains its
    // requests (up to 3 s) and frees the port and the lock. One that does not end, also one
    // that never answered, is ended.
    if (!waitGone(up ? 0ms : 5s) && runsAsServer(pid)) {
      killPid(pid);
      waitGone(2s);
    }
  } else if (ours()) {
    killPid(pid);  // its shutdown token is not known here
    waitGone(2s);
  } else if (pid > 0) {
    print(strf("Process %d is not the %s server; it was left running.\n", pid, name));
  }
  if (running()) {
    print(strf("%s is still running.\n", name));
    return 1;
  }
  if (tokenOfIt) {
    for (int i = 0; i < 20 && fileExists(path); ++i) std::this_thread::sleep_for(100ms);
    // The server was ended before it could remove its record itself.
    if (auto now = readFile(path); now && *now == *record.bytes) {
      std::error_code ec;
      std::filesystem::remove(fsPath(path), ec);
    }
  }
  print(strf("%s is stopped.\n", name));
  return 0;
}
