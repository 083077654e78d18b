// Running a program with input and a time limit (secret-tool may wait for a keyring prompt
// that never comes; a new launcher is tried before an update installs it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/unix_util.hpp"

namespace {
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// A write to a pipe whose reader is gone must not end this process with SIGPIPE: the
// signal is blocked on this thread while writing and a pending one is taken away.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}
}  // namespace

Result<TimedOutput> runTimed(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input, std::chrono::milliseconds timeout) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errnoError(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::unexpected(errnoError(errno));
  }
  SpawnIO io;
  io.stdinFd = in[0];
  io.stdoutFd = out[1];
  io.newSession = true;  // a group of its own: what it starts ends with it
  auto pid = spawnChild(program, args, "", io);
  close(in[0]);
  close(out[1]);
  if (!pid) {
    close(in[1]);
    close(out[0]);
    return std::unexpected(pid.error());
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + timeout;
  TimedOutput r;
  size_t sent = 0;
  int inFd = in[1], outFd = out[0];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  while (outFd >= 0 && !r.timedOut) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int rc = poll(fds, nfds_t(n), msLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      r.timedOut = rc == 0;
      break;
    }
    if (inFd >= 0 && fds[1].revents) {
      ssize_t w = writeNoSigpipe(inFd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += size_t(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(inFd);  // the end of the input
        inFd = -1;
      }
    }
    if (fds[0].revents) {
      char buf[4096];
      ssize_t got = read(outFd, buf, sizeof buf);
      if (got > 0)
        r.output.append(buf, size_t(got));
      else if (got == 0 || errno != EINTR) {
        close(outFd);
        outFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  // The output is closed; the program gets what is left of its time to end. Once it has ended
  // (or is ended), whatever else of its group still runs is ended too, while the program is
  // not yet reaped: its id, the group's, cannot name another process meanwhile.
  pid_t child = pid_t(*pid);
  for (;;) {
    siginfo_t info{};
    int w = waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == child) break;
    if (w < 0 && errno != EINTR) break;
    if (r.timedOut || msLeft(deadline) == 0) {
      r.timedOut = true;
      kill(child, SIGKILL);
      while (waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!r.timedOut) {
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + r.signal;
  }
  return r;
}

Result<ProgramRun> runWithTimeLimit(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  auto r = runTimed(program, args, "", limit);
  if (!r) return std::unexpected(r.error());
  ProgramRun run;
  run.timedOut = r->timedOut;
  run.signal = r->signal;
  run.exitCode = r->signal ? -1 : r->exitCode;
  run.output = std::move(r->output);
  return run;
}
