/*
 * Writes through the file log in temporary folders and reads the file back to check its bytes. A
 * line begins with a 19-character time that differs from run to run, so the tests compare from
 * offset 19 or look only at the end. Where the echo is on, standard output is captured and held to
 * the same form. The cases go from the plain line format through escaping and rotation by size to
 * writes from several threads and repeated lines that are counted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/launch.hpp"
#include "core/file_log.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

TEST(FileLog, LineFormat) {
  TempDir t;
  fileLog log(t.file("server.log"), "4242", false);
  log.Printf("migrate: %v", Error{"no space"});
  std::string content = readFile(t.file("server.log")).value();
  // 19 for the time, 2 spaces, 6 for "[4242]", 1 space, 17 for "migrate: no space" and 1 line
  // feed: 46 bytes. A wrong size ends the test here, before substr(19) could throw on a short
  // file.
  ASSERT_EQ(content.size(), 19 + 2 + 6 + 1 + 17 + 1);
  EXPECT_EQ(content.substr(19), "  [4242] migrate: no space\n");
}

// A value holding CR or LF (an alert kind from a request, an update id) stays on its line.
TEST(FileLog, LineBreaksInValuesCannotWriteLinesOfTheirOwn) {
  TempDir t;
  // The tag gets a line feed and an imitated line start as well, since it enters the line by
  // another way than the formatted values.
  fileLog log(t.file("server.log"), "id\n2025-01-01 00:00:00  [1] tag", false);
  log.Printf("alert sent: %s", "x\r\n2025-01-01 00:00:00  [4242] update: installed");
  std::string content = readFile(t.file("server.log")).value();
  EXPECT_EQ(content.substr(19),
            "  [id\\n2025-01-01 00:00:00  [1] tag] alert sent: x\\r\\n2025-01-01 00:00:00  [4242] update: installed\n");
}

// Every control character in a line is escaped, in the file and in the echo alike; the
// launch log's block too (it carries folder paths, which may hold any character).
TEST(FileLog, ControlCharactersAreEscaped) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain café … 漢字 😀", "plain café … 漢字 😀"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"nel\xc2\x85" "csi\xc2\x9b end\xc2\x9f", "nel\\u0085csi\\u009b end\\u009f"},
      {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
      {"bare\x85\x9b bytes \xe9 latin", "bare\\x85\\x9b bytes \xe9 latin"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.shown) << c.text;

  TempDir t;
  fileLog log(t.file("server.log"), "1", true);
  testing::internal::CaptureStdout();
  log.Printf("folder: %s", std::string("/tmp/a\nb\x1b]0;title\x07\xc2\x85"));
  std::string echoed = testing::internal::GetCapturedStdout();
  const std::string line = "  [1] folder: /tmp/a\\nb\\x1b]0;title\\x07\\u0085\n";
  EXPECT_EQ(readFile(t.file("server.log")).value().substr(19), line);
  EXPECT_EQ(echoed.substr(19), line);

  std::string block = launchLogBlock("2025-01-01 00:00:00", {"root /tmp/x\ny", "step \x1b[31m"});
  // The block's first line is skipped. Each entry ends in one real line feed, while the one inside
  // the path shows as \n.
  EXPECT_EQ(block.substr(block.find('\n') + 1), "root /tmp/x\\ny\nstep \\x1b[31m\n");
}

TEST(FileLog, RotationBoundary) {
  struct Case {
    // The limit is inclusive: a file of exactly 1048576 bytes (1 MiB) is still appended to, and
    // one byte more moves it to ".old".
    size_t size;
    bool rotated;
  } cases[] = {{1048576, false}, {1048577, true}};
  for (const auto& c : cases) {
    TempDir t;
    std::string path = t.write("server.log", std::string(c.size, 'x'));
    t.write("server.log.old", "older");
    fileLog log(path, "1", false);
    log.Printf("next");
    std::string now = readFile(path).value();
    if (c.rotated) {
      EXPECT_TRUE(endsWith(now, "[1] next\n"));
      EXPECT_LT(now.size(), 100u);
      EXPECT_EQ(readFile(path + ".old")->size(), c.size);  // replaced the older generation
    } else {
      // The added line has 19 + 2 + 3 + 1 + 4 + 1 = 30 bytes: time, spaces, "[1]", space, "next",
      // line feed.
      EXPECT_EQ(now.size(), c.size + 30);
      EXPECT_EQ(readFile(path + ".old").value(), "older");
    }
  }
}

TEST(FileLog, AbsentAndUnwritable) {
  fileLog none;
  none.Printf("nothing %d", 1);  // must not fail
  EXPECT_FALSE(none.present());

  TempDir t;
  // The parent folder was never created. The echo must come out whatever becomes of the file.
  fileLog log(t.file("missing/dir/server.log"), "7", true);
  testing::internal::CaptureStdout();
  log.Printf("still echoed");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(endsWith(out, "  [7] still echoed\n"));
}

TEST(FileLog, ConcurrentLinesStayWhole) {
  TempDir t;
  fileLog log(t.file("server.log"), "9", false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) log.Printf("task %d line %d %s", i, k, std::string(100, char('a' + i)));
    });
  for (auto& th : threads) th.join();
  auto lines = splitOn(readFile(t.file("server.log")).value(), '\n');
  // 4 threads write 200 lines each, and the empty piece after the last line feed makes 801. The
  // loop below leaves that piece out, as back() needs a non-empty line.
  ASSERT_EQ(lines.size(), 801u);
  for (size_t i = 0; i < 800; ++i) {
    const std::string& l = lines[i];
    char c = l.back();
    // Each thread fills its lines with one letter of its own, so a mix of two threads' text would
    // break the run of 100 equal characters.
    EXPECT_EQ(l.substr(l.size() - 100), std::string(100, c));
    EXPECT_NE(l.find("  [9] task "), std::string::npos);
  }
}

TEST(FileLog, LimitedLinesAreCountedAndTheCountIsWritten) {
  TempDir t;
  {
    fileLog log(t.file("server.log"), "1", false);
    // Repeats are told apart by the finished text, not by the format: "x" and "y" are each written
    // at once, and only the second and third "x" are held back.
    log.PrintfLimited("refused: %s", "x");
    log.PrintfLimited("refused: %s", "x");
    log.PrintfLimited("refused: %s", "x");
    log.PrintfLimited("refused: %s", "y");
    log.Printf("plain");
    log.Printf("plain");
  }  // the last log object ends: the counts still pending are written
  std::string content = readFile(t.file("server.log")).value();
  std::vector<std::string> messages;
  // The trim drops the last line feed. Without it an empty piece would remain, for which npos + 2
  // wraps to 1 and substr throws.
  for (const auto& line : splitOn(trimSpace(content), '\n')) messages.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"refused: x", "refused: y", "plain", "plain",
                                                "refused: x (2 more like this left out)"}));
}
