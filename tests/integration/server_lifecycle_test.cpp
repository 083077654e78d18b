#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/config.hpp"
#include "net/probe.hpp"
#include "server/instance.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
std::string logOf(const ServerProcess& s) { return readFile(s.stateDir() + "/server.log").value_or(""); }
}  // namespace

TEST(Lifecycle, ServerJsonLineAndRemoval) {
  TempDir t;
  makeAppFolder(t);
  int port = freeLoopbackPort();
  ServerProcess s(t.file("app"), t.file("home"), port);
  ASSERT_TRUE(s.up());
  std::string line = readFile(s.stateDir() + "/server.json").value();
  auto v = jsonParse(line);
  ASSERT_TRUE(v);
  std::string token(v->as_object().at("token").as_string());
  std::string started(v->as_object().at("started").as_string());
  EXPECT_EQ(line, "{\"pid\": " + std::to_string(s.pid()) + ", \"port\": " + std::to_string(port) + ", \"token\": \"" +
                      token + "\", \"started\": \"" + started + "\", \"launcher\": \"native\", \"version\": \"126\"}\n");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(started.size(), 19u);

  ProcResult stop = runProgram(launcherExe(), {"--stop", "--root", t.file("app"), "--port", std::to_string(port)}, s.env());
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_EQ(stop.out, "Orvella+ is stopped.\n");
  EXPECT_EQ(s.waitExit(10), 0);
  EXPECT_FALSE(fileExists(s.stateDir() + "/server.json"));
  std::string log = logOf(s);
  EXPECT_NE(log.find("started (Native launcher 126, linux-amd64) on 127.0.0.1:" + std::to_string(port) +
                     " (+[::1]: true) serving " + t.file("app") + "; idle shutdown after 0 min"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stopped by Stop OrvellaPlus"), std::string::npos);
  EXPECT_NE(log.find("exited (shutdown request)"), std::string::npos);
}

TEST(Lifecycle, RestartRightAfterAStopOnTheSamePort) {
  TempDir t;
  makeAppFolder(t);
  int port = freeLoopbackPort();
  {
    ServerProcess s(t.file("app"), t.file("home"), port);
    ASSERT_TRUE(s.up());
    // Replies with "Connection: close" leave the server's side of each connection in TIME_WAIT.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http(port, "GET", "/index.html").status, 200);
    ProcResult stop = runProgram(launcherExe(), {"--stop", "--root", t.file("app"), "--port", std::to_string(port)}, s.env());
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(s.waitExit(10), 0);
  }
  EXPECT_TRUE(portFree(port));
  ServerProcess again(t.file("app"), t.file("home"), port);
  EXPECT_TRUE(again.up());
}

TEST(Lifecycle, StopWithoutRecord) {
  TempDir t;
  makeAppFolder(t);
  ProcResult stop = runProgram(launcherExe(), {"--stop", "--root", t.file("app"), "--port", std::to_string(freeLoopbackPort())},
                               {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}});
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_EQ(stop.out, "Orvella+ is stopped.\n");
}

TEST(Lifecycle, SecondServeForTheSameFolder) {
  TempDir t;
  makeAppFolder(t);
  int port = freeLoopbackPort();
  ServerProcess first(t.file("app"), t.file("home"), port);
  ASSERT_TRUE(first.up());
  // Same port: the probe answers, nothing is started.
  ProcResult again = runProgram(launcherExe(), {"--serve", "--no-open", "--port", std::to_string(port), "--root", t.file("app")},
                                first.env());
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(logOf(first).find("Orvella+ is already running at http://localhost:" + std::to_string(port)), std::string::npos);
  // Another port for the same folder: the instance lock refuses it.
  ProcResult other = runProgram(launcherExe(), {"--serve", "--no-open", "--port", std::to_string(freeLoopbackPort()), "--root",
                                                t.file("app")},
                                first.env());
  EXPECT_EQ(other.exitCode, 0);
  EXPECT_NE(logOf(first).find("not starting: this app folder is already served by pid " + std::to_string(first.pid()) +
                              " on port " + std::to_string(port)),
            std::string::npos);
}

TEST(Lifecycle, PortTakenByAnotherProgram) {
  TempDir t;
  makeAppFolder(t);
  int port = freeLoopbackPort();
  TempDir other;
  makeAppFolder(other, "app", "StavrixPlus");
  ServerProcess blocker(other.file("app"), other.file("home"), port, "0", "stavrixplus");
  ASSERT_TRUE(!portFree(port));
  ProcResult r = runProgram(launcherExe(), {"--serve", "--port", std::to_string(port), "--root", t.file("app")},
                            {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}, {"VANTOREL_NO_OPEN", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Couldn't start on http://localhost:" + std::to_string(port) + "/__addr/move : "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nAnother program is using port " + std::to_string(port) +
                       ". Close it (or restart the computer) and try again.\n"),
            std::string::npos);
  std::string log = readFile(t.file("home/state/Orvella/server.log")).value_or("");
  EXPECT_NE(log.find("can't listen on 127.0.0.1:" + std::to_string(port) + " - "), std::string::npos) << log;
}

// Another user's program on the port: listening on [::1] alone, or answering on 127.0.0.1 as
// this product's server would. Either way the port is taken, and that program is sent no
// request (no token, no document).
TEST(Lifecycle, PortHeldByAnotherUser) {
  const struct {
    const char* address;
    std::string reply;
    const char* logged;
  } cases[] = {{"::1", "", "can't listen on [::1]:%d - "},
               {"127.0.0.1", NobodyListener::appLikeReply(), "can't listen on 127.0.0.1:%d - "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TempDir t;
    makeAppFolder(t);
    int port = freeLoopbackPort();
    NobodyListener other(c.address, port, c.reply);
    ASSERT_TRUE(other.ready());
    // A short idle time ends a server that started after all.
    ProcResult r = runProgram(launcherExe(), {"--serve", "--port", std::to_string(port), "--idle", "0.01", "--root", t.file("app")},
                              {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}, {"VANTOREL_NO_OPEN", "1"}},
                              "", 30);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("\nAnother program is using port " + std::to_string(port) +
                         ". Close it (or restart the computer) and try again.\n"),
              std::string::npos)
        << r.out;
    std::string log = readFile(t.file("home/state/Orvella/server.log")).value_or("");
    EXPECT_EQ(log.find("is already running"), std::string::npos) << log;
    EXPECT_NE(log.find(strf(c.logged, port)), std::string::npos) << log;
    for (const std::string& bytes : other.received()) EXPECT_EQ(bytes, "") << "sent to the port's holder";
  }
}

