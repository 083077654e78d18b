// The Windows side of the platform operations under Wine: DPAPI secrets, the quoting of
// command lines, browser discovery, the folder chooser's PowerShell call and the window list.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>
#include <dpapi.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>

#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "support/temp_dir.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
// A copy of this test program named powershell.exe stands in for PowerShell: it records its
// command line and the two chooser variables in the file LT_PS_RECORD names, prints the
// folder LT_PS_ANSWER names (UTF-8) and exits with LT_PS_EXIT.
struct PowershellStandIn {
  PowershellStandIn() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string name = toLower(baseName(narrow(std::wstring_view(self, n))));
    if (name == "chrome.exe" || name == "msedge.exe" || name == "brave.exe") {  // a stand-in browser
      (void)writeFileMode(envVar(L"LT_BROWSER_RECORD"), narrow(GetCommandLineW()), 0644, false);
      ExitProcess(0);
    }
    if (name != "powershell.exe") return;
    std::string record = "cmdline=" + narrow(GetCommandLineW()) + "\ntitle=" + envVar(L"LAUNCHER_PICK_TITLE") +
                         "\nstart=" + envVar(L"LAUNCHER_PICK_START") + "\n";
    // What the parent's handle that LT_PS_PROBE names gives this process to read.
    if (std::string probe = envVar(L"LT_PS_PROBE"); !probe.empty()) {
      char buf[64];
      DWORD got = 0;
      HANDLE h = reinterpret_cast<HANDLE>(std::stoull(probe));
      record += "probe=" + (ReadFile(h, buf, sizeof buf, &got, nullptr) ? std::string(buf, got) : std::string()) + "\n";
    }
    (void)writeFileMode(envVar(L"LT_PS_RECORD"), record, 0644, false);
    std::string answer = envVar(L"LT_PS_ANSWER") + "\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), DWORD(answer.size()), &written, nullptr);
    ExitProcess(UINT(std::atoi(envVar(L"LT_PS_EXIT").c_str())));
  }
} powershellStandIn;

// Sets a variable of this process through UTF-16 for the life of the object.
class WideEnv {
 public:
  WideEnv(const wchar_t* name, const std::string& value) : name_(name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n) old_ = std::wstring(buf, n), had_ = true;
    SetEnvironmentVariableW(name, widen(value).c_str());
  }
  ~WideEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

// This program as powershell.exe first on the PATH, recording into a file of its own and
// answering the given folder with exit status 0.
struct StandInPowershell {
  explicit StandInPowershell(const std::string& folder)
      : bin(copyAsPowershell()),
        path(L"PATH", bin + ";" + envVar(L"PATH")),
        record(L"LT_PS_RECORD", t.file("record.txt")),
        answer(L"LT_PS_ANSWER", folder),
        exitCode(L"LT_PS_EXIT", "0") {}
  std::string recorded() const { return readFile(t.file("record.txt")).value_or(""); }

  TempDir t;
  std::string bin;
  WideEnv path, record, answer, exitCode;

 private:
  std::string copyAsPowershell() {
    auto self = executablePath();
    EXPECT_TRUE(self);
    std::filesystem::create_directories(fsPath(t.file("bin")));
    std::filesystem::copy_file(fsPath(self.value_or("")), fsPath(t.file("bin/powershell.exe")));
    return t.file("bin");
  }
};

std::string touch(const TempDir& t, const std::string& rel) { return t.write(rel, "MZ stand-in"); }
}  // namespace

