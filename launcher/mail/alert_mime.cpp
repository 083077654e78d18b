/*
 * Composes an alert as one MIME message. The text is encoded and wrapped first, then the sender
 * and recipients are checked, and the header lines are written once no address can fail any more.
 * The date's zone offset is worked out from calendar arithmetic on the local time.
 */
#include "mail/alert_mime.hpp"

#include <cstdint>

#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of a year that starts on 1 March: 1 March gives (0 + 2) / 5 + 0 = 0, 1 April gives (153 +
  // 2) / 5 + 0 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}
}  // namespace

std::string mailDate(std::time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localParts(t).value_or(std::tm{});
  // The zone offset is the local wall-clock time read as UTC minus the instant itself
  // (portable where strftime's %z prints a zone name).
  int64_t wall = daysFromCivil(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday)) * 86400 +
                 tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  int64_t offMin = (wall - int64_t(t)) / 60;
  // The sign is taken before the value turns positive, so that the division and remainder print
  // plain digits: an offset of -420 minutes becomes "-0700".
  char sign = offMin < 0 ? '-' : '+';
  if (offMin < 0) offMin = -offMin;
  return strf("%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12],
              tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, int(offMin / 60), int(offMin % 60));
}

// Base64 has no line breaks or non-ASCII characters of its own, so the text cannot begin a new
// header line.
std::string encodedWord(const std::string& text) { return "=?UTF-8?B?" + base64Encode(mailClean(text)) + "?="; }

Result<std::string> alertMime(const smtpCfg& cfg, const std::vector<std::string>& recipients,
                              const std::string& subject, const std::string& text) {
  std::string b64 = base64Encode(text), body;
  // MIME allows at most 76 characters in a base64 line: 200 characters become lines of 76, 76 and
  // 48.
  for (size_t i = 0; i < b64.size(); i += 76) {
    if (i) body += "\r\n";
    body += b64.substr(i, 76);
  }
  auto from = mailAddr(cfg.FromAddress);
  if (!from) return std::unexpected(from.error());
  std::vector<std::string> to;
  for (const std::string& r : recipients) {
    auto a = mailAddr(r);
    if (!a) return std::unexpected(a.error());
    to.push_back(*a);
  }
  std::string id = randHex(16);
  std::string domain = toLower(from->substr(from->rfind('@') + 1));
  std::string m;
  m += "From: " + encodedWord(cfg.FromName) + " <" + *from + ">\r\n";
  m += "To: " + joinWith(to, ", ") + "\r\n";
  m += "Subject: " + encodedWord(subject) + "\r\n";
  m += "Date: " + mailDate() + "\r\n";
  m += "Message-ID: <" + id + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  // The empty line ends the headers; what follows is the body.
  m += "\r\n" + body + "\r\n";
  return m;
}
