// Processes, locks and files on Linux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/unix_util.hpp"
#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

extern char** environ;

Error errnoError(int err) { return Error{std::strerror(err)}; }

Result<Pid> spawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                       const SpawnIO& io) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (io.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (io.stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
  if (io.stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_RDWR, 0);
  if (io.stderrToStdout && io.stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.stdoutFd, 2);
  else if (io.stderrFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.stderrFd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_RDWR, 0);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  // Handed sockets go to 3, 4, ... from copies above those numbers, so that no placing
  // overwrites a socket not yet placed.
  const int first = 3, handed = int(io.sockets.size());
  std::vector<int> copies;
  for (int fd : io.sockets) copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, first + handed));
  auto closeCopies = [&] {
    for (int c : copies)
      if (c >= 0) close(c);
  };
  if (std::find(copies.begin(), copies.end(), -1) != copies.end()) {
    int err = errno;
    closeCopies();
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return std::unexpected(Error{"handing on a socket to " + program + ": " + std::strerror(err)});
  }
  for (int i = 0; i < handed; ++i) posix_spawn_file_actions_adddup2(&fa, copies[size_t(i)], first + i);
  // The child gets nothing beyond its three streams (and the sockets handed to it). Boost.Asio
  // opens its sockets without close-on-exec, so a browser started by the server would
  // otherwise keep the listening port bound after the server ended, and a detached child
  // would hold its starter's pipes.
  posix_spawn_file_actions_addclosefrom_np(&fa, first + handed);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(io.env.begin(), io.env.end(), [&](const auto& kv) {
      return entry.size() > kv.first.size() && entry.substr(0, kv.first.size()) == kv.first && entry[kv.first.size()] == '=';
    });
    if (!replaced) envStore.emplace_back(entry);
  }
  for (const auto& [name, value] : io.env) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  char** childEnv = io.env.empty() ? environ : envp.data();
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), childEnv)
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), childEnv);
  closeCopies();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error{"fork/exec " + program + ": " + std::strerror(rc)});
  return Pid(pid);
}

Result<RunOutput> runAndWait(const std::string& program, const std::vector<std::string>& args, bool captureOutput,
                             bool withStderr) {
  int fds[2] = {-1, -1};
  if (captureOutput && pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errnoError(errno));
  SpawnIO io;
  io.stdoutFd = captureOutput ? fds[1] : -1;
  io.stderrToStdout = withStderr;
  auto pid = spawnChild(program, args, "", io);
  if (captureOutput) close(fds[1]);
  if (!pid) {
    if (captureOutput) close(fds[0]);
    return std::unexpected(pid.error());
  }
  RunOutput out;
  if (captureOutput) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close(fds[0]);
  }
  int status = 0;
  while (waitpid(pid_t(*pid), &status, 0) < 0 && errno == EINTR) {
  }
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return out;
}

namespace {
// Hands the child's pid (or -1 when it did not start) to the task that reaps it.
struct ReapSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<pid_t> pid;
  void give(pid_t p) {
    {
      std::lock_guard lock(mu);
      pid = p;
    }
    cv.notify_all();
  }
  pid_t take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pid.has_value(); });
    return *pid;
  }
};
}  // namespace

