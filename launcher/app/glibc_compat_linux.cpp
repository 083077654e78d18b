// _dl_find_object, which the static unwinder calls for every frame it looks up, defined here
// so that the program runs on glibc 2.34: the C library has its own only from 2.35 on. This
// file must be linked into the executable itself: an archive member would not be pulled in
// for a reference that only the last libraries on the link line make. The definition is
// hidden: exported, it would take the place of the C library's own for every library the
// program loads (their unwinders and the C library's thread exit bind to the first one).
//
// Nothing on the unwinder's way may wait for the loader's lock: a library's constructor
// runs under it, and a constructor that waits for a thread which throws would then wait for
// ever. Where the C library has its own (2.35 and later), every call goes to it; it takes no
// lock. On 2.34 the objects loaded with the program, which stay loaded, are read once at the
// start into a table that is only read afterwards; an address in an object opened later is
// looked up through dl_iterate_phdr, whose lock guards only the list of objects (never held
// while a library's constructor runs).
#include "app/glibc_compat_linux.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {
using FindObject = int (*)(void*, dl_find_object*);

struct Object {
  uintptr_t start = 0, end = 0;  // from the page of the first load segment to the end of the last
  void* ehFrame = nullptr;
  link_map* map = nullptr;
};

// The object that dl_iterate_phdr describes, its link map found in the chain that starts at
// `head` (the chain's lock is dl_iterate_phdr's, held while its callback runs; an object of
// another namespace, opened with dlmopen, is not in it and gets none); `pc`, when given,
// must lie in the object, or only the bounds are filled.
Object describe(const dl_phdr_info& info, link_map* head, const uintptr_t* pc = nullptr) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  Object o;
  o.start = UINTPTR_MAX;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    uintptr_t from = info.dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_GNU_EH_FRAME) o.ehFrame = reinterpret_cast<void*>(from);
    if (ph.p_type != PT_LOAD) continue;
    o.start = std::min(o.start, from & ~(page - 1));
    o.end = std::max(o.end, from + ph.p_memsz);
  }
  if (pc && (*pc < o.start || *pc >= o.end)) return o;
  for (link_map* l = head; l && !o.map; l = l->l_next)
    if (l->l_addr == info.dlpi_addr && l->l_name == info.dlpi_name) o.map = l;
  return o;
}

void fill(const Object& o, dl_find_object* result) {
  result->dlfo_flags = 0;
  result->dlfo_map_start = reinterpret_cast<void*>(o.start);
  result->dlfo_map_end = reinterpret_cast<void*>(o.end);
  result->dlfo_link_map = o.map;
  result->dlfo_eh_frame = o.ehFrame;
}

struct Startup {
  FindObject cLibrary = nullptr;  // the C library's own, on 2.35 and later
  link_map* head = nullptr;       // the program's link map, first in the chain
  std::array<Object, 64> objects;
  size_t count = 0;
};

Startup readStartup() {
  Startup s;
  s.cLibrary = reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
  Dl_info where;
  void* map = nullptr;
  static const int here = 0;
  if (dladdr1(&here, &where, &map, RTLD_DL_LINKMAP)) s.head = static_cast<link_map*>(map);
  while (s.head && s.head->l_prev) s.head = s.head->l_prev;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* st = static_cast<Startup*>(data);
        if (st->count == st->objects.size()) return 1;
        st->objects[st->count++] = describe(*info, st->head);
        return 0;
      },
      &s);
  return s;
}

// Read at the start, before any thread of the program's own: the C library's look-up and
// dladdr1 take the loader's lock, which is free then.
const Startup& startup() {
  static const Startup s = readStartup();
  return s;
}
[[gnu::constructor(101)]] void readAtStart() { (void)startup(); }
}  // namespace

namespace glibc_compat {
int findObjectOwn(void* address, dl_find_object* result) {
  const Startup& s = startup();
  uintptr_t pc = reinterpret_cast<uintptr_t>(address);
  for (size_t i = 0; i < s.count; ++i)
    if (pc >= s.objects[i].start && pc < s.objects[i].end) {
      fill(s.objects[i], result);
      return 0;
    }
  struct Search {
    uintptr_t pc;
    link_map* head;
    dl_find_object* out;
    bool found = false;
  } f{pc, s.head, result};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Search*>(data);
        Object o = describe(*info, f->head, &f->pc);
        if (f->pc < o.start || f->pc >= o.end) return 0;
        fill(o, f->out);
        f->found = true;
        return 1;
      },
      &f);
  return f.found ? 0 : -1;
}
}  // namespace glibc_compat

extern "C" [[gnu::visibility("hidden")]] int _dl_find_object(void* address, dl_find_object* result) noexcept {
  const Startup& s = startup();
  return s.cLibrary ? s.cLibrary(address, result) : glibc_compat::findObjectOwn(address, result);
}
