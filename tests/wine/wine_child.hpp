#pragma once
// Child processes of the Windows platform tests: a copy of the test program (or of another
// file) started with the given arguments, ended when the object goes.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"

inline std::string selfPath() {
  std::wstring p(32768, L'\0');
  p.resize(GetModuleFileNameW(nullptr, p.data(), DWORD(p.size())));
  return narrow(p);
}

// Now and then Wine does not complete a program's start (about once in a few thousand starts
// here; the cause lies outside this project): the new process is gone before it finished
// starting. `attempt` (something that starts a program) is made again while `lost` says its
// result is such a start, twice at most; a line on standard error tells.
template <class Attempt, class Lost>
auto madeUnderWine(Attempt attempt, Lost lost) {
  for (int tries = 1;; ++tries) {
    auto r = attempt();
    if (tries == 3 || !lost(r)) return r;
    std::fprintf(stderr, "(Wine did not complete a start: starting it again)\n");
  }
}

// A CreateProcess call (`start`), made again when it failed with ERROR_INTERNAL_ERROR, which
// is how CreateProcess tells of such a start.
template <class Start>
bool startedUnderWine(Start start) {
  return madeUnderWine([&] { return bool(start()); },
                       [](bool ok) { return !ok && GetLastError() == ERROR_INTERNAL_ERROR; });
}

class WineChild {
 public:
  WineChild(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line = widen(windowsCommandLine(program, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ok_ = startedUnderWine([&] {
      return CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi_);
    });
    if (ok_) CloseHandle(pi_.hThread);
  }
  ~WineChild() {
    if (!ok_) return;
    end();
    CloseHandle(pi_.hProcess);
  }
  WineChild(const WineChild&) = delete;
  bool started() const { return ok_; }
  DWORD pid() const { return pi_.dwProcessId; }
  void end() {
    TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, 10000);
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool ok_ = false;
};
