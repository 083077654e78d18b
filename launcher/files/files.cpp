#include "files/files.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/zip_reader.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr size_t kLinkTextMax = 4096;
constexpr char kSep = kNativeSep;

std::unexpected<Error> fsError(const std::string& what, const std::error_code& ec) {
  return fail(what + ": " + ec.message());
}

// Permission bits only: set-id and sticky bits are never carried over to what is written.
unsigned permBits(const fs::file_status& st) { return unsigned(st.permissions()) & 0777; }

void setMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  fs::permissions(fsPath(path), fs::perms(mode & 0777), ec);
}

// Visits the root, then its entries in name order, each folder before its content.
// The status follows links when followLinks is set; a folder reached through a link is
// entered only then.
using Visit = std::function<Status(const std::string& rel, const std::string& full, const fs::file_status& st)>;
Status walkTree(const std::string& root, bool followLinks, const Visit& visit, const std::string& rel = "") {
  std::string full = rel.empty() ? root : joinPath(root, rel);
  std::error_code ec;
  fs::file_status st = followLinks ? fs::status(fsPath(full), ec) : fs::symlink_status(fsPath(full), ec);
  if (ec) return fsError(full, ec);
  if (Status s = visit(rel, full, st); !s) return s;
  if (!fs::is_directory(st)) return {};
  std::vector<std::string> names;
  for (fs::directory_iterator it(fsPath(full), ec), endIt; !ec && it != endIt; it.increment(ec))
    names.push_back(u8(it->path().filename()));
  if (ec) return fsError(full, ec);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (Status s = walkTree(root, followLinks, visit, rel.empty() ? n : rel + "/" + n); !s) return s;
  return {};
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(fsPath(path), ec);
}

bool isLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(fsPath(path), ec));
}

// A rename over the target: the target is never missing, only busy (Windows) for a while,
// so up to 21 attempts 250 ms apart.
Status moveIntoPlace(const std::string& tmp, const std::string& target) {
  allowReplace(target);
  Status moved;
  for (int attempt = 0; attempt < 21; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(250ms);
    if ((moved = renameOver(tmp, target))) return {};
  }
  return moved;
}

// Writes the new file tmp through fill with exactly the mode (never set-id or sticky bits),
// flushed to disk when asked. A failed write removes it.
Status writeTemp(const std::string& tmp, unsigned mode, bool flush, const std::function<Status(NewFile)>& fill) {
  mode &= 0777;
  auto out = createNewFile(tmp, mode);
  if (!out) return std::unexpected(out.error());
  Status s = fill(*out);
  Status closed = closeNewFile(*out, flush);
  if (!s || !closed) {
    std::error_code ec;
    fs::remove(fsPath(tmp), ec);
    return s ? closed : s;
  }
  setMode(tmp, mode);
  return {};
}

// The temporary file flushed to disk (before the rename makes the bytes the target's), then
// renamed over the target. A failed write leaves the target as it was.
Status writeAndReplace(const std::string& target, unsigned mode, const std::function<Status(NewFile)>& fill,
                       const std::string& tmp) {
  if (Status s = writeTemp(tmp, mode, true, fill); !s) return s;
  return moveIntoPlace(tmp, target);
}

// The source's bytes in the new file tmp (see writeTemp). The source must be a regular file
// (links followed), opened without waiting: a named pipe in a copied tree must not hold up
// the copy.
Status copyToTemp(const std::string& source, const std::string& tmp, unsigned mode, bool flush) {
  if (!fileExists(source)) return fail("can't read " + source);
  return writeTemp(tmp, mode, flush, [&](NewFile out) -> Status {
    return streamRegularFile(source, [&](const char* data, size_t n) { return writeNewFile(out, data, n); });
  });
}

