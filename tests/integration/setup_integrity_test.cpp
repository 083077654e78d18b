// The install file check against real signed manifests, and through the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "integrity/integrity.hpp"
#include "integrity/manifest.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/release_sign.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// The full texts of three problems that each stand alone in a result. The first covers a missing
// signature file as well as a missing list; the third is for a list whose signature holds but
// whose content is refused.
const char* kMissingList = "The signed file list (release-manifest.json) is missing - this copy can't be verified.";
const char* kBadSig = "The signed file list was changed: its signature is missing or doesn't match the Kelvaro release key.";
const char* kBadList = "The signed file list was changed: its file list is not valid.";

// Writes a manifest of the given record and signs it with the key.
void writeSigned(const std::string& app, const releaseManifest& m, const std::string& pem) {
  std::string bytes = manifestJSON(m);
  ASSERT_TRUE(writeFileMode(joinPath(app, "release-manifest.json"), bytes, 0644, false));
  ASSERT_TRUE(writeFileMode(joinPath(app, "release-manifest.json.sig"), signText(keyPem(pem), bytes), 0644, false));
}

// Reads the demo app's list back so that tests can extend it and sign it again. Entries come back
// as not optional and without a link mark, and the app must already hold a well-formed list.
releaseManifest demoManifest(const std::string& app) {
  auto v = jsonParse(*readFile(joinPath(app, "release-manifest.json")));
  releaseManifest m;
  const auto& o = v->as_object();
  m.Format = *jstring(o, "format");
  m.Version = *jstring(o, "version");
  m.Released = *jstring(o, "released");
  for (const auto& f : o.at("files").as_array()) {
    const auto& fo = f.as_object();
    m.Files.push_back({*jstring(fo, "p"), *jstring(fo, "h"), *jint(fo, "n"), false});
  }
  return m;
}

// Describes a path as it stands on disk now, so whatever a test changes afterwards shows up as a
// difference. Where hashPath gives nothing, the entry gets 64 zeros and size 0, which lets absent
// paths be listed too.
manifestFile entryFor(const std::string& app, const std::string& rel, bool opt = false) {
  auto h = hashPath(joinPath(app, rel));
  return {rel, h ? h->hex : std::string(64, '0'), h ? h->size : 0, opt, h && h->link};
}
}  // namespace

TEST(FileCheck, TheAssembledDemoAppIsVerified) {
  for (const char* key : {"orvellaplus", "stavrixplus"}) {
    integrityResult r = checkInstallAs(demoAppDir(key), key);
    EXPECT_EQ(r.State, "verified") << key << ": " << joinWith(r.Problems, "; ");
    EXPECT_EQ(r.Version, "1.0.0");
    EXPECT_GE(r.Checked, 8);
    EXPECT_EQ(r.At.size(), 19u);
  }
}

TEST(FileCheck, SignaturesAndKeys) {
  TempDir t;
  std::string app = copyDemoApp(t);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* problem;  // nullptr: verified
  };
  std::string sigPath = joinPath(app, "release-manifest.json.sig");
  // The cases share one app copy and run in this order. The last one leaves the changed manifest
  // in place, so it also shows that a missing signature is reported before the manifest's content
  // matters.
  std::vector<Case> cases{
      {"second release key", [&] { signFolder(app, keyPem("dev-2")); }, nullptr},
      {"spaces and CRLF around the signature",
       [&] {
         signFolder(app, keyPem("dev-1"));
         (void)writeFileMode(sigPath, "  \t" + trimSpace(*readFile(sigPath)) + "\r\n\r\n", 0644, false);
       },
       nullptr},
      {"a key this build does not trust", [&] { signFolder(app, keyPem("other-1")); }, kBadSig},
      {"signature file not base64", [&] { (void)writeFileMode(sigPath, "not base64!", 0644, false); }, kBadSig},
      {"one byte of the manifest changed",
       [&] {
         // Signed first and changed after: 1.0.0 becomes 2.0.0, which is still well-formed JSON,
         // so the stale signature is what gives the list away.
         signFolder(app, keyPem("dev-1"));
         std::string m = *readFile(joinPath(app, "release-manifest.json"));
         m[m.find("1.0.0")] = '2';
         (void)writeFileMode(joinPath(app, "release-manifest.json"), m, 0644, false);
       },
       kBadSig},
      {"no signature file", [&] { fs::remove(sigPath); }, kMissingList},
  };
  for (const Case& c : cases) {
    c.prepare();
    integrityResult r = checkInstallAs(app, "orvellaplus");
    if (!c.problem) {
      EXPECT_EQ(r.State, "verified") << c.what << ": " << joinWith(r.Problems, "; ");
      continue;
    }
    EXPECT_EQ(r.State, "unverified") << c.what;
    EXPECT_EQ(r.Problems, std::vector<std::string>{c.problem}) << c.what;
    // Nothing is taken from a list that its signature does not prove, not even the version, and no
    // file counts as checked.
    EXPECT_EQ(r.Version, "") << c.what;
    EXPECT_EQ(r.Checked, 0) << c.what;
  }
}

