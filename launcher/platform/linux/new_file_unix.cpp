// Files written from scratch and replaced in one step, on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/unix_util.hpp"
#include "platform/platform.hpp"

Result<NewFile> createNewFile(const std::string& path, unsigned mode) {
  // unlink removes a link itself, never what it names; O_EXCL with O_NOFOLLOW then refuses
  // anything that appeared at the path in between instead of writing through it.
  // A folder in the way stays, and the create below then names it.
  if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    int err = errno;
    struct stat st {};
    // A read-only file system refuses even to remove what is not there.
    if (lstat(path.c_str(), &st) == 0) return std::unexpected(Error{"remove " + path + ": " + errnoError(err).text});
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(Error{"open " + path + ": " + errnoError(errno).text});
  // The exact mode, whatever the umask.
  if (fchmod(fd, mode & 07777) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(Error{"chmod " + path + ": " + errnoError(err).text});
  }
  return NewFile{fd};
}

Status writeNewFile(NewFile f, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(int(f.handle), data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(errnoError(errno));
    data += w, n -= size_t(w);
  }
  return {};
}

void startWriteBack(NewFile f, uint64_t offset, uint64_t length) {
  (void)sync_file_range(int(f.handle), off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
}

Status closeNewFile(NewFile f, bool sync) {
  int fd = int(f.handle);
  Status s;
  if (sync && fsync(fd) != 0) s = std::unexpected(errnoError(errno));
  if (close(fd) != 0 && s) s = std::unexpected(errnoError(errno));
  return s;
}

Status renameOver(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errnoError(errno));
  return {};
}

HeldContent::HeldContent(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  handle_ = fd;
}

HeldContent::~HeldContent() {
  if (handle_ >= 0) close(int(handle_));
}