// The walk of copyTree with the copy of each file left to the caller.
using CopyOne = std::function<Status(const std::string& source, const std::string& target, unsigned mode)>;
Status copyTreeWith(const std::string& source, const std::string& target, const CopyOne& copy) {
  return walkTree(source, true, [&](const std::string& rel, const std::string& full, const fs::file_status& st) {
    std::string to = rel.empty() ? target : joinPath(target, rel);
    if (fs::is_directory(st)) return makeDirMode(to, 0755);
    return copy(full, to, permBits(st));
  });
}

// Streams a zip entry into a new file (never through a link at the path).
Status unpackFile(const ZipReader& zip, size_t index, const std::string& path, unsigned mode) {
  auto in = zip.openEntry(index);
  if (!in) return std::unexpected(in.error());
  auto out = createNewFile(path, mode);
  if (!out) return std::unexpected(out.error());
  ReadBuffer buf(zip.entries()[index].size);
  Status s;
  while (s) {
    auto got = in->read(buf.data.get(), buf.size);
    if (!got) {
      s = std::unexpected(got.error());
      break;
    }
    if (*got == 0) break;
    s = writeNewFile(*out, buf.data.get(), *got);
  }
  Status closed = closeNewFile(*out, false);
  if (!s) return s;
  if (!closed) return closed;
  setMode(path, mode);
  return {};
}

// A link text for a message: a NUL shown as \0.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// Where a path leads as the system resolves it: element by element, each symbolic link
// replaced by its target text (also a link that leads nowhere, unlike weakly_canonical), ".."
// taken after the links before it. None after 40 links (a loop).
std::optional<fs::path> onDisk(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path at = abs.root_path(), rel = abs.relative_path();
  std::vector<fs::path> rest(rel.begin(), rel.end());
  std::reverse(rest.begin(), rest.end());  // the next element last
  for (int links = 0; !rest.empty();) {
    fs::path e = rest.back();
    rest.pop_back();
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / e;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      at = next;
      continue;
    }
    fs::path text = fs::read_symlink(next, ec);
    if (ec || ++links > 40) return std::nullopt;
    if (text.is_absolute()) at = text.root_path();
    fs::path textRel = text.relative_path();
    std::vector<fs::path> more(textRel.begin(), textRel.end());
    rest.insert(rest.end(), more.rbegin(), more.rend());
  }
  return at;
}

// Where a link entry at relDir/... points, resolved one element at a time below the
// top; empty when it leaves the top, is the top itself, or goes on through a symbolic link
// (through which ".." would no longer mean what it says). isLinkAt tells whether a
// "/"-separated path below the top is a link.
std::string resolveLink(const std::vector<std::string>& relDir, const std::string& text,
                        const std::function<bool(const std::string&)>& isLinkAt) {
  std::vector<std::string> at = relDir;
  std::vector<std::string> parts = splitOn(text, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) return "";
      at.pop_back();
      continue;
    }
    at.push_back(p);
    bool more = false;
    for (size_t j = i + 1; j < parts.size(); ++j) more = more || (!parts[j].empty() && parts[j] != ".");
    if (more && isLinkAt(joinWith(at, "/"))) return "";
  }
  return joinWith(at, "/");
}

// A "/"-separated path below a folder on disk, as the link rules look at it.
std::function<bool(const std::string&)> linksBelow(const std::string& folder) {
  return [folder](const std::string& rel) { return isLink(joinPath(folder, rel)); };
}
}  // namespace

const std::vector<std::string>& keptDirs() {
  static const std::vector<std::string> dirs{"install", "data", "backups"};
  return dirs;
}

bool isKeptDir(const std::string& name) {
  const auto& kept = keptDirs();
  return std::find(kept.begin(), kept.end(), toLower(name)) != kept.end();
}

const boost::regex& launcherPattern() {
  static const boost::regex re("(?i)(^|/)(launcher/bin/[^/]+/" + std::string(product().key) + "(\\.exe)?|" +
                               product().camelName + "\\.app/Contents/MacOS/[^/]+|[^/]+\\.sh|[^/]+\\.command)$");
  return re;
}

