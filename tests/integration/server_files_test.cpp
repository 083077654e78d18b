// What the server writes and reads on disk: temporary files, links, special files, full and
// read-only file systems.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/http.hpp"
#include "support/server_process.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// The eight-byte PNG signature. Brand uploads in these tests begin with it and are accepted as
// images even though the bytes after it are filler.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

class Files : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Puts the data folder at "store", beside "app" rather than inside it, so a test can look for
    // data files there or mount a file system over that folder alone.
    dir.write("app/install/install.ini", "data=" + dir.file("store") + "\n");
  }
  // Sends the allowed origin and the brand header, which is what the brand routes ask for; they
  // need no update token.
  HttpResult brand(const std::string& name, const std::string& body) {
    return http(server->port(), "POST", "/__brand/" + name, {{"Origin", server->origin()}, {"X-App-Brand", "1"}}, body);
  }
  // Gives "" when the body is not JSON, is not an object or has no "error" string, so a comparison
  // with the expected text fails cleanly instead of reading a missing value.
  std::string errorOf(const HttpResult& r) {
    auto v = jsonParse(r.body);
    return v && v->is_object() ? jstring(v->as_object(), "error").value_or("") : "";
  }
};

// symlink_status looks at the link itself, not at what it leads to. A path that does not exist
// also gives false, so callers must check separately that the file is there.
bool isLink(const std::string& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}
}  // namespace

// Uploads of one brand file at once: all say saved, and one of them is in place.
TEST_F(Files, BrandUploadsAtOnceNeverLoseTheFile) {
  const std::string target = dir.file("app/install/assets/custom-192.png");
  // One round may happen to run its uploads one after another; fifty rounds give the overlap many
  // chances to occur.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> bodies;
    // Each body has its own letter and length, so a file mixed from two uploads matches neither.
    // In round 3, k = 1 gives 2003 times 'b' after the signature, 2011 bytes in all.
    for (int k = 0; k < 4; ++k) bodies.push_back(kPng + std::string(size_t(1000 * (k + 1) + round), char('a' + k)));
    std::vector<HttpResult> replies(bodies.size());
    std::vector<std::thread> threads;
    // k is captured by value because the loop goes on changing it. Each thread writes its own
    // element of replies, which has its full size already, so no lock is needed.
    for (size_t k = 0; k < bodies.size(); ++k) threads.emplace_back([&, k] { replies[k] = brand("custom-192.png", bodies[k]); });
    for (auto& t : threads) t.join();
    for (const auto& r : replies) ASSERT_EQ(r.body, "saved") << "round " << round;
    auto now = readFile(target);
    // Which upload wins is left open, but the file must equal one of the bodies from its first
    // byte to its last.
    ASSERT_TRUE(now && std::find(bodies.begin(), bodies.end(), *now) != bodies.end())
        << "round " << round << ": " << (now ? now->size() : 0) << " bytes";
  }
}

// A link planted at a temporary name neither redirects the write nor touches its target.
TEST_F(Files, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  // An empty request marks the brand upload, which goes through brand() with its own headers; the
  // others are page posts to the given address.
  struct Case {
    std::string temp, target, request;
  } cases[] = {
      {"store/vault.json.part", "store/vault.json", "/__data/write?name=vault.json"},
      {"store/blobs/pic.bin.part", "store/blobs/pic.bin", "/__data/blob-put?name=pic"},
      {"app/backups/data/a.kvbackup.part", "app/backups/data/a.kvbackup", "/__backup/save?name=a.kvbackup"},
      {"app/install/assets/custom-32.png.tmp", "app/install/assets/custom-32.png", ""},
  };
  for (const auto& c : cases) {
    // The position of c in the array numbers the victims 0 to 3, so each case has an untouched
    // file of its own.
    std::string victim = dir.write("victim-" + std::to_string(&c - cases), "victim");
    // A fixed mode, whatever the umask, lets the later check notice a mode changed through the
    // link.
    chmod(victim.c_str(), 0644);
    // The link is planted before the server has written anything for this case, so the folder may
    // not exist yet and symlink would fail.
    fs::create_directories(fs::path(dir.file(c.temp)).parent_path());
    ASSERT_EQ(symlink(victim.c_str(), dir.file(c.temp).c_str()), 0);
    std::string body = c.request.empty() ? kPng + "new" : "new content";
    HttpResult r = c.request.empty() ? brand("custom-32.png", body) : pagePost(c.request, body);
    EXPECT_EQ(r.status, 200) << c.temp << " " << r.body;
    EXPECT_EQ(readFile(victim).value_or(""), "victim") << c.temp;
    EXPECT_EQ(fileMode(victim), 0644u) << c.temp;
    // Had the planted link been renamed into place, the target would itself be a link and reading
    // it would still give the right content; hence the separate check.
    EXPECT_FALSE(isLink(dir.file(c.target))) << c.temp;
    EXPECT_EQ(readFile(dir.file(c.target)).value_or(""), body) << c.temp;
  }
}

