// `--stop`'s check that a pid is a serving copy of this program, against real processes.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/windows/process_check_windows.hpp"
#include "support/temp_dir.hpp"
#include "wine_child.hpp"

TEST(ServerProcessCheck, OnlyACopyOfThisProgramWithTheServerFlag) {
  TempDir dir;
  const std::string self = selfPath();
  std::string name = self.substr(self.find_last_of("\\/") + 1);
  std::string moved = dir.file(name), renamed = dir.file("other-program.exe");
  ASSERT_TRUE(CopyFileW(widen(self).c_str(), widen(moved).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(widen(self).c_str(), widen(renamed).c_str(), FALSE));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool server;
  } cases[] = {
      {self, {"--serve", "--no-open"}, true},
      {self, {"--port", "8000", "-serve"}, true},
      {moved, {"--serve"}, true},          // this program's name in another folder
      {self, {"--child"}, false},          // this program, not serving
      {self, {"--child", "--serve x"}, false},  // the flag only inside another argument
      {renamed, {"--serve"}, false},       // another program with the flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + windowsCommandLine("", c.args));
    WineChild child(c.program, c.args);
    ASSERT_TRUE(child.started());
    Sleep(200);  // the child's parameters are in place once it runs
    EXPECT_EQ(isServerProcess(child.pid()), c.server);
    child.end();
    EXPECT_FALSE(isServerProcess(child.pid()));  // ended (its handle still held here)
  }
  EXPECT_FALSE(isServerProcess(static_cast<Pid>(GetCurrentProcessId())));  // the tests run without the flag
  EXPECT_FALSE(isServerProcess(0));
  EXPECT_FALSE(isServerProcess(-5));
  EXPECT_FALSE(isServerProcess(Pid(1) << 40));
}

TEST(ServerProcessCheck, BothWaysOfReadingACommandLineAgree) {
  std::vector<std::string> args{"--child", "with space", "quote\"d", "ünï"};
  WineChild child(selfPath(), args);
  ASSERT_TRUE(child.started());
  Sleep(200);
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.pid());
  ASSERT_TRUE(h);
  std::wstring expected = widen(windowsCommandLine(selfPath(), args));
  EXPECT_EQ(processCommandLine(h), expected);
  EXPECT_EQ(processCommandLineFromPeb(h), expected);
  CloseHandle(h);
}
