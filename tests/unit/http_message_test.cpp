/*
 * Checks the message types apart from a running server, and the worker pool with real threads.
 * Requests are filled in by hand, so the header, target and body rules can be tried without a
 * socket. The pool tests hold tasks on a condition variable to force a known state, and use
 * deadlines so that a broken pool fails the test instead of hanging it.
 */
#include "net/http_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/worker_pool.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

TEST(HttpHeaders, CaseInsensitiveAndRepeated) {
  HttpHeaders h;
  h.add("Content-Type", "text/plain");
  h.add("X-Rep", "a");
  h.add("x-rep", "b");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.find("X-REP"), "a");
  // Repeated fields stay separate and in the order they were added, whatever the case of their
  // names.
  EXPECT_EQ(h.all("X-Rep"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(h.find("Origin"));
  EXPECT_EQ(h.get("Origin"), "");
  // set replaces the whole group: "a" and "b" both go and one "c" remains.
  h.set("X-REP", "c");
  EXPECT_EQ(h.all("x-rep"), (std::vector<std::string_view>{"c"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

// The target is split at its first "?" and nothing is decoded: "/q?a?b" gives "/q" and "a?b", and
// "%2F" stays as it is. "/q?" and "/q" cannot be told apart by their query.
TEST(HttpRequest, TargetParts) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a%2Fb?x=%41&y", "/a%2Fb", "x=%41&y"},
      {"/plain", "/plain", ""},
      {"/q?", "/q", ""},
      {"/q?a?b", "/q", "a?b"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.target = c.target;
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.query(), c.query) << c.target;
  }
}

TEST(HttpRequest, ReadBodyLimits) {
  struct Case {
    const char* name;
    size_t size;
    bool declared;  // false: a chunked body, its length unknown until read
    uint64_t limit;
    std::optional<BodyError> error;
  } cases[] = {
      {"exactly the limit", 10, true, 10, std::nullopt},
      {"declared over the limit", 11, true, 10, BodyError::tooLarge},
      {"chunked at the limit", 10, false, 10, std::nullopt},
      {"chunked over the limit", 11, false, 10, BodyError::tooLarge},
      {"no body", 0, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.method = "POST";
    r.setBody(std::string(c.size, 'b'));
    // setBody gives the body a known length. Clearing it leaves the size to be found while
    // reading, so the limit must hold there too.
    if (!c.declared) {
      r.contentLength.reset();
      r.chunked = true;
    }
    auto body = r.readBody(c.limit);
    if (c.error) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), *c.error);
    } else {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), c.size);
    }
    // A body is read once.
    auto again = r.readBody(c.limit);
    // The second read fails even when the first was refused as too large, so a caller cannot try
    // again with a higher limit.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), BodyError::readFailed);
  }
}

TEST(HttpResponse, WhichCarryABody) {
  struct Case {
    const char* method;
    int status;
    bool body;
  } cases[] = {{"GET", 200, true},  {"HEAD", 200, false}, {"POST", 204, false},
               {"GET", 304, false}, {"GET", 101, false},  {"GET", 404, true}};
  // The method alone rules out a body for HEAD, and the status does for 101, 204 and 304. An error
  // status such as 404 still has one.
  for (const auto& c : cases) EXPECT_EQ(responseCarriesBody(c.method, c.status), c.body) << c.method << c.status;
}

TEST(HttpFile, OpenAndRead) {
  TempDir t;
  std::string path = t.write("f.txt", "0123456789");
  auto f = HttpFile::open(path);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->size(), 10u);
  char buf[16];
  std::string got;
  for (;;) {
    // Asking for 4 bytes at a time can split the 10 bytes into 4, 4 and 2. Zero means the end, not
    // an error.
    auto n = f->read(buf, 4);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_FALSE(HttpFile::open(t.file("missing")));
  EXPECT_FALSE(HttpFile::open(t.path()));  // a folder
}

// Blocking tasks each get a thread: none waits for another to finish.
TEST(WorkerPool, BlockingTasksRunSideBySide) {
  // 64 threads leave room for the 12 tasks. The short idleExit lets the test see the spare threads
  // end.
  WorkerPool pool(WorkerPool::Limits{.maxThreads = 64, .keepIdle = 1, .idleExit = 100ms});
  constexpr int n = 12;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) {
    pool.submit([&] {
      std::unique_lock lk(mu);
      ++waiting;
      cv.notify_all();
      // Everybody must be inside at once before anyone leaves.
      if (cv.wait_for(lk, 5s, [&] { return waiting == n; })) ++done;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), n);
  // Idle threads beyond keepIdle end.
  while (pool.threadCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, ShutdownDoesNotWaitForAStuckTask) {
  // With a single thread, the second task can only wait in the queue.
  WorkerPool pool(WorkerPool::Limits{.maxThreads = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  std::atomic<bool> queuedRan{false};
  pool.submit([&] {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  pool.submit([&] { queuedRan = true; });  // waits behind the stuck one
  {
    std::unique_lock lk(mu);
    // Shutting down before the first task has begun could drop it as well, and nothing would be
    // stuck.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return started; }));
  }
  auto t0 = std::chrono::steady_clock::now();
  pool.shutdown(100ms);
  // The task is still blocked here, so a shutdown that waited for it would never return. 2 s
  // leaves slack over the 100 ms given.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard lk(mu);
    // The stuck task uses this function's locals, so it is let go and its thread awaited before
    // they are destroyed.
    release = true;
    cv.notify_all();
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.threadCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(queuedRan);  // dropped by the shutdown
}
