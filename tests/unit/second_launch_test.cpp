// The decisions of a second start and of the launch: which titles name the app window,
// when a window counts as open, and what the detached server is started with. (The
// Windows unit build links only the portable libraries.)
#ifndef _WIN32
#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "app/second_launch.hpp"
#include "support/temp_dir.hpp"

using Titles = std::vector<std::string>;

TEST(SecondLaunch, FocusMatch) {
  const struct {
    const char *company, *name;
    int port;
    Titles want;
  } cases[] = {
      {"Acme", "Orvella+ Acme", 8767,
       {"Acme Orvella+", "Orvella+", "localhost:8767", "orvellaplus.localhost", "Orvella+ Acme"}},
      {"", "Orvella+", 8767, {"Orvella+", "localhost:8767", "orvellaplus.localhost", "Orvella+"}},
      {"Acme", "Acme", 9000, {"Orvella+", "localhost:9000", "orvellaplus.localhost"}},
      {"Acme", "", 1, {"Acme Orvella+", "Orvella+", "localhost:1", "orvellaplus.localhost"}},
      {"", "My Books", 8767, {"Orvella+", "localhost:8767", "orvellaplus.localhost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(focusMatch(c.company, c.name, c.port), c.want) << c.company << "/" << c.name;
}

TEST(SecondLaunch, StaleLimit) {
  const struct {
    const char* value;  // nullptr: unset
    double want;
  } cases[] = {{nullptr, 75}, {"120", 120}, {"2.5", 2.5}, {"5", 5},    {"0", 75},
               {"-5", 75},    {"-3", 75},   {"abc", 75},  {"", 75},    {" 5", 75}};
  for (const auto& c : cases) {
    auto guard = c.value ? EnvGuard("ORVELLAPLUS_BEAT_STALE", c.value) : EnvGuard("ORVELLAPLUS_BEAT_STALE", nullptr);
    EXPECT_EQ(beatStale(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(SecondLaunch, WindowCountsAsOpenUpToAndIncludingTheLimit) {
  const struct {
    double age, limit;
    bool want;
  } cases[] = {{-1, 75, false}, {0, 75, true}, {10, 75, true}, {75, 75, true}, {75.5, 75, false}, {10, 5, false}};
  for (const auto& c : cases) EXPECT_EQ(windowLive(c.age, c.limit), c.want) << c.age << " of " << c.limit;
}

TEST(Launch, ServerArgumentsCarryIdleMinutesInShortestForm) {
  const struct {
    double idle;
    const char* want;
  } cases[] = {{30, "30"}, {0.5, "0.5"}, {0, "0"}, {1.25, "1.25"}, {120, "120"},
                 // plain decimal, never an exponent
                 {0.00001, "0.00001"}, {1e-7, "0.0000001"}, {1e16, "10000000000000000"}, {123456789012, "123456789012"}};
  for (const auto& c : cases)
    EXPECT_EQ(serverArgs(8767, c.idle, "/apps/Orvella"),
              (Titles{"--serve", "--no-open", "--port", "8767", "--idle", c.want, "--root", "/apps/Orvella"}));
}
#endif
