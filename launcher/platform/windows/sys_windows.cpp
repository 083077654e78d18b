// Processes, locks and files on Windows. Paths and
// texts are UTF-8 on the shared side and UTF-16 at every Win32 call (utf16.hpp).
//
// POSIX modes have no Windows meaning: files and folders get the access rules inherited
// from their folder, so the mode arguments are accepted and ignored.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/process_check_windows.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

std::string winMessage(DWORD code) { return winErrorText(code); }

std::unexpected<Error> lastError(const std::string& what) {
  DWORD code = GetLastError();
  return std::unexpected(Error{what.empty() ? winMessage(code) : what + ": " + winMessage(code)});
}

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

std::string systemRoot() {
  std::string root = envVar(L"SystemRoot");
  if (root.empty()) {
    wchar_t buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) root = narrow(std::wstring_view(buf, n));
  }
  return root;
}

std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::string>>& vars) {
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring entry(e);
      bool replaced = false;
      for (const auto& [name, value] : vars)
        replaced |= entry.size() > name.size() && entry[name.size()] == L'=' &&
                    CompareStringOrdinal(entry.c_str(), int(name.size()), name.c_str(), int(name.size()), TRUE) == CSTR_EQUAL;
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : vars) block += name + L"=" + widen(value) + L'\0';
  block += L'\0';
  return block;
}

namespace {
Status writeAll(HANDLE h, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return lastError("");
    done += n;
  }
  return {};
}

bool isDir(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The lock covers the single byte at 4 GiB, beyond any content of the file: Windows
// byte-range locks keep other processes from reading the locked range only, so the record
// at the start of the file stays readable while the lock is held.
OVERLAPPED lockRange() {
  OVERLAPPED ov{};
  ov.Offset = 0;
  ov.OffsetHigh = 1;
  return ov;
}

// One attempt of startDetached with the given creation flags. The null device is the
// child's standard input, output and error; the handle list keeps the child from
// inheriting any other handle of this process (a lock file above all).
Status createDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                      DWORD flags, Pid* started = nullptr, const std::vector<intptr_t>& sockets = {},
                      wchar_t* environment = nullptr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul) return lastError("open NUL");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul.h;
  // Should the system refuse the list, the child inherits every inheritable handle of this
  // process: this one, the pipe ends of a folder chooser being started at that moment and
  // whatever else was opened inheritable (this program's sockets are not).
  std::vector<HANDLE> handles{nul.h};
  // Handed sockets: inheritable only while the child starts (the list names them alone).
  for (intptr_t sock : sockets) {
    handles.push_back(reinterpret_cast<HANDLE>(sock));
    SetHandleInformation(handles.back(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  struct Uninherit {
    const std::vector<intptr_t>& sockets;
    ~Uninherit() {
      for (intptr_t sock : sockets) keepSocketFromChildren(sock);
    }
  } uninherit{sockets};
  ChildHandles inherit(handles);
  flags |= inherit.attach(si);

  // A program given with a folder is started as that file; a bare name is searched for
  // by CreateProcess (program folder, system folders, PATH; ".exe" added).
  bool hasDir = program.find_first_of("\\/") != std::string::npos;
  std::wstring app = widen(program);
  std::wstring cmd = widen(windowsCommandLine(program, args));
  std::wstring dir = widen(workDir);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(hasDir ? app.c_str() : nullptr, cmd.data(), nullptr, nullptr, TRUE,
                           flags | CREATE_UNICODE_ENVIRONMENT, environment, dir.empty() ? nullptr : dir.c_str(),
                           &si.StartupInfo, &pi);
  if (!ok) return lastError("start " + program);
  if (started) *started = Pid(pi.dwProcessId);
  // Nobody waits for the child: release its handles at once.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// No console window, its own process group (no Ctrl+C from our console) and, where the job
// we run in allows it, outside that job so that the child outlives us. A job that forbids
// breaking away makes the first attempt fail: then it is started inside the job.
Status startDetachedAs(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                       Pid* started) {
  const DWORD base = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  if (createDetached(program, args, workDir, base | CREATE_BREAKAWAY_FROM_JOB, started)) return {};
  return createDetached(program, args, workDir, base, started);
}

// Process ids are DWORDs; anything else names no process.
bool validPid(Pid pid) { return pid > 0 && pid <= Pid(MAXDWORD); }
}  // namespace

// ---- processes ----

Status startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
  return startDetachedAs(program, args, workDir, nullptr);
}

void unsetEnv(const std::string& name) {
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  (void)_putenv_s(name.c_str(), "");
}

// Inherited handles keep their values in the child.
std::vector<intptr_t> socketsInChild(const std::vector<intptr_t>& sockets) { return sockets; }

Result<Pid> startDetachedWith(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir, const std::vector<intptr_t>& sockets,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::wstring, std::string>> vars;
  for (const auto& [name, value] : env) vars.emplace_back(widen(name), value);
  std::wstring block = environmentWith(vars);
  const DWORD base = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  Pid pid = 0;
  Status s = createDetached(program, args, workDir, base | CREATE_BREAKAWAY_FROM_JOB, &pid, sockets, block.data());
  if (!s) s = createDetached(program, args, workDir, base, &pid, sockets, block.data());
  if (!s) return std::unexpected(s.error());
  return pid;
}

bool waitPidExit(Pid pid, std::chrono::milliseconds timeout) {
  if (!validPid(pid)) return true;
  // A process that cannot be opened (gone, or no access) counts as gone.
  Handle h(OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid)));
  if (!h) return true;
  long long ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  return WaitForSingleObject(h.h, DWORD(ms)) == WAIT_OBJECT_0;
}

