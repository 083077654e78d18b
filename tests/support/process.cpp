/*
 * Runs other programs on behalf of tests and gathers what they report. runProgram forks a child,
 * collects its two output streams through pipes and turns its end into an exit code. pythonAs
 * builds on it to run inline Python clients, whose printed output the client functions turn into
 * their results. spawnQuiet instead hands back a pid without waiting. NobodyListener keeps a
 * Python server running behind a PipedChild, and received() sends it a marker connection through
 * runProgram to know where to stop reading reports.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/temp_place.hpp"
#include "support/mail_fixtures.hpp"
#include "util/codec.hpp"
#include "util/strings.hpp"

extern char** environ;

// Both pipes are drained together through poll, so a child that fills one while the other is idle
// cannot block for good. An exit code of 126 can mean that workDir could not be entered, 127 that
// the program could not be executed.
ProcResult runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env, const std::string& workDir,
                      int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The program keeps the pipes only as its fds 1 and 2.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Applied before execvp, so a PATH entry in env also decides where the program is looked up.
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write ends: while it held them, read would never report the end of
  // the stream and the loop would run until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcResult r;
  // One deadline covers the whole run, however often output arrives.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open_ = 2;
  while (open_ > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast to milliseconds truncates, so less than one millisecond left already counts as
    // time-out. Output read so far stays in the result.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A poll that timed out or was interrupted goes back to the top, where the time left is worked
    // out again.
    if (poll(fds, 2, int(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, because a closed pipe may report only that, and the read that returns
      // 0 is what retires the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop while
        // the other one continues.
        fds[i].fd = -1;
        --open_;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  // After a time-out some read ends may still be open; those finished in the loop are already -1.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as the SIGKILL at the deadline, gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {
// For nobody, the setpriv options go in front of the interpreter, making the command "setpriv
// --reuid=nobody ... /usr/bin/python3 -c script ...", which needs the privilege to change user.
// With -c, the first of scriptArgs is sys.argv[1].
ProcResult pythonAs(bool asNobody, const std::string& script, const std::vector<std::string>& scriptArgs) {
  std::vector<std::string> args{"/usr/bin/python3", "-c", script};
  args.insert(args.end(), scriptArgs.begin(), scriptArgs.end());
  if (!asNobody) return runProgram(args[0], {args.begin() + 1, args.end()});
  args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  return runProgram("setpriv", args);
}
}  // namespace

// The request travels as a program argument, so it cannot hold a NUL byte; surrogateescape turns
// bytes that are not valid UTF-8 back into themselves. A reply that takes over 5 seconds also
// gives "closed", and a failed connect gives an empty string, since it happens outside the try.
std::string requestAs(bool asNobody, int port, const std::string& rawRequest, bool halfClose) {
  const std::string client =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "s.sendall(sys.argv[2].encode('utf-8','surrogateescape'))\n"
      "s.settimeout(5)\n"
      "try:\n"
      "  if sys.argv[3]=='1': s.shutdown(socket.SHUT_WR)\n"
      "  d=s.recv(4096)\n"
      "except Exception:\n  d=b''\n"
      "sys.stdout.write('reply' if d else 'closed')\n";
  return pythonAs(asNobody, client, {std::to_string(port), rawRequest, halfClose ? "1" : "0"}).out;
}

std::vector<int> sendAndCloseBeforeAccept(bool asNobody, int port, const std::string& rawRequest, int times) {
  // TCP_DEFER_ACCEPT on a connecting socket holds back the handshake's last ACK until there is
  // data; TCP_CORK holds the data until the close, so request and FIN travel in one segment.
  const std::string client =
      "import socket,sys\n"
      "for i in range(int(sys.argv[3])):\n"
      "  s=socket.socket()\n"
      "  s.setsockopt(socket.IPPROTO_TCP,socket.TCP_DEFER_ACCEPT,1)\n"
      "  s.setsockopt(socket.IPPROTO_TCP,socket.TCP_CORK,1)\n"
      "  s.connect(('127.0.0.1',int(sys.argv[1])))\n"
      "  print(s.getsockname()[1],flush=True)\n"
      "  s.sendall(sys.argv[2].encode('utf-8','surrogateescape'))\n"
      "  s.close()\n";
  ProcResult r = pythonAs(asNobody, client, {std::to_string(port), rawRequest, std::to_string(times)});
  std::vector<int> ports;
  size_t at = 0;
  // Takes one port per complete line: with "40001\n40002\n" the first newline is at 5, giving
  // 40001, and the next search starts at 6.
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) ports.push_back(std::stoi(r.out.substr(at, nl - at)));
  return ports;
}

// A failed connect is skipped without ending the loop, so the result can lie below times. Empty
// output from the client reads as 0.
int connectAndClose(bool asNobody, int port, int times) {
  const std::string client =
      "import socket,sys\n"
      "made=0\n"
      "for i in range(int(sys.argv[2])):\n"
      "  s=socket.socket()\n"
      "  try:\n"
      "    s.connect(('127.0.0.1',int(sys.argv[1])))\n"
      "    made+=1\n"
      "  except OSError:\n"
      "    pass\n"
      "  s.close()\n"
      "print(made)\n";
  ProcResult r = pythonAs(asNobody, client, {std::to_string(port), std::to_string(times)});
  return std::atoi(r.out.c_str());
}

// The result can be below atLeast when the 30 seconds run out, so callers must compare it
// themselves. A log that cannot be opened counts as 0 and is tried again.
uint64_t refusalsLogged(const std::string& logPath, uint64_t atLeast) {
  // "refused a connection not shown ..." counts one, "refused <n> more connections not shown ..." n.
  static const std::regex line(R"(refused (a|(\d+) more) connections? not shown to come from this user)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Each pass reads the whole log afresh and counts from zero, so no line is counted twice.
    std::string log;
    if (FILE* f = std::fopen(logPath.c_str(), "rb")) {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
      std::fclose(f);
    }
    uint64_t seen = 0;
    // Group 2 matches only in the "<n> more" form: one "refused a connection" line and one
    // "refused 3 more connections" line add up to 1 + 3 = 4.
    for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m)
      seen += (*m)[2].matched ? std::stoull((*m)[2].str()) : 1;
    if (seen >= atLeast || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string launcherExe(const std::string& key) { return std::string(LAUNCHER_BIN_DIR) + "/" + key; }
std::string demoAppDir(const std::string& key) { return std::string(LAUNCHER_APP_DIR) + "/" + key; }
std::string sourceDir() { return LAUNCHER_SOURCE_DIR; }

std::string outsideTemporaryPlaces() {
  // weakly_canonical resolves "..", and links in the part of the path that exists, so tempLike
  // judges the real location even before test-folders is there.
  std::string build = std::filesystem::weakly_canonical(std::string(LAUNCHER_BIN_DIR) + "/../test-folders").string();
  if (!tempLike(build)) return build;
  const char* home = std::getenv("HOME");
  // An unset and an empty HOME are treated alike. The folder is only named here, not created.
  return std::string(home && *home ? home : "/root") + "/.launcher-test-folders";
}

// Starts the program with its streams on the null device; fd3, when not -1, becomes its fd 3.
pid_t spawnQuiet(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int fd3) {
  std::vector<std::string> envStore = extraEnv;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The comparison includes the '=', so "PATH=/x" replaces "PATH=/usr/bin" but leaves
    // "PATHS=..." alone. Entries need their '=': without one the compared length is 0 and every
    // inherited variable would be dropped.
    for (const std::string& x : extraEnv) replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  std::vector<char*> envp, argv;
  // These pointers lead into envStore and argStore, which must not change until posix_spawn has
  // returned.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = args;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so fd3 has to be copied to 3 before the higher
  // descriptors are closed.
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, fd3 >= 0 ? 4 : 3);
  pid_t pid = -1;
  // posix_spawn does not search PATH, hence the full path in argv[0]. Reaping the child is left to
  // the caller.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

NobodyListener::NobodyListener(const std::string& address, int port, const std::string& reply)
    : address_(address), port_(port) {
  // One connection at a time, so that the reports come in the order of the connections; it
  // ends when its standard input closes.
  const std::string script =
      "import socket,sys,threading,os\n"
      "threading.Thread(target=lambda:(sys.stdin.read(),os._exit(0)),daemon=True).start()\n"
      "six=':' in sys.argv[1]\n"
      "s=socket.socket(socket.AF_INET6 if six else socket.AF_INET)\n"
      "if six: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)\n"
      "s.bind((sys.argv[1],int(sys.argv[2])))\n"
      "s.listen(16)\n"
      "print('ready',flush=True)\n"
      "while True:\n"
      "  c,_=s.accept()\n"
      "  c.settimeout(5)\n"
      "  got=b''\n"
      "  try:\n"
      "    while b'\\r\\n\\r\\n' not in got:\n"
      "      d=c.recv(4096)\n"
      "      if not d: break\n"
      "      got+=d\n"
      "    if got and sys.argv[3]: c.sendall(sys.argv[3].encode())\n"
      "  except OSError: pass\n"
      "  c.close()\n"
      "  print('got '+got.hex(),flush=True)\n";
  child_ = std::make_unique<PipedChild>(
      std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                               "-c", script, address, std::to_string(port), reply},
      std::map<std::string, std::optional<std::string>>{});
  // The script prints "ready" only after listen, so once this holds, connections can queue even
  // before the first accept.
  ready_ = child_->readLine(20000) == std::optional<std::string>("ready");
}

// Defined here because the header only declares PipedChild, and unique_ptr needs the complete type
// to delete it.
NobodyListener::~NobodyListener() = default;

std::string NobodyListener::appLikeReply() {
  // The Content-Length of 12 is the 11 letters of the body plus its line break, and must change
  // with the body.
  return "HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
         "Connection: close\r\n\r\nOrvellaPlus\n";
}

std::vector<std::string> NobodyListener::received() {
  // The blank line at the end completes a request head, so the listener reports the marker without
  // waiting for more.
  const std::string marker = "end of the test\r\n\r\n";
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
      "s.sendall(sys.argv[3].encode())\n"
      "s.recv(1)\n";
  (void)runProgram("/usr/bin/python3", {"-c", script, address_, std::to_string(port_), marker}, {}, "", 20);
  std::vector<std::string> got;
  while (auto line = child_->readLine(10000)) {
    // Cuts off the "got " prefix: "got 4745" leaves "4745", the bytes "GE". The min keeps substr
    // from throwing on a shorter line.
    std::string bytes = hexDecode(line->substr(std::min<size_t>(4, line->size()))).value_or("?");
    if (bytes == marker) return got;
    got.push_back(bytes);
  }
  // Reached when no further line comes before the marker; the extra entry makes the gap visible to
  // the test.
  got.push_back("(no report of the last connection)");
  return got;
}
