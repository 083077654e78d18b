#pragma once
// UTF-8 <-> UTF-16 for the Win32 wide-character calls. Shared code speaks UTF-8; every
// path or text handed to a ...W function goes through widen, everything that comes back
// through narrow. Invalid sequences become U+FFFD (the calls never fail).
#include <string>
#include <string_view>

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