void killPid(Pid pid) {
  // Windows has no polite termination request for an arbitrary process: end it at once.
  if (!validPid(pid)) return;
  Handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid)));
  if (!h) return;
  TerminateProcess(h.h, 1);
  WaitForSingleObject(h.h, 5000);
}

Pid currentPid() { return Pid(GetCurrentProcessId()); }

Result<std::pair<HANDLE, HANDLE>> startPiped(const std::wstring& program, const std::string& commandLine,
                                             wchar_t* environment, HANDLE job) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return lastError("pipe");
  Handle r(readEnd), w(writeEnd);
  SetHandleInformation(r.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         0, nullptr));
  if (!nul) return lastError("open NUL");
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdError = nul.h;
  si.StartupInfo.hStdOutput = w.h;
  // Only these two: another child's write end held by this one would keep that child's
  // reader from ending.
  ChildHandles inherit({w.h, nul.h});
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | inherit.attach(si) | (job ? CREATE_SUSPENDED : 0);
  std::wstring cmd = widen(commandLine);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, environment, nullptr,
                      &si.StartupInfo, &pi))
    return lastError("start " + narrow(program));
  if (job) {
    (void)AssignProcessToJobObject(job, pi.hProcess);  // a system without nested jobs: the program alone
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  return std::make_pair(pi.hProcess, r.release());  // the child holds the only write end now
}

Result<ProgramRun> runWithTimeLimit(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  // Everything the program starts belongs to its job, which ends with this call.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  auto started = startPiped(widen(program), windowsCommandLine(program, args), nullptr, job.h);
  if (!started) return std::unexpected(started.error());
  Handle process(started->first), r(started->second);
  struct EndJob {
    HANDLE h;
    ~EndJob() {
      if (h) TerminateJobObject(h, 1);
    }
  } endJob{job.h};
  // The pipe is read as it fills, without blocking, so the time limit holds even for a
  // program that never writes.
  ProgramRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto drain = [&] {
    DWORD avail = 0, n = 0;
    char buf[4096];
    while (PeekNamedPipe(r.h, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(r.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) && n > 0)
      if (run.output.size() < 65536) run.output.append(buf, n);
  };
  for (;;) {
    bool ended = WaitForSingleObject(process.h, 10) == WAIT_OBJECT_0;
    drain();
    if (ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(process.h, 1);
      WaitForSingleObject(process.h, 5000);
      run.timedOut = true;
      return run;
    }
  }
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  run.exitCode = int(code);
  return run;
}

void endProcessNow(int code) {
  std::fflush(nullptr);
  // ExitProcess would run the libraries' detach code after ending the other threads, one of
  // which may hold a lock that code takes.
  TerminateProcess(GetCurrentProcess(), UINT(code));
  std::abort();  // not reached
}

Status restartAs(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                 const std::function<void(Pid)>& handedOver) {
  // A running program cannot become another one here: the other is started, and this ends.
  Pid started = 0;
  if (Status s = startDetachedAs(program, args, workDir, &started); !s) return s;
  if (handedOver) handedOver(started);
  endProcessNow(0);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return lastError("");
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() >= 32768) return fail("the program's path is too long");
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

// ---- locks ----

namespace {
// Locks the opened file, or closes it.
LockAttempt lockOpened(HANDLE h, const std::string& path) {
  LockAttempt r;
  OVERLAPPED ov = lockRange();
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    r.file = LockedFile{reinterpret_cast<intptr_t>(h)};
    r.acquired = true;
    return r;
  }
  DWORD err = GetLastError();
  CloseHandle(h);
  // ERROR_LOCK_VIOLATION (or ERROR_IO_PENDING on an asynchronous handle): held elsewhere.
  if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) r.error = Error{"lock " + path + ": " + winMessage(err)};
  return r;
}

