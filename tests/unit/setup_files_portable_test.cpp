// The file copy routines on both systems (this file also runs under Wine): the same rows where
// the systems agree, and the Windows rows where they differ (files held open by another
// program). Permission bits and symbolic links are tested on Linux (integration tests).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "files/files.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/utf16.hpp"
#endif

namespace fs = std::filesystem;

namespace {
void makeReadOnly(const std::string& path) {
  fs::permissions(fsPath(path), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

#ifdef _WIN32
// Another program's handle on a file that shares neither writing nor deleting: Windows then
// refuses to replace, rename or delete the file until the handle is closed.
struct HeldOpen {
  HANDLE h;
  explicit HeldOpen(const std::string& path)
      : h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldOpen() { release(); }
  void release() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};
#endif
}  // namespace

TEST(CopyRoutines, MissingSourceCreatesNothing) {
  TempDir t;
  EXPECT_FALSE(copyFile(t.file("nope"), t.file("dst"), 0644));
  EXPECT_FALSE(fs::exists(fsPath(t.file("dst"))));
  EXPECT_FALSE(fs::exists(fsPath(t.file("dst.tmp"))));
}

TEST(CopyRoutines, ReadOnlyTargetsAreReplaced) {
  // A read-only file in a writable folder is replaced on Linux; Windows refuses to rename
  // over it, so the copy clears the attribute first. A copy made read-only (mode 0444, the
  // bits a read-only file shows on Windows) is replaced by the next copy the same way.
  TempDir t;
  std::string src = t.write("src", "new"), dst = t.write("dst", "old");
  makeReadOnly(dst);
  Status s = copyFile(src, dst, 0644);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(readFile(dst).value_or(""), "new");
  ASSERT_TRUE(copyFile(src, t.file("ro"), 0444));
  t.write("src", "newer");
  s = copyFile(src, t.file("ro"), 0444);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(readFile(t.file("ro")).value_or(""), "newer");
  std::string ini = t.write("install.ini", "data=/old\n");
  makeReadOnly(ini);
  s = replaceFile(ini, "data=/new\n", 0644);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(readFile(ini).value_or(""), "data=/new\n");
  // copyTree carries the bits along, and copying the tree again over its copy still works.
  t.write("tree/a/ro.txt", "one");
  makeReadOnly(t.file("tree/a/ro.txt"));
  ASSERT_TRUE(copyTree(t.file("tree"), t.file("copy")));
  ASSERT_TRUE(copyTree(t.file("tree"), t.file("copy")));
  EXPECT_EQ(readFile(t.file("copy/a/ro.txt")).value_or(""), "one");
  fs::permissions(fsPath(t.file("tree/a/ro.txt")), fs::perms::owner_write, fs::perm_options::add);
  // Windows refuses to delete a read-only file too: removeTree takes it all the same.
  s = removeTree(t.file("copy"));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(fs::exists(fsPath(t.file("copy"))));
  EXPECT_TRUE(removeTree(t.file("copy"))) << "nothing left to remove";
}

TEST(CopyRoutines, AnIrreplaceableTargetStaysAndTheCopyRemains) {
  // A folder with content at the target's path: every rename fails.
  TempDir t;
  std::string src = t.write("src", "data");
  t.write("dst/inside", "keep");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(copyFile(src, t.file("dst"), 0644));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));  // 20 waits of 250 ms
  EXPECT_EQ(readFile(t.file("dst/inside")).value_or(""), "keep");
  EXPECT_EQ(readFile(t.file("dst.tmp")).value_or(""), "data");
}

#ifdef _WIN32
TEST(CopyRoutines, ABusyTargetIsReplacedOnceItIsFree) {
  TempDir t;
  std::string src = t.write("src", "new"), dst = t.write("dst", "old");
  HeldOpen held(dst);
  ASSERT_NE(held.h, INVALID_HANDLE_VALUE);
  std::thread freeLater([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    held.release();
  });
  Status s = copyFile(src, dst, 0644);
  freeLater.join();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(readFile(dst).value_or(""), "new");
  EXPECT_FALSE(fs::exists(fsPath(dst + ".tmp")));
}

