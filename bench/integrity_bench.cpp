// The install file check against sha256sum over the same files, in the same run: the
// assembled demo app, and a tree of 5,000 files holding 200 MB (signed with the
// development key through scripts/release.py). Page cache warm for both: each is run once
// before the timed rounds; figures are the median of the rounds.
//
//   integrity_bench [--rounds N] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "integrity/integrity.hpp"
#include "support/process.hpp"
#include "support/release_sign.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The manifest's listed paths and digests.
std::map<std::string, std::string> listed(const std::string& app) {
  std::map<std::string, std::string> out;
  auto v = jsonParse(*readFile(joinPath(app, "release-manifest.json")));
  for (const auto& f : v->as_object().at("files").as_array())
    out[std::string(f.as_object().at("p").as_string())] = std::string(f.as_object().at("h").as_string());
  return out;
}

// sha256sum over the listed files, one invocation (through xargs when the list is long);
// every digest must equal the manifest's.
bool sha256sumRun(const std::string& app, const std::map<std::string, std::string>& files, const std::string& listFile) {
  ProcResult r = runProgram("sh", {"-c", "xargs -0 sha256sum < '" + listFile + "'"}, {}, app, 600);
  if (r.exitCode != 0) return false;
  size_t matched = 0, pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.size() < 67) continue;
    auto it = files.find(line.substr(66));
    if (it != files.end() && it->second == line.substr(0, 64)) ++matched;
  }
  return matched == files.size();
}

void compare(const std::string& label, const std::string& app, int rounds) {
  auto files = listed(app);
  std::string listFile = joinPath(app, "../" + baseName(app) + ".list");
  {
    std::ofstream l(listFile, std::ios::binary);
    for (const auto& [p, h] : files) l << p << '\0';
  }
  uint64_t bytes = 0;
  for (const auto& [p, h] : files) bytes += fs::file_size(joinPath(app, p));
  std::vector<double> check, sum;
  for (int i = 0; i <= rounds; ++i) {
    auto t0 = Clock::now();
    integrityResult r = checkInstallAs(app, "orvellaplus");
    auto t1 = Clock::now();
    if (r.State != "verified" || r.Checked != int64_t(files.size())) {
      std::printf("%s: the file check did not verify (%s, %lld of %zu)\n", label.c_str(), r.State.c_str(),
                  (long long)r.Checked, files.size());
      std::exit(1);
    }
    bool ok = sha256sumRun(app, files, listFile);
    auto t2 = Clock::now();
    if (!ok) {
      std::printf("%s: sha256sum did not give the manifest's digests\n", label.c_str());
      std::exit(1);
    }
    if (i == 0) continue;  // warm-up
    check.push_back(ms(t1 - t0));
    sum.push_back(ms(t2 - t1));
  }
  double c = median(check), s = median(sum);
  std::printf("%-28s %6zu files %8.1f MB   file check %8.1f ms   sha256sum %8.1f ms   ratio %.2f\n", label.c_str(),
              files.size(), bytes / 1e6, c, s, c / s);
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--keep")) keep = true;
  }
  TempDir t;
  std::string demo = copyDemoApp(t, "demo");
  compare("demo app", demo, rounds);

  // 5,000 files of 200 MB in all (20 KB and 60 KB in turn), in 50 folders.
  std::string tree = copyDemoApp(t, "tree");
  std::mt19937_64 rng(42);
  std::string buf(61'000, '\0');
  for (auto& ch : buf) ch = char(rng());
  for (int i = 0; i < 5000; ++i) {
    std::string dir = joinPath(tree, "assets-bench/d" + std::to_string(i % 50));
    fs::create_directories(dir);
    std::ofstream(joinPath(dir, "f" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(buf.data() + i % 1000, i % 2 ? 60'000 : 20'000);
  }
  signFolder(tree, keyPem("dev-1"));
  compare("5,000-file tree", tree, rounds);
  if (keep) std::printf("kept %s\n", t.path().c_str());
  return 0;
}
