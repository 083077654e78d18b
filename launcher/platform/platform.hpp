#pragma once
// The contract between the shared code and the operating system: the operations several
// features share. Portable code includes no operating-system header; it calls these
// operations, and each build links exactly one side: platform/linux or platform/windows.
// A feature's own operating-system halves live beside it (<name>_linux.cpp, <name>_windows.cpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

// A located browser (made by findBrowser, owned by the caller).
struct foundBrowser {
  std::string Name;              // as asked for: brave, chrome, edge, chromium, firefox
  std::string Exe;               // the program to start
  std::vector<std::string> Pre;  // arguments before all others ("run", flatpak id)
  bool AppMode = false;          // accepts --app=<url>
  std::string Note;              // for the log: "(Flatpak)" or empty
};

using Pid = long long;

// An open, locked file; closed by unlockFile.
struct LockedFile {
  intptr_t handle = -1;
};

// ---- processes ----
// Starts the child detached (own session, no terminal, standard streams on the null
// device) and returns once it started; the child is reaped in the background.
Status startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workDir);
// Listening sockets handed on to a program this one starts (a server's to its updater, the
// updater's to the server it starts), so that the port stays held from one to the other.
// The numbers under which the child has them, in order.
std::vector<intptr_t> socketsInChild(const std::vector<intptr_t>& sockets);
// startDetached that also hands the child the sockets (open in it under socketsInChild's
// numbers, not inherited by its own children) and sets the variables in its environment
// alone. Gives the child's process id.
Result<Pid> startDetachedWith(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                         const std::vector<intptr_t>& sockets,
                         const std::vector<std::pair<std::string, std::string>>& env);
// A browser started as startDetached starts it (Windows: as launchBrowser), watched while
// the caller waits for its window: whether it has ended, with which code, and the start of
// what it wrote to its standard error (Linux: kept in an unnamed temporary file, gone with the
// browser; Windows: none). The browser runs on as before when the watch goes.
class WatchedProgram {
 public:
  virtual ~WatchedProgram() = default;
  virtual std::optional<int> exitCode() const = 0;  // none while it runs, or when it can't be told
  virtual std::string errorOutput() const = 0;      // at most the first 64 KiB
};
Result<std::unique_ptr<WatchedProgram>> startBrowserWatched(const std::string& program,
                                                             const std::vector<std::string>& args);
bool waitPidExit(Pid pid, std::chrono::milliseconds timeout);  // true when the process is gone
void killPid(Pid pid);                                          // TERM, up to 3 s, then KILL
Pid currentPid();
// Removes a variable from this process's environment (call it before other threads run).
void unsetEnv(const std::string& name);
// A program run to its end with its standard output collected (standard input and error on
// the null device); ended when it still runs after `limit`.
struct ProgramRun {
  bool timedOut = false;
  int exitCode = -1;  // when it ended by itself
  int signal = 0;     // the signal that ended it (not on Windows)
  std::string output;
};
Result<ProgramRun> runWithTimeLimit(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);
// Ends this process with the code after flushing the standard streams, without the exit-time
// clean-up (static destructors, library unloading) that would run beside a thread that can't
// be stopped.
[[noreturn]] void endProcessNow(int code);
// The arguments after the program name of a running process; none when it cannot be read
// (no such process, an ended one, an id outside the system's range).
std::optional<std::vector<std::string>> processArguments(Pid pid);
// The program file and the working folder of a running process (Windows: no working folder);
// none when they cannot be read.
std::optional<std::string> processExecutable(Pid pid);
std::optional<std::string> processWorkDir(Pid pid);
Result<std::string> executablePath();  // the running program's path, links unresolved
// Runs the program in this process's place with these arguments (Linux: the process becomes
// it and keeps its id; Windows: it is started as startDetached starts a program, in the
// working folder, handedOver runs with its id, and this process ends with code 0). Returns
// only when that failed.
Status restartAs(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                 const std::function<void(Pid)>& handedOver = {});