const std::vector<std::string>& obsoleteFiles() {
  static const std::vector<std::string> files{"launcher/serve.ps1",          "launcher/splash.ps1",
                                              "launcher/open-app.ps1",       "launcher/updater.ps1",
                                              "launcher/install-config.ps1", "launcher/migrate.ps1"};
  return files;
}

bool isLauncherFile(const std::string& relPath) { return boost::regex_search(relPath, launcherPattern()); }

std::string slashName(const std::string& zipName) {
  std::string s = zipName;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

namespace {
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (also with the superscript digits
// Windows counts), compared on the part before the first dot with trailing spaces dropped:
// "nul.txt" and "Com1 .log" open the device, not a file.
bool isDeviceName(std::string_view element) {
  std::string base = toLower(element.substr(0, element.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const std::set<std::string> fixed{"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (fixed.count(base)) return true;
  if (base.size() < 4 || (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)) return false;
  std::string n = base.substr(3);
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xc2\xb9" || n == "\xc2\xb2" || n == "\xc2\xb3";
}
}  // namespace

bool unsafeOnWindows(std::string_view name) {
  // ":" covers drive letters ("C:x") and streams ("a.txt:s"); a leading "/" covers "\\server"
  // and "\x" once "\" became "/".
  if (name.find(':') != std::string_view::npos || startsWith(name, "/")) return true;
  for (const std::string& element : splitOn(name, '/')) {
    if (element.empty() || element == "." || element == "..") continue;
    if (element.back() == '.' || element.back() == ' ' || isDeviceName(element)) return true;
  }
  return false;
}

std::string entryKey(const std::string& zipName) { return toLower(cleanPath(slashName(zipName), PathStyle::posix)); }

Status copyFile(const std::string& source, const std::string& target, unsigned mode) {
  if (Status s = copyToTemp(source, target + ".tmp", mode, true); !s) return s;
  return moveIntoPlace(target + ".tmp", target);
}

Status copyFileUnflushed(const std::string& source, const std::string& target, unsigned mode) {
  if (Status s = copyToTemp(source, target + ".tmp", mode, false); !s) return s;
  return moveIntoPlace(target + ".tmp", target);
}

namespace {
Status replaceThrough(const std::string& path, const std::string& bytes, unsigned mode, const std::string& tmp) {
  Status s = writeAndReplace(path, mode, [&](NewFile out) { return writeNewFile(out, bytes.data(), bytes.size()); }, tmp);
  if (s) (void)syncDir(parentDir(path));  // the rename reaches the disk too
  return s;
}
}  // namespace

Status replaceFile(const std::string& path, const std::string& bytes, unsigned mode) {
  return replaceThrough(path, bytes, mode, path + ".tmp");
}

Status replaceSharedFile(const std::string& path, const std::string& bytes, unsigned mode) {
  std::string tmp = path + "." + randHex(6) + ".tmp";
  Status s = replaceThrough(path, bytes, mode, tmp);
  if (!s) {
    std::error_code ec;
    fs::remove(fsPath(tmp), ec);  // a name of its own: nothing would ever reuse or clear it
  }
  return s;
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(fsPath(path), ec))) return {};
  (void)walkTree(path, false, [](const std::string&, const std::string& full, const fs::file_status& st) {
    if (fs::is_regular_file(st)) allowReplace(full);
    return Status{};
  });
  fs::remove_all(fsPath(path), ec);
  if (ec) return fail(ec.message() + ": " + path);
  return {};
}

Status copyTree(const std::string& source, const std::string& target) {
  return copyTreeWith(source, target, copyFile);
}

// A flush per file costs a journal commit each (milliseconds on a real disk, so seconds for
// an update of thousands of files); one flush of the file system before the renames keeps
// the order that matters, every file's bytes on disk before its rename, at the cost of one.
// Windows cannot flush a volume without administrator rights: there each file is still
// flushed as it is closed.
#ifdef _WIN32
constexpr bool kFlushEachFile = true;
#else
constexpr bool kFlushEachFile = false;
#endif

CopyBatch::CopyBatch(std::string tag) : tag_(tag.empty() ? randHex(4) : std::move(tag)) {}

Status CopyBatch::copyFile(const std::string& source, const std::string& target, unsigned mode) {
  std::string tmp = target + "." + tag_ + ".tmp";
  step();
  if (Status s = copyToTemp(source, tmp, mode, kFlushEachFile); !s) return s;
  pending_.push_back({tmp, target});
  return {};
}

namespace {
// The link at source made again at target (whatever stood there goes), its text unchanged.
Status copyLinkTo(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::path text = fs::read_symlink(fsPath(source), ec);
  if (ec) return fsError(source, ec);
  fs::remove(fsPath(target), ec);
  fs::create_symlink(text, fsPath(target), ec);
  if (ec) return fsError(target, ec);
  return {};
}
}  // namespace

Status CopyBatch::copyLink(const std::string& source, const std::string& target) {
  std::string tmp = target + "." + tag_ + ".tmp";
  step();
  if (Status s = copyLinkTo(source, tmp); !s) return s;
  pending_.push_back({tmp, target});
  return {};
}

Status CopyBatch::copyTree(const std::string& source, const std::string& target) {
  return copyTreeWith(source, target, [this](const std::string& from, const std::string& to, unsigned mode) {
    return copyFile(from, to, mode);
  });
}

Status CopyBatch::copyExact(const std::string& source, const std::string& target,
                            const std::function<bool(const std::string&)>& keep) {
  return walkTree(source, false, [&](const std::string& rel, const std::string& full, const fs::file_status& st) -> Status {
    std::string to = rel.empty() ? target : joinPath(target, rel);
    std::error_code ec;
    fs::file_status now = fs::symlink_status(fsPath(to), ec);
    bool there = fs::exists(now);
    if (there && keep && !rel.empty() && keep(rel)) return {};
    bool folder = fs::is_directory(st);
    if (there && folder != fs::is_directory(now)) {  // a file where a folder goes, or the other way
      step();
      if (Status s = removeTree(to); !s) return s;
      there = false;
    }
    if (folder) {
      unsigned mode = permBits(st) | 0700;
      if (!there) {
        step();
        if (Status s = makeDirMode(to, mode); !s) return s;
      }
      if (permBits(fs::symlink_status(fsPath(to), ec)) != mode) setMode(to, mode);
      return {};
    }
    if (fs::is_symlink(st)) return copyLink(full, to);
    return copyFile(full, to, permBits(st));
  });
}

Status CopyBatch::finish(const std::function<void()>& beforeRename) {
#ifndef _WIN32
  // Each temporary file lies in its target's folder.
  std::set<std::string> seen;
  std::vector<std::string> folders;
  for (const Pending& p : pending_)
    if (seen.insert(parentDir(p.target)).second) folders.push_back(parentDir(p.target));
  if (Status s = syncFileSystems(folders); !s) return s;
#endif
  size_t done = 0;
  Status moved;
  for (; done < pending_.size(); ++done) {
    const Pending& p = pending_[done];
    if (beforeRename) beforeRename();
    step();
    if (held_.size() < holdMost_)
      if (HeldContent old(p.target); old.holds()) held_.push_back(std::move(old));
    if (!(moved = moveIntoPlace(p.tmp, p.target))) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + long(done));
  if (!moved) return moved;
#ifndef _WIN32
  return syncFileSystems(folders);  // the renames reach the disk too
#else
  return {};
#endif
}

std::string CopyBatch::holdBack(const std::function<bool(const std::string&)>& isTarget) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return isTarget(p.target); });
  if (it == pending_.end()) return "";
  std::string held = it->tmp;
  pending_.erase(it);
  return held;
}

