/*
 * Starts the services a mail test talks to and ties their life to the object that owns them. The
 * Python SMTP server and the keyring session run as child processes on pipes, and their
 * constructors block until the child prints a first line, which serves as the ready signal.
 * Scripted servers live inside the test process instead: one thread accepts, a further thread per
 * connection runs the script, and a mutex guards the lines those threads record. Certificates have
 * to be made before the SMTP server starts, since it is handed their paths.
 */
#include "support/mail_fixtures.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/http.hpp"
#include "support/process.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

// Both pipes are close-on-exec, so the started program keeps just the copies dup2 places on 0 and
// 1, which don't inherit that flag. When a pipe can't be made the members stay at -1: started() is
// false, readLine() gives none and writeLine() gives false.
PipedChild::PipedChild(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    // A session of its own also makes the child the leader of a new process group, which the
    // destructor relies on to signal the whole group.
    setsid();
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    // These pointers refer to the strings in args without copying them; execvp needs the null
    // pointer at the end.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when execvp fails. The parent still counts the child as started and learns of it
    // through the end of its output, so readLine() gives none.
    _exit(127);
  }
  // The parent has to drop the child's ends: while it held the write end of the output itself,
  // readLine() could not see the end of the stream.
  close(in[0]);
  close(out[1]);
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

// Closing the input comes first because it is what tells a child that reads it to finish. The wait
// is 1000 polls of 10 ms.
PipedChild::~PipedChild() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ <= 0) return;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The negative id addresses the process group, so helpers the child started and left in that
  // group go too; the waitpid after it reaps the child.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool PipedChild::writeLine(const std::string& line) {
  std::string bytes = line + "\n";
  return in_ >= 0 && write(in_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// Bytes past the first newline stay in the buffer for the next call: if one read brings "a\nb\n",
// this call returns "a" and the next returns "b" without touching the pipe, even with a timeout of
// 0. An unfinished last line is not returned.
std::optional<std::string> PipedChild::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char b[1024];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return std::nullopt;
    buf_.append(b, size_t(n));
  }
}

TestCerts makeTestCerts(const TempDir& dir) {
  TestCerts c{dir.file("certs/ca.pem"), dir.file("certs/server.pem"), dir.file("certs/server.key"),
              dir.file("certs/other.pem"), dir.file("certs/other.key")};
  fs::create_directories(dir.file("certs"));
  std::string script = R"(set -e
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Mail Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
sign() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
}
sign server localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
sign other other.example "DNS:other.example"
)";
  // With sh -c the word after the script becomes $0, so the folder arrives as $1, which the script
  // changes into. Inside sign(), $1 to $3 are that function's own arguments: file stem, common
  // name and alternative names.
  ProcResult r = runProgram("/bin/sh", {"-c", script, "sh", dir.file("certs")});
  if (r.exitCode != 0) ADD_FAILURE() << "openssl: " << r.err;
  return c;
}

SmtpTestServer::SmtpTestServer(const TempDir& dir, const TestCerts& certs, const Options& o) {
  // The counter is shared by the whole process, so two servers in one test folder get separate
  // output folders, such as smtp-1 and smtp-2, and don't mix their mail.
  static std::atomic<int> n{0};
  out_ = dir.file("smtp-" + std::to_string(++n));
  fs::create_directories(out_);
  port_ = freeLoopbackPort();
  std::vector<std::string> args{"/usr/bin/python3", sourceDir() + "/tests/support/smtp_server.py", "--host", o.host,
                                "--port", std::to_string(port_), "--mode", o.mode, "--out", out_,
                                "--cert", o.otherCert ? certs.otherCert : certs.cert,
                                "--key", o.otherCert ? certs.otherKey : certs.key};
  if (!o.auth.empty()) args.insert(args.end(), {"--auth", o.auth});
  for (const auto& r : o.rcpt251) args.insert(args.end(), {"--rcpt251", r});
  if (!o.maxTls.empty()) args.insert(args.end(), {"--max-tls", o.maxTls});
  if (!o.inject.empty()) args.insert(args.end(), {"--inject", o.inject});
  child_ = std::make_unique<PipedChild>(args, std::map<std::string, std::optional<std::string>>{});
  // Up to 20 s for the ready line. Another line, an early exit or the timeout leaves up() false,
  // which the test has to check.
  auto line = child_->readLine(20000);
  up_ = line && *line == "ready";
}

// Reads 1.json, 2.json and so on, and stops at the first number that is absent or doesn't parse as
// an object, so the result is in file order. Each object must hold an array of strings under
// "rcpt"; the message is base64 in the file and decoded here.
std::vector<ReceivedMail> SmtpTestServer::received() const {
  std::vector<ReceivedMail> all;
  for (int i = 1;; ++i) {
    auto text = readFile(out_ + "/" + std::to_string(i) + ".json");
    if (!text) break;
    auto v = jsonParse(*text);
    if (!v || !v->is_object()) break;
    const json::object& o = v->as_object();
    ReceivedMail m;
    m.from = jstring(o, "from").value_or("");
    for (const auto& r : o.at("rcpt").as_array()) m.rcpt.emplace_back(r.as_string());
    m.data = base64Decode(jstring(o, "data").value_or("")).value_or("");
    all.push_back(m);
  }
  return all;
}

std::string SmtpTestServer::authLog() const { return readFile(out_ + "/auth.log").value_or(""); }
std::string SmtpTestServer::sniLog() const { return readFile(out_ + "/sni.log").value_or(""); }