HANDLE openLockFile(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

LockAttempt lockFile(const std::string& path) {
  HANDLE h = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    LockAttempt r;
    r.error = lastError("open " + path).error();
    return r;
  }
  return lockOpened(h, path);
}

Result<LockedFile> makeLockedFolder(const std::string& folder, const std::string& lockName) {
  if (!CreateDirectoryW(widen(folder).c_str(), nullptr)) return lastError("make " + folder);
  // Locked under a name of its own first: under lockName the file is never seen unlocked.
  const std::string draft = joinPath(folder, lockName + ".new"), path = joinPath(folder, lockName);
  HANDLE h = openLockFile(draft, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + draft);
  LockAttempt held = lockOpened(h, draft);
  if (!held.acquired) return std::unexpected(held.error.value_or(Error{"lock " + draft + ": held elsewhere"}));
  if (!MoveFileExW(widen(draft).c_str(), widen(path).c_str(), 0)) {
    auto e = lastError("rename " + draft);
    unlockFile(*held.file);
    return e;
  }
  return *held.file;
}

// The temporary folder is the user's own on Windows: no other user's folders are found there.
LockAttempt lockMadeFolder(const std::string& folder, const std::string& lockName) {
  if (!isDir(widen(folder))) return {};
  const std::string path = joinPath(folder, lockName);
  HANDLE h = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return {};
  return lockOpened(h, path);
}

void unlockFile(LockedFile file) {
  if (file.handle == -1 || file.handle == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(file.handle);
  OVERLAPPED ov = lockRange();
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
}

Status syncLockedFile(LockedFile file) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle))) return lastError("");
  return {};
}

Status rewriteLockedFile(LockedFile file, const std::string& bytes, bool sync) {
  HANDLE h = reinterpret_cast<HANDLE>(file.handle);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return lastError("");
  if (Status s = writeAll(h, bytes); !s) return s;
  return sync ? syncLockedFile(file) : Status{};
}

// ---- files ----

Status writeFileMode(const std::string& path, const std::string& bytes, unsigned /*mode*/, bool sync) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  Status s = writeAll(h.h, bytes);
  if (s && sync && !FlushFileBuffers(h.h)) s = lastError("");
  if (!CloseHandle(h.release()) && s) s = lastError("");
  return s;
}

Status overwriteFile(const std::string& path, const std::string& bytes) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  LARGE_INTEGER size{};
  if (GetFileType(h.h) != FILE_TYPE_DISK || !GetFileSizeEx(h.h, &size) || uint64_t(size.QuadPart) < bytes.size())
    return fail("write " + path + ": not a regular file of that size");
  Status s = writeAll(h.h, bytes);
  if (s && !FlushFileBuffers(h.h)) s = lastError("");
  if (!CloseHandle(h.release()) && s) s = lastError("");
  return s;
}

// Windows' read-only attribute does not count: allowReplace takes it away.
bool markedUnchangeable(const std::string&) { return false; }

EntryFacts entryFacts(const std::string& path) {
  EntryFacts f;
  std::error_code ec;
  auto st = std::filesystem::symlink_status(fsPath(path), ec);
  using Kind = EntryFacts::Kind;
  if (ec || !std::filesystem::exists(st)) return f;
  f.kind = std::filesystem::is_symlink(st)     ? Kind::link
           : std::filesystem::is_directory(st) ? Kind::folder
           : std::filesystem::is_regular_file(st) ? Kind::file
                                                  : Kind::other;
  if (f.kind == Kind::file) f.size = std::filesystem::file_size(fsPath(path), ec);
  if (ec) f.size = 0;
  return f;
}

namespace {
// An open file on disk (no folder, pipe or device) and its size; the caller closes the handle.
// The standard information, unlike GetFileInformationByHandle, does not ask for the volume's
// serial number: under Wine that is a round trip to the mount manager for every file read.
Result<HANDLE> openRegular(const std::string& path, uint64_t& size) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  FILE_STANDARD_INFO info{};
  if (GetFileType(h.h) != FILE_TYPE_DISK || !GetFileInformationByHandleEx(h.h, FileStandardInfo, &info, sizeof info) ||
      info.Directory)
    return std::unexpected(Error{"read " + path + ": not a regular file"});
  size = uint64_t(info.EndOfFile.QuadPart);
  return h.release();
}
}  // namespace

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  uint64_t size = 0;
  auto opened = openRegular(path, size);
  if (!opened) return std::unexpected(opened.error());
  Handle h(*opened);
  const auto tooLarge = [&] {
    return std::unexpected(Error{"read " + path + ": larger than " + std::to_string(limit) + " bytes"});
  };
  if (size > limit) return tooLarge();
  std::string out(size_t(size), '\0');
  size_t done = 0;
  for (;;) {
    if (done > limit) return tooLarge();  // it grew while being read
    if (done == out.size()) out.resize(out.size() + 65536);
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(out.size() - done, 1u << 30));
    if (!ReadFile(h.h, out.data() + done, chunk, &n, nullptr)) return lastError("read " + path);
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

