// The /__mail/ endpoints through the real server: settings kept in a real keyring, mail
// and alerts delivered to a real SMTP server, the rate limit and every refusal.
#include <gtest/gtest.h>

#include "support/http.hpp"
#include "support/mail_fixtures.hpp"
#include "support/server_process.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {
// Drives the mail routes of a running server over HTTP and checks each outcome from several sides:
// the JSON reply, the server's log and state folder, the keyring entry, and the messages that
// reached a test SMTP server. Settings posted to config are what later alert requests work from,
// so a test stores them before it expects an alert to go out. The send route takes its SMTP
// settings from its own body and needs no stored ones. Failures and refusals come back as
// "ok":false with an error text, mostly under status 200, so the tests compare bodies.
class MailRoutes : public ServerTest {
 protected:
  // The keyring and the trusted test CA are in place before the server starts (it inherits
  // both through its environment).
  MailRoutes() : keyring(keyDir), certs(makeTestCerts(keyDir)), trust("SSL_CERT_FILE", certs.ca) {}

  HttpResult mail(const std::string& route, const std::string& body) { return pagePost("/__mail/" + route, body); }
  // A missing log reads as empty text, so a search for a log line then fails as a normal
  // expectation.
  std::string serverLog() const { return readFile(server->stateDir() + "/server.log").value_or(""); }
  std::string alertFile() const { return server->stateDir() + "/alert-config.dat"; }

  // extra is raw JSON for further members, without the leading comma; an empty one leaves out
  // "alerts" altogether. The default switches lowStock on and backup off and gives no entry for
  // other kinds, which the alert cases depend on.
  std::string settings(int port, const std::string& extra = R"("alerts":{"to":["ops@shop.example"],"kinds":{"lowStock":true,"backup":false}})") {
    return R"({"smtp":{"host":"localhost","port":)" + std::to_string(port) +
           R"(,"security":"starttls","username":"shop","password":"pw","fromAddress":"Alerts@Shop.Example","fromName":"Shop"})" +
           (extra.empty() ? "" : "," + extra) + "}";
  }

  // Members are built in the order declared here, whatever the initializer list says: keyDir must
  // come before keyring and certs, which are made from it, and certs before trust, which reads
  // certs.ca. Destruction runs the other way, so the folder outlives its users.
  TempDir keyDir;
  SessionKeyring keyring;
  TestCerts certs;
  EnvGuard trust;
  EnvGuard noDisplay{"DISPLAY", nullptr};
};

// The header value of a message, and its body decoded from base64.
std::string header(const std::string& m, const std::string& name) {
  // The line break in front ties the match to the start of a line, so asking for "Cc" does not
  // find "Bcc". The first line of a message has no break before it and is tested separately below.
  size_t at = m.find("\r\n" + name + ": ");
  if (m.rfind(name + ": ", 0) == 0) at = 0;
  else if (at == std::string::npos) return "";
  else at += 2;
  // Steps over the name and ": ". The value ends at the next line break, so a folded header would
  // give its first line.
  at += name.size() + 2;
  return m.substr(at, m.find("\r\n", at) - at);
}
// The body starts after the first empty line. Line breaks that wrap the base64 are dropped before
// decoding, and text that does not decode gives a marker that no expected body equals.
std::string bodyText(const std::string& m) {
  std::string b64;
  for (char c : m.substr(m.find("\r\n\r\n") + 4))
    if (c != '\r' && c != '\n') b64 += c;
  return base64Decode(b64).value_or("<not base64>");
}
}  // namespace

