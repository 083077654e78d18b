// The SMTP client against a real SMTP server (aiosmtpd) in its three security modes, and
// against scripted servers that fail in each way the client must report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include "mail/smtp_client.hpp"
#include "support/hidden_paths.hpp"
#include "support/http.hpp"
#include "support/mail_fixtures.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {
using namespace std::chrono_literals;

smtpCfg settings(const std::string& host, int port, const std::string& security = "", const std::string& user = "",
                 const std::string& password = "") {
  smtpCfg c;
  c.Host = host;
  c.Port = port;
  c.Security = security;
  c.Username = user;
  c.Password = password;
  return c;
}

std::string errorOf(const Status& s) { return s ? "sent" : s.error().text; }

long threadCount() {
  std::error_code ec;
  return long(std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), {}));
}

class SmtpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir = new TempDir;
    certs = makeTestCerts(*certDir);
  }
  static void TearDownTestSuite() { delete certDir; }
  void SetUp() override { trust = std::make_unique<EnvGuard>("SSL_CERT_FILE", certs.ca); }
  static inline TempDir* certDir = nullptr;
  static inline TestCerts certs;
  std::unique_ptr<EnvGuard> trust;
  TempDir dir;
};

const std::string kMessage =
    "From: a@shop.example\nTo: b@x.example\nSubject: hi\n\n.leading dot\n..two dots\nbare LF\r\nCR LF\n.\nend\n\n";
const std::string kOnWire =
    "From: a@shop.example\r\nTo: b@x.example\r\nSubject: hi\r\n\r\n.leading dot\r\n..two dots\r\nbare LF\r\nCR LF\r\n.\r\nend\r\n";
}  // namespace

TEST_F(SmtpClient, DeliversInEachSecurityMode) {
  struct Case {
    std::string mode, security, host;
    std::string sni;  // the server name the handshake named
  } cases[] = {{"plain", "", "127.0.0.1", ""},
               {"plain", "SSL", "localhost", ""},  // capitals are no mode: plain
               {"starttls", "starttls", "localhost", "localhost\n"},
               {"ssl", "ssl", "localhost", "localhost\n"},
               {"ssl", "ssl", "127.0.0.1", "(none)\n"}};  // an address is checked against the certificate's IP entry
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.security + " " + c.host);
    SmtpTestServer server(dir, certs, SmtpTestServer::with(c.mode, "shop:s3cret pass"));
    ASSERT_TRUE(server.up());
    Status s = smtpSend(settings(c.host, server.port(), c.security, "shop", "s3cret pass"), "a@shop.example",
                        {"b@x.example", " c@y.example\n"}, kMessage);
    ASSERT_EQ(errorOf(s), "sent");
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "a@shop.example");
    EXPECT_EQ(got[0].rcpt, (std::vector<std::string>{"b@x.example", "c@y.example"}));
    EXPECT_EQ(got[0].data, kOnWire);
    EXPECT_EQ(server.authLog(), "LOGIN ok\n");
    EXPECT_EQ(server.sniLog(), c.sni);
  }
}

TEST_F(SmtpClient, ServerRefusals) {
  auto withForwarding = SmtpTestServer::with("starttls", "shop:right");
  withForwarding.rcpt251 = {"far@away.example"};
  SmtpTestServer server(dir, certs, withForwarding);
  ASSERT_TRUE(server.up());
  // A 251 is accepted.
  EXPECT_EQ(errorOf(smtpSend(settings("localhost", server.port(), "starttls"), "a@shop.example",
                             {"far@away.example", "b@x.example"}, "hi\n")),
            "sent");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].rcpt.size(), 2u);
  // A wrong password is reported by its label, never by its base64 form.
  std::string e = errorOf(smtpSend(settings("localhost", server.port(), "starttls", "shop", "wrong"), "a@shop.example",
                                   {"b@x.example"}, "hi\n"));
  EXPECT_EQ(e.rfind("SMTP server refused the password (check the username / password or app password): 535", 0), 0u)
      << e;
  EXPECT_EQ(e.find("d3Jvbmc="), std::string::npos);
  // A line that is too long is refused after DATA; nothing is delivered.
  EXPECT_EQ(errorOf(smtpSend(settings("localhost", server.port(), "starttls"), "a@shop.example", {"b@x.example"},
                             std::string(998, 'x') + "\n" + std::string(999, 'y'))),
            "The email has a line longer than 998 characters.");
  // The port as a text with spaces; a line of exactly 998 characters goes through.
  smtpCfg spaced = settings("localhost", 0, "starttls");
  spaced.Port = " " + std::to_string(server.port()) + " ";
  EXPECT_EQ(errorOf(smtpSend(spaced, "a@shop.example", {"b@x.example"}, std::string(998, 'x'))), "sent");
  EXPECT_EQ(server.received().size(), 2u);
  EXPECT_EQ(server.received()[1].data, std::string(998, 'x') + "\r\n");
  // A bad recipient after a good one ends the call.
  EXPECT_EQ(errorOf(smtpSend(settings("localhost", server.port(), "starttls"), "a@shop.example",
                             {"b@x.example", "a, b@c.d"}, "hi")),
            "Not an email address: a, b@c.d");
  EXPECT_EQ(errorOf(smtpSend(settings("localhost", server.port(), "starttls"), "<nil>", {"b@x.example"}, "hi")),
            "Not an email address: <nil>");
}

