// The Linux menu entry and desktop launcher, made in a home of the test's own with the real
// xdg-user-dir and desktop-file-validate; the first-start offer through the dialog hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "shortcuts/desktop_linux.hpp"
#include "shortcuts/shortcut.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// A home with a desktop folder that only xdg-user-dir knows by its name ("Bureau").
struct DesktopHome {
  TempDir t;
  std::string home = t.file("home"), data = t.file("data"), desktop = t.file("home/Bureau");
  EnvGuard homeVar{"HOME", home};
  EnvGuard dataVar{"XDG_DATA_HOME", data};
  EnvGuard configVar{"XDG_CONFIG_HOME", t.file("config")};
  EnvGuard stateVar{"XDG_STATE_HOME", t.file("state")};
  EnvGuard dialogLog{"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")};
  EnvGuard answer{"ORVELLAPLUS_DIALOG_ANSWER", nullptr};
  EnvGuard noShortcuts{"ORVELLAPLUS_NO_SHORTCUTS", nullptr};
  InstallConfig cfg = defaultInstallConfig();

  DesktopHome() {
    t.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    fs::create_directories(desktop);
  }
  // An app folder with the web files, the icon and a launcher program without execute bits.
  std::string app(const std::string& rel, bool icon = true) const {
    t.write(rel + "/index.html", "<!doctype html>");
    t.write(rel + "/defaults/alive.txt", "OrvellaPlus\n");
    if (icon) t.write(rel + "/defaults/icon-512.png", "PNG-512");
    std::string prog = t.write(rel + "/launcher/bin/linux-amd64/orvellaplus", "#!/bin/sh\nexit 0\n");
    chmod(prog.c_str(), 0644);
    return t.file(rel);
  }
  std::string menu() const { return data + "/applications/orvellaplus-orvella.desktop"; }
  std::string onDesk() const { return desktop + "/orvellaplus-orvella.desktop"; }
  std::string icon() const { return data + "/icons/hicolor/512x512/apps/orvellaplus-orvella.png"; }
  std::string marker() const { return t.file("state/Orvella/linux-shortcuts.txt"); }
  std::string dialogs() const { return readText(t.file("dialogs.log")).value_or(""); }
  // The files under the data home and the desktop, apart from the menu database's own cache
  // (update-desktop-database writes it).
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const std::string& top : {data, desktop})
      if (fs::exists(top))
        for (const auto& e : fs::recursive_directory_iterator(top))
          if (!e.is_directory() && e.path().filename() != "mimeinfo.cache") out.insert(e.path().string());
    return out;
  }
};

std::string expectedEntry(const std::string& app, const std::string& icon, const std::string& name = "Orvella+") {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name +
         "\nGenericName=Invoicing\nComment=Invoices, payments, expenses and reports\nExec=\"" + app +
         "/launcher/bin/linux-amd64/orvellaplus\"\nPath=" + app + "\nIcon=" + icon +
         "\nTerminal=false\nCategories=Office;Finance;\nKeywords=invoice;invoices;billing;expenses;estimates;\n"
         "StartupNotify=false\nStartupWMClass=localhost\nX-OrvellaPlus-Root=" + app + "\n";
}

void expectValid(const std::string& path) {
  ProcResult v = runProgram("/usr/bin/desktop-file-validate", {path});
  EXPECT_EQ(v.exitCode, 0) << path << ": " << v.out << v.err;
}
}  // namespace

TEST(DesktopEntry, MenuEntryAndDesktopLauncher) {
  DesktopHome h;
  std::string app = h.app("apps/Orvella");
  shortcutResult r = makeShortcuts(app, true, h.cfg);
  ASSERT_TRUE(r.Ok) << shortcutText(r, "x");
  EXPECT_EQ(r.Platform, "linux");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Kind, "menu");
  EXPECT_EQ(r.Items[0].Label, "Applications menu (Office)");
  EXPECT_EQ(r.Items[0].Path, h.menu());
  EXPECT_EQ(r.Items[1].Kind, "desktop");
  EXPECT_EQ(r.Items[1].Path, h.onDesk());
  EXPECT_TRUE(r.Notes.empty()) << r.Notes[0];

  EXPECT_EQ(readText(h.menu()), expectedEntry(app, h.icon()));
  EXPECT_EQ(readText(h.onDesk()), expectedEntry(app, h.icon()));
  EXPECT_EQ(fileMode(h.menu()), 0644u);
  EXPECT_EQ(fileMode(h.onDesk()), 0755u);
  EXPECT_EQ(readText(h.icon()), "PNG-512");
  EXPECT_EQ(fileMode(app + "/launcher/bin/linux-amd64/orvellaplus"), 0755u);  // given its execute bits
  expectValid(h.menu());
  expectValid(h.onDesk());
  EXPECT_EQ(readText(h.marker()).value_or("").rfind("added ", 0), 0u);
  EXPECT_EQ(shortcutStatus(app, h.cfg).Items.size(), 2u);
}

