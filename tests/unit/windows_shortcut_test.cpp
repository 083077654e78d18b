// The desktop shortcut and the URL scheme on Windows, under Wine: the shipped script run by
// the Windows Script Host, how the launcher starts it and judges its work, and the registry
// entries of the scheme with the command line a link makes of them.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "core/config.hpp"
#include "core/flags.hpp"
#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "shortcuts/shortcut_cmd.hpp"
#include "shortcuts/shortcut_windows.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "wine/wine_child.hpp"

namespace {
const char* const kScript = "Create desktop shortcut.vbs";

// A copy of this test program named wscript.exe stands in for the Script Host: it records
// its arguments, working folder and show-window request in the file LT_WSCRIPT_RECORD names.
struct WscriptStandIn {
  WscriptStandIn() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (toLower(baseName(narrow(std::wstring_view(self, n)))) != "wscript.exe") return;
    std::string record;
    for (const std::string& a : commandLineArguments()) record += "arg=" + a + "\n";
    wchar_t cwd[MAX_PATH];
    record += "cwd=" + cleanPath(narrow(std::wstring_view(cwd, GetCurrentDirectoryW(MAX_PATH, cwd)))) + "\n";
    STARTUPINFOW si{};
    GetStartupInfoW(&si);
    record += "show=" + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) ? int(si.wShowWindow) : -1) + "\n";
    (void)writeFileMode(envVar(L"LT_WSCRIPT_RECORD"), record, 0644, false);
    ExitProcess(0);
  }
} wscriptStandIn;

std::string selfExe() {
  wchar_t self[MAX_PATH];
  return narrow(std::wstring_view(self, GetModuleFileNameW(nullptr, self, MAX_PATH)));
}

// A folder in the form of %SystemRoot% whose System32\wscript.exe is the stand-in.
std::string standInSystemRoot(const TempDir& t) {
  std::string root = t.file("sysroot");
  EXPECT_TRUE(makeDirMode(joinPath(root, "System32"), 0755));
  std::wstring to = widen(joinPath(root, "System32", "wscript.exe")), from = widen(selfExe());
  if (!CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), TRUE));
  }
  return root;
}

// The source tree as Wine sees it (its Z: drive is the Linux root).
std::string sourcePath(const std::string& rel) {
  std::string p = "Z:" + std::string(LAUNCHER_SOURCE_DIR) + "/" + rel;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Points the user's Desktop folder at another folder for the life of the object.
class DesktopAt {
 public:
  explicit DesktopAt(const std::string& folder) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                    nullptr);
    DWORD size = sizeof old_;
    had_ = RegQueryValueExW(key_, L"Desktop", nullptr, &type_, reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
    oldSize_ = size;
    std::wstring v = widen(folder);
    RegSetValueExW(key_, L"Desktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   DWORD((v.size() + 1) * sizeof(wchar_t)));
  }
  ~DesktopAt() {
    if (had_)
      RegSetValueExW(key_, L"Desktop", 0, type_, reinterpret_cast<const BYTE*>(old_), oldSize_);
    else
      RegDeleteValueW(key_, L"Desktop");
    RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  HKEY key_ = nullptr;
  DWORD type_ = REG_SZ, oldSize_ = 0;
  wchar_t old_[MAX_PATH * 2] = {};
  bool had_ = false;
};

struct LinkInfo {
  std::string target, workDir, icon;
  int iconIndex = -1;
};

// What a .lnk file points at, read through the shell's own link object.
std::optional<LinkInfo> readLink(const std::string& path) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return std::nullopt;
  std::optional<LinkInfo> info;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(widen(path).c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH] = {};
      LinkInfo i;
      if (SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, 0))) i.target = narrow(buf);
      if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH))) i.workDir = narrow(buf);
      if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH, &i.iconIndex))) i.icon = narrow(buf);
      info = i;
    }
    file->Release();
  }
  link->Release();
  return info;
}

std::optional<ULONGLONG> writeTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  return (ULONGLONG(a.ftLastWriteTime.dwHighDateTime) << 32) | a.ftLastWriteTime.dwLowDateTime;
}

