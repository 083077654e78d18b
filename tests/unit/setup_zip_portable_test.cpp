// The zip reader, extractZip and the replacing writers on both systems (this file also runs
// under Wine): small zips written by Python's zipfile, embedded as hex.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/files.hpp"
#include "support/temp_dir.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/zip_reader.hpp"

namespace {
// a.txt (deflated), dir\\b.txt (stored, backslash), dir/sub/c.txt (deflated).
const char* kGood =
    "504b0304140000000800831822588f91ff7c0b0000007800000005000000612e7478744bcc29c8485448a43b0900504b0304"
    "140000000000831822586304918f0400000004000000090000006469725c622e74787462657461504b030414000000080083"
    "18225871d043c407000000050000000d0000006469722f7375622f632e7478744b4fcccd4d0400504b010214031400000008"
    "00831822588f91ff7c0b00000078000000050000000000000000000000800100000000612e747874504b0102140314000000"
    "0000831822586304918f040000000400000009000000000000000000000080012e0000006469725c622e747874504b010214"
    "031400000008008318225871d043c407000000050000000d00000000000000000000008001590000006469722f7375622f63"
    "2e747874504b05060000000003000300a50000008b0000000000";
// ok.txt, then a\\..\\..\\evil.txt.
const char* kClimb =
    "504b03041400000000008318225847dddc790200000002000000060000006f6b2e7478746f6b504b03041400000000008318"
    "22585231fb8d040000000400000010000000615c2e2e5c2e2e5c6576696c2e7478746576696c504b01021403140000000000"
    "8318225847dddc7902000000020000000600000000000000000000008001000000006f6b2e747874504b0102140314000000"
    "0000831822585231fb8d0400000004000000100000000000000000000000800126000000615c2e2e5c2e2e5c6576696c2e74"
    "7874504b0506000000000200020072000000580000000000";

// Writes the decoded bytes into the test's folder and returns the path. The decoded result is
// dereferenced unchecked, so hex must be well-formed.
std::string zipFile(const TempDir& t, const char* name, const char* hex) { return t.write(name, *hexDecode(hex)); }
}  // namespace

TEST(ZipPortable, ReadsAndUnpacks) {
  TempDir t;
  std::string zip = zipFile(t, "good.zip", kGood);
  auto z = ZipReader::open(zip);
  ASSERT_TRUE(z) << z.error().text;
  ASSERT_EQ(z->entries().size(), 3u);
  // The reader keeps the name as stored, backslash included; only unpacking turns it into a
  // folder, which is why the same entry is read from out/dir/b.txt below.
  EXPECT_EQ(z->entries()[1].name, "dir\\b.txt");
  std::string alpha;
  for (int i = 0; i < 20; ++i) alpha += "alpha ";
  // Entry 0 is the deflated a.txt, so this compares the inflated text: 20 times 6 characters, 120
  // bytes.
  EXPECT_EQ(z->readEntry(0, 1 << 20).value_or(""), alpha);
  ASSERT_TRUE(extractZip(zip, t.file("out")));
  EXPECT_EQ(readFile(t.file("out/a.txt")).value_or(""), alpha);
  EXPECT_EQ(readFile(t.file("out/dir/b.txt")).value_or(""), "beta");
  EXPECT_EQ(readFile(t.file("out/dir/sub/c.txt")).value_or(""), "gamma");
  // Unpacking again replaces the files.
  EXPECT_TRUE(extractZip(zip, t.file("out")));
}

TEST(ZipPortable, RefusesNoZipAndClimbingNames) {
  TempDir t;
  // The text has 34 characters, more than the 22 bytes of a zip's end record, so it isn't refused
  // merely for being too short.
  EXPECT_EQ(ZipReader::open(t.write("x.zip", "no zip here at all, just some text")).error().text,
            "This file is not a zip file.");
  std::string climb = zipFile(t, "climb.zip", kClimb);
  // The target sits one level down so that a climb would still land inside the temporary folder:
  // from box/out, a\..\..\evil.txt goes into a, back to box/out, then up to box, giving
  // box/evil.txt. The checks below look there and one level higher.
  Status s = extractZip(climb, t.file("box/out"));
  ASSERT_FALSE(s);
  // The message quotes the name with its backslashes, as the zip stores it, not the converted
  // form.
  EXPECT_EQ(s.error().text, "unsafe name in zip: a\\..\\..\\evil.txt");
  EXPECT_FALSE(std::filesystem::exists(t.file("evil.txt")));
  EXPECT_FALSE(std::filesystem::exists(t.file("box/evil.txt")));
}

TEST(ReplacingWriters, ReplaceAnExistingTarget) {
  TempDir t;
  std::string src = t.write("src", "new"), dst = t.write("dst", "old");
  ASSERT_TRUE(copyFile(src, dst, 0644));
  EXPECT_EQ(readFile(dst).value_or(""), "new");
  // The copy is built in dst.tmp and then renamed over the target, so a successful copy leaves no
  // such file behind.
  EXPECT_FALSE(std::filesystem::exists(dst + ".tmp"));
  ASSERT_TRUE(replaceFile(dst, "newer", 0644));
  EXPECT_EQ(readFile(dst).value_or(""), "newer");
  // A missing source has to fail before anything appears under the target's name.
  EXPECT_FALSE(copyFile(t.file("missing"), t.file("other"), 0644));
  EXPECT_FALSE(std::filesystem::exists(t.file("other")));
}
