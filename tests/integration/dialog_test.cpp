// Dialogs through the test hook and through stand-in dialog programs on a PATH of the
// test's own (the real zenity is tried under Xvfb in the desktop tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/linux/dialog_linux.hpp"
#include "platform/platform.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// A PATH that holds only the test's bin folder, a display name (the stand-ins need no X
// server), and no dialog hook.
struct DialogEnv {
  // Declared first because the guards below build their values from t.file(); members are set up
  // in declaration order and torn down in reverse, so the variables are restored before the folder
  // goes.
  TempDir t;
  EnvGuard path{"PATH", t.file("bin")};
  EnvGuard display{"DISPLAY", ":987"};
  EnvGuard log{"ORVELLAPLUS_DIALOG_LOG", nullptr};
  EnvGuard answer{"ORVELLAPLUS_DIALOG_ANSWER", nullptr};
  DialogEnv() { std::filesystem::create_directories(t.file("bin")); }

  // Removes the stand-in programs and what they recorded.
  void reset() {
    std::filesystem::remove_all(t.file("bin"));
    std::filesystem::create_directories(t.file("bin"));
    // A leftover .args file would make ran() report a start from an earlier case, and a leftover
    // .out file belongs to an earlier case's choice.
    for (const auto& e : std::filesystem::directory_iterator(t.path()))
      if (e.path().extension() == ".args" || e.path().extension() == ".out") std::filesystem::remove(e.path());
  }
  // Looks with a zero wait, so it suits calls that return only after the tool has ended. After
  // messageBoxNoWait the record may still be on its way, and a toolRun with a real wait is needed.
  bool ran(const std::string& tool) { return bool(toolRun(t, tool, 0ms)); }
};

// Clock is steady, so a change of the system time during a test cannot bend the measurement.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The search goes on behind the inserted text, so a replacement that holds the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}
}  // namespace

