/*
 * Feeds raw HTTP replies to probeReplyPasses and compares its verdict with the one expected. A
 * reply passes when it opens directly with an HTTP/1.x 200 status line, carries the brand header
 * with the value 1, whatever the header's case or padding, and has the product's name in its body.
 */
#include <gtest/gtest.h>

#include "net/probe.hpp"

TEST(ProbeReply, Verdicts) {
  struct Case {
    const char* reply;
    bool up;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\nOrvellaPlus\n", true},
      {"HTTP/1.0 200 OK\r\nx-app-brand:1\r\n\r\nOrvellaPlus", true},
      {"HTTP/1.1 200 OK\r\nX-APP-BRAND:   1   \r\n\r\nOrvellaPlus", true},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nOrvellaPlus", false},           // no brand header
      {"HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\nsomething else", false},   // no camel name
      {"HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\nStavrixPlus", false},      // the other product
      {"HTTP/1.1 200 OK\r\nX-App-Brand: 10\r\n\r\nOrvellaPlus", false},
      {"HTTP/1.1 404 Not Found\r\nX-App-Brand: 1\r\n\r\nOrvellaPlus", false},
      {"\r\nHTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\nOrvellaPlus", false},  // leading blank line
      {"HTTP/2 200\r\nX-App-Brand: 1\r\n\r\nOrvellaPlus", false},
      {"", false},
  };
  // The reply itself labels a failed row, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(probeReplyPasses(c.reply), c.up) << c.reply;
}
