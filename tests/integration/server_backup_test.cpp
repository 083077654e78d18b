/*
 * Drives the server's /__backup/ operations over HTTP and checks both the replies and the files on
 * disk. Requests go through op(), which posts as the app's page would, while folder() gives the
 * place on disk where tests look at file modes or plant files the server did not write. The
 * oversized upload is the exception: it is sent as raw text, so that a huge length can be declared
 * without sending a body.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {
class Backup : public ServerTest {
 protected:
  // The method can be changed so that a test can show the same target refused for GET or PUT.
  HttpResult op(const std::string& target, const std::string& body = "", const std::string& method = "POST") {
    return pagePost("/__backup/" + target, body, {}, method);
  }
  std::string folder() { return dir.file("app/backups/data"); }
};
}  // namespace

TEST_F(Backup, SaveListGetDelete) {
  EXPECT_EQ(op("list").body, R"({"folder":")" + folder() + R"(","items":[],"ok":true})");
  // The name is percent-encoded in the query. The list below shows it with its spaces, so it is
  // decoded before it becomes a file name.
  EXPECT_EQ(op("save?name=2024-01-02%2009.00%20Year%20end.kvbackup", "first").body, R"({"ok":true})");
  EXPECT_EQ(op("save?name=2025-05-06.kvbackup", "second!").body, R"({"ok":true})");
  EXPECT_EQ(fileMode(folder()), 0700u);
  EXPECT_EQ(fileMode(folder() + "/2025-05-06.kvbackup"), 0600u);
  // Written straight to disk, past the server's name rule. The upper-case ending is enough to be
  // listed, but "get" further down still refuses the name.
  dir.write("app/backups/data/Odd NAME.KVBACKUP", "listed");
  dir.write("app/backups/data/notes.txt", "not listed");

  auto list = jsonParse(op("list").body);
  ASSERT_TRUE(list);
  const auto& items = list->as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> names;
  for (const auto& it : items) names.emplace_back(it.as_object().at("name").as_string());
  // The expected order is the reverse of the order of writing. It is also descending by name,
  // since "O" sorts after "2", so this check does not tell the two apart.
  EXPECT_EQ(names, (std::vector<std::string>{"Odd NAME.KVBACKUP", "2025-05-06.kvbackup", "2024-01-02 09.00 Year end.kvbackup"}));
  // "second!" is 7 bytes long.
  EXPECT_EQ(items[1].as_object().at("size").as_int64(), 7);
  std::string modified(items[1].as_object().at("modified").as_string());
  // 10 characters of date, "T", 8 of time, ".", 7 digits of fraction and "Z" make 28, hence the
  // positions 10 and 19 below.
  ASSERT_EQ(modified.size(), 28u) << modified;
  EXPECT_EQ(modified[10], 'T');
  EXPECT_EQ(modified[19], '.');
  EXPECT_EQ(modified.back(), 'Z');

  EXPECT_EQ(op("get?name=2025-05-06.kvbackup").body, "second!");
  EXPECT_EQ(op("get?name=missing.kvbackup").body, R"({"error":"Backup not found","ok":false})");
  EXPECT_EQ(op("get?name=Odd%20NAME.KVBACKUP").body, R"({"error":"Bad backup name","ok":false})");
  EXPECT_EQ(op("delete?name=2025-05-06.kvbackup").body, R"({"ok":true})");
  EXPECT_FALSE(fileExists(folder() + "/2025-05-06.kvbackup"));
  // Deleting a backup that does not exist succeeds, but it must not leave a "deleted" line in the
  // log, as the last check shows.
  EXPECT_EQ(op("delete?name=never.kvbackup").body, R"({"ok":true})");
  std::string log = readFile(server->stateDir() + "/server.log").value_or("");
  EXPECT_NE(log.find("data backup saved: 2025-05-06.kvbackup (7 bytes)"), std::string::npos);
  EXPECT_NE(log.find("data backup deleted: 2025-05-06.kvbackup"), std::string::npos);
  EXPECT_EQ(log.find("data backup deleted: never"), std::string::npos);
}

TEST_F(Backup, NamesMethodsAndPaths) {
  // The ending ".kvbackup" has 9 characters, so 121 + 9 = 130 is the longest name accepted and 122
  // + 9 = 131 is one too many.
  std::string n130 = std::string(121, 'a') + ".kvbackup", n131 = std::string(122, 'a') + ".kvbackup";
  struct Case {
    std::string target, method;
    int status;
    std::string body;
  } cases[] = {
      {"save?name=" + n130, "POST", 200, R"({"ok":true})"},
      {"save?name=" + n131, "POST", 400, R"({"error":"Bad backup name","ok":false})"},
      {"save?name=x.KVBACKUP", "POST", 400, R"({"error":"Bad backup name","ok":false})"},
      {"save?name=..%2Fx.kvbackup", "POST", 400, R"({"error":"Bad backup name","ok":false})"},
      {"save", "POST", 400, R"({"error":"Bad backup name","ok":false})"},
      {"rename?name=a.kvbackup", "POST", 404, "Not found"},
      {"rename?name=bad", "POST", 400, R"({"error":"Bad backup name","ok":false})"},
      {"list", "GET", 404, "Not found"},
      {"list", "PUT", 404, "Not found"},
  };
  // The two "rename" cases show the order of the checks: a bad name gives 400 even for an unknown
  // operation, and a good name then gets the 404.
  for (const auto& c : cases) {
    HttpResult r = op(c.target, "b", c.method);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(Backup, FailedSavesKeepTheOlderBackup) {
  EXPECT_EQ(op("save?name=keep.kvbackup", "old").body, R"({"ok":true})");
  std::string head = "POST /__backup/save?name=keep.kvbackup HTTP/1.1\r\nHost: localhost:" +
                     std::to_string(server->port()) + "\r\nOrigin: " + server->origin() + "\r\nX-Update-Token: " + token +
                     "\r\nContent-Length: 524288001\r\n\r\n";
  // The declared length is 500 * 1024 * 1024 + 1, one byte over the limit, and no body follows.
  // The server has to refuse on the header alone.
  HttpResult tooBig = rawHttp(server->port(), head);
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.body, R"({"error":"The backup is too large.","ok":false})");
  EXPECT_EQ(readFile(folder() + "/keep.kvbackup").value(), "old");
  // A folder where the new file would go makes the rename fail: the older backup stays.
  std::filesystem::create_directories(folder() + "/blocked.kvbackup/x");
  HttpResult blocked = op("save?name=blocked.kvbackup", "new");
  EXPECT_EQ(blocked.status, 400);
  // The folder that blocks the name must survive with its contents, so the save may not clear the
  // way by deleting what is there.
  EXPECT_TRUE(dirExists(folder() + "/blocked.kvbackup/x"));
}
