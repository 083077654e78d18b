// The SMTP client's TLS through Schannel against real SMTP servers (aiosmtpd, started on the
// Linux side by run_wine_tests.py, which also makes the test CA trusted in the Wine prefix).
// Each server is named by LAUNCHER_SMTP_<NAME>_PORT and LAUNCHER_SMTP_<NAME>_OUT (the folder
// where it writes what it received).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mail/smtp_client.hpp"
#include "mail/smtp_tls_windows.hpp"
#include "platform/windows/win_error.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace {
struct Server {
  int port = 0;
  std::string out;
};

std::optional<Server> server(const std::string& name) {
  const char* port = std::getenv(("LAUNCHER_SMTP_" + name + "_PORT").c_str());
  const char* out = std::getenv(("LAUNCHER_SMTP_" + name + "_OUT").c_str());
  if (!port || !out) return std::nullopt;
  return Server{std::atoi(port), out};
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Received {
  std::string from, data;
  std::vector<std::string> rcpt;
};

// The messages the server wrote, in order (1.json, 2.json, ...).
std::vector<Received> received(const Server& s) {
  std::vector<Received> all;
  for (int i = 1;; ++i) {
    auto v = jsonParse(readText(s.out + "\\" + std::to_string(i) + ".json"));
    if (!v || !v->is_object()) break;
    const auto& o = v->as_object();
    Received r;
    r.from = std::string(o.at("from").as_string());
    for (const auto& x : o.at("rcpt").as_array()) r.rcpt.emplace_back(x.as_string());
    r.data = base64Decode(std::string(o.at("data").as_string())).value_or("?");
    all.push_back(std::move(r));
  }
  return all;
}

smtpCfg settings(int port, const std::string& security, const std::string& host = "localhost") {
  smtpCfg c;
  c.Host = host;
  c.Port = port;
  c.Security = security;
  c.Username = "shop";
  c.Password = "s3cret pass";
  return c;
}

std::string errorOf(const Status& s) { return s ? "sent" : s.error().text; }

class SchannelSmtp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server("SSL")) GTEST_SKIP() << "no test SMTP servers named (run through run_wine_tests.py)";
  }
};
}  // namespace

TEST_F(SchannelSmtp, DeliversOverImplicitTlsAndStarttls) {
  // Several TLS records each way: the body is larger than one record, with dot lines.
  std::string body;
  for (int i = 0; i < 2000; ++i) body += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + " of the message\n";
  const std::string message = "From: a@shop.example\nTo: b@x.example\nSubject: hi\n\n" + body;
  std::string onWire = message;
  for (size_t p = 0; (p = onWire.find('\n', p)) != std::string::npos; p += 2) onWire.replace(p, 1, "\r\n");
  struct Case {
    const char *name, *security, *host;
  } cases[] = {{"SSL", "ssl", "localhost"}, {"STARTTLS", "starttls", "localhost"}, {"SSL", "ssl", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.host);
    Server s = *server(c.name);
    size_t had = received(s).size();
    ASSERT_EQ(errorOf(smtpSend(settings(s.port, c.security, c.host), "a@shop.example", {"b@x.example", "c@y.example"},
                               message)),
              "sent");
    auto got = received(s);
    ASSERT_EQ(got.size(), had + 1);
    EXPECT_EQ(got.back().from, "a@shop.example");
    EXPECT_EQ(got.back().rcpt, (std::vector<std::string>{"b@x.example", "c@y.example"}));
    EXPECT_EQ(got.back().data, onWire);
    EXPECT_NE(readText(s.out + "\\auth.log").find("LOGIN ok"), std::string::npos);
  }
}

TEST_F(SchannelSmtp, RefusesCertificatesThatDoNotHold) {
  const std::string mismatch = "TLS handshake failed: the server's certificate was not accepted (hostname mismatch).";
  struct Case {
    const char *name, *security, *host;
    std::string error;
  } cases[] = {{"SSL_OTHER", "ssl", "localhost", mismatch},
               {"STARTTLS_OTHER", "starttls", "localhost", mismatch},
               {"SSL_OTHER", "ssl", "127.0.0.1",  // an address needs an IP entry of its own
                "TLS handshake failed: the server's certificate was not accepted (IP address mismatch)."},
               {"SSL_UNTRUSTED", "ssl", "localhost",
                "TLS handshake failed: the server's certificate was not accepted (unable to get local issuer "
                "certificate)."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.host);
    Server s = *server(c.name);
    EXPECT_EQ(errorOf(smtpSend(settings(s.port, c.security, c.host), "a@shop.example", {"b@x.example"}, "hi\n")), c.error);
    EXPECT_TRUE(received(s).empty());
    // The login never reached the server.
    EXPECT_EQ(readText(s.out + "\\auth.log"), "");
  }
  // TLS asked of a server that speaks none: the handshake's own failure.
  Server plain = *server("PLAIN");
  std::string e = errorOf(smtpSend(settings(plain.port, "ssl"), "a@shop.example", {"b@x.example"}, "hi\n"));
  EXPECT_TRUE(e.starts_with("TLS handshake failed: ")) << e;
  EXPECT_TRUE(received(plain).empty());
}

