/*
 * Checks how a version marker read from JSON becomes text, and that replacing a file either
 * succeeds whole or leaves the old content.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "files/files.hpp"
#include "integrity/update_zip.hpp"
#include "migrate/migrate.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

// Numbers turn to exponent form from 1000000 up and below 0.0001 but keep their digits, as 1234567
// shows. Strings pass unchanged; other kinds give an empty text.
TEST(UpdateZip, VersionTextOfTheMarker) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"127", "127"},          {"\"127\"", "127"},   {"1.5", "1.5"},           {"100000", "100000"},
      {"999999", "999999"},    {"1000000", "1e+06"}, {"1234567", "1.234567e+06"}, {"1e6", "1e+06"},
      {"0.0001", "0.0001"},    {"0.00001", "1e-05"}, {"\"1.2a\"", "1.2a"},     {"true", ""},
      {"null", ""},            {"[1]", ""},
  };
  for (const auto& c : cases) {
    auto v = jsonParse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(versionText(*v), c.text) << c.json;
  }
}

TEST(ReplaceFile, ReplacesTheFileAndKeepsItWhenTheWriteFails) {
  TempDir t;
  std::string ini = t.write("install.ini", "port=8800\r\ndata=/srv/books\r\n");
  ASSERT_TRUE(replaceFile(ini, "port=9000\r\n", 0644));
  EXPECT_EQ(readFile(ini).value_or(""), "port=9000\r\n");
  EXPECT_FALSE(std::filesystem::exists(ini + ".tmp"));

  // A directory under the temporary name blocks the write before the real file is touched.
  std::filesystem::create_directories(ini + ".tmp");  // the temporary file cannot be made
  EXPECT_FALSE(replaceFile(ini, "lost\r\n", 0644));
  EXPECT_EQ(readFile(ini).value_or(""), "port=9000\r\n");
}