TEST_F(SmtpClient, CertificateChecks) {
  auto otherName = SmtpTestServer::with("ssl");
  otherName.otherCert = true;
  SmtpTestServer other(dir, certs, otherName);
  ASSERT_TRUE(other.up());
  std::string e = errorOf(smtpSend(settings("localhost", other.port(), "ssl"), "a@b.c", {"d@e.f"}, "x"));
  EXPECT_EQ(e, "TLS handshake failed: the server's certificate was not accepted (hostname mismatch).");
  e = errorOf(smtpSend(settings("127.0.0.1", other.port(), "ssl"), "a@b.c", {"d@e.f"}, "x"));
  EXPECT_EQ(e, "TLS handshake failed: the server's certificate was not accepted (IP address mismatch).");
  otherName.mode = "starttls";
  SmtpTestServer upgraded(dir, certs, otherName);
  e = errorOf(smtpSend(settings("localhost", upgraded.port(), "starttls"), "a@b.c", {"d@e.f"}, "x"));
  EXPECT_EQ(e, "TLS handshake failed: the server's certificate was not accepted (hostname mismatch).");
  // Without the test CA among the trusted ones the right name does not help either.
  SmtpTestServer server(dir, certs, SmtpTestServer::with("ssl"));
  EnvGuard systemStore("SSL_CERT_FILE", "/nonexistent/ca.pem");
  e = errorOf(smtpSend(settings("localhost", server.port(), "ssl"), "a@b.c", {"d@e.f"}, "x"));
  EXPECT_EQ(e, "TLS handshake failed: the server's certificate was not accepted (unable to get local issuer certificate).");
  EXPECT_TRUE(other.received().empty() && upgraded.received().empty() && server.received().empty());
  // A server that speaks no TLS where TLS is asked for: the handshake's own failure.
  SmtpTestServer plain(dir, certs, SmtpTestServer::with("plain"));
  e = errorOf(smtpSend(settings("localhost", plain.port(), "ssl"), "a@b.c", {"d@e.f"}, "x"));
  EXPECT_TRUE(e.starts_with("TLS handshake failed: ")) << e;
}

// A server that sends more than any reply needs is cut off at once, whatever it sends, and
// what errors quote of it is short.
TEST_F(SmtpClient, OverlongRepliesEndTheCall) {
  const std::string closed = "The SMTP server closed the connection.";
  auto lines = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "250-x\r\n";
    return r;
  };
  // Sends the text again and again (8 MB/s at most) until the client goes.
  auto endless = [](std::string text) {
    return [text](ScriptConn& c) {
      for (int i = 0; i < 20000 && c.send(text); ++i) std::this_thread::sleep_for(1ms);
    };
  };
  struct Case {
    std::string name;
    std::function<void(ScriptConn&)> script;
    std::string error;
  } cases[] = {
      {"a line of 4096 bytes", smtpScript("", "250-" + std::string(4090, 'x') + "\r\n250 AUTH LOGIN\r\n"), "sent"},
      {"a line of 4097 bytes", smtpScript("", "250-" + std::string(4091, 'x') + "\r\n250 AUTH LOGIN\r\n"), closed},
      {"a reply of 100 lines", smtpScript("", lines(99) + "250 ok\r\n"), "sent"},
      {"a reply of 101 lines", smtpScript("", lines(100) + "250 ok\r\n"), closed},
      {"an endless greeting", endless("220-" + std::string(8192, 'x') + "\r\n"), closed},
      {"an endless line", endless(std::string(8192, 'x')), closed},
      {"a long refusal", [](ScriptConn& c) { c.send("554 " + std::string(3000, 'y') + "\r\n"), c.waitClosed(); },
       "SMTP greeting: 554 " + std::string(506, 'y') + "..."},
      {"a long refusal cut before a character",
       [](ScriptConn& c) { c.send("554 " + std::string(505, 'y') + "\xC3\xA9\xC3\xA9\r\n"), c.waitClosed(); },
       "SMTP greeting: 554 " + std::string(505, 'y') + "..."},
  };
  smtpLimits slow{.connect = 2000ms, .command = 10000ms, .body = 10000ms};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(smtpSend(settings("127.0.0.1", server.port()), "a@b.c", {"d@e.f"}, "x", slow)), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 10 s of the deadline
  }
}

