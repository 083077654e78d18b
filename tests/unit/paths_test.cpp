/*
 * Passes the path style explicitly, so the POSIX and the Windows rules are both checked whichever
 * system runs the tests.
 */
#include <gtest/gtest.h>

#include "util/paths.hpp"

// A .. removes the name before it, stops at the root and otherwise stays in front: in a/../.. the
// first removes a, the second remains.
TEST(CleanPath, Posix) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},         {"/", "/"},         {"a//b", "a/b"},    {"/a/./b/", "/a/b"}, {"/a/../..", "/"},
      {"a/../..", ".."}, {"../a/../b", "../b"}, {"./", "."},     {"/srv/books/", "/srv/books"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::posix), c.want) << c.in;
}

// C: alone means that drive's current folder, hence C:. and not its root; a .. cannot climb above
// \\srv\share\.
TEST(CleanPath, Windows) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"C:\\a\\..\\b\\", "C:\\b"}, {"C:/x//y", "C:\\x\\y"}, {"\\\\srv\\share\\a\\..", "\\\\srv\\share\\"},
      {"C:", "C:."},               {"a/b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::windows), c.want) << c.in;
}

TEST(PathParts, AbsJoinParentBase) {
  EXPECT_TRUE(isAbsPath("/x", PathStyle::posix));
  EXPECT_FALSE(isAbsPath("x/y", PathStyle::posix));
  EXPECT_TRUE(isAbsPath("C:\\x", PathStyle::windows));
  // A drive letter without a backslash is still relative, to that drive's current folder.
  EXPECT_FALSE(isAbsPath("C:x", PathStyle::windows));
  EXPECT_TRUE(isAbsPath("\\\\srv\\share\\x", PathStyle::windows));
  // The joined path is cleaned too: /a/../b becomes /b.
  EXPECT_EQ(joinPath("/a/", "../b", PathStyle::posix), "/b");
  EXPECT_EQ(parentDir("/a/b/c", PathStyle::posix), "/a/b");
  EXPECT_EQ(parentDir("/", PathStyle::posix), "/");
  EXPECT_EQ(baseName("/a/b/", PathStyle::posix), "b");
}

TEST(PathParts, ResolvedAgainstAFolder) {
  struct Case {
    PathStyle style;
    const char *base, *in, *want;
  } cases[] = {
      {PathStyle::posix, "/w", "a/b", "/w/a/b"},
      {PathStyle::posix, "/w", "/tmp/x", "/tmp/x"},
      {PathStyle::windows, "D:\\w", "a\\b", "D:\\w\\a\\b"},
      {PathStyle::windows, "D:\\w", "C:\\x", "C:\\x"},
      // Rooted without a drive: the working folder's drive, not a folder below it.
      {PathStyle::windows, "D:\\w", "/tmp/x", "D:\\tmp\\x"},
      {PathStyle::windows, "\\\\srv\\share\\w", "\\tmp", "\\\\srv\\share\\tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath(c.base, c.in, c.style), c.want) << c.in;
}
