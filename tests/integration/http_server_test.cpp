// The HTTP transport over real loopback sockets: framing, limits, time-outs, concurrency,
// stopping, listeners and the accept filter.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_dir.hpp"
#include "util/strings.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A started server on a free port of 127.0.0.1, with its log lines collected.
struct TestServer {
  explicit TestServer(HttpHandler handler, HttpServerOptions options = {}) {
    options.log = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logLines.push_back(line);
    };
    server = std::make_unique<HttpServer>(std::move(handler), std::move(options));
    auto ep = server->listen("127.0.0.1", 0);
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().text);
    port = ep ? ep->port : 0;
    server->start();
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return logLines;
  }
  std::mutex mu;
  std::vector<std::string> logLines;
  std::unique_ptr<HttpServer> server;  // last: it may log while it is destroyed
  int port = 0;
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A gate that blocking handlers wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void wait() {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool waitArrived(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// The head of a POST with a declared length.
std::string head(const std::string& target, size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(HttpServer, KeepAliveAndWhatTheHandlerSees) {
  TempDir dir;
  std::string fileBytes = pattern(600 * 1024 + 17);  // more than one piece of a file reply
  std::string filePath = dir.write("big.bin", fileBytes);
  TestServer ts([&](HttpRequest& req) {
    if (req.path() == "/file") {
      HttpResponse r;
      r.headers.add("Content-Type", "application/octet-stream");
      r.file = HttpFile::open(filePath).value();
      return r;
    }
    if (req.path() == "/nothing") return textResponse(204, "dropped");
    if (req.path() == "/throw") throw std::runtime_error("boom");
    std::vector<std::string> reps;
    for (auto v : req.headers.all("X-Rep")) reps.emplace_back(v);
    std::string seen = req.method + "|" + req.target + "|" + std::string(req.path()) + "|" + std::string(req.query()) +
                       "|" + std::to_string(req.version) + "|" + std::string(req.headers.get("x-ONE")) + "|" +
                       joinWith(reps, ",") + "|" + req.remote.address + "|" + std::to_string(req.remote.port) + "|" +
                       std::to_string(req.local.port);
    auto r = textResponse(200, seen);
    r.headers.add("X-Multi", "1");
    r.headers.add("X-Multi", "2");
    return r;
  });
  RawConnection c(ts.port);
  ASSERT_TRUE(c.connected());

  c.send(get("/a%2Fb/c%20d?x=%41&y=+1", "X-One: first\r\nX-Rep: a\r\nx-rep: b\r\nX-One: second\r\n"));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  auto parts = splitOn(r1->body, '|');
  ASSERT_EQ(parts.size(), 10u) << r1->body;
  EXPECT_EQ(parts[0], "GET");
  EXPECT_EQ(parts[1], "/a%2Fb/c%20d?x=%41&y=+1");
  EXPECT_EQ(parts[2], "/a%2Fb/c%20d");
  EXPECT_EQ(parts[3], "x=%41&y=+1");
  EXPECT_EQ(parts[4], "11");
  EXPECT_EQ(parts[5], "first");
  EXPECT_EQ(parts[6], "a,b");
  EXPECT_EQ(parts[7], "127.0.0.1");
  EXPECT_EQ(parts[9], std::to_string(ts.port));
  std::string clientPort = parts[8];
  EXPECT_EQ(r1->headers["x-multi"], (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(r1->has("connection"));

  // HEAD: the length of the GET body, no body bytes (the next reply would not parse otherwise).
  c.send("HEAD /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r2 = c.read(true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_GT(std::stoul(r2->header("content-length")), 20u);

  c.send(get("/nothing"));
  auto r3 = c.read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 204);
  EXPECT_FALSE(r3->has("content-length"));

  c.send(get("/file"));
  auto r4 = c.read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 200);
  EXPECT_TRUE(r4->body == fileBytes);

  c.send("HEAD /file HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r5 = c.read(true);
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->header("content-length"), std::to_string(fileBytes.size()));

  c.send(get("/throw"));
  auto r6 = c.read();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->status, 500);

  // Two requests in one write (pipelined), the second asking to close.
  c.send(get("/p1") + get("/p2", "Connection: close\r\n"));
  auto r7 = c.read();
  auto r8 = c.read();
  ASSERT_TRUE(r7 && r8);
  EXPECT_EQ(splitOn(r7->body, '|')[1], "/p1");
  EXPECT_EQ(splitOn(r8->body, '|')[1], "/p2");
  EXPECT_EQ(splitOn(r8->body, '|')[8], clientPort);  // still the first connection
  EXPECT_EQ(r8->header("connection"), "close");
  EXPECT_TRUE(c.closes());
  EXPECT_TRUE(c.unread().empty());

  auto log = ts.log();
  ASSERT_EQ(log.size(), 1u);  // the handler that threw, nothing else
  EXPECT_TRUE(contains(log[0], "boom"));
}

TEST(HttpServer, WhenTheConnectionIsKept) {
  struct Case {
    const char* name;
    std::string request;
    bool handlerCloses;
    bool kept;
    std::string connectionHeader;
  } cases[] = {
      {"1.1 default", get("/"), false, true, ""},
      {"1.1 close asked", get("/", "Connection: close\r\n"), false, false, "close"},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, false, "close"},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, "keep-alive"},
      {"handler closes", get("/"), true, false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts([&](HttpRequest&) {
      auto r = textResponse(200, "hi");
      r.close = c.handlerCloses;
      return r;
    });
    RawConnection cl(ts.port);
    cl.send(c.request);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), c.connectionHeader);
    if (c.kept) {
      cl.send(c.request);
      EXPECT_TRUE(cl.read());
    } else {
      EXPECT_TRUE(cl.closes());
    }
  }
}

