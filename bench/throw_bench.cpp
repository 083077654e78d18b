// Exceptions thrown and caught 5 frames deep: 20,000 on one thread, then 20,000 on each of 8
// threads at once; prints the seconds of each as "threads=<n> seconds=<s>". Every frame the
// unwinder looks up goes through _dl_find_object, so the figure shows that function's cost
// and whether threads wait for one another in it. bench/CMakeLists.txt builds it three ways
// and throw_bench.py runs them side by side.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef THROW_BENCH_OWN_TABLE
// The program's look-up as it runs on glibc 2.34 (no _dl_find_object in the C library): the
// unwinder's calls come here through the linker's --wrap.
#include "app/glibc_compat_linux.hpp"
extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result) {
  return glibc_compat::findObjectOwn(address, result);
}
#endif

namespace {
constexpr int kThrows = 20000;

[[gnu::noinline]] int throwFrom(int depth) {
  if (depth == 0) throw std::runtime_error("thrown");
  return throwFrom(depth - 1) + 1;
}

// The throws caught, counted on the thread's own and added once at its end: a counter that
// every catch wrote would itself make the threads wait for one another.
std::atomic<long> caught{0};

void throwMany() {
  long mine = 0;
  for (int i = 0; i < kThrows; ++i) try {
      (void)throwFrom(4);  // with this function's frame: 5 frames from the throw to the catch
    } catch (const std::runtime_error&) {
      ++mine;
    }
  caught += mine;
}

double secondsOn(int threads) {
  caught = 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(throwMany);
  for (auto& t : running) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (caught != long(threads) * kThrows) {
    std::fprintf(stderr, "caught %ld of %ld throws\n", caught.load(), long(threads) * kThrows);
    std::exit(1);
  }
  return s;
}
}  // namespace

int main() {
  throwMany();  // the first throws set up what the unwinder keeps
  for (int threads : {1, 8}) std::printf("threads=%d seconds=%.4f\n", threads, secondsOn(threads));
}
