/*
 * Carries out the shortcut installation: it warns about a temporary folder, settles which app
 * folder the shortcuts should open, then makes them and repeats on failure while the user asks for
 * it. The warning and the outcome are printed with or without dialogs. The folder is settled
 * before the name is worked out, because the name depends on that folder, and the same folder is
 * the one started afterwards.
 */
#include "shortcuts/shortcut_cmd.hpp"

#include <cstdio>

#include "core/temp_place.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "shortcuts/shortcut.hpp"
#include "util/paths.hpp"

namespace {
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, so the text is out before a dialog holds the program up.
  std::fflush(stdout);
}

#ifdef _WIN32
constexpr const char* kDesktopPlace = "on your desktop";
#else
constexpr const char* kDesktopPlace = "on your desktop and in your menu";
#endif

// The Retry question. On Linux a question that no dialog could show counts as "Close", so a
// failure that keeps repeating cannot loop on a desktop without dialogs.
bool askRetry(const std::string& title, const std::string& text) {
#ifdef _WIN32
  return askBox(title, text, "Retry", "Close");
#else
  return askConsent(title, text, "Retry", "Close").value_or(false);
#endif
}
}  // namespace

void startApp(const std::string& folder) { (void)startDetached(launcherOf(folder), {}, folder); }

int installShortcuts(const std::string& appFolder, bool desktopIcon, bool gui, bool here, bool openAfter,
                     const InstallConfig& cfg) {
  const std::string display = product().displayName;
  if (tempLike(appFolder)) {
    std::string text = "This " + display + " folder is in a temporary place:\n  " + appFolder +
                       "\n\nIt may be deleted. Extract (copy) the whole folder somewhere permanent, e.g. your Home "
                       "folder, and run the installer from there.";
    say("Warning: " + text);
    // Without dialogs the warning stops nothing and the installation goes on. Cancel returns
    // before any shortcut is made.
    if (gui && !askBox(cfg.Name, text, "Install here anyway", "Cancel")) return 1;
  }
  std::string target = appFolder;
#ifdef _WIN32
  (void)here;  // the choice between installed copies is made on Linux only
#else
  if (!here) {
    std::string other = existingRoot(cfg);
    if (!other.empty() && !sameFolder(other, appFolder)) {
      std::string text = display + " is already installed in:\n  " + other +
                         "\n\nThe menu entry and desktop icon will keep opening that copy (no duplicates).";
      if (!gui) {
        say(text + "\nTo switch to this folder instead, run:  ./install.sh --here");
        // With nobody to ask, the copy already installed wins; passing `here` skips this whole
        // check.
        target = other;
      } else if (askBox(cfg.Name, text + "\n\nUse this new folder instead?\n  " + appFolder, "Keep the installed one",
                        "Use this new folder")) {
        // A true answer means the first button, so this keeps the installed copy; otherwise target
        // stays appFolder.
        target = other;
      }
    }
  }
#endif
  std::string name = shortcutName(target, cfg);
  // Each attempt uses the same target, name and settings; only success or a refused retry leaves
  // the loop.
  for (;;) {
    shortcutResult r = makeShortcuts(target, desktopIcon, cfg);
    if (r.Ok) {
      std::string text = "Installed! " + name + " is " +
                         (hasDesktopItem(r) ? kDesktopPlace : "in your applications menu (Office)") +
                         ".\n\n" + shortcutText(r, name) +
                         "\n\n(Added because you ran the installer. Don't want them? Just delete them.)";
      say(text);
      if (gui && openAfter) {
        if (askBox(cfg.Name, text, "Open " + display + " now", "Close")) startApp(target);
        return 0;
      }
      if (gui) messageBox(cfg.Name, text, false);
      // Reached with openAfter only when there are no dialogs, so the app starts without a
      // question.
      if (openAfter) startApp(target);
      return 0;
    }
    std::string text = shortcutText(r, name) +
                       "\n\nFix: make sure the whole folder was extracted to a place you own (e.g. your Home folder), "
                       "then try again.\nOr open a terminal in the folder and run:  ./install.sh";
    say(text);
    if (!gui || !askRetry(cfg.Name, text)) return 1;
  }
}