TEST_F(SmtpClient, FailingServers) {
  smtpLimits quick{.connect = 2000ms, .command = 600ms, .body = 600ms};
  struct Case {
    std::string name;
    std::function<void(ScriptConn&)> script;
    std::string security, user;
    std::string error;
  } cases[] = {
      {"never greets", [](ScriptConn& c) { c.waitClosed(); }, "", "", "The SMTP server closed the connection."},
      {"greets too late",
       [](ScriptConn& c) {
         std::this_thread::sleep_for(1500ms);
         c.send("220 late\r\n");
       },
       "", "", "The SMTP server closed the connection."},
      {"closes after EHLO", [](ScriptConn& c) { c.send("220 hi\r\n"), c.readLine(); }, "", "",
       "The SMTP server closed the connection."},
      {"stalls after EHLO",
       [](ScriptConn& c) {
         c.send("220 hi\r\n");
         c.waitClosed();
       },
       "", "", "The SMTP server closed the connection."},
      {"greeting refused", smtpScript("GREETING"), "", "", "SMTP greeting: 554 5.7.1 not today"},
      {"EHLO refused", smtpScript("EHLO"), "", "", ""},  // checked below: the command names itself
      {"AUTH refused", smtpScript("AUTH"), "", "u", "SMTP server refused AUTH LOGIN: 554 5.7.1 not today"},
      {"username refused", smtpScript("USER"), "", "u", "SMTP server refused the username: 554 5.7.1 not today"},
      {"password refused", smtpScript("PASS"), "", "u",
       "SMTP server refused the password (check the username / password or app password): 554 5.7.1 not today"},
      {"MAIL refused", smtpScript("MAIL"), "", "", "SMTP server refused MAIL FROM:<a@b.c>: 554 5.7.1 not today"},
      {"RCPT refused", smtpScript("RCPT"), "", "", "SMTP server refused RCPT TO:<d@e.f>: 554 5.7.1 not today"},
      {"DATA refused", smtpScript("DATA"), "", "", "SMTP server refused DATA: 554 5.7.1 not today"},
      {"message refused", smtpScript("MESSAGE"), "", "", "SMTP server refused the message: 554 5.7.1 not today"},
      {"no STARTTLS", smtpScript(""), "starttls", "u",
       "This server does not offer STARTTLS. Try SSL/TLS (usually port 465)."},
      {"replies of several lines", smtpScript("", "250-mail.test\r\n250-SIZE 1000\r\n250 HELP\r\n"), "", "", "sent"},
      {"a bare code ends a reply", smtpScript("", "250-mail.test\r\n250\r\n"), "", "", "sent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto start = std::chrono::steady_clock::now();
    std::string e = errorOf(smtpSend(settings("127.0.0.1", server.port(), c.security, c.user, "p"), "a@b.c",
                                     {"d@e.f"}, "x", quick));
    if (c.name == "EHLO refused")
      EXPECT_TRUE(e.starts_with("SMTP server refused EHLO ") && e.ends_with(": 554 5.7.1 not today")) << e;
    else
      EXPECT_EQ(e, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.name == "no STARTTLS") {
      auto seen = server.seen();
      ASSERT_EQ(seen.size(), 1u);  // EHLO, then nothing
    }
  }
}

TEST_F(SmtpClient, ConnectionErrorsAndAddresses) {
  int closed = ScriptedServer([](ScriptConn&) {}).port();  // bound once, now free
  EXPECT_EQ(errorOf(smtpSend(settings("127.0.0.1", closed), "a@b.c", {"d@e.f"}, "x")),
            "Couldn't reach 127.0.0.1:" + std::to_string(closed) + " (Connection refused).");
  // A port whose listener takes no more connections (its queue is full, further SYNs are
  // dropped): the connect time-out ends the call.
  int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(full, 0), 0);
  getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    int q = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(q, reinterpret_cast<sockaddr*>(&a), len);
    queued.push_back(q);
  }
  std::this_thread::sleep_for(100ms);
  int fullPort = ntohs(a.sin_port);
  smtpLimits quick{.connect = 700ms, .command = 700ms, .body = 700ms};
  EXPECT_EQ(errorOf(smtpSend(settings("127.0.0.1", fullPort), "a@b.c", {"d@e.f"}, "x", quick)),
            "Couldn't reach 127.0.0.1:" + std::to_string(fullPort) + " (Connection timed out).");
  for (int q : queued) close(q);
  close(full);

  // An IPv6 address is dialled as such.
  ScriptedServer v6(smtpScript(""), "::1");
  EXPECT_EQ(errorOf(smtpSend(settings("::1", v6.port()), "a@b.c", {"d@e.f"}, "x")), "sent");
  ASSERT_FALSE(v6.seen().empty());
  EXPECT_TRUE(v6.seen()[0].starts_with("EHLO ")) << v6.seen()[0];
}

