// Starting detached children, waiting for processes and ending them, with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/platform.hpp"
#include "support/child_helper.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// In a process-number space of its own: a process that ends on SIGTERM while killPid waits
// for it, and at once a new process that gets its number. Prints "spared" when killPid left
// the new process alone, "killed" when its SIGKILL reached it.
const ChildHelper recycled("kill-recycled", [](const std::vector<std::string>&) {
  if (unshare(CLONE_NEWPID) != 0) return std::printf("unshare: %s\n", std::strerror(errno)), 2;
  pid_t init = fork();
  if (init < 0) return 2;
  if (init > 0) {
    int st = 0;
    waitpid(init, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
  }
  // The first process of the new space: the one that reaps its children.
  pid_t first = fork();
  if (first == 0) {
    for (;;) pause();  // ends on SIGTERM
  }
  std::thread killer([first] { killPid(first); });
  waitpid(first, nullptr, 0);
  if (FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w")) {
    std::fprintf(f, "%d", int(first - 1));
    std::fclose(f);
  }
  pid_t next = fork();
  if (next == 0) {
    for (;;) pause();
  }
  killer.join();
  if (next != first) {
    std::printf("the new process got %d, not %d\n", int(next), int(first));
    std::fflush(stdout);
    _exit(4);
  }
  bool alive = waitpid(next, nullptr, WNOHANG) == 0;
  kill(next, SIGKILL);
  waitpid(next, nullptr, 0);
  std::printf(alive ? "spared\n" : "killed\n");
  std::fflush(stdout);
  _exit(0);
});

// "<program> <args…>": starts it with startDetached and exits at once.
const ChildHelper detacher("detach", [](const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  Status s = startDetached(args[0], std::vector<std::string>(args.begin() + 1, args.end()), "");
  if (!s) std::printf("%s\n", s.error().text.c_str());
  return s ? 0 : 1;
});

// "<pid file>": starts a shell that would write its pid there, with the address space
// capped just above what the process uses now, so that no new thread's stack fits.
const ChildHelper cramped("detach-cramped", [](const std::vector<std::string>& args) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages <= 0) return 3;
  rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (4u << 20);
  rlimit lim{cap, cap};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
  Status s = startDetached("/bin/sh", {"-c", "echo $$ > '" + args.at(0) + "'"}, "");
  std::printf("%s\n", s ? "started" : s.error().text.c_str());
  return s ? 0 : 1;
});

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Starts a shell command detached; the shell writes its pid first, then runs the command in
// its place (exec), so the pid is that of the command.
long startShell(const TempDir& t, const std::string& command) {
  std::string pidFile = t.file("child-" + std::to_string(Clock::now().time_since_epoch().count()) + ".pid");
  Status s = startDetached("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; " + command}, "");
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  auto text = waitForLine(pidFile);
  EXPECT_TRUE(text) << "the child did not start";
  return text ? std::stol(*text) : 0;
}

bool gone(long pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
}  // namespace

TEST(StartDetached, ChildOutlivesItsStarterInItsOwnSessionWithOnlyTheNullDevice) {
  // Orphans come to this process instead of init, so the test can see the child reparented
  // and reap it at the end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir t;
  std::string pidFile = t.file("child.pid");
  auto begun = Clock::now();
  ProcResult starter = runProgram(
      selfExe(), {"--child", "detach", "/bin/sh", "-c", "echo $$ > '" + pidFile + "'; exec /bin/sleep 30"}, {}, "", 20);
  // The starter returned at once: its child holds neither its output pipes nor anything else.
  EXPECT_EQ(starter.exitCode, 0) << starter.out << starter.err;
  EXPECT_LT(secondsSince(begun), 10.0);
  auto text = waitForLine(pidFile);
  ASSERT_TRUE(text);
  long pid = std::stol(*text);

  auto st = procStat(pid);
  ASSERT_TRUE(st) << "the child ended with its starter";
  EXPECT_NE(st->state, 'Z');
  EXPECT_EQ(st->ppid, long(getpid())) << "still a child of its starter";
  EXPECT_EQ(st->session, pid) << "not the leader of a session of its own";
  EXPECT_EQ(st->pgrp, pid);
  EXPECT_EQ(st->ttyNr, 0) << "has a controlling terminal";
  // While the shell turns into sleep, the loader holds a library open for a moment; a
  // descriptor passed on from the starter would stay.
  std::vector<std::pair<int, std::string>> want{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  auto fds = openFds(pid);
  for (auto until = Clock::now() + 3s; fds != want && Clock::now() < until; fds = openFds(pid))
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fds, want);

  kill(pid_t(pid), SIGKILL);
  waitpid(pid_t(pid), nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(StartDetached, EndedChildLeavesNoZombieWhileTheStarterLives) {
  TempDir t;
  long pid = startShell(t, "exit 0");
  ASSERT_GT(pid, 0);
  // Unreaped, the child would stay in /proc as a zombie for as long as this process lives.
  auto deadline = Clock::now() + 5s;
  while (!gone(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(pid)) << "state " << (procStat(pid) ? procStat(pid)->state : '?');
  EXPECT_TRUE(waitPidExit(pid, 0ms));
}

TEST(StartDetached, WorkingFolderAndStartErrors) {
  TempDir t;
  t.write("work/.keep", "");
  std::string plain = t.write("plain", "#!/bin/sh\n");  // no execute bit
  struct Case {
    std::string program;
    std::string workDir;
    bool ok;
  } cases[] = {
      {"/bin/sh", t.file("work"), true},
      {t.file("missing-program"), "", false},
      {plain, "", false},
      {t.file("work"), "", false},  // a folder
      {"/bin/sh", t.file("no-such-folder"), false},
  };
  for (const Case& c : cases) {
    std::string out = t.file("pwd.txt");
    std::remove(out.c_str());
    Status s = startDetached(c.program, {"-c", "pwd > '" + out + "'"}, c.workDir);
    EXPECT_EQ(bool(s), c.ok) << c.program << " in " << c.workDir;
    if (!s) {
      EXPECT_FALSE(s.error().text.empty());
      continue;
    }
    auto where = waitForLine(out);
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, c.workDir + "\n");
  }
}

TEST(StartDetached, NoTaskToReapTheChildIsAnErrorAndStartsNothing) {
  TempDir t;
  ProcResult r = runProgram(selfExe(), {"--child", "detach-cramped", t.file("child.pid")}, {}, "", 20);
  ASSERT_NE(r.exitCode, 3) << "could not set up the cramped process";
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // not a crash, not a start
  EXPECT_TRUE(contains(r.out, "can't start /bin/sh: no task to wait for it (")) << r.out;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(t.file("child.pid"))) << "a child ran although the start was refused";
}

TEST(WaitPidExit, TrueSoonAfterTheProcessEnds) {
  TempDir t;
  long pid = startShell(t, "exec /bin/sleep 1");
  ASSERT_GT(pid, 0);
  auto begun = Clock::now();
  EXPECT_TRUE(waitPidExit(pid, 5s));
  double took = secondsSince(begun);
  EXPECT_GT(took, 0.5);
  EXPECT_LT(took, 1.2 + 0.5);  // one 200 ms poll after the end, plus slack for a busy machine
}

TEST(WaitPidExit, FalseAfterTheTimeOutForARunningProcess) {
  TempDir t;
  long pid = startShell(t, "exec /bin/sleep 30");
  ASSERT_GT(pid, 0);
  auto begun = Clock::now();
  EXPECT_FALSE(waitPidExit(pid, 1s));
  double took = secondsSince(begun);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.2 + 0.5);
  // A time-out of zero checks once.
  begun = Clock::now();
  EXPECT_FALSE(waitPidExit(pid, 0ms));
  EXPECT_LT(secondsSince(begun), 0.1);
  killPid(pid);
}

