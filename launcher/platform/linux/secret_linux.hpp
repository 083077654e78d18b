#pragma once
// The secret store of the Linux side, with the keyring program's time limit as a setting
// (the platform operations use kSecretToolTimeout; tests shorten it).
#include <chrono>
#include <string>

#include "platform/platform.hpp"

inline constexpr std::chrono::milliseconds kSecretToolTimeout{15000};

inline constexpr char kSecretServiceMarker[] = "stored-in-secret-service\n";
inline constexpr char kKeychainMarker[] = "stored-in-keychain\n";

ProtectSaved protectSaveTimed(const std::string& path, const std::string& account, const std::string& text,
                              std::chrono::milliseconds timeout);
Result<std::string> protectLoadTimed(const std::string& path, const std::string& account,
                                     std::chrono::milliseconds timeout);
void protectClearTimed(const std::string& path, const std::string& account, std::chrono::milliseconds timeout);