// The two other processes of DetachedChildOutlivesItsStarterWithoutAConsole: this program
// again. With LT_DETACH_STARTER it starts the grandchild detached and ends at once; with
// LT_DETACH_CHILD it waits until its starter is gone and records whether it has a console.
TEST(WindowsDetach, Helpers) {
  if (std::string report = envVar(L"LT_DETACH_STARTER"); !report.empty()) {
    SetEnvironmentVariableW(L"LT_DETACH_STARTER", nullptr);
    SetEnvironmentVariableW(L"LT_DETACH_CHILD", widen(report).c_str());
    SetEnvironmentVariableW(L"LT_DETACH_PARENT", widen(std::to_string(currentPid())).c_str());
    auto self = executablePath();
    if (self) (void)startDetached(*self, {"--gtest_filter=WindowsDetach.Helpers"}, "");
    ExitProcess(0);
  }
  if (std::string report = envVar(L"LT_DETACH_CHILD"); !report.empty()) {
    bool starterGone = waitPidExit(std::atoll(envVar(L"LT_DETACH_PARENT").c_str()), std::chrono::seconds(20));
    (void)writeFileMode(report, std::string("starter gone=") + (starterGone ? "1" : "0") +
                                    " console=" + (GetConsoleWindow() ? "1" : "0"), 0644, false);
    ExitProcess(0);
  }
}

