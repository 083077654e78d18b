// The server's memory under clients that hold on to what the server keeps for them: the body
// storage of kept-alive connections, replies nobody reads, uploads that stall. Whatever they
// do, the server stays within its body budget (128 MiB) and a small amount per connection:
// its peak resident memory grows by less than 200 MB over what it was before the load.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr long long kGrowthLimitKiB = 200 * 1000;  // 200 MB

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
      RawClient c(server->port());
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
    RawClient c(server->port());
    ASSERT_TRUE(c.send(head("POST", "/__addr/stash", size) + copy));
    ASSERT_EQ(c.reply(), 200);
  }
  std::string().swap(copy);
  long long before = statusKiB(server->pid(), "VmHWM");
  const std::string nameHost = "orvellaplus.localhost:" + std::to_string(server->port());
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<RawClient>(server->port(), true));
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
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < uploads; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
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
