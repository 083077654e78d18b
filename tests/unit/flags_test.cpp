/*
 * Feeds argument lists to parseOptions and checks the options it returns, or its message when the
 * result is not ok. The function takes the list as a plain value, so no process has to be started.
 * The tests fix where parsing stops, which arguments take the next one as their value, and which
 * values are refused.
 */
#include <gtest/gtest.h>

#include "core/flags.hpp"

TEST(Flags, Forms) {
  // One dash or two mean the same, and a value may follow "=" or stand as the next argument. The
  // value "/a b" keeps its space, since the list is already split.
  auto p = parseOptions({"--serve", "-no-open", "--port", "9000", "-idle=0.5", "--root=/a b", "--zip", "x"});
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_TRUE(p.opts.serve);
  EXPECT_TRUE(p.opts.noOpen);
  EXPECT_EQ(p.opts.port, 9000);
  EXPECT_DOUBLE_EQ(p.opts.idle, 0.5);
  EXPECT_EQ(p.opts.root, "/a b");
  EXPECT_EQ(p.opts.zip, "x");
}

// The URL scheme's command pastes the link into the command line: whatever the link holds,
// it can add no option to the start.
TEST(Flags, APageLinkComesAlone) {
  const std::string refused = "A page link (--open-url) is accepted only on its own: no other option or argument may "
                              "come with it.\n";
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--open-url", "stavrixplus:open?h=%23%2F"}, true},
      {{"-open-url=stavrixplus:x"}, true},
      {{"--open-url", "--update"}, true},  // the link is the flag's value, not a flag
      {{"--open-url", ""}, true},
      {{"--open-url", "stavrixplus:x", "--update", "--zip", "C:\\evil.zip"}, false},
      {{"--open-url", "stavrixplus:x", "--root=C:\\other"}, false},
      {{"--root", "C:\\other", "--open-url", "x"}, false},
      {{"--console", "--open-url", "x"}, false},
      {{"--open-url", "x", "--open-url", "y"}, false},
      {{"--open-url", "x", "tail"}, false},  // what a link with a double quote leaves behind
      {{"--open-url", "x", "--"}, false},
      {{"--root", "--open-url"}, true},  // no link: "--open-url" is the folder's name here
  };
  for (const auto& c : cases) {
    // The order of the arguments makes no difference: another option before the link is refused
    // just like one after it. An empty link still counts as a link given.
    auto p = parseOptions(c.args);
    std::string shown;
    // The brackets keep empty arguments and those with spaces visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(p.ok, c.ok) << shown << p.message;
    if (!c.ok) EXPECT_EQ(p.message, refused) << shown;
  }
}

TEST(Flags, Defaults) {
  // An empty list is a valid start, not a request for help.
  auto p = parseOptions({});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.opts.desktopIcon);
  EXPECT_DOUBLE_EQ(p.opts.idle, 30);
  EXPECT_EQ(p.opts.port, 0);
}

TEST(Flags, StopsAtFirstNonFlagOrDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    bool serve, stop;
  } cases[] = {
      {{"--serve", "file", "--stop"}, true, false},
      {{"--serve", "--", "--stop"}, true, false},
      {{"-", "--serve"}, false, false},
      {{"--desktop-icon=false", "--stop"}, false, true},
  };
  for (const auto& c : cases) {
    auto p = parseOptions(c.args);
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(p.opts.serve, c.serve);
    EXPECT_EQ(p.opts.stop, c.stop);
  }
}

TEST(Flags, BoolTakesNoNextArgument) {
  // A switch is set by its presence. A value for it has to be joined with "=", as in
  // "--desktop-icon=false".
  auto p = parseOptions({"--serve", "true", "--stop"});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.opts.serve);
  EXPECT_FALSE(p.opts.stop);  // "true" was the first non-flag
}

TEST(Flags, PortRange) {
  for (const char* port : {"65535", "1", "0", "-5"}) {
    // "-5" is taken as the port's value although it starts with a dash, because an option that
    // needs a value takes whatever comes next.
    auto p = parseOptions({"--port", port});
    EXPECT_TRUE(p.ok) << port << p.message;  // 0 and below: the configured port
    EXPECT_EQ(p.opts.port, std::stoll(port));
  }
  auto p = parseOptions({"--port", "65536"});
  // The reason stands on the first line and more text follows it, so only the start is compared.
  EXPECT_TRUE(p.message.starts_with("invalid value \"65536\" for flag -port: not a port (1 to 65535)\n")) << p.message;
}

TEST(Flags, ErrorsAndHelp) {
  // The list covers a missing value, an unknown name, values of the wrong type, malformed dashes
  // or names, and ports out of range.
  const std::vector<std::string> bad[] = {
      {"--root"}, {"--nope"}, {"--port", "abc"}, {"--idle=x"}, {"---serve"}, {"-=x"}, {"--serve=maybe"},
      {"--port", "65536"}, {"--port=4294975063"},  // would wrap to 0 and 8767
  };
  for (const auto& args : bad) {
    auto p = parseOptions(args);
    EXPECT_FALSE(p.ok) << args[0];
    EXPECT_NE(p.message.find("Usage of orvellaplus"), std::string::npos);
  }
  for (const char* h : {"-h", "--help", "-help"}) {
    auto p = parseOptions({h});
    // A request for help also comes back as not ok, with the help text as the message, so ok alone
    // does not tell it from an error.
    EXPECT_FALSE(p.ok) << h;
    EXPECT_NE(p.message.find("print the product identity (build check)"), std::string::npos);
  }
}