TEST(CopyRoutines, ATargetBusyThroughoutKeepsItsBytes) {
  // Every attempt fails: the target was never removed, the complete copy waits beside it.
  TempDir t;
  std::string src = t.write("src", "new"), dst = t.write("dst", "old");
  HeldOpen held(dst);
  ASSERT_NE(held.h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(copyFile(src, dst, 0644));
  held.release();
  EXPECT_EQ(readFile(dst).value_or(""), "old");
  EXPECT_EQ(readFile(dst + ".tmp").value_or(""), "new");
}
#endif

TEST(CopyRoutines, TreeCopies) {
  TempDir t;
  t.write("src/a/b/file.txt", "deep");
  t.write("src/top.txt", "top");
  fs::create_directories(fsPath(t.file("src/empty")));
  t.write("copy/only-here.txt", "stays");
  for (auto copy : {copyTree, copyBundle}) {
    ASSERT_TRUE(copy(t.file("src"), t.file("copy")));
    EXPECT_EQ(readFile(t.file("copy/a/b/file.txt")).value_or(""), "deep");
    EXPECT_EQ(readFile(t.file("copy/top.txt")).value_or(""), "top");
    EXPECT_TRUE(dirExists(t.file("copy/empty")));
    EXPECT_EQ(readFile(t.file("copy/only-here.txt")).value_or(""), "stays");
  }
  EXPECT_FALSE(copyTree(t.file("missing"), t.file("copy2")));
}

TEST(CopyRoutines, FolderSwapIsWholeOrNothing) {
  TempDir t;
  t.write("new/Contents/MacOS/app", "v2");
  // No target yet: the copy is simply moved into place.
  ASSERT_TRUE(installBundle(t.file("new"), t.file("App.app"), nullptr));
  EXPECT_EQ(readFile(t.file("App.app/Contents/MacOS/app")).value_or(""), "v2");
  t.write("App.app/old-only", "x");
  t.write("new/Contents/MacOS/app", "v3");
  fileLog log(t.file("u.log"), "update", false);
  ASSERT_TRUE(installBundle(t.file("new"), t.file("App.app"), &log));
  EXPECT_EQ(readFile(t.file("App.app/Contents/MacOS/app")).value_or(""), "v3");
  EXPECT_FALSE(fs::exists(fsPath(t.file("App.app/old-only"))));
  EXPECT_NE(readFile(t.file("u.log")).value_or("").find("installed App.app (whole bundle)"), std::string::npos);
  // A source that cannot be copied leaves the target as it was and no leftovers.
  EXPECT_FALSE(installBundle(t.file("missing"), t.file("App.app"), nullptr));
  EXPECT_EQ(readFile(t.file("App.app/Contents/MacOS/app")).value_or(""), "v3");
  int entries = 0;
  for (auto& e : fs::directory_iterator(fsPath(t.path())))
    entries += e.path().filename() != "new" && e.path().filename() != "u.log";
  EXPECT_EQ(entries, 1);
}

#ifdef _WIN32
TEST(CopyRoutines, FolderSwapWithAFileHeldOpenInside) {
  // Windows may refuse to move a folder while a file inside it is open: the target then holds
  // either the old version or the new one whole, never a mix.
  TempDir t;
  t.write("App.app/a", "old-a");
  t.write("App.app/b", "old-b");
  t.write("new/a", "new-a");
  t.write("new/b", "new-b");
  HeldOpen held(t.file("App.app/a"));
  Status s = installBundle(t.file("new"), t.file("App.app"), nullptr);
  held.release();
  std::string a = readFile(t.file("App.app/a")).value_or(""), b = readFile(t.file("App.app/b")).value_or("");
  EXPECT_TRUE((a == "old-a" && b == "old-b") || (a == "new-a" && b == "new-b")) << a << " " << b;
  if (!s) {
    EXPECT_EQ(a, "old-a");
  }
}
#endif

TEST(CopyRoutines, LauncherPattern) {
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
           {"Start OrvellaPlus.exe", false},
           {"index.html", false}})
    EXPECT_EQ(isLauncherFile(path), want) << path;
}

TEST(CopyRoutines, SameFile) {
  TempDir t;
  std::string a = t.write("a", "abcd"), b = t.write("b", "abce"), c = t.write("c", "abcd");
  EXPECT_TRUE(sameFile(a, a));
  EXPECT_TRUE(sameFile(a, c));
  EXPECT_FALSE(sameFile(a, b));
  EXPECT_FALSE(sameFile(a, t.file("missing")));
}

TEST(CopyRoutines, RemoveObsoleteDeletesOnlyTheRetiredScripts) {
  TempDir t;
  t.write("launcher/serve.ps1", "x");
  t.write("launcher/migrate.ps1", "x");
  t.write("launcher/keep.ps1", "x");
  fileLog log(t.file("u.log"), "update", false);
  removeObsolete(t.path(), &log);
  EXPECT_FALSE(fs::exists(fsPath(t.file("launcher/serve.ps1"))));
  EXPECT_FALSE(fs::exists(fsPath(t.file("launcher/migrate.ps1"))));
  EXPECT_TRUE(fs::exists(fsPath(t.file("launcher/keep.ps1"))));
  std::string text = readFile(t.file("u.log")).value_or("");
  EXPECT_NE(text.find("removed launcher/serve.ps1 (no longer used)"), std::string::npos);
  // Nothing left to remove: nothing logged.
  TempDir empty;
  fileLog quiet(empty.file("u.log"), "update", false);
  removeObsolete(empty.path(), &quiet);
  EXPECT_FALSE(fs::exists(fsPath(empty.file("u.log"))));
}