TEST(Lifecycle, IdleStop) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort(), "0.02");  // 1.2 s
  ASSERT_TRUE(s.up());
  EXPECT_EQ(s.waitExit(20), 0);
  std::string log = logOf(s);
  EXPECT_NE(log.find("no requests for 0.02 min - stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("exited (idle)"), std::string::npos);
  EXPECT_FALSE(fileExists(s.stateDir() + "/server.json"));
}

TEST(Lifecycle, TwoStopReasonsAtOnce) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort(), "0.05");
  ASSERT_TRUE(s.up());
  std::string token(jsonParse(readFile(s.stateDir() + "/server.json").value())->as_object().at("token").as_string());
  // Shut down close to when the idle watcher would also stop it.
  std::this_thread::sleep_for(2500ms);
  http(s.port(), "POST", "/__shutdown", {{"X-Vantorel-Token", token}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(s.waitExit(20), 0);
  std::string log = logOf(s);
  size_t exits = 0;
  for (size_t at = log.find("exited ("); at != std::string::npos; at = log.find("exited (", at + 1)) ++exits;
  EXPECT_EQ(exits, 1u) << log;
}

TEST(Lifecycle, ForeignServerJsonStays) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  std::string json = s.stateDir() + "/server.json";
  std::string token(jsonParse(readFile(json).value())->as_object().at("token").as_string());
  std::string foreign = "{\"pid\": 1, \"port\": 1, \"token\": \"x\"}\n";
  t.write("home/state/Orvella/server.json", foreign);
  EXPECT_EQ(http(s.port(), "POST", "/__shutdown", {{"X-Vantorel-Token", token}}).body, "bye");
  EXPECT_EQ(s.waitExit(10), 0);
  EXPECT_EQ(readFile(json).value_or(""), foreign);
}

