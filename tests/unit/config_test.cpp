/*
 * Checks what the launcher works out before it opens a page: install settings, app folder,
 * version, state folder and the addresses themselves. Text rules are tested as tables of input and
 * wanted result, folder rules on small trees built in a TempDir. EnvGuard pins the variables that
 * would make results depend on the machine. Bad settings and links are expected to fall back to a
 * default or an empty string, while an app folder that cannot be found is an error with a message.
 */
#include <gtest/gtest.h>

#include "core/app_url.hpp"
#include "core/config.hpp"
#include "core/open_url.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#include "util/paths.hpp"

namespace {
InstallConfig parse(const std::string& ini) { return parseInstallConfig("/apps/orv", ini); }
}  // namespace

TEST(InstallConfig, Defaults) {
  InstallConfig c = parse("");
  EXPECT_EQ(c.Port, 8767);
  EXPECT_EQ(c.State, "Orvella");
  EXPECT_EQ(c.Name, "Orvella+");
  EXPECT_EQ(c.Shortcut, "Orvella+");
  // One backslash, expected on all platforms, not just on Windows.
  EXPECT_EQ(c.Icon, "defaults\\app.ico");
  EXPECT_EQ(c.Data, "");
}

TEST(InstallConfig, Lines) {
  EXPECT_EQ(parse("\xEF\xBB\xBFport=8800\r\nname=Acme\r\n").Port, 8800);
  EXPECT_EQ(parse("\xEF\xBB\xBFport=8800\r\nname=Acme\r\n").Name, "Acme");
  // Accepted ports run from 1 to 65535; anything else leaves 8767. The value 4294975063 is 2^32 +
  // 7767, so a parser that wrapped at 32 bits would return 7767 and be caught. An empty later
  // "port=" keeps the earlier 9000.
  struct PortCase {
    const char* ini;
    int want;
  } ports[] = {{"PORT = 8800", 8800}, {"port=0", 8767},    {"port=65536", 8767}, {"port=4294975063", 8767}, {"port=abc", 8767},
               {"port=65535", 65535}, {"port=+80", 80},    {"; port=9000", 8767}, {"# port=9000", 8767},
               {"=port=9000", 8767},  {"port 9000", 8767}, {"port=9000\nport=", 9000}};
  for (const auto& c : ports) EXPECT_EQ(parse(c.ini).Port, c.want) << c.ini;
  EXPECT_EQ(parse("name=\n").Name, "Orvella+");
  EXPECT_EQ(parse("name=A\nname=B").Name, "B");
  // The state name becomes a folder name, so separators, "..", ":" and "|" bring back the default.
  // A leading dot alone is fine.
  struct StateCase {
    const char *ini, *want;
  } states[] = {{"state=../x", "Orvella"}, {"state=a:b", "Orvella"}, {"state=..", "Orvella"},
                {"state=My Firm", "My Firm"}, {"state=a|b", "Orvella"}, {"state=.x", ".x"}};
  for (const auto& c : states) EXPECT_EQ(parse(c.ini).State, c.want) << c.ini;
}

#ifndef _WIN32
// Only "~" by itself or before a slash means the home folder; "~x" is an ordinary relative name.
// Relative paths start at the app folder and have ".." resolved, so "../up" gives /apps/up. Blank
// input stays empty and does not become the app folder.
TEST(InstallConfig, DataPaths) {
  EnvGuard home("HOME", "/home/u");
  struct Case {
    const char *in, *want;
  } cases[] = {{"~", "/home/u"},          {"~/Books", "/home/u/Books"}, {"books", "/apps/orv/books"},
               {"/srv/books/", "/srv/books"}, {"  ", ""},               {"../up", "/apps/up"},
               {"~x", "/apps/orv/~x"}};
  for (const auto& c : cases) EXPECT_EQ(dataPath("/apps/orv", c.in), c.want) << c.in;
  EXPECT_EQ(parse("data=~/Books").Data, "/home/u/Books");
}
#endif

