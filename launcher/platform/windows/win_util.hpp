#pragma once
// Helpers shared by the Windows side: error texts, environment variables, owned handles.
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

// The system's message for an error code, without the trailing line break.
std::string winMessage(DWORD code);
// GetLastError as an error value, "what: message" (only the message when what is empty).
std::unexpected<Error> lastError(const std::string& what);
// An environment variable read through UTF-16; empty when unset.
std::string envVar(const wchar_t* name);

// Points a standard stream at an existing file or device (CONOUT$, CONIN$); when the path
// cannot be opened, the stream stays as it was.
bool reopenStream(FILE* stream, const wchar_t* path, bool forWriting);

// A kernel handle closed with its owner.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// The folder chooser's fixed PowerShell script (its title and start folder come from the
// environment variables LAUNCHER_PICK_TITLE and LAUNCHER_PICK_START).
extern const char* const kPickFolderScript;

// runas.exe's raw command line that starts the program at the Basic User trust level: the
// program and its arguments quoted by the standard rules, every inner double quote escaped
// with a backslash, the whole in one pair of double quotes.
std::string runasCommandLine(const std::string& program, const std::vector<std::string>& args);
