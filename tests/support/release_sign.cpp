/*
 * Prepares signed app folders and signatures by running external tools through runProgram, and
 * reports a failing tool as a test failure with its error output.
 */
#include "support/release_sign.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

std::string keyPem(const std::string& name) { return std::string(LAUNCHER_KEY_DIR) + "/" + name + ".pem"; }

std::string copyDemoApp(const TempDir& t, const std::string& rel, const std::string& key) {
  std::string to = t.file(rel);
  // The recursive copy creates the target folder itself but not missing parents.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(demoAppDir(key), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return to;
}

void signFolder(const std::string& folder, const std::string& pem, const std::vector<std::string>& extra,
                const std::string& key) {
  std::vector<std::string> args{sourceDir() + "/scripts/release.py", "sign", folder, "--key", pem, "--product", key};
  args.insert(args.end(), extra.begin(), extra.end());
  ProcResult r = runProgram("python3", args);
  // ASSERT_EQ leaves only this function; the calling test goes on.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string signText(const std::string& pem, const std::string& bytes) {
  TempDir t;
  std::string in = t.write("m", bytes), out = t.file("s");
  // With -rawin, openssl takes the file as the message itself, not as a finished digest.
  ProcResult r = runProgram("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", in, "-out", out});
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return base64Encode(readFile(out).value_or("")) + "\n";
}