CopyBatch::~CopyBatch() {
  std::error_code ec;
  for (const Pending& p : pending_) fs::remove(fsPath(p.tmp), ec);
}

Status removeExtra(const std::string& source, const std::string& target,
                   const std::function<bool(const std::string&)>& keep, const std::function<void()>& step) {
  std::function<Status(const std::string&)> visit = [&](const std::string& rel) -> Status {
    std::string dir = rel.empty() ? target : joinPath(target, rel);
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(fsPath(dir), ec), endIt; !ec && it != endIt; it.increment(ec))
      names.push_back(u8(it->path().filename()));
    if (ec) return fsError(dir, ec);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      if (keep && keep(r)) continue;
      fs::file_status had = fs::symlink_status(fsPath(joinPath(source, r)), ec);
      if (!fs::exists(had)) {
        if (step) step();
        if (Status s = removeTree(joinPath(target, r)); !s) return s;
      } else if (fs::is_directory(had) && fs::is_directory(fs::symlink_status(fsPath(joinPath(target, r)), ec))) {
        if (Status s = visit(r); !s) return s;
      }
    }
    return {};
  };
  return visit("");
}

namespace {
// A copy of the file or link at source over the target, through <target>.<tag>.tmp: the way
// across file systems, where a rename cannot go.
Status copyAcross(const std::string& source, const std::string& target, const std::string& tag) {
  std::string tmp = target + "." + tag + ".tmp";
  std::error_code ec;
  fs::file_status st = fs::symlink_status(fsPath(source), ec);
  if (ec) return fsError(source, ec);
  if (fs::is_symlink(st)) {
    if (Status s = copyLinkTo(source, tmp); !s) return s;
  } else if (Status s = copyToTemp(source, tmp, permBits(st), true); !s) {
    return s;
  }
  if (Status s = moveIntoPlace(tmp, target); !s) {
    fs::remove(fsPath(tmp), ec);
    return s;
  }
  fs::remove(fsPath(source), ec);
  return {};
}

#ifdef _WIN32
// The target renamed aside, the source renamed into its place, the aside file removed when
// it can be (a running program's file cannot: removeAsideFiles takes it later). A failure
// puts the target back (renamed, else copied); when neither works, the error says where it is.
Status moveAside(const std::string& source, const std::string& target, const std::string& tag, const Status& why,
                 const std::function<void()>& step) {
  std::string aside = target + ".old-" + tag;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(fsPath(target), ec)) || !renameOver(target, aside)) return why;
  if (step) step();
  if (Status s = renameOver(source, target); !s) {
    if (!renameOver(aside, target) && !copyFile(aside, target, 0755))
      return fail(strf("%v; %s is left as %s", s.error(), baseName(target), baseName(aside)));
    return s;
  }
  fs::remove(fsPath(aside), ec);
  return {};
}
#endif
}  // namespace