TEST(DialogHook, LogsEveryDialogInsteadOfShowingItAndScriptsTheAnswers) {
  DialogEnv e;
  fakeTool(e.t, "zenity");
  std::string logPath = e.t.file("dialogs.log");
  EnvGuard log("ORVELLAPLUS_DIALOG_LOG", logPath);
  {
    // With a umask of 0 the new log gets exactly the mode its creator asked for, so 0644 below
    // cannot come from the umask of whoever runs the test. The first message creates the file, so
    // only that one needs the block.
    ScopedUmask none(0);
    messageBox("Orvella+", "Saved.\nAll good", true);
  }
  struct stat st;
  ASSERT_EQ(stat(logPath.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  messageBoxNoWait("Orvella+", "Later", false);
  // A message logs empty brackets where a question lists its buttons. The warning flag leaves no
  // trace: the first message has it, the second does not.
  std::string want = "=== Orvella+ []\nSaved.\nAll good\n=== Orvella+ []\nLater\n";

  // Just the exact lower-case "cancel" declines. Unset, empty, "no" and "Cancel" all count as
  // agreement.
  struct Case {
    const char* answer;  // nullptr: unset
    bool ok;
  } cases[] = {{nullptr, true}, {"cancel", false}, {"no", true}, {"Cancel", true}, {"", true}};
  for (const Case& c : cases) {
    // An optional guard keeps "unset" apart from "set to an empty string", and it puts the
    // variable back at the end of each round.
    std::optional<EnvGuard> a;
    if (c.answer) a.emplace("ORVELLAPLUS_DIALOG_ANSWER", std::string(c.answer));
    EXPECT_EQ(askBox("Orvella+", "Add a menu entry?", "Yes", "Not now"), c.ok) << (c.answer ? c.answer : "unset");
    EXPECT_EQ(askConsent("Orvella+", "Add a menu entry?", "Yes", "Not now"), c.ok) << (c.answer ? c.answer : "unset");
    // askBox and askConsent each log the same entry, so the five cases add ten entries.
    for (int i = 0; i < 2; ++i) want += "=== Orvella+ [Yes | Not now]\nAdd a menu entry?\n";
  }
  EXPECT_EQ(readText(logPath).value_or(""), want);
  // Waits a little, since a program started by messageBoxNoWait could leave its record late.
  EXPECT_FALSE(toolRun(e.t, "zenity", 300ms)) << "a dialog program was started";
}

TEST(DialogHook, TakesTheDialogEvenWhenItsLogCannotBeWritten) {
  DialogEnv e;
  fakeTool(e.t, "zenity");
  // The parent folder does not exist, so the log cannot be opened. The variable being set is still
  // enough to keep dialogs off the screen, and the answers still follow the script.
  EnvGuard log("ORVELLAPLUS_DIALOG_LOG", e.t.file("missing/dialogs.log"));
  messageBox("Orvella+", "text", false);
  EXPECT_TRUE(askBox("Orvella+", "text", "Yes", "No"));
  EnvGuard cancel("ORVELLAPLUS_DIALOG_ANSWER", "cancel");
  EXPECT_FALSE(askBox("Orvella+", "text", "Yes", "No"));
  // The hook does not create the log's folder either.
  EXPECT_FALSE(std::filesystem::exists(e.t.file("missing")));
  EXPECT_FALSE(e.ran("zenity"));
}

TEST(DialogCmd, ArgumentsOfEachToolAndOnlyZenityEscapes) {
  // A title and a text that begin with dashes: no tool may take them for options.
  const std::string title = "-T", text = "--help <b>Tom & Jerry</b>";
  // Zenity reads its text as Pango markup, where a raw "<b>" would turn into formatting and a lone
  // "&" would be an error. The other tools get the text unchanged.
  const std::string esc = "--help &lt;b&gt;Tom &amp; Jerry&lt;/b&gt;";
  using Args = std::vector<std::string>;
  // Empty button labels ask for a plain message, filled ones for a question. The warning flag then
  // picks the kind of message, such as --info or --warning for zenity.
  struct Case {
    std::string tool;
    bool warning;
    std::string ok, cancel;
    Args want;
  } cases[] = {
      {"/usr/bin/zenity", false, "", "", {"--info", "--title=-T", "--no-wrap", "--text=" + esc}},
      {"/usr/bin/zenity", true, "", "", {"--warning", "--title=-T", "--no-wrap", "--text=" + esc}},
      {"/usr/bin/zenity", false, "Yes", "Not now",
       {"--question", "--title=-T", "--no-wrap", "--ok-label=Yes", "--cancel-label=Not now", "--text=" + esc}},
      {"/usr/bin/kdialog", false, "", "", {"--title", title, "--msgbox", text}},
      {"/usr/bin/kdialog", true, "", "", {"--title", title, "--sorry", text}},
      {"/usr/bin/kdialog", false, "Yes", "Not now",
       {"--title", title, "--yes-label", "Yes", "--no-label", "Not now", "--yesno", text}},
      {"/usr/bin/xmessage", true, "", "", {"-center", title + "\n\n" + text}},
      {"/usr/bin/xmessage", false, "Yes", "Not now",
       {"-center", "-buttons", "Yes:0,Not now:1", "-default", "Yes", title + "\n\n" + text}},
      {"/usr/bin/notify-send", true, "", "", {"--", title, text}},
      {"/usr/bin/notify-send", false, "Yes", "Not now", {"--", title, text}},
      {"", false, "Yes", "Not now", {}},
  };
  for (const Case& c : cases) {
    // This only builds the command; nothing is started, so the paths in the cases need not exist.
    // An empty tool gives an empty program and no arguments.
    DialogCommand cmd = dialogCmd(c.tool, title, text, c.warning, c.ok, c.cancel);
    EXPECT_EQ(cmd.program, c.tool);
    EXPECT_EQ(cmd.args, c.want) << c.tool << " warning=" << c.warning << " ok=" << c.ok;
  }
  EXPECT_EQ(pangoEsc("a&lt;b>"), "a&amp;lt;b&gt;");  // one pass: an escape in the text stays literal
}

TEST(DialogTools, QuestionsAreAnsweredByTheFirstToolFound) {
  struct Tool {
    std::string name;
    int exit;  // -1: exists but cannot be started
  };
  struct Case {
    std::vector<Tool> tools;
    // What askBox returns. With no tool at all it says yes, but with a tool that is there and
    // fails to start it says no.
    bool ask;
    std::string askRan;  // tool that showed askBox's question, "" none
    // Unlike askBox, askConsent has a third result, so a question nobody saw is not mistaken for
    // an answer.
    std::optional<bool> consent;  // none: the question could not be shown
  } cases[] = {
      {{{"zenity", 0}, {"kdialog", 0}}, true, "zenity", true},
      {{{"zenity", 1}}, false, "zenity", false},
      {{{"kdialog", 0}, {"xmessage", 1}}, true, "kdialog", true},
      {{{"xmessage", 1}, {"notify-send", 0}}, false, "xmessage", false},
      {{{"xmessage", 0}}, true, "xmessage", true},
      // Only a notification: sent for askBox and taken as yes, never sent for the consent.
      {{{"notify-send", 0}}, true, "notify-send", std::nullopt},
      // A notification that could not be sent is no yes.
      {{{"notify-send", -1}}, false, "", std::nullopt},
      {{{"notify-send", 1}}, false, "notify-send", std::nullopt},
      {{}, true, "", std::nullopt},
      {{{"zenity", -1}}, false, "", std::nullopt},
  };
  DialogEnv e;
  for (const Case& c : cases) {
    e.reset();
    std::string label;
    for (const Tool& tool : c.tools) {
      label += tool.name + "=" + std::to_string(tool.exit) + " ";
      if (tool.exit < 0)
        brokenTool(e.t, tool.name);
      else
        fakeTool(e.t, tool.name, tool.exit);
    }
    EXPECT_EQ(askBox("-Orvella+", "-Go on?", "Yes", "Not now"), c.ask) << label;
    // Checks the tools that must stay unused too: with zenity and kdialog both present, only
    // zenity may have a record.
    for (const Tool& tool : c.tools)
      EXPECT_EQ(e.ran(tool.name), tool.name == c.askRan) << label << tool.name;
    if (c.askRan == "notify-send") {
      EXPECT_EQ(toolRun(e.t, "notify-send", 0ms)->args, (std::vector<std::string>{"--", "-Orvella+", "-Go on?"}));
    }

    // Clears the records of askBox, so what is found after the next call comes from askConsent
    // alone. Removing a file that was never written is no error.
    for (const Tool& tool : c.tools) std::filesystem::remove(e.t.file(tool.name + ".args"));
    EXPECT_EQ(askConsent("-Orvella+", "-Go on?", "Yes", "Not now"), c.consent) << label;
    if (c.askRan == "notify-send") {
      EXPECT_FALSE(e.ran("notify-send")) << "the consent question became a notification";
    }
  }
}

TEST(DialogTools, MessageBoxWaitsForTheToolAndNoWaitDoesNot) {
  DialogEnv e;
  // The full path to sleep is needed because PATH holds only the test's own folder.
  fakeTool(e.t, "zenity", 0, "/bin/sleep 1\n");
  auto begun = Clock::now();
  messageBox("Orvella+", "Disk full", true);
  // Slightly under the tool's one second, to leave room for timing differences.
  EXPECT_GE(secondsSince(begun), 0.9);
  auto run = toolRun(e.t, "zenity", 0ms);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"--warning", "--title=Orvella+", "--no-wrap", "--text=Disk full"}));

  // Without this the record of the first message would pass for that of the second.
  std::filesystem::remove(e.t.file("zenity.args"));
  begun = Clock::now();
  messageBoxNoWait("Orvella+", "Started", false);
  // Well under the second the tool sleeps, so this holds only if the call returned while the tool
  // was still running.
  EXPECT_LT(secondsSince(begun), 0.5);
  run = toolRun(e.t, "zenity");
  ASSERT_TRUE(run) << "the message was not shown";
  EXPECT_EQ(run->args, (std::vector<std::string>{"--info", "--title=Orvella+", "--no-wrap", "--text=Started"}));

}

