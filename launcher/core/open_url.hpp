#pragma once
// Page links of the form <key>:…?h=<page hash>, and the pending page hash of this process.
#include <string>
#include <string_view>

bool validPageHash(std::string_view hash);           // ^#/[A-Za-z0-9/_.%-]{0,200}$
std::string hashFromOpenURL(std::string_view link);  // empty when the link is not valid

// The pending page hash from --open-url, set once before any mode runs.
extern std::string openHash;

// True for an http origin on a loopback host (127.0.0.1, localhost, ::1, *.localhost), any port.
bool loopbackOrigin(std::string_view origin);
