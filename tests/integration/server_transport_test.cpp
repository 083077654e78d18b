// The server process on its transport: hostile framing, slow clients, many connections, and
// requests that outlive the shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/canned_server.hpp"
#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/raw_connection.hpp"
#include "support/release_sign.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
std::string hostLine(int port) { return "Host: localhost:" + std::to_string(port) + "\r\n"; }

std::string shutdownToken(const ServerProcess& s) {
  auto v = jsonParse(readFile(s.stateDir() + "/server.json").value_or(""));
  return v && v->is_object() ? jstring(v->as_object(), "token").value_or("") : "";
}
}  // namespace

class Transport : public ServerTest {};

// A body whose framing the server does not understand is refused, and its bytes never run as
// a request of their own; trailers count against the header limit.
TEST_F(Transport, BrokenFramingRunsNothing) {
  dir.write("app/data/vault.json", R"({"revision":1})");
  int port = server->port();
  std::string page = hostLine(port) + "Origin: " + server->origin() + "\r\nX-Update-Token: " + token + "\r\n";
  std::string smuggled = "POST /__data/write?name=smuggled.json HTTP/1.1\r\n" + page + "Content-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"gzip", "POST /__data/write?name=vault.json HTTP/1.1\r\n" + page + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked, identity",
       "POST /__data/write?name=vault.json HTTP/1.1\r\n" + page + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       400},
      {"trailers over the header limit",
       "POST /__open/item HTTP/1.1\r\n" + hostLine(port) + "Origin: http://127.0.0.1:1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       431},
      {"two hosts", "GET /index.html HTTP/1.1\r\n" + hostLine(port) + hostLine(port) + "\r\n", 400},
      {"no leading slash", "GET index.html HTTP/1.1\r\n" + hostLine(port) + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection cl(port);
    cl.send(c.request);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(cl.closes());
  }
  EXPECT_EQ(readFile(dir.file("app/data/vault.json")).value_or(""), R"({"revision":1})");
  EXPECT_FALSE(fileExists(dir.file("app/data/smuggled.json")));
  EXPECT_EQ(rawHttp(port, "\r\nGET /index.html HTTP/1.1\r\n" + hostLine(port) + "Connection: close\r\n\r\n").status, 200);
}

// Clients that send their bodies a byte at a time, more of them than there are handler
// threads, do not keep the page from being served.
TEST_F(Transport, SlowBodiesDoNotStarveThePage) {
  int port = server->port();
  std::string head = "POST /__addr/stash HTTP/1.1\r\n" + hostLine(port) + "Origin: " + server->origin() +
                     "\r\nX-App-Brand: 1\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(head);
  }
  HttpResult page = rawHttp(port, "GET /index.html HTTP/1.1\r\n" + hostLine(port) + "Connection: close\r\n\r\n", false, 10000);
  EXPECT_EQ(page.status, 200);
  std::string rest(999, ' ');
  rest.back() = '}';
  slow.front()->send(rest);
  auto r = slow.front()->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true})");
}

// Slow clients of the routes whose bodies are read whole (link, mail) or go into a file as
// they arrive (update upload), more of them than there are handler threads, hold up none of
// the page's other requests.
TEST_F(Transport, SlowBodiesOfEveryRouteDoNotStarveOtherRequests) {
  dir.write("app/data/vault.json", R"({"revision":1})");
  int port = server->port();
  for (const char* target : {"/__link/put", "/__mail/send", "/__update/upload"}) {
    SCOPED_TRACE(target);
    std::string head = std::string("POST ") + target + " HTTP/1.1\r\n" + hostLine(port) + "Origin: " + server->origin() +
                       "\r\nX-Update-Token: " + token + "\r\nContent-Length: 1000\r\n\r\n{";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(slow.back()->connected());
      slow.back()->send(head);
    }
    for (const char* other : {"/__link/status", "/__integrity/check", "/__data/blobs"}) {
      HttpResult r = pagePost(other, "");
      EXPECT_EQ(r.status, 200) << other << ": " << r.body;
    }
  }
}

