// The settings migration through the real executables on real old-layout folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {
std::map<std::string, std::optional<std::string>> isolated(const TempDir& t) {
  return {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("state")}, {"VANTOREL_NO_OPEN", "1"}};
}

// The key selects which brand's launcher runs. The app folder must be the one named "app" in t.
ProcResult migrateIn(const TempDir& t, const std::string& key = "orvellaplus") {
  return runProgram(launcherExe(key), {"--root", t.file("app"), "--migrate"}, isolated(t));
}

// Expected text of a newly built install.ini, byte for byte, with CRLF line ends. The shortcut
// takes the same value as the name, so one argument fills both.
std::string iniOf(const std::string& port, const std::string& state, const std::string& name, const std::string& icon) {
  return "; install\\install.ini - THIS install's settings, read by the launchers. Updates never overwrite "
         "install\\.\r\n; made by the launcher (migrate) from the files of the earlier version\r\nport=" +
         port + "\r\nstate=" + state + "\r\nname=" + name + "\r\nshortcut=" + name + "\r\nicon=" + icon + "\r\n";
}

// An absent file gives a text of its own, so it cannot be mistaken for an empty one.
std::string read(const TempDir& t, const std::string& rel) { return readFile(t.file(rel)).value_or("<missing>"); }
}  // namespace

// The folder has an old brand script and an icon, so there would be something to migrate; this
// build still prints an empty line and creates no install folder.
TEST(Migrate, StockKeepingBuildTouchesNothing) {
  TempDir t;
  makeAppFolder(t, "app", "StavrixPlus");
  t.write("app/js/brand-config.js", "flavor: 'demo',\n");
  t.write("app/assets/a.ico", "ico");
  ProcResult r = migrateIn(t, "stavrixplus");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_FALSE(std::filesystem::exists(t.file("app/install")));
}

TEST(Migrate, NamesGetTheirPlusFormOnce) {
  TempDir t;
  makeAppFolder(t);
  // Mixes CRLF and LF, spaces and a tab around a value, and a last line without an end, so that a
  // rewrite which tidied the file would show.
  const std::string before =
      "port=8800\r\nname=Orvella\r\n  shortcut = Acme Orvella \t\r\ndata=/srv/books\n"
      "name=OrvellaX\nname=Orvella+\nName=Orvella\nshortcut=Orvella";
  t.write("app/install/install.ini", before);
  ProcResult r = migrateIn(t);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "renamed to Orvella+ already migrated\n");
  // Just the matching values gain the "+". "OrvellaX" is another name, "Orvella+" must not become
  // "Orvella++", and the key "Name" with a capital is not taken for name. Spacing and line ends
  // stay as they were.
  EXPECT_EQ(read(t, "app/install/install.ini"),
            "port=8800\r\nname=Orvella+\r\n  shortcut = Acme Orvella+ \t\r\ndata=/srv/books\n"
            "name=OrvellaX\nname=Orvella+\nName=Orvella\nshortcut=Orvella+");
  EXPECT_FALSE(fileExists(t.file("app/install/install.ini.tmp")));
  // The second run finds the plus forms and reports no rename.
  r = migrateIn(t);
  EXPECT_EQ(r.out, "already migrated\n");
}

TEST(Migrate, BareFolderGetsTheDefaults) {
  TempDir t;
  makeAppFolder(t);
  ProcResult r = migrateIn(t);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "migrated: flavor=blank port=8767 state=Orvella name=Orvella+\n");
  EXPECT_EQ(read(t, "app/install/install.ini"), iniOf("8767", "Orvella", "Orvella+", "defaults\\app.ico"));
  EXPECT_EQ(migrateIn(t).out, "already migrated\n");
}

TEST(Migrate, FlavorsAndNames) {
  struct Case {
    std::string brand, summary, ini;
  } cases[] = {
      {"flavor: 'demo',\n", "migrated: flavor=demo port=8769 state=OrvellaDemo name=Orvella+ DEMO",
       iniOf("8769", "OrvellaDemo", "Orvella+ DEMO", "defaults\\app.ico")},
      {"flavor: 'acme', shortName: 'Ac/me:',\n", "migrated: flavor=acme port=8765 state=Acme name=Ac/me: Orvella+",
       iniOf("8765", "Acme", "Ac/me: Orvella+", "defaults\\app.ico")},
      {"flavor: 'acme', shortName: 'Acme', appName: 'Acme Orvella',\n",
       "migrated: flavor=acme port=8765 state=Acme name=Acme Orvella+",
       iniOf("8765", "Acme", "Acme Orvella+", "defaults\\app.ico")},
      // The blank brand's own names are renamed first, so the taken name is already "+".
      {"flavor: 'blank', appName: 'Orvella', shortName: 'Orvella',\n",
       "migrated: flavor=blank port=8767 state=Orvella name=Orvella+",
       iniOf("8767", "Orvella", "Orvella+", "defaults\\app.ico")},
  };
  // Each case needs its own folder: install.ini from an earlier case would stop the defaults from
  // being worked out again. In the second case the state folder loses the characters "/" and ":"
  // ("Ac/me:" gives "Acme") while the display name keeps them; with no appName, that name is the
  // short name followed by "Orvella+".
  for (const auto& c : cases) {
    TempDir t;
    makeAppFolder(t);
    t.write("app/js/brand-config.js", c.brand);
    ProcResult r = migrateIn(t);
    EXPECT_EQ(r.out, c.summary + "\n") << c.brand;
    EXPECT_EQ(read(t, "app/install/install.ini"), c.ini) << c.brand;
  }
}