TEST(FileCheck, NoManifestAtAll) {
  TempDir t;
  t.write("app/index.html", "<script src=\"js/app.js?v=1.0.0\"></script>");
  integrityResult r = checkInstallAs(t.file("app"), "orvellaplus");
  EXPECT_EQ(r.State, "unverified");
  EXPECT_EQ(r.Problems, std::vector<std::string>{kMissingList});
  // The page names version 1.0.0, but the result's version comes from a signed list, so it stays
  // empty.
  EXPECT_EQ(r.Version, "");
  EXPECT_EQ(r.Checked, 0);
  // Both searches must land on the same place: an empty array, a null or a plain string after
  // problems would make the first one fail.
  EXPECT_EQ(jsonWrite(integrityJSON(r)).find(R"("problems":[")"), jsonWrite(integrityJSON(r)).find("\"problems\""));
}

TEST(FileCheck, InvalidFileLists) {
  TempDir t;
  std::string app = copyDemoApp(t);
  releaseManifest good = demoManifest(app);
  struct Case {
    const char* what;
    releaseManifest m;
    const char* key;
  };
  // Each copy differs from the good list in one field and is signed with a key the check accepts,
  // so the refusal comes from the content.
  releaseManifest other = good, noVersion = good, noFiles = good;
  other.Format = "stavrixplus-release";
  noVersion.Version = "";
  noFiles.Files.clear();
  for (const Case& c : std::vector<Case>{{"the other product's format word", other, "orvellaplus"},
                                         {"our format checked as the other product", good, "stavrixplus"},
                                         {"empty version", noVersion, "orvellaplus"},
                                         {"empty file list", noFiles, "orvellaplus"}}) {
    writeSigned(app, c.m, "dev-1");
    integrityResult r = checkInstallAs(app, c.key);
    EXPECT_EQ(r.Problems, std::vector<std::string>{kBadList}) << c.what;
  }
  // Not JSON at all, signed.
  std::string junk = "{not json";
  (void)writeFileMode(joinPath(app, "release-manifest.json"), junk, 0644, false);
  (void)writeFileMode(joinPath(app, "release-manifest.json.sig"), signText(keyPem("dev-1"), junk), 0644, false);
  // The signature covers the raw bytes and holds here, so the answer is the invalid list and not
  // the bad signature.
  EXPECT_EQ(checkInstallAs(app, "orvellaplus").Problems, std::vector<std::string>{kBadList});
}

