#include <gtest/gtest.h>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "util/strings.hpp"

// The update token is handed to anyone who asks with the brand header, so only the user
// who runs the server may reach it at all.
TEST(SameUser, AnotherUsersConnectionIsCutOff) {
  TempDir t;
  makeAppFolder(t);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  std::string port = std::to_string(s.port());
  std::string request = "GET /__update/info HTTP/1.1\r\nHost: localhost:" + port + "\r\nX-App-Brand: 1\r\n\r\n";
  EXPECT_EQ(requestAs(true, s.port(), request), "closed");
  EXPECT_EQ(requestAs(false, s.port(), request), "reply");
  EXPECT_EQ(http(s.port(), "GET", "/__update/info", {{"X-App-Brand", "1"}}).status, 200);
}
