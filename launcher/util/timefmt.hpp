#pragma once
// Local wall-clock times as the system's files write them (no zone).
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

using SystemTime = std::chrono::system_clock::time_point;

std::string localTime(SystemTime t = std::chrono::system_clock::now());   // 2025-03-01 14:05:09
std::string localTimeT(SystemTime t = std::chrono::system_clock::now());  // 2025-03-01T14:05:09
std::string localStamp(SystemTime t = std::chrono::system_clock::now());  // 20250301140509
std::string localTimeFormat(const char* strftimeFormat, SystemTime t);

// The broken-down local or UTC time through the thread-safe calls (no shared buffer, no
// lock); none when the time cannot be represented.
std::optional<std::tm> localParts(std::time_t t);
std::optional<std::tm> utcParts(std::time_t t);