Status moveOver(const std::string& source, const std::string& target, const std::string& tag,
                [[maybe_unused]] const std::function<void()>& step) {
  allowReplace(target);
#ifdef _WIN32
  Status moved = renameOver(source, target);
  if (moved) return {};
  Status aside = moveAside(source, target, tag, moved, step);
  if (aside) return {};
  // Another volume (the error does not tell it apart): a copy. Failing too, the error is the
  // set-aside's, which says where the program is when it could not be put back.
  if (Status s = copyAcross(source, target, tag); s) return s;
  return aside;
#else
  std::error_code ec;
  fs::rename(fsPath(source), fsPath(target), ec);
  if (!ec) return {};
  if (ec == std::errc::cross_device_link) return copyAcross(source, target, tag);
  return fsError(target, ec);
#endif
}

Status moveTreeOver(const std::string& source, const std::string& target, const std::string& tag,
                    const std::function<bool(const std::string&)>& keep, const std::function<void()>& step) {
  return walkTree(source, false, [&](const std::string& rel, const std::string& full, const fs::file_status& st) -> Status {
    std::string to = rel.empty() ? target : joinPath(target, rel);
    std::error_code ec;
    fs::file_status now = fs::symlink_status(fsPath(to), ec);
    bool there = fs::exists(now), folder = fs::is_directory(st);
    if (there && keep && !rel.empty() && keep(rel)) return {};
    if (there && folder != fs::is_directory(now)) {  // a file where a folder goes, or the other way
      if (step) step();
      if (Status s = removeTree(to); !s) return s;
      there = false;
    }
    if (!folder) {
      if (step) step();
      return moveOver(full, to, tag, step);
    }
    unsigned mode = permBits(st) | 0700;
    if (!there) {
      if (step) step();
      if (Status s = makeDirMode(to, mode); !s) return s;
    }
    if (permBits(fs::symlink_status(fsPath(to), ec)) != mode) setMode(to, mode);
    return {};
  });
}

