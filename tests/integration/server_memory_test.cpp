// The server's memory under clients that hold on to what the server keeps for them: the body
// storage of kept-alive connections, replies nobody reads, uploads that stall. Whatever they
// do, the server stays within its body budget (128 MiB) and a small amount per connection:
// its peak resident memory grows by less than 200 MB over what it was before the load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/server_process.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr long long kGrowthLimitKiB = 200 * 1000;  // 200 MB

long long statusKiB(long long pid, const std::string& field) {
  for (const auto& line : splitOn(readText("/proc/" + std::to_string(pid) + "/status").value_or(""), '\n'))
    if (startsWith(line, field + ":")) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// A blocking loopback client that reads only what it is asked to: a reply it leaves unread
// stays with the server. A small receive buffer keeps the kernel from taking much of it.
class Client {
 public:
  explicit Client(int port, bool smallWindow = false) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (smallWindow) {
      int size = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  bool ok() const { return ok_; }
  bool send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  // The status of the next reply, read up to the end of its head only.
  int head() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      char piece[4096];
      ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) return 0;
      buf_.append(piece, size_t(n));
    }
    int status = std::atoi(buf_.c_str() + 9);
    body_ = 0;
    size_t end = buf_.find("\r\n\r\n");
    for (const auto& line : splitOn(toLower(buf_.substr(0, end)), '\n'))
      if (startsWith(line, "content-length:")) body_ = std::stoull(line.substr(15));
    buf_.erase(0, end + 4);
    return status;
  }
  // A whole reply: its status.
  int reply() {
    int status = head();
    while (buf_.size() < body_) {
      char piece[65536];
      ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) return 0;
      buf_.append(piece, size_t(n));
    }
    buf_.erase(0, body_);
    return status;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::string buf_;
  size_t body_ = 0;
};

class Memory : public ServerTest {
 protected:
  std::string head(const std::string& method, const std::string& target, uint64_t length, const std::string& host = "") {
    std::string h = host.empty() ? "localhost:" + std::to_string(server->port()) : host;
    return method + " " + target + " HTTP/1.1\r\nHost: " + h + "\r\nOrigin: http://" + h + "\r\nX-Update-Token: " +
           token + "\r\nX-App-Brand: 1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  void expectGrowthWithinLimit(long long before) {
    long long peak = statusKiB(server->pid(), "VmHWM");
    RecordProperty("serverPeakKiB", int(peak));
    EXPECT_LT(peak - before, kGrowthLimitKiB) << "growth of the server's peak resident memory, KiB (from " << before << ")";
  }
};
}  // namespace

// Connections that each sent one large body and then keep the connection busy with small
// requests (so it is never idle for long) hold their body storage for the next body: that
// storage counts in the budget, and is given up when other bodies need the room.
TEST_F(Memory, BodyStorageKeptByBusyConnectionsStaysInTheBudget) {
  const int connections = 16;
  const size_t size = 34u << 20;  // a mail body near its limit; spaces: refused once read
  const std::string body(size, ' ');
  long long before = statusKiB(server->pid(), "VmHWM");
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::vector<int> statuses(connections);
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i)
    clients.emplace_back([&, i] {
      Client c(server->port());
      statuses[i] = c.send(head("POST", "/__mail/send", size) + body) ? c.reply() : -1;
      ++answered;
      const std::string ping = "GET /__instance/info HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) +
                               "\r\nX-App-Brand: 1\r\n\r\n";
      while (!done) {
        if (!c.send(ping) || c.reply() != 200) return;
        std::this_thread::sleep_for(500ms);
      }
    });
  while (answered < connections) std::this_thread::sleep_for(50ms);
  expectGrowthWithinLimit(before);
  done = true;
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_GT(s, 0);
}

// Clients that ask for the stored browser-storage copy and never read the answer: every reply
// sends the one stored copy.
TEST_F(Memory, RepliesNobodyReadsShareTheStoredCopy) {
  const size_t size = 64u << 20;
  std::string copy(size, 'x');
  copy.front() = '{';
  copy.back() = '}';
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(head("POST", "/__addr/stash", size) + copy));
    ASSERT_EQ(c.reply(), 200);
  }
  std::string().swap(copy);
  long long before = statusKiB(server->pid(), "VmHWM");
  const std::string nameHost = "orvellaplus.localhost:" + std::to_string(server->port());
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<Client>(server->port(), true));
    ASSERT_TRUE(readers.back()->send(head("POST", "/__addr/get", 0, nameHost)));
  }
  for (auto& r : readers) ASSERT_EQ(r->head(), 200);  // each reply is made, and stays unread
  expectGrowthWithinLimit(before);
}

// Uploads that stop half-way wait for the rest of their body: while they wait, the server
// holds little for each of them.
TEST_F(Memory, StalledUploadsHoldLittleEach) {
  dir.write("app/install/install.ini", "data=" + dir.file("store") + "\n");
  const int uploads = 120;
  const size_t sent = 3u << 20, declared = 64u << 20;
  std::string part(sent, 'x');
  long long before = statusKiB(server->pid(), "VmHWM");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < uploads; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(clients.back()->send(head("POST", "/__data/blob-put?name=b" + std::to_string(i), declared) + part));
  }
  // Each upload's transient file holds what was sent, but for a last piece that the server
  // may still hold until more comes: the uploads now only wait.
  auto arrived = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(dir.file("store/blobs")), ec)) {
      std::error_code sizeError;
      uint64_t size = fs::file_size(e.path(), sizeError);
      if (!sizeError && e.path().extension() == ".part" && size + (1u << 20) >= sent) ++n;
    }
    return n;
  };
  while (arrived() < uploads) std::this_thread::sleep_for(50ms);
  expectGrowthWithinLimit(before);
}