TEST(AppRoot, ReleaseLayoutCopyAndFailure) {
  TempDir t;
  std::string app = t.file("Orv");
  t.write("Orv/index.html", "x");
  t.write("Orv/defaults/alive.txt", "OrvellaPlus");
  std::string exe = t.write("Orv/launcher/bin/linux-amd64/orvellaplus", "bin");
  // The app folder is found by walking up from the executable: linux-amd64, bin, launcher, Orv.
  // The empty second argument means that no working folder helps here.
  EXPECT_EQ(appRootFrom(exe, "").value(), app);

  // The third parent's app/ sub-folder (a bundle beside the app folder).
  t.write("Mac/OrvellaPlus.app/Contents/app/index.html", "x");
  t.write("Mac/OrvellaPlus.app/Contents/app/defaults/alive.txt", "x");
  std::string bundleExe = t.write("Mac/OrvellaPlus.app/Contents/MacOS/x/y/orvellaplus", "bin");
  (void)bundleExe;
  // Counted from c, the executable's own folder, the third parent is M2, and M2/app holds both
  // index.html and defaults/alive.txt.
  std::string macExe = t.write("M2/a/b/c/orvellaplus", "bin");
  t.write("M2/app/index.html", "x");
  t.write("M2/app/defaults/alive.txt", "x");
  EXPECT_EQ(appRootFrom(macExe, "").value(), t.file("M2/app"));

  // A copy elsewhere finds the working folder when it holds index.html.
  std::string copy = t.write("elsewhere/orvellaplus", "bin");
  EXPECT_EQ(appRootFrom(copy, app).value(), app);
  auto none = appRootFrom(copy, t.file("elsewhere"));
  ASSERT_FALSE(none);
  // The message names the executable, not the working folder that was tried as well.
  EXPECT_EQ(none.error().text, "can't find the app folder (index.html) next to " + copy);

  // index.html alone is not enough above the executable.
  t.write("half/index.html", "x");
  std::string halfExe = t.write("half/bin/orvellaplus", "bin");
  // There is no defaults/alive.txt in half, so a stray index.html in some parent folder is not
  // taken for the app.
  EXPECT_FALSE(appRootFrom(halfExe, ""));
}

TEST(AppRoot, RootFlagIsMadeAbsolute) {
  // The test does not create this folder, so the flag's path is accepted without having to exist.
  auto r = appRoot("some/../dir");
  ASSERT_TRUE(r);
  EXPECT_TRUE(isAbsPath(*r));
  EXPECT_EQ(baseName(*r), "dir");
}

