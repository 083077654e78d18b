#pragma once
// A fresh folder under the system's temporary place, removed with the object.
#include <string>

class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& base);  // under base instead (made when missing)
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const;  // joined path
  // Writes a file (parents made) and returns its path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, restoring the old value.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::string& value);  // value "" with unset=true removes it
  EnvGuard(std::string name, std::nullptr_t);             // unsets
  ~EnvGuard();

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};
