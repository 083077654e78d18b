/*
 * Checks that an origin counts as loopback only over plain http and with the whole host matching:
 * localhostx and localhost.evil.example fail.
 */
#include <gtest/gtest.h>

#include "core/open_url.hpp"

TEST(PageOpen, LoopbackOrigins) {
  // A lone trailing slash passes, a longer path does not; scheme and host ignore case.
  const struct {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://localhost:5173", true},    {"http://app.localhost", true},    {"http://[::1]:9", true},
      {"http://127.0.0.1:8767", true},    {"HTTP://LOCALHOST:1", true},      {"http://localhost/", true},
      {"https://localhost", false},       {"http://localhost/x", false},     {"http://127.0.0.2", false},
      {"http://localhostx", false},       {"http://evil.example", false},    {"null", false},
      {"", false},                        {"http://localhost.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackOrigin(c.origin), c.want) << c.origin;
}
