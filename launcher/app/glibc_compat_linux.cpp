// Two C library functions that the static C++ library and unwinder call, defined here so
// that the program binds to these and not to the C library's: arc4random came with glibc
// 2.36 and _dl_find_object with 2.35, and the program runs on glibc 2.34. This file must be
// linked into the executable itself: an archive member would not be pulled in for a
// reference that only the last libraries on the link line make.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {
// The whole buffer from the kernel's random source; there is no sound value to return
// without one, so, as the C library does, the program ends.
void randomOrAbort(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    p += n;
    size -= size_t(n);
  }
}

struct FindObject {
  uintptr_t pc;
  dl_find_object* out;
  bool found = false;
};

// Fills the record for the loaded object whose mapping, from the page of its first load
// segment to the end of its last, holds the address (the C library's own reading).
int findObject(dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindObject*>(data);
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t start = UINTPTR_MAX, end = 0;
  const void* ehFrame = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_GNU_EH_FRAME) ehFrame = reinterpret_cast<const void*>(from);
    if (ph.p_type != PT_LOAD) continue;
    start = std::min(start, from & ~(page - 1));
    end = std::max(end, from + ph.p_memsz);
  }
  if (f->pc < start || f->pc >= end) return 0;
  f->out->dlfo_flags = 0;
  f->out->dlfo_map_start = reinterpret_cast<void*>(start);
  f->out->dlfo_map_end = reinterpret_cast<void*>(end);
  f->out->dlfo_eh_frame = const_cast<void*>(ehFrame);
  f->found = true;
  return 1;
}
}  // namespace

extern "C" {
uint32_t arc4random() noexcept {
  uint32_t v;
  randomOrAbort(&v, sizeof v);
  return v;
}

// The unwinder's way to the exception tables of the code at an address. The link map is
// looked up after the walk: dladdr1 takes the loader lock, which a walk must not wait for.
int _dl_find_object(void* address, dl_find_object* result) noexcept {
  FindObject f{reinterpret_cast<uintptr_t>(address), result};
  dl_iterate_phdr(findObject, &f);
  if (!f.found) return -1;
  Dl_info where;
  void* map = nullptr;
  result->dlfo_link_map = dladdr1(address, &where, &map, RTLD_DL_LINKMAP) ? static_cast<link_map*>(map) : nullptr;
  return 0;
}
}