// A message that no dialog can show goes to standard error, and a consent question that none
// can show has no answer: without a dialog program, without a screen (the tool is not even
// started), or with a tool that cannot be started.
TEST(DialogTools, WhatNoDialogCanShowGoesToStandardError) {
  DialogEnv e;
  struct Case {
    const char* label;
    // Runs after the reset and the guards below, so it can override what they set up.
    std::function<void()> arrange;
  } cases[] = {
      {"no dialog program", [] {}},
      {"no display", [&] {
         fakeTool(e.t, "zenity");
         unsetenv("DISPLAY");
       }},
      {"a tool that cannot start", [&] { brokenTool(e.t, "zenity"); }},
  };
  for (const Case& c : cases) {
    e.reset();
    // Set anew for each case: the "no display" case unsets DISPLAY, and this guard restores it
    // before the next one.
    EnvGuard display("DISPLAY", ":987");
    // A Wayland session on the machine running the test could otherwise count as a screen.
    EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
    c.arrange();
    testing::internal::CaptureStderr();
    messageBox("Orvella+", "Waited for", true);
    messageBoxNoWait("Orvella+", "Not waited for", false);
    // Only the text is printed, without the title. The second line also shows that
    // messageBoxNoWait notices a failed start before it returns.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Waited for\nNot waited for\n") << c.label;
    EXPECT_EQ(askConsent("Orvella+", "Add it?", "Yes", "Not now"), std::nullopt) << c.label;
    EXPECT_FALSE(e.ran("zenity")) << c.label;
  }
}