TEST(DesktopEntry, EntryIdAndIconChoices) {
  DesktopHome h;
  h.cfg.State = "My Shop";
  EXPECT_EQ(deskID(h.cfg), "orvellaplus-my-shop");
  h.cfg.State = "--Ünï  Cafe..2";
  EXPECT_EQ(deskID(h.cfg), "orvellaplus--n-cafe-2");

  std::string bare = h.app("apps/Bare", false);
  EXPECT_EQ(writeIcon(bare, h.cfg), "accessories-text-editor");
  h.t.write("apps/Bare/defaults/icon-192.png", "PNG-192");
  EXPECT_EQ(writeIcon(bare, h.cfg), menuIconFile(h.cfg));
  EXPECT_EQ(readText(menuIconFile(h.cfg)), "PNG-192");
}

TEST(DesktopEntry, WithoutDesktopFolderOnlyTheMenuEntry) {
  DesktopHome h;
  fs::remove_all(h.desktop);
  std::string app = h.app("apps/Orvella", false);
  shortcutResult r = makeShortcuts(app, true, h.cfg);
  EXPECT_TRUE(r.Ok);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Notes, std::vector<std::string>{"No Desktop folder, so no desktop icon (the menu entry works)."});
  EXPECT_EQ(readText(h.menu()), expectedEntry(app, "accessories-text-editor"));
  EXPECT_FALSE(fs::exists(h.icon()));
}

TEST(DesktopEntry, MissingProgramIsAProblem) {
  DesktopHome h;
  std::string app = h.app("apps/Orvella");
  fs::remove(app + "/launcher/bin/linux-amd64/orvellaplus");
  shortcutResult r = makeShortcuts(app, false, h.cfg);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"The app program is missing or can't be run: " + app +
                                               "/launcher/bin/linux-amd64/orvellaplus"});
  EXPECT_FALSE(fs::exists(h.marker()));
}

