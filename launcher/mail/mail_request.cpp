/*
 * Turns loosely typed JSON members into text, recipient lists and SMTP settings, and keeps the
 * sliding one-hour alert count. The caller owns the list of alert times and must guard it when
 * threads share it.
 */
#include "mail/mail_request.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>

#include "mail/smtp_client.hpp"
#include "util/format.hpp"

namespace {
// The shortest text that reads back as d, with an exponent below 1e-4 and from 1e21 on.
std::string shortFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. -1.2345e+02
  std::string sign = sci[0] == '-' ? "-" : "";
  if (!sign.empty()) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits = sci.substr(0, e);
  // From here the number is its bare digits and exp, the power of ten of the first one: 123.45 is
  // "12345" with exp 2.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (exp < -4 || exp >= 21) {
    std::string mant = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
    return sign + mant + strf("e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  }
  // 0.00123 has exp -3 and digits "123": two zeros go after the point.
  if (exp < 0) return sign + "0." + std::string(size_t(-exp - 1), '0') + digits;
  // Whole numbers are filled up with zeros: 1200 has digits "12" and exp 3, so 4 - 2 = 2 zeros
  // follow.
  if (size_t(exp) + 1 >= digits.size()) return sign + digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  return sign + digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
}
}  // namespace

std::string textForm(const json::value* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_number()) return shortFloat(v->to_number<double>());
  return jsonWrite(*v);
}

void addRecipients(const json::value* v, std::vector<std::string>& out) {
  if (!v) return;
  if (v->is_string()) {
    if (!v->as_string().empty()) out.emplace_back(v->as_string());
    return;
  }
  if (!v->is_array()) return;
  for (const json::value& e : v->as_array())
    if (e.is_string() && !e.as_string().empty()) out.emplace_back(e.as_string());
}

smtpCfg toSmtp(const json::value* v) { return v ? smtpCfgFrom(*v) : smtpCfg{}; }

bool alertAllowed(std::vector<AlertClock::time_point>& times, AlertClock::time_point now) {
  std::erase_if(times, [&](AlertClock::time_point t) { return now - t > std::chrono::hours(1); });
  // A refused alert is not recorded, so repeated attempts do not prolong the wait. A time exactly
  // one hour old still counts.
  if (times.size() >= kAlertsPerHour) return false;
  times.push_back(now);
  return true;
}