// Named pipes, devices and links that lead out of the app folder are never served or read,
// and asking for them holds up nothing.
TEST_F(Files, OnlyRegularFilesAreServedOrRead) {
  std::string outside = dir.write("outside.txt", "secret");
  dir.write("app/data/vault.json", "{\"doc\":1}");
  dir.write("store/vault.json", "{}");
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here: a
  // server that simply opened it would hang on the request.
  ASSERT_EQ(mkfifo(dir.file("app/pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.file("store/pipe").c_str(), 0644), 0);
  fs::create_directories(dir.file("app/backups/data"));
  ASSERT_EQ(mkfifo(dir.file("app/backups/data/p.kvbackup").c_str(), 0644), 0);
  // Reading this device never reaches an end, so a server that tried to load the file whole would
  // not finish.
  fs::create_symlink("/dev/zero", dir.file("app/zero.bin"));
  fs::create_symlink(outside, dir.file("app/outside.txt"));
  // This link stays inside the app folder but leads into its data folder, which is not served
  // either.
  fs::create_symlink(dir.file("app/data/vault.json"), dir.file("app/peek.json"));
  // The next two links, one to a file and one to a folder, lead to places that are served and must
  // go on working.
  fs::create_symlink(dir.file("app/js/app.js"), dir.file("app/js/inner.js"));
  fs::create_symlink(dir.file("app/js"), dir.file("app/scripts"));
  for (const char* p : {"/pipe.txt", "/zero.bin", "/outside.txt", "/peek.json"}) {
    HttpResult r = rawHttp(server->port(), std::string("GET ") + p + " HTTP/1.1\r\nHost: localhost:" +
                                               std::to_string(server->port()) + "\r\n\r\n");
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "Not found") << p;
  }
  EXPECT_EQ(http(server->port(), "GET", "/js/inner.js").body, "// app\n");
  EXPECT_EQ(http(server->port(), "GET", "/scripts/app.js").body, "// app\n");
  EXPECT_EQ(pagePost("/__data/read?name=pipe", "").status, 404);
  EXPECT_EQ(pagePost("/__backup/get?name=p.kvbackup", "").status, 404);
  // The store is not held up by the pipe.
  EXPECT_EQ(pagePost("/__data/read?name=vault.json", "").body, "{}");
}

// An app folder reached through a link serves its files, and links inside it are checked
// against the folder it leads to.
TEST_F(Files, AppFolderThroughALink) {
  dir.write("app/data/vault.json", "{\"doc\":1}");
  std::string outside = dir.write("outside.txt", "secret");
  fs::create_symlink(dir.file("app"), dir.file("linked"));
  fs::create_symlink(dir.file("app/data/vault.json"), dir.file("app/peek.json"));
  fs::create_symlink(outside, dir.file("app/outside.txt"));
  fs::create_symlink(dir.file("app/js/app.js"), dir.file("app/js/inner.js"));
  // Runs beside the fixture's server with a home folder and port of its own, so the two share no
  // state files.
  ServerProcess linked(dir.file("linked"), dir.file("home2"), freeLoopbackPort());
  ASSERT_TRUE(linked.up());
  EXPECT_EQ(http(linked.port(), "GET", "/js/app.js").body, "// app\n");
  EXPECT_EQ(http(linked.port(), "GET", "/js/inner.js").body, "// app\n");
  // The data file is asked for both through a link and by its own path; neither way may show it.
  for (const char* p : {"/peek.json", "/outside.txt", "/data/vault.json"}) {
    HttpResult r = http(linked.port(), "GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "Not found") << p;
  }
}

// Deleting a blob that does not exist counts as done, even where nothing can be deleted. Only a
// blob that is there runs into the read-only file system, and the reply then names the operation,
// the path and the system's reason.
TEST_F(Files, BlobDeleteOnAReadOnlyFileSystem) {
  TmpfsMount m(dir.file("store"));
  // Mounting needs rights that a test run may not have, so the test is skipped then, not failed.
  if (!m.ok()) GTEST_SKIP() << "tmpfs: " << m.error();
  ASSERT_EQ(pagePost("/__data/blob-put?name=kept", "x").status, 200);
  // The blob has to be stored before this switch; afterwards there would be no way to create the
  // one whose removal must fail.
  ASSERT_TRUE(m.readOnly());
  HttpResult missing = pagePost("/__data/blob-delete?name=never", "");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"ok":true})");
  HttpResult present = pagePost("/__data/blob-delete?name=kept", "");
  EXPECT_EQ(present.status, 500);
  EXPECT_EQ(errorOf(present), "remove " + dir.file("store/blobs/kept.bin") + ": Read-only file system");
}

// Failed writes say which operation failed on which file, and why.
TEST_F(Files, FailedWritesNameOperationPathAndReason) {
  fs::create_directories(dir.file("app/backups"));
  // Backups are written under the app folder, not in the store, so they need a mount of their own.
  // Both hold 64 KiB, far less than the 1 MiB body, so each write runs out of space.
  TmpfsMount store(dir.file("store"), "64k"), backups(dir.file("app/backups/data"), "64k");
  if (!store.ok() || !backups.ok()) GTEST_SKIP() << "tmpfs: " << store.error();
  std::string big(1 << 20, 'x');
  struct Case {
    std::string request, file;
  } cases[] = {
      {"/__data/write?name=vault.json", "store/vault.json"},
      {"/__data/blob-put?name=b", "store/blobs/b.bin"},
      {"/__backup/save?name=b.kvbackup", "app/backups/data/b.kvbackup"},
  };
  // The transient file is the target's name, a random part and ".part".
  auto expectError = [&](const HttpResult& r, const std::string& op, const std::string& file, const std::string& reason) {
    // The length check fixes the random part at 12 characters: "write", the path of
    // store/vault.json, a dot, 12 characters, then ".part: No space left on device".
    std::string e = errorOf(r), prefix = op + " " + dir.file(file) + ".", suffix = ".part: " + reason;
    EXPECT_TRUE(startsWith(e, prefix) && endsWith(e, suffix) && e.size() == prefix.size() + 12 + suffix.size())
        << file << ": " << r.body;
  };
  for (const auto& c : cases) {
    HttpResult r = pagePost(c.request, big);
    expectError(r, "write", c.file, "No space left on device");
    std::error_code ec;
    // A transient file left behind would keep the small file system full and spoil the next case
    // that uses the same mount.
    for (const auto& e : fs::directory_iterator(fs::path(dir.file(c.file)).parent_path(), ec))
      EXPECT_FALSE(endsWith(e.path().string(), ".part")) << e.path();
  }
  ASSERT_TRUE(store.readOnly());
  ASSERT_TRUE(backups.readOnly());
  // The body is tiny, so space plays no part: the failure now comes when the transient file is
  // opened, not when it is written. One case is taken from each mount.
  expectError(pagePost(cases[0].request, "{}"), "open", cases[0].file, "Read-only file system");
  expectError(pagePost(cases[2].request, "{}"), "open", cases[2].file, "Read-only file system");
}

// The files are laid out before the server starts, because the clean-up belongs to the start. The
// names cover the plain ".part" and ".tmp" endings and those with a random part, each beside a
// finished file that must survive unchanged.
TEST(FilesAtStart, StaleTemporaryFilesAreRemoved) {
  TempDir t;
  makeAppFolder(t);
  t.write("app/install/install.ini", "data=" + t.file("store") + "\n");
  const char* stale[] = {"store/vault.json.part", "store/vault.json.0123456789ab.part", "store/blobs/a.bin.part",
                         "app/backups/data/x.kvbackup.4a5b6c7d8e9f.part", "app/install/assets/custom-32.png.tmp",
                         "app/install/assets/custom-32.png.4a5b6c7d8e9f.part"};
  const char* kept[] = {"store/vault.json", "store/blobs/a.bin", "app/backups/data/x.kvbackup",
                        "app/install/assets/custom-32.png"};
  for (const char* f : stale) t.write(f, std::string(100000, 'p'));
  for (const char* f : kept) t.write(f, "kept");
  ServerProcess s(t.file("app"), t.file("home"), freeLoopbackPort());
  ASSERT_TRUE(s.up());
  for (const char* f : stale) EXPECT_FALSE(fileExists(t.file(f))) << f;
  for (const char* f : kept) EXPECT_EQ(readFile(t.file(f)).value_or(""), "kept") << f;
  std::string token = s.updateToken();
  // The origin and token are valid, so the 404 speaks of the file and is not a refusal at the
  // gate.
  HttpResult r = http(s.port(), "POST", "/__data/read?name=vault.json.part", {{"Origin", s.origin()}, {"X-Update-Token", token}});
  EXPECT_EQ(r.status, 404);
}
