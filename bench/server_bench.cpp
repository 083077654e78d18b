// Local server figures: start to ready, the readiness probe's cost (its owner check apart,
// beside the bare connect), request latencies over keep-alive, the cost of a large data write
// against writing and flushing the same bytes, and idle memory.
//
//   server_bench [--rounds N]
#include "serve_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/probe.hpp"
#include "platform/platform.hpp"
#include "support/http.hpp"
#include "util/format.hpp"
#include "util/json.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server startServer(const std::string& app, const std::string& home, int port) {
  return Server{startServeProcess(app, home, port), port};
}

void stopServer(Server& s) {
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

// A keep-alive connection that sends one request and reads one reply at a time.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, (sockaddr*)&a, sizeof a);
  }
  ~Conn() { close(fd_); }
  // Returns the status (0 when the connection failed); the body is read and dropped, its
  // length kept in *bodyLength.
  int request(const std::string& head, const std::string& body, size_t* bodyLength = nullptr) {
    sendAll(head);
    sendAll(body);
    std::string buf;
    size_t headerEnd;
    char tmp[1 << 16];
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return 0;
      buf.append(tmp, size_t(n));
    }
    size_t cl = 0;
    if (auto at = buf.find("Content-Length: "); at != std::string::npos) cl = std::strtoull(buf.c_str() + at + 16, nullptr, 10);
    size_t have = buf.size() - headerEnd - 4;
    while (have < cl) {
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return 0;
      have += size_t(n);
    }
    if (bodyLength) *bodyLength = have;
    return std::atoi(buf.c_str() + 9);
  }

 private:
  void sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  int port_, fd_;
};

struct Stats {
  double p50, p99, mean;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  return {at(0.5), at(0.99), sum / double(v.size())};
}

std::string updateToken(int port) {
  Conn c(port);
  // Read the reply ourselves: the token is in the body.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, (sockaddr*)&a, sizeof a);
  std::string req = "GET /__update/info HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nX-App-Brand: 1\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), 0);
  std::string reply;
  char tmp[4096];
  ssize_t n;
  while ((n = recv(fd, tmp, sizeof tmp, 0)) > 0) reply.append(tmp, size_t(n));
  close(fd);
  auto body = jsonParse(reply.substr(reply.find("\r\n\r\n") + 4));
  return body ? jstring(body->as_object(), "token").value_or("") : "";
}

// One readiness exchange on a fresh connection, as the probe makes it: connect, then (with
// ownerCheck) the look-up of the server end's user, the probe's request, the reply read to
// the close. Connect alone (exchange false) is the floor. False when a step failed, the check
// said no, or the reply is not what the probe passes.
bool probeExchange(int port, bool ownerCheck, bool exchange) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0 && (!ownerCheck || serverSameUser(fd, 2000ms));
  if (ok && exchange) {
    std::string req = strf("GET /defaults/alive.txt?probe HTTP/1.0\r\nHost: localhost:%d\r\n\r\n", port);
    ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
    std::string reply;
    char tmp[2048];
    for (ssize_t n; ok && reply.size() < 8192 && (n = recv(fd, tmp, sizeof tmp, 0)) > 0;) reply.append(tmp, size_t(n));
    ok = ok && probeReplyPasses(reply);
  }
  close(fd);
  return ok;
}

// A peer's reply was not what the figure assumes: say so instead of printing the figure.
int failed(const std::string& why) {
  std::printf("server_bench: %s - no figure printed\n", why.c_str());
  return 1;
}

long rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);

  fs::path dir = fs::temp_directory_path() / ("server-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "app/defaults");
  fs::create_directories(dir / "store");
  std::ofstream(dir / "app/index.html") << "<!doctype html><title>bench</title><script src=\"js/app.js?v=1.0\"></script>\n"
                                        << std::string(2000, ' ') << "\n";
  std::ofstream(dir / "app/defaults/alive.txt") << "OrvellaPlus\n";
  fs::create_directories(dir / "app/install");
  std::ofstream(dir / "app/install/install.ini") << "data=" << (dir / "store").string() << "\n";
  std::string app = (dir / "app").string(), home = (dir / "home").string();

  // 1. From starting --serve to the first passing readiness probe.
  std::vector<double> startup;
  for (int i = 0; i < 30; ++i) {
    int port = freeLoopbackPort();
    auto t0 = Clock::now();
    Server s = startServer(app, home, port);
    while (!testUp(port, 300ms)) std::this_thread::sleep_for(200us);
    startup.push_back(ms(Clock::now() - t0));
    stopServer(s);
  }
  Stats st = stats(startup);
  std::printf("start to ready: median %.2f ms, p99 %.2f ms (30 starts; target: median under 20 ms)\n", st.p50, st.p99);

  int port = freeLoopbackPort();
  Server s = startServer(app, home, port);
  while (!testUp(port, 300ms)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(1s);
  std::printf("idle resident memory: %ld KB (target: under 10240 KB)\n", rssKB(s.pid));
  auto abandon = [&](const std::string& why) {
    stopServer(s);
    fs::remove_all(dir);
    return failed(why);
  };

  {
    // The readiness probe's cost, the owner check's share of it, and the bare connect as the
    // floor; the four interleaved round by round, every one checked before any figure.
    const char* names[] = {"connect + close (floor)", "connect + owner check + close", "probe exchange without the check",
                           "probe exchange with the check", "testUp (the probe as shipped)"};
    std::vector<double> lat[5];
    int bad[5] = {};
    for (int i = 0; i < rounds * 5; ++i)
      for (int k = 0; k < 5; ++k) {
        auto t0 = Clock::now();
        bool ok = k == 4 ? testUp(port, 300ms) : probeExchange(port, k == 1 || k == 3, k >= 2);
        lat[k].push_back(ms(Clock::now() - t0));
        bad[k] += !ok;
      }
    for (int k = 0; k < 5; ++k)
      if (bad[k]) return abandon(strf("%d of %d runs of '%s' failed", bad[k], rounds * 5, names[k]));
    for (int k = 0; k < 5; ++k) {
      Stats p = stats(lat[k]);
      std::printf("%-34s p50 %.3f ms, p99 %.3f ms (%d runs)\n", names[k], p.p50, p.p99, rounds * 5);
    }
    std::printf("the owner check adds %.3f ms to a probe exchange (p50 %.3f -> %.3f ms)\n",
                stats(lat[3]).p50 - stats(lat[2]).p50, stats(lat[2]).p50, stats(lat[3]).p50);
  }

  std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  {
    Conn c(port);
    std::vector<double> lat;
    std::string head = "GET /index.html HTTP/1.1\r\n" + host + "\r\n";
    // As served: its script's address carries "&s=" and the 16 hex digits of this start.
    size_t want = fs::file_size(dir / "app/index.html") + 19, got = 0;
    int bad = 0;
    for (int i = 0; i < 50; ++i) c.request(head, "");
    for (int i = 0; i < rounds * 10; ++i) {
      auto t0 = Clock::now();
      int status = c.request(head, "", &got);
      lat.push_back(ms(Clock::now() - t0));
      bad += status != 200 || got != want;
    }
    if (bad) return abandon(strf("%d of %d GET /index.html replies were not 200 with %d bytes", bad, rounds * 10, want));
    Stats g = stats(lat);
    std::printf("GET /index.html: p50 %.3f ms, p99 %.3f ms (%d requests, one keep-alive connection)\n", g.p50, g.p99,
                rounds * 10);
  }
  std::string token = updateToken(port);
  std::string origin = "Origin: http://localhost:" + std::to_string(port) + "\r\n";
  for (size_t mb : {1, 50}) {
    std::string body(mb * 1024 * 1024, 'x');
    std::string head = "POST /__data/write?name=vault.json HTTP/1.1\r\n" + host + origin + "X-Update-Token: " + token +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Conn c(port);
    int n = mb == 1 ? rounds : std::max(10, rounds / 10);
    std::vector<double> lat;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      int status = c.request(head, body);
      lat.push_back(ms(Clock::now() - t0));
      if (status != 200) return abandon(strf("a %d MB write was answered with status %d", mb, status));
    }
    if (fs::file_size(dir / "store/vault.json") != body.size()) return abandon("the stored document is not the body written");
    Stats w = stats(lat);
    std::printf("POST /__data/write %zu MB: p50 %.2f ms, p99 %.2f ms (%d requests)\n", mb, w.p50, w.p99, n);
    if (mb == 50) {
      // The same bytes written and flushed by dd, for comparison.
      std::vector<double> dd;
      std::string target = (dir / "store/dd.out").string();
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        std::string cmd = "dd if=/dev/zero of=" + target + " bs=1M count=50 conv=fsync status=none";
        if (std::system(cmd.c_str()) != 0 || fs::file_size(target) != body.size()) return abandon("dd failed");
        dd.push_back(ms(Clock::now() - t0));
      }
      Stats d = stats(dd);
      std::printf("dd 50 MB with fsync: p50 %.2f ms -> the server's write takes %.2fx (target: at most 2x)\n", d.p50,
                  w.p50 / d.p50);
    }
  }
  std::printf("resident memory after the writes: %ld KB\n", rssKB(s.pid));
  std::printf("port %d left running for wrk; pid %d\n", port, s.pid);
  if (const char* keep = std::getenv("BENCH_KEEP_SERVER"); keep && *keep) {
    std::printf("BENCH_PORT=%d\n", port);
    std::fflush(stdout);
    pause();
  }
  stopServer(s);
  fs::remove_all(dir);
  return 0;
}
