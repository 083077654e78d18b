/*
 * Path texts are handled lexically in either style; only absPath asks the system, for the working
 * folder. volumeLen first measures a volume prefix ("C:" or a network share, nothing in posix
 * style), and the functions that take a path apart then treat the rest separately, so that ".."
 * cannot eat into the volume. Joining and resolving build one text and pass it to cleanPath, so
 * their non-empty results come out normalised. fsPath and u8 convert between these UTF-8 texts and
 * the library's path type.
 */
#include "util/paths.hpp"

#include <cctype>

namespace {
bool isSep(char c, PathStyle s) { return c == '/' || (s == PathStyle::windows && c == '\\'); }
char sepOf(PathStyle s) { return s == PathStyle::windows ? '\\' : '/'; }

// Length of a Windows volume name: "C:" or "\\server\share".
size_t volumeLen(std::string_view p, PathStyle s) {
  if (s != PathStyle::windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha((unsigned char)p[0])) return 2;
  if (p.size() >= 5 && isSep(p[0], s) && isSep(p[1], s) && !isSep(p[2], s)) {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n], s)) ++n;
    // The server name needs exactly one separator and then a share name: "\\srv\share\x" gives 11,
    // while "\\srv" and "\\srv\\x" give 0 and count as ordinary rooted paths.
    if (n + 1 >= p.size() || isSep(p[n + 1], s)) return 0;
    ++n;
    while (n < p.size() && !isSep(p[n], s)) ++n;
    return n;
  }
  return 0;
}
}  // namespace

std::string cleanPath(std::string_view path, PathStyle s) {
  size_t vol = volumeLen(path, s);
  std::string volume(path.substr(0, vol));
  std::string_view rest = path.substr(vol);
  if (s == PathStyle::windows)
    for (char& c : volume)
      if (c == '/') c = '\\';
  // A bare drive becomes "C:.", still relative to that drive, while a bare share gets its root
  // separator.
  if (rest.empty()) return volume + (vol > 2 ? std::string(1, sepOf(s)) : ".");
  const char sep = sepOf(s);
  bool rooted = isSep(rest[0], s);
  std::string out;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked
  if (rooted) {
    out += sep;
    dotdot = 1;
  }
  size_t i = 0, n = rest.size();
  while (i < n) {
    if (isSep(rest[i], s)) {
      ++i;
    } else if (rest[i] == '.' && (i + 1 == n || isSep(rest[i + 1], s))) {
      ++i;
    } else if (rest[i] == '.' && rest[i + 1] == '.' && (i + 2 == n || isSep(rest[i + 2], s))) {
      // ".." removes the last element of out with its separator. With nothing left to remove it is
      // kept in a relative path and dropped at a root: "a/../../b" gives "../b", and "/../a" gives
      // "/a".
      i += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w], s)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        // Moving the mark past the kept ".." stops a later ".." from cancelling it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      while (i < n && !isSep(rest[i], s)) out += rest[i++];
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

bool isAbsPath(std::string_view p, PathStyle s) {
  if (s == PathStyle::posix) return !p.empty() && p[0] == '/';
  size_t vol = volumeLen(p, s);
  if (vol > 2) return true;  // network path
  // "C:x" is relative to the drive's current folder, so a separator must follow the colon.
  return vol == 2 && p.size() > 2 && isSep(p[2], s);
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle s) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b, s);
  if (b.empty()) return cleanPath(a, s);
  return cleanPath(std::string(a) + sepOf(s) + std::string(b), s);
}

// The cut keeps the separator, which cleanPath then drops: "a/b" becomes "a/" and then "a". A text
// ending in a separator gives that folder itself, so "a/b/" gives "a/b".
std::string parentDir(std::string_view p, PathStyle s) {
  size_t vol = volumeLen(p, s);
  size_t i = p.size();
  while (i > vol && !isSep(p[i - 1], s)) --i;
  std::string dir = cleanPath(p.substr(0, i), s);
  return dir;
}

std::string baseName(std::string_view p, PathStyle s) {
  p = p.substr(volumeLen(p, s));
  while (!p.empty() && isSep(p.back(), s)) p.remove_suffix(1);
  // An empty text, a root and a bare volume all give one separator.
  if (p.empty()) return std::string(1, sepOf(s));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], s)) --i;
  return std::string(p.substr(i));
}

std::string resolvePath(std::string_view base, std::string_view p, PathStyle s) {
  if (isAbsPath(p, s)) return cleanPath(p, s);
  // "\x" on Windows is rooted on the working folder's drive, not relative to the folder.
  if (s == PathStyle::windows && !p.empty() && isSep(p[0], s))
    return cleanPath(std::string(base.substr(0, volumeLen(base, s))) + std::string(p), s);
  return joinPath(base, p, s);
}

Result<std::string> absPath(std::string_view p) {
  if (isAbsPath(p)) return cleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(ec.message());
  return resolvePath(u8(cwd), p);
}

std::filesystem::path fsPath(std::string_view utf8) {
  // Going through u8string makes the library read the bytes as UTF-8 and not in the platform's
  // narrow encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string u8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}
