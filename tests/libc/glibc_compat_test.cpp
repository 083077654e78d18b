// The program's own _dl_find_object, linked as in the shipped programs (the static unwinder
// calls it): the object record matches the C library's own, exceptions thrown inside the
// static libraries still reach their handlers, and a throw never waits for the loader's lock.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/glibc_compat_linux.hpp"

namespace {
int aFunctionHere() { return 1; }
int aVariableHere = 2;

using FindObject = int (*)(void*, dl_find_object*);

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    close(read);
    close(write);
  }
};

// A library opened after the start, whose constructor waits for the test while it runs
// (the loader's lock held); it waits only when GLIBC_COMPAT_TEST_FDS names the pipes.
void* openWaitingLibrary() { return dlopen(GLIBC_COMPAT_WAIT_LIBRARY, RTLD_NOW); }

[[gnu::noinline]] int throwFrom(int depth) {
  if (depth == 0) throw std::runtime_error("thrown");
  return throwFrom(depth - 1) + 1;
}

// Whether the thread sleeps in the kernel on a futex, the wait of every lock in the C library.
bool waitsOnALock(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 && std::strncmp(buf, "202 ", 4) == 0;  // SYS_futex
}
}  // namespace

TEST(GlibcCompat, FindsEachObjectAsTheCLibraryDoes) {
  auto theirs = reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
  ASSERT_NE(theirs, nullptr) << "this system's C library has no _dl_find_object to compare with";
  ASSERT_NE(reinterpret_cast<void*>(theirs), reinterpret_cast<void*>(&_dl_find_object)) << "the program's own is linked";
  void* later = openWaitingLibrary();
  ASSERT_NE(later, nullptr) << dlerror();
  const struct {
    const char* what;
    void* address;
  } cases[] = {
      {"code of the program", reinterpret_cast<void*>(&aFunctionHere)},
      {"data of the program", &aVariableHere},
      {"code of the C library", dlsym(RTLD_DEFAULT, "getpid")},
      {"code of the loader", reinterpret_cast<void*>(theirs)},
      {"a library opened after the start", dlsym(later, "waitInConstructorMarker")},
      {"no object", reinterpret_cast<void*>(uintptr_t(16))},
  };
  const struct {
    const char* what;
    FindObject find;
  } ours[] = {{"the program's _dl_find_object", &_dl_find_object}, {"its own table", &glibc_compat::findObjectOwn}};
  for (const auto& c : cases)
    for (const auto& o : ours) {
      SCOPED_TRACE(std::string(c.what) + ", " + o.what);
      ASSERT_NE(c.address, nullptr);
      dl_find_object want{}, got{};
      int wantRc = theirs(c.address, &want);
      ASSERT_EQ(o.find(c.address, &got), wantRc);
      if (wantRc != 0) continue;
      EXPECT_EQ(got.dlfo_map_start, want.dlfo_map_start);
      EXPECT_EQ(got.dlfo_map_end, want.dlfo_map_end);
      EXPECT_EQ(got.dlfo_link_map, want.dlfo_link_map);
      EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
      EXPECT_NE(got.dlfo_eh_frame, nullptr);
    }
  dlclose(later);
}

TEST(GlibcCompat, ExceptionsFromTheStaticLibrariesReachTheirHandlers) {
  EXPECT_THROW((void)std::stoi("not a number"), std::invalid_argument);
  EXPECT_THROW((void)std::vector<int>().at(3), std::out_of_range);
  std::string seen;
  try {
    std::string("abc").substr(9);
  } catch (const std::exception& e) {
    seen = e.what();
  }
  EXPECT_NE(seen, "");
}

// A library's constructor runs under the loader's lock (the splash's load of a library does
// so while the server's threads work): a throw on another thread meanwhile goes through
// without waiting for it. The test waits for one of the two: the throw caught, or the
// throwing thread asleep on a lock, then lets the constructor end.
TEST(GlibcCompat, AThrowDoesNotWaitForALibraryConstructor) {
  Pipe begun, goOn;
  ASSERT_GE(goOn.read, 0);
  ASSERT_EQ(setenv("GLIBC_COMPAT_TEST_FDS", (std::to_string(begun.write) + "," + std::to_string(goOn.read)).c_str(), 1), 0);
  void* library = nullptr;
  std::thread opener([&] {
    library = openWaitingLibrary();
    if (!library) (void)!write(begun.write, "", 1);  // no constructor to wait for
  });
  char c = 0;
  if (read(begun.read, &c, 1) != 1 || c != 1) {
    opener.join();
    FAIL() << GLIBC_COMPAT_WAIT_LIBRARY << " could not be opened";
  }

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::string caught;
  std::thread thrower([&] {
    tid = gettid();
    try {
      (void)throwFrom(5);
    } catch (const std::exception& e) {
      caught = e.what();
    }
    done = true;
  });
  bool waited = false;
  while (!done && !waited) {
    waited = tid != 0 && waitsOnALock(tid);
    usleep(1000);
  }
  EXPECT_EQ(write(goOn.write, "x", 1), 1);
  opener.join();
  thrower.join();
  unsetenv("GLIBC_COMPAT_TEST_FDS");
  EXPECT_FALSE(waited) << "the throw waited for the lock that the library's constructor holds";
  EXPECT_EQ(caught, "thrown");
  ASSERT_NE(library, nullptr) << dlerror();
  dlclose(library);
}
