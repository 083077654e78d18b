// The per-install lock file between real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.hpp"
#include "support/child_helper.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {
std::string describe(const LockAttempt& a) {
  if (a.error) return "error: " + a.error->text;
  if (a.acquired && a.file) return "acquired";
  if (!a.acquired && !a.file) return "busy";
  return "inconsistent";
}

// "<path>": one lock attempt; prints what it gave and exits (releasing a lock it got).
const ChildHelper locker("lock-try", [](const std::vector<std::string>& args) {
  LockAttempt a = lockFile(args.at(0));
  std::printf("%s\n", describe(a).c_str());
  return 0;
});

// "<path>": takes the lock, writes its pid through the locked file and holds it until killed.
const ChildHelper holder("lock-hold", [](const std::vector<std::string>& args) {
  LockAttempt a = lockFile(args.at(0));
  if (!a.acquired) return 1;
  if (!rewriteLockedFile(*a.file, std::to_string(getpid()) + "\n")) return 1;
  for (;;) pause();
});

std::string tryInOtherProcess(const std::string& path) {
  ProcResult r = runProgram(selfExe(), {"--child", "lock-try", path}, {}, "", 20);
  return r.out;
}
}  // namespace

TEST(LockFile, CreatesAMissingFileWithMode0644) {
  TempDir t;
  std::string path = t.file("instance.lock");
  LockAttempt a;
  {
    ScopedUmask none(0);  // the mode is the one asked for, not 0666 trimmed by the usual umask
    a = lockFile(path);
  }
  ASSERT_EQ(describe(a), "acquired");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  unlockFile(*a.file);
}

TEST(LockFile, SecondProcessWaitsForUnlock) {
  TempDir t;
  std::string path = t.file("instance.lock");
  LockAttempt mine = lockFile(path);
  ASSERT_EQ(describe(mine), "acquired");
  EXPECT_EQ(tryInOtherProcess(path), "busy\n");
  unlockFile(*mine.file);
  EXPECT_EQ(tryInOtherProcess(path), "acquired\n");
}

TEST(LockFile, HeldByAnotherProcessUntilItExitsAndReadableMeanwhile) {
  TempDir t;
  std::string path = t.file("instance.lock");
  ASSERT_TRUE(startDetached(selfExe(), {"--child", "lock-hold", path}, ""));
  // The holder's record can be read while it holds the lock.
  auto record = waitForLine(path);
  ASSERT_TRUE(record) << "the holder did not take the lock";
  long holderPid = std::stol(*record);

  EXPECT_EQ(describe(lockFile(path)), "busy");
  killPid(holderPid);
  ASSERT_TRUE(waitPidExit(holderPid, std::chrono::seconds(2)));
  LockAttempt after = lockFile(path);
  EXPECT_EQ(describe(after), "acquired");
  if (after.file) unlockFile(*after.file);
}

TEST(LockFile, RealFailuresAreErrors) {
  TempDir t;
  t.write("folder/.keep", "");
  for (const std::string& path : {t.file("missing/instance.lock"), t.file("folder")}) {
    LockAttempt a = lockFile(path);
    EXPECT_FALSE(a.acquired) << path;
    EXPECT_FALSE(a.file) << path;
    ASSERT_TRUE(a.error) << path;
    EXPECT_FALSE(a.error->text.empty());
  }
}
