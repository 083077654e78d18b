#pragma once
// The program's own look-up of the object at an address (glibc_compat_linux.cpp), the one
// that _dl_find_object uses where the C library has none; declared for its test.
#include <dlfcn.h>

namespace glibc_compat {
int findObjectOwn(void* address, dl_find_object* result);
}
