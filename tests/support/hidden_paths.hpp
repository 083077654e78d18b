#pragma once
// Hides paths of the machine from this test process and the programs it starts, so that a
// test about "no browser installed" does not find the browsers that this machine has in
// their fixed places (the browser table also names absolute paths, which no PATH setting
// avoids). The test process moves into a private mount namespace of its own (it runs as
// root) and bind-mounts an empty folder, or an empty file without execute bits, over each
// path that exists; nothing outside the process sees the change. FileOverlay shows one file
// with other content the same way.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// Where the machine's own browsers and the flatpak program may live.
inline std::vector<std::string> systemBrowserPlaces() {
  return {"/opt", "/snap", "/usr/lib/chromium", "/var/lib/flatpak", "/usr/bin/flatpak"};
}

// Moves this test process into a private mount namespace (once per process), so that the
// mounts a test makes never reach the rest of the machine.
inline bool privateMountNamespace() {
  static const bool ok = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// A file of the machine (such as /etc/resolv.conf) seen with other content by this process
// and the programs it starts, until the object ends.
class FileOverlay {
 public:
  FileOverlay(const std::string& path, const std::string& content) : path_(path) {
    std::string source = content_.write("f", content);
    chmod(source.c_str(), 0644);
    if (!privateMountNamespace()) {
      error_ = "no private mount namespace: " + std::string(std::strerror(errno));
    } else if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = "can't replace " + path + ": " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~FileOverlay() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  FileOverlay(const FileOverlay&) = delete;
  FileOverlay& operator=(const FileOverlay&) = delete;
  const std::string& error() const { return error_; }  // empty when in place

 private:
  TempDir content_;
  std::string path_, error_;
  bool mounted_ = false;
};

class HiddenPaths {
 public:
  explicit HiddenPaths(const std::vector<std::string>& paths) {
    std::string emptyDir = empty_.file("d"), emptyFile = empty_.write("f", "");
    std::filesystem::create_directory(emptyDir);
    chmod(emptyFile.c_str(), 0644);
    for (const std::string& p : paths) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0) continue;
      if (!privateMountNamespace()) {
        error_ = "no private mount namespace: " + std::string(std::strerror(errno));
        return;
      }
      const std::string& source = S_ISDIR(st.st_mode) ? emptyDir : emptyFile;
      if (mount(source.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = "can't hide " + p + ": " + std::strerror(errno);
        return;
      }
      mounted_.push_back(p);
    }
  }
  ~HiddenPaths() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  HiddenPaths(const HiddenPaths&) = delete;
  HiddenPaths& operator=(const HiddenPaths&) = delete;

  // Empty when every existing path is hidden.
  const std::string& error() const { return error_; }

 private:
  TempDir empty_;
  std::vector<std::string> mounted_;
  std::string error_;
};
