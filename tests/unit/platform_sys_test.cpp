// The general platform operations (files, folders, locks, processes) on the real system:
// the same expectations hold for the Linux side and, under Wine, the Windows side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
// A process id that names no process on either system (Linux pids stay below 2^22,
// Windows ids are multiples of 4 far below this).
constexpr Pid kNoSuchPid = 2147483643;

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fileExists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return fileExists(path);
}
}  // namespace

TEST(PlatformFiles, WriteTruncateAppend) {
  TempDir t;
  std::string p = t.file("a.txt");
  ASSERT_TRUE(writeFileMode(p, "one\n", 0644, true));
  ASSERT_TRUE(appendFileMode(p, "two\n", 0644));
  ASSERT_TRUE(appendFileMode(p, "three\n", 0644));
  EXPECT_EQ(readFile(p).value_or("?"), "one\ntwo\nthree\n");
  ASSERT_TRUE(writeFileMode(p, "x", 0600, false));
  EXPECT_EQ(readFile(p).value_or("?"), "x");
  ASSERT_TRUE(appendFileMode(t.file("new.log"), "line\n", 0644));  // created when missing
  EXPECT_EQ(readFile(t.file("new.log")).value_or("?"), "line\n");
  EXPECT_TRUE(syncDir(t.path()));
}

TEST(PlatformFiles, FailuresAreSentences) {
  TempDir t;
  auto w = writeFileMode(t.file("missing/x.txt"), "x", 0644, false);
  ASSERT_FALSE(w);
  EXPECT_TRUE(contains(w.error().text, "x.txt")) << w.error().text;
  EXPECT_FALSE(appendFileMode(t.file("missing/y.log"), "y", 0644));
  t.write("file", "in the way");
  EXPECT_FALSE(makeDirMode(t.file("file/sub"), 0755));
}

TEST(PlatformFiles, MakeDirWithParents) {
  TempDir t;
  std::string d = t.file("a/b/c");
  ASSERT_TRUE(makeDirMode(d, 0755));
  EXPECT_TRUE(dirExists(d));
  EXPECT_TRUE(makeDirMode(d, 0755));  // already there
  EXPECT_TRUE(makeDirMode(t.path(), 0755));
}

TEST(PlatformFiles, NonAsciiNames) {
  TempDir t;
  std::string d = t.file("B\xC3\xBC" "cher \xE6\x9B\xB8\xE9\xA1\x9E");  // "Bücher 書類"
  ASSERT_TRUE(makeDirMode(d, 0755));
  std::string p = joinPath(d, "\xC3\xA9t\xC3\xA9.txt");  // "été.txt"
  ASSERT_TRUE(writeFileMode(p, "caf\xC3\xA9", 0644, true));
  ASSERT_TRUE(appendFileMode(p, "!", 0644));
  EXPECT_EQ(readFile(p).value_or("?"), "caf\xC3\xA9!");
  auto lock = lockFile(joinPath(d, "\xE9\x8C\xA0.lock"));
  ASSERT_TRUE(lock.acquired);
  unlockFile(*lock.file);
}

TEST(PlatformFiles, HomeAndTemp) {
  EXPECT_TRUE(dirExists(tempDir())) << tempDir();
  EXPECT_EQ(tempDir(), cleanPath(tempDir()));
  {
#ifdef _WIN32
    EnvGuard home("USERPROFILE", "C:\\Users\\someone");
    EXPECT_EQ(homeDir(), "C:\\Users\\someone");
#else
    EnvGuard home("HOME", "/home/someone");
    EXPECT_EQ(homeDir(), "/home/someone");
#endif
  }
}

TEST(PlatformLock, ExclusiveAndRecordReadable) {
  TempDir t;
  std::string p = t.file("instance-0123456789ab.lock");
  LockAttempt first = lockFile(p);
  ASSERT_TRUE(first.acquired);
  ASSERT_TRUE(first.file);
  EXPECT_FALSE(first.error);
  ASSERT_TRUE(rewriteLockedFile(*first.file, "{\"pid\":1,\"port\":8767}\n"));
  ASSERT_TRUE(rewriteLockedFile(*first.file, "{\"pid\":2}\n"));  // truncated, rewritten at 0
  // While the lock is held the record stays readable, and a second attempt (its own
  // open file) finds the lock held without an error.
  EXPECT_EQ(readFile(p).value_or("?"), "{\"pid\":2}\n");
  LockAttempt second = lockFile(p);
  EXPECT_FALSE(second.acquired);
  EXPECT_FALSE(second.file);
  EXPECT_FALSE(second.error);
  unlockFile(*first.file);
  LockAttempt third = lockFile(p);
  EXPECT_TRUE(third.acquired);
  if (third.file) unlockFile(*third.file);
  EXPECT_EQ(readFile(p).value_or("?"), "{\"pid\":2}\n");  // the file stays
}

// The other process of HeldByAnotherProcess: this same test program, started with
// LT_LOCK_CHILD naming the lock file. Without that variable it does nothing.
TEST(PlatformLock, ChildHolder) {
  std::string path = getEnv("LT_LOCK_CHILD");
  if (path.empty()) return;
  LockAttempt a = lockFile(path);
  if (!a.acquired || !a.file) return;
  (void)rewriteLockedFile(*a.file, "held by the child\n");
  (void)writeFileMode(path + ".held", "", 0644, false);
  waitForFile(path + ".release", 30s);
  unlockFile(*a.file);
}

