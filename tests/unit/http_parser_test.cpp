// The transport's request parser alone: heads, chunked bodies, and a short fuzz run.
#include "net/http_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Parses in a single call with a fresh scan position, which gives the result that parsing in steps
// is compared with.
HttpHeadResult parseWhole(std::string_view bytes, size_t limit = 65536) {
  size_t scanned = 0;
  return parseHttpHead(bytes, limit, scanned);
}

// Feeds the bytes as they might arrive, `step` at a time, as the transport does.
HttpHeadResult parseInSteps(std::string_view bytes, size_t step, size_t limit = 65536) {
  // The scan position lives across the calls for one head. Each call gets the whole prefix
  // received so far, not just the new bytes, so the position stays valid.
  size_t scanned = 0;
  HttpHeadResult r;
  // 10 bytes with step 7 are offered as prefixes of 7 and then 10. Empty input is still parsed
  // once, with n = 0. The step must be at least 1, or the prefix would never grow.
  for (size_t n = std::min(step, bytes.size());; n = std::min(n + step, bytes.size())) {
    r = parseHttpHead(bytes.substr(0, n), limit, scanned);
    // Stops at the first final answer, so bytes after a complete head are not needed. When the
    // input runs out, needMore itself is the result.
    if (r.state != HttpHeadResult::needMore || n == bytes.size()) return r;
  }
}

// What a decoding run ended with. used counts the bytes taken over all feeds, so it shows where
// the next request would begin.
struct Decoded {
  ChunkedDecoder::State state;
  int status;
  std::string body;
  size_t used;
};

// The default step offers everything at once. Empty input never enters the loop and comes back in
// state "more" with nothing used.
Decoded decode(std::string_view bytes, uint64_t limit, size_t trailerLimit, size_t step = SIZE_MAX) {
  ChunkedDecoder d(limit, trailerLimit);
  Decoded out{ChunkedDecoder::State::more, 0, "", 0};
  // Like the transport: what the decoder leaves stays buffered and is offered again with more.
  size_t offered = 0;
  while (d.state() == ChunkedDecoder::State::more && offered < bytes.size()) {
    // The step is cut to the input's size before it is added, because offered + SIZE_MAX would
    // wrap around.
    offered = std::min(bytes.size(), offered + std::min(step, bytes.size()));
    // Each feed starts at the first byte not yet taken. If 5 bytes are offered and 3 taken, the
    // next call sees the remaining 2 again, followed by the new ones.
    out.used += d.feed(bytes.substr(out.used, offered - out.used), out.body);
  }
  out.state = d.state();
  out.status = d.status();
  return out;
}

}  // namespace

TEST(HttpParser, Heads) {
  struct Case {
    const char* name;
    // A std::string with a given length can hold the NUL case: 16 bytes of request line and 12 for
    // the field and the empty line make its 28.
    std::string bytes;
    int status;  // 0: parsed
    // The defaults describe a plain request without a body, so a case names only what differs. For
    // a refused case they are not compared.
    std::string target = "/";
    bool chunked = false;
    std::optional<uint64_t> length = std::nullopt;
    bool keepAlive = true;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"one empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"two empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no leading slash", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two equal hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "/", true},
      {"chunked any case", "POST / HTTP/1.1\r\nTransfer-Encoding:  ChUnKeD \r\n\r\n", 0, "/", true},
      {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"xchunked", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked then identity", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"chunked and length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"length", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, "/", false, 12},
      {"length repeated", "POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", 0, "/", false, 12},
      {"lengths differ", "POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n", 400},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 12, 12\r\n\r\n", 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", 400},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"folded field", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"bare line feed", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"bad version", "GET / HTTQ/1.1\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"control in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"nul in value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), 400},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, "/", false, std::nullopt, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, "/", false, std::nullopt, true},
      {"close among others", "GET /x?y HTTP/1.1\r\nConnection: foo, Close\r\n\r\n", 0, "/x?y", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time splits each CR LF pair, 7 splits at shifting places, and the full size
    // gives the head in one piece. The outcome must not depend on the split.
    for (size_t step : {size_t(1), size_t(7), c.bytes.size()}) {
      HttpHeadResult r = parseInSteps(c.bytes, step);
      if (c.status) {
        EXPECT_EQ(r.state, HttpHeadResult::failed);
        EXPECT_EQ(r.status, c.status);
        continue;
      }
      ASSERT_EQ(r.state, HttpHeadResult::done) << r.status;
      // The count takes in the one empty line allowed in front and the empty line that ends the
      // head, so the body starts exactly there.
      EXPECT_EQ(r.head.bytes, c.bytes.size());
      EXPECT_EQ(r.head.target, c.target);
      EXPECT_EQ(r.head.chunked, c.chunked);
      EXPECT_EQ(r.head.contentLength, c.length);
      EXPECT_EQ(r.head.keepAlive, c.keepAlive);
    }
  }
}

