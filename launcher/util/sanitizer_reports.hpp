#pragma once
// Sanitized builds (LAUNCHER_SANITIZER_REPORTS names a folder): every report of the process
// goes to a file, also from processes whose standard error is the null device (a detached
// server) or whose environment was replaced. A log_path in the options set by hand wins.
// GCC links the two runtimes as libraries of their own, and the undefined-behaviour one does
// not take log_path from its options: each is told its path here.
#ifdef LAUNCHER_SANITIZER_REPORTS
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

// The last log_path in the options variable, or the folder's file of that name.
inline std::string sanitizerReportPath(const char* optionsVar, const char* name) {
  std::string opts = std::getenv(optionsVar) ? std::getenv(optionsVar) : "";
  std::string path;
  for (size_t at = opts.find("log_path="); at != std::string::npos; at = opts.find("log_path=", at + 1))
    if (at == 0 || opts[at - 1] == ':') path = opts.substr(at + 9, opts.find(':', at) - at - 9);
  if (!path.empty()) return path;
  ::mkdir(LAUNCHER_SANITIZER_REPORTS, 0755);
  return std::string(LAUNCHER_SANITIZER_REPORTS "/") + name;
}

inline void sendSanitizerReportsToFiles() {
  __sanitizer_set_report_path(sanitizerReportPath("ASAN_OPTIONS", "asan").c_str());
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    using SetPath = void (*)(const char*);
    if (auto set = reinterpret_cast<SetPath>(dlsym(ubsan, "__sanitizer_set_report_path")))
      set(sanitizerReportPath("UBSAN_OPTIONS", "ubsan").c_str());
    dlclose(ubsan);
  }
}
#endif
