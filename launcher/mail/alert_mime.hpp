#pragma once
// The alert e-mail that the server composes: plain text, base64 body, encoded-word sender
// name and subject, a date and a random message id.
#include <ctime>
#include <string>
#include <vector>

#include "mail/smtp_client.hpp"
#include "util/error.hpp"

// "Mon, 02 Jan 2006 15:04:05 -0700" in local time.
std::string mailDate(std::time_t t = std::time(nullptr));

// "=?UTF-8?B?…?=" of the cleaned text, one word however long.
std::string encodedWord(const std::string& text);

// The whole message with CR LF line ends; the first address that fails the check is the
// error (the sender first).
Result<std::string> alertMime(const smtpCfg& cfg, const std::vector<std::string>& recipients,
                              const std::string& subject, const std::string& text);