std::string didntAppear(const std::string& lnk) {
  return "The shortcut didn't appear on the Desktop (" + lnk +
         "). Try double-clicking \"Create desktop shortcut.vbs\" in the app folder.";
}

// An app folder with its launcher, on a Desktop of the test's own. Wine's menu builder,
// which would mirror each new shortcut as a Linux desktop file, stays off for the children.
class WindowsShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirMode(desktop, 0755));
    t.write("app/Start OrvellaPlus.exe", "MZ stand-in");
    t.write("app/install/install.ini", "port=8767\nshortcut = Acme Stock \n");
  }
  void shippedScript() {
    std::wstring from = widen(sourcePath(std::string("launcher/resources/windows/") + kScript));
    ASSERT_TRUE(CopyFileW(from.c_str(), widen(joinPath(app, kScript)).c_str(), FALSE)) << narrow(from);
  }
  void script(const std::string& vbs) { t.write(std::string("app/") + kScript, vbs); }
  InstallConfig cfg() const { return readInstallConfig(app); }
  // makeShortcuts, made again when its only error is the script host's start that Wine did
  // not complete (see madeUnderWine).
  shortcutResult make(bool replace) {
    const std::vector<std::string> notStarted{std::string("Couldn't run ") + kScript + ": " +
                                              winMessage(ERROR_INTERNAL_ERROR)};
    return madeUnderWine([&] { return makeShortcuts(app, replace, cfg()); },
                         [&](const shortcutResult& r) { return r.Errors == notStarted; });
  }

  TempDir t;
  std::string app = t.file("app"), desktop = t.file("Desktop");
  DesktopAt desktopAt{desktop};
  EnvGuard noMenus{"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"};
};
}  // namespace

TEST_F(WindowsShortcut, TheShippedScriptMakesTheShortcutTheLauncherLooksFor) {
  shippedScript();
  using namespace std::string_literals;
  const struct {
    std::optional<std::string> customName;  // none: no custom-name.txt
    std::string file;
  } cases[] = {
      {std::nullopt, "Acme Stock.lnk"},                                      // the Shortcut setting
      {"\xFF\xFE" "B\0o\0b\0/\0:\0"s, "Bob Orvella+.lnk"},                      // UTF-16LE with its mark
      {"\xEF\xBB\xBF  Caf\xC3\xA9 \"Nord\"\t\r\n", "Caf\xC3\xA9 Nord Orvella+.lnk"},  // UTF-8 with its mark
      {" \x01\r\n", "Acme Stock.lnk"},                                       // nothing left after cleaning
  };
  for (const auto& c : cases) {
    if (c.customName) t.write("app/install/assets/custom-name.txt", *c.customName);
    std::string lnk = joinPath(desktop, c.file);
    EXPECT_EQ(winDesktopLnk(app, cfg()), lnk);
    shortcutResult r = make(false);
    EXPECT_TRUE(r.Ok) << c.file << (r.Errors.empty() ? "" : r.Errors[0]);
    EXPECT_EQ(r.Platform, "windows");
    ASSERT_EQ(r.Items.size(), 1u) << c.file;
    EXPECT_EQ(r.Items[0].Kind, "desktop");
    EXPECT_EQ(r.Items[0].Label, "Desktop");
    EXPECT_EQ(r.Items[0].Path, lnk);
    EXPECT_TRUE(r.Errors.empty());
  }
  std::string lnk = joinPath(desktop, "Acme Stock.lnk");
  auto info = readLink(lnk);
  ASSERT_TRUE(info);
  EXPECT_EQ(toLower(info->target), toLower(joinPath(app, "Start OrvellaPlus.exe")));
  EXPECT_EQ(toLower(info->workDir), toLower(app));
  EXPECT_EQ(toLower(info->icon), toLower(joinPath(app, "Start OrvellaPlus.exe")));
  EXPECT_EQ(info->iconIndex, 0);

  // Run again, the script replaces the shortcut, which then counts as made again.
  auto before = writeTime(lnk);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shortcutResult again = make(true);
  EXPECT_TRUE(again.Ok);
  EXPECT_GT(writeTime(lnk).value_or(0), before.value_or(0));
  shortcutResult status = shortcutStatus(app, cfg());
  EXPECT_TRUE(status.Ok);
  ASSERT_EQ(status.Items.size(), 1u);
  EXPECT_EQ(status.Items[0].Path, lnk);
}