TEST_F(MailRoutes, SettingsAlertsAndClearing) {
  ASSERT_TRUE(keyring.up());
  // The security mode and login are the ones settings() writes; they have to agree for the alerts
  // below to be delivered.
  SmtpTestServer smtp(dir, certs, SmtpTestServer::with("starttls", "shop:pw"));
  ASSERT_TRUE(smtp.up());
  EXPECT_EQ(mail("status", "").body, R"({"configured":false,"dpapi":false,"ok":true})");
  EXPECT_EQ(mail("alert", R"({"kind":"test"})").body,
            R"({"configured":false,"error":"Alerts are not set up on this PC.","ok":false})");

  // The trailing space means nothing in JSON, so it would be lost if the server parsed the
  // settings and wrote them out again. Finding it in the keyring shows the raw body was stored.
  std::string stored = settings(smtp.port()) + " ";
  EXPECT_EQ(mail("config", stored).body, R"({"ok":true})");
  // With a keyring the file holds just this marker; the settings themselves, password included,
  // are in the keyring entry.
  EXPECT_EQ(readFile(alertFile()).value_or(""), "stored-in-secret-service\n");
  EXPECT_EQ(fileMode(alertFile()), 0600u);
  EXPECT_EQ(keyringLookup("orvellaplus", "Orvella"), base64Encode(stored));  // the body exactly as sent
  EXPECT_NE(serverLog().find("alert config saved (Secret Service keyring)\n"), std::string::npos);
  EXPECT_EQ(mail("status", "").body, R"({"configured":true,"dpapi":true,"ok":true})");

  // "test" goes out although kinds has no entry for it. The others are skipped: backup is false,
  // "other" has no entry, "LOWSTOCK" differs in case, and the empty body names no kind. That
  // leaves two messages for the server to receive.
  struct Case {
    std::string body, reply;
  } cases[] = {{R"({"kind":"lowStock","subject":"Low stock: Widget\r\nBcc: x@y.z","text":"Only 2 left.\n"})",
                R"({"ok":true,"sent":true})"},
               {R"({"kind":"test"})", R"({"ok":true,"sent":true})"},
               {R"({"kind":"backup","subject":"s","text":"t"})", R"({"ok":true,"skipped":true})"},
               {R"({"kind":"other","subject":"s","text":"t"})", R"({"ok":true,"skipped":true})"},
               {R"({"kind":"LOWSTOCK"})", R"({"ok":true,"skipped":true})"},
               {"", R"({"ok":true,"skipped":true})"}};
  for (const auto& c : cases) EXPECT_EQ(mail("alert", c.body).body, c.reply) << c.body;
  auto got = smtp.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, "Alerts@Shop.Example");
  EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"ops@shop.example"});
  EXPECT_EQ(header(got[0].data, "From"), "=?UTF-8?B?" + base64Encode("Shop") + "?= <Alerts@Shop.Example>");
  // CR and LF each became a space, hence the two spaces before "Bcc". The text stays inside the
  // subject and adds no header of its own, as the next check confirms.
  EXPECT_EQ(header(got[0].data, "Subject"), "=?UTF-8?B?" + base64Encode("Low stock: Widget  Bcc: x@y.z") + "?=");
  EXPECT_EQ(header(got[0].data, "Bcc"), "");
  EXPECT_EQ(bodyText(got[0].data), "Only 2 left.\n");
  // The test alert was posted without subject or text, and each missing value is delivered as
  // "<nil>".
  EXPECT_EQ(header(got[1].data, "Subject"), "=?UTF-8?B?" + base64Encode("<nil>") + "?=");
  EXPECT_EQ(bodyText(got[1].data), "<nil>");
  EXPECT_NE(serverLog().find("alert sent: lowStock\n"), std::string::npos);
  EXPECT_NE(serverLog().find("alert sent: test\n"), std::string::npos);

  // "clear" must be the boolean true; the text "true" is stored as settings.
  EXPECT_EQ(mail("config", R"({"clear":"true"})").body, R"({"ok":true})");
  EXPECT_EQ(keyringLookup("orvellaplus", "Orvella"), base64Encode(R"({"clear":"true"})"));
  EXPECT_EQ(mail("status", "").body, R"({"configured":true,"dpapi":true,"ok":true})");
  // Status reports that something is stored, while an alert also needs a server and recipients,
  // which this text lacks.
  EXPECT_EQ(mail("alert", R"({"kind":"test"})").body,
            R"({"configured":false,"error":"Alerts are not set up on this PC.","ok":false})");
  EXPECT_EQ(mail("config", R"({"clear":true})").body, R"({"ok":true})");
  // Clearing has to remove both halves, the marker file and the keyring entry.
  EXPECT_FALSE(fileExists(alertFile()));
  EXPECT_EQ(keyringLookup("orvellaplus", "Orvella"), "");
  EXPECT_EQ(mail("status", "").body, R"({"configured":false,"dpapi":false,"ok":true})");
  EXPECT_NE(serverLog().find("alert config cleared\n"), std::string::npos);
}

namespace {
// secret-tool is installed but no keyring service runs.
class MailRoutesWithoutKeyring : public ServerTest {
 protected:
  // The address names a socket that does not exist, so connecting to the session bus fails at
  // once.
  EnvGuard noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  EnvGuard noDisplay{"DISPLAY", nullptr};
};
}  // namespace