// A password is not sent in the clear to a server elsewhere; to one on this computer it is
// (a local relay is the usual case).
TEST_F(SmtpClient, PlainLoginOnlyToThisComputer) {
  ScriptedServer local(smtpScript(""));
  EXPECT_EQ(errorOf(smtpSend(settings("127.0.0.1", local.port(), "", "u", "p"), "a@b.c", {"d@e.f"}, "x")), "sent");

  std::string outside;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && outside.empty(); i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      if (std::string(buf).rfind("127.", 0) != 0) outside = buf;
    }
    freeifaddrs(list);
  }
  if (outside.empty()) GTEST_SKIP() << "this computer has no address outside the loopback";
  ScriptedServer remote(smtpScript(""), outside);
  EXPECT_EQ(errorOf(smtpSend(settings(outside, remote.port(), "", "u", "p"), "a@b.c", {"d@e.f"}, "x")),
            kPlainLoginRefused);
  for (const std::string& line : remote.seen()) EXPECT_FALSE(line.starts_with("AUTH")) << line;
}

// Older protocols are refused even where this system's OpenSSL configuration allows them
// (the configuration is read when OpenSSL starts, so this holds its full weight when the
// test runs in a process of its own, as ctest runs it).
TEST_F(SmtpClient, NothingOlderThanTls12) {
  EnvGuard lowered("OPENSSL_CONF", dir.write("openssl.cnf", R"(openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = defaults
[defaults]
MinProtocol = TLSv1
CipherString = DEFAULT:@SECLEVEL=0
)"));
  for (std::string maxTls : {"1.1", "1.2"}) {
    SCOPED_TRACE(maxTls);
    auto o = SmtpTestServer::with("ssl");
    o.maxTls = maxTls;
    SmtpTestServer server(dir, certs, o);
    ASSERT_TRUE(server.up());
    std::string e = errorOf(smtpSend(settings("localhost", server.port(), "ssl"), "a@b.c", {"d@e.f"}, "x"));
    if (maxTls == "1.1") {
      EXPECT_TRUE(e.starts_with("TLS handshake failed: ")) << e;
      EXPECT_TRUE(server.received().empty());
    } else {
      EXPECT_EQ(e, "sent");
    }
  }
}

// What arrived unencrypted before the handshake (here a line slipped in behind the
// go-ahead) is not read as the encrypted server's answer.
TEST_F(SmtpClient, StartTlsForgetsWhatCameBeforeTheHandshake) {
  auto o = SmtpTestServer::with("starttls");
  o.inject = "554 5.7.0 slipped in before the handshake";
  SmtpTestServer server(dir, certs, o);
  ASSERT_TRUE(server.up());
  EXPECT_EQ(errorOf(smtpSend(settings("localhost", server.port(), "starttls"), "a@b.c", {"d@e.f"}, "x")), "sent");
  EXPECT_EQ(server.received().size(), 1u);
}

// A name server on 127.0.0.1 that answers only when told to, the only one this process and
// its children ask (in a mount namespace of their own), and a host name of this computer that
// /etc/hosts does not list (in a namespace of its own), so that the EHLO name's look-up asks it.
class SilentNameServer {
 public:
  static constexpr const char* kHostName = "unlisted-pc.example";
  SilentNameServer() : resolver_("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n") {
    if (!resolver_.error().empty()) {
      error_ = resolver_.error();
      return;
    }
    // One such server at a time on this computer: two would share port 53 (below), and a
    // question of one test's look-ups could reach the other's socket.
    lock_ = open("/tmp/launcher-tests-port53.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // another run of this test may be silent there too
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || unshare(CLONE_NEWUTS) != 0 ||
        sethostname(kHostName, std::strlen(kHostName)) != 0)
      error_ = std::strerror(errno);
  }
  ~SilentNameServer() {
    if (fd_ >= 0) close(fd_);
    if (lock_ >= 0) close(lock_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  const std::string& error() const { return error_; }

  // Whether a question has come (and waits for its answer), within the time given.
  bool asked(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, int(within.count())) == 1;
  }

  // Answers every question waiting with "no such name"; how many there were.
  int answerAll() {
    int answered = 0;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    while ((n = recvfrom(fd_, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen)) >= 12) {
      q[2] = 0x80 | (q[2] & 0x01);  // a reply, recursion as asked
      q[3] = 0x80 | 3;              // recursion available, no such name
      sendto(fd_, q, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      ++answered;
      fromLen = sizeof from;
    }
    return answered;
  }

 private:
  FileOverlay resolver_;
  int lock_ = -1, fd_ = -1;
  std::string error_;
};

// A name server that never answers: the connect limit covers the look-up of the server's
// name and that of this computer's own name for EHLO, which runs beside it.
TEST_F(SmtpClient, ANameServerThatNeverAnswersDoesNotStretchTheLimits) {
  SilentNameServer dns;
  ASSERT_EQ(dns.error(), "");
  long threadsBefore = threadCount();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mailHelo("a@shop.example", 1000ms), SilentNameServer::kHostName);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  smtpLimits quick{.connect = 1000ms, .command = 1000ms, .body = 1000ms};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(smtpSend(settings("mail.unanswered.example", 25), "a@b.c", {"d@e.f"}, "x", quick)),
            "Couldn't reach mail.unanswered.example:25 (Connection timed out).");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // The EHLO name's look-up runs beside the connect and within its time: a server that
  // answers at once is done with well before a command's limit.
  SmtpTestServer plain(dir, certs, SmtpTestServer::with("plain"));
  ASSERT_TRUE(plain.up());
  smtpLimits longCommands{.connect = 1000ms, .command = 4000ms, .body = 4000ms};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(smtpSend(settings("127.0.0.1", plain.port()), "a@shop.example", {"d@e.f"}, "x", longCommands)), "sent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);

  // The look-ups given up on are still owned: none has ended, so none can be joined yet.
  EXPECT_FALSE(endMailLookups(0ms));
  // Once the name server answers (no such name), every look-up ends and is joined, and no
  // thread is left.
  int answered = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
    answered += dns.answerAll();
    ended = endMailLookups(50ms);
  }
  EXPECT_GT(answered, 0) << "the questions never reached the silent name server";
  EXPECT_TRUE(ended);
  EXPECT_EQ(threadCount(), threadsBefore);
}