TEST(Lifecycle, InstanceLockBetweenProcesses) {
  TempDir t;
  makeAppFolder(t);
  int port = freeLoopbackPort();
  ServerProcess s(t.file("app"), t.file("home"), port);
  ASSERT_TRUE(s.up());
  EnvGuard state("XDG_STATE_HOME", t.file("home/state"));
  InstallConfig cfg = readInstallConfig(t.file("app"));
  runningInfo r = runningInstance(t.file("app"), cfg);
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.info.Pid, s.pid());
  EXPECT_EQ(r.info.Port, port);
  EXPECT_EQ(r.info.Root, t.file("app"));
  EXPECT_EQ(r.info.Started.size(), 19u);
  // Paths that clean to the same folder share the lock.
  EXPECT_TRUE(runningInstance(t.file("app") + "/", cfg).running);
  EXPECT_TRUE(runningInstance(t.file("app") + "/./", cfg).running);
  heldInstance h = holdInstance(t.file("app/."), port, cfg);
  EXPECT_FALSE(h.held);
  EXPECT_EQ(h.info.Pid, s.pid());
  s.kill(SIGKILL);
  s.waitExit(5);
  // The crashed server's lock is free again; its record stays readable but is not running.
  EXPECT_FALSE(runningInstance(t.file("app"), cfg).running);
  heldInstance mine = holdInstance(t.file("app"), 4242, cfg);
  EXPECT_TRUE(mine.held);
  EXPECT_EQ(readInstance(instanceLockPath(t.file("app"), cfg)).Port, 4242);
  mine.release();
  t.write("home/state/Orvella/instance-" + instanceHash(t.file("app")) + ".lock", "not json");
  EXPECT_EQ(readInstance(instanceLockPath(t.file("app"), cfg)).Pid, 0);
}

// --stop ends only a process shown to be this folder's server: not the process that a
// server.json of another writer names, nor one that holds the folder's lock without being
// its server.
TEST(Lifecycle, StopEndsOnlyThisFoldersServer) {
  TempDir t;
  makeAppFolder(t);
  int port = freeLoopbackPort();
  auto stop = [&] {
    return runProgram(launcherExe(), {"--stop", "--root", t.file("app"), "--port", std::to_string(port)},
                      {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}});
  };
  ProcResult sleeper = runProgram("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  std::string sleepPid = trimSpace(sleeper.out);
  {
    ServerProcess s(t.file("app"), t.file("home"), port);
    ASSERT_TRUE(s.up());
    // A record whose token the server does not know and whose pid is not a server.
    t.write("home/state/Orvella/server.json",
            "{\"pid\": " + sleepPid + ", \"port\": " + std::to_string(port) + ", \"token\": \"wrong\"}\n");
    ProcResult r = stop();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "Orvella+ is stopped.\n");
    EXPECT_NE(s.waitExit(10), -1) << "the folder's server still runs";
    EXPECT_EQ(runProgram("kill", {"-0", sleepPid}).exitCode, 0);
  }
  {
    EnvGuard state("XDG_STATE_HOME", t.file("home/state"));
    heldInstance mine = holdInstance(t.file("app"), port, readInstallConfig(t.file("app")));
    ASSERT_TRUE(mine.held);
    ProcResult r = stop();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Process " + std::to_string(getpid()) +
                         " is not the Orvella+ server; it was left running.\nOrvella+ is still running.\n");
    mine.release();
  }
  runProgram("kill", {sleepPid});
}

// Installs of one product share the state folder, and so server.json, which names the server
// that wrote it last: --stop ends the server of its own folder and says what is true of it.
TEST(Lifecycle, StopActsOnTheServerOfItsOwnFolder) {
  TempDir t;
  for (const char* folder : {"a", "b", "c"}) makeAppFolder(t, folder);
  int portA = freeLoopbackPort(), portB = freeLoopbackPort();
  ServerProcess a(t.file("a"), t.file("home"), portA);
  ASSERT_TRUE(a.up());
  ServerProcess b(t.file("b"), t.file("home"), portB);
  ASSERT_TRUE(b.up());
  std::string json = b.stateDir() + "/server.json";
  for (int i = 0; i < 100 && !contains(readFile(json).value_or(""), "\"pid\": " + std::to_string(b.pid()) + ","); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(contains(readFile(json).value_or(""), "\"pid\": " + std::to_string(b.pid()) + ","));
  auto stop = [&](const char* folder, int port) {
    return runProgram(launcherExe(), {"--stop", "--root", t.file(folder), "--port", std::to_string(port)}, a.env());
  };

  ProcResult r = stop("a", portA);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Orvella+ is stopped.\n");
  EXPECT_NE(a.waitExit(10), -1) << "a's server still runs";
  EXPECT_TRUE(testUp(portB, 300ms)) << "b's server was stopped instead";
  EXPECT_TRUE(fileExists(json)) << "b's record went";

  r = stop("a", portA);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Orvella+ is stopped.\n");
  // A folder that does not run, whose port another install serves.
  r = stop("c", portB);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Orvella+ is not running from this folder; port " + std::to_string(portB) +
                       " is used by another copy or program.\n");
  EXPECT_TRUE(testUp(portB, 300ms));

  r = stop("b", portB);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Orvella+ is stopped.\n");
  EXPECT_EQ(b.waitExit(10), 0);
  EXPECT_FALSE(fileExists(json));
  EXPECT_NE(logOf(b).find("exited (shutdown request)"), std::string::npos);
}