TEST(PlatformLock, HeldByAnotherProcess) {
  TempDir t;
  std::string p = t.file("instance.lock");
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  {
    EnvGuard child("LT_LOCK_CHILD", p);
    Status s = startDetached(*exe, {"--gtest_filter=PlatformLock.ChildHolder"}, "");
    ASSERT_TRUE(s) << s.error().text;
  }
  ASSERT_TRUE(waitForFile(p + ".held", 30s));
  EXPECT_EQ(readFile(p).value_or("?"), "held by the child\n");  // readable while locked
  LockAttempt mine = lockFile(p);
  EXPECT_FALSE(mine.acquired);
  EXPECT_FALSE(mine.error);
  if (mine.file) unlockFile(*mine.file);
  ASSERT_TRUE(writeFileMode(p + ".release", "", 0644, false));
  // The lock is free again once the child let go of it (or ended).
  bool free = false;
  for (int i = 0; i < 150 && !free; ++i) {
    LockAttempt again = lockFile(p);
    if (again.acquired && again.file) {
      free = true;
      unlockFile(*again.file);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(free);
  std::this_thread::sleep_for(300ms);  // let the child end before its folder goes
}

TEST(PlatformLock, OpenFailureIsAnError) {
  TempDir t;
  LockAttempt a = lockFile(t.file("missing/x.lock"));
  EXPECT_FALSE(a.acquired);
  EXPECT_FALSE(a.file);
  EXPECT_TRUE(a.error);
}

TEST(PlatformProcess, SelfAndMissing) {
  EXPECT_GT(currentPid(), 0);
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_TRUE(isAbsPath(*exe)) << *exe;
  EXPECT_TRUE(fileExists(*exe)) << *exe;
  EXPECT_TRUE(startsWith(baseName(*exe), "unit_tests")) << *exe;
  EXPECT_FALSE(waitPidExit(currentPid(), 50ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitPidExit(kNoSuchPid, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  killPid(kNoSuchPid);  // ignored
}

TEST(PlatformProcess, IdsOutsideTheSystemsRangeNameNoProcess) {
  // Narrowed to the system's id type these would name this very process, every process of
  // the user (-1) or the caller's own group (0); they name none.
  const Pid self = currentPid();
  // Only signal 0 for the last ones: a wrong ending signal would reach every process.
  for (Pid pid : {(Pid(1) << 32) + self, Pid(4294967295LL), Pid(1) << 40, Pid(-1), Pid(0),
                  std::numeric_limits<Pid>::max()})
    EXPECT_TRUE(waitPidExit(pid, 0ms)) << pid;
  killPid((Pid(1) << 32) + self);  // ignored: this process lives on
  EXPECT_FALSE(waitPidExit(self, 0ms));
}

TEST(PlatformProcess, ArgumentsOfARunningProcess) {
  auto mine = processArguments(currentPid());
  ASSERT_TRUE(mine);
  std::vector<std::string> started = ::testing::internal::GetArgvs();  // as this program was started
  started.erase(started.begin());
  EXPECT_EQ(*mine, started);
  EXPECT_FALSE(processArguments(kNoSuchPid));
  EXPECT_FALSE(processArguments((Pid(1) << 32) + currentPid()));
}

TEST(PlatformProcess, StartDetachedWithArgsAndWorkDir) {
  // The child is this test program itself, running no test and writing its report to a
  // path relative to the working folder, through a folder name with a space.
  TempDir t;
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(makeDirMode(t.file("with space"), 0755));
  std::string report = joinPath("with space", "report.json");
  Status s = startDetached(*exe, {"--gtest_filter=NoSuchSuite.NoSuchTest", "--gtest_output=json:" + report}, t.path());
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(waitForFile(t.file(report), 30s));
  std::this_thread::sleep_for(500ms);  // let the child finish writing before the folder goes
  EXPECT_FALSE(startDetached(t.file("no-such-program"), {}, ""));
}

TEST(PlatformFiles, NewFilesReplaceWhateverIsThereAndOnlyRegularFilesAreRead) {
  TempDir t;
  std::string path = t.write("x.part", "stale and longer");
  ASSERT_TRUE(writeNewFile(path, "new", 0600, true));
  EXPECT_EQ(readRegularFile(path).value_or(""), "new");
  ASSERT_TRUE(makeDirMode(t.file("folder"), 0700));
  EXPECT_FALSE(readRegularFile(t.file("folder")));
  EXPECT_FALSE(readRegularFile(t.file("missing")));
  // A limit: a file up to it is read whole, a larger one not at all.
  EXPECT_EQ(readRegularFile(path, 3).value_or(""), "new");
  auto over = readRegularFile(path, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "read " + path + ": larger than 2 bytes");
  Status inMissingFolder = writeNewFile(t.file("none/y.part"), "x", 0600, false);
  ASSERT_FALSE(inMissingFolder);
  EXPECT_TRUE(startsWith(inMissingFolder.error().text, "open " + t.file("none/y.part") + ": ")) << inMissingFolder.error().text;
}
