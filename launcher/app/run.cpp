#include "app/run.hpp"

#include <cstdio>

#include "app/launch.hpp"
#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/file_log.hpp"
#include "core/flags.hpp"
#include "core/open_url.hpp"
#include "files/files.hpp"
#include "installer/setup_run.hpp"
#include "link/link_route.hpp"
#include "mail/mail_route.hpp"
#include "mail/smtp_client.hpp"
#include "migrate/migrate.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/handover.hpp"
#include "server/instance.hpp"
#include "server/serve.hpp"
#include "shortcuts/shortcut.hpp"
#include "shortcuts/shortcut_cmd.hpp"
#include "shortcuts/shortcut_route.hpp"
#include "update/update_route.hpp"
#include "update/update_records.hpp"
#include "update/updater.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
// The routes that the other subsystems serve through the local server.
routeHandlers serverRoutes() { return {shortcutRoute(), linkRoute(), mailRoute(), updateUploadRoute()}; }

// What a server of this build does before it serves.
void serveStarting([[maybe_unused]] const fileLog& log) {
#ifdef _WIN32
  // The stock-keeping build's links (<key>:...) start this program; the invoicing build
  // registers nothing.
  if (std::string_view(product().key) != "orvellaplus") {
    if (auto exe = executablePath()) {
      if (Status s = registerOpenLink(*exe); !s) log.Printf("open link: %v", s.error());
    }
  }
#endif
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int dryRun(const std::string& appFolder, const std::string& url) {
  browserChoice c = chooseBrowser(appFolder);
  if (c.browser)
    out(strf("browser=%s\nexe=%s\nargs=%s\nsetting=%s\n", c.browser->Name, c.browser->Exe,
             joinWith(browserArgs(*c.browser, c.cfg, url), " "), c.cfg.choice));
  else
    out(strf("browser=default\nexe=\nargs=%s\nsetting=%s\n", url, c.cfg.choice));
  return 0;
}

#ifdef _WIN32
// A running program's file cannot be replaced on Windows, and renaming it aside first would
// leave no program at its path for a moment. So a start of the app folder's own program that
// finds an unfinished update hands the restore to a copy of itself in the install's update
// place in the state folder (where the updater runs from): the copy waits until this process has ended, puts
// the backup back (the program with it, by one rename), and starts the app folder's program
// again with the same arguments. The copy learns the process to wait for and the app folder
// from two variables of the environment, which it removes at once.
std::string restoreVar(const char* what) { return productEnvName(what); }

// Returns only when the copy could not be made or started.
Status handRestoreOver(const std::string& appFolder, const std::vector<std::string>& args, const handOff& handedOver) {
  auto self = executablePath();
  if (!self) return std::unexpected(self.error());
  std::string dir = updatePlace(stateDir(readInstallConfig(appFolder).State), appFolder);
  (void)makeDirMode(dir, 0700);
  std::string copy = joinPath(dir, "updater-" + randHex(4) + ".exe");
  if (Status s = copyFile(*self, copy, 0755); !s) return s;
  setEnv(restoreVar("_RESTORE_AFTER"), std::to_string(currentPid()));
  setEnv(restoreVar("_RESTORE_ROOT"), appFolder);
  return restartAs(copy, args, appFolder, handedOver);
}

// The copy's side: the value of the variable, which is then removed (the programs it starts
// are plain starts again).
std::string takeRestoreVar(const char* what) {
  std::string name = restoreVar(what), v = getEnv(name.c_str());
  if (!v.empty()) setEnv(name, "");
  return v;
}

// The copy never serves: it ends here, whether or not the app folder's program started.
[[noreturn]] void restoreForStart(const std::string& appFolder, int port, const fileLog& log,
                                  const std::vector<std::string>& args, const std::string& after,
                                  const handOff& handedOver = {}) {
  auto pid = parseInt(after);
  if (pid && !waitPidExit(*pid, std::chrono::seconds(60))) log.Printf("the start %s still runs", after);
  recoveryResult r = recoverInterruptedUpdate(appFolder, port);
  for (const std::string& line : r.lines) log.Printf("%s", line);
  // A restore that failed is not tried again by the start this one hands on to.
  Status s = restartAs(launcherOf(appFolder), args, appFolder, [&](long long next) {
    handTryOver(appFolder, next);
    if (handedOver) handedOver(next);
  });
  log.Printf("couldn't start the app folder's program again: %v", s.error());
  endProcessNow(1);
}
#endif

// An update cut off before it finished is put back before the app starts. When that replaced
// this running program's file (a start of the update's launcher), the restored program takes
// over the start with the same arguments, so that it is the one that serves (when that start
// fails, this one goes on); handedOver runs once it started, before this process ends.
void settleUnfinishedUpdate(const std::string& appFolder, int port, const fileLog& log,
                            const std::vector<std::string>& args, const handOff& handedOver = {}) {
  std::string self = executablePath().value_or(""), own = launcherOf(appFolder);
  bool ownLauncher = !self.empty() && sameFolder(self, own);  // told before a restore replaces it
#ifdef _WIN32
  // The app folder's program never puts a backup back itself here (see handRestoreOver).
  if (ownLauncher) {
    if (!updateRestoreDue(appFolder)) return;
    Status s = handRestoreOver(appFolder, args, handedOver);
    // This program's file stays as it is: the start goes on, and the next one tries again.
    log.Printf("couldn't hand the restore of an unfinished update over: %v", s.error());
    return;
  }
#endif
  recoveryResult r = recoverInterruptedUpdate(appFolder, port);
  for (const std::string& line : r.lines) log.Printf("%s", line);
  std::string updateDir = updatePlace(stateDir(readInstallConfig(appFolder).State), appFolder);
  for (const std::string& line : tidyAfterUpdates(appFolder, updateDir)) log.Printf("%s", line);
  if (!r.restored || !ownLauncher) return;
  log.Printf("the restored program takes over this start");
  Status s = restartAs(own, args, appFolder, handedOver);
  log.Printf("couldn't start the restored program: %v", s.error());
}

int runMode(const std::vector<std::string>& rawArgs) {
  // Read once and cleared before anything is started: only the program it was meant for sees it.
  serverHandover handed = takeHandover();
  std::vector<std::string> args;
  for (const auto& a : rawArgs)
    if (!startsWith(a, "-psn_")) args.push_back(a);

  const Product& p = product();
  ParsedOptions parsed = parseOptions(args);
  if (!parsed.ok) {
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
#ifdef _WIN32
    // A page link starts a GUI program, whose standard error nobody sees.
    if (parsed.linkNotAlone) messageBox(p.displayName, trimSpace(parsed.message), true);
#endif
    return 64;
  }
  const Options& o = parsed.opts;

  if (o.identity) {
    out(identityLine() + "\n");
    return 0;
  }
  if (o.version) {
    out(strf("%s launcher %s (%s)\n", p.displayName, p.launcherVersion, p.platformTag));
    return 0;
  }
#ifdef _WIN32
  if (o.console) attachConsole();
#endif
  if (!o.openURL.empty()) openHash = hashFromOpenURL(o.openURL);

  bool modeFlag = o.update || o.stop || o.serve || o.dryRun || o.installDesktop || o.uninstallDesktop || o.migrate;
  if (!modeFlag && !o.open && o.openURL.empty()) {
    if (auto source = findSetup(o.setup, o.root)) return runSetup(std::move(*source));
  }

#ifdef _WIN32
  std::string restoreAfter = takeRestoreVar("_RESTORE_AFTER"), restoreRoot = takeRestoreVar("_RESTORE_ROOT");
  auto root = appRoot(!restoreAfter.empty() && o.root.empty() ? restoreRoot : o.root);
#else
  auto root = appRoot(o.root);
#endif
  if (!root) {
    messageBox(p.displayName, root.error().text, true);
    return 1;
  }
  const std::string& appFolder = *root;

  if (o.update)
    return runUpdater({appFolder, o.zip, o.id, o.from, o.to, o.serverPid, o.idle, int(o.port), handed});

  InstallConfig cfg = readInstallConfig(appFolder);
  int port = o.port < 1 ? cfg.Port : int(o.port);
  std::string state = stateDir(cfg.State);
  tightenStateFolder(state);
  std::string url = appURL(state, port);
  fileLog log(joinPath(state, "server.log"), std::to_string(currentPid()), o.console, 0600);

#ifdef _WIN32
  // A start handed on to this copy: a server's without a splash, a launch's through the launch.
  if (!restoreAfter.empty() && o.serve) restoreForStart(appFolder, port, log, args, restoreAfter);
#else
  const std::string restoreAfter;
#endif
  if (o.dryRun) return dryRun(appFolder, url);
  if (o.installDesktop) return installShortcuts(appFolder, !o.noDesktop, o.gui, o.here, o.openAfter, cfg);
#ifdef _WIN32
  if (o.uninstallDesktop) return 0;
#else
  if (o.uninstallDesktop) return uninstallDesktop(cfg);
#endif
  if (o.stop) return stopServer(appFolder, state, cfg, port);
  if (o.open)
    if (auto code = openIfRunning(appFolder, port, url, log)) return *code;
  if (o.migrate) {
    auto m = migrate(appFolder);
    out((m ? *m : std::string()) + "\n");
    if (!m) {
      out(m.error().text + "\n");
      return 1;
    }
    return 0;
  }
  // (The launch does it with its splash on the screen.)
  if (o.serve) settleUnfinishedUpdate(appFolder, port, log, args);
  // An old install's settings are brought into install/ before every start; the port
  // chosen above stays.
  if (auto m = migrate(appFolder); !m) {
    log.Printf("migrate: %v", m.error());
  } else if (contains(*m, "renamed")) {
    // The renamed shortcut name reaches the menu entry (Windows: the desktop shortcut); cfg
    // still holds the settings read before, so the shortcut looked for has the old name.
    log.Printf("migrate: %s", *m);
#ifdef _WIN32
    refreshShortcut(appFolder, cfg);
#else
    ensureDesktopEntry(appFolder, cfg);
#endif
  }
  cfg = readInstallConfig(appFolder);
  if (o.serve)
    return runServe(appFolder, port, o.noOpen, log, o.idle, cfg, serverRoutes(), [&log] { serveStarting(log); },
                    handed);
  return launch(
      appFolder, port, state, log, o.idle, cfg,
      [&](const handOff& handedOver) {
#ifdef _WIN32
        if (!restoreAfter.empty()) restoreForStart(appFolder, port, log, args, restoreAfter, handedOver);
#endif
        settleUnfinishedUpdate(appFolder, port, log, args, handedOver);
      },
      !restoreAfter.empty());
}
}  // namespace

int run(const std::vector<std::string>& args) {
  int code = runMode(args);
  // A mail send's name look-up that still waits for its name server can't be stopped: the
  // process then ends without the clean-up that would run beside it.
  if (!endMailLookups(std::chrono::seconds(1))) endProcessNow(code);
  return code;
}