namespace {
// Starts the child in a session of its own; a task made before it reaps it and hands its
// wait status to `ended` (when given). When no task can be made, nothing is started and the
// caller learns why, instead of an exception after the child runs.
Result<Pid> spawnReaped(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                        SpawnIO io, std::function<void(int)> ended) {
  std::shared_ptr<ReapSlot> slot;
  try {
    slot = std::make_shared<ReapSlot>();
    std::thread([slot, ended = std::move(ended)] {
      pid_t p = slot->take();
      int status = 0;
      pid_t got = -1;
      while (p > 0 && (got = waitpid(p, &status, 0)) < 0 && errno == EINTR) {
      }
      if (p > 0 && got == p && ended) ended(status);
    }).detach();
  } catch (const std::exception& e) {
    return fail("can't start " + program + ": no task to wait for it (" + e.what() + ")");
  }
  io.newSession = true;
  auto pid = spawnChild(program, args, workDir, io);
  slot->give(pid ? pid_t(*pid) : -1);
  return pid;
}

// A file for a child's standard error that no one else can open: unnamed from the start
// where the file system allows, else removed at once.
int unnamedTempFile() {
  std::string dir = tempDir();
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = joinPath(dir, "browser-XXXXXX");
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

struct ExitSeen {
  std::mutex mu;
  std::optional<int> code;
};

class UnixWatched final : public WatchedProgram {
 public:
  UnixWatched(std::shared_ptr<ExitSeen> seen, int errFd) : seen_(std::move(seen)), fd_(errFd) {}
  ~UnixWatched() override {
    if (fd_ >= 0) close(fd_);
  }
  std::optional<int> exitCode() const override {
    std::lock_guard lock(seen_->mu);
    return seen_->code;
  }
  std::string errorOutput() const override {
    std::string out(64 * 1024, '\0');
    ssize_t n = fd_ >= 0 ? pread(fd_, out.data(), out.size(), 0) : -1;
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }

 private:
  std::shared_ptr<ExitSeen> seen_;
  int fd_;
};
}  // namespace

Result<Pid> startDetachedPid(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) {
  return spawnReaped(program, args, workDir, SpawnIO{}, {});
}

Result<std::unique_ptr<WatchedProgram>> startBrowserWatched(const std::string& program,
                                                             const std::vector<std::string>& args) {
  auto seen = std::make_shared<ExitSeen>();
  int errFd = unnamedTempFile();  // none: the null device, as for any detached child
  SpawnIO io;
  io.stderrFd = errFd;
  auto pid = spawnReaped(program, args, "", io, [seen](int status) {
    std::lock_guard lock(seen->mu);
    seen->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  });
  if (!pid) {
    if (errFd >= 0) close(errFd);
    return std::unexpected(pid.error());
  }
  return std::make_unique<UnixWatched>(seen, errFd);
}

Status startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
  auto pid = startDetachedPid(program, args, workDir);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

void unsetEnv(const std::string& name) { unsetenv(name.c_str()); }

std::vector<intptr_t> socketsInChild(const std::vector<intptr_t>& sockets) {
  std::vector<intptr_t> out;
  for (size_t i = 0; i < sockets.size(); ++i) out.push_back(intptr_t(3 + i));
  return out;
}

Result<Pid> startDetachedWith(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir, const std::vector<intptr_t>& sockets,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  SpawnIO io;
  for (intptr_t s : sockets) io.sockets.push_back(int(s));
  io.env = env;
  return spawnReaped(program, args, workDir, io, {});
}

namespace {
bool pidAlive(Pid pid) {
  if (!validPid(pid)) return false;
  return kill(pid_t(pid), 0) == 0;
}
}  // namespace

bool validPid(Pid pid) { return pid >= 1 && pid <= std::numeric_limits<pid_t>::max(); }

namespace {
// A descriptor of the process itself, not of its number: a signal sent or a wait made
// through it never reaches a process that took the number over once it ended (numbers come
// round again within minutes on a busy system). -1 when the process is gone (ESRCH) or the
// kernel has no such descriptors (anything else: the number itself is used then).
int openProcess(Pid pid) {
#ifdef SYS_pidfd_open
  return validPid(pid) ? int(syscall(SYS_pidfd_open, pid_t(pid), 0)) : (errno = ESRCH, -1);
#else
  errno = ENOSYS;
  return -1;
#endif
}

void signalProcess(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
#endif
}

// True when the process has ended (or ends within the time).
bool processEnded(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up: a wait never ends before its time.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, int(std::clamp<long long>(left.count(), 0, 60000)));
    if (n > 0) return true;
    if ((n < 0 && errno != EINTR) || left.count() <= 0) return false;
  }
}

bool waitPidNumberExit(Pid pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pidAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return !pidAlive(pid);
}
}  // namespace

bool waitPidExit(Pid pid, std::chrono::milliseconds timeout) {
  int fd = openProcess(pid);
  if (fd < 0) return errno == ESRCH || waitPidNumberExit(pid, timeout);
  bool ended = processEnded(fd, timeout);
  close(fd);
  return ended;
}

void killPid(Pid pid) {
  int fd = openProcess(pid);
  if (fd < 0 && (errno == ESRCH || !pidAlive(pid))) return;
  auto send = [&](int sig) {
    if (fd >= 0)
      signalProcess(fd, sig);
    else
      kill(pid_t(pid), sig);
  };
  send(SIGTERM);
  if (!(fd >= 0 ? processEnded(fd, std::chrono::seconds(3)) : waitPidNumberExit(pid, std::chrono::seconds(3))))
    send(SIGKILL);
  if (fd >= 0) close(fd);
}

Pid currentPid() { return Pid(getpid()); }

void endProcessNow(int code) {
  std::fflush(nullptr);
  _exit(code);
}

Status restartAs(const std::string& program, const std::vector<std::string>& args, const std::string&,
                 const std::function<void(Pid)>&) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The program starts with every signal let through, as a fresh start would.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  execv(program.c_str(), argv.data());
  return std::unexpected(errnoError(errno));
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error{ec.message()});
  return u8(p);
}

