// The Windows side of moving a file over a program (a restore's moveOver) under Wine: a
// program set aside whose replacement then cannot be renamed in goes back to its name, by a
// rename or else by a copy, and where neither works the error says where it was left.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "files/files.hpp"
#include "platform/windows/utf16.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace {
// A file held open with the given sharing: without FILE_SHARE_DELETE it cannot be renamed,
// and without FILE_SHARE_READ it cannot be read either.
class HeldOpen {
 public:
  HeldOpen(const std::string& path, DWORD share)
      : h_(CreateFileW(widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr)) {}
  ~HeldOpen() { close(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (ok()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};
}  // namespace

// The backup's copy is held open with no sharing, so it can neither be renamed in nor copied
// in; once the program is set aside, the step between the two renames opens the aside file
// too, without FILE_SHARE_DELETE, so the rename back fails. Readable, the aside file is copied
// back; unreadable as well, it stays, and the error names it.
TEST(WindowsMoveOver, AProgramSetAsideGoesBackWhenItsReplacementCannotGoIn) {
  struct Case {
    const char* name;
    DWORD asideSharing;
    bool copiedBack;
  } cases[] = {
      {"the aside file can be read", FILE_SHARE_READ, true},
      {"the aside file can't be read", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string target = t.write("app/Start OrvellaPlus.exe", "the program");
    std::string source = t.write("app/backups/20240101-120000/Start OrvellaPlus.exe", "the backup's copy");
    std::string aside = target + ".old-1a2b3c4d";
    HeldOpen held(source, 0);
    ASSERT_TRUE(held.ok());
    std::unique_ptr<HeldOpen> asideHeld;
    Status s = moveOver(source, target, "1a2b3c4d", [&] {
      asideHeld = std::make_unique<HeldOpen>(aside, c.asideSharing);
      EXPECT_TRUE(asideHeld->ok());
    });
    ASSERT_TRUE(asideHeld) << "the program was never set aside";
    ASSERT_FALSE(s);
    asideHeld->close();
    held.close();
    EXPECT_EQ(*readFile(source), "the backup's copy");
    if (c.copiedBack) {
      EXPECT_EQ(readFile(target).value_or("(missing)"), "the program");
      EXPECT_EQ(s.error().text.find("is left as"), std::string::npos) << s.error().text;
    } else {
      EXPECT_FALSE(fileExists(target));
      EXPECT_EQ(*readFile(aside), "the program");
      EXPECT_NE(s.error().text.find("Start OrvellaPlus.exe is left as Start OrvellaPlus.exe.old-1a2b3c4d"),
                std::string::npos)
          << s.error().text;
    }
    EXPECT_FALSE(fileExists(target + ".tmp"));
  }
}
#endif
