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
  std::string client =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + port + "))\n"
      "s.sendall(b'GET /__update/info HTTP/1.1\\r\\nHost: localhost:" + port + "\\r\\nX-App-Brand: 1\\r\\n\\r\\n')\n"
      "s.settimeout(5)\n"
      "try:\n  d=s.recv(4096)\nexcept Exception as e:\n  d=b''\n"
      "sys.stdout.write('reply' if d else 'closed')\n";
  ProcResult other = runProgram("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", client});
  EXPECT_EQ(other.out, "closed") << other.err;
  ProcResult owner = runProgram("/usr/bin/python3", {"-c", client});
  EXPECT_EQ(owner.out, "reply") << owner.err;
  EXPECT_EQ(http(s.port(), "GET", "/__update/info", {{"X-App-Brand", "1"}}).status, 200);
}
