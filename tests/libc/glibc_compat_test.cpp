// The program's own arc4random and _dl_find_object, linked as in the shipped programs (the
// static C++ library and unwinder call them): the object record matches the C library's
// own, and exceptions thrown inside the static libraries still reach their handlers.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
int aFunctionHere() { return 1; }
int aVariableHere = 2;

using FindObject = int (*)(void*, dl_find_object*);
}  // namespace

TEST(GlibcCompat, FindsEachObjectAsTheCLibraryDoes) {
  auto theirs = reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
  ASSERT_NE(theirs, nullptr) << "this system's C library has no _dl_find_object to compare with";
  ASSERT_NE(reinterpret_cast<void*>(theirs), reinterpret_cast<void*>(&_dl_find_object)) << "the program's own is linked";
  const struct {
    const char* what;
    void* address;
  } cases[] = {
      {"code of the program", reinterpret_cast<void*>(&aFunctionHere)},
      {"data of the program", &aVariableHere},
      {"code of the C library", dlsym(RTLD_DEFAULT, "getpid")},
      {"code of the loader", reinterpret_cast<void*>(theirs)},
      {"no object", reinterpret_cast<void*>(uintptr_t(16))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object want{}, got{};
    int wantRc = theirs(c.address, &want);
    ASSERT_EQ(_dl_find_object(c.address, &got), wantRc);
    if (wantRc != 0) continue;
    EXPECT_EQ(got.dlfo_map_start, want.dlfo_map_start);
    EXPECT_EQ(got.dlfo_map_end, want.dlfo_map_end);
    EXPECT_EQ(got.dlfo_link_map, want.dlfo_link_map);
    EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
    EXPECT_NE(got.dlfo_eh_frame, nullptr);
  }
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

TEST(GlibcCompat, RandomDrawsDiffer) {
  std::random_device device;
  std::set<uint32_t> fromDevice, fromArc4random;
  for (int i = 0; i < 8; ++i) {
    fromDevice.insert(device());
    fromArc4random.insert(arc4random());
  }
  EXPECT_GT(fromDevice.size(), 1u);
  EXPECT_GT(fromArc4random.size(), 1u);
}
