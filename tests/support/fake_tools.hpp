#pragma once
// Small stand-in desktop programs (shell scripts in a test's own folder, put on a PATH
// that holds nothing else) and ways to look at processes through /proc.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_helper.hpp"
#include "support/temp_dir.hpp"

// None when the file cannot be read, also part-way: a file of /proc whose process ends while
// it is read fails the read (ESRCH), which the stream reports by throwing.
inline std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// Writes a file with mode 0755 (parents made) and returns its path.
inline std::string writeExecutable(const TempDir& t, const std::string& relative, const std::string& content) {
  std::string p = t.write(relative, content);
  chmod(p.c_str(), 0755);
  return p;
}

// The end line of a record: a reader takes a record only once it is complete.
inline constexpr const char* kRecordEnd = "--end-of-record--";

// A program <t>/bin/<name> that writes its pid and its arguments, one per line, to
// <t>/<name>.args, prints the text of <t>/<name>.out when that file exists, and exits with
// the code. The shell and the commands it uses are named by full path, so the PATH of the
// test may hold only <t>/bin.
inline std::string fakeTool(const TempDir& t, const std::string& name, int exitCode = 0, const std::string& tail = "") {
  std::string rec = t.file(name + ".args"), out = t.file(name + ".out");
  std::string body = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" '" + std::string(kRecordEnd) + "' > '" + rec + ".part'\n" +
                     "/bin/mv '" + rec + ".part' '" + rec + "'\n" + "[ -f '" + out + "' ] && /bin/cat '" + out + "'\n" +
                     tail + "exit " + std::to_string(exitCode) + "\n";
  return writeExecutable(t, "bin/" + name, body);
}

// A program that exists and has its execute bit but cannot be started.
inline std::string brokenTool(const TempDir& t, const std::string& name) {
  return writeExecutable(t, "bin/" + name, "#!/nonexistent/interpreter\n");
}

struct ToolRun {
  long pid = 0;
  std::vector<std::string> args;
};

// What the fake tool was started with; none when it did not run within the wait.
inline std::optional<ToolRun> toolRun(const TempDir& t, const std::string& name,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto text = readText(t.file(name + ".args"))) {
      std::vector<std::string> lines;
      size_t start = 0;
      for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text->substr(start, nl - start));
      if (!lines.empty() && lines.back() == kRecordEnd) {
        lines.pop_back();
        ToolRun r;
        r.pid = std::stol(lines.front());
        r.args.assign(lines.begin() + 1, lines.end());
        return r;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits for a file whose content ends with a line break; returns the content.
inline std::optional<std::string> waitForLine(const std::string& path,
                                              std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto text = readText(path); text && !text->empty() && text->back() == '\n') return text;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sets the file-mode creation mask for the life of the object.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(umask(m)) {}
  ~ScopedUmask() { umask(old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  mode_t old;
};

// Fields of /proc/<pid>/stat.
struct ProcStat {
  char state = '?';
  long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
};

inline std::optional<ProcStat> procStat(long pid) {
  auto text = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld %ld %ld", &s.state, &s.ppid, &s.pgrp, &s.session, &s.ttyNr) != 5)
    return std::nullopt;
  return s;
}

// Open descriptors of a process: number -> link target.
inline std::vector<std::pair<int, std::string>> openFds(long pid) {
  std::vector<std::pair<int, std::string>> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    fds.emplace_back(std::stoi(e.path().filename().string()), target.string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

inline std::vector<std::string> procCmdline(long pid) {
  auto text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  return text ? splitCmdline(*text) : std::vector<std::string>{};
}

// Process ids whose command line holds the text (for cleaning up what a test started).
inline std::vector<long> pidsWithArgument(const std::string& part) {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const std::string& a : procCmdline(std::stol(n)))
      if (a.find(part) != std::string::npos) {
        pids.push_back(std::stol(n));
        break;
      }
  }
  return pids;
}
