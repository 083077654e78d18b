// The SMTP client's rules, the alert message and the mail requests' members: everything of
// mail that needs no server (the dialogue itself is in integration/smtp_client_test).
#include <gtest/gtest.h>

#include <ctime>

#include <boost/regex.hpp>

#include "mail/alert_mime.hpp"
#include "mail/mail_request.hpp"
#include "mail/smtp_client.hpp"
#include "support/temp_dir.hpp"
#include "util/codec.hpp"

namespace {
json::value parse(const char* text) { return *jsonParse(text); }

// The headers and the body of a message, split at the first empty line.
std::pair<std::vector<std::string>, std::string> split(const std::string& m) {
  size_t end = m.find("\r\n\r\n");
  std::vector<std::string> lines;
  for (size_t at = 0; at < end;) {
    size_t nl = m.find("\r\n", at);
    lines.push_back(m.substr(at, nl - at));
    at = nl + 2;
  }
  return {lines, m.substr(end + 4)};
}

smtpCfg sender(const std::string& address, const std::string& name = "Shop") {
  smtpCfg c;
  c.FromAddress = address;
  c.FromName = name;
  return c;
}
}  // namespace

TEST(Mail, AddressRule) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {{"a@b.c", "a@b.c"},         {" a@b.c\r\n", "a@b.c"},   {"first.last+tag@mail.example.org", "first.last+tag@mail.example.org"},
               {"a@..c", "a@..c"},         {"ü@bücher.de", "ü@bücher.de"}, {"a@b", nullptr},
               {"a@.c", nullptr},          {"a@b.", nullptr},         {"@b.c", nullptr},
               {"a@b@c.d", nullptr},       {"a b@c.d", nullptr},      {"a@b.c, d@e.f", nullptr},
               {"<a@b.c>", nullptr},       {"\"a\"@b.c", nullptr},    {"a;b@c.d", nullptr},
               {"a\tb@c.d", nullptr},      {"", nullptr}};
  for (const auto& c : cases) {
    auto r = mailAddr(c.in);
    if (c.out)
      EXPECT_EQ(r.value_or("refused"), c.out) << c.in;
    else
      EXPECT_EQ(r ? "accepted" : r.error().text, "Not an email address: " + mailClean(c.in)) << c.in;
  }
  EXPECT_EQ(mailClean("\r\n a\rb\nc \n"), "a b c");
}

TEST(Mail, PortAndSettings) {
  struct Case {
    const char* json;
    int port;
  } cases[] = {{R"({"port":587})", 587},      {R"({"port":" 2525 "})", 2525}, {R"({"port":465.9})", 465},
               {R"({"port":-25})", -25},      {R"({"port":"25x"})", 0},       {R"({"port":true})", 0},
               {R"({})", 0},                  {R"({"PORT":"26"})", 26}};
  for (const auto& c : cases) EXPECT_EQ(smtpCfgFrom(parse(c.json)).port(), c.port) << c.json;
  smtpCfg c = smtpCfgFrom(parse(R"({"Host":"mail.example","security":"ssl","username":5,"fromAddress":"a@b.c"})"));
  EXPECT_EQ(c.Host, "mail.example");
  EXPECT_EQ(c.Security, "ssl");
  EXPECT_EQ(c.Username, "");  // the wrong kind is skipped, the rest is kept
  EXPECT_EQ(c.FromAddress, "a@b.c");
  EXPECT_EQ(smtpCfgFrom(parse(R"("mail.example")")).Host, "");
  EXPECT_EQ(toSmtp(nullptr).Host, "");
}

TEST(Mail, NoServerOrPortIsRefusedBeforeDialling) {
  for (const char* cfg : {R"({"host":"","port":25})", R"({"host":" \r\n","port":25})", R"({"host":"h","port":0})",
                          R"({"host":"h","port":-1})", R"({"host":"h","port":"x"})", R"({"host":"h"})"}) {
    Status s = smtpSend(smtpCfgFrom(parse(cfg)), "a@b.c", {"d@e.f"}, "x");
    ASSERT_FALSE(s) << cfg;
    EXPECT_EQ(s.error().text, "Set the SMTP server and port first.") << cfg;
  }
}

