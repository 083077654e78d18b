// Message boxes, Explorer and the folder chooser on Windows.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

bool hasDisplay() { return true; }

void messageBox(const std::string& title, const std::string& text, bool warning) {
  if (MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                  MB_OK | MB_SETFOREGROUND | (warning ? MB_ICONWARNING : MB_ICONINFORMATION)) <= 0)
    toTerminal(text);  // no desktop to show it on (Wine gives -1 there, Windows 0)
}

void messageBoxNoWait(const std::string& title, const std::string& text, bool warning) {
  // The box belongs to this process and closes when it ends.
  try {
    std::thread([title, text, warning] { messageBox(title, text, warning); }).detach();
  } catch (const std::exception&) {
  }
}

bool askBox(const std::string& title, const std::string& text, const std::string& okLabel,
            const std::string& cancelLabel) {
  // The system's buttons cannot be relabelled: the labels are written into the text.
  std::string body = text + "\n\nOK = " + okLabel + "      Cancel = " + cancelLabel;
  return MessageBoxW(nullptr, widen(body).c_str(), widen(title).c_str(),
                     MB_OKCANCEL | MB_ICONQUESTION | MB_SETFOREGROUND) == IDOK;
}

void openFolder(const std::string& folder) {
  ShellExecuteW(nullptr, L"open", widen(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The folder chooser's one fixed script. The title and the start folder reach it through
// the environment, never as part of the script's text, so no folder name can change what it
// runs.
extern const char* const kPickFolderScript =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$d.Description = $env:LAUNCHER_PICK_TITLE; $d.ShowNewFolderButton = $true; "
    "$s = $env:LAUNCHER_PICK_START; "
    "while ($s -and -not (Test-Path -LiteralPath $s)) { $s = Split-Path -Parent $s }; "
    "if ($s) { $d.SelectedPath = $s }; "
    "$f = New-Object System.Windows.Forms.Form; $f.TopMost = $true; "
    "if ($d.ShowDialog($f) -eq [System.Windows.Forms.DialogResult]::OK) { "
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; [Console]::Out.Write($d.SelectedPath) }";

namespace {
// powershell.exe on the PATH (each entry in order), or empty.
std::wstring powershellOnPath() {
  for (const std::string& dir : splitOn(envVar(L"PATH"), ';')) {
    if (trimSpace(dir).empty()) continue;
    std::wstring p = widen(joinPath(trimSpace(dir), "powershell.exe"));
    DWORD a = GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return p;
  }
  return L"";
}

// Runs the program hidden, waits for it and collects its standard output.
Result<std::pair<DWORD, std::string>> runHidden(const std::wstring& program, const std::string& commandLine,
                                                std::wstring environment) {
  auto started = startPiped(program, commandLine, environment.data());
  if (!started) return std::unexpected(started.error());
  Handle process(started->first), r(started->second);
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(r.h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  return std::make_pair(code, out);
}
}  // namespace

PickedFolder pickFolder(const std::string& windowTitle, const std::string& startFolder) {
  std::wstring ps = powershellOnPath();
  if (ps.empty()) return {"", Error{"no folder window on this system (powershell.exe was not found)"}};
  auto ran = runHidden(ps,
                       windowsCommandLine("powershell.exe",
                                          {"-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-Command", kPickFolderScript}),
                       environmentWith({{L"LAUNCHER_PICK_TITLE", windowTitle}, {L"LAUNCHER_PICK_START", startFolder}}));
  if (!ran) return {"", ran.error()};
  if (ran->first != 0) return {"", Error{"the folder window failed (exit status " + std::to_string(ran->first) + ")"}};
  return {trimSpace(ran->second), std::nullopt};
}