// On Chinese, Korean and Taiwanese Windows the byte 0xFE begins a two-byte character of the
// system's code page: the script tells the encoding of custom-name.txt from its bytes, all of
// them also where it has no binary read (as under Wine; a read in the code page would lose a
// lead byte that no trail byte follows). Wine takes a program's code page from the Linux
// locale it starts in: the test entries windows_cjk_<code page>_tests run these rows under
// locales the build makes, each row on each of the three code pages.
class WindowsShortcutCjk : public WindowsShortcut {};

TEST_F(WindowsShortcutCjk, TheShippedScriptReadsTheCustomNameOnACjkCodePage) {
  const char* wanted = std::getenv("LAUNCHER_TEST_CODE_PAGE");
  ASSERT_TRUE(wanted) << "run through a test entry windows_cjk_<code page>_tests";
  ASSERT_EQ(GetACP(), std::stoul(wanted)) << "not started in the locale of code page " << wanted;
  shippedScript();
  using namespace std::string_literals;
  const struct {
    std::string customName, file;
  } cases[] = {
      {"\xFF\xFE" "B\0o\0b\0"s, "Bob Orvella+.lnk"},                      // UTF-16LE with its mark
      {"\xFF\xFE\x8B\x73"s, "\xE7\x8E\x8B Orvella+.lnk"},                 // U+738B in UTF-16LE
      {"\xFF\xFE\x20\x5F\x09\x4E"s, "\xE5\xBC\xA0\xE4\xB8\x89 Orvella+.lnk"},  // U+5F20 U+4E09: 0xFE, then 0x20
      {"\xFF\xFE" "1\0 \0S\0h\0o\0p\0"s, "1 Shop Orvella+.lnk"},         // 0xFE, then a digit
      {"\xFF\xFE" "(\0A\0)\0"s, "(A) Orvella+.lnk"},                       // 0xFE, then a bracket
      {"A\0l\0"s, "Al Orvella+.lnk"},                                      // UTF-16LE without a mark
      {"\xEF\xBB\xBFNord\r\n", "Nord Orvella+.lnk"},                       // UTF-8 with its mark
      {"Ann", "Ann Orvella+.lnk"},                                         // UTF-8 of odd length
  };
  for (const auto& c : cases) {
    t.write("app/install/assets/custom-name.txt", c.customName);
    shortcutResult r = make(false);
    EXPECT_TRUE(r.Ok) << c.file << (r.Errors.empty() ? "" : r.Errors[0]);
    std::vector<std::string> made;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(widen(joinPath(desktop, "*.lnk")).c_str(), &found);
    for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &found)) {
      made.push_back(narrow(found.cFileName));
      DeleteFileW(widen(joinPath(desktop, made.back())).c_str());
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    EXPECT_EQ(made, std::vector<std::string>{c.file}) << "code page " << wanted;
  }
}