namespace {
// Lock files may lie where another user can put a link or a special file at their name: only
// a regular file is opened, never through a link, and without waiting (a named pipe, a terminal).
constexpr int kLockOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Locks the opened file, or closes it.
LockAttempt lockOpened(int fd, const std::string& path) {
  LockAttempt r;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    r.error = Error{"lock " + path + ": not a regular file"};
    return r;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    r.file = LockedFile{fd};
    r.acquired = true;
    return r;
  }
  int err = errno;
  close(fd);
  if (err != EWOULDBLOCK) r.error = errnoError(err);
  return r;
}
}  // namespace

LockAttempt lockFile(const std::string& path) {
  int fd = open(path.c_str(), kLockOpen | O_CREAT, 0644);
  if (fd < 0) {
    LockAttempt r;
    r.error = errnoError(errno);
    return r;
  }
  return lockOpened(fd, path);
}

Result<LockedFile> makeLockedFolder(const std::string& folder, const std::string& lockName) {
  if (mkdir(folder.c_str(), 0700) != 0) return std::unexpected(Error{"make " + folder + ": " + std::strerror(errno)});
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(Error{"open " + folder + ": " + std::strerror(errno)});
  // Locked under a name of its own first: under lockName the file is never seen unlocked.
  const std::string draft = lockName + ".new";
  int fd = openat(dir, draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && (flock(fd, LOCK_EX | LOCK_NB) != 0 || renameat(dir, draft.c_str(), dir, lockName.c_str()) != 0)) {
    err = errno;
    close(fd);
  }
  close(dir);
  if (err != 0) return std::unexpected(Error{"lock " + joinPath(folder, lockName) + ": " + std::strerror(err)});
  return LockedFile{fd};
}

LockAttempt lockMadeFolder(const std::string& folder, const std::string& lockName) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return {};
  // Another user's folder is not this user's to remove, however its lock stands.
  struct stat st {};
  int fd = fstat(dir, &st) == 0 && st.st_uid == geteuid() ? openat(dir, lockName.c_str(), kLockOpen) : -1;
  close(dir);
  if (fd < 0) return {};
  return lockOpened(fd, joinPath(folder, lockName));
}

void unlockFile(LockedFile file) {
  if (file.handle < 0) return;
  flock(int(file.handle), LOCK_UN);
  close(int(file.handle));
}

namespace {
Status writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError(errno));
    }
    done += size_t(n);
  }
  return {};
}
}  // namespace

Status syncLockedFile(LockedFile file) {
  if (fsync(int(file.handle)) != 0) return std::unexpected(errnoError(errno));
  return {};
}

Status rewriteLockedFile(LockedFile file, const std::string& bytes, bool sync) {
  int fd = int(file.handle);
  if (ftruncate(fd, 0) != 0) return std::unexpected(errnoError(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError(errno));
    }
    done += size_t(n);
  }
  return sync ? syncLockedFile(file) : Status{};
}

Status writeFileMode(const std::string& path, const std::string& bytes, unsigned mode, bool sync) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Error{"open " + path + ": " + std::strerror(errno)});
  fchmod(fd, mode);
  Status s = writeAll(fd, bytes);
  if (s && sync && fsync(fd) != 0) s = std::unexpected(errnoError(errno));
  if (close(fd) != 0 && s) s = std::unexpected(errnoError(errno));
  return s;
}

Status overwriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{"open " + path + ": " + std::strerror(errno)});
  struct stat st{};
  Status s;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < bytes.size())
    s = fail("write " + path + ": not a regular file of that size");
  for (size_t done = 0; s && done < bytes.size();) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) s = std::unexpected(errnoError(n < 0 ? errno : EIO));
    else done += size_t(n);
  }
  if (s && fsync(fd) != 0) s = std::unexpected(errnoError(errno));
  if (close(fd) != 0 && s) s = std::unexpected(errnoError(errno));
  return s;
}

bool markedUnchangeable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool marked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
  close(fd);
  return marked;
}

EntryFacts entryFacts(const std::string& path) {
  EntryFacts f;
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE, &sx) != 0) return f;
  mode_t type = sx.stx_mode & S_IFMT;
  using Kind = EntryFacts::Kind;
  f.kind = type == S_IFREG ? Kind::file : type == S_IFDIR ? Kind::folder : type == S_IFLNK ? Kind::link : Kind::other;
  if (f.kind == Kind::file) f.size = sx.stx_size;
  if (f.kind == Kind::link) return f;
  constexpr uint64_t marks = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  // A file system that does not report the marks here is asked as markedUnchangeable asks.
  f.unchangeable = (sx.stx_attributes_mask & marks) == marks ? (sx.stx_attributes & marks) != 0 : markedUnchangeable(path);
  return f;
}

