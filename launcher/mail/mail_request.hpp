#pragma once
// Pieces of the mail endpoints that need no server: reading request members and the
// alert rate limit.
#include <chrono>
#include <string>
#include <vector>

#include "util/json.hpp"

// A member used as text: a text unchanged, a missing or null member "<nil>", true/false,
// a number in its shortest form (1e+21 and 1e-05 from those exponents on), else its JSON.
std::string textForm(const json::value* v);

// A list's non-empty text elements, or the value itself when it is a non-empty text.
void addRecipients(const json::value* v, std::vector<std::string>& out);

// The alert settings' `smtp` member as SMTP settings (empty when unsuitable).
struct smtpCfg;
smtpCfg toSmtp(const json::value* v);

using AlertClock = std::chrono::steady_clock;
inline constexpr size_t kAlertsPerHour = 30;
// Drops the times more than an hour before now; lets the alert through (and records now)
// unless 30 or more remain.
bool alertAllowed(std::vector<AlertClock::time_point>& times, AlertClock::time_point now);