Status removeTagged(const std::string& path, const std::vector<std::string>& tags, const std::function<void()>& step) {
  std::vector<std::string> suffixes;
  for (const std::string& t : tags)
    if (!t.empty()) suffixes.push_back("." + t + ".tmp");
  auto tagged = [&](const std::string& name) {
    for (const std::string& x : suffixes)
      if (name.size() > x.size() && endsWith(name, x)) return true;
    return false;
  };
  std::vector<std::string> found;
  auto look = [&](const std::string& full) {
    if (tagged(baseName(full))) found.push_back(full);
  };
  std::error_code ec;
  // Beside the item itself, and below it when it is a folder (links not followed).
  std::string parent = parentDir(path), base = baseName(path);
  for (const std::string& x : suffixes) {
    std::string beside = joinPath(parent, base + x);
    if (fs::exists(fs::symlink_status(fsPath(beside), ec))) found.push_back(beside);
  }
  if (fs::is_directory(fs::symlink_status(fsPath(path), ec)))
    (void)walkTree(path, false, [&](const std::string& rel, const std::string& full, const fs::file_status&) {
      if (!rel.empty()) look(full);
      return Status{};
    });
  for (const std::string& f : found) {
    if (step) step();
    if (Status s = removeTree(f); !s) return s;
  }
  return {};
}

AsideFiles removeAsideFiles(const std::string& folder, const std::string& tag) {
  AsideFiles r;
  if (kNativeStyle != PathStyle::windows || tag.empty()) return r;  // only Windows sets files aside
  const std::string suffix = ".old-" + tag;
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(folder), ec), endIt; !ec && it != endIt; it.increment(ec)) {
    std::string name = u8(it->path().filename());
    std::error_code one;
    if (name.size() <= suffix.size() || !endsWith(name, suffix) || !fs::is_regular_file(it->symlink_status(one)))
      continue;
    allowReplace(u8(it->path()));
    (fs::remove(it->path(), one) ? r.removed : r.left).push_back(name);
  }
  return r;
}

bool linkLeadsInside(const std::string& relPath, const std::string& text,
                     const std::function<TreeEntry(const std::string&)>& at,
                     const std::function<std::string(const std::string&)>& textAt) {
  std::string from = relPath, t = text;
  // A link to a link is followed, as the system follows it; a loop never ends at an entry.
  for (int hops = 0; hops < 40; ++hops) {
    if (t.empty() || isAbsPath(t) || startsWith(t, "/") || startsWith(t, "\\")) return false;
    if (t.find('\0') != std::string::npos || t.find(':') != std::string::npos) return false;
    std::vector<std::string> dir = splitOn(from, '/');
    dir.pop_back();
    std::string to = resolveLink(dir, slashName(t), [&](const std::string& rel) { return at(rel) == TreeEntry::link; });
    if (to.empty()) return false;
    TreeEntry kind = at(to);
    if (kind != TreeEntry::link) return kind != TreeEntry::none;
    from = to;
    t = textAt(to);
  }
  return false;
}

