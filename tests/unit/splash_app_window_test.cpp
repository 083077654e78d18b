// The rule by which a splash recognises the app window, and the bands a frame
// travels in to an X11 window.
#include <gtest/gtest.h>

#include "splash/app_window.hpp"
#include "splash/bands.hpp"

TEST(SplashAppWindow, Rule) {
  // Titles are matched by substring: "Acme Books" is found in windows 1, 2 and 7. Most rows pass 7
  // as the splash's own window, so a match there must not count.
  std::map<uint32_t, std::string> windows{
      {1, "Acme Books - Chromium"}, {2, "Orvella+ Acme Books"}, {3, "Terminal"}, {7, "Acme Books"}};
  using Before = std::optional<std::set<uint32_t>>;
  struct Row {
    const char* what;
    std::vector<std::string> titles;
    // The ids open before the launch. No value means no snapshot was taken, which differs from an
    // empty set, where each window counts as new.
    Before before;
    uint32_t own;
    bool want;
  } rows[] = {
      {"new window with the name", {"Acme Books"}, Before{{2, 3}}, 7, true},
      {"no snapshot: any match", {"Acme Books"}, std::nullopt, 7, true},
      {"old window without the display name", {"Acme Books"}, Before{{1, 2, 3}}, 7, true /* 2 names Orvella+ */},
      {"only old windows, none naming the product", {"Acme Books - Chromium"}, Before{{1, 2, 3}}, 7, false},
      {"old window naming the product counts", {"Orvella+"}, Before{{1, 2, 3, 7}}, 0, true},
      {"the splash itself never counts", {"Acme Books"}, Before{{1, 2, 3}}, 7, true /* 2 still */},
      {"own window only", {"Terminal"}, std::nullopt, 3, false},
      {"empty texts never match", {"", ""}, std::nullopt, 0, false},
      {"case-sensitive", {"acme books"}, std::nullopt, 0, false},
      {"no titles", {}, std::nullopt, 0, false},
      {"localhost fragment", {"localhost:8767"}, std::nullopt, 0, false},
  };
  for (const Row& r : rows) EXPECT_EQ(appWindowMatch(windows, r.titles, r.before, r.own, "Orvella+"), r.want) << r.what;

  // Both titles match in full, so the ids alone decide: 5 is old and does not name the product, 9
  // is the splash. With an empty snapshot 5 becomes new and the answer turns true.
  std::map<uint32_t, std::string> one{{5, "Acme Books"}, {9, "Acme Books"}};
  EXPECT_FALSE(appWindowMatch(one, {"Acme Books"}, std::set<uint32_t>{5}, 9, "Orvella+")) << "old one and own one";
  EXPECT_TRUE(appWindowMatch(one, {"Acme Books"}, std::set<uint32_t>{}, 9, "Orvella+"));
  EXPECT_FALSE(appWindowMatch({}, {"Acme Books"}, std::nullopt, 0, "Orvella+"));
}

// The windows to record as this install's: only new ones, never an old window that names
// the product (another install's window does).
TEST(SplashAppWindow, NewWindowsOnly) {
  std::map<uint32_t, std::string> windows{{1, "Orvella+ (another install)"}, {2, "Orvella+"}, {3, "Terminal"}, {4, ""}};
  // Window 4 is new but has an empty title, and the empty text in the list must not match it;
  // window 1 names the product but is old. That leaves 2.
  EXPECT_EQ(newAppWindows(windows, {"Orvella+", ""}, {1, 3}), std::set<uint32_t>{2});
  EXPECT_EQ(newAppWindows(windows, {"Orvella+"}, {1, 2, 3, 4}), std::set<uint32_t>{});
  EXPECT_EQ(newAppWindows(windows, {""}, {}), std::set<uint32_t>{});
}

TEST(SplashBands, TickAndWholeRows) {
  struct Row {
    // Row numbers are 100, 262 and 330 times the scale, cut down and not rounded: 262 × 1.25 =
    // 327.5 gives 327. The end row is exclusive.
    double s;
    int tickFirst, tickEnd, wholeEnd;
  } rows[] = {{1, 100, 262, 330}, {1.25, 125, 327, 412}, {2, 200, 524, 660}, {2.742857, 274, 718, 905}};
  for (const Row& r : rows) {
    EXPECT_EQ(tickRows(r.s).first, r.tickFirst) << r.s;
    EXPECT_EQ(tickRows(r.s).end, r.tickEnd) << r.s;
    EXPECT_EQ(wholeRows(r.s).first, 0);
    EXPECT_EQ(wholeRows(r.s).end, r.wholeEnd) << r.s;
  }
}

TEST(SplashBands, AtMost32RowsPerRequest) {
  auto bands = imageBands(420, 100, 262, kCoreRequestMax);
  ASSERT_EQ(bands.size(), 6u);  // 5 × 32 + 2
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(bands[i].end - bands[i].first, 32);
  EXPECT_EQ(bands[0].first, 100);
  EXPECT_EQ(bands[5].first, 260);
  EXPECT_EQ(bands[5].end, 262);

  // Wider than 2047 pixels: 32 rows would not fit in a core request.
  bands = imageBands(2100, 0, 100, kCoreRequestMax);
  ASSERT_FALSE(bands.empty());
  EXPECT_EQ(bands[0].end - bands[0].first, 31);  // (262140 − 24) / 8400
  // A row takes 2100 × 4 = 8400 bytes, so the 100 rows go as 31, 31, 31 and 7, and the header
  // counts towards the limit too.
  for (RowBand b : bands) EXPECT_LE(kPutImageHeader + size_t(b.end - b.first) * 2100 * 4, kCoreRequestMax);
  EXPECT_EQ(bands.back().end, 100);

  EXPECT_TRUE(imageBands(420, 10, 10, kCoreRequestMax).empty());
  // One row of 400000 bytes is already over the limit of 1000, yet the split must still advance a
  // row at a time or it would not end.
  EXPECT_EQ(imageBands(100000, 0, 2, 1000).size(), 2u) << "at least one row per band";
}

TEST(SplashBands, PixelsAsBlueGreenRed255) {
  Image c;
  c.width = 2, c.height = 2;
  c.rgba = {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> out;
  // Row 1 starts at byte 8: 8, 9, 10, 11 becomes 10, 9, 8, 255, with the source alpha dropped.
  packBGRX(c, 1, 2, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 9, 8, 255, 14, 13, 12, 255}));
  // The same buffer is passed again: 16 bytes, not 24, shows that old content is replaced and not
  // appended to.
  packBGRX(c, 0, 2, out);
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[3], 255);
}
