#include <gtest/gtest.h>

#include "core/flags.hpp"

TEST(Flags, Forms) {
  auto p = parseOptions({"--serve", "-no-open", "--port", "9000", "-idle=0.5", "--root=/a b", "--open-url", "x"});
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_TRUE(p.opts.serve);
  EXPECT_TRUE(p.opts.noOpen);
  EXPECT_EQ(p.opts.port, 9000);
  EXPECT_DOUBLE_EQ(p.opts.idle, 0.5);
  EXPECT_EQ(p.opts.root, "/a b");
  EXPECT_EQ(p.opts.openURL, "x");
}

TEST(Flags, Defaults) {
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
  auto p = parseOptions({"--serve", "true", "--stop"});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.opts.serve);
  EXPECT_FALSE(p.opts.stop);  // "true" was the first non-flag
}

TEST(Flags, PortRange) {
  for (const char* port : {"65535", "1", "0", "-5"}) {
    auto p = parseOptions({"--port", port});
    EXPECT_TRUE(p.ok) << port << p.message;  // 0 and below: the configured port
    EXPECT_EQ(p.opts.port, std::stoll(port));
  }
  auto p = parseOptions({"--port", "65536"});
  EXPECT_TRUE(p.message.starts_with("invalid value \"65536\" for flag -port: not a port (1 to 65535)\n")) << p.message;
}

TEST(Flags, ErrorsAndHelp) {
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
    EXPECT_FALSE(p.ok) << h;
    EXPECT_NE(p.message.find("print the product identity (build check)"), std::string::npos);
  }
}
