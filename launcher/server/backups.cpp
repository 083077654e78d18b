// Backups of the app's data that the page stores in the app folder.
#include <algorithm>
#include <filesystem>

#include <boost/regex.hpp>

#include "platform/platform.hpp"
#include "server/data_store.hpp"
#include "server/server.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fs = std::filesystem;

namespace {
bool validBackupName(const std::string& name) {
  static const boost::regex re(R"([A-Za-z0-9][A-Za-z0-9._ -]{0,120}\.kvbackup)");
  return boost::regex_match(name, re);
}

// UTC with seven fraction digits, e.g. 2024-03-01T09:30:05.1200000Z.
std::string modifiedUTC(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(sys);
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sys - secs).count() / 100;
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
  std::tm tm = utcParts(tt).value_or(std::tm{});
  char buf[96];  // room for every field at its widest (an int's 11 characters), so nothing is cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, (long long)ticks);
  return buf;
}

json::object failure(const std::string& error) { return json::object{{"error", error}, {"ok", false}}; }
}  // namespace

Reply Server::handleBackup(Request& req, const std::string& escapedPath) {
  auto notFound = [&] { return send(req, 404, "text/plain", "Not found"); };
  if (req.method() != "POST") return notFound();
  std::error_code ec;
  if (escapedPath == "/__backup/list") {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fsPath(bkDir), ec)) {
      std::error_code dec;
      std::string n = u8(e.path().filename());
      if (!e.is_directory(dec) && endsWith(toLower(n), ".kvbackup")) names.push_back(n);
    }
    std::sort(names.rbegin(), names.rend());
    json::array items;
    for (const auto& n : names) {
      auto p = fsPath(joinPath(bkDir, n));
      std::error_code e1, e2;
      auto size = fs::file_size(p, e1);
      auto t = fs::last_write_time(p, e2);
      if (e1 || e2) continue;
      items.push_back(json::object{{"name", n}, {"size", size}, {"modified", modifiedUTC(t)}});
    }
    return json(req, 200, json::object{{"folder", bkDir}, {"items", items}, {"ok", true}});
  }
  std::string name = req.query("name").value_or("");
  if (!validBackupName(name)) return json(req, 400, failure("Bad backup name"));
  std::string file = joinPath(bkDir, name);
  if (escapedPath == "/__backup/save") {
    // Received straight into a transient file of its own; the folder is made as the first
    // bytes arrive (a failure there shows when the file is made). The backups hold the whole
    // business data: only this user may read them.
    ReceivedFile got(req, bodyLimits::backup, file, 0600, [&]() -> Status {
      (void)makeDirMode(parentDir(bkDir), 0755);
      (void)makeDirMode(bkDir, 0700);
      return {};
    });
    if (!got.bodyOk) return json(req, 400, failure("The backup is too large."));
    if (got.error) return json(req, 400, failure(got.error->text));
    std::lock_guard lock(backupMu);
    // Moved over the older backup in one step, so that a failed save never loses it; a failed
    // move leaves the transient file where it is.
    Replaced replaced;
    replaced.emplace_back(file);
    if (Status moved = renameOver(got.part(), file); !moved) {
      std::string part = got.part();
      got.keep();
      return json(req, 400, failure("rename " + part + " " + file + ": " + moved.error().text));
    }
    got.keep();
    (void)syncDir(bkDir);
    log.Printf("data backup saved: %s (%d bytes)", name, got.size);
    return releasedAfter(json(req, 200, json::object{{"ok", true}}), std::move(replaced));
  }
  if (escapedPath == "/__backup/get") {
    auto opened = HttpFile::open(file);
    if (!opened) return json(req, 404, failure("Backup not found"));
    return sendFile(req, "application/octet-stream", std::move(*opened));
  }
  if (escapedPath == "/__backup/delete") {
    if (fileExists(file)) {
      fs::remove(fsPath(file), ec);
      if (ec) return json(req, 400, failure("remove " + file + ": " + ec.message()));
      log.Printf("data backup deleted: %s", name);
    }
    return json(req, 200, json::object{{"ok", true}});
  }
  return notFound();
}
