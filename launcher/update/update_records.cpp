#include "update/update_records.hpp"

#include <chrono>
#include <filesystem>

#include <boost/regex.hpp>

#include "core/config.hpp"
#include "core/flags.hpp"
#include "files/files.hpp"
#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fs = std::filesystem;

namespace {
constexpr size_t kRecordBlock = 4096;
constexpr const char* kStatus = "update-status.json";
constexpr const char* kAside = "update-aside.txt";
constexpr const char* kUnfinished = "update-unfinished.json";

std::string statusPath(const std::string& backupsDir) { return joinPath(backupsDir, kStatus); }

json::object readRecord(const std::string& backupsDir) {
  auto doc = jsonParse(trimSpace(readRegularFile(statusPath(backupsDir), 1 << 20).value_or("")));
  return doc && doc->is_object() ? doc->as_object() : json::object{};
}

// The JSON followed by spaces up to `size`, or to the next whole block.
std::string padded(std::string text, size_t size) {
  if (size < text.size()) size = (text.size() + kRecordBlock - 1) / kRecordBlock * kRecordBlock;
  text.append(size - text.size(), ' ');
  return text;
}

// Whether the process is the updater of this attempt, as the process itself tells.
bool updaterAt(long long pid, const std::string& id) {
  if (pid < 1 || pid == currentPid()) return false;
  auto args = processArguments(Pid(pid));
  if (!args) return false;
  ParsedOptions o = parseOptions(*args);
  return o.ok && o.opts.update && o.opts.id == id;
}

// Whether an update of this app folder may still be at work: its record is pending and its
// updater runs (or has only just been started and not yet said who it is), or a restore's
// marker names an updater that runs.
bool updateAtWork(const std::string& backupsDir) {
  json::object record = readRecord(backupsDir);
  std::string id = jstring(record, "id").value_or("");
  if (pendingRecord(record)) {
    long long pid = jint(record, "pid").value_or(0);
    if (pid > 0 && updaterAt(pid, id)) return true;
    std::error_code ec;
    auto written = fs::last_write_time(fsPath(statusPath(backupsDir)), ec);
    if (pid < 1 && !ec && fs::file_time_type::clock::now() - written < std::chrono::minutes(2)) return true;
  }
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(backupsDir), ec), end; !ec && it != end; it.increment(ec)) {
    auto doc = jsonParse(readRegularFile(u8(it->path() / kUnfinished), 1 << 20).value_or(""));
    if (!doc || !doc->is_object()) continue;
    const json::object& m = doc->as_object();
    if (updaterAt(jint(m, "pid").value_or(0), jstring(m, "id").value_or(""))) return true;
  }
  return false;
}

// A pending record whose updater is gone tells of an attempt cut off before it changed
// anything (once copying began, the restore at the start wrote its own record): it becomes
// final as it stands.
std::optional<std::string> settlePending(const std::string& appFolder, const std::string& backupsDir) {
  json::object record = readRecord(backupsDir);
  if (!pendingRecord(record)) return std::nullopt;
  record.erase("pending");
  record.erase("pid");
  record["at"] = localTimeT();
  record["running"] = appVersion(appFolder);
  if (Status s = storeUpdateStatus(backupsDir, record); !s) return "couldn't finish the update record: " + s.error().text;
  return strf("update %s was cut off before it changed anything", jstring(record, "id").value_or(""));
}

// Removes a file or tree when it is there; the line for the log.
void removeLeft(const std::string& path, const std::string& what, std::vector<std::string>& lines) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(fsPath(path), ec))) return;
  if (removeTree(path)) lines.push_back("removed " + what);
}

// The update folder's leftovers: the unpacked update, the zip, the updater's copies.
void removeUpdateFiles(const std::string& updateDir, std::vector<std::string>& lines) {
  removeLeft(joinPath(updateDir, "stage"), "the unpacked update", lines);
  removeLeft(joinPath(updateDir, "incoming.zip"), "the update's zip", lines);
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(updateDir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = u8(it->path().filename());
    bool copy = name == "updater" || (startsWith(toLower(name), "updater") && endsWith(toLower(name), ".exe"));
    if (!copy) continue;
    std::error_code one;
    allowReplace(u8(it->path()));
    if (fs::remove(it->path(), one)) lines.push_back("removed the updater's copy " + name);
  }
}