// A server started without --root from its folder's own program, as the updater restarts it,
// beside another install whose server wrote server.json after it: --stop of its folder ends
// it. A folder whose lock names that process, which serves another folder, leaves it alone.
TEST(Lifecycle, StopEndsItsFoldersServerStartedWithoutRoot) {
  TempDir t;
  std::vector<std::string> vars{"HOME=" + t.file("home"), "XDG_STATE_HOME=" + t.file("home/state"),
                                "VANTOREL_NO_OPEN=1"};
  struct Install {
    pid_t pid = -1;
    int port = 0;
    bool reaped = false;
    ~Install() {
      if (pid > 0 && !reaped) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
  } a, b;
  auto startOwn = [&](const std::string& folder, Install& i) {
    makeAppFolder(t, folder);
    std::string program = t.file(folder + "/launcher/bin/linux-amd64/orvellaplus");
    std::filesystem::create_directories(parentDir(program));
    std::filesystem::copy_file(launcherExe(), program);
    i.port = freeLoopbackPort();
    i.pid = spawnQuiet({program, "--serve", "--no-open", "--port", std::to_string(i.port), "--idle", "0"}, vars);
    std::string json = t.file("home/state/Orvella/server.json"), named = "\"pid\": " + std::to_string(i.pid) + ",";
    for (int n = 0; n < 400 && !contains(readFile(json).value_or(""), named); ++n) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(contains(readFile(json).value_or(""), named)) << folder << " did not start";
  };
  startOwn("a", a);
  startOwn("b", b);  // b's server.json is the one left
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  auto stop = [&](const std::string& folder, int port) {
    return runProgram(launcherExe(), {"--stop", "--root", t.file(folder), "--port", std::to_string(port)},
                      {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}});
  };
  auto ended = [](Install& i) {
    for (int n = 0; n < 400 && !(i.reaped = waitpid(i.pid, nullptr, WNOHANG) == i.pid); ++n)
      std::this_thread::sleep_for(25ms);
    return i.reaped;
  };

  // Folder c's lock, held here, names a's server, which serves a.
  makeAppFolder(t, "c");
  ProcResult r;
  {
    EnvGuard state("XDG_STATE_HOME", t.file("home/state"));
    InstallConfig cfg = readInstallConfig(t.file("c"));
    heldInstance held = holdInstance(t.file("c"), a.port, cfg);
    ASSERT_TRUE(held.held);
    t.write("home/state/Orvella/instance-" + instanceHash(t.file("c")) + ".lock",
            encodeInstance({a.pid, a.port, t.file("c"), "", ""}) + "\n");
    r = stop("c", a.port);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Process " + std::to_string(a.pid) +
                         " is not the Orvella+ server; it was left running.\nOrvella+ is still running.\n");
    EXPECT_TRUE(testUp(a.port, 300ms)) << "another folder's server was stopped";
    held.release();
  }

  r = stop("a", a.port);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Orvella+ is stopped.\n");
  EXPECT_TRUE(ended(a)) << "a's server still runs";
  EXPECT_TRUE(testUp(b.port, 300ms)) << "b's server was stopped instead";
  r = stop("b", b.port);
  EXPECT_EQ(r.out, "Orvella+ is stopped.\n");
  EXPECT_TRUE(ended(b));
}