TEST(Migrate, OldLayoutMovesIntoInstall) {
  TempDir t;
  makeAppFolder(t);
  // Names, an asset path and a demo path in one script, to see each rewritten. There is no
  // manifest entry; the migration has to add it.
  t.write("app/js/brand-config.js",
          "window.BRAND = {\n  flavor: 'blank',\n  appName: 'Orvella', shortName: 'Orvella',\n"
          "  title: 'Orvella DEMO', logo: 'assets/logo.png', sample: 'demo/a.json',\n};\n");
  t.write("app/assets/logo.png", "new-logo");
  t.write("app/assets/b.ICO", "ico-b");
  t.write("app/assets/custom.ico", "ico-custom");
  t.write("app/assets/sub/skip.txt", "folder entries are not copied");
  t.write("app/assets/manifest.json", R"({"start_url": "../index.html", "scope": "../"})");
  // Files already under install/ take part too: this logo must survive the copy, and a.ico below
  // becomes the chosen icon.
  t.write("app/install/assets/logo.png", "kept-logo");
  t.write("app/install/assets/a.ico", "ico-a");
  t.write("app/demo/a.json", "{}");
  t.write("app/demo/deep/b.json", "[]");
  t.write("app/launcher/browser.txt", "chromium\n");
  // Both start scripts are read: B's port 8791 replaces A's 8790, while the state folder "Firm A"
  // comes from A's log path because B has none. The two scripts after them must not count, so 9999
  // and 9998 may not appear in the result.
  t.write("app/Start A.vbs", "Const PORT = 8790\nlog = base & \"\\Firm A\\server.log\"\n");
  t.write("app/Start B.VBS", "Const PORT = 8791\n");
  t.write("app/Start OrvellaPlus.vbs", "Const PORT = 9999\n");
  t.write("app/start c.vbs", "Const PORT = 9998\n");

  ProcResult r = migrateIn(t);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "migrated: flavor=blank port=8791 state=Firm A name=Orvella+\n");
  EXPECT_EQ(read(t, "app/install/install.ini"), iniOf("8791", "Firm A", "Orvella+", "install\\assets\\a.ico"));
  // The manifest line goes in after flavor, names get their plus form, and the assets/ and demo/
  // paths gain the install/ prefix.
  EXPECT_EQ(read(t, "app/install/brand-config.js"),
            "window.BRAND = {\n  flavor: 'blank',\n  manifest: 'install/assets/manifest.json',\n"
            "  appName: 'Orvella+', shortName: 'Orvella+',\n"
            "  title: 'Orvella+ DEMO', logo: 'install/assets/logo.png', sample: 'install/demo/a.json',\n};\n");
  EXPECT_EQ(read(t, "app/install/assets/logo.png"), "kept-logo");  // never overwritten
  EXPECT_EQ(read(t, "app/install/assets/b.ICO"), "ico-b");
  EXPECT_FALSE(std::filesystem::exists(t.file("app/install/assets/sub")));
  // The manifest now lies one folder deeper, so each "../" has to become "../../" to reach the
  // same place.
  EXPECT_EQ(read(t, "app/install/assets/manifest.json"), R"({"start_url": "../../index.html", "scope": "../../"})");
  // Demo folders are copied with their subfolders, unlike assets.
  EXPECT_EQ(read(t, "app/install/demo/deep/b.json"), "[]");
  EXPECT_EQ(read(t, "app/install/browser.txt"), "chromium\n");
  EXPECT_EQ(read(t, "app/js/brand-config.js").find("install/"), std::string::npos);  // the old script stays

  // A second run only renames (nothing to do here); the manifest conversion is idempotent.
  EXPECT_EQ(migrateIn(t).out, "already migrated\n");
}

TEST(Migrate, IconChoice) {
  // custom.ico is never picked, even when it is the sole icon. Of the others the first by name
  // wins, and ".Ico" in mixed case counts as an icon.
  struct Case {
    std::vector<std::string> files;
    std::string icon;
  } cases[] = {
      {{"custom.ico"}, "defaults\\app.ico"},
      {{"custom.ico", "z.ico", "B.Ico"}, "install\\assets\\B.Ico"},
  };
  for (const auto& c : cases) {
    TempDir t;
    makeAppFolder(t);
    for (const auto& f : c.files) t.write("app/assets/" + f, "x");
    migrateIn(t);
    EXPECT_EQ(read(t, "app/install/install.ini"), iniOf("8767", "Orvella", "Orvella+", c.icon));
  }
}

