/*
 * Copies a single file, or a folder tree file by file. The single copy reads the whole source into
 * memory, writes it to a sibling of the target and renames that into place. The tree copy makes
 * the folders as it walks, sends everything else through the single copy and stops at the first
 * file that fails.
 */
#pragma once
// Stand-ins for the shared copy routines until they land (removed then).
#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

inline Status copyFile(const std::string& source, const std::string& target, unsigned mode) {
  auto bytes = readFile(source);
  if (!bytes) return std::unexpected(bytes.error());
  std::string tmp = target + ".tmp";
  if (Status s = writeFileMode(tmp, *bytes, mode, true); !s) return s;
  std::error_code ec;
  std::filesystem::rename(fsPath(tmp), fsPath(target), ec);
  if (ec) return fail(ec.message());
  return {};
}

inline Status copyTree(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  (void)makeDirMode(target, 0755);
  for (fs::recursive_directory_iterator it(fsPath(source), fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string rel = u8(fs::relative(it->path(), fsPath(source)));
    std::string to = joinPath(target, rel);
    if (it->is_directory()) {
      (void)makeDirMode(to, 0755);
    } else if (Status s = copyFile(u8(it->path()), to, unsigned(it->status().permissions()) & 07777); !s) {
      return s;
    }
  }
  // An iteration error ends the loop just as the end of the tree does; ec tells the two apart.
  if (ec) return fail(ec.message());
  return {};
}