Status streamRegularFile(const std::string& path, const std::function<Status(const char*, size_t)>& sink) {
  uint64_t size = 0;
  auto opened = openRegular(path, size);
  if (!opened) return std::unexpected(opened.error());
  Handle h(*opened);
  ReadBuffer buf(size);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.h, buf.data.get(), DWORD(buf.size), &n, nullptr)) return lastError("read " + path);
    if (n == 0) return {};
    if (Status s = sink(buf.data.get(), n); !s) return s;
  }
}

Status appendFileMode(const std::string& path, const std::string& bytes, unsigned /*mode*/) {
  // Opened with append access only, so the system places every write at the end of the
  // file; with one WriteFile per call, lines of several processes never mix.
  Handle h(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  if (bytes.size() > MAXDWORD) return fail("append " + path + ": too much data for one write");
  DWORD n = 0;
  if (!WriteFile(h.h, bytes.data(), DWORD(bytes.size()), &n, nullptr)) return lastError("append " + path);
  if (n != bytes.size()) return fail("append " + path + ": short write");
  return {};
}

Status syncDir(const std::string& /*path*/) {
  // Windows cannot flush a folder: a folder handle refuses FlushFileBuffers, and NTFS
  // journals the rename itself. The file's own flush (writeFileMode with sync) is all
  // that can be done, so this succeeds without doing anything.
  return {};
}

Status makeDirMode(const std::string& path, unsigned mode) {
  std::string clean = cleanPath(path);
  std::wstring wide = widen(clean);
  if (isDir(wide)) return {};
  std::string parent = parentDir(clean);
  if (parent != clean) {
    if (Status s = makeDirMode(parent, mode); !s) return s;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDir(wide)) return {};
    SetLastError(err);
    return lastError("mkdir " + clean);
  }
  return {};
}

std::string homeDir() { return envVar(L"USERPROFILE"); }

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // GetTempPath (TMP, TEMP, USERPROFILE, else the Windows folder) ends in a separator.
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  return cleanPath(narrow(std::wstring_view(buf, n)));
}

Result<DiskRoom> diskRoom(const std::string& path) {
  std::wstring w = widen(path);
  wchar_t volume[MAX_PATH + 1];
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetVolumePathNameW(w.c_str(), volume, MAX_PATH + 1)) return lastError(path);
  if (!GetDiskFreeSpaceExW(w.c_str(), &available, &total, &free)) return lastError(path);
  std::wstring name(volume);
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return wchar_t(towlower(c)); });
  return DiskRoom{narrow(name), uint64_t(available.QuadPart)};
}

// ---- console ----

bool reopenStream(FILE* stream, const wchar_t* path, bool forWriting) {
  // freopen closes the stream before it opens the path: try the path first.
  Handle probe(CreateFileW(path, forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr));
  if (!probe) return false;
  FILE* f = nullptr;
  return _wfreopen_s(&f, path, forWriting ? L"w" : L"r", stream) == 0;
}

void attachConsole() {
  // The console of the program that started us, else a new one; its streams then become ours.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  if (reopenStream(stdout, L"CONOUT$", true)) reopenStream(stderr, L"CONOUT$", true);
  reopenStream(stdin, L"CONIN$", false);
}

// ---- process command lines ----

std::optional<std::vector<std::string>> processArguments(Pid pid) {
  if (!validPid(pid)) return std::nullopt;
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid)));
  if (!h || WaitForSingleObject(h.h, 0) == WAIT_OBJECT_0) return std::nullopt;  // gone or ended
  Handle reader(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, DWORD(pid)));
  if (!reader) return std::nullopt;
  std::optional<std::wstring> text = processCommandLine(reader.h);
  if (!text) return std::nullopt;
  return splitCommandLine(*text);
}

std::optional<std::string> processExecutable(Pid pid) {
  if (!validPid(pid)) return std::nullopt;
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
  if (!h) return std::nullopt;
  std::wstring buf(32768, L'\0');
  DWORD n = DWORD(buf.size());
  if (!QueryFullProcessImageNameW(h.h, 0, buf.data(), &n)) return std::nullopt;
  buf.resize(n);
  return narrow(buf);
}

std::optional<std::string> processWorkDir(Pid) { return std::nullopt; }

size_t raiseOpenFileLimit() { return SIZE_MAX; }  // sockets are not counted against a per-process limit here

void keepSocketFromChildren(intptr_t nativeSocket) {
  // Winsock makes sockets inheritable: a program started with inherited handles would hold
  // the server's listening and open sockets for as long as it runs.
  SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0);
}