TEST(HttpParser, HeadLimitAndWhatFollows) {
  std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
  // The start has 24 bytes and the end 4, so 72 fill characters bring the head to exactly 100.
  std::string exact = start + std::string(100 - start.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 100u);
  // The limit is inclusive and counts the closing empty line: 100 bytes pass with a limit of 100
  // and fail with 99.
  EXPECT_EQ(parseWhole(exact, 100).state, HttpHeadResult::done);
  EXPECT_EQ(parseWhole(exact, 99).status, 431);
  EXPECT_EQ(parseWhole(exact.substr(0, 99), 99).status, 431);  // no end yet, and no room left for one
  // What follows the head (a body, the next request) is not the head's business.
  std::string body = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  // The body holds bare line feeds, which in a head would give 400. They must not be looked at
  // here.
  auto r = parseWhole(body + "a\nb\n" + "GET");
  ASSERT_EQ(r.state, HttpHeadResult::done);
  EXPECT_EQ(r.head.bytes, body.size());
}

TEST(HttpParser, ChunkedBodies) {
  struct Case {
    const char* name;
    std::string bytes;
    // Limits the decoded data alone, without size lines or line ends: "abc" fits a limit of 3, and
    // one more byte gives 413.
    uint64_t limit;
    // Counts trailer lines with their line ends, but not the closing empty line: "X-T: 123" and CR
    // LF make 10 and fit, while one more digit makes 11 and gives 431.
    size_t trailerLimit;
    // A size of 17 hex digits does not fit 64 bits and is malformed, 400. Sixteen times "f" fits
    // but exceeds the body limit, 413.
    int status;  // 0: done
    std::string body;
  } cases[] = {
      {"pieces", "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n", 100, 100, 0, "hello!"},
      {"hex sizes", "A\r\n0123456789\r\n0\r\n\r\n", 100, 100, 0, "0123456789"},
      {"empty", "0\r\n\r\n", 100, 100, 0, ""},
      {"at the limit", "3\r\nabc\r\n0\r\n\r\n", 3, 100, 0, "abc"},
      {"over the limit", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", 3, 100, 413, ""},
      {"trailers", "1\r\na\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", 10, 100, 0, "a"},
      {"trailers at their limit", "0\r\nX-T: 123\r\n\r\n", 10, 10, 0, ""},
      {"trailers over their limit", "0\r\nX-T: 1234\r\n\r\n", 10, 10, 431, ""},
      {"long trailer line", "0\r\nX-T: " + std::string(5000, 't') + "\r\n\r\n", 10, 4096, 431, ""},
      {"bad trailer", "0\r\nnot a field\r\n\r\n", 10, 100, 400, ""},
      {"no size", "\r\nabc\r\n0\r\n\r\n", 10, 100, 400, ""},
      {"bad size", "x\r\n", 10, 100, 400, ""},
      {"size overflow", "10000000000000000\r\n", UINT64_MAX, 100, 400, ""},
      {"huge size", "ffffffffffffffff\r\n", 1000, 100, 413, ""},
      {"data too long", "2\r\nabc\r\n0\r\n\r\n", 10, 100, 400, ""},
      {"bare line feed", "1\na\r\n0\r\n\r\n", 10, 100, 400, ""},
      {"endless size line", "1;" + std::string(5000, 'e'), 10, 100, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small steps cut through size lines, data and line ends, so the decoder has to keep its place
    // between feeds. An endless size line must fail without its end ever arriving.
    for (size_t step : {size_t(1), size_t(3), SIZE_MAX}) {
      Decoded d = decode(c.bytes, c.limit, c.trailerLimit, step);
      // For a failed case the body is not compared, since data decoded before the failure may
      // already have been handed out.
      if (c.status) {
        EXPECT_EQ(d.state, ChunkedDecoder::State::failed);
        EXPECT_EQ(d.status, c.status);
      } else {
        EXPECT_EQ(d.state, ChunkedDecoder::State::done);
        EXPECT_EQ(d.body, c.body);
        // A finished body has taken its last empty line too. Leftover bytes would be read as the
        // start of the next request.
        EXPECT_EQ(d.used, c.bytes.size());
      }
    }
  }
  // The next request's bytes are left where they are.
  Decoded d = decode("1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 10, 10);
  EXPECT_EQ(d.state, ChunkedDecoder::State::done);
  // 3 bytes for the size line, 3 for the data with its line end, 3 for the zero size and 2 for the
  // empty line make 11.
  EXPECT_EQ(d.used, 11u);
}

// Mutated requests, whole and in pieces: no crash, the same outcome however the bytes arrive,
// and nothing taken beyond the limits.
TEST(HttpParser, Fuzz) {
  // The seeds are well formed, so a few edits often leave a request that gets deep into the
  // parser, which random bytes would rarely do.
  const std::vector<std::string> seeds = {
      "GET /index.html?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nConnection: keep-alive\r\n\r\n",
      "POST /__data/write?name=vault.json HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
      "POST /__open/item HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;x=y\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
      "\r\nHEAD / HTTP/1.0\r\nExpect: 100-continue\r\nX-A: \xff\xfe\r\n\r\n",
  };
  const std::string alphabet = "\r\n :;,0123456789abcdefABCDEF/HTTP.?%\t\x7f\x80\xff\0";
  // The fixed seed repeats the same inputs with the same standard library, so a failure can be run
  // again.
  std::mt19937 rng(20261216);
  // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest value.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const size_t limit = 200;
  for (int round = 0; round < 100000; ++round) {
    std::string s = seeds[pick(seeds.size())];
    // One to six edits. An erase takes at most 4 bytes, so a round removes 24 at most. Each seed
    // is longer than that, and s never becomes empty.
    for (size_t edits = 1 + pick(6); edits > 0; --edits) {
      // May equal s.size(), which is right for inserting at the end but not for overwriting, hence
      // the checks in the cases below.
      size_t at = pick(s.size() + 1);
      switch (pick(4)) {
        case 0:
          s.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1 + pick(4));
          break;
        case 2:
          if (at < s.size()) s[at] = char(pick(256));
          break;
        default: {  // repeat a slice
          // from lies inside the text and substr cuts the length at its end, so a slice may be
          // shorter than len. A repeated slice can double a field or an empty line.
          size_t from = pick(s.size()), len = 1 + pick(40);
          s.insert(at, s.substr(from, len));
        }
      }
    }
    // Prints the input with its control bytes escaped, so a failing request can be copied from the
    // output.
    SCOPED_TRACE(::testing::PrintToString(s));
    HttpHeadResult whole = parseWhole(s, limit);
    HttpHeadResult pieces = parseInSteps(s, 1 + pick(16), limit);
    // An incomplete head counts as an outcome too: both ways must then end in needMore.
    ASSERT_EQ(whole.state, pieces.state);
    ASSERT_EQ(whole.status, pieces.status);
    if (whole.state == HttpHeadResult::failed) {
      // A refusal must carry one of the three statuses the head parser is expected to give.
      // Another value, such as 0, would leave the client without a proper answer.
      ASSERT_TRUE(whole.status == 400 || whole.status == 431 || whole.status == 505) << whole.status;
      continue;
    }
    if (whole.state != HttpHeadResult::done) continue;
    ASSERT_LE(whole.head.bytes, std::min(limit, s.size()));
    // The forms without a leading slash are refused, so code after the parser can rely on it.
    ASSERT_EQ(whole.head.target[0], '/');
    ASSERT_EQ(whole.head.bytes, pieces.head.bytes);
    // Repeating a slice can double the Host field. Such a head must have been refused before this
    // point.
    ASSERT_LE(whole.head.headers.all("Host").size(), 1u);
    if (!whole.head.chunked) continue;
    std::string_view rest = std::string_view(s).substr(whole.head.bytes);
    // The trailers get what the head left of the limit: after a head of 90 bytes, 110. The
    // subtraction cannot wrap, because the head was checked against the limit above.
    Decoded a = decode(rest, 64, limit - whole.head.bytes), b = decode(rest, 64, limit - whole.head.bytes, 1 + pick(8));
    ASSERT_EQ(a.state, b.state);
    ASSERT_EQ(a.status, b.status);
    // Holds for failed bodies as well: the data given out before the failure must not depend on
    // how the bytes arrived.
    ASSERT_EQ(a.body, b.body);
    ASSERT_LE(a.used, rest.size());
    // Checked in any state, since a decoder that fails late could already have written more than
    // the 64 bytes allowed.
    ASSERT_LE(a.body.size(), 64u);
  }
}
