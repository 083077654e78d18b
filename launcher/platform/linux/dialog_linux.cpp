// Dialogs through the desktop's dialog programs, with a test hook that logs them instead.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/dialog_linux.hpp"
#include "platform/linux/unix_util.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

std::string pangoEsc(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

bool testDialog(const std::string& title, const std::string& text, const std::string& buttons) {
  std::string logPath = getEnv(productEnvName("_DIALOG_LOG").c_str());
  if (logPath.empty()) return false;
  (void)appendFileMode(logPath, strf("=== %s [%s]\n%s\n", title, buttons, text), 0644);
  return true;
}

bool hasDisplay() { return !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty(); }

namespace {
bool testAnswer() { return getEnv(productEnvName("_DIALOG_ANSWER").c_str()) != "cancel"; }

// No dialog program can show anything without a screen.
std::string dialogTool() {
  return hasDisplay() ? lookPathAny({"zenity", "kdialog", "xmessage", "notify-send"}) : std::string();
}
}  // namespace

DialogCommand dialogCmd(const std::string& tool, const std::string& title, const std::string& text, bool warning,
                        const std::string& okLabel, const std::string& cancelLabel) {
  DialogCommand c;
  if (tool.empty()) return c;
  c.program = tool;
  bool question = !okLabel.empty();
  std::string name = tool.substr(tool.rfind('/') + 1);
  auto& a = c.args;
  // A title or text that begins with "-" must never be taken for an option: zenity gets the
  // "--name=value" forms, kdialog takes the argument after a value option as it stands,
  // xmessage's text always holds the "\n\n" that no option name has, and notify-send gets "--".
  if (name == "zenity") {
    if (question)
      a = {"--question", "--title=" + title, "--no-wrap", "--ok-label=" + okLabel, "--cancel-label=" + cancelLabel,
           "--text=" + pangoEsc(text)};
    else
      a = {warning ? "--warning" : "--info", "--title=" + title, "--no-wrap", "--text=" + pangoEsc(text)};
  } else if (name == "kdialog") {
    if (question)
      a = {"--title", title, "--yes-label", okLabel, "--no-label", cancelLabel, "--yesno", text};
    else
      a = {"--title", title, warning ? "--sorry" : "--msgbox", text};
  } else if (name == "xmessage") {
    if (question)
      a = {"-center", "-buttons", okLabel + ":0," + cancelLabel + ":1", "-default", okLabel, title + "\n\n" + text};
    else
      a = {"-center", title + "\n\n" + text};
  } else {  // notify-send: a notification, also for a question
    a = {"--", title, text};
  }
  return c;
}

void messageBox(const std::string& title, const std::string& text, bool warning) {
  if (testDialog(title, text, "")) return;
  DialogCommand c = dialogCmd(dialogTool(), title, text, warning, "", "");
  if (c.program.empty() || !runAndWait(c.program, c.args, false)) toTerminal(text);
}

namespace {
struct OwnDialogs {
  std::mutex mu;
  std::set<uint32_t> pids;
  std::set<std::string, std::less<>> tools;
};
OwnDialogs& ownDialogs() {
  static OwnDialogs d;
  return d;
}
}  // namespace

bool ownDialogProcess(uint32_t pid) {
  std::lock_guard lock(ownDialogs().mu);
  return ownDialogs().pids.contains(pid);
}

bool ownDialogTool(std::string_view name) {
  std::lock_guard lock(ownDialogs().mu);
  return ownDialogs().tools.contains(name);
}

void messageBoxNoWait(const std::string& title, const std::string& text, bool warning) {
  if (testDialog(title, text, "")) return;
  DialogCommand c = dialogCmd(dialogTool(), title, text, warning, "", "");
  if (c.program.empty()) return toTerminal(text);
  auto pid = startDetachedPid(c.program, c.args, "");
  if (!pid) return toTerminal(text);
  std::lock_guard lock(ownDialogs().mu);
  ownDialogs().pids.insert(uint32_t(*pid));
  ownDialogs().tools.insert(baseName(c.program));
}

bool askBox(const std::string& title, const std::string& text, const std::string& okLabel,
            const std::string& cancelLabel) {
  if (testDialog(title, text, okLabel + " | " + cancelLabel)) return testAnswer();
  DialogCommand c = dialogCmd(dialogTool(), title, text, false, okLabel, cancelLabel);
  if (c.program.empty()) return true;
  // With notify-send the question is only a notification: yes once it was sent.
  auto r = runAndWait(c.program, c.args, false);
  return r && r->exitCode == 0;
}

std::optional<bool> askConsent(const std::string& title, const std::string& text, const std::string& okLabel,
                               const std::string& cancelLabel) {
  if (testDialog(title, text, okLabel + " | " + cancelLabel)) return testAnswer();
  DialogCommand c = dialogCmd(dialogTool(), title, text, false, okLabel, cancelLabel);
  if (c.program.empty() || endsWith(c.program, "notify-send")) return std::nullopt;
  auto r = runAndWait(c.program, c.args, false);
  if (!r) return std::nullopt;
  return r->exitCode == 0;
}

void openFolder(const std::string& folder) {
  std::string xdg = lookPathAny({"xdg-open"});
  if (!xdg.empty()) (void)startDetached(xdg, {folder}, "");
}

std::string climbToExisting(std::string start) {
  while (!start.empty() && !dirExistsUnix(start)) {
    std::string up = parentDir(start);
    if (up == start) break;
    start = up;
  }
  return start;
}

PickedFolder pickFolder(const std::string& windowTitle, const std::string& startFolder) {
  std::string start = climbToExisting(startFolder);
  std::string program;
  std::vector<std::string> args;
  if (std::string z = lookPathAny({"zenity"}); !z.empty()) {
    if (endsWith(start, "/")) start.pop_back();
    program = z;
    args = {"--file-selection", "--directory", "--title=" + windowTitle, "--filename=" + start + "/"};
  } else if (std::string k = lookPathAny({"kdialog"}); !k.empty()) {
    program = k;
    // The start folder is a positional argument to kdialog: "--" keeps a relative one that
    // begins with "-" from being read as an option.
    args = {"--title", windowTitle, "--getexistingdirectory", "--", start};
  } else {
    return {"", Error{"no folder window on this system"}};
  }
  auto r = runAndWait(program, args, true);
  if (!r) return {"", r.error()};
  if (r->exitCode != 0) return {};
  // The tool ends its answer with one line break; spaces belong to the folder's name.
  std::string folder = r->output;
  if (endsWith(folder, "\n")) folder.pop_back();
  if (endsWith(folder, "\r")) folder.pop_back();
  return {folder, std::nullopt};
}
