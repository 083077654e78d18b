#include "installer/installer.hpp"

#include <algorithm>
#include <filesystem>

#include "core/config.hpp"
#include "files/files.hpp"
#include "integrity/integrity.hpp"
#include "migrate/migrate.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "shortcuts/shortcut.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

// Shared by both folder fields: trimmed, "~" made the home folder, absolute and cleaned.
Result<std::string> normFolder(const std::string& typed, const char* what, const char* emptyText) {
  std::string t = trimSpace(typed);
  // The folder ends up in install/install.ini, where a line break would start a new setting.
  if (hasControl(t))
    return fail(strf("The %s can't hold a line break or another control character. Please type the folder path again.", what));
  if (startsWith(t, "~")) t = joinPath(homeDir(), t.substr(1));
  // Replies and settings carry the folder as UTF-8 text: other bytes would come back as U+FFFD,
  // naming a folder that does not exist.
  if (encodeUtf8(decodeUtf8(t)) != t)
    return fail(strf("The %s's path isn't valid UTF-8 text, so it can't be stored or shown correctly. Please choose a "
                     "folder with a plain name.",
                     what));
  if (t.empty() || !isAbsPath(t)) return fail(emptyText);
  return cleanPath(t);
}

// Whether `inner` is `outer` or lies below it, comparing the folders as they are on disk
// where they exist (links resolved), else as written.
bool within(const std::string& inner, const std::string& outer) {
  std::error_code ec1, ec2;
  fs::path i = fs::weakly_canonical(fsPath(inner), ec1), o = fs::weakly_canonical(fsPath(outer), ec2);
  if (ec1) i = fsPath(cleanPath(inner));
  if (ec2) o = fsPath(cleanPath(outer));
  auto rel = i.lexically_relative(o);
  return !rel.empty() && *rel.begin() != "..";
}

bool emptyFolder(const std::string& folder) {
  std::error_code ec;
  return fs::is_empty(fsPath(folder), ec) && !ec;
}

// The installer's own rule comes first (no ".." anywhere, nothing absolute), then the
// unpacker's checks, all refused in the installer's words.
Status unpackSetupZip(const ZipReader& zr, const std::string& installFolder, bool keepInstallDirs) {
  const std::string refused = "bad file name in the installer: ";
  for (const ZipEntry& e : zr.entries()) {
    std::string native = e.name;
    if (kNativeStyle == PathStyle::windows) std::replace(native.begin(), native.end(), '/', '\\');
    if (contains(e.name, "..") || startsWith(e.name, "/") || isAbsPath(native)) return fail(refused + e.name);
  }
  return extractZip(zr, installFolder, UnpackRules{refused, true, keepInstallDirs});
}
}  // namespace

std::optional<setupSource> findSetup(bool setupFlag, const std::string& rootFlag) {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
#ifdef _WIN32
  (void)setupFlag;
  (void)rootFlag;
  std::error_code ec;
  fs::path resolved = fs::canonical(fsPath(*exe), ec);
  auto zr = ZipReader::open(ec ? *exe : u8(resolved));
  if (!zr) return std::nullopt;
  for (const ZipEntry& e : zr->entries())
    if (e.name == "index.html") {
      setupSource src;
      src.zr = std::make_shared<ZipReader>(std::move(*zr));
      src.closer = [zr = src.zr] { *zr = ZipReader(); };
      return src;
    }
  return std::nullopt;
#else
  if (!setupFlag) return std::nullopt;
  auto root = appRoot(rootFlag);
  if (!root) return std::nullopt;
  setupSource src;
  src.dir = *root;
  return src;
#endif
}

std::string defaultInstallDir() {
#ifdef _WIN32
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = joinPath(homeDir(), "AppData", "Local");
  return joinPath(base, "Programs", product().camelName);
#else
  return joinPath(homeDir(), ".local", "share", product().camelName);
#endif
}

Result<std::string> normInstallDir(const std::string& typed) {
  auto folder = normFolder(typed, "install folder", "Please choose a folder (a full path)");
  if (!folder) return folder;
  // An install of this product chosen as it is, whatever its name: installed over, not into.
  if (equalFold(baseName(*folder), product().camelName) || installOfThisProduct(*folder)) return folder;
  return joinPath(*folder, product().camelName);
}

Result<std::string> normDataDir(const std::string& typed) {
  return normFolder(typed, "data folder", "Please choose a data folder (a full path)");
}

bool installOfThisProduct(const std::string& folder) {
  const Product& p = product();
  // What an install keeps whatever else of it is damaged: its launcher in its place, and the
  // settings the installer wrote (their comment names the product).
  if (fileExists(launcherOf(folder))) return true;
  if (contains(readRegularFile(joinPath(folder, "install", "install.ini"), 1 << 20).value_or(""),
               strf("; the data folder chosen when %s was installed", p.displayName)))
    return true;
  // Its own marks: the file that tells its server apart, or the signed list's format word
  // (read without the signature, which may be what is damaged).
  if (contains(readRegularFile(joinPath(folder, "defaults", "alive.txt"), 4096).value_or(""), p.camelName)) return true;
  auto doc = jsonParse(readRegularFile(joinPath(folder, "release-manifest.json"), 1 << 20).value_or(""));
  return doc && doc->is_object() && jstring(doc->as_object(), "format") == std::string(p.key) + "-release";
}

bool damagedInstall(const std::string& folder) {
  return installOfThisProduct(folder) && checkInstallAs(folder, product().key).State != "verified";
}