// A server that no longer answers (held with SIGSTOP here) still holds its port and its lock:
// --stop ends it, however its command line wrote --serve, and says "stopped" only once it is
// gone. The forms run side by side: each waits out the shutdown request's time-out.
TEST(Lifecycle, StopEndsAServerThatNoLongerAnswers) {
  struct Outcome {
    ProcResult stop;
    bool answered = false, gone = false, recordLeft = true;
  };
  auto attempt = [](std::vector<std::string> form) {
    Outcome o;
    TempDir t;
    makeAppFolder(t);
    std::string port = std::to_string(freeLoopbackPort());
    std::vector<std::string> args{launcherExe()};
    for (std::string& a : form) args.push_back(a == "PORT" ? port : a == "APP" ? t.file("app") : a);
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}, {"VANTOREL_NO_OPEN", "1"}};
    pid_t pid = spawnQuiet(args, {"HOME=" + t.file("home"), "XDG_STATE_HOME=" + t.file("home/state"), "VANTOREL_NO_OPEN=1"});
    if (pid <= 0) return o;
    for (int i = 0; i < 100 && !(o.answered = testUp(std::stoi(port), 300ms)); ++i) std::this_thread::sleep_for(50ms);
    // server.json follows the listeners: --stop finds the server by it.
    for (int i = 0; i < 100 && !contains(readFile(t.file("home/state/Orvella/server.json")).value_or(""), "}"); ++i)
      std::this_thread::sleep_for(50ms);
    kill(pid, SIGSTOP);
    o.stop = runProgram(launcherExe(), {"--stop", "--root", t.file("app"), "--port", port}, env, "", 60);
    // Right after "stopped" the process has ended: at most its last exit steps may be left.
    int status;
    for (int i = 0; i < 40 && !(o.gone = waitpid(pid, &status, WNOHANG) == pid); ++i)
      std::this_thread::sleep_for(50ms);
    if (!o.gone) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    o.recordLeft = fileExists(t.file("home/state/Orvella/server.json"));
    return o;
  };
  const std::vector<std::vector<std::string>> forms{
      {"--serve", "--no-open", "--port", "PORT", "--idle", "0", "--root", "APP"},
      {"--no-open", "--port", "PORT", "--serve=true", "--idle", "0", "--root", "APP"},
      {"-port", "PORT", "-serve", "-no-open", "-root", "APP"},
  };
  std::vector<std::future<Outcome>> running;
  for (const auto& form : forms) running.push_back(std::async(std::launch::async, attempt, form));
  for (size_t i = 0; i < forms.size(); ++i) {
    Outcome o = running[i].get();
    std::string form = joinWith(forms[i], " ");
    ASSERT_TRUE(o.answered) << form;
    EXPECT_EQ(o.stop.exitCode, 0) << form << "\n" << o.stop.out;
    EXPECT_EQ(o.stop.out, "Orvella+ is stopped.\n") << form;
    EXPECT_TRUE(o.gone) << form << ": reported stopped while the server still runs";
    EXPECT_FALSE(o.recordLeft) << form;
  }
}

// A --serve that cannot start says so at once, and neither announces the app nor opens it.
TEST(Lifecycle, ServeThatCannotStartNeitherAnnouncesNorWaits) {
  TempDir t;
  makeAppFolder(t);
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}, {"VANTOREL_NO_OPEN", "1"}};
  auto serve = [&](int port) {
    return runProgram(launcherExe(), {"--serve", "--port", std::to_string(port), "--root", t.file("app")}, env, "", 30);
  };
  {
    // A program that takes connections and never answers them.
    int port = freeLoopbackPort();
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(sock, 64), 0);
    ProcResult r = serve(port);
    close(sock);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out.find("is running at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Couldn't start on "), std::string::npos) << r.out;
  }
  {
    // Another product's server on the port.
    TempDir other;
    makeAppFolder(other, "app", "StavrixPlus");
    int port = freeLoopbackPort();
    ServerProcess blocker(other.file("app"), other.file("home"), port, "0", "stavrixplus");
    ASSERT_FALSE(portFree(port));
    ProcResult r = serve(port);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out.find("is running at"), std::string::npos) << r.out;
  }
  {
    // This app folder already served on another port.
    int port = freeLoopbackPort();
    ServerProcess first(t.file("app"), t.file("home"), port);
    ASSERT_TRUE(first.up());
    ProcResult r = serve(freeLoopbackPort());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("is running at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not starting: this app folder is already served by pid " + std::to_string(first.pid()) +
                         " on port " + std::to_string(port) + "\n"),
              std::string::npos)
        << r.out;
  }
}