// ---- network ----
// True when the peer of this accepted loopback TCP socket is held open by a process of the
// operating-system user running this process. Where that cannot be found out (the peer has
// closed, its owner is unknown): false, except where Windows names no owner of this server's
// own open end of the connection (Wine): true, and `note` hears of that once with a line for
// the log.
bool peerSameUser(intptr_t nativeSocket, const std::function<void(const std::string&)>& note = {});
// The server end of a loopback connection that this process has just made (`nativeSocket`,
// connected, nothing sent on it yet): true only when a process of this user holds that end.
// The end may still wait in the server's accept queue; the check waits up to `wait` for the
// server to take it. Another user's end, one that no process takes within `wait`, or a
// look-up that fails: false. Where the system names no owners of connections at all, true,
// as peerSameUser does there.
bool serverSameUser(intptr_t nativeSocket, std::chrono::milliseconds wait);
// Raises this process's soft limit of open files (sockets included) to its hard limit; the
// limit now in force (SIZE_MAX where the system sets none that matters here).
size_t raiseOpenFileLimit();
// Loads the system libraries that accepting a connection and checking its peer need, so that
// the first request does not wait for them; the accepting I/O thread calls it as it starts
// (Windows loads them on first use; nothing to load on Linux).
void preloadConnectionLibraries();
// Keeps a socket of this process from being inherited by the programs it starts (Windows
// makes sockets inheritable, and Asio opens them without close-on-exec on Linux).
void keepSocketFromChildren(intptr_t nativeSocket);
// Whether a socket number that this process's starter named is a listening TCP socket on the
// loopback address ("127.0.0.1" or "::1") and port: a number may name anything.
bool listensOn(intptr_t nativeSocket, const std::string& address, int port);
void closeSocket(intptr_t nativeSocket);
// Accepts the connections of a listening socket that an earlier process tied to its own
// completion port: Windows ties a socket to one only, so this process's cannot take it. A
// thread of its own takes each connection and hands it to `accepted`; stop() ends that
// thread and closes the listener. Linux has no such limit, and no such thread (an error).
class AcceptThread {
 public:
  virtual ~AcceptThread() = default;
  virtual void stop() = 0;
};
Result<std::unique_ptr<AcceptThread>> acceptOnThread(intptr_t listener, std::function<void(intptr_t)> accepted);

// ---- locks ----
struct LockAttempt {
  std::optional<LockedFile> file;  // set when this process now holds the lock
  bool acquired = false;
  std::optional<Error> error;  // set for failures other than "held by another process"
};
// Opens (creating it when missing) and locks a regular file; a link or a special file at the
// path is refused, without waiting on it.
LockAttempt lockFile(const std::string& path);
void unlockFile(LockedFile file);
// Makes a new folder (mode 0700) holding the file `lockName`, locked by this process: the file
// has that name only once it is locked, so a folder whose lock can be taken is held by no one.
Result<LockedFile> makeLockedFolder(const std::string& folder, const std::string& lockName);
// Takes the lock of a folder that makeLockedFolder made, to remove what a process that ended
// left there. Not acquired (and no error) for a folder that is a link or another user's, or
// that holds no lock file.
LockAttempt lockMadeFolder(const std::string& folder, const std::string& lockName);
// Replaces the content of a locked file: truncate, write at offset 0; with sync also flush
// it to disk.
Status rewriteLockedFile(LockedFile file, const std::string& bytes, bool sync = true);
Status syncLockedFile(LockedFile file);