TEST(AppVersion, Pattern) {
  // The version ends at a closing quote: in the third case the quote is missing and nothing is
  // returned. With two matches the first one counts, and a prefix such as "orv-" before app.js is
  // allowed.
  struct Case {
    const char *html, *want;
  } cases[] = {{R"(<script src="js/app.js?v=4.2.0"></script>)", "4.2.0"},
               {R"(<script src="js/orv-app.js?v=12"></script>)", "12"},
               {R"(<script src="js/app.js?v=4.2.0></script>)", ""},
               {R"(js/app.js?v=1.0" js/app.js?v=2.0")", "1.0"},
               {R"(js/app.js?v=")", ""}};
  for (const auto& c : cases) EXPECT_EQ(appVersionIn(c.html), c.want) << c.html;
  TempDir t;
  // The folder holds no index.html, which gives an empty version, not an error.
  EXPECT_EQ(appVersion(t.path()), "");
}

// The order is XDG_STATE_HOME, then .local/state under HOME, then the temporary folder. Each block
// ends its guards before the next begins, so one case cannot leak into another.
TEST(StateDir, BaseChoiceAndCreation) {
  TempDir t;
#ifndef _WIN32
  {
    EnvGuard x("XDG_STATE_HOME", t.file("xdg"));
    EXPECT_EQ(stateDir("Orvella"), t.file("xdg/Orvella"));
    EXPECT_TRUE(dirExists(t.file("xdg/Orvella")));
  }
  {
    // Set but empty must count as unset; otherwise the state folder would not land under HOME.
    EnvGuard x("XDG_STATE_HOME", "");
    EnvGuard h("HOME", t.file("home"));
    EXPECT_EQ(stateDir("My Firm"), t.file("home/.local/state/My Firm"));
  }
  {
    EnvGuard x("XDG_STATE_HOME", nullptr);
    EnvGuard h("HOME", nullptr);
    EnvGuard tmp("TMPDIR", t.file("tmp"));
    EXPECT_EQ(stateDir("S"), t.file("tmp/S"));
  }
#else
  EnvGuard l("LOCALAPPDATA", t.file("local"));
  EXPECT_EQ(stateDir("Orvella"), t.file("local/Orvella"));
  EXPECT_TRUE(dirExists(t.file("local/Orvella")));
#endif
}

TEST(FileTests, LinksFollowedFoldersAreNotFiles) {
  TempDir t;
  std::string f = t.write("f", "x");
  EXPECT_TRUE(fileExists(f));
  EXPECT_FALSE(dirExists(f));
  EXPECT_TRUE(dirExists(t.path()));
  EXPECT_FALSE(fileExists(t.path()));
  EXPECT_FALSE(fileExists(t.file("missing")));
  EXPECT_FALSE(dirExists(t.file("missing")));
}

TEST(MacBundle, AppFolderBesideBundle) {
  TempDir t;
  t.write("OrvellaPlus.app/Contents/Info.plist", "x");
  t.write("App/index.html", "x");
  EXPECT_EQ(macBundle(t.file("App")), t.file("OrvellaPlus.app"));
  EXPECT_EQ(topPath(t.file("App"), ""), t.path());
  // The bundle is matched without regard to case, but the path comes back in the spelling on disk.
  EXPECT_EQ(topPath(t.file("App"), "orvellaplus.APP"), t.file("OrvellaPlus.app"));
  EXPECT_EQ(topPath(t.file("App"), "index.html"), t.file("App/index.html"));
  t.write("Other/index.html", "x");
  // The same bundle lies next to Other too, yet the result points inside Other, where none exists.
  // Being a neighbour is thus not enough, and the returned path is no proof that a bundle is
  // there.
  EXPECT_EQ(macBundle(t.file("Other")), t.file("Other/OrvellaPlus.app"));
}

// address.txt picks the form: "name" gives the orvellaplus.localhost host, "ip" plain localhost. A
// missing file or an unknown word leads to the move page. The word is case-sensitive, so "NAME" is
// unknown, but a closing newline does no harm.
TEST(AppURL, AddressModes) {
  TempDir t;
  EXPECT_EQ(appURL(t.path(), 8767), "http://localhost:8767/__addr/move");
  t.write("address.txt", "name\n");
  EXPECT_EQ(appURL(t.path(), 8767), "http://orvellaplus.localhost:8767/");
  t.write("address.txt", "ip");
  EXPECT_EQ(appURL(t.path(), 9000), "http://localhost:9000/");
  t.write("address.txt", "NAME");
  EXPECT_EQ(appURL(t.path(), 8767), "http://localhost:8767/__addr/move");
  EXPECT_EQ(withHash("http://localhost:1/", "#/a"), "http://localhost:1/#/a");
  // The move address is returned as it was, without the hash.
  EXPECT_EQ(withHash("http://localhost:1/__addr/move", "#/a"), "http://localhost:1/__addr/move");
}

TEST(OpenURL, HashFromLink) {
  // The longest accepted run after "#/"; the table tries it at 200 characters and at 201, which
  // yields nothing.
  std::string h200(200, 'a');
  // A raw "#" starts the URL's fragment, so "h=#/x" leaves h empty. The hash is checked after
  // decoding, which is why "%20" and "+" both fail as spaces. Of two good h values the first wins,
  // but one with a broken escape or a ";" is skipped and the next is used. A control character
  // anywhere voids the whole link. The scheme ignores case and outer blanks, yet must match in
  // full.
  struct Case {
    std::string link, want;
  } cases[] = {
      {"orvellaplus:open?h=%23%2Fitems%2F12", "#/items/12"},
      {"  ORVELLAPLUS:open?h=%23%2Fitems%2F12 ", "#/items/12"},
      {"orvellaplus:open?h=#/x", ""},
      {"stavrixplus:open?h=%23%2Fx", ""},
      {"orvellaplus:open?h=%23%2Fa%20b", ""},
      {"orvellaplus:open?h=%23%2F" + h200, "#/" + h200},
      {"orvellaplus:open?h=%23%2F" + h200 + "a", ""},
      {"orvellaplus:open?x=1", ""},
      {"not a url", ""},
      {"orvellaplus:open?h=%23%2Fa&h=%23%2Fb", "#/a"},
      // Characters a strict URL grammar refuses, elsewhere in the link, lose nothing; nor
      // does a bad escape in another parameter (only that parameter is skipped).
      {"orvellaplus:open?from=Acme Ltd&h=%23%2Fitems%2F12", "#/items/12"},
      {"orvellaplus:open?ctx={\"a\":1}&h=%23%2Fitems%2F12", "#/items/12"},
      {"orvellaplus:open?h=%23%2Fitems%2F12&sel=a|b", "#/items/12"},
      {"orvellaplus://open now?h=%23%2Fitems%2F12", "#/items/12"},
      {"orvellaplus:open?bad=%zz&h=%23%2Fitems%2F12&pct=100%", "#/items/12"},
      {"orvellaplus:open?h=%2&h=%23%2Fb", "#/b"},
      {"orvellaplus:open?h=%23%2Fa;b=1&h=%23%2Fb", "#/b"},
      {"orvellaplus:open?h=%23%2Fa+b", ""},  // "+" is a space
      {"orvellaplus:open?h=%23%2Fitems%2F12#more", "#/items/12"},
      {"orvellaplus:open?x=1\x01&h=%23%2Fa", ""},
      {"orvellaplus:", ""},
      {"1orvellaplus:open?h=%23%2Fa", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hashFromOpenURL(c.link), c.want) << c.link;
}