// Records stay valid JSON whatever bytes went into them, so a later start can read them.
TEST(Lifecycle, InstanceRecordIsValidJsonForAFolderNameThatIsNotUtf8) {
  TempDir t;
  makeAppFolder(t, "app\xff\xfe");
  std::string app = t.file("app\xff\xfe");
  int port = freeLoopbackPort();
  ServerProcess first(app, t.file("home"), port);
  ASSERT_TRUE(first.up());
  std::string lock;
  for (const auto& e : std::filesystem::directory_iterator(first.stateDir()))
    if (startsWith(e.path().filename().string(), "instance-")) lock = e.path().string();
  std::string record = trimSpace(readFile(lock).value_or(""));
  boost::system::error_code ec;
  boost::json::value strict = boost::json::parse(record, ec);  // the strict reader, UTF-8 checked
  ASSERT_FALSE(ec) << record;
  EXPECT_EQ(strict.as_object().at("pid").as_int64(), first.pid());
  EXPECT_EQ(std::string(strict.as_object().at("root").as_string()), t.file("app\xef\xbf\xbd\xef\xbf\xbd"));
  ProcResult again = runProgram(launcherExe(), {"--serve", "--no-open", "--port", std::to_string(freeLoopbackPort()),
                                                "--root", app},
                                first.env());
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(logOf(first).find("not starting: this app folder is already served by pid " + std::to_string(first.pid()) +
                              " on port " + std::to_string(port)),
            std::string::npos)
      << logOf(first);
  HttpResult info = http(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}});
  boost::json::parse(info.body, ec);
  EXPECT_FALSE(ec) << info.body;
}

namespace {
// Whether another user's program can take the port now, on 127.0.0.1 or [::1] (it lets go
// at once).
bool nobodyCanBind(int port) {
  const std::string script =
      "import socket,sys\n"
      "for fam,addr in ((socket.AF_INET,'127.0.0.1'),(socket.AF_INET6,'::1')):\n"
      "  s=socket.socket(fam)\n"
      "  if fam==socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)\n"
      "  try:\n"
      "    s.bind((addr,int(sys.argv[1]))); s.listen(1); sys.exit(0)\n"
      "  except OSError: pass\n"
      "sys.exit(1)\n";
  return runProgram("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", script,
                                std::to_string(port)})
             .exitCode == 0;
}
}  // namespace

// A stop while a request is still in flight: the server drains it for up to 3 s. All that
// time its listeners stay, so that no other user can take the port (and be taken for the
// app by a launch meanwhile); a connection that comes during the drain is closed unanswered.
TEST(Lifecycle, AStopWithARequestInFlightKeepsThePortUntilTheServerEnds) {
  TempDir t;
  makeAppFolder(t);
  t.write("app/data/vault.json", R"({"revision":1})");
  int port = freeLoopbackPort();
  ServerProcess s(t.file("app"), t.file("home"), port);
  ASSERT_TRUE(s.up());
  std::string token = s.updateToken();
  RawConnection trickle(port);
  ASSERT_TRUE(trickle.connected());
  trickle.send("POST /__data/write?name=vault.json HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
               "\r\nOrigin: " + s.origin() + "\r\nX-Update-Token: " + token + "\r\nContent-Length: 1000\r\n\r\n{");
  // The write's handler runs once its file in the data folder is there.
  auto writing = [&] {
    for (const auto& e : std::filesystem::directory_iterator(t.file("app/data")))
      if (endsWith(e.path().string(), ".part")) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !writing(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(writing());
  std::string serverJson = readFile(s.stateDir() + "/server.json").value_or("");
  std::string shutdownToken = jstring(jsonParse(serverJson)->as_object(), "token").value_or("");
  EXPECT_EQ(http(port, "POST", "/__shutdown", {{"X-Vantorel-Token", shutdownToken}}).body, "bye");
  // The drain has begun once the page is no longer served.
  for (int i = 0; i < 1000 && http(port, "GET", "/index.html").status == 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(logOf(s).find("stopped by Stop OrvellaPlus"), std::string::npos);
  int tries = 0;
  while (!contains(logOf(s), "] exited (")) {
    ++tries;
    if (nobodyCanBind(port)) {
      // Only once the server has said its last line may the port be free.
      EXPECT_TRUE(contains(logOf(s), "] exited (")) << "another user took the port during the drain";
      break;
    }
    // A connection of this user's meanwhile is closed unanswered (refused, once the server
    // has ended).
    std::string got = requestAs(false, port, "GET /index.html HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_TRUE(got == "closed" || contains(logOf(s), "] exited (")) << got;
  }
  EXPECT_GT(tries, 0);
  EXPECT_EQ(s.waitExit(10), 0);
  EXPECT_EQ(readFile(t.file("app/data/vault.json")).value_or(""), R"({"revision":1})");
}