// ---- files ----
// Creates or truncates the file with the mode (applied also to an existing file), writes
// the bytes and, with sync, flushes them to disk before returning.
Status writeFileMode(const std::string& path, const std::string& bytes, unsigned mode, bool sync);
// Writes the bytes over the start of an existing regular file that is at least as long, in
// place, and flushes them to disk: it takes no new room, so a full disk does not stop it.
Status overwriteFile(const std::string& path, const std::string& bytes);
// Whether a file or folder is marked so that even its owner cannot replace, rename or remove
// it (Linux: the immutable or append-only attribute); false where it cannot be told.
bool markedUnchangeable(const std::string& path);
// What is at a path, links not followed, from one look at it where the system allows (Linux:
// one statx where the file system reports the marks): its kind, a regular file's size, and
// whether it is marked unchangeable as markedUnchangeable tells (a link never is). An entry
// that cannot be looked at counts as missing.
struct EntryFacts {
  enum class Kind { missing, file, folder, link, other } kind = Kind::missing;
  uint64_t size = 0;
  bool unchangeable = false;
};
EntryFacts entryFacts(const std::string& path);
// Creates the file anew for a write through a temporary name: whatever is at the path is
// removed first (a link itself, never its target), then the file is created exclusively
// without following links, so a planted link cannot redirect the write. Error texts name
// the operation, the path and the reason.
Status writeNewFile(const std::string& path, const std::string& bytes, unsigned mode, bool sync);
// The whole content of a regular file (links followed); anything else (a folder, a named
// pipe, a device) is refused without waiting on it, and so is a file of more than `limit`
// bytes (without reading it).
Result<std::string> readRegularFile(const std::string& path, size_t limit = SIZE_MAX);
// The same for a file too large to hold: its bytes go to sink piece by piece; a sink error
// ends the read with that error.
Status streamRegularFile(const std::string& path, const std::function<Status(const char*, size_t)>& sink);
Status appendFileMode(const std::string& path, const std::string& bytes, unsigned mode);
Status syncDir(const std::string& path);
Status makeDirMode(const std::string& path, unsigned mode);  // with parents; mode on the folders made
// A file written from scratch: whatever is at the path is removed first and the file is
// created exclusively, so a symbolic link put there is never written through.
struct NewFile {
  intptr_t handle = -1;
};
Result<NewFile> createNewFile(const std::string& path, unsigned mode);
Status writeNewFile(NewFile f, const char* data, size_t n);
// Starts writing [offset, offset+length) to the disk without waiting, so that a later flush
// has less left to do; a hint only (nothing on systems without it).
void startWriteBack(NewFile f, uint64_t offset, uint64_t length);
Status closeNewFile(NewFile f, bool sync);  // with sync the bytes reach the disk first; always closes
// Moves a file over another in one step (the target is never missing in between on Linux).
Status renameOver(const std::string& from, const std::string& to);
// Keeps an existing file's content alive while a rename replaces it, so that its blocks are
// freed when this goes rather than inside the rename (tens of milliseconds for a large file,
// more on a disk that is told of every freed block). Holds nothing for a missing or
// non-regular file, nor on Windows, where an open file would make the rename fail.
class HeldContent {
 public:
  HeldContent() = default;
  explicit HeldContent(const std::string& path);
  ~HeldContent();
  HeldContent(HeldContent&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  HeldContent& operator=(HeldContent&& o) noexcept {
    std::swap(handle_, o.handle_);
    return *this;
  }
  bool holds() const { return handle_ >= 0; }

 private:
  intptr_t handle_ = -1;
};
std::string homeDir();                                       // empty when unknown
std::string tempDir();
// The file system a path lies on (the path must exist): a name that is the same for two
// paths exactly when they share one, and the bytes this process may still write there.
struct DiskRoom {
  std::string fileSystem;
  uint64_t available = 0;
};
Result<DiskRoom> diskRoom(const std::string& path);

// ---- dialogs ----
// Whether there is a screen to show windows and dialogs on (Linux: DISPLAY or WAYLAND_DISPLAY
// is set; Windows: always).
bool hasDisplay();
// A message that no dialog can show goes to standard error instead (toTerminal).
void messageBox(const std::string& title, const std::string& text, bool warning);
void messageBoxNoWait(const std::string& title, const std::string& text, bool warning);
// The message of a dialog that could not be shown, on standard error, for a terminal (or
// whoever started the program with its streams) that may be watching.
void toTerminal(const std::string& text);
bool askBox(const std::string& title, const std::string& text, const std::string& okLabel,
            const std::string& cancelLabel);
struct PickedFolder {
  std::string folder;  // empty with no error: cancelled
  std::optional<Error> error;
};
PickedFolder pickFolder(const std::string& windowTitle, const std::string& startFolder);
void openFolder(const std::string& folder);

// ---- browsers and windows ----
// Opens the URL in the desktop's default browser; an error when nothing could be started, or
// (Linux) when the opener soon ended with an error.
Status openDefault(const std::string& url);
std::optional<foundBrowser> findBrowser(const std::string& name);
bool focusAppWindow(const std::vector<std::string>& titleFragments);
// The same, but only a window that `ids` holds (window ids as listWindows or topWindows give
// them, the latter cut to 32 bits) may be raised.
bool focusAppWindowAmong(const std::vector<std::string>& titleFragments, const std::set<uint32_t>& ids);

// ---- secrets ----
struct ProtectSaved {
  std::string where;
  std::optional<Error> error;
};
ProtectSaved protectSave(const std::string& path, const std::string& account, const std::string& text);
Result<std::string> protectLoad(const std::string& path, const std::string& account);

#ifndef _WIN32
// ---- Linux only ----
std::string lookPathAny(const std::vector<std::string>& names);  // first runnable program, or empty
std::map<uint32_t, std::string> listWindows();                   // top-level window ids to titles
// The answer to a question that must be seen to count as yes; none when no dialog could
// show it (no screen, no dialog program, only notifications).
std::optional<bool> askConsent(const std::string& title, const std::string& text, const std::string& okLabel,
                               const std::string& cancelLabel);
void protectClear(const std::string& path, const std::string& account);
// Whether the secret file holds a keyring marker: the secret itself is then in the
// protected store, not in the file.
bool protectHeldByStore(const std::string& path);
// Brings everything written to the files and folders named to the disk: one flush of each
// file system they lie on, far quicker than a flush of each of thousands of files.
Status syncFileSystems(const std::vector<std::string>& paths);
#else
// ---- Windows only ----
void attachConsole();
std::map<uintptr_t, std::string> topWindows();
Status launchBrowser(const std::string& program, const std::vector<std::string>& args);
bool focusAppWindowForce(const std::vector<std::string>& titleFragments);
#endif
