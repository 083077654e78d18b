// Windows only: UTF-16 conversion and command-line quoting of the Windows platform side,
// checked against the system's own command-line splitter.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include "platform/windows/command_line.hpp"
#include "platform/windows/utf16.hpp"

// Strings go out through widen or windowsCommandLine and come back through narrow, so a loss in
// either direction shows as a mismatch; quoteArg's exact output is pinned separately.
TEST(WindowsText, Utf16RoundTrip) {
  // The literal is split after \xBC because a hex escape would otherwise swallow the c of "cher".
  const std::string texts[] = {"", "plain", "B\xC3\xBC" "cher \xE6\x9B\xB8\xE9\xA1\x9E", "\xF0\x9F\x98\x80 emoji"};
  for (const std::string& s : texts) EXPECT_EQ(narrow(widen(s)), s);
  EXPECT_EQ(widen("\xC3\xA9"), std::wstring(L"\u00e9"));
  EXPECT_EQ(widen("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

TEST(WindowsText, QuoteArg) {
  EXPECT_EQ(quoteArg("plain"), "plain");
  EXPECT_EQ(quoteArg(""), "\"\"");
  EXPECT_EQ(quoteArg("a b"), "\"a b\"");
  // The final backslash is doubled, or it would escape the closing quote.
  EXPECT_EQ(quoteArg("C:\\dir with space\\"), "\"C:\\dir with space\\\\\"");
  EXPECT_EQ(quoteArg("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quoteArg("C:\\no\\space\\"), "C:\\no\\space\\");
}

TEST(WindowsText, CommandLineSplitsBack) {
  // Two backslashes before a quote need five on the line: four for the pair, one for the quote.
  const std::vector<std::string> args = {"--serve", "",      "a b",       "C:\\dir with space\\", "x\\\\\"y",
                                         "\"",      "tab\tin", "--root=C:\\App Folder", "\xC3\xA9t\xC3\xA9"};
  std::string program = "C:\\Program Files\\Orvella+\\Start OrvellaPlus.exe";
  std::wstring line = widen(windowsCommandLine(program, args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  // Stops here on a wrong count, such as a dropped empty argument, before the loop indexes argv.
  ASSERT_EQ(size_t(n), args.size() + 1);
  EXPECT_EQ(narrow(argv[0]), program);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), args[i]) << i;
  LocalFree(argv);
}
#endif