// A replacement interrupted before its rename leaves install.ini.tmp behind; the next start
// must not rebuild the settings from the old layout and lose data=.
TEST(Migrate, LeftoverTemporaryFileKeepsTheSettings) {
  {
    TempDir t;
    makeAppFolder(t);
    // This temporary file is complete, down to its last line end, so it is taken as the settings
    // and then renamed as usual: port 8800 stays.
    t.write("app/install/install.ini.tmp", "port=8800\r\nname=Orvella\r\ndata=/srv/books\r\n");
    ProcResult r = migrateIn(t);
    EXPECT_EQ(r.out, "renamed to Orvella+ already migrated\n");
    EXPECT_EQ(read(t, "app/install/install.ini"), "port=8800\r\nname=Orvella+\r\ndata=/srv/books\r\n");
  }
  {
    TempDir t;  // cut short while it was written: rebuilt, data= carried over
    makeAppFolder(t);
    // The last line breaks off inside the name. Such a file is not adopted: the port goes back to
    // 8767, and data= is the one line saved from it.
    t.write("app/install/install.ini.tmp", "port=8800\r\ndata=/srv/books\r\nname=Orv");
    ProcResult r = migrateIn(t);
    EXPECT_EQ(r.out, "migrated: flavor=blank port=8767 state=Orvella name=Orvella+\n");
    EXPECT_EQ(read(t, "app/install/install.ini"),
              iniOf("8767", "Orvella", "Orvella+", "defaults\\app.ico") + "data=/srv/books\r\n");
  }
}

TEST(Migrate, FailedWriteIsReportedAndTheFileStays) {
  TempDir t;
  makeAppFolder(t);
  t.write("app/install/install.ini", "name=Orvella\n");
  // A folder under the temporary file's name cannot be opened for writing, whatever rights the
  // test runs with.
  std::filesystem::create_directories(t.file("app/install/install.ini.tmp"));  // the write cannot happen
  ProcResult r = migrateIn(t);
  EXPECT_EQ(r.exitCode, 1);
  // The status line is empty on failure and the error text follows it.
  EXPECT_TRUE(startsWith(r.out, "\n")) << r.out;
  EXPECT_GT(r.out.size(), 2u);
  EXPECT_EQ(read(t, "app/install/install.ini"), "name=Orvella\n");
}

// A settings file that is there but cannot be read is reported and left alone, never
// rebuilt from the defaults.
TEST(Migrate, UnreadableSettingsAreLeftAlone) {
  TempDir t;
  makeAppFolder(t);
  std::filesystem::create_directories(t.file("app/install"));
  std::filesystem::create_symlink("install.ini", t.file("app/install/install.ini"));  // a loop: never readable
  ProcResult r = migrateIn(t);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("the settings were left as they are"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_symlink(t.file("app/install/install.ini")));
  // The run stops before the other steps, so no brand script is made either.
  EXPECT_FALSE(std::filesystem::exists(t.file("app/install/brand-config.js")));
  // An old layout's script that is a named pipe reads as missing: no wait for a writer.
  TempDir t2;
  makeAppFolder(t2);
  std::filesystem::create_directories(t2.file("app/js"));
  ASSERT_EQ(::mkfifo(t2.file("app/js/brand-config.js").c_str(), 0644), 0);
  EXPECT_EQ(migrateIn(t2).out, "migrated: flavor=blank port=8767 state=Orvella name=Orvella+\n");
}

TEST(Migrate, BeforeServingOnlyRenamesAndErrorsAreLogged) {
  struct Case {
    std::string ini;
    bool blockWrite;
    std::string logged;  // "" = no migrate line
  } cases[] = {
      {"name=Orvella\n", false, "migrate: renamed to Orvella+ already migrated"},
      {"name=Orvella+\n", false, ""},
      {"name=Orvella\n", true, "migrate: open "},
  };
  for (const auto& c : cases) {
    TempDir t;
    makeAppFolder(t);
    t.write("app/install/install.ini", c.ini);
    if (c.blockWrite) std::filesystem::create_directories(t.file("app/install/install.ini.tmp"));
    {
      // The inner scope ends the server before its log is read. It must come up in the blocked
      // case too: a failed rename does not keep the app from serving.
      ServerProcess s(t.file("app"), t.path(), freeLoopbackPort());
      ASSERT_TRUE(s.up());
    }
    std::string log = readFile(t.file("state/Orvella/server.log")).value_or("");
    size_t at = log.find("migrate: ");
    if (c.logged.empty()) {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      ASSERT_NE(at, std::string::npos) << log;
      // Compared as a beginning, since the text after "open " contains the temporary path.
      EXPECT_EQ(log.substr(at, c.logged.size()), c.logged);
      // One start may log the result once.
      EXPECT_EQ(log.find("migrate: ", at + 1), std::string::npos);
    }
  }
}