// The server's own send, whose EHLO name look-up is left waiting: the look-up can't be
// stopped, so a stopped server ends at once without it, with its own exit code.
TEST(MailLookups, AServerWithALookUpLeftWaitingEndsAtOnce) {
  SilentNameServer dns;
  ASSERT_EQ(dns.error(), "");
  TempDir t;
  makeAppFolder(t);
  ServerProcess server(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(server.up());
  std::string send = R"({"raw":")" + base64Encode("Subject: x\n\nx\n") +
                     R"(","to":["a@x.example"],"smtp":{"host":"127.0.0.1","port":)" +
                     std::to_string(freeLoopbackPort()) + "}}";
  HttpResult r = http(server.port(), "POST", "/__mail/send",
                      {{"Origin", server.origin()}, {"X-Update-Token", server.updateToken()}}, send);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "Couldn't reach 127.0.0.1:")) << r.body;
  // The send may answer before its look-up has asked (the connect is refused at once).
  EXPECT_TRUE(dns.asked(10s)) << "the EHLO name was never asked for";
  auto start = std::chrono::steady_clock::now();
  ProcResult stop = runProgram(launcherExe(), {"--stop", "--root", t.file("app"), "--port", std::to_string(server.port())},
                               server.env());
  EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
  EXPECT_EQ(server.waitExit(10), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_GT(dns.answerAll(), 0) << "the question waiting for its answer is gone";
}
