#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <signal.h>
#include <thread>

#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;

// A server killed at random moments while it writes the document never leaves a torn or
// mixed vault.json behind: what is there is always one of the documents that were sent.
TEST(DataCrash, KilledWritesLeaveAWholeDocument) {
  TempDir t;
  makeAppFolder(t);
  t.write("app/install/install.ini", "data=" + t.file("store") + "\n");
  std::mt19937 rng(12345);
  std::set<std::string> sent;
  std::string initial = R"({"doc":-1})";
  t.write("store/vault.json", initial);
  sent.insert(initial);
  for (int round = 0; round < 200; ++round) {
    ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
    ASSERT_TRUE(s.up()) << "round " << round;
    std::string token = s.updateToken();
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        // Documents of different sizes, so that a torn write would show.
        std::string doc = "{\"doc\":" + std::to_string(round * 100000 + i) + ",\"pad\":\"" +
                          std::string(size_t(1000 + (i % 7) * 40000), char('a' + i % 26)) + "\"}";
        {
          std::lock_guard lock(mu);
          sent.insert(doc);
        }
        http(s.port(), "POST", "/__data/write?name=vault.json", {{"Origin", s.origin()}, {"X-Update-Token", token}}, doc);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng)));
    s.kill(SIGKILL);
    s.waitExit(5);
    stop = true;
    writer.join();
    std::string now = readFile(t.file("store/vault.json")).value_or("<missing>");
    ASSERT_TRUE(jsonParse(now)) << "round " << round << ": " << now.substr(0, 80);
    ASSERT_TRUE(sent.count(now)) << "round " << round << ": " << now.substr(0, 80);
  }
}