// The settings then go into the plain file, and status must not call that a protected store.
TEST_F(MailRoutesWithoutKeyring, StatusTellsAPlainFileFromTheKeyring) {
  std::string stored = R"({"smtp":{"host":"localhost","port":25},"alerts":{"to":"ops@shop.example"}})";
  EXPECT_EQ(pagePost("/__mail/config", stored).body, R"({"ok":true})");
  // The file now carries the base64 of the body itself, the same encoding the keyring entry has,
  // instead of the marker.
  EXPECT_EQ(readFile(server->stateDir() + "/alert-config.dat").value_or(""), base64Encode(stored));
  EXPECT_NE(readFile(server->stateDir() + "/server.log")
                .value_or("")
                .find("alert config saved (file readable only by this user (no keyring found))\n"),
            std::string::npos);
  EXPECT_EQ(pagePost("/__mail/status", "").body, R"({"configured":true,"dpapi":false,"ok":true})");
}

TEST_F(MailRoutes, SendsThePagesMessage) {
  SmtpTestServer smtp(dir, certs, SmtpTestServer::with("ssl", "shop:pw"));
  ASSERT_TRUE(smtp.up());
  std::string message = "From: a@shop.example\nSubject: Invoice\n\n.dot line\nthanks\n";
  // The lists mix shapes on purpose: "to" holds an empty string and a number, which are passed
  // over, "cc" is a plain string, and the port is given as text.
  std::string body = R"({"raw":")" + base64Encode(message) +
                     R"(","to":["a@x.example","",7],"cc":"b@x.example","bcc":["c@x.example","a@x.example"],)" +
                     R"("from":"a@shop.example","smtp":{"host":"localhost","port":")" + std::to_string(smtp.port()) +
                     R"(","security":"ssl","username":"shop","password":"pw"}})";
  EXPECT_EQ(mail("send", body).body, R"({"ok":true})");
  auto got = smtp.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt, (std::vector<std::string>{"a@x.example", "b@x.example", "c@x.example", "a@x.example"}));
  // Bare line feeds arrive as CRLF, and the line starting with a dot arrives with exactly one dot,
  // although SMTP gives a leading dot a special meaning. The byte count logged is that of the
  // message before this conversion.
  EXPECT_EQ(got[0].data, "From: a@shop.example\r\nSubject: Invoice\r\n\r\n.dot line\r\nthanks\r\n");
  EXPECT_NE(serverLog().find("email sent to 4 recipient(s), " + std::to_string(message.size()) + " bytes\n"),
            std::string::npos);

  // A failing dialogue is the reply's error and a log line.
  std::string wrong = body;
  // The search includes the quotes, so the 4 characters replaced are the password value and
  // nothing else in the body.
  wrong.replace(wrong.find("\"pw\""), 4, "\"nope\"");
  HttpResult r = mail("send", wrong);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("error":"SMTP server refused the password (check the username / password or app password): 535)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(serverLog().find("mail: SMTP server refused the password"), std::string::npos);
}