TEST(PickFolder, ClimbsToAnExistingStartAndReadsTheChoice) {
  DialogEnv e;
  std::string gp = e.t.file("gp");
  std::filesystem::create_directories(gp);
  using Args = std::vector<std::string>;
  // "@" stands for the existing folder gp, whose path is known only at run time. The slash at the
  // end makes zenity open the folder itself instead of selecting it in its parent; kdialog gets
  // the path without it.
  const Args zenityAt = {"--file-selection", "--directory", "--title=-Choose", "--filename=@/"};
  struct Case {
    std::vector<std::string> tools;  // "!zenity": exists but cannot be started
    std::string start, output;
    int exit;
    std::string ran;
    Args args;
    std::string folder, error;  // error "*": any text
  } cases[] = {
      // Only the grandparent of the start exists.
      {{"zenity"}, "@/missing/deeper", "@/picked\n", 0, "zenity", zenityAt, "@/picked", ""},
      {{"kdialog"}, "@/missing/deeper", "@/picked\n", 0, "kdialog",
       {"--title", "-Choose", "--getexistingdirectory", "--", "@"}, "@/picked", ""},
      {{"zenity"}, "@/", "@\n", 0, "zenity", zenityAt, "@", ""},
      {{"zenity", "kdialog"}, "@", "@\n", 0, "zenity", zenityAt, "@", ""},
      // An empty start and the root open at the root.
      {{"zenity"}, "", "/srv\n", 0, "zenity", {"--file-selection", "--directory", "--title=-Choose", "--filename=/"}, "/srv", ""},
      {{"zenity"}, "/", "/srv\n", 0, "zenity", {"--file-selection", "--directory", "--title=-Choose", "--filename=/"}, "/srv", ""},
      // Cancelled: no folder and no error.
      {{"zenity"}, "@", "", 1, "zenity", zenityAt, "", ""},
      {{"kdialog"}, "@", "", 1, "kdialog", {"--title", "-Choose", "--getexistingdirectory", "--", "@"}, "", ""},
      // Only the tool's line break goes; spaces belong to the folder's name.
      {{"zenity"}, "@", "/tmp/My Folder \n", 0, "zenity", zenityAt, "/tmp/My Folder ", ""},
      {{"kdialog"}, "@", "/tmp/My Folder \n", 0, "kdialog", {"--title", "-Choose", "--getexistingdirectory", "--", "@"},
       "/tmp/My Folder ", ""},
      {{}, "@", "", 0, "", {}, "", "no folder window on this system"},
      {{"!zenity"}, "@", "", 0, "", {}, "", "*"},
  };
  for (const Case& c : cases) {
    e.reset();
    std::string label = c.start + " with";
    for (const std::string& tool : c.tools) {
      label += " " + tool;
      if (tool[0] == '!')
        brokenTool(e.t, tool.substr(1));
      else
        fakeTool(e.t, tool, c.exit);
      if (tool[0] != '!') e.t.write(tool + ".out", replaceAll(c.output, "@", gp));
    }
    // For example, "@/missing/deeper" becomes gp/missing/deeper; neither of the last two folders
    // exists, so the window must open at gp.
    PickedFolder got = pickFolder("-Choose", replaceAll(c.start, "@", gp));
    EXPECT_EQ(got.folder, replaceAll(c.folder, "@", gp)) << label;
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so an empty error is not
      // dereferenced.
      EXPECT_FALSE(got.error) << label << ": " << got.error->text;
    } else if (c.error == "*") {
      EXPECT_TRUE(got.error && !got.error->text.empty()) << label;
    } else {
      EXPECT_EQ(got.error ? got.error->text : "(none)", c.error) << label;
    }
    // Both names are checked in every case, so a second tool started after the first one would
    // show up.
    for (std::string tool : {"zenity", "kdialog"}) {
      auto run = toolRun(e.t, tool, 0ms);
      EXPECT_EQ(bool(run), c.ran == tool) << label << ": " << tool;
      if (run && c.ran == tool) {
        Args want;
        for (const std::string& a : c.args) want.push_back(replaceAll(a, "@", gp));
        EXPECT_EQ(run->args, want) << label;
      }
    }
  }
}