namespace {
Error fileError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}
}  // namespace

namespace {
// An open regular file; O_NONBLOCK: opening a named pipe must not wait for a writer.
Result<int> openRegular(const std::string& path, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(Error{"read " + path + ": not a regular file"});
  }
  return fd;
}
}  // namespace

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  struct stat st {};
  auto opened = openRegular(path, st);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  auto tooLarge = [&] {
    close(fd);
    return std::unexpected(Error{"read " + path + ": larger than " + std::to_string(limit) + " bytes"});
  };
  if (uint64_t(st.st_size) > limit) return tooLarge();
  std::string out(size_t(st.st_size), '\0');
  size_t done = 0;
  for (;;) {
    if (done > limit) return tooLarge();  // it grew while being read
    if (done == out.size()) out.resize(out.size() + 65536);  // the file grew, or reports no size
    ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return std::unexpected(fileError("read", path, err));
    }
    if (n == 0) break;
    done += size_t(n);
  }
  close(fd);
  out.resize(done);
  return out;
}

Status streamRegularFile(const std::string& path, const std::function<Status(const char*, size_t)>& sink) {
  struct stat st {};
  auto opened = openRegular(path, st);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  ReadBuffer buf(uint64_t(std::max<off_t>(st.st_size, 0)));
  Status s;
  for (;;) {
    ssize_t n = read(fd, buf.data.get(), buf.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = std::unexpected(fileError("read", path, errno));
      break;
    }
    if (n == 0 || !(s = sink(buf.data.get(), size_t(n)))) break;
  }
  close(fd);
  return s;
}

Status appendFileMode(const std::string& path, const std::string& bytes, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoError(errno));
  // One write call, so that lines of several processes never mix.
  ssize_t n = write(fd, bytes.data(), bytes.size());
  int err = errno;
  close(fd);
  if (n < 0) return std::unexpected(errnoError(err));
  return {};
}

Status syncDir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError(errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return std::unexpected(errnoError(err));
  return {};
}

Status syncFileSystems(const std::vector<std::string>& paths) {
  std::set<dev_t> done;
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errnoError(errno));
    struct stat st {};
    int rc = fstat(fd, &st);
    if (rc == 0 && done.insert(st.st_dev).second) rc = syncfs(fd);  // reports write-back errors too
    int err = errno;
    close(fd);
    if (rc != 0) return std::unexpected(errnoError(err));
  }
  return {};
}

Status makeDirMode(const std::string& path, unsigned mode) {
  std::string clean = cleanPath(path);
  if (dirExistsUnix(clean)) return {};
  std::string parent = parentDir(clean);
  if (parent != clean) {
    if (Status s = makeDirMode(parent, mode); !s) return s;
  }
  if (mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(Error{"mkdir " + clean + ": " + std::strerror(errno)});
  return {};
}

bool dirExistsUnix(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDir() { return getEnv("HOME"); }

std::string tempDir() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Result<DiskRoom> diskRoom(const std::string& path) {
  struct stat st{};
  struct statvfs vfs{};
  if (stat(path.c_str(), &st) != 0 || statvfs(path.c_str(), &vfs) != 0)
    return fail(path + ": " + std::strerror(errno));
  // Root may also write into the blocks kept back for it.
  uint64_t blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return DiskRoom{std::to_string(uint64_t(st.st_dev)), blocks * uint64_t(vfs.f_frsize)};
}

std::optional<std::vector<std::string>> processArguments(Pid pid) {
  if (!validPid(pid)) return std::nullopt;
  // /proc files report the size 0: read until the end.
  int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string cmdline;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0)
      cmdline.append(buf, size_t(n));
    else if (errno != EINTR)
      break;
  }
  close(fd);
  // An ended process that is not reaped yet has an empty command line: it runs nothing.
  if (cmdline.empty()) return std::nullopt;
  std::vector<std::string> args = splitOn(cmdline, '\0');
  if (!args.empty() && args.back().empty()) args.pop_back();  // the closing NUL
  if (!args.empty()) args.erase(args.begin());
  return args;
}

namespace {
std::optional<std::string> procLink(Pid pid, const char* name) {
  if (!validPid(pid)) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
  if (ec) return std::nullopt;
  std::string text = u8(p);
  // A program file replaced since the start still names its old path.
  if (endsWith(text, " (deleted)")) text.resize(text.size() - 10);
  return text;
}
}  // namespace

std::optional<std::string> processExecutable(Pid pid) { return procLink(pid, "exe"); }
std::optional<std::string> processWorkDir(Pid pid) { return procLink(pid, "cwd"); }