// The folder is first put into the state to be signed, then changed after writeSigned, and the
// check must report the differences in the order of the list, not of the changes.
TEST(FileCheck, FileProblemsInListOrderAfterTheVersion) {
  TempDir t;
  std::string app = copyDemoApp(t);
  t.write("app/extra/opt-present.txt", "as signed");
  t.write("app/folder-listed/x", "x");
  fs::create_symlink("../nowhere/at/all", t.file("app/js/link"));
  releaseManifest m = demoManifest(app);
  m.Version = "1.0.9";
  m.Files.push_back(entryFor(app, "js/link"));  // a dangling link matches by its target text
  m.Files.push_back(entryFor(app, "extra/opt-absent.txt", true));
  m.Files.push_back(entryFor(app, "extra/opt-present.txt", true));
  m.Files.push_back(entryFor(app, "folder-listed"));
  m.Files.push_back({"folder-optional", std::string(64, 'a'), 1, true});
  // A file that becomes a link to its own text, a link that becomes a file of its target text.
  t.write("app/js/to-link", "brand.js");
  fs::create_symlink("brand.js", t.file("app/js/to-file"));
  // The file and the link both come down to the eight bytes brand.js, so size and hash stay equal
  // when the two swap kinds below. The link mark alone tells the change.
  m.Files.push_back(entryFor(app, "js/to-link"));
  m.Files.push_back(entryFor(app, "js/to-file"));
  // A named pipe at a listed path: the check must not wait for a writer.
  ASSERT_EQ(mkfifo(t.file("app/js/pipe").c_str(), 0644), 0);
  m.Files.push_back({"js/pipe", std::string(64, 'a'), 0});
  writeSigned(app, m, "dev-1");
  t.write("app/extra/opt-present.txt", "changed after signing");
  t.write("app/js/brand.js", "tampered");
  fs::remove(t.file("app/js/to-link"));
  fs::create_symlink("brand.js", t.file("app/js/to-link"));
  fs::remove(t.file("app/js/to-file"));
  t.write("app/js/to-file", "brand.js");
  int64_t listed = int64_t(m.Files.size());

  integrityResult r = checkInstallAs(app, "orvellaplus");
  EXPECT_EQ(r.State, "unverified");
  EXPECT_EQ(r.Version, "1.0.9");
  // js/link, extra/opt-absent.txt and folder-optional raise no problem: a dangling link can match,
  // and an optional entry may be absent or a folder. An optional file that is present must still
  // match, as opt-present.txt shows.
  EXPECT_EQ(r.Problems, (std::vector<std::string>{"The file list is for version 1.0.9 but the app files say 1.0.0.",
                                                  "Changed: js/brand.js", "Changed: extra/opt-present.txt",
                                                  "Missing: folder-listed", "Changed: js/to-link",
                                                  "Changed: js/to-file", "Missing: js/pipe"}));
  // Every listed file was hashed but the absent optional one, the two folders and the pipe.
  EXPECT_EQ(r.Checked, listed - 4);
}

TEST(FileCheck, LogLineShortensLongLists) {
  integrityResult r;
  r.State = "unverified";
  // Five problems are written out and the rest counted, 7 - 5 = 2. The line is shortened while the
  // result keeps all seven.
  for (int i = 1; i <= 7; ++i) r.Problems.push_back("Missing: f" + std::to_string(i));
  EXPECT_EQ(integrityLogLine(r),
            "file check: UNVERIFIED - 7 problem(s): Missing: f1; Missing: f2; Missing: f3; Missing: f4; Missing: f5; "
            "... and 2 more");
  EXPECT_EQ(r.Problems.size(), 7u);
  integrityResult ok;
  ok.State = "verified";
  ok.Checked = 8;
  ok.Version = "1.0.0";
  ok.Ms = 12;
  EXPECT_EQ(integrityLogLine(ok), "file check: verified (8 files, v1.0.0, 12 ms)");
}

TEST(FileCheck, CheckingBeforeTheFirstCheckEnds) {
  TempDir t;
  EnvGuard state("XDG_STATE_HOME", t.file("state"));
  Server s(copyDemoApp(t), freeLoopbackPort(), fileLog(), 0, InstallConfig{});
  // integrityNow hands out the stored result without waiting for a check; runIntegrity does the
  // check, and integrityNow reports its outcome from then on.
  integrityResult r = s.integrityNow();
  EXPECT_EQ(r.State, "checking");
  EXPECT_EQ(jsonWrite(integrityJSON(r)),
            R"({"state":"checking","version":"","released":"","checked":0,"problems":[],"at":"","ms":0})");
  EXPECT_EQ(s.runIntegrity().State, "verified");
  EXPECT_EQ(s.integrityNow().State, "verified");
}

