#pragma once
// Real mail and keyring services for the tests: an aiosmtpd server (plain, STARTTLS,
// implicit TLS) with certificates from a test CA, small scripted SMTP servers that fail in
// chosen ways, and a Secret Service keyring on a D-Bus session of its own.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// A child with its standard input and output on pipes (standard error on the null device).
class PipedChild {
 public:
  PipedChild(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env);
  ~PipedChild();  // closes the input and waits up to 10 s, then kills
  PipedChild(const PipedChild&) = delete;
  std::optional<std::string> readLine(int timeoutMs);  // without the newline
  bool writeLine(const std::string& line);             // to its standard input
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// A test CA and two server certificates it signed: one for localhost and 127.0.0.1, one
// for other.example only.
struct TestCerts {
  std::string ca, cert, key, otherCert, otherKey;
};
TestCerts makeTestCerts(const TempDir& dir);

struct ReceivedMail {
  std::string from;
  std::vector<std::string> rcpt;
  std::string data;  // the bytes after DATA as the server took them (dots unstuffed)
};

// aiosmtpd on 127.0.0.1 (or the given host).
class SmtpTestServer {
 public:
  struct Options {
    std::string mode = "plain";  // plain, starttls, ssl
    std::string auth;            // user:password
    std::vector<std::string> rcpt251;
    bool otherCert = false;  // the certificate for other.example
    std::string host = "127.0.0.1";
    std::string maxTls;  // "1.1": nothing newer is offered
    std::string inject;  // a plain-text line sent with the STARTTLS go-ahead
  };
  static Options with(std::string mode, std::string auth = "") {
    Options o;
    o.mode = std::move(mode);
    o.auth = std::move(auth);
    return o;
  }
  SmtpTestServer(const TempDir& dir, const TestCerts& certs, const Options& o);
  int port() const { return port_; }
  bool up() const { return up_; }
  std::vector<ReceivedMail> received() const;
  std::string authLog() const;
  std::string sniLog() const;  // the server name of each TLS handshake, or "(none)", a line each

 private:
  std::string out_;
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<PipedChild> child_;
};

// One line-oriented TCP connection of a scripted server.
class ScriptedServer;
class ScriptConn {
 public:
  ScriptConn(int fd, ScriptedServer& server) : fd_(fd), server_(server) {}
  std::optional<std::string> readLine();  // with its CR LF; none at the end of the stream
  bool send(const std::string& text);  // false once the client has gone
  void record(const std::string& line);  // kept in the server's seen()
  void waitClosed();                     // reads until the client closes

 private:
  int fd_;
  ScriptedServer& server_;
  std::string buf_;
};

// Accepts connections on a loopback port (or the given address) and runs the script on
// each in a thread of its own.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(ScriptConn&)> script, const std::string& address = "127.0.0.1");
  ~ScriptedServer();
  int port() const { return port_; }
  std::vector<std::string> seen();  // lines the scripts recorded
  void record(const std::string& line);

 private:
  int listenFd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::vector<std::string> seen_;
  std::mutex mu_;
};

// A well-behaved SMTP dialogue, except that the command whose verb is `failVerb` (or the
// greeting for "GREETING", the message for "MESSAGE") is answered 554. Records every line.
std::function<void(ScriptConn&)> smtpScript(const std::string& failVerb,
                                            const std::string& ehloReply = "250-mail.test\r\n250 AUTH LOGIN\r\n");

// gnome-keyring-daemon, unlocked, on a D-Bus session started with dbus-run-session; its
// bus address is put into this process's environment for the life of the object.
class SessionKeyring {
 public:
  explicit SessionKeyring(const TempDir& dir);
  ~SessionKeyring();
  bool up() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<PipedChild> child_;
  std::string address_;
  std::unique_ptr<EnvGuard> env_;
};

// The secret-tool lookup of an item, run as a person would (empty when there is none).
std::string keyringLookup(const std::string& service, const std::string& account);
