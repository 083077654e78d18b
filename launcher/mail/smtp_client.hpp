#pragma once
// The SMTP client: one message over one connection, no queue and no retry.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

// The SMTP settings as the page sends them.
struct smtpCfg {
  std::string Host;
  json::value Port;      // a number or a numeric text
  std::string Security;  // "ssl", "starttls", anything else: plain
  std::string Username;  // empty: no login
  std::string Password;
  std::string FromAddress;
  std::string FromName;

  int port() const;  // truncated number, trimmed decimal text, else 0
};

// Decodes a JSON object leniently: members of the wrong kind are skipped; anything but an
// object gives empty settings.
smtpCfg smtpCfgFrom(const json::value& v);

std::string mailClean(std::string_view s);  // CR and LF to spaces, then trimmed
Result<std::string> mailAddr(std::string_view s);  // the cleaned address, or "Not an email address: %s"
bool heloNameQualifies(const std::string& name);
// The name announced with EHLO; a look-up of this computer's canonical name that takes
// longer than the limit is given up.
std::string mailHelo(const std::string& sender, std::chrono::milliseconds lookupLimit = std::chrono::seconds(30));

// Waits up to `wait` for the name look-ups that sends gave up on (the system's resolver can't
// be cancelled) and joins them; false when one still waits for its name server.
bool endMailLookups(std::chrono::milliseconds wait);

// The message as it goes after DATA: CR LF line ends, leading dots doubled; an error when a
// line is longer than 998 characters (UTF-8 code points, an invalid byte counting as one).
Result<std::string> smtpPrepare(std::string_view message);

// Time limits of one send; tests shorten them.
struct smtpLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds command{30000};  // the greeting (with a TLS handshake) and each command
  std::chrono::milliseconds body{120000};    // the message with its final reply
};

// Delivers the message; no error means the server accepted it.
Status smtpSend(const smtpCfg& cfg, const std::string& sender, const std::vector<std::string>& recipients,
                const std::string& message, const smtpLimits& limits = {});

// The refusal to send a password unencrypted to a server that is not on this computer.
extern const char* const kPlainLoginRefused;