// Dated backups that hold nothing a restore or the user can use: one begun and never
// finished (no item list, no restore's marker), or an empty folder.
void removeUnfinishedBackups(const std::string& backupsDir, std::vector<std::string>& lines) {
  static const boost::regex dated(R"(^\d{8}-\d{6}(-\d+)?$)");
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(backupsDir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = u8(it->path().filename()), folder = u8(it->path());
    std::error_code one;
    if (!boost::regex_match(name, dated) || !fs::is_directory(it->symlink_status(one))) continue;
    if (fileExists(joinPath(folder, kUnfinished)) || fileExists(joinPath(folder, "update-items.txt"))) continue;
    if (removeTree(folder)) lines.push_back("removed the unfinished backup backups/" + name);
  }
}

std::vector<std::string> asideNames(const std::string& appFolder) {
  std::vector<std::string> names;
  for (std::string line : splitOn(readRegularFile(joinPath(appFolder, "backups/" + std::string(kAside)), 1 << 20)
                                      .value_or(""),
                                  '\n')) {
    line = trimSpace(line);
    // A name directly in the app folder, as the restore made it.
    if (!line.empty() && line != "." && line != ".." && line.find_first_of("/\\:") == std::string::npos)
      names.push_back(line);
  }
  return names;
}

void storeAsideNames(const std::string& appFolder, const std::vector<std::string>& names) {
  std::string path = joinPath(appFolder, "backups/" + std::string(kAside));
  if (names.empty()) {
    std::error_code ec;
    fs::remove(fsPath(path), ec);
    return;
  }
  (void)replaceFile(path, joinWith(names, "\n") + "\n", 0644);
}

// The recorded aside files that can go now; the others stay recorded.
void removeAsideFilesRecorded(const std::string& appFolder, std::vector<std::string>& lines) {
  std::vector<std::string> left;
  std::vector<std::string> names = asideNames(appFolder);
  for (const std::string& name : names) {
    std::string path = joinPath(appFolder, name);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(fsPath(path), ec))) continue;  // gone already
    allowReplace(path);
    if (fs::remove(fsPath(path), ec))
      lines.push_back("removed " + name);
    else
      left.push_back(name);
  }
  if (left != names) storeAsideNames(appFolder, left);
}
}  // namespace

Status storeUpdateStatus(const std::string& backupsDir, const json::object& record) {
  std::string path = statusPath(backupsDir), text = jsonWrite(record);
  Status replaced = replaceFile(path, padded(text, kRecordBlock), 0644);
  if (replaced) return {};
  // No room for a new file: over the record already there, when it is long enough.
  std::error_code ec;
  uintmax_t size = fs::file_size(fsPath(path), ec);
  if (ec || size < text.size()) return replaced;
  return overwriteFile(path, padded(text, size_t(size)));
}

Status recordUpdateAccepted(const std::string& backupsDir, const std::string& id, const std::string& from,
                            const std::string& to) {
  json::object o{{"at", localTimeT()},
                 {"backup", ""},
                 {"from", from},
                 {"id", id},
                 {"message", strf("The update to version %s was cut off before it finished. Nothing was changed.", to)},
                 {"ok", false},
                 {"pending", true},
                 {"running", from},
                 {"to", to}};
  return storeUpdateStatus(backupsDir, o);
}

void noteUpdaterStarted(const std::string& backupsDir, const std::string& id) {
  json::object record = readRecord(backupsDir);
  if (!pendingRecord(record) || jstring(record, "id") != id) return;
  record["pid"] = currentPid();
  (void)storeUpdateStatus(backupsDir, record);
}

bool pendingRecord(const json::object& record) { return jbool(record, "pending").value_or(false); }

std::vector<std::string> tidyAfterUpdates(const std::string& appFolder, const std::string& updateDir) {
  std::vector<std::string> lines;
  std::string root = cleanPath(absPath(appFolder).value_or(appFolder));
  std::string backups = joinPath(root, "backups");
  if (updateAtWork(backups)) return lines;
  if (auto line = settlePending(root, backups)) lines.push_back(*line);
  removeUpdateFiles(updateDir, lines);
  removeUnfinishedBackups(backups, lines);
  removeAsideFilesRecorded(root, lines);
  return lines;
}

void recordAsideFiles(const std::string& appFolder, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::vector<std::string> all = asideNames(appFolder);
  for (const std::string& n : names)
    if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
  storeAsideNames(appFolder, all);
}