TEST(WindowsDetach, DetachedChildOutlivesItsStarterWithoutAConsole) {
  TempDir t;
  auto self = executablePath();
  ASSERT_TRUE(self);
  {
    WideEnv starter(L"LT_DETACH_STARTER", t.file("report.txt"));
    ASSERT_TRUE(startDetached(*self, {"--gtest_filter=WindowsDetach.Helpers"}, ""));
  }
  std::string report;
  for (int i = 0; i < 600 && (report = readFile(t.file("report.txt")).value_or("")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(report, "starter gone=1 console=0");
}

// The other processes of EndsWhatTheProgramStarted: with LT_TIMED_STARTER this program starts
// itself again detached as a sleeper (LT_TIMED_SLEEPER), which records its id, and ends once
// that is recorded.
TEST(WindowsRunTimed, Helpers) {
  if (std::string report = envVar(L"LT_TIMED_SLEEPER"); !report.empty()) {
    (void)writeFileMode(report + ".tmp", std::to_string(currentPid()), 0644, false);
    MoveFileExW(widen(report + ".tmp").c_str(), widen(report).c_str(), MOVEFILE_REPLACE_EXISTING);
    Sleep(60000);
    ExitProcess(0);
  }
  if (std::string report = envVar(L"LT_TIMED_STARTER"); !report.empty()) {
    SetEnvironmentVariableW(L"LT_TIMED_STARTER", nullptr);
    SetEnvironmentVariableW(L"LT_TIMED_SLEEPER", widen(report).c_str());
    auto self = executablePath();
    if (self) (void)startDetached(*self, {"--gtest_filter=WindowsRunTimed.Helpers"}, "");
    for (int i = 0; i < 400 && !fileExists(report); ++i) Sleep(50);
    ExitProcess(0);
  }
}

// A program run with a time limit (the updater's try of a new launcher) ends with what it
// started, even what it started detached: they belong to its job.
TEST(WindowsRunTimed, EndsWhatTheProgramStarted) {
  TempDir t;
  auto self = executablePath();
  ASSERT_TRUE(self);
  {
    WideEnv starter(L"LT_TIMED_STARTER", t.file("sleeper.txt"));
    auto r = runWithTimeLimit(*self, {"--gtest_filter=WindowsRunTimed.Helpers"}, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timedOut);
  }
  long long sleeper = std::atoll(readFile(t.file("sleeper.txt")).value_or("0").c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(waitPidExit(Pid(sleeper), std::chrono::seconds(10)));
}

TEST(WindowsProtect, RoundTripAndTheFileItWrites) {
  TempDir t;
  std::string path = t.file("alert-config.dat");
  const std::string secret = "eyJob3N0Ijoic210cCJ9 caf\xC3\xA9 \xE6\x9B\xB8 \xF0\x9F\x94\x91";  // BMP and beyond
  ProtectSaved saved = protectSave(path, "account", secret);
  ASSERT_FALSE(saved.error) << saved.error->text;
  EXPECT_EQ(saved.where, "");
  std::string hex = readFile(path).value_or("");
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_EQ(protectLoad(path, "account").value_or("?"), secret);
  // As an editor may leave it: a byte-order mark in front, a line end behind.
  ASSERT_TRUE(writeFileMode(path, "\xEF\xBB\xBF" + hex + "\r\n", 0644, false));
  EXPECT_EQ(protectLoad(path, "account").value_or("?"), secret);
}

TEST(WindowsProtect, MissingUnreadableAndDamagedFiles) {
  TempDir t;
  auto missing = protectLoad(t.file("none.dat"), "a");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  for (const char* content : {"", "  \r\n", "xyz", "abc", "\xEF\xBB\xBF"}) {
    std::string p = t.write("bad.dat", content);
    auto r = protectLoad(p, "a");
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().text, "alert config is not readable") << content;
  }
  // Hex that is no blob of this user's keys: the protection's own error, as it stands.
  const std::string junk = "0123456789abcdef0123456789abcdef";
  auto damaged = protectLoad(t.write("damaged.dat", junk), "a");
  ASSERT_FALSE(damaged);
  std::string blob = *hexDecode(junk);
  DATA_BLOB in{DWORD(blob.size()), reinterpret_cast<BYTE*>(blob.data())}, out{};
  ASSERT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(damaged.error().text, winMessage(GetLastError()));
}

// A crash mid-write must not lose the settings, and Windows refuses to recreate a hidden or
// system file in place: the new content comes through a temporary file renamed over the old.
TEST(WindowsProtect, SaveReplacesTheFileKeepingItsAttributes) {
  TempDir t;
  std::string path = t.file("alert-config.dat");
  ASSERT_FALSE(protectSave(path, "a", "first").error);
  std::wstring w = widen(path);
  const DWORD marks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(w.c_str(), marks));
  if ((GetFileAttributesW(w.c_str()) & marks) != marks) GTEST_SKIP() << "this file system keeps no such attributes";
  ProtectSaved again = protectSave(path, "a", "second");
  ASSERT_FALSE(again.error) << again.error->text;
  EXPECT_EQ(protectLoad(path, "a").value_or("?"), "second");
  EXPECT_EQ(GetFileAttributesW(w.c_str()) & marks, marks);
  // A replace that cannot happen (the file is held open by a program that lets nobody delete
  // it) leaves the old content and no temporary file.
  HANDLE held = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(protectSave(path, "a", "third").error);
  CloseHandle(held);
  EXPECT_EQ(protectLoad(path, "a").value_or("?"), "second");
  for (const auto& e : std::filesystem::directory_iterator(fsPath(t.file(""))))
    EXPECT_FALSE(endsWith(e.path().string(), ".tmp")) << e.path().string();
}

TEST(WindowsCommandLine, QuotingAndTheNormalRightsStart) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--app=http://localhost:8767/"}, "--app=http://localhost:8767/"},
      {{""}, "\"\""},
      {{"a b", "c\td"}, "\"a b\" \"c\td\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\My Files\\"}, "\"C:\\My Files\\\\\""},
      {{"a\\\\b", "x\\\"y"}, "a\\\\b \"x\\\\\\\"y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(winQuote(c.args), c.want) << c.want;

  // runas gets "/trustlevel:0x20000" and the browser's command line as its one argument;
  // that line splits into the browser's arguments exactly as given.
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  const std::vector<std::string> argLists[] = {
      {"--app=http://localhost:8767/", "--profile-directory=Work \"A\""},
      {"--profile-directory=My Work\\", "--app=http://localhost:8767/"},
      {"a\\\\b", "x\\\"y", ""},
  };
  for (const auto& args : argLists) {
    std::string line = runasCommandLine(chrome, args);
    auto outer = splitCommandLine(widen(line));
    ASSERT_TRUE(outer) << line;
    ASSERT_EQ(outer->size(), 2u) << line;
    EXPECT_EQ((*outer)[0], "/trustlevel:0x20000");
    EXPECT_EQ((*outer)[1], quoteArg(chrome) + " " + winQuote(args));
    EXPECT_EQ(splitCommandLine(widen((*outer)[1])), args) << line;
  }
  EXPECT_EQ(runasCommandLine(chrome, {"--app=http://localhost:8767/", "--profile-directory=Work \"A\""}),
            "runas.exe /trustlevel:0x20000 \"\\\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\\\" "
            "--app=http://localhost:8767/ \\\"--profile-directory=Work \\\\\\\"A\\\\\\\"\\\"\"");

  // Without SystemRoot, runas is still the Windows folder's, never one of the current folder.
  wchar_t windows[MAX_PATH];
  std::string want = joinPath(narrow(std::wstring_view(windows, GetWindowsDirectoryW(windows, MAX_PATH))), "System32",
                              "runas.exe");
  WideEnv noRoot(L"SystemRoot", "");
  EXPECT_EQ(runasProgram(), want);
}

