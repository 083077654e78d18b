// The update status record and the start's tidying after updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "update/update_records.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
json::object recordIn(const std::string& backups) {
  auto v = jsonParse(trimSpace(readFile(backups + "/update-status.json").value_or("")));
  return v && v->is_object() ? v->as_object() : json::object{};
}
}  // namespace

// Where no new file can be made (the temporary name is taken here, as a full disk refuses
// it), the record is written over the one already there, which has the room.
TEST(UpdateRecord, WrittenInPlaceWhenNoNewFileCanBeMade) {
  TempDir t;
  std::string backups = t.file("backups");
  fs::create_directories(backups);
  ASSERT_TRUE(recordUpdateAccepted(backups, "u1", "1.0.0", "1.0.1"));
  EXPECT_EQ(fs::file_size(backups + "/update-status.json"), 4096u);
  EXPECT_TRUE(pendingRecord(recordIn(backups)));
  fs::create_directories(backups + "/update-status.json.tmp");
  json::object done{{"id", "u1"}, {"message", "Updated from version 1.0.0 to 1.0.1."}, {"ok", true}};
  ASSERT_TRUE(storeUpdateStatus(backups, done));
  EXPECT_EQ(recordIn(backups), done);
  EXPECT_EQ(fs::file_size(backups + "/update-status.json"), 4096u);
  // A record longer than the one there cannot go in its place.
  json::object longer = done;
  longer["message"] = std::string(5000, 'x');
  EXPECT_FALSE(storeUpdateStatus(backups, longer));
  EXPECT_EQ(recordIn(backups), done);
}

// A start removes what no update or restore needs, and nothing else: not a user's file whose
// name looks like a set-aside program, not a finished backup or one a restore still needs.
TEST(UpdateTidy, RemovesOnlyWhatNoUpdateNeeds) {
  TempDir t;
  std::string app = t.file("app"), upd = t.file("state/update");
  t.write("app/index.html", "<script src=\"js/app.js?v=1.0.0\"></script>\n");
  t.write("app/invoices.old-20240115", "the user's\n");
  t.write("app/report.old-abcdef01", "the user's\n");
  t.write("app/Start OrvellaPlus.exe.old-1234abcd", "a restore's\n");
  t.write("state/update/stage/OrvellaPlus-update/index.html", "x");
  t.write("state/update/incoming.zip", "PK");
  t.write("state/update/updater", "a copy");
  t.write("app/backups/20240101-000000/update-items.txt", "js\r\n");
  t.write("app/backups/20240102-000000/js/app.js.1234abcd.tmp", "half a backup");
  fs::create_directories(app + "/backups/20240103-000000");
  t.write("app/backups/20240104-000000/update-unfinished.json", "{}");
  t.write("app/backups/data/a.kvbackup", "a data backup");
  recordAsideFiles(app, {"Start OrvellaPlus.exe.old-1234abcd"});

  std::vector<std::string> lines = tidyAfterUpdates(app, upd);
  for (const char* gone : {"state/update/stage", "state/update/incoming.zip", "state/update/updater",
                           "app/backups/20240102-000000", "app/backups/20240103-000000",
                           "app/Start OrvellaPlus.exe.old-1234abcd", "app/backups/update-aside.txt"})
    EXPECT_FALSE(fs::exists(t.file(gone))) << gone;
  for (const char* kept : {"app/invoices.old-20240115", "app/report.old-abcdef01",
                           "app/backups/20240101-000000/update-items.txt",
                           "app/backups/20240104-000000/update-unfinished.json", "app/backups/data/a.kvbackup"})
    EXPECT_TRUE(fs::exists(t.file(kept))) << kept;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "removed Start OrvellaPlus.exe.old-1234abcd"), lines.end())
      << joinWith(lines, "\n");
}

// An accepted update whose updater has not yet said who it is counts as at work: nothing of
// it is touched. Once its updater is gone, its record becomes final as it stands.
TEST(UpdateTidy, LeavesAStartingUpdateAloneAndSettlesOneCutOff) {
  TempDir t;
  std::string app = t.file("app"), upd = t.file("state/update");
  t.write("app/index.html", "<script src=\"js/app.js?v=1.0.0\"></script>\n");
  t.write("state/update/incoming.zip", "PK");
  fs::create_directories(app + "/backups");
  ASSERT_TRUE(recordUpdateAccepted(app + "/backups", "u2", "1.0.0", "1.0.1"));
  EXPECT_TRUE(tidyAfterUpdates(app, upd).empty());
  EXPECT_TRUE(fs::exists(upd + "/incoming.zip"));
  EXPECT_TRUE(pendingRecord(recordIn(app + "/backups")));

  fs::last_write_time(app + "/backups/update-status.json", fs::file_time_type::clock::now() - std::chrono::minutes(3));
  tidyAfterUpdates(app, upd);
  json::object st = recordIn(app + "/backups");
  EXPECT_FALSE(pendingRecord(st));
  EXPECT_EQ(jstring(st, "id").value_or(""), "u2");
  EXPECT_EQ(jstring(st, "message").value_or(""),
            "The update to version 1.0.1 was cut off before it finished. Nothing was changed.");
  EXPECT_EQ(jbool(st, "ok"), false);
  EXPECT_FALSE(fs::exists(upd + "/incoming.zip"));
}
