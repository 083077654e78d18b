// The file copy routines, the launcher-program rule and its execute bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "setup/files.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace {
unsigned modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(CopyFile, ReplacesTheTargetWithTheExactMode) {
  TempDir t;
  std::string src = t.write("src", "new bytes"), dst = t.write("dst", "old");
  ::chmod(dst.c_str(), 0600);
  ::umask(077);
  Status s = copyFile(src, dst, 0755);
  ::umask(022);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*readFile(dst), "new bytes");
  EXPECT_EQ(modeOf(dst), 0755u);
  EXPECT_FALSE(fs::exists(dst + ".tmp"));
}

TEST(CopyFile, MissingSourceCreatesNothing) {
  TempDir t;
  EXPECT_FALSE(copyFile(t.file("nope"), t.file("dst"), 0644));
  EXPECT_FALSE(fs::exists(t.file("dst")));
  EXPECT_FALSE(fs::exists(t.file("dst.tmp")));
}

TEST(CopyFile, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir t, outside;
  std::string victim = outside.write("victim", "untouched");
  std::string src = t.write("src", "data");
  fs::create_symlink(victim, t.file("dst.tmp"));
  ASSERT_TRUE(copyFile(src, t.file("dst"), 0644));
  EXPECT_EQ(*readFile(victim), "untouched");
  EXPECT_EQ(*readFile(t.file("dst")), "data");
}

TEST(CopyFile, AnIrreplaceableTargetStaysAndTheCopyRemains) {
  // A folder with content at the target's path: every rename fails.
  TempDir t;
  std::string src = t.write("src", "data");
  t.write("dst/inside", "keep");
  auto start = std::chrono::steady_clock::now();
  Status s = copyFile(src, t.file("dst"), 0644);
  EXPECT_FALSE(s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(*readFile(t.file("dst/inside")), "keep");
  EXPECT_EQ(*readFile(t.file("dst.tmp")), "data");
}

TEST(CopyTrees, FollowOrReproduceLinks) {
  TempDir t;
  t.write("src/a/file.sh", "#!/bin/sh\n");
  ::chmod(t.file("src/a/file.sh").c_str(), 0750);
  fs::create_symlink("a/file.sh", t.file("src/link"));
  ::chmod(t.file("src/a").c_str(), 0500);
  ASSERT_TRUE(copyTree(t.file("src"), t.file("tree")));
  EXPECT_FALSE(fs::is_symlink(t.file("tree/link")));
  EXPECT_EQ(*readFile(t.file("tree/link")), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(t.file("tree/a/file.sh")), 0750u);
  EXPECT_EQ(modeOf(t.file("tree/a")), 0755u);
  ASSERT_TRUE(copyBundle(t.file("src"), t.file("bundle")));
  EXPECT_EQ(fs::read_symlink(t.file("bundle/link")), "a/file.sh");
  EXPECT_EQ(modeOf(t.file("bundle/a")), 0700u);
  ::chmod(t.file("src/a").c_str(), 0755);
}

TEST(InstallBundle, ReplacesWholeOrNotAtAll) {
  TempDir t;
  t.write("new/Contents/MacOS/app", "v2");
  // No target yet: the copy is simply moved into place.
  ASSERT_TRUE(installBundle(t.file("new"), t.file("App.app"), nullptr));
  EXPECT_EQ(*readFile(t.file("App.app/Contents/MacOS/app")), "v2");
  t.write("App.app/old-only", "x");
  t.write("new/Contents/MacOS/app", "v3");
  ASSERT_TRUE(installBundle(t.file("new"), t.file("App.app"), nullptr));
  EXPECT_EQ(*readFile(t.file("App.app/Contents/MacOS/app")), "v3");
  EXPECT_FALSE(fs::exists(t.file("App.app/old-only")));
  // A source that cannot be copied leaves the target as it was and no leftovers.
  EXPECT_FALSE(installBundle(t.file("missing"), t.file("App.app"), nullptr));
  EXPECT_EQ(*readFile(t.file("App.app/Contents/MacOS/app")), "v3");
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path())) entries += e.path().filename() != "new";
  EXPECT_EQ(entries, 1);
}

TEST(LauncherFiles, PatternAndExecBits) {
  for (auto [path, want] : std::vector<std::pair<const char*, bool>>{
           {"launcher/bin/linux-amd64/orvellaplus", true},
           {"OrvellaPlus-update/launcher/bin/windows-amd64/orvellaplus.exe", true},
           {"LAUNCHER/BIN/x/ORVELLAPLUS", true},
           {"OrvellaPlus.app/Contents/MacOS/OrvellaPlus", true},
           {"OrvellaPlus.app/Contents/MacOS/sub/x", false},
           {"tools/run.sh", true},
           {"a.command", true},
           {"launcher/bin/linux-amd64/stavrixplus", false},
           {"launcher/bin/orvellaplus", false},
           {"index.html", false}})
    EXPECT_EQ(isLauncherFile(path), want) << path;

  TempDir t;
  auto mk = [&](const char* rel, unsigned mode) {
    std::string p = t.write(rel, "x");
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::string a = mk("launcher/bin/linux-amd64/orvellaplus", 0644), b = mk("launcher/bin/x/orvellaplus", 0700),
              c = mk("tools/go.sh", 0711), d = mk("install/go.sh", 0644), e = mk("Data/go.sh", 0644),
              f = mk("js/go.sh", 0644), g = mk("vendor/go.sh", 0644), h = mk("readme.txt", 0644);
  fixExecBits(t.path());
  EXPECT_EQ(modeOf(a), 0755u);
  EXPECT_EQ(modeOf(b), 0755u);
  EXPECT_EQ(modeOf(c), 0711u);
  for (const auto& p : {d, e, f, g, h}) EXPECT_EQ(modeOf(p), 0644u) << p;
}

TEST(SameFile, ComparesBytes) {
  TempDir t;
  std::string a = t.write("a", "abcd"), b = t.write("b", "abce"), c = t.write("c", "abcd");
  EXPECT_TRUE(sameFile(a, a));
  EXPECT_TRUE(sameFile(a, c));
  EXPECT_FALSE(sameFile(a, b));
  EXPECT_FALSE(sameFile(a, t.file("missing")));
}

TEST(RemoveObsolete, DeletesOnlyTheRetiredScripts) {
  TempDir t;
  t.write("launcher/serve.ps1", "x");
  t.write("launcher/migrate.ps1", "x");
  t.write("launcher/keep.ps1", "x");
  fileLog log(t.file("u.log"), "update", false);
  removeObsolete(t.path(), &log);
  EXPECT_FALSE(fs::exists(t.file("launcher/serve.ps1")));
  EXPECT_FALSE(fs::exists(t.file("launcher/migrate.ps1")));
  EXPECT_TRUE(fs::exists(t.file("launcher/keep.ps1")));
  std::string text = *readFile(t.file("u.log"));
  EXPECT_NE(text.find("removed launcher/serve.ps1 (no longer used)"), std::string::npos);
  // Nothing left to remove: nothing logged.
  TempDir empty;
  fileLog quiet(empty.file("u.log"), "update", false);
  removeObsolete(empty.path(), &quiet);
  EXPECT_FALSE(fs::exists(empty.file("u.log")));
}