Status checkTarget(const std::string& folder) {
  if (damagedInstall(folder)) return {};
  if (fileExists(joinPath(folder, "index.html")) || dirExists(joinPath(folder, std::string(product().camelName) + ".app")))
    return fail(strf("%s is already installed in %s.\n\nOpen it and update it from Settings (your data stays), or choose "
                     "another folder for a new install.",
                     product().displayName, folder));
  std::error_code ec;
  fs::directory_iterator it(fsPath(folder), ec);
  if (!ec && it != fs::directory_iterator())
    return fail(strf("The folder %s already has other files in it. Please choose an empty or new folder.", folder));
  return {};
}

Status checkSource(const setupSource& src, const std::string& folder) {
  if (src.dir.empty()) return {};
  // A copy of a folder into itself would never end, and one around itself would take the
  // new install along.
  if (within(folder, src.dir))
    return fail(strf("The install folder %s lies inside the folder the installer copies from (%s). Please choose a "
                     "folder outside it.",
                     folder, src.dir));
  if (within(src.dir, folder))
    return fail(strf("The folder the installer copies from (%s) lies inside %s. Please choose another folder.", src.dir,
                     folder));
  return {};
}

Status extract(const setupSource& src, const std::string& installFolder, bool keepInstallDirs) {
  if (src.zr) return unpackSetupZip(*src.zr, installFolder, keepInstallDirs);
  if (!keepInstallDirs) return copyBundle(src.dir, installFolder);
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(src.dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = u8(it->path().filename());
    if (isKeptDir(name)) continue;
    if (Status s = copyBundle(u8(it->path()), joinPath(installFolder, name)); !s) return s;
  }
  if (ec) return fail(src.dir + ": " + ec.message());
  return {};
}

Status setIniKey(const std::string& appFolder, const std::string& key, const std::string& value) {
  std::string dir = joinPath(appFolder, "install");
  (void)makeDirMode(dir, 0755);
  std::string path = joinPath(dir, "install.ini");
  std::string text = readFile(path).value_or("");
  bool crlf = contains(text, "\r\n");
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  std::vector<std::string> lines;
  bool found = false;
  for (const std::string& line : splitOn(lf, '\n')) {
    std::string t = trimSpace(line);
    size_t eq = t.find('=');
    bool isKey = eq != std::string::npos && eq > 0 && !startsWith(t, ";") && !startsWith(t, "#") &&
                 equalFold(trimSpace(t.substr(0, eq)), key);
    if (!isKey) {
      lines.push_back(line);
    } else if (!found) {
      lines.push_back(key + "=" + value);
      found = true;
    }
  }
  while (!lines.empty() && trimSpace(lines.back()).empty()) lines.pop_back();
  if (!found) {
    lines.push_back(strf("; the data folder chosen when %s was installed (updates never touch it)", product().displayName));
    lines.push_back(key + "=" + value);
  }
#ifdef _WIN32
  crlf = true;
#endif
  std::string end = crlf ? "\r\n" : "\n";
  return replaceFile(path, joinWith(lines, end) + end, 0644);
}

Result<installDone> doInstall(const setupSource& src, const std::string& installText, const std::string& dataText,
                              bool shortcutWanted) {
  auto root = normInstallDir(installText);
  if (!root) return std::unexpected(root.error());
  auto data = normDataDir(dataText);
  if (!data) return std::unexpected(data.error());
  // A damaged install of this product is installed over: its program files are put back,
  // its settings, data and backups stay as they are (the data folder typed is not used).
  bool over = damagedInstall(*root);
  if (Status s = checkTarget(*root); !s) return std::unexpected(s.error());
  if (Status s = checkSource(src, *root); !s) return std::unexpected(s.error());

  // Only a folder that this install made, or that was empty, is removed after a failure.
  bool removable = !dirExists(*root) || emptyFolder(*root);
  if (Status s = makeDirMode(*root, 0755); !s) return fail(strf("Couldn't create %s: %v", *root, s.error()));
  auto failed = [&](const Error& e) -> Result<installDone> {
    std::error_code ec;
    if (removable) fs::remove_all(fsPath(*root), ec);
    return fail(strf("Couldn't install into %s: %v", *root, e));
  };
  if (Status s = extract(src, *root, over); !s) return failed(s.error());
  if (!src.bundle.empty())
    if (Status s = installBundle(src.bundle, joinPath(*root, std::string(product().camelName) + ".app"), nullptr); !s)
      return failed(s.error());
  if (!over) {
    if (Status s = makeDirMode(*data, 0700); !s) return failed(Error{strf("the data folder %s: %v", *data, s.error())});
    std::string value = *data;
    fs::path rel = fsPath(*data).lexically_relative(fsPath(*root));
    if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) value = u8(rel);
    if (Status s = setIniKey(*root, "data", value); !s) return failed(s.error());
  }

  installDone done{*root, {}};
  InstallConfig cfg = readInstallConfig(*root);
#ifdef _WIN32
  bool make = shortcutWanted;
#else
  bool make = true;
#endif
  if (make) {
    shortcutResult r = makeShortcuts(*root, shortcutWanted, cfg);
    // The page shows the problems, or what was made differently than asked (no Desktop
    // folder: no desktop icon).
    if (!r.Ok)
      done.notes.push_back(joinWith(r.Errors, "\n"));
    else if (!r.Notes.empty())
      done.notes.push_back(joinWith(r.Notes, "\n"));
  }
  markShortcutsDone(cfg);
  return done;
}