TEST(DesktopEntry, ValuesQuotedAndEscaped) {
  const struct {
    const char* in;
    const char* exec;
  } cases[] = {
      {"/a b/c", R"("/a b/c")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(execQuote(c.in), c.exec) << c.in;
  EXPECT_EQ(entryValue("/a\\b c"), "/a\\\\b c");
  EXPECT_EQ(entryValue(" lead"), "\\slead");
  EXPECT_EQ(unescapeValue(*entryValue("/a\\b c")), "/a\\b c");
  for (const char* bad : {"/a\nIcon=/evil", "/a\rb", "/a\tb", "/a\x7f", "/caf\xe9"}) EXPECT_FALSE(entryValue(bad)) << bad;
}

// A tab or a control character in the shortcut name (install.ini's shortcut= or the custom
// name) still gives a valid entry, made and kept up to date: a tab escaped, the rest dropped.
TEST(DesktopEntry, ControlCharactersInTheName) {
  const struct {
    std::string shortcut, custom, name;
  } cases[] = {
      {"My\tShop", "", "My\\tShop"},
      {"Shop\x7f\x01", "", "Shop"},
      {"", "Caf\x7f\xc3\xa9", "Caf\xc3\xa9 Orvella+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome h;
    std::string app = h.app("apps/Orvella");
    if (!c.custom.empty()) h.t.write("apps/Orvella/install/assets/custom-name.txt", c.custom);
    h.cfg.Shortcut = c.shortcut;
    shortcutResult r = makeShortcuts(app, true, h.cfg);
    ASSERT_TRUE(r.Ok) << shortcutText(r, "x");
    EXPECT_EQ(readText(h.menu()), expectedEntry(app, h.icon(), c.name));
    EXPECT_EQ(readText(h.onDesk()), expectedEntry(app, h.icon(), c.name));
    expectValid(h.menu());
    // A later change of the name reaches the entries.
    h.cfg.Shortcut = "\x7fNew\tName";
    fs::remove(app + "/install/assets/custom-name.txt");
    ensureDesktopEntry(app, h.cfg);
    EXPECT_EQ(readText(h.menu()), expectedEntry(app, h.icon(), "New\\tName"));
    EXPECT_EQ(readText(h.onDesk()), expectedEntry(app, h.icon(), "New\\tName"));
  }
  EXPECT_EQ(entryName(" a\tb\x1b\\"), "\\sa\\tb\\\\");
  EXPECT_EQ(unescapeValue(entryName("a\tb")), "a\tb");
  EXPECT_EQ(entryName("Caf\xe9"), "Caf\xef\xbf\xbd");
}

// A line break would add lines to the entry, and readers ignore a value that is not UTF-8.
TEST(DesktopEntry, FolderWithALineBreakOrNotUtf8IsRefused) {
  for (const char* folder : {"apps/Or\nExec=/bin/evil", "apps/Caf\xe9"}) {
    DesktopHome h;
    std::string app = h.app(folder);
    shortcutResult r = makeShortcuts(app, true, h.cfg);
    EXPECT_FALSE(r.Ok);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0], "The app folder's path holds a line break, another control character or bytes that aren't "
                           "UTF-8 text, so it can't go into a menu entry. Move the app to a folder with a plain name: " + app);
    EXPECT_FALSE(fs::exists(h.menu()));
    EXPECT_FALSE(fs::exists(h.onDesk()));
    EXPECT_FALSE(fs::exists(h.icon()));
  }
}

TEST(DesktopEntry, PathWithSpecialCharactersValidates) {
  DesktopHome h;
  std::string app = h.app("apps/Mÿ \"Shop\" $HOME 100% a\\b `x`");
  shortcutResult r = makeShortcuts(app, true, h.cfg);
  ASSERT_TRUE(r.Ok) << shortcutText(r, "x");
  expectValid(h.menu());
  // The program path as the Exec rules escape it; it holds "%", so a shell starts it.
  std::string exec = h.t.file(R"(apps/Mÿ \\"Shop\\" \\$HOME 100%% a\\\\b \\`x\\`)") + "/launcher/bin/linux-amd64/orvellaplus";
  EXPECT_NE(readText(h.menu()).value_or("").find("\nExec=sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"" + exec + "\"\n"), std::string::npos)
      << *readText(h.menu());
  EXPECT_EQ(existingRoot(h.cfg), app);
}

TEST(DesktopEntry, EnsureFollowsAMovedFolderAndLeavesOtherInstalls) {
  DesktopHome h;
  std::string old = h.app("apps/Old");
  ASSERT_TRUE(makeShortcuts(old, true, h.cfg).Ok);

  // Another existing install owns the entry: nothing changes.
  std::string other = h.app("apps/Other");
  std::string before = *readText(h.menu());
  ensureDesktopEntry(other, h.cfg);
  EXPECT_EQ(readText(h.menu()), before);

  // The folder moved: its old place no longer holds the app, so the entry follows.
  fs::rename(old, h.t.file("apps/New"));
  std::string moved = h.t.file("apps/New");
  ensureDesktopEntry(moved, h.cfg);
  EXPECT_EQ(readText(h.menu()), expectedEntry(moved, h.icon()));
  EXPECT_EQ(readText(h.onDesk()), expectedEntry(moved, h.icon()));
  expectValid(h.menu());
  EXPECT_EQ(h.dialogs(), "");  // no question: the entry existed

  // Up to date: not written again.
  fs::last_write_time(h.menu(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto stamp = fs::last_write_time(h.menu());
  ensureDesktopEntry(moved, h.cfg);
  EXPECT_EQ(fs::last_write_time(h.menu()), stamp);

  // A changed shortcut name reaches both entries; a removed desktop launcher is not made again.
  fs::remove(h.onDesk());
  h.cfg.Shortcut = "Acme Orvella+";
  ensureDesktopEntry(moved, h.cfg);
  EXPECT_EQ(readText(h.menu()), expectedEntry(moved, h.icon(), "Acme Orvella+"));
  EXPECT_FALSE(fs::exists(h.onDesk()));
}

TEST(DesktopEntry, FirstStartOfferThroughTheDialogHook) {
  const std::string question =
      "=== Orvella+ [Yes | Not now]\nAdd Orvella+ to your Desktop and app menu?\n\nYou can also do this later in Settings.\n";
  {  // declined: remembered, never asked again
    DesktopHome h;
    std::string app = h.app("apps/Orvella");
    EnvGuard no("ORVELLAPLUS_DIALOG_ANSWER", "cancel");
    ensureDesktopEntry(app, h.cfg);
    EXPECT_EQ(h.dialogs(), question);
    EXPECT_FALSE(fs::exists(h.menu()));
    EXPECT_EQ(readText(h.marker()).value_or("").rfind("declined ", 0), 0u);
    ensureDesktopEntry(app, h.cfg);
    EXPECT_EQ(h.dialogs(), question);
  }
  {  // agreed: both entries, the "added" marker and a note that does not wait
    DesktopHome h;
    std::string app = h.app("apps/Orvella");
    ensureDesktopEntry(app, h.cfg);
    EXPECT_TRUE(fs::exists(h.menu()));
    EXPECT_TRUE(fs::exists(h.onDesk()));
    EXPECT_EQ(readText(h.marker()).value_or("").rfind("added ", 0), 0u);
    std::string shown = h.dialogs();
    EXPECT_EQ(shown.rfind(question, 0), 0u) << shown;
    EXPECT_NE(shown.find("=== Orvella+ []\nDone: Orvella+ is on your desktop and in your menu (Office).\n\nAdded \"Orvella+\":\n"
                         "  Applications menu (Office): " + h.menu() + "\n  Desktop: " + h.onDesk() + "\n"),
              std::string::npos)
        << shown;
  }
  {  // switched off, or shortcuts already there: no question
    DesktopHome h;
    std::string app = h.app("apps/Orvella");
    h.t.write("apps/Orvella/install/no-shortcuts.txt", "");
    EXPECT_FALSE(firstStartAsk(app, h.cfg));
    EXPECT_FALSE(fs::exists(h.marker()));
    fs::remove(app + "/install/no-shortcuts.txt");
    {
      EnvGuard off("ORVELLAPLUS_NO_SHORTCUTS", "1");
      EXPECT_FALSE(firstStartAsk(app, h.cfg));
    }
    h.t.write("home/Bureau/orvellaplus-orvella.desktop", "[Desktop Entry]\n");
    EXPECT_FALSE(firstStartAsk(app, h.cfg));
    EXPECT_EQ(readText(h.marker()).value_or("").rfind("added ", 0), 0u);
    EXPECT_EQ(h.dialogs(), "");
  }
}

// Agreed, but there is no Desktop folder: the headline claims no desktop icon, as the note
// below it says.
TEST(DesktopEntry, FirstStartWithoutADesktopFolderClaimsNoIcon) {
  DesktopHome h;
  fs::remove_all(h.desktop);
  std::string app = h.app("apps/Orvella");
  ensureDesktopEntry(app, h.cfg);
  std::string shown = h.dialogs();
  EXPECT_NE(shown.find("=== Orvella+ []\nDone: Orvella+ is in your menu (Office).\n\nAdded \"Orvella+\":\n"
                       "  Applications menu (Office): " + h.menu() +
                       "\n  Note: No Desktop folder, so no desktop icon (the menu entry works).\n"),
            std::string::npos)
      << shown;
  EXPECT_FALSE(contains(shown, "desktop and")) << shown;
}

TEST(DesktopEntry, LauncherTrustedThroughGio) {
  DesktopHome h;
  std::string app = h.app("apps/Orvella");
  // A gio whose first form fails, as it does where the metadata store wants the string form.
  TempDir tools;
  std::string calls = tools.file("gio.calls");
  writeExecutable(tools, "bin/gio", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls + "'\necho >> '" + calls +
                                        "'\n[ \"$2\" = \"-t\" ] && exit 0\nexit 1\n");
  for (const char* tool : {"xdg-user-dir", "desktop-file-validate"})
    fs::create_symlink(std::string("/usr/bin/") + tool, tools.file(std::string("bin/") + tool));
  EnvGuard path("PATH", tools.file("bin"));
  ASSERT_TRUE(makeShortcuts(app, true, h.cfg).Ok);
  EXPECT_EQ(readText(calls), "set|" + h.onDesk() + "|metadata::trusted|true|\nset|-t|string|" + h.onDesk() +
                                 "|metadata::trusted|yes|\n");
}

TEST(DesktopEntry, UninstallRemovesExactlyWhatWasMadeAndSaysWhat) {
  DesktopHome h;
  h.t.write("data/applications/unrelated.desktop", "[Desktop Entry]\n");
  h.t.write("home/Bureau/notes.txt", "mine");
  std::set<std::string> before = h.files();
  std::string app = h.app("apps/Orvella");
  auto uninstall = [&] { return runProgram(launcherExe(), {"--uninstall-desktop", "--root", app}); };
  std::string nothing = "Nothing to remove: there is no menu entry " + h.menu() + " and no desktop icon.\n";

  // Never made: nothing is removed, and the first-start offer still comes.
  ProcResult r = uninstall();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, nothing);
  EXPECT_FALSE(fs::exists(h.marker()));

  ASSERT_TRUE(makeShortcuts(app, true, h.cfg).Ok);
  EXPECT_EQ(h.files().size(), before.size() + 3);
  r = uninstall();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removed the menu entry " + h.menu() + "\nRemoved the menu icon " + h.icon() +
                       "\nRemoved the desktop icon " + h.onDesk() + "\n");
  EXPECT_EQ(h.files(), before);
  std::string marker = readText(h.marker()).value_or("");
  EXPECT_EQ(marker.rfind("removed ", 0), 0u) << marker;

  r = uninstall();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, nothing);
  EXPECT_EQ(readText(h.marker()), marker);

  // A menu entry that cannot be removed (a folder with something in it at its path).
  h.t.write("data/applications/orvellaplus-orvella.desktop/kept", "");
  r = uninstall();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Couldn't remove the menu entry " + h.menu() + ": Directory not empty\n");
}
