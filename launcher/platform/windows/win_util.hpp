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
// The Windows folder: SystemRoot, or the system's answer when that variable is empty (a
// relative path would be resolved against the current folder).
std::string systemRoot();

// This process's environment with the given variables set, as a block for CreateProcessW.
// The child gets them without touching the environment that other tasks of ours read.
std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::string>>& vars);

// Starts a program hidden, standard input and error on the null device and standard output
// on a new pipe, inheriting nothing else: its process handle and the pipe's read end (both
// the caller's to close). environment: a block for CreateProcessW, or none for this one's.
// job: a job object the program belongs to from its first instruction (what it starts too).
Result<std::pair<HANDLE, HANDLE>> startPiped(const std::wstring& program, const std::string& commandLine,
                                             wchar_t* environment, HANDLE job = nullptr);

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

// The handles a child may inherit: the system's handle list in its start-up information.
// Without one, a child started with bInheritHandles gets every inheritable handle of this
// process at that moment, other tasks' pipe ends and files included. The handles must be
// inheritable and stay open until the child is started.
class ChildHandles {
 public:
  explicit ChildHandles(std::vector<HANDLE> handles);
  ~ChildHandles();
  ChildHandles(const ChildHandles&) = delete;
  ChildHandles& operator=(const ChildHandles&) = delete;
  // Puts the list into the start-up information and returns the creation flag it needs
  // (EXTENDED_STARTUPINFO_PRESENT); 0 with nothing set when the system refused the list.
  DWORD attach(STARTUPINFOEXW& si) const;

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The folder chooser's fixed PowerShell script (its title and start folder come from the
// environment variables LAUNCHER_PICK_TITLE and LAUNCHER_PICK_START).
extern const char* const kPickFolderScript;

// runas.exe's raw command line that starts the program at the Basic User trust level: the
// program and its arguments quoted by the standard rules, and that command line quoted by
// the same rules as runas's one argument after "/trustlevel:0x20000".
std::string runasCommandLine(const std::string& program, const std::vector<std::string>& args);
// The path of System32\runas.exe.
std::string runasProgram();