TEST(WindowsBrowsers, ProgramFoldersInTheirOrderThenAppPaths) {
  TempDir t;
  WideEnv pf(L"ProgramFiles", t.file("pf"));
  WideEnv pf86(L"ProgramFiles(x86)", t.file("pf86"));
  WideEnv local(L"LOCALAPPDATA", t.file("local"));
  EXPECT_FALSE(findBrowser("chrome"));
  EXPECT_FALSE(findBrowser("chromium"));  // not a Windows browser
  EXPECT_FALSE(findBrowser("firefox"));

  // Chrome for this user only, then also for everyone: the program folder comes first.
  std::string perUser = touch(t, "local/Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(findBrowser("chrome").value_or(foundBrowser{}).Exe, perUser);
  std::string everyone = touch(t, "pf/Google/Chrome/Application/chrome.exe");
  auto chrome = findBrowser("chrome");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->Exe, everyone);
  EXPECT_EQ(chrome->Name, "chrome");
  EXPECT_TRUE(chrome->AppMode);
  EXPECT_TRUE(chrome->Pre.empty());
  EXPECT_EQ(chrome->Note, "");
  // Edge in both program folders: the 32-bit one.
  touch(t, "pf/Microsoft/Edge/Application/msedge.exe");
  std::string edge86 = touch(t, "pf86/Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(findBrowser("edge").value_or(foundBrowser{}).Exe, edge86);

  // Brave only through App Paths, its value in double quotes; a stale value is skipped.
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\brave.exe";
  auto setAppPath = [&](const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    std::wstring v = widen(value);
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD((v.size() + 1) * 2));
    RegCloseKey(k);
  };
  std::string brave = touch(t, "elsewhere/Brave Browser/brave.exe");
  setAppPath("\"" + brave + "\"");
  EXPECT_EQ(findBrowser("brave").value_or(foundBrowser{}).Exe, brave);
  setAppPath(t.file("gone/brave.exe"));
  EXPECT_FALSE(findBrowser("brave"));
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

TEST(WindowsBrowsers, LaunchedWithEachArgumentIntact) {
  TempDir t;
  auto self = executablePath();
  ASSERT_TRUE(self);
  WideEnv pf(L"ProgramFiles", t.file("Program Files"));
  WideEnv pf86(L"ProgramFiles(x86)", t.file("none"));
  WideEnv local(L"LOCALAPPDATA", t.file("none"));
  std::string exe = t.file("Program Files/Google/Chrome/Application/chrome.exe");
  std::filesystem::create_directories(fsPath(parentDir(exe)));
  std::filesystem::copy_file(fsPath(*self), fsPath(exe));
  WideEnv record(L"LT_BROWSER_RECORD", t.file("browser.txt"));
  auto chrome = findBrowser("chrome");
  ASSERT_TRUE(chrome);
  const std::vector<std::string> args{"--app=http://localhost:8767/#/items/12", "--profile-directory=Work \"A\" \\",
                                      "--force-device-scale-factor=1.25", ""};
  ASSERT_TRUE(launchBrowser(chrome->Exe, args));
  std::string line;
  for (int i = 0; i < 200 && (line = readFile(t.file("browser.txt")).value_or("")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(line.empty()) << "the browser did not start";
  EXPECT_EQ(splitCommandLine(widen(line)), args) << line;
  EXPECT_FALSE(launchBrowser(t.file("missing/chrome.exe"), args));
}

// ShellExecute's failure codes have texts of their own: 31 (nothing set up for the scheme)
// is not the system's "General failure".
TEST(WindowsBrowsers, OpenDefaultTellsWhyItFailed) {
  Status s = openDefault("nosuchscheme:x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "open nosuchscheme:x: No program is set up to open it");
}

// The console streams are replaced only by what opens: a failed open leaves the old stream.
TEST(WindowsConsole, StreamsStayWhenTheConsoleCannotBeOpened) {
  TempDir t;
  std::string first = t.file("first.txt"), second = t.write("second.txt", "");
  FILE* f = _wfopen(widen(first).c_str(), L"w");
  ASSERT_TRUE(f);
  EXPECT_FALSE(reopenStream(f, widen(t.file("missing/CONOUT$")).c_str(), true));
  EXPECT_GE(std::fputs("still here", f), 0);
  EXPECT_TRUE(reopenStream(f, widen(second).c_str(), true));
  EXPECT_GE(std::fputs("moved", f), 0);
  std::fclose(f);
  EXPECT_EQ(readFile(first).value_or("?"), "still here");
  EXPECT_EQ(readFile(second).value_or("?"), "moved");
}

TEST(WindowsDialogs, FolderChooserGetsItsTextsOnlyThroughTheEnvironment) {
  const std::string chosen = "C:\\Users\\Zo\xC3\xAB\\B\xC3\xBC" "cher";  // "Zoë", "Bücher"
  StandInPowershell ps(chosen);

  const std::string title = "Choose O'Brien's folder'; Remove-Item C:\\ -Recurse; '";
  const std::string start = "C:\\it's $(here)\\\xC3\xA9t\xC3\xA9";
  PickedFolder picked = pickFolder(title, start);
  ASSERT_FALSE(picked.error) << picked.error->text;
  EXPECT_EQ(picked.folder, chosen);
  std::string rec = ps.recorded();
  EXPECT_TRUE(contains(rec, "\ntitle=" + title + "\n")) << rec;
  EXPECT_TRUE(contains(rec, "\nstart=" + start + "\n")) << rec;
  std::string cmdline = rec.substr(0, rec.find("\ntitle="));
  EXPECT_TRUE(contains(cmdline, "-NoProfile -STA -ExecutionPolicy Bypass -Command ")) << cmdline;
  EXPECT_TRUE(contains(cmdline, quoteArg(kPickFolderScript))) << "not the one fixed script: " << cmdline;
  EXPECT_FALSE(contains(cmdline, "O'Brien") || contains(cmdline, "$(here)")) << "user text in the command line";

  // PowerShell failing is an error; a cancelled chooser (no output) is an empty folder.
  {
    WideEnv failing(L"LT_PS_EXIT", "1");
    PickedFolder failed = pickFolder(title, start);
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.folder, "");
  }
  WideEnv none(L"LT_PS_ANSWER", "");
  PickedFolder cancelled = pickFolder(title, start);
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(cancelled.folder, "");

  WideEnv noPowershell(L"PATH", ps.t.file("empty"));
  EXPECT_TRUE(pickFolder(title, start).error);
}

// PowerShell gets its pipe and the null device, no other handle of the program (here an
// inheritable file handle, which a child started without a handle list could read).
TEST(WindowsDialogs, FolderChooserInheritsOnlyItsOwnHandles) {
  StandInPowershell ps("C:\\x");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle secret(CreateFileW(widen(ps.t.write("secret.txt", "the parent's secret")).c_str(), GENERIC_READ,
                            FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(secret);
  WideEnv probe(L"LT_PS_PROBE", std::to_string(reinterpret_cast<uintptr_t>(secret.h)));
  PickedFolder picked = pickFolder("title", "C:\\");
  ASSERT_FALSE(picked.error) << picked.error->text;
  EXPECT_EQ(picked.folder, "C:\\x") << "the pipe still carries the answer";
  std::string rec = ps.recorded();
  EXPECT_TRUE(contains(rec, "\nprobe=\n")) << rec;
}

TEST(WindowsDesktopWindows, VisibleWindowsAreListedAndRaisedNotepadNever) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LauncherTestWindow";
  RegisterClassW(&wc);
  auto make = [&](const wchar_t* title, bool visible) {
    HWND w = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (w && visible) ShowWindow(w, SW_SHOWNORMAL);
    return w;
  };
  HWND app = make(L"Orvella+ \u00e9t\u00e9 \u2014 localhost:8767", true);
  if (!app) GTEST_SKIP() << "no window can be made here (no display driver)";
  HWND hidden = make(L"Orvella+ hidden", false);
  HWND notepad = make(L"Orvella+ notes - Notepad", true);
  auto windows = topWindows();
  auto idOf = [](HWND w) { return uintptr_t(w) & 0xffffffffu; };
  ASSERT_TRUE(windows.contains(idOf(app)));
  EXPECT_EQ(windows[idOf(app)], "Orvella+ \xC3\xA9t\xC3\xA9 \xE2\x80\x94 localhost:8767");
  EXPECT_FALSE(windows.contains(idOf(hidden)));
  EXPECT_TRUE(windows.contains(idOf(notepad)));
  DestroyWindow(app);
  // Only the Notepad window holds the fragment now: it is never raised.
  EXPECT_FALSE(focusAppWindow({"Orvella+"}));
  EXPECT_FALSE(focusAppWindowForce({"Orvella+"}));
  HWND again = make(L"Orvella+", true);
  ShowWindow(again, SW_MINIMIZE);
  EXPECT_TRUE(focusAppWindow({"", "Orvella+"}));
  EXPECT_FALSE(IsIconic(again)) << "a minimised app window is restored";
  DestroyWindow(again);
  DestroyWindow(notepad);
  DestroyWindow(hidden);
}

namespace {
// The box titled `title`, once it is on the screen (up to 20 s).
HWND waitForBox(const std::wstring& title) {
  for (int i = 0; i < 400; ++i) {
    if (HWND w = FindWindowW(nullptr, title.c_str()); w && IsWindowVisible(w)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

std::string boxText(HWND box) {
  wchar_t text[2048] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the message's static text
  return narrow(text);
}
}  // namespace

TEST(WindowsDesktopDialogs, QuestionBoxCarriesTheLabelsAndAnswersByItsButton) {
  if (!CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr))
    GTEST_SKIP() << "no window can be made here (no display driver)";
  const struct {
    WPARAM button;
    bool want;
  } cases[] = {{IDOK, true}, {IDCANCEL, false}};
  int n = 0;
  for (const auto& c : cases) {
    std::string title = "Install " + std::to_string(++n);
    auto answer = std::async(std::launch::async,
                             [&] { return askBox(title, "Another copy is installed.", "Install here anyway", "Cancel"); });
    HWND box = waitForBox(widen(title));
    ASSERT_TRUE(box) << "no box on the screen";
    EXPECT_EQ(boxText(box), "Another copy is installed.\n\nOK = Install here anyway      Cancel = Cancel");
    PostMessageW(box, WM_COMMAND, c.button, 0);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want) << c.button;
  }
  // The message that does not wait: on the screen while the caller went on.
  messageBoxNoWait("Orvella+ note", "Started.", false);
  HWND box = waitForBox(L"Orvella+ note");
  ASSERT_TRUE(box);
  EXPECT_EQ(boxText(box), "Started.");
  PostMessageW(box, WM_COMMAND, IDOK, 0);
}
#endif
