/*
 * Runs the launcher as a child process and ties its lifetime to a C++ object. The constructor
 * forks it with the environment from env() and polls until it answers or exits; the destructor
 * kills and reaps it if nothing did so before. reaped_ links these steps, so that the pid is not
 * waited for again once its status is taken. ServerTest builds a folder, a server and an update
 * token on top, in that order, for each test.
 */
#include "support/server_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/probe.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

void makeAppFolder(const TempDir& t, const std::string& rel, const std::string& camel) {
  t.write(rel + "/index.html", "<!doctype html><title>x</title><script src=\"js/app.js?v=1.2.3\"></script>\n");
  t.write(rel + "/js/app.js", "// app\n");
  t.write(rel + "/defaults/alive.txt", camel + "\n");
}

ServerProcess::ServerProcess(const std::string& app, const std::string& home, int port, const std::string& idle,
                             const std::string& key, const std::vector<std::string>& extra,
                             std::map<std::string, std::optional<std::string>> extraVars)
    : app_(app), home_(home), key_(key), vars_(std::move(extraVars)), port_(port) {
  std::vector<std::string> args{"--serve", "--no-open", "--port", std::to_string(port), "--idle", idle, "--root", app};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string exe = launcherExe(key);
  // Built before the fork, so the child only has to apply the finished map.
  auto vars = env();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : vars) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    // The argument pointers lead into exe and args, which stay alive until execv replaces the
    // process.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  // A start may first put back a cut-off update, which syncs every file it moves: on a disk
  // shared with a whole test run that alone can take several seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!up_ && std::chrono::steady_clock::now() < deadline) {
    // The probe looks for this test program's own camel name; another product's server
    // counts as up once it serves its alive file.
    if (key == "orvellaplus")
      up_ = testUp(port, std::chrono::milliseconds(300));
    else
      up_ = http(port, "GET", "/defaults/alive.txt?probe").headers["x-app-brand"] == "1";
    if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int status;
    // A child that has already exited will never answer, so the wait ends early. This takes its
    // exit status, and waitExit() then returns -2.
    if (!up_ && waitpid(pid, &status, WNOHANG) == pid) {
      reaped_ = true;
      break;
    }
  }
}

ServerProcess::~ServerProcess() {
  // After reaping, the system may give the pid to another process, which must not be killed here.
  if (!reaped_) {
    ::kill(pid_t(pid_), SIGKILL);
    waitpid(pid_t(pid_), nullptr, 0);
  }
}

std::map<std::string, std::optional<std::string>> ServerProcess::env() const {
  std::map<std::string, std::optional<std::string>> env{{"HOME", home_},
                                                        {"XDG_STATE_HOME", home_ + "/state"},
                                                        {"XDG_DATA_HOME", home_ + "/data"},
                                                        {"VANTOREL_NO_OPEN", "1"},
                                                        {"ORVELLAPLUS_DIALOG_LOG", home_ + "/dialogs.log"},
                                                        {"STAVRIXPLUS_DIALOG_LOG", home_ + "/dialogs.log"}};
  // Applied last, so the caller's variables win over the defaults, and an empty optional unsets
  // one of them.
  for (const auto& [k, v] : vars_) env[k] = v;
  return env;
}

std::string ServerProcess::stateDir() const { return home_ + "/state/" + (key_ == "orvellaplus" ? "Orvella" : "Stavrix"); }

// Gives an empty string when the reply is not a JSON object or has no token.
std::string ServerProcess::updateToken() {
  HttpResult r = http(port_, "GET", "/__update/info", {{"X-App-Brand", "1"}});
  auto v = jsonParse(r.body);
  if (!v || !v->is_object()) return "";
  return jstring(v->as_object(), "token").value_or("");
}

// Returns -2 when the status was already taken, and -1 on time-out, which leaves the server
// running. An end by signal gives 128 plus its number, so SIGKILL (9) gives 137.
int ServerProcess::waitExit(int timeoutSeconds) {
  if (reaped_) return -2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_t(pid_), &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The "::" is needed, as the member would otherwise hide the system call. The status is still to
// be collected, by waitExit() or the destructor.
void ServerProcess::kill(int sig) { ::kill(pid_t(pid_), sig); }

void ServerTest::SetUp() {
  makeAppFolder(dir);
  server = std::make_unique<ServerProcess>(dir.file("app"), dir.file("home"), freeLoopbackPort());
  // Stops the setup with the server's own log as the message, before a token is asked of a server
  // that is not up.
  ASSERT_TRUE(server->up()) << readFile(server->stateDir() + "/server.log").value_or("no server.log");
  token = server->updateToken();
}

// Needs the token from SetUp. extra is taken by value, so the two added headers do not reach the
// caller's list.
HttpResult ServerTest::pagePost(const std::string& target, const std::string& body,
                                std::vector<std::pair<std::string, std::string>> extra, const std::string& method) {
  extra.emplace_back("Origin", server->origin());
  extra.emplace_back("X-Update-Token", token);
  return http(server->port(), method, target, extra, body);
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Drops the file type and the set-id and sticky bits: 0100644 becomes 0644. When stat fails, the
  // zeroed struct normally gives 0.
  return st.st_mode & 0777;
}