// Keeps the line end, which lets a script compare with ".\r\n" exactly. It blocks without a time
// limit until a full line arrives or the connection ends.
std::optional<std::string> ScriptConn::readLine() {
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    char b[4096];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return std::nullopt;
    buf_.append(b, size_t(n));
  }
}

bool ScriptConn::send(const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise SIGPIPE could
  // end the test process.
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}
void ScriptConn::record(const std::string& line) { server_.record(line); }
void ScriptConn::waitClosed() {
  while (readLine()) {
  }
}

ScriptedServer::ScriptedServer(std::function<void(ScriptConn&)> script, const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  listenFd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFd_, 8) != 0) {
    ADD_FAILURE() << "scripted server: cannot listen on " << address;
    return;
  }
  // The port was left at zero in the bind, so the kernel chose one, and this reads it back.
  // Listening starts before the constructor returns, so a client may connect at once.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this, script] {
    for (;;) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 50 ms limit is how the thread notices stop_. The flag is looked at when nothing is
      // waiting, so connections already queued are still accepted before it ends.
      if (poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd, script] {
        ScriptConn c(fd, *this);
        script(c);
        ::close(fd);
      });
    }
  });
}

// The acceptor is joined first, so conns_ can no longer grow while it is walked. Joining the
// connection threads waits for their scripts to return, so a client must close its connection
// before this runs if the script is still reading.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : conns_) t.join();
  if (listenFd_ >= 0) close(listenFd_);
}

std::vector<std::string> ScriptedServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void ScriptedServer::record(const std::string& line) {
  std::lock_guard lock(mu_);
  seen_.push_back(line);
}

// The verb is upper-cased before it is compared, so failVerb must be upper case. Besides SMTP
// commands it may be "USER" or "PASS", which refuse the first or second answer of a login.
std::function<void(ScriptConn&)> smtpScript(const std::string& failVerb, const std::string& ehloReply) {
  return [failVerb, ehloReply](ScriptConn& c) {
    const std::string no = "554 5.7.1 not today\r\n";
    if (failVerb == "GREETING") {
      c.send(no);
      c.waitClosed();
      return;
    }
    c.send("220 mail.test ESMTP\r\n");
    std::string expectAfterAuth;  // "user", "pass"
    while (auto line = c.readLine()) {
      std::string l = trimSpace(*line);
      c.record(l);
      std::string verb = toUpper(l.substr(0, l.find(' ')));
      // After AUTH the client's next two lines are credentials, not commands, so the expected step
      // replaces whatever word they start with: AUTH sets USER, USER sets PASS, and PASS clears
      // it.
      if (!expectAfterAuth.empty()) verb = expectAfterAuth;
      if (verb == failVerb) {
        c.send(no);
        continue;
      }
      if (verb == "EHLO") c.send(ehloReply);
      else if (verb == "AUTH") c.send("334 VXNlcm5hbWU6\r\n"), expectAfterAuth = "USER";
      else if (verb == "USER") c.send("334 UGFzc3dvcmQ6\r\n"), expectAfterAuth = "PASS";
      else if (verb == "PASS") c.send("235 2.7.0 ok\r\n"), expectAfterAuth.clear();
      else if (verb == "MAIL" || verb == "RCPT") c.send("250 ok\r\n");
      else if (verb == "QUIT") {
        c.send("221 bye\r\n");
        return;
      } else if (verb == "DATA") {
        c.send("354 go ahead\r\n");
        // Message lines are swallowed up to the lone dot and stand in the record as a single
        // "<message>" entry, so tests can compare the dialogue without the content.
        while (auto d = c.readLine()) {
          if (*d == ".\r\n") break;
        }
        c.record("<message>");
        c.send(failVerb == "MESSAGE" ? no : "250 queued\r\n");
      } else {
        c.send("502 unknown\r\n");
      }
    }
  };
}

SessionKeyring::SessionKeyring(const TempDir& dir) {
  std::string home = dir.file("keyring-home");
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all);
  // The daemon is unlocked with a password on its standard input (creating the login
  // keyring), which works without a display or a terminal; the session lives until the
  // script's input closes.
  std::string script = R"(printf 'test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
echo "$DBUS_SESSION_BUS_ADDRESS"
read -r _
)";
  child_ = std::make_unique<PipedChild>(
      std::vector<std::string>{"dbus-run-session", "--", "/bin/sh", "-c", script},
      std::map<std::string, std::optional<std::string>>{{"HOME", home},
                                                        {"XDG_DATA_HOME", home + "/data"},
                                                        {"XDG_RUNTIME_DIR", home + "/run"},
                                                        {"DISPLAY", std::nullopt}});
  // The script echoes the address after the unlock pipeline has returned, so this line also marks
  // that step as done. An empty line or 30 s without one leaves up() false.
  auto line = child_->readLine(30000);
  if (!line || line->empty()) return;
  address_ = *line;
  env_ = std::make_unique<EnvGuard>("DBUS_SESSION_BUS_ADDRESS", address_);
}

// The environment is restored before the bus goes away, so the variable doesn't name a dead
// session; ending the child then closes the input that the script's read waits on.
SessionKeyring::~SessionKeyring() {
  env_.reset();
  child_.reset();
}

// Finds the session through the environment that SessionKeyring sets. A failed lookup and an empty
// secret give the same result.
std::string keyringLookup(const std::string& service, const std::string& account) {
  ProcResult r = runProgram("secret-tool", {"lookup", "service", service, "account", account});
  return r.exitCode == 0 ? r.out : "";
}