TEST(HttpServer, HeaderLimit) {
  // The limit counts the request line and every header byte up to the empty line.
  struct Case {
    size_t total;
    int status;
    bool closed;
  } cases[] = {{65536, 200, false}, {65537, 431, true}, {200000, 431, true}};
  TestServer ts([](HttpRequest&) { return textResponse(200, "ok"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    std::string start = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
    std::string request = start + std::string(c.total - start.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(request.size(), c.total);
    RawConnection cl(ts.port);
    cl.send(request);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.closed) {
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(cl.closes());
    }
  }
}

TEST(HttpServer, BodiesAndTheirLimits) {
  // POST /read?<limit> reads the body and echoes it; /ignore never reads it.
  std::atomic<int> handled{0};
  TestServer ts([&](HttpRequest& req) {
    ++handled;
    if (req.path() == "/ignore") return textResponse(200, "ignored");
    auto body = req.readBody(std::stoull(std::string(req.query())));
    if (!body) return textResponse(413, std::string(bodyErrorText(body.error())));
    return textResponse(200, *body);
  });
  std::string small = pattern(1000), big = pattern(5 << 20), tiny = pattern(20);
  auto post = [](const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + framing + "\r\n";
  };
  auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string chunkedHeader = "Transfer-Encoding: chunked\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent after the head (after the 100 Continue when one is expected)
    bool sendBody;     // false: the body is never sent
    bool expectContinue;
    int status;
    std::string echoed;
    bool kept;
  } cases[] = {
      {"length at the limit", post("/read?1000", length(1000)), small, true, false, 200, small, true},
      {"short body in the header's packet", post("/read?1000", length(20)) + tiny, "", true, false, 200, tiny, true},
      {"length over the limit, body never sent", post("/read?999", length(1000)), small, false, false, 413, "", false},
      {"large length", post("/read?8388608", length(big.size())), big, true, false, 200, big, true},
      {"chunked at the limit", post("/read?1000", chunkedHeader), chunked(small, 300), true, false, 200, small, true},
      {"chunked over the limit", post("/read?999", chunkedHeader), chunked(small, 300), true, false, 413, "", false},
      {"large chunked", post("/read?8388608", chunkedHeader), chunked(big, 70000), true, false, 200, big, true},
      {"body not read", post("/ignore", length(1000)), small, true, false, 200, "ignored", false},
      {"continue", post("/read?1000", length(1000) + expect), small, true, true, 200, small, true},
      {"no continue over the limit", post("/read?10", length(1000) + expect), small, false, false, 413, "", false},
      {"empty chunked", post("/read?10", chunkedHeader), "0\r\n\r\n", true, false, 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection cl(ts.port);
    cl.send(c.head);
    if (c.expectContinue) {
      auto cont = cl.read();
      ASSERT_TRUE(cont);
      EXPECT_EQ(cont->status, 100);
    }
    if (c.sendBody) cl.send(c.body);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_TRUE(r->body == c.echoed) << r->body.size();
    }
    if (c.kept) {
      cl.send(get("/ignore"));
      auto again = cl.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ignored");
    } else {
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(cl.closes());
    }
  }
}

// A body read whole goes into the storage the connection's last one left, both when it is read
// ahead of the handler and when the handler waits for it; a body a handler keeps is never
// written over, and storage over the kept limit is freed.
TEST(HttpServer, BodiesReadWholeReuseTheirConnectionsStorage) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read by the handler");
    struct Seen {
      const char* data = nullptr;
      size_t capacity = 0;
    };
    std::mutex mu;
    Seen seen;
    std::optional<HttpBody> kept;
    HttpServerOptions o;
    o.keptBodyLimit = 2 << 20;
    if (ahead) o.bodyLimit = [](const HttpRequest&) -> std::optional<uint64_t> { return 8 << 20; };
    TestServer ts(
        [&](HttpRequest& req) {
          auto body = req.readBody(8 << 20);
          if (!body) return textResponse(413, "");
          std::lock_guard lk(mu);
          seen = {body->data(), body->capacity()};
          if (req.path() == "/keep") kept = std::move(*body);
          return textResponse(200, "ok");
        },
        o);
    RawConnection cl(ts.port);
    auto post = [&](const std::string& target, const std::string& body) {
      cl.send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
      auto r = cl.read();
      EXPECT_TRUE(r && r->status == 200);
      std::lock_guard lk(mu);
      return seen;
    };
    const std::string small = pattern(1000), other(1000, 'x');
    Seen first = post("/read", pattern(1 << 20));
    EXPECT_GE(first.capacity, size_t(1) << 20);
    Seen second = post("/keep", small);  // in the first body's storage, and kept
    EXPECT_EQ(second.data, first.data);
    EXPECT_EQ(second.capacity, first.capacity);
    Seen third = post("/read", other);  // the kept one is not the connection's: fresh storage
    EXPECT_NE(third.data, second.data);
    EXPECT_LT(third.capacity, size_t(1) << 20);
    {
      std::lock_guard lk(mu);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, small);
      kept.reset();  // its storage goes back now, and is the larger one
    }
    EXPECT_EQ(post("/read", other).data, second.data);
    post("/read", pattern(3 << 20));  // over the kept limit: freed once it goes
    EXPECT_LT(post("/read", other).capacity, size_t(1) << 20);
    // A connection that stays idle for a moment gives its kept storage back.
    EXPECT_GE(post("/read", pattern(1 << 20)).capacity, size_t(1) << 20);
    std::this_thread::sleep_for(o.keptBodyIdle + 500ms);
    EXPECT_LT(post("/read", other).capacity, size_t(1) << 20);
  }
}

