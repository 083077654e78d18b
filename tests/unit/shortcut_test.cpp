/*
 * Compares the text and JSON made from a shortcutResult, and the name chosen for a shortcut, with
 * exact expected strings. The first two tests build results by hand, so a changed space or
 * separator fails them. The last one calls shortcutName on the same app folder again and again
 * while the name file and the config change between calls.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "shortcuts/shortcut.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

TEST(ShortcutText, LinesForItemsErrorsAndNotes) {
  shortcutResult done{true, "linux", {{"menu", "Applications menu (Office)", "/m.desktop"}, {"desktop", "Desktop", "/d.desktop"}}, {}, {"n1"}};
  EXPECT_EQ(shortcutText(done, "Acme Orvella+"),
            "Added \"Acme Orvella+\":\n  Applications menu (Office): /m.desktop\n  Desktop: /d.desktop\n  Note: n1");
  shortcutResult failed{false, "linux", {}, {"no program"}, {"no desktop"}};
  EXPECT_EQ(shortcutText(failed, "x"), "Some shortcuts could not be made:\n  Problem: no program\n  Note: no desktop");
}

TEST(ShortcutText, JSONLeavesOutEmptyListsButNotItems) {
  shortcutResult none{true, "linux", {}, {}, {}};
  EXPECT_EQ(jsonWrite(shortcutJSON(none)), R"({"ok":true,"platform":"linux","items":[]})");
  shortcutResult some{false, "windows", {{"desktop", "Desktop", "C:\\d.lnk"}}, {"e<1>"}, {"n"}};
  EXPECT_EQ(jsonWrite(shortcutJSON(some)),
            R"({"ok":false,"platform":"windows","items":[{"kind":"desktop","label":"Desktop","path":"C:\\d.lnk"}],)"
            R"("errors":["e\u003c1\u003e"],"notes":["n"]})");
}

TEST(ShortcutName, CustomNameDecodedAndCleaned) {
  TempDir app;
  InstallConfig cfg = defaultInstallConfig();
  cfg.Shortcut = "My Shortcut";
  cfg.Name = "My Name";
  const std::string file = "install/assets/custom-name.txt";
  // The UTF-16 case passes its length, 2 marker bytes plus 4 × 2, because its zero bytes would end
  // a plain literal. The text after a hex escape starts a new literal where its first letter is
  // itself a hex digit.
  const struct {
    std::string bytes, want;
  } cases[] = {
      {"Acme Ltd", "Acme Ltd Orvella+"},
      {"\xEF\xBB\xBF" "Acme Ltd\r\n", "Acme Ltd Orvella+"},
      {std::string("\xFF\xFE" "A\0c\0m\0e\0", 10), "Acme Orvella+"},
      {"  A/c:m*e?\"<>|\\ \t", "Acme Orvella+"},
      {"Ex\x01tra", "Extra Orvella+"},
      {"   \t\x02 ", "My Shortcut"},
  };
  for (const auto& c : cases) {
    app.write(file, c.bytes);
    EXPECT_EQ(shortcutName(app.path(), cfg), c.want) << c.bytes;
  }
  // Without the file the name falls back to cfg.Shortcut, and once that is empty to cfg.Name.
  std::remove(app.file(file).c_str());
  EXPECT_EQ(shortcutName(app.path(), cfg), "My Shortcut");
  cfg.Shortcut.clear();
  EXPECT_EQ(shortcutName(app.path(), cfg), "My Name");
}