TEST(WaitPidExit, NoSuchProcessCountsAsGoneAtOnce) {
  long pidMax = std::stol(readText("/proc/sys/kernel/pid_max").value_or("4194304"));
  for (long pid : {pidMax + 1, 0L, -5L}) {
    auto begun = Clock::now();
    EXPECT_TRUE(waitPidExit(pid, 3s)) << pid;
    EXPECT_LT(secondsSince(begun), 0.1) << pid;
  }
}

TEST(KillPid, SigkillAfterAboutThreeSecondsForAProcessThatIgnoresSigterm) {
  TempDir t;
  long pid = startShell(t, "trap '' TERM; exec /bin/sleep 30");
  ASSERT_GT(pid, 0);
  auto begun = Clock::now();
  killPid(pid);
  double took = secondsSince(begun);
  EXPECT_GE(took, 2.8);
  EXPECT_LT(took, 3.0 + 1.5);
  EXPECT_TRUE(waitPidExit(pid, 2s)) << "still running after SIGKILL";
}

TEST(KillPid, ReturnsOnceAProcessEndsOnSigterm) {
  TempDir t;
  long pid = startShell(t, "exec /bin/sleep 30");
  ASSERT_GT(pid, 0);
  auto begun = Clock::now();
  killPid(pid);
  EXPECT_LT(secondsSince(begun), 1.0);
  EXPECT_TRUE(waitPidExit(pid, 0ms));

  long pidMax = std::stol(readText("/proc/sys/kernel/pid_max").value_or("4194304"));
  begun = Clock::now();
  killPid(pidMax + 1);
  EXPECT_LT(secondsSince(begun), 0.1);
}

// Process numbers come round again: the number of a process that ended on SIGTERM may be a
// new process's a moment later, and the SIGKILL meant for the old one must not reach it.
TEST(KillPid, NeverReachesTheProcessThatTookTheNumberOver) {
  ProcResult r = runProgram(selfExe(), {"--child", "kill-recycled"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "spared\n");
}

// A program run with a time limit (the updater's try of a new launcher) ends with everything
// it started: one that leaves a process behind after its answer, and one that answers and
// then hangs until its time is up.
TEST(RunWithTimeLimit, EndsWhatTheProgramStarted) {
  TempDir t;
  struct Case {
    std::string name, script;
    bool timedOut;
  } cases[] = {
      {"leaves one behind", "sleep 600 >/dev/null 2>&1 & echo $! > '" + t.file("pid") + "'\necho ok\n", false},
      {"hangs after its answer", "sleep 600 & echo $! > '" + t.file("pid") + "'\necho ok\nwait\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prog = t.write(c.name + ".sh", "#!/bin/sh\n" + c.script);
    chmod(prog.c_str(), 0755);
    auto r = runWithTimeLimit(prog, {}, std::chrono::milliseconds(c.timedOut ? 500 : 20000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->timedOut, c.timedOut);
    EXPECT_EQ(r->output, "ok\n");
    pid_t left = pid_t(std::stol(readFile(t.file("pid")).value_or("0")));
    ASSERT_GT(left, 0);
    // Ended, and (a child of the program, not of this test) reaped by the system at once.
    EXPECT_TRUE(waitPidExit(left, std::chrono::seconds(5)));
    std::filesystem::remove(t.file("pid"));
  }
}