bool linkStaysInside(const std::string& folder, const std::string& relPath) {
  std::error_code ec;
  std::string text = u8(fs::read_symlink(fsPath(joinPath(folder, relPath)), ec));
  if (ec) return false;
  return linkLeadsInside(
      relPath, text,
      [&](const std::string& rel) {
        std::error_code e;
        auto st = fs::symlink_status(fsPath(joinPath(folder, rel)), e);
        return !fs::exists(st) ? TreeEntry::none : fs::is_symlink(st) ? TreeEntry::link : TreeEntry::other;
      },
      [&](const std::string& rel) {
        std::error_code e;
        return u8(fs::read_symlink(fsPath(joinPath(folder, rel)), e));
      });
}

Status copyBundle(const std::string& source, const std::string& target) {
  return walkTree(source, false, [&](const std::string& rel, const std::string& full, const fs::file_status& st) -> Status {
    std::string to = rel.empty() ? target : joinPath(target, rel);
    if (fs::is_symlink(st)) return copyLinkTo(full, to);
    if (fs::is_directory(st)) {
      if (Status s = makeDirMode(to, permBits(st) | 0700); !s) return s;
      setMode(to, permBits(st) | 0700);
      return {};
    }
    return copyFile(full, to, permBits(st));
  });
}

Status installBundle(const std::string& source, const std::string& target, const fileLog* log) {
  std::string fresh = target + ".new-" + std::to_string(nowNanos());
  std::string old = target + ".old-" + std::to_string(nowNanos());
  removeAll(fresh);
  if (Status s = copyBundle(source, fresh); !s) {
    removeAll(fresh);
    return s;
  }
  std::error_code ec;
  bool hadTarget = dirExists(target);
  if (hadTarget) {
    fs::rename(fsPath(target), fsPath(old), ec);
    if (ec) {
      removeAll(fresh);
      return fsError(target, ec);
    }
  }
  fs::rename(fsPath(fresh), fsPath(target), ec);
  if (ec) {
    std::error_code back;
    if (hadTarget) fs::rename(fsPath(old), fsPath(target), back);
    removeAll(fresh);
    return fsError(target, ec);
  }
  removeAll(old);
  if (log) log->Printf("installed %s (whole bundle)", baseName(target));
  return {};
}

Status extractZip(const std::string& zipPath, const std::string& target) {
  auto zip = ZipReader::open(zipPath);
  if (!zip) return std::unexpected(zip.error());
  return extractZip(*zip, target);
}

