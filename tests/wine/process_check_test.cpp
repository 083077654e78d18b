// The command lines of other processes, which `--stop` reads to tell a server from a recycled pid.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/windows/process_check_windows.hpp"
#include "support/temp_dir.hpp"
#include "wine_child.hpp"

TEST(ServerProcessCheck, ArgumentsOfRunningProcessesOnly) {
  const std::vector<std::vector<std::string>> cases{
      {"--child", "--serve", "--no-open"},
      {"--child", "--port", "8000", "-serve"},
      {"--child", "--serve x"},  // one argument holding a space
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(windowsCommandLine("", args));
    WineChild child(selfPath(), args);
    ASSERT_TRUE(child.started());
    Sleep(200);  // the child's parameters are in place once it runs
    EXPECT_EQ(processArguments(child.pid()), args);
    child.end();
    EXPECT_FALSE(processArguments(child.pid()));  // ended (its handle still held here)
  }
  EXPECT_FALSE(processArguments(0));
  EXPECT_FALSE(processArguments(-5));
  EXPECT_FALSE(processArguments(Pid(1) << 40));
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