// Bodies read whole hold at most the budget at once, taking room as their bytes arrive: one
// that finds no room waits for it and is read once there is, or is refused with 503 and the
// busy text after the wait. A body alone always fits, whatever its size, and a small body
// needs no room. Read ahead or by the handler alike.
TEST(HttpServer, BodiesReadWholeWaitForRoomInTheBudget) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read by the handler");
    HttpServerOptions o;
    o.bodyBudget = 1 << 20;
    o.budgetWait = 1500ms;
    if (ahead) o.bodyLimit = [](const HttpRequest&) -> std::optional<uint64_t> { return 4 << 20; };
    Gate gate;
    TestServer ts(
        [&](HttpRequest& req) {
          auto body = req.readBody(4 << 20);
          if (!body) return textResponse(413, "");
          if (req.path() == "/hold") gate.wait();
          return textResponse(200, std::to_string(body->size()));
        },
        o);
    const size_t part = 700 << 10;
    RawConnection alone(ts.port);
    alone.send(head("/read", 2 << 20) + pattern(2 << 20));
    auto r = alone.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(2 << 20));

    RawConnection holder(ts.port);
    holder.send(head("/hold", part) + pattern(part));
    ASSERT_TRUE(gate.waitArrived(1));
    RawConnection refused(ts.port);
    auto asked = Clock::now();
    refused.send(head("/read", part) + pattern(part));
    r = refused.read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, o.busyText);
    EXPECT_GE(secondsSince(asked), 1.0);
    EXPECT_TRUE(refused.closes(8s));

    RawConnection small(ts.port);
    small.send(head("/read", o.unbudgetedBody) + pattern(o.unbudgetedBody));
    r = small.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    RawConnection waits(ts.port);
    waits.send(head("/read", part) + pattern(part));
    std::this_thread::sleep_for(300ms);
    gate.release();  // the held body goes: room for the waiting one
    r = waits.read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(part));
    r = holder.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// One client cannot shut the others out of the budget: a body declared far larger than the
