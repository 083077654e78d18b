/*
 * Gives tests scratch folders and scoped environment variables that undo themselves. A TempDir
 * makes a randomly named folder and deletes it with its contents at the end; an EnvGuard saves a
 * variable, changes it and puts it back. Guards on the same variable must end in reverse order of
 * creation, as block scope ensures, or the wrong value is left.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/crypto.hpp"
#include "util/paths.hpp"
#include "util/sanitizer_reports.hpp"

namespace fs = std::filesystem;

#ifdef LAUNCHER_SANITIZER_REPORTS
// The test programs' own reports go where their servers' go.
[[maybe_unused]] static const bool reportsToFiles = (sendSanitizerReportsToFiles(), true);
#endif

TempDir::TempDir() : TempDir(u8(fs::temp_directory_path())) {}

TempDir::TempDir(const std::string& base) {
  fs::path p = fsPath(base) / ("lt-" + randHex(6));
  fs::create_directories(p);
  path_ = u8(p);
}

TempDir::~TempDir() {
  // With the error_code overload a failed delete does not throw out of the destructor; the folder
  // just stays.
  std::error_code ec;
  fs::remove_all(fsPath(path_), ec);
}

std::string TempDir::file(const std::string& relative) const { return joinPath(path_, relative); }

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  std::string p = file(relative);
  fs::create_directories(fsPath(p).parent_path());
  std::ofstream(fsPath(p), std::ios::binary) << content;
  return p;
}

namespace {
void setVar(const std::string& name, const std::string* value) {
#ifdef _WIN32
  // An empty value removes the variable in this call, so "set to empty" and "unset" are the same
  // on Windows.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
#endif
}
}  // namespace

EnvGuard::EnvGuard(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setVar, which may invalidate getenv's pointer. hadOld_ tells an empty old value
  // from none.
  if (const char* o = std::getenv(name_.c_str())) {
    old_ = o;
    hadOld_ = true;
  }
  setVar(name_, &value);
}

EnvGuard::EnvGuard(std::string name, std::nullptr_t) : name_(std::move(name)) {
  if (const char* o = std::getenv(name_.c_str())) {
    old_ = o;
    hadOld_ = true;
  }
  setVar(name_, nullptr);
}

EnvGuard::~EnvGuard() { setVar(name_, hadOld_ ? &old_ : nullptr); }
