// The desktop shortcut and the per-user URL scheme on Windows. The launcher never writes
// the .lnk itself: the app folder ships "Create desktop shortcut.vbs", which the Windows
// Script Host runs; the launcher only checks that the shortcut appeared (or changed).
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <algorithm>
#include <optional>

#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "product/product.hpp"
#include "shortcuts/shortcut.hpp"
#include "shortcuts/shortcut_windows.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
constexpr const char* kScriptName = "Create desktop shortcut.vbs";

std::string desktopFolder() {
  PWSTR p = nullptr;
  std::string dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &p)) && p) dir = narrow(p);
  CoTaskMemFree(p);
  if (dir.empty()) dir = joinPath(envVar(L"USERPROFILE"), "Desktop");
  return dir;
}

// The last-write time of a file; none when the path is missing or a folder.
std::optional<ULONGLONG> modTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &a) ||
      (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return (ULONGLONG(a.ftLastWriteTime.dwHighDateTime) << 32) | a.ftLastWriteTime.dwLowDateTime;
}

// The test setting of the updater's waits (<PREFIX>_TEST_WAIT_SCALE, above 0 and at most 1)
// also shortens the wait for the script; unset, it is the full 20 s.
DWORD scriptWaitMs() {
  auto v = parseFloat(getEnv(productEnvName("_TEST_WAIT_SCALE").c_str()));
  double scale = v && *v > 0 && *v <= 1 ? *v : 1.0;
  return DWORD(20000 * scale);
}

std::string systemWscript() { return joinPath(systemRoot(), "System32", "wscript.exe"); }

// Starts the script hidden in the app folder; the process handle, or the error text.
Result<HANDLE> startScript(const std::string& script, const std::string& appFolder) {
  std::string program = systemWscript();
  std::wstring app = widen(program);
  std::wstring cmd = widen(windowsCommandLine(program, {script, "/quiet"}));
  std::wstring dir = widen(appFolder);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                      dir.c_str(), &si, &pi))
    return std::unexpected(Error{winMessage(GetLastError())});
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

shortcutItem desktopItem(const std::string& lnk) { return {"desktop", "Desktop", lnk}; }

// A REG_SZ value (nullptr: the default value); none when it is missing or of another type.
std::optional<std::wstring> readString(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  v.resize(wcsnlen(v.c_str(), std::min<size_t>(v.size(), size / sizeof(wchar_t))));
  return v;
}

LSTATUS writeString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(wchar_t)));
}

Status registryError(const std::string& key, LSTATUS code) {
  return std::unexpected(Error{"HKEY_CURRENT_USER\\" + key + ": " + winMessage(DWORD(code))});
}
}  // namespace

std::string winDesktopLnk(const std::string& appFolder, const InstallConfig& cfg) {
  return joinPath(desktopFolder(), shortcutName(appFolder, cfg) + ".lnk");
}

bool shortcutRefreshWanted(const std::string& script, const std::string& lnk) {
  return !lnk.empty() && fileExists(script) && fileExists(lnk);
}

std::string openLinkCommand(const std::string& programPath) {
  return "\"" + programPath + "\" --open-url \"%1\"";
}

shortcutResult makeShortcuts(const std::string& appFolder, bool /*desktopShortcut*/, InstallConfig cfg) {
  shortcutResult r;
  r.Platform = "windows";
  std::string script = joinPath(appFolder, kScriptName);
  if (!fileExists(script)) {
    r.Errors.push_back(strf("\"%s\" is missing from %s", kScriptName, appFolder));
    return r;
  }
  std::string lnk = winDesktopLnk(appFolder, cfg);
  std::optional<ULONGLONG> before = modTime(lnk);

  auto started = startScript(script, appFolder);
  if (!started) {
    r.Errors.push_back(strf("Couldn't run %s: %s", kScriptName, started.error().text));
    return r;
  }
  Handle proc(*started);
  // The script's exit status says nothing the shortcut itself doesn't: only its file counts.
  if (WaitForSingleObject(proc.h, scriptWaitMs()) != WAIT_OBJECT_0) {
    TerminateProcess(proc.h, 1);
    WaitForSingleObject(proc.h, 5000);
  }

  std::optional<ULONGLONG> after = modTime(lnk);
  if (after && (!before || *after > *before)) {
    r.Items.push_back(desktopItem(lnk));
    r.Ok = true;
  } else {
    r.Errors.push_back(strf("The shortcut didn't appear on the Desktop (%s). Try double-clicking \"%s\" in the app "
                            "folder.",
                            lnk, kScriptName));
  }
  return r;
}

shortcutResult shortcutStatus(const std::string& appFolder, InstallConfig cfg) {
  shortcutResult r;
  r.Ok = true;
  r.Platform = "windows";
  std::string lnk = winDesktopLnk(appFolder, cfg);
  if (fileExists(lnk)) r.Items.push_back(desktopItem(lnk));
  return r;
}

void refreshShortcut(const std::string& appFolder, InstallConfig cfg) {
  // cfg holds the settings from before a renaming migration: the shortcut looked for is the
  // one with the old name, and without it nothing is made.
  std::string script = joinPath(appFolder, kScriptName);
  if (!shortcutRefreshWanted(script, winDesktopLnk(appFolder, cfg))) return;
  (void)startDetached(systemWscript(), {script, "/quiet"}, appFolder);
}

Status registerOpenLink(const std::string& programPath) {
  if (programPath.empty()) return {};
  const Product& p = product();
  std::string keyName = std::string("Software\\Classes\\") + p.key;

  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(keyName).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return registryError(keyName, rc);
  (void)writeString(key, nullptr, widen(std::string("URL:") + p.displayName));
  (void)writeString(key, L"URL Protocol", L"");
  RegCloseKey(key);

  std::string commandKey = keyName + "\\shell\\open\\command";
  rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(commandKey).c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                       nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return registryError(commandKey, rc);
  std::wstring command = widen(openLinkCommand(programPath));
  std::optional<std::wstring> stored = readString(key, nullptr);
  Status result;
  // Paths on Windows compare without regard to case: a command that differs only in case is
  // left as it is.
  if (!stored || CompareStringOrdinal(stored->c_str(), int(stored->size()), command.c_str(), int(command.size()),
                                      TRUE) != CSTR_EQUAL) {
    rc = writeString(key, nullptr, command);
    if (rc != ERROR_SUCCESS) result = registryError(commandKey, rc);
  }
  RegCloseKey(key);
  return result;
}