// Run with "/quiet", the script's own errors (here a custom-name.txt it cannot open) show no
// box of the script host and end it with exit code 1.
TEST_F(WindowsShortcut, TheShippedScriptFailsQuietlyOnItsErrors) {
  shippedScript();
  std::string name = t.write("app/install/assets/custom-name.txt", "Bob");
  Handle held(CreateFileW(widen(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  wchar_t sys[MAX_PATH];
  std::string wscript = joinPath(narrow(std::wstring_view(sys, GetSystemDirectoryW(sys, MAX_PATH))), "wscript.exe");
  std::wstring cmd = widen(windowsCommandLine(wscript, {joinPath(app, kScript), "/quiet"}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(startedUnderWine([&] {
    return CreateProcessW(widen(wscript).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, widen(app).c_str(),
                          &si, &pi);
  }));
  Handle process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(process.h, 60000), WAIT_OBJECT_0) << "the script ended by itself";
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(fileExists(joinPath(desktop, "Acme Stock.lnk")));
  EXPECT_FALSE(fileExists(joinPath(desktop, "Bob Orvella+.lnk")));
}

TEST_F(WindowsShortcut, TheScriptHostRunsHiddenInTheAppFolderAndNotWithoutTheScript) {
  std::string record = t.file("wscript.txt");
  EnvGuard recordAt("LT_WSCRIPT_RECORD", record);
  EnvGuard root("SystemRoot", standInSystemRoot(t));

  shortcutResult missing = make(true);
  EXPECT_FALSE(missing.Ok);
  EXPECT_EQ(missing.Platform, "windows");
  EXPECT_TRUE(missing.Items.empty());
  EXPECT_EQ(missing.Errors, std::vector<std::string>{"\"Create desktop shortcut.vbs\" is missing from " + app});
  EXPECT_FALSE(fileExists(record)) << "nothing was started";

  script("' does nothing\n");
  shortcutResult r = make(true);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Errors, std::vector<std::string>{didntAppear(joinPath(desktop, "Acme Stock.lnk"))});
  EXPECT_EQ(readFile(record).value_or(""),
            "arg=" + joinPath(app, kScript) + "\narg=/quiet\ncwd=" + app + "\nshow=" + std::to_string(SW_HIDE) + "\n");
}

TEST_F(WindowsShortcut, NoScriptHostGivesTheStartError) {
  script("' never runs\n");
  std::string root = t.file("sysroot");
  ASSERT_TRUE(makeDirMode(joinPath(root, "System32"), 0755));
  EnvGuard noHost("SystemRoot", root);
  shortcutResult r = make(true);
  EXPECT_FALSE(r.Ok);
  ASSERT_EQ(r.Errors.size(), 1u);
  const std::string head = "Couldn't run Create desktop shortcut.vbs: ";
  EXPECT_TRUE(startsWith(r.Errors[0], head)) << r.Errors[0];
  EXPECT_GT(r.Errors[0].size(), head.size()) << "the system's reason follows";
}

TEST_F(WindowsShortcut, AShortcutTheScriptLeftAloneIsNotMadeAgain) {
  script("WScript.Quit 0\n");
  std::string lnk = t.write("Desktop/Acme Stock.lnk", "an old shortcut");
  shortcutResult r = make(true);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Items.empty());
  EXPECT_EQ(r.Errors, std::vector<std::string>{didntAppear(lnk)});
  EXPECT_EQ(readFile(lnk).value_or(""), "an old shortcut");
}

TEST_F(WindowsShortcut, AHangingScriptIsEndedAndWhatItWroteCounts) {
  EnvGuard shorter("ORVELLAPLUS_TEST_WAIT_SCALE", "0.1");  // 2 s instead of 20 s
  std::string lnk = joinPath(desktop, "Acme Stock.lnk"), ticks = t.file("ticks.txt");
  script("Set fso = CreateObject(\"Scripting.FileSystemObject\")\n"
         "fso.CreateTextFile(\"" + lnk + "\", True).Write \"made\"\n"
         "Set f = fso.CreateTextFile(\"" + ticks + "\", True)\n"
         "Do\n  f.Write \".\"\n  t = Timer\n  Do While Timer - t < 0.1 And Timer >= t\n  Loop\nLoop\n");  // Wine has no WScript.Sleep
  // A loaded machine can start the script host so late that the limit ends it before it
  // wrote anything (then rightly no shortcut): such a run tells nothing, and is made again.
  shortcutResult r;
  for (int run = 0; run < 5; ++run) {
    DeleteFileW(widen(lnk).c_str());
    DeleteFileW(widen(ticks).c_str());
    r = make(true);
    if (fileExists(ticks)) break;
  }
  ASSERT_TRUE(fileExists(ticks)) << "the script host never started within the limit";
  EXPECT_TRUE(r.Ok) << (r.Errors.empty() ? "" : r.Errors[0]);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Path, lnk);
  // The script no longer runs: its file stops growing.
  auto size = [&] { return readFile(ticks).value_or("").size(); };
  size_t ended = size();
  EXPECT_GT(ended, 0u) << "the script ran until it was ended";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(size(), ended);
}

TEST_F(WindowsShortcut, StatusNamesOnlyAShortcutFile) {
  std::string lnk = joinPath(desktop, "Acme Stock.lnk");
  shortcutResult none = shortcutStatus(app, cfg());
  EXPECT_TRUE(none.Ok);
  EXPECT_EQ(none.Platform, "windows");
  EXPECT_TRUE(none.Items.empty());
  ASSERT_TRUE(makeDirMode(lnk, 0755));
  EXPECT_TRUE(shortcutStatus(app, cfg()).Items.empty()) << "a folder of that name is no shortcut";
  RemoveDirectoryW(widen(lnk).c_str());
  t.write("Desktop/Acme Stock.lnk", "x");
  shortcutResult one = shortcutStatus(app, cfg());
  ASSERT_EQ(one.Items.size(), 1u);
  EXPECT_EQ(one.Items[0].Kind, "desktop");
  EXPECT_EQ(one.Items[0].Path, lnk);
}

TEST_F(WindowsShortcut, RefreshRunsTheScriptOnlyForAnExistingShortcut) {
  std::string scriptPath = joinPath(app, kScript), lnk = joinPath(desktop, "Acme Stock.lnk");
  const struct {
    bool script, shortcut;
    std::string lnk;
    bool want;
  } cases[] = {
      {true, true, lnk, true},  {true, false, lnk, false}, {false, true, lnk, false},
      {true, true, "", false},
  };
  for (const auto& c : cases) {
    DeleteFileW(widen(scriptPath).c_str());
    DeleteFileW(widen(lnk).c_str());
    if (c.script) script("' x\n");
    if (c.shortcut) t.write("Desktop/Acme Stock.lnk", "x");
    EXPECT_EQ(shortcutRefreshWanted(scriptPath, c.lnk), c.want) << c.script << c.shortcut << c.lnk;
  }

  // Each run of the script adds a line with its argument and working folder.
  std::string runs = t.file("runs.txt");
  script("Set fso = CreateObject(\"Scripting.FileSystemObject\")\n"
         "Set f = fso.OpenTextFile(\"" + runs + "\", 8, True)\n"
         "f.WriteLine WScript.Arguments(0) & \"|\" & CreateObject(\"WScript.Shell\").CurrentDirectory\n"
         "f.Close\n");
  DeleteFileW(widen(lnk).c_str());
  refreshShortcut(app, cfg());  // no shortcut of that name: nothing runs
  t.write("Desktop/Acme Stock.lnk", "x");
  refreshShortcut(app, cfg());  // returns at once; the script runs detached
  std::string text;
  for (int i = 0; i < 600 && (text = readFile(runs).value_or("")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readFile(runs).value_or(""), "/quiet|" + app + "\r\n") << "one run, from the second call";
}

// --install-desktop on Windows: the shipped script makes the shortcut, and the command says
// where it is; without the script the failure names the missing file.
TEST_F(WindowsShortcut, InstallCommandReportsTheShortcutTheScriptMade) {
  shippedScript();
  std::string lnk = joinPath(desktop, "Acme Stock.lnk");
  testing::internal::CaptureStdout();
  int code = installShortcuts(app, true, false, false, false, cfg());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(contains(out, "Installed! Acme Stock is on your desktop.\n\nAdded \"Acme Stock\":\n  Desktop: " + lnk +
                                "\n\n(Added because you ran the installer. Don't want them? Just delete them.)\n"))
      << out;
  EXPECT_TRUE(fileExists(lnk));

  DeleteFileW(widen(joinPath(app, kScript)).c_str());
  testing::internal::CaptureStdout();
  code = installShortcuts(app, true, false, false, false, cfg());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(contains(out, "Some shortcuts could not be made:\n  Problem: \"Create desktop shortcut.vbs\" is missing from " +
                                app + "\n\nFix: make sure the whole folder was extracted"))
      << out;
}

namespace {
const std::wstring kSchemeKey = L"Software\\Classes\\orvellaplus";

std::optional<std::wstring> regValue(const std::wstring& key, const wchar_t* name, DWORD* type = nullptr) {
  wchar_t buf[2048];
  DWORD size = sizeof buf, t = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &t, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type) *type = t;
  return std::wstring(buf, wcsnlen(buf, size / sizeof(wchar_t)));
}

void setCommand(const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (kSchemeKey + L"\\shell\\open\\command").c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

struct SchemeKeyGone {
  SchemeKeyGone() { RegDeleteTreeW(HKEY_CURRENT_USER, kSchemeKey.c_str()); }
  ~SchemeKeyGone() { RegDeleteTreeW(HKEY_CURRENT_USER, kSchemeKey.c_str()); }
};
}  // namespace

TEST(WindowsOpenLink, TheSchemeIsRegisteredAndItsCommandKeptUpToDate) {
  SchemeKeyGone clean;
  ASSERT_TRUE(registerOpenLink(""));
  EXPECT_FALSE(regValue(kSchemeKey, nullptr)) << "no program, nothing written";

  const std::string first = "C:\\Users\\Zo\xC3\xAB\\Apps\\Orvella\\Start OrvellaPlus.exe";
  ASSERT_TRUE(registerOpenLink(first));
  DWORD type = 0;
  EXPECT_EQ(regValue(kSchemeKey, nullptr, &type).value_or(L"?"), L"URL:Orvella+");
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(regValue(kSchemeKey, L"URL Protocol", &type).value_or(L"?"), L"");
  EXPECT_EQ(type, DWORD(REG_SZ));
  const std::wstring commandKey = kSchemeKey + L"\\shell\\open\\command";
  EXPECT_EQ(regValue(commandKey, nullptr, &type).value_or(L"?"),
            L"\"C:\\Users\\Zo\u00EB\\Apps\\Orvella\\Start OrvellaPlus.exe\" --open-url \"%1\"");
  EXPECT_EQ(type, DWORD(REG_SZ));

  // The same program in other letter case: the stored command stays; the scheme's own two
  // values are written every time.
  const std::wstring upper = L"\"C:\\USERS\\ZO\u00CB\\APPS\\ORVELLA\\START ORVELLAPLUS.EXE\" --OPEN-URL \"%1\"";
  setCommand(upper);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSchemeKey.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  RegDeleteValueW(k, L"URL Protocol");
  RegCloseKey(k);
  ASSERT_TRUE(registerOpenLink(first));
  EXPECT_EQ(regValue(commandKey, nullptr).value_or(L"?"), upper);
  EXPECT_EQ(regValue(kSchemeKey, L"URL Protocol").value_or(L"?"), L"");

  // The program moved: the command follows it.
  ASSERT_TRUE(registerOpenLink("D:\\Orvella\\Start OrvellaPlus.exe"));
  EXPECT_EQ(regValue(commandKey, nullptr).value_or(L"?"), L"\"D:\\Orvella\\Start OrvellaPlus.exe\" --open-url \"%1\"");
}

// Windows pastes the link into the registered command for %1 and splits the result by the
// standard rules; whatever the link holds, the start gets no option but the link.
TEST(WindowsOpenLink, ALinkCannotAddOptionsToTheStart) {
  const std::string command = openLinkCommand("C:\\Apps\\Start StavrixPlus.exe");
  const struct {
    std::string link;
    bool accepted;
  } cases[] = {
      {"stavrixplus:open?h=%23%2Fitems%2F12", true},
      {"stavrixplus:x\" --update --zip \"C:\\evil.zip", false},
      {"stavrixplus:x\" \"--root=C:\\other", false},
      {"stavrixplus:x\" --console \"", false},
      {"stavrixplus:x\" tail \"", false},
      {"stavrixplus:x\\\" --stop", true},  // the escaped quote stays inside the one argument
  };
  for (const auto& c : cases) {
    std::string line = command;
    line.replace(line.find("%1"), 2, c.link);
    auto split = splitCommandLine(widen(line));
    ASSERT_TRUE(split) << line;
    const std::vector<std::string>& args = *split;
    ParsedOptions p = parseOptions(args);
    EXPECT_EQ(p.ok, c.accepted) << line;
    if (p.ok) {
      EXPECT_FALSE(p.opts.update || p.opts.stop || p.opts.console || !p.opts.root.empty()) << line;
      EXPECT_EQ(args.size(), 2u) << line;
    }
  }
}
#endif
