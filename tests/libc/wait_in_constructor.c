/* A library whose constructor, which dlopen runs under the loader's lock, tells the test that
   it has begun and waits until the test lets it go on: one byte written to the first file
   descriptor of GLIBC_COMPAT_TEST_FDS ("<begun>,<go on>"), one read from the second. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void waitForTheTest(void) {
  const char* fds = getenv("GLIBC_COMPAT_TEST_FDS");
  int begun, goOn;
  char c = 1;
  if (!fds || sscanf(fds, "%d,%d", &begun, &goOn) != 2) return;
  if (write(begun, &c, 1) != 1) return;
  while (read(goOn, &c, 1) < 0) {
  }
}

int waitInConstructorMarker = 1;
