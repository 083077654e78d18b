// Brave, Chrome and Edge on Windows: found in the program folders or through App Paths,
// started at normal rights when the launcher runs elevated.
#include <windows.h>
#include <shellapi.h>

#include <map>

#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
struct BrowserRow {
  std::vector<std::string> rel;  // below a program folder
  std::string exe;               // the App Paths name
};

const std::map<std::string, BrowserRow>& browserTable() {
  static const std::map<std::string, BrowserRow> table{
      {"brave", {{"BraveSoftware", "Brave-Browser", "Application", "brave.exe"}, "brave.exe"}},
      {"chrome", {{"Google", "Chrome", "Application", "chrome.exe"}, "chrome.exe"}},
      {"edge", {{"Microsoft", "Edge", "Application", "msedge.exe"}, "msedge.exe"}},
  };
  return table;
}

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The default value of an App Paths key, without surrounding double quotes; empty when none.
std::string appPath(HKEY root, const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, widen(key).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return "";
  DWORD type = 0, size = 0;
  std::wstring value;
  if (RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    value.resize(size / sizeof(wchar_t) + 1);
    if (RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
      value.clear();
    value.resize(wcsnlen(value.c_str(), value.size()));
  }
  RegCloseKey(k);
  std::string v = narrow(value);
  while (!v.empty() && v.front() == '"') v.erase(0, 1);
  while (!v.empty() && v.back() == '"') v.pop_back();
  return v;
}

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  bool yes = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated;
  CloseHandle(token);
  return yes;
}

// Runs a raw command line (used as it stands) hidden and waits; its exit status.
std::optional<DWORD> runRaw(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
    return std::nullopt;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code;
}
}  // namespace

std::optional<foundBrowser> findBrowser(const std::string& name) {
  auto row = browserTable().find(name);
  if (row == browserTable().end()) return std::nullopt;
  auto found = [&](const std::string& exe) { return foundBrowser{name, exe, {}, true, ""}; };
  std::vector<const wchar_t*> folders{L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"};
  if (name == "edge") folders = {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"};
  for (const wchar_t* var : folders) {
    std::string base = envVar(var);
    if (base.empty()) continue;
    std::string path = base;
    for (const std::string& part : row->second.rel) path = joinPath(path, part);
    if (isFile(path)) return found(path);
  }
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + row->second.exe;
  const std::string wow = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + row->second.exe;
  for (auto [root, k] : {std::pair{HKEY_CURRENT_USER, key}, std::pair{HKEY_LOCAL_MACHINE, key}, std::pair{HKEY_LOCAL_MACHINE, wow}})
    if (std::string exe = appPath(root, k); !exe.empty() && isFile(exe)) return found(exe);
  return std::nullopt;
}

// runas.exe's raw command line for starting the browser at the Basic User trust level.
std::string runasCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The browser's command line is one argument of runas, quoted by the same rules (it holds a
  // space, so it is always enclosed in double quotes).
  return "runas.exe /trustlevel:0x20000 " + quoteArg(quoteArg(program) + " " + winQuote(args));
}

std::string runasProgram() { return joinPath(systemRoot(), "System32", "runas.exe"); }

namespace {
// The browser's process, asked whether it has ended; none when it was started through
// another program (runas), whose ending says nothing about the browser's.
class WinWatched final : public WatchedProgram {
 public:
  explicit WinWatched(HANDLE process) : h_(process) {}
  ~WinWatched() override {
    if (h_) CloseHandle(h_);
  }
  std::optional<int> exitCode() const override {
    DWORD code = 0;
    if (h_ && WaitForSingleObject(h_, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h_, &code)) return int(code);
    return std::nullopt;
  }
  std::string errorOutput() const override { return {}; }

 private:
  HANDLE h_;
};
}  // namespace

Result<std::unique_ptr<WatchedProgram>> startBrowserWatched(const std::string& program,
                                                             const std::vector<std::string>& args) {
  // From an elevated launcher the app window should not run as administrator.
  if (elevated()) {
    if (auto code = runRaw(widen(runasProgram()), widen(runasCommandLine(program, args))); code && *code == 0)
      return std::make_unique<WinWatched>(nullptr);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = widen(windowsCommandLine(program, args));
  if (!CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
    return lastError("start " + program);
  CloseHandle(pi.hThread);
  return std::make_unique<WinWatched>(pi.hProcess);
}

Status launchBrowser(const std::string& program, const std::vector<std::string>& args) {
  auto started = startBrowserWatched(program, args);
  if (!started) return std::unexpected(started.error());
  return {};
}

// ShellExecute's own failure codes (32 and below). Some share their numbers with system
// errors of the same meaning; the others mean something else than the system error of that
// number (31 would read "General failure").
static std::string shellExecuteProblem(INT_PTR code) {
  switch (code) {
    case 0: return "The system is out of memory or resources";
    case SE_ERR_FNF: case SE_ERR_PNF: case SE_ERR_ACCESSDENIED: case SE_ERR_OOM: case ERROR_BAD_FORMAT:
      return winMessage(DWORD(code));
    case SE_ERR_SHARE: return "A sharing violation occurred";
    case SE_ERR_ASSOCINCOMPLETE: return "The program set up to open it is not set up completely";
    case SE_ERR_DDETIMEOUT: return "The program set up to open it did not answer in time";
    case SE_ERR_DDEFAIL: case SE_ERR_DDEBUSY: return "The program set up to open it did not take the request";
    case SE_ERR_NOASSOC: return "No program is set up to open it";
    case SE_ERR_DLLNOTFOUND: return "A library needed to open it was not found";
    default: return "Windows could not open it (code " + std::to_string(code) + ")";
  }
}

Status openDefault(const std::string& url) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return fail("open " + url + ": " + shellExecuteProblem(r));
  return {};
}
