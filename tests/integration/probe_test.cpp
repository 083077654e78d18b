#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/probe.hpp"
#include "support/canned_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {
int freePort() {
  CannedServer s("", false);
  return s.port();
}
}  // namespace

TEST(Probe, ThisProductsServerIsUp) {
  CannedServer s("HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\nContent-Type: text/plain\r\n\r\nOrvellaPlus\n");
  EXPECT_TRUE(testUp(s.port(), 300ms));
}

TEST(Probe, OtherProductAndForeignRepliesFail) {
  CannedServer other("HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\nStavrixPlus\n");
  EXPECT_FALSE(testUp(other.port(), 300ms));
  CannedServer big("HTTP/1.1 200 OK\r\nX-App-Brand: 1\r\n\r\n" + std::string(20000, 'x') + "OrvellaPlus");
  EXPECT_FALSE(testUp(big.port(), 300ms));  // the name lies beyond what the probe reads
}

TEST(Probe, ForeignPythonServer) {
  TempDir t;
  t.write("defaults/alive.txt", "OrvellaPlus\n");
  int port = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
           "--directory", t.path().c_str(), (char*)nullptr);
    _exit(127);
  }
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    std::this_thread::sleep_for(50ms);
    listening = !portFree(port);
  }
  ASSERT_TRUE(listening);
  EXPECT_FALSE(testUp(port, 300ms));  // it serves alive.txt, but without the brand header
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(Probe, SilentListenerTimesOut) {
  CannedServer silent("", false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(testUp(silent.port(), 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST(Probe, NothingListening) {
  int port = freePort();
  EXPECT_FALSE(testUp(port, 300ms));
  EXPECT_TRUE(portFree(port));
}

TEST(PortFree, HeldByLoopbackOrAnyAddress) {
  CannedServer s("", false);
  EXPECT_FALSE(portFree(s.port()));
  int any = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(any, (sockaddr*)&a, sizeof a), 0);
  listen(any, 1);
  socklen_t len = sizeof a;
  getsockname(any, (sockaddr*)&a, &len);
  EXPECT_FALSE(portFree(ntohs(a.sin_port)));
  close(any);
}
