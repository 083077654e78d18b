/*
 * Fixes how the browser settings are read, how they become a command line, and how a browser's
 * output is reduced to one message. The file format and the message are tested with tables; the
 * choice between files and environment uses a real folder and guarded variables.
 */
#include <gtest/gtest.h>

#include "core/browser.hpp"
#include "support/temp_dir.hpp"

// The first line that is no known setting decides the choice: "opera" or "Scale=1.5" gives auto
// and the later brave is ignored, while a plain auto lets brave through. For settings the last
// accepted value counts, and scales 5 and 0.4 are refused. The byte order mark is a separate
// literal because the b of brave would be read as one more hex digit.
TEST(BrowserFile, Lines) {
  struct Case {
    const char* file;
    const char *choice, *profile, *scale;
  } cases[] = {
      {"scale = 1.25\nprofile = Work\nChrome\n", "chrome", "Work", "1.25"},
      {"\xEF\xBB\xBF" "brave # comment\r\n", "brave", "", ""},
      {"scale=5\n", "auto", "", ""},
      {"Scale=1.5\nbrave\n", "auto", "", ""},
      {"opera\nbrave\n", "auto", "", ""},
      {"auto\nbrave\n", "brave", "", ""},
      {"scale=2\nscale=0.4\nscale=0.5\n", "auto", "", "0.5"},
      {"profile = A\nprofile=  B  \n", "auto", "B", ""},
      {"# only\n\n   \n", "auto", "", ""},
      {"DEFAULT\n", "default", "", ""},
  };
  for (const auto& c : cases) {
    browserCfg cfg = parseBrowserFile(c.file);
    EXPECT_EQ(cfg.choice, c.choice) << c.file;
    EXPECT_EQ(cfg.profile, c.profile) << c.file;
    EXPECT_EQ(cfg.scale, c.scale) << c.file;
  }
}

TEST(BrowserFile, WhichFileAndEnvironment) {
  TempDir t;
  // Clears a value from the developer's own shell, which would override the files below.
  EnvGuard noEnv("VANTOREL_BROWSER", nullptr);
  t.write("launcher/browser.txt", "edge\nscale=2\n");
  EXPECT_EQ(readBrowserCfg(t.path()).choice, "edge");
  t.write("install/browser.txt", "");
  EXPECT_EQ(readBrowserCfg(t.path()).choice, "auto");  // the install file wins even when empty
  t.write("install/browser.txt", "scale=1.25\nprofile=Work\nbrave\n");
  // The variable replaces the file as a whole: the choice is trimmed and lowercased, and the
  // file's scale and profile do not carry over.
  EnvGuard env("VANTOREL_BROWSER", " Firefox ");
  browserCfg cfg = readBrowserCfg(t.path());
  EXPECT_EQ(cfg.choice, "firefox");
  EXPECT_EQ(cfg.profile, "");
  EXPECT_EQ(cfg.scale, "");
}

TEST(BrowserArgs, Order) {
  foundBrowser chrome{"chrome", "/usr/bin/google-chrome", {}, true, ""};
  browserCfg cfg;
  cfg.scale = "1.25";
  cfg.profile = "Work";
  std::vector<std::string> want{"--app=http://localhost:8767/", "--force-device-scale-factor=1.25",
                                "--profile-directory=Work"};
#ifndef _WIN32
  want.push_back("--class=OrvellaPlus");
#endif
  EXPECT_EQ(browserArgs(chrome, cfg, "http://localhost:8767/"), want);
  foundBrowser flat{"brave", "/usr/bin/flatpak", {"run", "com.brave.Browser"}, true, "(Flatpak)"};
  // The browser's own leading arguments come first, so "--app" lands at index 2, after "run" and
  // the Flatpak id.
  EXPECT_EQ(browserArgs(flat, {}, "u")[0], "run");
  EXPECT_EQ(browserArgs(flat, {}, "u")[2], "--app=u");
  foundBrowser firefox{"firefox", "/usr/bin/firefox", {}, false, ""};
  // With the flag false only the URL is passed, although cfg still holds a scale and a profile.
  EXPECT_EQ(browserArgs(firefox, cfg, "u"), std::vector<std::string>{"u"});
}

TEST(BrowserErrorLine, TheLineThatSaysWhatWentWrong) {
  // "Error: " and 292 x make 299 bytes, so the two bytes of é are the 300th and 301st. A plain cut
  // at 300 would split it; the expected text stops before it and adds "...".
  std::string longLine = "Error: " + std::string(292, 'x') + "\xC3\xA9" + "tail";  // é across byte 300
  struct Case {
    std::string output, want;
  } cases[] = {
      {"[8:8:1217/053000.123456:ERROR:zygote_host_impl_linux.cc(101)] Running as root without --no-sandbox is not "
       "supported. See https://crbug.com/638180.\n",
       "Running as root without --no-sandbox is not supported. See https://crbug.com/638180."},
      {"Fontconfig warning: \"/etc/fonts/fonts.conf\", line 5\r\n[1:1:0:FATAL:x.cc(3)] Missing X server\n",
       "Missing X server"},
      {"\n  the first words\nand more\n", "the first words"},
      {"[no space after it]\n", "[no space after it]"},
      {"", ""},
      {"\n \n", ""},
      {longLine, "Error: " + std::string(292, 'x') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(browserErrorLine(c.output), c.want) << c.output;
}