TEST(FileCheck, ThroughTheServer) {
  // Seven problems: the start-up check logs five and "... and 2 more"; the route answers all.
  TempDir t;
  std::string app = copyDemoApp(t);
  releaseManifest m = demoManifest(app);
  // None of the seven files exists yet. Their listed size is 1, so the one-byte f1 written later
  // agrees in size and differs by its hash.
  for (int i = 1; i <= 7; ++i) m.Files.push_back({"gone/f" + std::to_string(i), std::string(64, '0'), 1, false});
  writeSigned(app, m, "dev-1");
  ServerProcess server(app, t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(server.up());
  std::string logPath = joinPath(server.stateDir(), "server.log");
  std::string line;
  // The start-up check may end after the server is up, so the log is polled up to 100 times, 50 ms
  // apart, for about five seconds.
  for (int i = 0; i < 100 && line.empty(); ++i) {
    std::string text = readFile(logPath).value_or("");
    if (size_t at = text.find("file check: "); at != std::string::npos) line = text.substr(at, text.find('\n', at) - at);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(line,
            "file check: UNVERIFIED - 7 problem(s): Missing: gone/f1; Missing: gone/f2; Missing: gone/f3; "
            "Missing: gone/f4; Missing: gone/f5; ... and 2 more");

  std::string token = server.updateToken();
  HttpResult refused = http(server.port(), "POST", "/__integrity/check", {{"Origin", server.origin()}});
  EXPECT_EQ(refused.status, 403);
  // f1 now exists with the wrong content, so Changed instead of Missing proves that the route
  // checks again and does not repeat the start-up result.
  t.write("app/gone/f1", "x");
  HttpResult r = http(server.port(), "POST", "/__integrity/check",
                      {{"Origin", server.origin()}, {"X-Update-Token", token}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = jsonParse(r.body);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->as_object().at("ok"), true);
  const auto& res = v->as_object().at("result").as_object();
  EXPECT_EQ(res.at("state"), "unverified");
  EXPECT_EQ(res.at("version"), "1.0.0");
  const auto& problems = res.at("problems").as_array();
  ASSERT_EQ(problems.size(), 7u);
  EXPECT_EQ(problems[0], "Changed: gone/f1");
  EXPECT_EQ(problems[6], "Missing: gone/f7");
  EXPECT_NE(r.body.find(R"({"ok":true,"result":{"state":"unverified","version":"1.0.0","released":")"), std::string::npos);
}

TEST(FileCheck, AManifestLongerThan64KiBVerifies) {
  TempDir t;
  std::string app = copyDemoApp(t);
  releaseManifest m = demoManifest(app);
  // Optional entries that are absent add length to the list and no problems.
  for (int i = 0; i < 2000; ++i)
    m.Files.push_back({"optional/not-installed/file-" + std::to_string(i) + ".bin", std::string(64, 'c'), 1, true});
  ASSERT_GT(manifestJSON(m).size(), 65536u * 2);
  writeSigned(app, m, "dev-2");
  integrityResult r = checkInstallAs(app, "orvellaplus");
  EXPECT_EQ(r.State, "verified") << joinWith(r.Problems, "; ");
  // One byte changed far beyond the first 64 KiB.
  std::string bytes = *readFile(joinPath(app, "release-manifest.json"));
  // Flipping the lowest bit keeps the length, so a check that covered the first part alone would
  // miss it.
  bytes[bytes.size() - 100] ^= 1;
  (void)writeFileMode(joinPath(app, "release-manifest.json"), bytes, 0644, false);
  EXPECT_EQ(checkInstallAs(app, "orvellaplus").Problems, std::vector<std::string>{kBadSig});
}

namespace {
// Bytes the calling thread has read through system calls so far (page cache and holes included).
uint64_t threadReadBytes() {
  // thread-self counts this thread alone, so the measure holds for work done on the calling
  // thread.
  std::ifstream in("/proc/thread-self/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("rchar: ", 0) == 0) return std::stoull(line.substr(7));
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}
}  // namespace

// A listed file replaced by a huge one is known to differ by its size: it is not read.
TEST(FileCheck, AFileOfAnotherSizeIsNotRead) {
  TempDir t;
  std::string app = copyDemoApp(t);
  releaseManifest m = demoManifest(app);
  writeSigned(app, m, "dev-1");
  // Picks a plain file with content; the demo list must hold one, as the iterator is dereferenced
  // at once.
  auto victim = *std::find_if(m.Files.begin(), m.Files.end(), [](const manifestFile& f) { return !f.Link && f.N > 0; });
  std::string path = manifestTarget(app, victim.P);
  ASSERT_EQ(truncate(path.c_str(), off_t(8) << 30), 0);  // sparse: no disk used
  uint64_t before = threadReadBytes();
  integrityResult r = checkInstallAs(app, "orvellaplus");
  // The limit of 256 MiB leaves room for the real files yet is a 32nd of 8 GiB, so reading the
  // grown file through would pass it.
  EXPECT_LT(threadReadBytes() - before, uint64_t(256) << 20);
  EXPECT_EQ(r.Problems, std::vector<std::string>{"Changed: " + victim.P});
  // Given the expected size, hashPath returns the real one, 8589934592, with an empty hash: the
  // caller sees the mismatch from the size alone.
  auto h = hashPath(path, victim.N);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, int64_t(8) << 30);
  EXPECT_EQ(h->hex, "");
}