// The floor holds whatever the system offers (Wine's Schannel also offers TLS 1.0 and SSL 3.0):
// a server that speaks at most TLS 1.1 gets no command over TLS, and never the login.
TEST_F(SchannelSmtp, RefusesServersBelowTls12) {
  const std::string refused = "TLS handshake failed: the server offered only TLS 1.1, and TLS 1.2 or later is needed.";
  for (auto [name, security] : {std::pair{"SSL_TLS11", "ssl"}, std::pair{"STARTTLS_TLS11", "starttls"}}) {
    SCOPED_TRACE(name);
    Server s = *server(name);
    EXPECT_EQ(errorOf(smtpSend(settings(s.port, security), "a@shop.example", {"b@x.example"}, "hi\n")), refused);
    EXPECT_TRUE(received(s).empty());
    EXPECT_EQ(readText(s.out + "\\auth.log"), "");
  }
}

// Server name indication carries host names only; an address is still checked against the
// certificate (RefusesCertificatesThatDoNotHold).
TEST_F(SchannelSmtp, IndicatesTheServerNameOnlyForAHostName) {
  Server s = *server("SSL");
  for (auto [host, indicated] : {std::pair{"localhost", "localhost"}, std::pair{"127.0.0.1", "(none)"}}) {
    SCOPED_TRACE(host);
    std::string before = readText(s.out + "\\sni.log");
    ASSERT_EQ(errorOf(smtpSend(settings(s.port, "ssl", host), "a@shop.example", {"b@x.example"}, "hi\n")), "sent");
    EXPECT_EQ(readText(s.out + "\\sni.log").substr(before.size()), std::string(indicated) + "\n");
  }
}

// Schannel answers SEC_I_INCOMPLETE_CREDENTIALS to the server's messages that ask for a client
// certificate; Wine's never does, so this stands in for it: the first `times` calls on the
// server's messages get that answer without reaching Schannel (times < 0: every call).
class CertificateAsked {
 public:
  explicit CertificateAsked(int times) {
    left_ = times;
    answered_ = withoutCertificate_ = 0;
    real_ = schannelInitializeContext;
    schannelInitializeContext = call;
  }
  ~CertificateAsked() { schannelInitializeContext = real_; }
  int answered() const { return answered_; }
  // Calls on the server's messages that reached Schannel asking it to go on without one.
  int withoutCertificate() const { return withoutCertificate_; }

 private:
  static SECURITY_STATUS SEC_ENTRY call(PCredHandle cred, PCtxtHandle ctx, SEC_WCHAR* target, ULONG flags,
                                        ULONG reserved1, ULONG rep, PSecBufferDesc in, ULONG reserved2,
                                        PCtxtHandle newCtx, PSecBufferDesc out, PULONG attrs, PTimeStamp expiry) {
    if (ctx && in && left_ != 0) {
      --left_;
      ++answered_;
      return SEC_I_INCOMPLETE_CREDENTIALS;
    }
    if (ctx && in && (flags & ISC_REQ_USE_SUPPLIED_CREDS)) ++withoutCertificate_;
    return real_(cred, ctx, target, flags, reserved1, rep, in, reserved2, newCtx, out, attrs, expiry);
  }
  static inline InitializeSecurityContextCall real_ = nullptr;
  static inline int left_ = 0, answered_ = 0, withoutCertificate_ = 0;
};

// A server that asks for a client certificate gets none: one that only asks is served, one
// that insists ends the handshake with its error instead of a handshake retried for ever.
TEST_F(SchannelSmtp, GoesOnWithoutAClientCertificate) {
  Server asks = *server("SSL_ASKS_CERT");
  EXPECT_EQ(errorOf(smtpSend(settings(asks.port, "ssl"), "a@shop.example", {"b@x.example"}, "hi\n")), "sent");
  EXPECT_EQ(received(asks).size(), 1u);
  Server needs = *server("SSL_NEEDS_CERT");
  std::string e = errorOf(smtpSend(settings(needs.port, "ssl"), "a@shop.example", {"b@x.example"}, "hi\n"));
  EXPECT_TRUE(e.starts_with("TLS handshake failed: ")) << e;
  EXPECT_TRUE(received(needs).empty());
  EXPECT_EQ(readText(needs.out + "\\auth.log"), "");

  // Asked once, the handshake goes on without a certificate, from the same messages.
  Server s = *server("SSL");
  size_t had = received(s).size();
  {
    CertificateAsked once(1);
    EXPECT_EQ(errorOf(smtpSend(settings(s.port, "ssl"), "a@shop.example", {"b@x.example"}, "hi\n")), "sent");
    EXPECT_EQ(once.answered(), 1);
    EXPECT_GE(once.withoutCertificate(), 1);
  }
  EXPECT_EQ(received(s).size(), had + 1);
  // Asked again after that: the handshake ends with Schannel's answer.
  {
    CertificateAsked always(-1);
    EXPECT_EQ(errorOf(smtpSend(settings(s.port, "ssl"), "a@shop.example", {"b@x.example"}, "hi\n")),
              "TLS handshake failed: " + winErrorText(SEC_I_INCOMPLETE_CREDENTIALS) + ".");
    EXPECT_EQ(always.answered(), 2);
  }
  EXPECT_EQ(received(s).size(), had + 1);
}