TEST(Mail, HeloName) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"mail.example.com", true}, {"a-b.c1", true},     {"host", false},         {"host.local", false},
               {"pc.lan", false},          {"pc.home", false},   {"pc.internal", false},  {"pc.localdomain", false},
               {"pc.LOCAL", true},         {"pc..com", false},   {"pc_1.example", false}, {".example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(heloNameQualifies(c.name), c.ok) << c.name;
  // Whatever this computer is called, the name is one of the three kinds.
  std::string helo = mailHelo("Someone@Shop.Example");
  EXPECT_TRUE(heloNameQualifies(helo) || helo == "shop.example") << helo;
  std::string fallback = mailHelo("not an address");
  EXPECT_TRUE(heloNameQualifies(fallback) || fallback == "orvellaplus.localdomain") << fallback;
}

TEST(Mail, MessagePreparation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb", "a\rb"},  // a lone CR stays
      {".x\n..y\nz.\n.", "..x\r\n...y\r\nz.\r\n.."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(smtpPrepare(c.in).value_or("<refused>"), c.out) << c.in;

  const std::string tooLong = "The email has a line longer than 998 characters.";
  auto refusal = [&](const std::string& m) {
    auto r = smtpPrepare(m);
    return r ? std::string("passed") : r.error().text;
  };
  EXPECT_EQ(refusal(std::string(998, 'x') + "\n" + std::string(998, 'y')), "passed");
  EXPECT_EQ(refusal("ok\n" + std::string(999, 'x')), tooLong);
  EXPECT_EQ(refusal(std::string(500, 'x') + "\r" + std::string(500, 'x')), "passed");  // CR ends a run
  // Characters are code points: 998 two-byte letters pass, an invalid byte counts as one.
  std::string umlauts;
  for (int i = 0; i < 998; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(refusal(umlauts), "passed");
  EXPECT_EQ(refusal(umlauts + "\xc3"), tooLong);
  EXPECT_EQ(refusal(std::string(998, '\xff')), "passed");
  // A dot doubled at the start of a line of 998 characters makes it 999.
  EXPECT_EQ(refusal("." + std::string(997, 'x')), tooLong);
}

TEST(Mail, AlertMessage) {
  auto m = alertMime(sender("Alerts@Shop.Example", "Stock\r\nBcc: evil@x.y"), {" a@b.c ", "d@e.f"},
                     "Low stock\nBcc: evil@x.y", "Ünïcode text");
  ASSERT_TRUE(m) << m.error().text;
  auto [h, body] = split(*m);
  ASSERT_EQ(h.size(), 8u) << *m;
  EXPECT_EQ(h[0], "From: " + encodedWord("Stock  Bcc: evil@x.y") + " <Alerts@Shop.Example>");
  EXPECT_EQ(h[0], "From: =?UTF-8?B?" + base64Encode("Stock  Bcc: evil@x.y") + "?= <Alerts@Shop.Example>");
  EXPECT_EQ(h[1], "To: a@b.c, d@e.f");
  EXPECT_EQ(h[2], "Subject: =?UTF-8?B?" + base64Encode("Low stock Bcc: evil@x.y") + "?=");
  EXPECT_TRUE(boost::regex_match(h[3], boost::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << h[3];
  EXPECT_TRUE(boost::regex_match(h[4], boost::regex(R"(Message-ID: <[0-9a-f]{32}@shop\.example>)"))) << h[4];
  EXPECT_EQ(h[5], "MIME-Version: 1.0");
  EXPECT_EQ(h[6], "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(h[7], "Content-Transfer-Encoding: base64");
  EXPECT_EQ(body, base64Encode("Ünïcode text") + "\r\n");

  auto again = alertMime(sender("Alerts@Shop.Example"), {"a@b.c"}, "s", "t");
  EXPECT_NE(split(*again).first[4], h[4]);  // a new id for every message
}

#ifndef _WIN32  // zones named as in the system's zone database (TZ means less on Windows)
// The date in the local zone with its own offset, in zones whose offsets have minutes and
// either sign, in winter and summer and across a day's end.
TEST(Mail, DateInTheLocalZone) {
  struct Case {
    const char* zone;
    std::time_t t;
    const char* date;
  } cases[] = {{"America/St_Johns", 1736942400, "Wed, 15 Jan 2025 08:30:00 -0330"},
               {"America/St_Johns", 1752580800, "Tue, 15 Jul 2025 09:30:00 -0230"},
               {"America/St_Johns", 1741500000, "Sun, 09 Mar 2025 03:30:00 -0230"},  // the first hour of summer time
               {"Asia/Kolkata", 1740859200, "Sun, 02 Mar 2025 01:30:00 +0530"},
               {"UTC", 1740859200, "Sat, 01 Mar 2025 20:00:00 +0000"}};
  for (const auto& c : cases) {
    EnvGuard zone("TZ", c.zone);
    tzset();
    EXPECT_EQ(mailDate(c.t), c.date) << c.zone;
    if (std::string(c.zone) == "America/St_Johns") {
      auto m = alertMime(sender("a@b.c"), {"d@e.f"}, "s", "t");
      std::string header = split(*m).first[3];
      EXPECT_TRUE(header.ends_with(" -0330") || header.ends_with(" -0230")) << header;
    }
  }
  tzset();
}
#endif

TEST(Mail, AlertMessageEdges) {
  // An empty name and text; a long body in 76-character lines.
  auto empty = alertMime(sender("a@b.c", ""), {"d@e.f"}, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(split(*empty).first[0], "From: =?UTF-8?B?" "?= <a@b.c>");
  EXPECT_EQ(split(*empty).first[2], "Subject: =?UTF-8?B?" "?=");
  EXPECT_TRUE(empty->ends_with("Content-Transfer-Encoding: base64\r\n\r\n\r\n"));
  std::string text(150, 'z');  // 200 base64 characters
  std::string b64 = base64Encode(text);
  auto longer = alertMime(sender("a@b.c"), {"d@e.f"}, "s", text);
  EXPECT_EQ(split(*longer).second, b64.substr(0, 76) + "\r\n" + b64.substr(76, 76) + "\r\n" + b64.substr(152) + "\r\n");

  // Addresses: the sender first, then the recipients in order.
  struct Case {
    std::string from;
    std::vector<std::string> to;
    std::string error;
  } cases[] = {{"bad", {"also bad"}, "Not an email address: bad"},
               {"a@b.c", {"d@e.f", "x, y@z.w", "bad"}, "Not an email address: x, y@z.w"}};
  for (const auto& c : cases) {
    auto r = alertMime(sender(c.from), c.to, "s", "t");
    EXPECT_EQ(r ? "built" : r.error().text, c.error);
  }

  // 732 bytes of subject still fit the line limit, 733 do not.
  for (size_t n : {732, 733}) {
    auto r = alertMime(sender("a@b.c"), {"d@e.f"}, std::string(n, 's'), "t");
    EXPECT_EQ(bool(smtpPrepare(*r)), n == 732) << n;
  }
}

TEST(MailRequest, TextForm) {
  json::object o = parse(R"({"s":"x","n":null,"t":true,"f":false,"i":42,"d":1.5,"big":1e21,"less":1e20,
                             "small":0.00001,"neg":-0.5,"l":[1,"a"],"o":{"k":1}})").as_object();
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"s", "x"},         {"n", "<nil>"},        {"missing", "<nil>"}, {"t", "true"},
               {"f", "false"},     {"i", "42"},           {"d", "1.5"},         {"big", "1e+21"},
               {"less", "100000000000000000000"},          {"small", "1e-05"},   {"neg", "-0.5"},
               {"l", "[1,\"a\"]"}, {"o", "{\"k\":1}"}};
  for (const auto& c : cases) EXPECT_EQ(textForm(jfind(o, c.key)), c.text) << c.key;
}

TEST(MailRequest, Recipients) {
  json::object o = parse(R"({"to":["a@b.c","",5,"d@e.f"],"cc":"g@h.i","bcc":"","x":7,"dup":["a@b.c","a@b.c"]})").as_object();
  std::vector<std::string> got;
  for (const char* k : {"to", "cc", "bcc", "x", "missing", "dup"}) addRecipients(jfind(o, k), got);
  EXPECT_EQ(got, (std::vector<std::string>{"a@b.c", "d@e.f", "g@h.i", "a@b.c", "a@b.c"}));
}

TEST(MailRequest, RateLimit) {
  std::vector<AlertClock::time_point> times;
  AlertClock::time_point t0{};
  using std::chrono::seconds;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(alertAllowed(times, t0 + seconds(i))) << i;
  EXPECT_FALSE(alertAllowed(times, t0 + seconds(40)));
  EXPECT_EQ(times.size(), 30u);  // a refused alert is not recorded
  // Exactly an hour after the first it still counts; a moment later it has dropped out.
  EXPECT_FALSE(alertAllowed(times, t0 + seconds(3600)));
  EXPECT_TRUE(alertAllowed(times, t0 + seconds(3600) + std::chrono::milliseconds(1)));
  EXPECT_FALSE(alertAllowed(times, t0 + seconds(3601)));
  EXPECT_TRUE(alertAllowed(times, t0 + seconds(3601) + std::chrono::milliseconds(1)));
}