// budget that trickles in holds only about what has arrived, and one that has come fast and
// then stalls holds at most half the budget while others hold room too.
TEST(HttpServer, OneBodyLeavesRoomForTheOthers) {
  HttpServerOptions o;
  o.bodyBudget = 4 << 20;
  o.budgetWait = 2s;
  o.bodyLimit = [](const HttpRequest&) -> std::optional<uint64_t> { return 400 << 20; };
  Gate gate;
  TestServer ts(
      [&](HttpRequest& req) {
        auto body = req.readBody(400 << 20);
        if (!body) return textResponse(413, "");
        if (req.path() == "/hold") gate.wait();
        return textResponse(200, std::to_string(body->size()));
      },
      o);
  auto post = [&](size_t length) {
    RawConnection c(ts.port);
    c.send(head("/read", length) + pattern(length));
    auto r = c.read(false, 10s);
    return r ? r->status : 0;
  };
  RawConnection trickler(ts.port);
  trickler.send(head("/read", size_t(300) << 20) + pattern(1000));
  std::this_thread::sleep_for(200ms);
  trickler.send(pattern(10));
  EXPECT_EQ(post(3 << 20), 200);
  EXPECT_EQ(post(2), 200);

  RawConnection holder(ts.port);
  holder.send(head("/hold", 600 << 10) + pattern(600 << 10));
  ASSERT_TRUE(gate.waitArrived(1));
  RawConnection stalls(ts.port);
  stalls.send(head("/read", size_t(100) << 20) + pattern((2 << 20) + (256 << 10)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post(1 << 20), 200);
  gate.release();
  auto r = holder.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Room comes back as soon as its body is no longer wanted: a client that hangs up while it
// waits for room leaves the line at once, and a body read ahead that the handler left unread
// frees its room when the reply is sent, not when the connection ends.
TEST(HttpServer, RoomComesBackWhenItsBodyIsNotWanted) {
  HttpServerOptions o;
  o.bodyBudget = 1 << 20;
  o.budgetWait = 30s;
  o.bodyLimit = [](const HttpRequest&) -> std::optional<uint64_t> { return 4 << 20; };
  Gate gate;
  TestServer ts(
      [&](HttpRequest& req) {
        if (req.path() == "/refuse") return textResponse(403, "no");
        auto body = req.readBody(4 << 20);
        if (!body) return textResponse(413, "");
        if (req.path() == "/hold") gate.wait();
        return textResponse(200, std::to_string(body->size()));
      },
      o);
  {
    RawConnection holder(ts.port);
    holder.send(head("/hold", 100 << 10) + pattern(100 << 10));
    ASSERT_TRUE(gate.waitArrived(1));
    // Sends exactly the half of the budget it may hold, then waits in line for more.
    std::optional<RawConnection> leaves(std::in_place, ts.port);
    leaves->send(head("/read", 1 << 20) + pattern(512 << 10));
    std::this_thread::sleep_for(300ms);
    leaves.reset();
    RawConnection next(ts.port);
    next.send(head("/read", 100 << 10) + pattern(100 << 10));
    auto r = next.read(false, 10s);  // well within the wait the one gone would have had
    gate.release();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = holder.read();
    ASSERT_TRUE(r);
  }
  o.budgetWait = 1s;
  TestServer quick(
      [&](HttpRequest& req) {
        if (req.path() == "/refuse") return textResponse(403, "no");
        auto body = req.readBody(4 << 20);
        return textResponse(body ? 200 : 413, "");
      },
      o);
  RawConnection refused(quick.port);
  const size_t part = 700 << 10;
  refused.send(head("/refuse", part) + pattern(part));
  auto r = refused.read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  RawConnection other(quick.port);  // while the first stays connected
  other.send(head("/read", part) + pattern(part));
  r = other.read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, TimeOuts) {
  struct Case {
    const char* name;
    std::chrono::milliseconds header, idle;
    std::string first;                // sent at once
    bool readReply;                   // a reply to `first` comes before the quiet time
    std::chrono::milliseconds pause;  // then silence, and
    std::string second;               // this is sent (empty: nothing)
    bool closedBefore;                // the server closed during the pause
    double minSeconds;                // ... no earlier than this
  } cases[] = {
      {"headers stop half-way", 1000ms, 30000ms, "GET / HTTP/1.1\r\nHost: localhost\r\n", false, 4000ms, "", true, 0.8},
      {"idle after a reply", 30000ms, 1000ms, get("/"), true, 4000ms, "", true, 0.8},
      // The header time-out starts with the first byte of a request, not at the last reply.
      {"idle longer than the header time", 1000ms, 5000ms, get("/"), true, 1500ms, get("/"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.headerTimeout = c.header;
    o.idleTimeout = c.idle;
    TestServer ts([](HttpRequest&) { return textResponse(200, "ok"); }, o);
    RawConnection cl(ts.port);
    cl.send(c.first);
    if (c.readReply) {
      ASSERT_TRUE(cl.read());
    }
    auto quietFrom = Clock::now();
    bool closed = cl.closes(c.pause);
    EXPECT_EQ(closed, c.closedBefore);
    if (closed) {
      EXPECT_GE(secondsSince(quietFrom), c.minSeconds);
    }
    if (!c.second.empty()) {
      cl.send(c.second);
      auto r = cl.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
  }
}

TEST(HttpServer, BodyWithoutProgressEndsTheConnection) {
  HttpServerOptions o;
  o.bodyTimeout = 1000ms;
  std::promise<std::optional<BodyError>> seen;
  TestServer ts(
      [&](HttpRequest& req) {
        auto body = req.readBody(1000);
        seen.set_value(body ? std::nullopt : std::optional<BodyError>(body.error()));
        return textResponse(200, "late");
      },
      o);
  RawConnection cl(ts.port);
  cl.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789");
  auto start = Clock::now();
  EXPECT_TRUE(cl.closes(5s));
  EXPECT_GE(secondsSince(start), 0.8);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), BodyError::timedOut);
}

TEST(HttpServer, BlockingHandlersDoNotStallOthers) {
  Gate gate;
  TestServer ts([&](HttpRequest& req) {
    if (req.path() == "/slow") gate.wait();
    return textResponse(200, std::string(req.path()));
  });
  // More blocked handlers than I/O threads and idle workers.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<RawConnection>(ts.port));
    slow.back()->send(get("/slow"));
  }
  ASSERT_TRUE(gate.waitArrived(5));
  EXPECT_EQ(ts.server->inFlight(), 5);
  RawConnection fast(ts.port);
  auto start = Clock::now();
  fast.send(get("/fast"));
  auto r = fast.read(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  EXPECT_LT(secondsSince(start), 2.0);
  gate.release();
  for (auto& c : slow) {
    auto s = c->read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "/slow");
  }
}

TEST(HttpServer, ManyConnectionsAtOnce) {
  TestServer ts([](HttpRequest& req) {
    auto body = req.readBody(1 << 20);
    return textResponse(200, std::string(req.path()) + ":" + (body ? std::to_string(body->size()) : "error"));
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      RawConnection c(ts.port);
      for (int i = 0; i < 100; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        std::string body(size_t(i * 37), 'x');
        c.send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
        auto r = c.read();
        if (r && r->body == path + ":" + std::to_string(body.size())) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
  // A request ends when its write completes on the server, which may come after the client
  // has read the whole reply.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (ts.server->inFlight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ts.server->inFlight(), 0);
  EXPECT_TRUE(ts.log().empty());
}

// Stopping while clients keep requests coming: every reply that arrives is whole, and the
// server ends promptly with all connections closed.
TEST(HttpServer, StopUnderLoad) {
  TestServer ts([](HttpRequest& req) {
    auto body = req.readBody(1 << 16);
    return textResponse(200, std::string(req.path()) + ":" + (body ? std::to_string(body->size()) : "error"));
  });
  std::atomic<int> whole{0}, broken{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (go) {
        RawConnection c(ts.port);
        if (!c.connected()) return;
        for (int i = 0; i < 1000 && go; ++i) {
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          std::string body(size_t(i % 7) * 100, 'b');
          c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
          auto r = c.read(false, 4s);
          if (!r) break;  // closed by the stop
          (r->body == path + ":" + std::to_string(body.size()) ? whole : broken)++;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  ts.server->stop();
  ts.server->wait();
  EXPECT_LT(secondsSince(t0), 2.0);
  go = false;
  for (auto& t : threads) t.join();
  EXPECT_GT(whole.load(), 100);
  EXPECT_EQ(broken.load(), 0);
}

TEST(HttpServer, StopDrainsRequestsInFlight) {
  HttpServerOptions o;
  o.drainTimeout = 3000ms;
  Gate started;
  TestServer ts(
      [&](HttpRequest&) {
        {
          std::lock_guard lk(started.mu);
          ++started.arrived;
          started.cv.notify_all();
        }
        std::this_thread::sleep_for(700ms);
        return textResponse(200, "finished");
      },
      o);
  RawConnection busy(ts.port), idle(ts.port);
  busy.send(get("/"));
  ASSERT_TRUE(started.waitArrived(1));
  auto t0 = Clock::now();
  ts.server->stop();
  EXPECT_TRUE(idle.closes(1s));  // an idle connection closes at once
  // The listener stays until the owner lets the port go; a connection meanwhile is closed
  // unanswered.
  RawConnection late(ts.port);
  EXPECT_TRUE(late.connected());
  late.send(get("/"));
  EXPECT_TRUE(late.closes(1s));
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.closes());
  ts.server->wait();
  double took = secondsSince(t0);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 2.5);  // ended with the last request, not at the drain limit
  ts.server->closeListeners();
  EXPECT_FALSE(RawConnection(ts.port).connected());
}

TEST(HttpServer, StopCutsRequestsOverTheDrainTime) {
  HttpServerOptions o;
  o.drainTimeout = 300ms;
  Gate gate;
  TestServer ts(
      [&](HttpRequest&) {
        gate.wait();
        return textResponse(200, "too late");
      },
      o);
  RawConnection c(ts.port);
  c.send(get("/"));
  ASSERT_TRUE(gate.waitArrived(1));
  auto t0 = Clock::now();
  ts.server->stop();
  ts.server->wait();
  double took = secondsSince(t0);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(c.closes(1s));
  EXPECT_TRUE(c.unread().empty());
  // The handler outlived the drain: said, so that its owner does not free what it uses.
  EXPECT_FALSE(ts.server->waitHandlers(200ms));
  gate.release();
  EXPECT_TRUE(ts.server->waitHandlers(5s));
}

// wait() called first returns once stop() has run its course; until then the server serves
// new connections as before.
TEST(HttpServer, WaitBeforeStopKeepsServing) {
  TestServer ts([](HttpRequest&) { return textResponse(200, "here"); });
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    ts.server->wait();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);  // wait() is under way
  for (int i = 0; i < 4; ++i) {  // new connections, on every I/O thread
    RawConnection c(ts.port);
    c.send(get("/"));
    auto r = c.read();
    if (!r) {
      ADD_FAILURE() << "connection " << i << " was dropped";
      break;
    }
    EXPECT_EQ(r->body, "here");
  }
  EXPECT_FALSE(returned);
  ts.server->stop();
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(HttpServer, StopFromAfterSent) {
  std::atomic<bool> ran{false};
  std::unique_ptr<TestServer> ts;
  ts = std::make_unique<TestServer>([&](HttpRequest&) {
    auto r = textResponse(200, "bye");
    r.afterSent = [&] {
      ran = true;
      ts->server->stop();
    };
    return r;
  });
  RawConnection c(ts->port);
  c.send(get("/"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "bye");
  auto t0 = Clock::now();
  ts->server->wait();
  EXPECT_LT(secondsSince(t0), 2.0);
  EXPECT_TRUE(ran);
}

// A connection that the accepting thread still holds when the server stops, and whose I/O
// thread has not started yet (each starts with its context's first connection): it is closed
// unserved, and the stop ends.
TEST(HttpServer, AConnectionAcceptedAsItStopsIsClosed) {
  HttpServerOptions o;
  o.ioThreads = 4;
  Gate held;
  std::atomic<int> filtered{0};
  o.acceptFilter = [&](intptr_t, const NetEndpoint&, const NetEndpoint&) {
    if (++filtered == 2) held.wait();  // the second connection, on the second context
    return true;
  };
  TestServer ts([](HttpRequest&) { return textResponse(200, "served"); }, o);
  RawConnection first(ts.port);
  first.send(get("/"));
  auto r = first.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served");
  RawConnection second(ts.port);
  second.send(get("/"));
  ASSERT_TRUE(held.waitArrived(1));
  ts.server->stop();
  auto t0 = Clock::now();
  std::thread waiter([&] { ts.server->wait(); });
  std::this_thread::sleep_for(200ms);  // wait() has taken the threads and joins them
  held.release();
  waiter.join();
  EXPECT_LT(secondsSince(t0), 3.0);
  EXPECT_TRUE(second.closes(2s));
  EXPECT_TRUE(second.unread().empty());
}

TEST(HttpServer, Listeners) {
  TestServer a([](HttpRequest& req) { return textResponse(200, req.remote.address + " " + req.local.address); });
  // Exclusive: a second server cannot take the port.
  HttpServer b([](HttpRequest&) { return textResponse(200, "b"); });
  auto taken = b.listen("127.0.0.1", a.port);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().text.empty());
  EXPECT_FALSE(b.listen("localhost", 0));  // addresses only, no names

  auto v6 = a.server->listen("::1", a.port);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().text;
  EXPECT_EQ(v6->port, a.port);
  RawConnection c(a.port, "::1");
  ASSERT_TRUE(c.connected());
  c.send(get("/"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "::1 ::1");
  EXPECT_FALSE(b.listen("::1", a.port));
}

TEST(HttpServer, SameUserAcceptFilter) {
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> filtered;
  HttpServerOptions o;
  o.acceptFilter = [&](intptr_t sock, const NetEndpoint& local, const NetEndpoint& remote) {
    std::lock_guard lk(mu);
    filtered.push_back(local.address + " " + std::to_string(local.port) + " " + remote.address);
    return peerSameUser(sock);
  };
  TestServer ts(
      [&](HttpRequest&) {
        ++handled;
        return textResponse(200, "served");
      },
      o);
  bool haveV6 = ts.server->listen("::1", ts.port).has_value();

  struct Case {
    std::string host;
    bool asNobody;
    bool served;
  } cases[] = {{"127.0.0.1", false, true},        {"127.0.0.1", true, false},
               {"::1", false, true},              {"::1", true, false},
               // An IPv6 socket reaching the IPv4 listener: its connection is an IPv4 one.
               {"::ffff:127.0.0.1", false, true}, {"::ffff:127.0.0.1", true, false}};
  for (const auto& c : cases) {
    if (c.host == "::1" && !haveV6) continue;
    SCOPED_TRACE(c.host + (c.asNobody ? " as nobody" : " as owner"));
    std::string script = "exec 3<>/dev/tcp/" + c.host + "/" + std::to_string(ts.port) +
                         " || exit 3; printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' >&3; "
                         "cat <&3";
    std::vector<std::string> args{"bash", "-c", script};
    if (c.asNobody) args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    int before = handled.load();
    ProcResult p = runProgram(c.asNobody ? "setpriv" : "bash",
                              c.asNobody ? args : std::vector<std::string>{"-c", script}, {}, "", 20);
    ASSERT_NE(p.exitCode, 3) << "could not connect: " << p.err;
    EXPECT_EQ(contains(p.out, "served"), c.served) << p.out;
    EXPECT_EQ(handled.load() - before, c.served ? 1 : 0);
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(filtered.empty());
  EXPECT_EQ(filtered[0], "127.0.0.1 " + std::to_string(ts.port) + " 127.0.0.1");
  // No socket to look up: nothing shows the user, refused.
  EXPECT_FALSE(peerSameUser(-1));
}

// However many connections the filter refuses, they are reported at a bounded rate: the
// first at once, then one report a period with the number refused since, made when it is due
// (no later refusal needed) or at stop, whichever comes first.
TEST(HttpServer, RefusalsAreReportedAtABoundedRate) {
  const int total = 300;
  const struct {
    std::chrono::milliseconds every;
    bool stop;  // the reports are taken after the stop
  } cases[] = {{1h, true}, {20ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop ? "reported at stop" : "reported when due");
    std::mutex mu;
    std::condition_variable reported;
    std::vector<uint64_t> reports;
    int latestPort = 0;
    HttpServerOptions o;
    o.acceptFilter = [](intptr_t, const NetEndpoint&, const NetEndpoint&) { return false; };
    o.refusalReportEvery = c.every;
    o.onRefused = [&](uint64_t closed, const NetEndpoint& latest) {
      std::lock_guard lk(mu);
      reports.push_back(closed);
      latestPort = latest.port;
      reported.notify_all();
    };
    TestServer ts([](HttpRequest&) { return textResponse(200, "served"); }, o);
    int lastPort = 0;
    for (int i = 0; i < total; ++i) {
      RawConnection cl(ts.port);
      ASSERT_TRUE(cl.connected());
      ASSERT_TRUE(cl.closes(10s));  // counted before the server let the socket go
      if (i == total - 1) lastPort = cl.localPort();
    }
    auto sum = [&] {
      uint64_t n = 0;
      for (uint64_t r : reports) n += r;
      return n;
    };
    if (c.stop) {
      {
        std::lock_guard lk(mu);
        EXPECT_EQ(reports, std::vector<uint64_t>{1});
      }
      ts.server->stop();
      ts.server->wait();
      std::lock_guard lk(mu);
      EXPECT_EQ(reports, (std::vector<uint64_t>{1, total - 1}));
    } else {
      std::unique_lock lk(mu);
      EXPECT_TRUE(reported.wait_for(lk, 30s, [&] { return sum() == total; })) << sum();
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports[0], 1u);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(latestPort, lastPort);
  }
}

// Requests the transport cannot read end in its own reply and a closed connection; their
// handlers never run, and bytes after a broken framing are never taken for a request.
TEST(HttpServer, BrokenFramingEndsInAReplyAndAClose) {
  std::atomic<int> handled{0};
  auto handler = [&](HttpRequest& req) {
    ++handled;
    auto body = req.readBody(4096);
    return textResponse(200, body ? "read " + std::to_string(body->size()) : "refused");
  };
  HttpServerOptions ahead;  // bodies read before the handler runs
  ahead.bodyLimit = [](const HttpRequest&) { return std::optional<uint64_t>(4096); };
  TestServer readsAhead(handler, ahead), readsInHandler(handler);
  const std::string smuggled = get("/smuggled");
  const std::string post = "POST /w HTTP/1.1\r\nHost: localhost\r\n";
  const std::string bigTrailer = "X-T: " + std::string(70000, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool handlerRuns;  // only when the handler itself reads the body
  } cases[] = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, false},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400, false},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400, false},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400, false},
      {"two hosts", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n\r\n", 400, false},
      {"no leading slash", "GET index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, false},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled, 400, true},
      {"trailers over the header limit", post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + bigTrailer + "\r\n",
       431, true},
  };
  for (auto* ts : {&readsAhead, &readsInHandler}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ts == &readsAhead ? " (read ahead)" : " (read by the handler)"));
      int before = handled.load();
      RawConnection cl(ts->port);
      cl.send(c.request);
      auto r = cl.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(cl.closes());
      EXPECT_TRUE(cl.unread().empty());
      EXPECT_EQ(handled.load() - before, c.handlerRuns && ts == &readsInHandler ? 1 : 0);
    }
    // Still serving, also before the request line's one empty line.
    RawConnection cl(ts->port);
    cl.send("\r\n" + get("/after"));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(handled.load(), 2 + 2);  // the two in-handler failures and the two GETs
}

// With the body limit known from the head, bodies arrive on the I/O threads: clients that
// send theirs slowly hold no handler thread, however few there are.
TEST(HttpServer, SlowBodiesHoldNoHandlerThread) {
  HttpServerOptions o;
  o.maxWorkers = 2;
  o.bodyLimit = [](const HttpRequest& req) {
    return req.path() == "/none" ? std::nullopt : std::optional<uint64_t>(1000);
  };
  std::atomic<int> posts{0};
  TestServer ts(
      [&](HttpRequest& req) {
        if (req.method != "POST") return textResponse(200, "page");
        ++posts;
        auto body = req.readBody(1000);
        return textResponse(body ? 200 : 413, body ? std::string(*body) : "too large");
      },
      o);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConnection>(ts.port));
    slow.back()->send("POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc");
  }
  RawConnection chunkedSlow(ts.port);
  chunkedSlow.send("POST /up HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  RawConnection page(ts.port);
  page.send(get("/index.html"));
  auto r = page.read(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "page");
  EXPECT_EQ(posts.load(), 0);
  // A body that completes reaches its handler whole; one over the limit is refused unread.
  slow[0]->send("defghij");
  auto done = slow[0]->read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "abcdefghij");
  chunkedSlow.send("2\r\nde\r\n0\r\n\r\n");
  auto chunkedDone = chunkedSlow.read();
  ASSERT_TRUE(chunkedDone);
  EXPECT_EQ(chunkedDone->body, "abcde");
  RawConnection over(ts.port);
  over.send("POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1001\r\n\r\n");
  auto refused = over.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(posts.load(), 3);
}

// A client that never reads its reply is cut off once the write makes no progress.
TEST(HttpServer, ReplyNobodyReadsTimesOut) {
  HttpServerOptions o;
  o.writeTimeout = 1000ms;
  std::promise<void> sent;
  TestServer ts(
      [&](HttpRequest&) {
        auto r = textResponse(200, std::string(64 << 20, 'x'));
        r.afterSent = [&] { sent.set_value(); };
        return r;
      },
      o);
  RawConnection c(ts.port);
  c.send(get("/big"));
  auto f = sent.get_future();
  EXPECT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(ts.server->inFlight(), 0);
}

// Handlers marked as never blocking run on the I/O threads: they are answered while every
// pool thread is taken, and a pool handler that blocks still stalls no one.
TEST(HttpServer, HandlersThatNeverBlockRunInline) {
  HttpServerOptions o;
  o.maxWorkers = 1;
  o.runsInline = [](const HttpRequest& req) { return req.path() != "/slow"; };
  o.bodyLimit = [](const HttpRequest&) { return std::optional<uint64_t>(100); };
  Gate gate;
  TestServer ts(
      [&](HttpRequest& req) {
        if (req.path() == "/slow") gate.wait();
        auto body = req.readBody(100);
        return textResponse(200, std::string(req.path()) + ":" + (body ? std::string(*body) : "?"));
      },
      o);
  RawConnection slow(ts.port);
  slow.send(get("/slow"));
  ASSERT_TRUE(gate.waitArrived(1));
  RawConnection fast(ts.port);
  fast.send(get("/fast") + "POST /post HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi");
  auto a = fast.read(false, 3s), b = fast.read(false, 3s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/fast:");
  EXPECT_EQ(b->body, "/post:hi");
  gate.release();
  auto s = slow.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "/slow:");
}

// A file that shrinks while it is sent ends the connection: the length already promised can
// no longer be kept, and no other bytes stand in for the missing ones.
TEST(HttpServer, FileThatShrinksWhileSentEndsTheConnection) {
  TempDir dir;
  std::string path = dir.write("big.bin", "");
  for (uint64_t size : {uint64_t(4) << 30, uint64_t(40) << 10}) {  // by the kernel, and piece by piece
    SCOPED_TRACE(size);
    ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0);  // sparse: no disk used
    TestServer ts([&](HttpRequest&) {
      HttpResponse r;
      r.file = HttpFile::open(path).value();
      // The small one shrinks before its first piece is read.
      if (size < 65536) {
        EXPECT_EQ(truncate(path.c_str(), 100), 0);
      }
      return r;
    });
    RawConnection c(ts.port);
    c.send(get("/big"));
    bool closedEarly = false;
    while (c.unread().find("\r\n\r\n") == std::string::npos)
      if ((closedEarly = c.closes(50ms))) break;
    ASSERT_TRUE(contains(c.unread(), "Content-Length: " + std::to_string(size) + "\r\n") ||
                contains(c.unread(), " 500 "))
        << c.unread().substr(0, 200);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_TRUE(closedEarly || c.closes(20s));
    size_t head = c.unread().find("\r\n\r\n") + 4;
    EXPECT_LT(c.unread().size() - head, size);
  }
}