Status extractZip(const ZipReader& zip, const std::string& target, const UnpackRules& rules) {
  const std::string root = cleanPath(target);
  const std::string prefix = root + kSep;
  std::set<std::string> seen;
  struct MadeLink {
    std::string name, text, path;
  };
  std::vector<MadeLink> links;
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    std::string name = slashName(e.name);
    std::string path = joinPath(root, name);
    bool unsafe = !startsWith(path, prefix) || name.find('\0') != std::string::npos;
    if (kNativeStyle == PathStyle::windows) unsafe = unsafe || unsafeOnWindows(name);
    if (unsafe) return fail(rules.refusedName + e.name);
    std::string rel = path.substr(prefix.size());
    std::vector<std::string> parts = splitOn(kNativeStyle == PathStyle::windows ? slashName(rel) : rel, '/');
    if (rules.keepInstallDirs && (parts.size() > 1 || e.isDir()) && isKeptDir(parts[0])) continue;
    // No element on the way may be a symbolic link: one made earlier in this unpack (or
    // found in the target) would take the entry somewhere else.
    std::string walk = root;
    size_t through = e.isDir() ? parts.size() : parts.size() - 1;
    for (size_t k = 0; k < through; ++k) {
      walk = joinPath(walk, parts[k]);
      if (isLink(walk)) return fail(rules.refusedName + e.name);
      if (!dirExists(walk)) break;
    }
    if (e.isDir()) {
      if (Status s = makeDirMode(path, 0755); !s) return s;
      continue;
    }
    if (!seen.insert(toLower(rel)).second) return fail("duplicate name in zip: " + e.name);
    (void)makeDirMode(parentDir(path), 0755);
    if (e.isSymlink()) {
      auto text = zip.readEntry(i, kLinkTextMax);
      if (!text) return std::unexpected(text.error());
      parts.pop_back();
      // A NUL would cut the link short of the text checked here.
      bool unsafeText = isAbsPath(*text) || startsWith(*text, "/") || startsWith(*text, "\\") ||
                        text->find('\0') != std::string::npos;
      if (kNativeStyle == PathStyle::windows) unsafeText = unsafeText || unsafeOnWindows(slashName(*text));
      if (unsafeText || resolveLink(parts, slashName(*text), linksBelow(root)).empty())
        return fail("unsafe link in zip: " + e.name + " -> " + printable(*text));
      std::error_code ec;
      fs::remove(fsPath(path), ec);
      fs::create_symlink(fsPath(*text), fsPath(path), ec);
      if (ec) return fsError(path, ec);
      links.push_back({e.name, *text, path});
      continue;
    }
    unsigned mode = (e.unixMode() & 0111) || isLauncherFile(name) ? 0755 : 0644;
    if (rules.entryModes) mode = e.unixMode() ? ((e.unixMode() & 0777) | 0600) : 0644;
    if (Status s = unpackFile(zip, i, path, mode); !s) return s;
  }
  // Each link checked above against the links made before it; a later link can still make
  // an earlier one lead out (a/b/l1 -> "l2/../../x", then a/b/l2 -> ".."). In the finished
  // tree every link must lead below the target; otherwise all of them go.
  auto base = onDisk(fsPath(root));
  for (const MadeLink& l : links) {
    auto to = onDisk(fsPath(l.path));
    if (!base || !to || !startsWith(u8(*to), u8(*base) + kSep)) {
      std::error_code ec;
      for (const MadeLink& m : links) fs::remove(fsPath(m.path), ec);
      return fail("unsafe link in zip: " + l.name + " -> " + printable(l.text));
    }
  }
  return {};
}

void fixExecBits(const std::string& appFolder) {
  if (kNativeStyle == PathStyle::windows) return;
  static const std::vector<std::string> skipped{"vendor", "js", "css"};
  std::function<void(const std::string&)> visitDir = [&](const std::string& rel) {
    std::string full = rel.empty() ? appFolder : joinPath(appFolder, rel);
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(fsPath(full), ec), endIt; !ec && it != endIt; it.increment(ec))
      names.push_back(u8(it->path().filename()));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      std::string p = joinPath(appFolder, r);
      fs::file_status st = fs::symlink_status(fsPath(p), ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        std::string top = splitOn(r, '/')[0];
        bool kept = isKeptDir(top) || std::find(skipped.begin(), skipped.end(), top) != skipped.end();
        if (!kept) visitDir(r);
      } else if (fs::is_regular_file(st) && isLauncherFile(r) && (permBits(st) & 0111) != 0111) {
        setMode(p, permBits(st) | 0755);
      }
    }
  };
  visitDir("");
}

bool sameFile(const std::string& a, const std::string& b) {
  auto x = readRegularFile(a), y = readRegularFile(b);
  return x && y && *x == *y;
}

void removeObsolete(const std::string& appFolder, const fileLog* log) {
  for (const auto& rel : obsoleteFiles()) {
    std::string path = joinPath(appFolder, rel);
    std::error_code ec;
    if (fileExists(path) && fs::remove(fsPath(path), ec) && log) log->Printf("removed %s (no longer used)", rel);
  }
}