TEST_F(MailRoutes, Refusals) {
  // 25 MB means 25 * 1,048,576 = 26,214,400 decoded bytes, and that size still passes: its case
  // gets as far as the missing recipients. One byte more is refused for its size.
  std::string exactly25(26214400, 'x'), over25(26214401, 'x');
  struct Case {
    std::string route, body, error;
  } cases[] = {
      {"send", "not json", "Bad request"},
      {"send", "[1,2]", "Bad request"},
      {"status", "42", "Bad request"},
      {"send", R"({"raw":"%%%"})", "Bad email data."},
      {"send", "{}", "Bad email data."},  // "<nil>" is no base64
      {"send", R"({"raw":")" + base64Encode(exactly25) + R"("})", "Add at least one recipient."},
      {"send", R"({"raw":")" + base64Encode(over25) + R"(","to":"a@b.c"})", "The email is too large (25 MB max)."},
      {"send", R"({"raw":"eA==","to":"a@b.c"})", "Set the SMTP server and port first."},
      {"send", R"({"raw":"eA==","to":"a@b.c, d@e.f","smtp":{"host":"127.0.0.1","port":1}})",
       "Couldn't reach 127.0.0.1:1 (Connection refused)."},
      {"frobnicate", "", "Unknown mail request"},
      {"", "", "Unknown mail request"},
  };
  for (const auto& c : cases) {
    HttpResult r = mail(c.route, c.body);
    EXPECT_EQ(r.status, 200) << c.route;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"(","ok":false})") << c.route << " " << c.body.substr(0, 60);
  }
  EXPECT_NE(serverLog().find("mail: Unknown mail request\n"), std::string::npos);

  // The gate: the page's origin, its token, POST, not cross-site; the body limit.
  const std::string refusal = R"({"error":"Not allowed (reload the app and try again).","ok":false})";
  int port = server->port();
  // Four requests, each with one thing wrong: no token, no origin, GET instead of POST, and a
  // cross-site mark.
  EXPECT_EQ(http(port, "POST", "/__mail/status", {{"Origin", server->origin()}}).body, refusal);
  EXPECT_EQ(http(port, "POST", "/__mail/status", {{"X-Update-Token", token}}).body, refusal);
  EXPECT_EQ(pagePost("/__mail/status", "", {}, "GET").body, refusal);
  EXPECT_EQ(pagePost("/__mail/status", "", {{"Sec-Fetch-Site", "cross-site"}}).body, refusal);
  std::string head = "POST /__mail/send HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                     "\r\nOrigin: " + server->origin() + "\r\nX-Update-Token: " + token + "\r\n";
  // Announces one byte over the limit and sends no body, so the 413 must be decided from
  // Content-Length alone.
  HttpResult big = rawHttp(port, head + "Content-Length: 36700161\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"The email is too large (25 MB max).","ok":false})");
  const std::string open = R"({"raw":"eA==","pad":")", close = R"("})";
  // The spaces fill the body to 36,700,160 bytes. That limit leaves room for the largest message:
  // 26,214,400 bytes are 34,952,536 characters in base64, so a message slightly too large still
  // gets the decoded-size check.
  HttpResult limit = mail("send", open + std::string(36700160 - open.size() - close.size(), ' ') + close);
  EXPECT_EQ(limit.body, R"({"error":"Add at least one recipient.","ok":false})");  // exactly the limit is read
}

TEST_F(MailRoutes, RateLimitCountsEveryAlertLetThrough) {
  // Alerts to a server that is not there: each one fails, and each one counts.
  int closed = freeLoopbackPort();
  for (int i = 0; i < 5; ++i)  // not set up yet: these do not count
    EXPECT_EQ(mail("alert", R"({"kind":"test"})").body,
              R"({"configured":false,"error":"Alerts are not set up on this PC.","ok":false})");
  ASSERT_EQ(mail("config", settings(closed)).body, R"({"ok":true})");
  // The system's reason follows the port in the reply, so just the beginning is compared.
  std::string failed = R"({"error":"Couldn't reach localhost:)" + std::to_string(closed);
  // If skipped alerts counted, the limit of 30 would be used up after 15 rounds and the next
  // lowStock would be refused; if the five early attempts counted, it would be after 25.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(mail("alert", R"({"kind":"lowStock"})").body.rfind(failed, 0), 0u) << i;
    // Skipped alerts do not count.
    EXPECT_EQ(mail("alert", R"({"kind":"backup"})").body, R"({"ok":true,"skipped":true})");
  }
  EXPECT_EQ(mail("alert", R"({"kind":"test"})").body, R"({"error":"rate limited","ok":false})");
  // A kind that is switched off is skipped before the limit is looked at.
  EXPECT_EQ(mail("alert", R"({"kind":"backup"})").body, R"({"ok":true,"skipped":true})");
  EXPECT_NE(serverLog().find("alert not sent: more than 30 in the last hour\n"), std::string::npos);

  // Settings without smtp or without recipients: configured, but alerts are not set up.
  for (const std::string& s : {std::string(R"({"alerts":{"to":"ops@shop.example"}})"),
                               std::string(R"({"smtp":null,"alerts":{"to":"ops@shop.example"}})"),
                               settings(closed, R"("alerts":{"to":[""]})"), settings(closed, "")}) {
    ASSERT_EQ(mail("config", s).body, R"({"ok":true})");
    EXPECT_EQ(mail("status", "").body, R"({"configured":true,"dpapi":true,"ok":true})") << s;
    // The hour's 30 alerts are still used up here, so this reply also shows that missing settings
    // are reported ahead of the rate limit.
    EXPECT_EQ(mail("alert", R"({"kind":"test"})").body,
              R"({"configured":false,"error":"Alerts are not set up on this PC.","ok":false})")
        << s;
  }
  // An empty body stores an empty text: alerts are not configured then.
  ASSERT_EQ(mail("config", "").body, R"({"ok":true})");
  // "dpapi" tells where the text is kept and "configured" whether there is any, so the two can
  // differ.
  EXPECT_EQ(mail("status", "").body, R"({"configured":false,"dpapi":true,"ok":true})");
}