// The server raises its open-file limit: a low soft limit does not lock clients out.
TEST(TransportLimits, OpenFileLimitIsRaised) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 1024) GTEST_SKIP() << "hard limit too low to tell";
  TempDir t;
  makeAppFolder(t);
  rlimit low = mine;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());  // inherits the low limit
  setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_TRUE(s.up());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(s.port()));
  HttpResult page =
      rawHttp(s.port(), "GET /index.html HTTP/1.1\r\n" + hostLine(s.port()) + "Connection: close\r\n\r\n", false, 10000);
  EXPECT_EQ(page.status, 200);
  std::string limits = readText("/proc/" + std::to_string(s.pid()) + "/limits").value_or("");
  std::string hard = mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max);
  EXPECT_NE(limits.find("Max open files            " + hard), std::string::npos) << limits;
}

// A request still running when the drain ends keeps the instance lock held until the process
// is gone: the lock is never free while the process still runs.
TEST(TransportLimits, RequestsOutlivingTheDrainEndTheProcessUnderTheLock) {
  TempDir t;
  makeAppFolder(t);
  signFolder(t.file("app"), keyPem("dev-1"));
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  std::string token = shutdownToken(s);
  ASSERT_FALSE(token.empty());
  std::string lockPath;
  for (const auto& e : std::filesystem::directory_iterator(s.stateDir()))
    if (startsWith(e.path().filename().string(), "instance-")) lockPath = e.path().string();
  ASSERT_FALSE(lockPath.empty());

  // A mail send to a server that takes the connection and never greets: the handler waits for
  // the greeting far longer than the drain lasts.
  std::string pageToken = s.updateToken();
  CannedServer silent("", false);
  RawConnection stuck(s.port());
  std::string send = R"({"raw":"eA==","to":"a@x.example","from":"b@x.example","smtp":{"host":"127.0.0.1","port":)" +
                     std::to_string(silent.port()) + "}}";
  stuck.send("POST /__mail/send HTTP/1.1\r\n" + hostLine(s.port()) + "Origin: " + s.origin() +
             "\r\nX-Update-Token: " + pageToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(send.size()) + "\r\n\r\n" + send);
  std::this_thread::sleep_for(500ms);  // let the handler reach the silent server
  // Meanwhile the update info, which reads its status file on an I/O thread, is not held up
  // by a named pipe there.
  std::filesystem::create_directories(t.file("app/backups"));
  ASSERT_EQ(mkfifo(t.file("app/backups/update-status.json").c_str(), 0644), 0);
  HttpResult info = http(s.port(), "GET", "/__update/info", {{"X-App-Brand", "1"}});
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"status\":null"), std::string::npos) << info.body;

  HttpResult bye = http(s.port(), "POST", "/__shutdown", {{"X-Vantorel-Token", token}});
  EXPECT_EQ(bye.body, "bye");
  // Ended (a zombie, not yet reaped, so that waitExit still gets its status).
  auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, id_t(s.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_t(s.pid());
  };
  // On its way out the kernel frees a process's locks as it closes its files: after every
  // thread let go of its memory, before the process shows as ended. A free lock is a fault
  // only while some thread still has its memory (runs code).
  auto runsCode = [&] {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid()) + "/task", ec))
      if (readText(task.path().string() + "/status").value_or("").find("\nVmSize:") != std::string::npos) return true;
    return false;
  };
  bool freeWhileRunning = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until && !ended();) {
    LockAttempt a = lockFile(lockPath);
    if (a.acquired) {
      if (runsCode()) freeWhileRunning = true;
      unlockFile(*a.file);
    }
    std::this_thread::sleep_for(10ms);
  }
  int exitStatus = s.waitExit(5);
  EXPECT_FALSE(freeWhileRunning);
  EXPECT_EQ(exitStatus, 0);
  std::string log = readFile(s.stateDir() + "/server.log").value_or("");
  EXPECT_NE(log.find("requests still running after the drain"), std::string::npos) << log;  // the send held it
  EXPECT_NE(log.find("exited (shutdown request)"), std::string::npos) << log;
}
