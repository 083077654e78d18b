// The link routes of both sides in one process, on two app folders of a temporary tree, with
// the install checks replaced by a table the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "link/link.hpp"
#include "support/temp_dir.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace {
integrityResult checked(const std::string& state, std::vector<std::string> problems = {}) {
  integrityResult r;
  r.State = state;
  r.Version = state == "verified" ? "2.0" : "";
  r.Problems = std::move(problems);
  return r;
}

// Quotes and escapes a path the way a reply does, so that an expected body also holds where paths
// contain backslashes.
std::string pathJSON(const std::string& path) { return jsonWrite(json::string(path)); }

// A body that is no JSON object becomes an empty object, so a test that looks up a member then
// fails its comparison on a null value.
json::object parsed(const linkReply& r) {
  auto v = jsonParse(r.body);
  return v && v->is_object() ? v->as_object() : json::object();
}

// SetUp builds one folder per app, each with a manifest that holds nothing but its format, and a
// context for each side. Both contexts share one cache, whose check function looks results up in
// `others`. Since the cache keeps a result per folder text, changing `others` after a folder was
// checked has no effect while the entry is young; tests that need another verdict point a context
// at a new cache.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    orvRoot = dir.file("apps/orv");
    stavRoot = dir.file("apps/stav");
    dir.write("apps/orv/release-manifest.json", R"({"format":"orvellaplus-release"})");
    dir.write("apps/stav/release-manifest.json", R"({"format":"stavrixplus-release"})");
    orv = context(orvRoot, "orvellaplus");
    stav = context(stavRoot, "stavrixplus");
  }
  // The lambdas look into the fixture when they run, so a test can change `own` or `pickAnswer`
  // between two calls. `others` is a plain pointer: a cache put in its place must live as long as
  // the calls that use it.
  linkContext context(const std::string& root, const std::string& key) {
    linkContext c;
    c.root = root;
    c.productKey = key;
    c.ownCheck = [this, root] { return own.count(root) ? own[root] : checked("verified"); };
    c.others = &cache;
    c.pick = [this](const std::string& title, const std::string& start) {
      picked = title + "|" + start;
      return pickAnswer;
    };
    return c;
  }
  // Goes through the same entry point as a request by path. The body is written by the JSON
  // writer, "{}" when omitted, so tests that care about the exact text of a number or about broken
  // JSON call handleLinkRequest themselves.
  linkReply call(const linkContext& c, const std::string& route, const json::object& body = {}) {
    return handleLinkRequest(c, "/__link/" + route, jsonWrite(body));
  }
  // Request from the stock-keeping side, accept on the invoicing side.
  void pair() {
    // The order matters: accept without a pending request answers 404. Afterwards
    // install/link.json exists on the stock-keeping side and install/link-key.json on the
    // invoicing side, both with the same key. Running it again makes a new key, and items written
    // under the old one no longer open.
    ASSERT_EQ(call(stav, "request", {{"path", orvRoot}, {"shareUsers", true}}).body, R"({"ok":true})");
    ASSERT_EQ(call(orv, "accept").body, R"({"ok":true,"shareUsers":true})");
  }
  // The shared folder lies inside the invoicing app's folder; the stock-keeping side reaches it
  // through the path in its own configuration.
  std::string linkFile(const std::string& name) { return joinPath(orvRoot, "install/link", name); }

  TempDir dir;
  std::string orvRoot, stavRoot;
  std::map<std::string, integrityResult> own;     // own check per app folder (default verified)
  std::map<std::string, integrityResult> others;  // other checks per folder text (default verified)
  std::map<std::string, int> checks;              // other checks run per folder text
  std::chrono::steady_clock::time_point now;       // the clock of a context that takes it
  std::chrono::seconds checkTakes{0};              // ... and how far each other check moves it
  // Counts the run before it answers, so `checks` tells which folders were really looked at and
  // not served from the cache. The cache gets no clock here: moving `now` affects a context that
  // uses it as its clock, not the age of cache entries.
  otherInstallCache cache{[this](const std::string& f) {
    ++checks[f];
    now += checkTakes;
    return others.count(f) ? others[f] : checked("verified");
  }};
  PickedFolder pickAnswer;
  // The last dialog asked for, as "title|start folder".
  std::string picked;
  linkContext orv, stav;
};

#ifndef _WIN32
// Runs the call on a thread. When it has not answered within 5 s (it waits on a named pipe)
// the test fails, and the pipes are opened for writing and closed until the call ends.
linkReply answered(const std::function<linkReply()>& call, const std::vector<std::string>& pipes = {}) {
  // A future from std::async waits for its thread when destroyed, so a call stuck on a pipe would
  // hang the whole test run. That is why the timeout below has to free the call and not just
  // report it.
  auto f = std::async(std::launch::async, call);
  if (f.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "no answer within 5 s";
    // Opening a pipe for writing wakes a reader blocked in open, and closing it gives that reader
    // an end of file. O_NONBLOCK makes the open fail at once when nobody reads. The loop repeats
    // because the call may go on to block on another pipe.
    while (f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
      for (const auto& p : pipes)
        if (int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
  }
  // Reached when the call has ended, in time or freed by the loop; an exception thrown in the call
  // comes out here.
  return f.get();
}
#endif
}  // namespace

// Stamps drop trailing zeros of the fraction, so 100 ms is written ".1". That makes their text
// unfit for ordering, and the second half checks that records and configurations are compared as
// points in time.
TEST(LinkFiles, UtcTimesAndComparison) {
  using namespace std::chrono;
  SystemTime t = sys_days{year{2026} / 3 / 1} + hours(14) + minutes(5) + seconds(9);
  EXPECT_EQ(utcStamp(t), "2026-03-01T14:05:09Z");
  EXPECT_EQ(utcStamp(t + milliseconds(100)), "2026-03-01T14:05:09.1Z");
  EXPECT_EQ(utcStamp(t + nanoseconds(123456789)), "2026-03-01T14:05:09.123456789Z");
  EXPECT_EQ(parseUtcStamp("2026-03-01T14:05:09.1Z"), parseUtcStamp(utcStamp(t + milliseconds(100))));
  // An offset is taken into account: 16:05:09 at +02:00 is 14:05:09 UTC.
  EXPECT_EQ(parseUtcStamp("2026-03-01T16:05:09+02:00"), parseUtcStamp("2026-03-01T14:05:09Z"));
  // Refused are an empty text, a date alone, a time without a zone, a day that does not exist, a
  // dot without digits and text after the zone.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T14:05:09", "2026-02-30T00:00:00Z", "2026-03-01T14:05:09.Z",
                          "2026-03-01T14:05:09Zx"})
    EXPECT_FALSE(parseUtcStamp(bad)) << bad;
  // `record` is the time of a disconnect record, `cfg` that of a configuration, and `voids` tells
  // whether the record ends the configuration. It must be strictly later: equal times leave the
  // link alone. 15:00 at +02:00 is 13:00 UTC, before 14:00, so it does not void. A record with an
  // unreadable time voids nothing, while a configuration without a time gives way to a readable
  // record.
  struct Case {
    const char *record, *cfg;
    bool voids;
  } cases[] = {
      // As text "…:00Z" sorts after "…:00.1Z" although it is the earlier time.
      {"2026-03-01T14:05:00Z", "2026-03-01T14:05:00.1Z", false},
      {"2026-03-01T14:05:00.1Z", "2026-03-01T14:05:00Z", true},
      {"2026-03-01T14:05:00Z", "2026-03-01T14:05:00Z", false},
      {"2026-03-01T15:00:00+02:00", "2026-03-01T14:00:00Z", false},
      {"not a time", "2026-03-01T14:05:00Z", false},
      {"2026-03-01T14:05:00Z", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(disconnectedAfter(c.record, c.cfg), c.voids) << c.record << " " << c.cfg;
}

// Pins the exact bytes of a written configuration, its file rights and what the reader refuses.
TEST(LinkFiles, ConfigurationReadAndWrite) {
  TempDir dir;
  std::string path = dir.file("install/link.json");
  linkCfg c;
  c.Key = base64Encode(std::string(32, 'k'));
  c.OrvellaRoot = "/o";
  c.At = "2026-03-01T14:05:09Z";
#ifndef _WIN32
  // A file of this name with wider rights: the written file still ends up private.
  dir.write("install/link.json", "{}");
  fs::permissions(fsPath(path), fs::perms::all);
#endif
  ASSERT_TRUE(writeJSONFile(path, linkCfgJSON(c)));
  // "shareUsers" is left out when false, and the text ends without a line break; the reader below
  // takes the absent member as false.
  EXPECT_EQ(*readFile(path), "{\n  \"v\": 1,\n  \"key\": \"" + c.Key +
                                 "\",\n  \"orvellaRoot\": \"/o\",\n  \"at\": \"2026-03-01T14:05:09Z\"\n}");
  // One entry in the folder means that the write left no temporary file next to the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(fsPath(dir.file("install"))), fs::directory_iterator()), 1);
#ifndef _WIN32
  EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto back = readLinkCfg(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key, c.Key);
  EXPECT_EQ(back->OrvellaRoot, "/o");
  EXPECT_FALSE(back->ShareUsers);
  // An empty key makes the whole configuration count as absent, just as text that is not JSON
  // does.
  dir.write("install/link.json", R"({"v":1,"key":"","orvellaRoot":"/o"})");
  EXPECT_FALSE(readLinkCfg(path));
  dir.write("install/link.json", "{nope");
  EXPECT_FALSE(readLinkCfg(path));
  // The link folder of this side comes from its configuration. Without one, or with one that names
  // no folder, the result is an empty text and not a path built from the app's own root.
  EXPECT_EQ(linkDirOf(linkSide{false}, "/s", std::nullopt), "");
  linkCfg noRoot;
  noRoot.Key = c.Key;
  EXPECT_EQ(linkDirOf(linkSide{false}, "/s", noRoot), "");
}

// Empty arrays and objects stay on one line, "<" is written as an escape, and a lone value gets
// neither indentation nor a line break.
TEST(LinkFiles, IndentedJSON) {
  auto v = jsonParse(R"({"a":[1,{"b":[]}],"c":{},"d":"<"})");
  EXPECT_EQ(jsonWriteIndented(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": \"\\u003c\"\n}");
  EXPECT_EQ(jsonWriteIndented(json::value(2)), "2");
}

// The body is split by grammar and `data` is handed on as its original text, so 1.50 keeps its
// zero and 1.0e3 its exponent. Member names match in any letter case. In the first case a brace,
// an escaped quote and a bracket inside a string must not end the value early.
TEST(LinkFiles, BodyMembersReadByTheGrammarAlone) {
  // 40 levels, beyond the 32 of the strict reader, so this case passes just when the value is cut
  // out as text and not built.
  std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
  struct Case {
    std::string body, name, data;
    // A blank body is an empty request and not an error. Broken text, an array and text after the
    // object are errors.
    bool undecodable;
  } cases[] = {
      {R"({"Data":1, "data" : {"a":[1,"x}\"]"],"b":1.50} , "name":"n"})", "n", R"({"a":[1,"x}\"]"],"b":1.50})", false},
      {R"({"DATA":1.0e3})", "", "1.0e3", false},
      {R"({"z":"<&>"})", "", "", false},
      // Beyond the strict reader: nesting deeper than 32 levels, a lone surrogate escape.
      {R"({"name":"deep","data":)" + deep + "}", "deep", deep, false},
      {R"({"name":"half","data":"\ud800x"})", "half", R"("\ud800x")", false},
      {"  ", "", "", false},
      {"{nope", "", "", true},
      {"[1]", "", "", true},
      {R"({"name":"cut","data":[1,})", "", "", true},
      {R"({"name":"two"} {})", "", "", true},
  };
  for (const auto& c : cases) {
    // When the body is undecodable nothing of it is kept: the "cut" and "two" cases expect an
    // empty name although the name stands before the damage.
    linkBody b = decodeLinkBody(c.body);
    EXPECT_EQ(b.name, c.name) << c.body;
    EXPECT_EQ(b.data, c.data) << c.body;
    EXPECT_EQ(b.undecodable, c.undecodable) << c.body;
  }
}

// 12 writers with 20 rounds make 240 writes to one path. The padding makes each text long enough
// for a mix of two writers to show up as broken JSON.
TEST(LinkFiles, ConcurrentWritesOfOneFile) {
  TempDir dir;
  std::string path = dir.file("install/link/request.json");
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < 12; ++i)
    writers.push_back(std::async(std::launch::async, [&, i] {
      // The first failed write makes the rest of the rounds skip writing, so the result is false
      // if one write failed.
      bool ok = true;
      for (int round = 0; round < 20; ++round)
        ok = ok && writeJSONFile(path, json::object{{"writer", i}, {"pad", std::string(20000, 'x')}}).has_value();
      return ok;
    }));
  for (auto& w : writers) EXPECT_TRUE(w.get());
  auto last = readJSONObject(path);
  ASSERT_TRUE(last);  // one writer's whole file
  // The single entry is the file itself: no writer's temporary file is left, even though they all
  // worked in the same folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(fsPath(dir.file("install/link"))), fs::directory_iterator()), 1);
}

// Checks the HMAC against a published vector, then that sealed text opens with exactly the key,
// nonce and additional data it was sealed with.
TEST(LinkCrypto, HmacAndAesGcm) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // AES-256 takes a 32-byte key; the nonce has the usual 12 bytes of GCM.
  std::string key(32, '\x07'), nonce(12, '\x01');
  std::string sealed = aesGcmSeal(key, nonce, "aad", "plain text");
  // The 10 bytes of text keep their length and the 16-byte tag follows them.
  ASSERT_EQ(sealed.size(), 10u + 16u);
  EXPECT_EQ(aesGcmOpen(key, nonce, "aad", sealed), "plain text");
  std::string flipped = sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(aesGcmOpen(key, nonce, "aad", flipped));
  EXPECT_FALSE(aesGcmOpen(key, nonce, "other", sealed));
  EXPECT_FALSE(aesGcmOpen(std::string(32, '\x08'), nonce, "aad", sealed));
  // 15 bytes cannot even hold the tag; the answer must be "no result", with no negative text
  // length worked out from it.
  EXPECT_FALSE(aesGcmOpen(key, nonce, "aad", sealed.substr(0, 15)));
}

// The clock is the test's own variable, so ten minutes pass without waiting. At 599 s the first
// result is still served and `runs` stays 1; at 600 s the entry has expired and the check runs
// again.
TEST(LinkCache, TenMinutesPerFolderText) {
  auto now = std::chrono::steady_clock::time_point{};
  int runs = 0;
  std::string state = "unverified";
  // The comma expression counts the run and then reads `state` by reference, so a change of
  // `state` shows up only when the check really runs.
  otherInstallCache c([&](const std::string&) { return ++runs, checked(state); }, [&] { return now; });
  EXPECT_EQ(c.otherVerified("/o").State, "unverified");
  state = "verified";  // repaired: still reported failed while the entry is young
  now += std::chrono::seconds(599);
  EXPECT_EQ(c.otherVerified("/o").State, "unverified");
  EXPECT_EQ(runs, 1);
  // The key is the folder as written, not the folder on disk, so a trailing slash costs a check of
  // its own.
  EXPECT_EQ(c.otherVerified("/o/").State, "verified");  // another text, another entry
  EXPECT_EQ(runs, 2);
  now += std::chrono::seconds(1);
  EXPECT_EQ(c.otherVerified("/o").State, "verified");
  EXPECT_EQ(runs, 3);
}

// Results come from the nearest level outwards: subfolders of a/b/c, then a/b itself and its
// subfolder, then a/orv3. orv4 lies one level too high, and x/orv9 is not directly inside a
// searched folder.
TEST_F(Link, FindSearchesThreeLevelsUp) {
  // Own folder four levels deep: a/b/c/stav2. Candidates at every level, one too far up.
  std::string own = dir.file("a/b/c/stav2");
  dir.write("a/b/c/stav2/release-manifest.json", R"({"format":"orvellaplus-release"})");  // itself: never
  for (const char* f : {"a/b/c/Orv1", "a/b/c/orv1x", "a/b/orv2", "a/orv3", "a/b", "x/orv9", "orv4"})
    dir.write(std::string(f) + "/release-manifest.json", R"({"format":"orvellaplus-release"})");
  // An install of the asking app's own kind must not be offered.
  dir.write("a/b/c/stav1/release-manifest.json", R"({"format":"stavrixplus-release"})");
  dir.write("hint/release-manifest.json", R"({"format":"orvellaplus-release"})");
  // An install that fails its check is still listed, with its state and an empty version.
  others[dir.file("a/orv3")] = checked("unverified", {"Missing: x"});
#ifndef _WIN32
  fs::create_directory_symlink(fsPath(dir.file("orv4")), fsPath(dir.file("a/b/linked")));  // not followed
#endif
  linkContext c = context(own, "stavrixplus");
  // The hint comes with blanks around it and a slash at its end; both must be gone before it is
  // compared with the folders found by the search.
  auto found = parsed(call(c, "find", {{"path", "  " + dir.file("a/b/c/orv1") + "/  "}}));
  std::vector<std::string> roots;
  for (const auto& f : found["found"].as_array()) roots.push_back(std::string(f.as_object().at("root").as_string()));
  // Once the hint is tried, its case-folded twin "Orv1" is tried no more (the hint itself is an
  // install only where letter case does not matter to the file system).
  std::vector<std::string> expected{dir.file("a/b/c/orv1x"), dir.file("a/b"), dir.file("a/b/orv2"), dir.file("a/orv3")};
  if (kNativeStyle == PathStyle::windows) expected.insert(expected.begin(), dir.file("a/b/c/orv1"));
  EXPECT_EQ(roots, expected);
  EXPECT_EQ(jsonWrite(found["found"].as_array().back()),
            R"({"root":)" + pathJSON(dir.file("a/orv3")) + R"(,"state":"unverified","version":""})");
  auto hinted = parsed(call(c, "find", {{"path", dir.file("hint")}}));
  EXPECT_EQ(hinted["found"].as_array()[0].as_object().at("root"), json::value(dir.file("hint")));
  // The hint plus Orv1, orv1x, a/b, orv2 and orv3. With a hint elsewhere, Orv1 has no twin that
  // was tried before it.
  EXPECT_EQ(hinted["found"].as_array().size(), 6u);  // now Orv1 too
  EXPECT_EQ(call(orv, "find").body, R"({"error":"only Stavrix+ looks for Orvella+","ok":false})");
  EXPECT_EQ(call(orv, "find").status, 400);
}

// However many installs lie around, Find checks a few of them and starts none after a few
// seconds: the hint and the first ones in its order are listed, the rest are not looked at.
TEST_F(Link, FindChecksAFewInstallsInAFewSeconds) {
  // 40 installs and a hint are more than either limit allows. In the "slow" round each check moves
  // the clock by 1 s, so as many checks are run as kFindTime has seconds; in the "quick" round
  // time stands still and kFindChecks ends the search. Each round has its own tree, since the
  // shared cache would otherwise answer without running a check.
  struct Case {
    std::string tree;
    int secondsEach;  // what each install check takes
    size_t listed;
  } cases[] = {{"quick", 0, kFindChecks}, {"slow", 1, size_t(kFindTime.count())}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tree);
    // Two digits keep the order by name equal to the order by number, which the comparison below
    // relies on.
    for (int i = 0; i < 40; ++i)
      dir.write(strf("%s/orv%02d/release-manifest.json", k.tree, i), R"({"format":"orvellaplus-release"})");
    dir.write(k.tree + "-hint/release-manifest.json", R"({"format":"orvellaplus-release"})");
    linkContext c = context(dir.file(k.tree + "/stav"), "stavrixplus");
    // Find measures its time on this clock, which moves only when a check runs, so no real seconds
    // are spent.
    c.clock = [this] { return now; };
    // The counts must start empty in each round, as the size of this map is compared at the end.
    checks.clear();
    checkTakes = std::chrono::seconds(k.secondsEach);
    auto found = parsed(call(c, "find", {{"path", dir.file(k.tree + "-hint")}}))["found"].as_array();
    ASSERT_EQ(found.size(), k.listed);
    EXPECT_EQ(found[0].as_object().at("root"), json::value(dir.file(k.tree + "-hint")));
    // Place 0 is the hint, so place i holds the install numbered i - 1.
    for (size_t i = 1; i < found.size(); ++i)
      EXPECT_EQ(found[i].as_object().at("root"), json::value(dir.file(strf("%s/orv%02d", k.tree, int(i - 1)))));
    // As many folders were checked as were listed: nothing was checked and then dropped, and
    // nothing beyond the limit was checked.
    EXPECT_EQ(checks.size(), k.listed);
  }
}

// The folder has a single parent, the root, so the search runs out of levels before its third and
// must end there. The empty list also relies on the test machine having no such install directly
// under its root.
TEST_F(Link, FindStopsAtTheRoot) {
  linkContext c = context(kNativeStyle == PathStyle::windows ? "C:\\app" : "/app", "stavrixplus");
  EXPECT_EQ(call(c, "find").body, R"({"found":[],"ok":true})");
}

// The route trims the start folder and hands it to the dialog.
TEST_F(Link, Pick) {
  pickAnswer.folder = "/chosen";
  EXPECT_EQ(call(stav, "pick", {{"path", " /start "}}).body, R"({"ok":true,"path":"/chosen"})");
  EXPECT_EQ(picked, "Find the Orvella+ folder|/start");
  pickAnswer.folder.clear();
  // No folder and no error means that nothing was chosen: "ok" is false with an empty path, but
  // there is no error text.
  EXPECT_EQ(call(stav, "pick").body, R"({"ok":false,"path":""})");
  pickAnswer.error = Error{"no folder dialog"};
  auto r = call(stav, "pick");
  // A dialog that fails is reported in the body; the request itself still counts as answered.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":"no folder dialog","ok":false})");
  EXPECT_EQ(call(orv, "pick").status, 400);
}

// One long run through the states of a link; each step builds on the files the step before left.
// The stock-keeping side keeps link.json, the invoicing side link-key.json, and request.json and
// disconnected.json in the shared folder carry the messages between them.
TEST_F(Link, PairingStates) {
  auto st = [&](linkContext& c) { return parsed(call(c, "status")); };
  EXPECT_EQ(call(orv, "status").body,
            R"({"connected":false,"ok":true,"root":)" + pathJSON(orvRoot) + R"(,"self":"verified","side":"orvella","v":1})");
  // requested
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot + "/"}, {"shareUsers", true}}).body, R"({"ok":true})");
  // The stock-keeping side counts as connected as soon as it has a configuration; whether the
  // other side agreed is told by `accepted` and `pending`.
  auto s = st(stav);
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["pending"], true);
  EXPECT_EQ(s["accepted"], false);
  EXPECT_EQ(jsonWrite(s["other"]), R"({"found":true,"root":)" + pathJSON(orvRoot) + R"(,"state":"verified","version":"2.0"})");
  auto req = st(orv)["request"].as_object();
  // The request file carries the key, but the status reply must not pass it on.
  EXPECT_FALSE(req.contains("key"));
  EXPECT_EQ(req["stavrixRoot"], json::value(stavRoot));
  EXPECT_EQ(req["stavrixVersion"], "2.0");
  EXPECT_EQ(req["state"], "verified");
  auto cfg = readLinkCfg(joinPath(stavRoot, "install/link.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(base64Decode(cfg->Key)->size(), 32u);
  // The path was sent with a slash at its end and is stored without it.
  EXPECT_EQ(cfg->OrvellaRoot, orvRoot);
  // linked
  ASSERT_EQ(call(orv, "accept").body, R"({"ok":true,"shareUsers":true})");
  // Accepting stores the requester's key on the invoicing side. From here on both sides hold the
  // same key, which lets each open what the other writes.
  EXPECT_EQ(readLinkCfg(joinPath(orvRoot, "install/link-key.json"))->Key, cfg->Key);
  s = st(stav);
  EXPECT_EQ(s["accepted"], true);
  EXPECT_EQ(s["pending"], false);
  EXPECT_EQ(st(orv)["connected"], true);
  EXPECT_FALSE(st(orv).contains("request"));
  // A new request while linked: not accepted until accepted again, no request shown to a
  // configured invoicing side.
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).body, R"({"ok":true})");
  // The new request replaced the key on the stock-keeping side while the invoicing side still
  // holds the earlier one, so the two no longer match and items are refused.
  EXPECT_EQ(st(stav)["accepted"], false);
  EXPECT_EQ(st(stav)["pending"], true);
  EXPECT_FALSE(st(orv).contains("request"));
  EXPECT_EQ(call(stav, "put", {{"name", "a"}, {"data", 1}}).body,
            R"({"error":"Orvella+ has not accepted the connection yet.","ok":false})");
  // decline changes nothing on a configured invoicing side, and on the stock-keeping side.
  EXPECT_EQ(call(orv, "decline").body, R"({"ok":true})");
  EXPECT_EQ(call(stav, "decline").body, R"({"ok":true})");
  // Both declines answered "ok" and left the waiting request in place.
  EXPECT_TRUE(fileExists(linkFile("request.json")));
  // disconnect from the invoicing side: the stock-keeping side sees it once, then forgets.
  EXPECT_EQ(call(orv, "disconnect").body, R"({"ok":true})");
  // Disconnecting takes the request away too; otherwise the stock-keeping side would still find it
  // waiting.
  EXPECT_FALSE(fileExists(linkFile("request.json")));
  s = st(stav);
  EXPECT_EQ(s["connected"], false);
  // This one status call reads the disconnect record, reports who ended the link and deletes the
  // side's own configuration. The next call has no configuration left to compare with the record,
  // so it reports nothing.
  EXPECT_EQ(s["disconnected"].as_object()["by"], "orvella");
  EXPECT_FALSE(fileExists(joinPath(stavRoot, "install/link.json")));
  EXPECT_FALSE(st(stav).contains("disconnected"));
  // declined
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).body, R"({"ok":true})");
  // A new request clears the record of the earlier disconnect.
  EXPECT_FALSE(fileExists(linkFile("disconnected.json")));
  EXPECT_EQ(call(orv, "decline").body, R"({"ok":true})");
  EXPECT_FALSE(fileExists(linkFile("request.json")));
  s = st(stav);
  // After a decline the stock-keeping side keeps its configuration, so it still says connected;
  // with the request gone it is neither pending nor accepted.
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["accepted"], false);
  EXPECT_EQ(s["pending"], false);
  EXPECT_EQ(call(orv, "accept").body, R"({"error":"There is no pending Stavrix+ connection request.","ok":false})");
  // disconnect from the stock-keeping side: the invoicing side's configuration goes on its next request.
  pair();
  EXPECT_EQ(call(stav, "disconnect").body, R"({"ok":true})");
  // Wraps the file's text in a reply just to reuse the parsing helper.
  EXPECT_EQ(parsed(linkReply{200, *readFile(linkFile("disconnected.json"))})["by"], "stavrix");
  EXPECT_TRUE(fileExists(joinPath(orvRoot, "install/link-key.json")));
  // The disconnect wrote a record later than the invoicing side's configuration. The status call
  // notices it, removes link-key.json and then reports the link as gone.
  EXPECT_EQ(st(orv)["connected"], false);
  EXPECT_FALSE(fileExists(joinPath(orvRoot, "install/link-key.json")));
  // Without a configuration the stock-keeping side knows no link folder: no record written.
  fs::remove(fsPath(linkFile("disconnected.json")));
  EXPECT_EQ(call(stav, "disconnect").body, R"({"ok":true})");
  EXPECT_FALSE(fileExists(linkFile("disconnected.json")));
}

// Goes through the refusals in the order in which the routes meet them: the app's own check, the
// side, the folder, the other app's check and at last the write.
TEST_F(Link, Refusals) {
  own[stavRoot] = checked("checking");
  own[orvRoot] = checked("checking");
  const std::string ownText =
      R"({"error":"This copy of the app could not be verified as a genuine signed Kelvaro build, so it can't link to the other app. Reinstall it from the official installer.","ok":false})";
  // The list mixes routes of both sides with an unknown one. The same 409 for each shows that the
  // app's own check comes before the side and the route name are looked at.
  for (const char* route : {"decline", "request", "accept", "disconnect", "put", "get", "list", "secret", "nothing"}) {
    auto r = call(stav, route);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.body, ownText) << route;
  }
  // Status and find stay open while the app is not verified, and status reports the state itself.
  EXPECT_EQ(call(stav, "status").status, 200);
  EXPECT_EQ(call(stav, "find").status, 200);
  EXPECT_EQ(parsed(call(stav, "status"))["self"], "checking");
  // With no entry left, both apps fall back to "verified".
  own.clear();

  // The context is held by pointer, so a case uses the fixture's own context and not a copy.
  struct Case {
    linkContext* side;
    std::string route;
    json::object body;
    int status;
    std::string error;
  } cases[] = {
      {&orv, "request", {{"path", orvRoot}}, 400, "wrong app"},
      {&stav, "accept", {}, 400, "wrong app"},
      {&stav, "request", {{"path", stavRoot}}, 404, "No Orvella+ was found in that folder."},
      {&stav, "request", {{"path", dir.file("none")}}, 404, "No Orvella+ was found in that folder."},
      {&orv, "accept", {}, 404, "There is no pending Stavrix+ connection request."},
  };
  for (auto& c : cases) {
    auto r = call(*c.side, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route;
    EXPECT_EQ(parsed(r)["error"], json::value(c.error)) << c.route;
  }

  // The message shows the first two problems and counts the rest: of five, p1 and p2 are shown and
  // 5 - 2 = 3 are "more".
  otherInstallCache fiveProblems{[](const std::string&) { return checked("unverified", {"p1", "p2", "p3", "p4", "p5"}); }};
  stav.others = &fiveProblems;
  auto r = call(stav, "request", {{"path", orvRoot}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["error"],
            "The Orvella+ in that folder could not be verified as a genuine signed build (p1; p2... and 3 more). Update "
            "or reinstall Orvella+ first.");
  // A refused request must leave nothing in the other app's folder.
  EXPECT_FALSE(fileExists(linkFile("request.json")));
  // A new cache is needed because the one before keeps its failed result for this folder.
  otherInstallCache fresh{[](const std::string&) { return checked("verified"); }};
  orv.others = stav.others = &fresh;

  // The requesting folder moved away, or no longer verifies.
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).status, 200);
  // The replaced check would say "verified" for a path that is not there, so the 404 has to come
  // from a look at the folder itself.
  fs::rename(fsPath(stavRoot), fsPath(stavRoot + "-moved"));
  r = call(orv, "accept");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parsed(r)["error"], json::value("The Stavrix+ that asked to connect is no longer in " + stavRoot + "."));
  fs::rename(fsPath(stavRoot + "-moved"), fsPath(stavRoot));
  // A separate cache again, so that no earlier good result for this folder is served.
  otherInstallCache failing{[](const std::string&) { return checked("unverified", {"Changed: index.html"}); }};
  orv.others = &failing;
  r = call(orv, "accept");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["error"], "That Stavrix+ could not be verified as a genuine signed build, so it can't be connected.");
  EXPECT_FALSE(fileExists(joinPath(orvRoot, "install/link-key.json")));

  // Writing into a folder that is a file in the way.
  orv.others = &fresh;
  // install/link is a plain file here, so the folder for the request cannot be created although
  // the install itself verifies.
  dir.write("apps/orv2/release-manifest.json", R"({"format":"orvellaplus-release"})");
  dir.write("apps/orv2/install/link", "in the way");
  r = call(stav, "request", {{"path", dir.file("apps/orv2")}});
  EXPECT_EQ(r.status, 500);
  // What follows the colon comes from the system and differs between platforms, so only the start
  // is compared.
  EXPECT_EQ(parsed(r)["error"].as_string().find("Could not write into the Orvella+ folder: "), 0u);
}

// A request counts only if the folder it names holds a configuration with the same key that points
// back to this invoicing folder. Both halves are broken in turn, and status and accept must agree
// on it.
TEST_F(Link, AcceptNeedsTheRequestersOwnConfiguration) {
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).status, 200);
  std::string reqText = *readFile(linkFile("request.json"));
  // Swaps the key in the real request and keeps its other members, so that a refusal can come from
  // the key alone.
  auto planted = [&](const std::string& key) {
    auto o = jsonParse(reqText)->as_object();
    o["key"] = key;
    ASSERT_TRUE(writeJSONFile(linkFile("request.json"), o));
  };
  const std::string noPending = R"({"error":"There is no pending Stavrix+ connection request.","ok":false})";
  planted(base64Encode(std::string(32, 'p')));  // a key the Stavrix+ install never made
  EXPECT_FALSE(parsed(call(orv, "status")).contains("request"));  // not shown either
  EXPECT_EQ(call(orv, "accept").body, noPending);
  EXPECT_FALSE(fileExists(joinPath(orvRoot, "install/link-key.json")));
  // The right key, but the Stavrix+ configuration names another Orvella+ folder.
  auto cfg = *readLinkCfg(joinPath(stavRoot, "install/link.json"));
  planted(cfg.Key);
  linkCfg elsewhere = cfg;
  // Key and request are right; just the folder named in the requester's configuration differs.
  elsewhere.OrvellaRoot = dir.file("apps/other");
  ASSERT_TRUE(writeJSONFile(joinPath(stavRoot, "install/link.json"), linkCfgJSON(elsewhere)));
  EXPECT_EQ(call(orv, "accept").body, noPending);
  EXPECT_FALSE(parsed(call(orv, "status")).contains("request"));
  // Putting the configuration back makes the same request valid again, so the refusals before it
  // did not delete the request.
  ASSERT_TRUE(writeJSONFile(joinPath(stavRoot, "install/link.json"), linkCfgJSON(cfg)));
  EXPECT_TRUE(parsed(call(orv, "status")).contains("request"));
  // The request did not ask to share users, so the reply says false.
  EXPECT_EQ(call(orv, "accept").body, R"({"ok":true,"shareUsers":false})");
}

// Fixed times replace the real ones: the configuration is at 0.1 s past the minute. A record at
// 0.0 s is earlier and leaves the link up; one at 0.2 s is later and ends it.
TEST_F(Link, VoidConfigurationComparedAsTimes) {
  pair();
  auto cfg = *readLinkCfg(joinPath(orvRoot, "install/link-key.json"));
  cfg.At = "2026-03-01T14:05:00.1Z";
  ASSERT_TRUE(writeJSONFile(joinPath(orvRoot, "install/link-key.json"), linkCfgJSON(cfg)));
  // Earlier than the configuration, though it sorts after it as text.
  ASSERT_TRUE(writeJSONFile(linkFile("disconnected.json"), json::object{{"by", "stavrix"}, {"at", "2026-03-01T14:05:00Z"}}));
  EXPECT_EQ(parsed(call(orv, "status"))["connected"], true);
  ASSERT_TRUE(writeJSONFile(linkFile("disconnected.json"), json::object{{"by", "stavrix"}, {"at", "2026-03-01T14:05:00.2Z"}}));
  // A refused route still removes the void configuration first.
  EXPECT_EQ(call(orv, "accept").status, 404);
  EXPECT_EQ(parsed(call(orv, "status"))["connected"], false);
}

// One item store shared by both sides: either may write, read and list, and the names decide what
// may be replaced.
TEST_F(Link, ItemsAcrossSides) {
  EXPECT_EQ(call(orv, "put", {{"name", "a"}, {"data", 1}}).body, R"({"error":"not connected","ok":false})");
  pair();
  std::string data = R"({"n":1.50,"s":"<b>","list":[1,2]})";
  // Builds the body as text, because the JSON writer used by `call` would not keep 1.50 as it was
  // typed.
  auto put = [&](linkContext& c, const std::string& name, const std::string& raw) {
    return handleLinkRequest(c, "/__link/put", R"({"name":")" + name + R"(","data":)" + raw + "}");
  };
#ifndef _WIN32
  // An item and a leftover temporary file with wider rights: the new item is still private.
  for (const char* f : {"stock-1.bin", "stock-1.bin.tmp"}) {
    dir.write("apps/orv/install/link/" + std::string(f), "old");
    fs::permissions(fsPath(linkFile(f)), fs::perms::all);
  }
#endif
  ASSERT_EQ(put(stav, "stock-1", data).body, R"({"ok":true})");
#ifndef _WIN32
  EXPECT_EQ(fs::status(fsPath(linkFile("stock-1.bin"))).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The data comes back with its number unchanged and with "<" and ">" as escapes; "from" names
  // the side that wrote the item.
  EXPECT_EQ(call(orv, "get", {{"name", "stock-1"}}).body,
            R"({"data":{"n":1.50,"s":"\u003cb\u003e","list":[1,2]},"from":"stavrixplus","ok":true,"v":1})");
  // An item that does not exist is a normal answer and not an error.
  EXPECT_EQ(call(stav, "get", {{"name", "never"}}).body, R"({"missing":true,"ok":true})");
  // An ordinary name may be written over, also by the other side.
  ASSERT_EQ(put(orv, "stock-1", "2").status, 200);
  EXPECT_EQ(parsed(call(stav, "get", {{"name", "stock-1"}}))["data"], 2);
  EXPECT_EQ(put(orv, "usage-2026", "1").body, R"({"ok":true})");
  // The name usage-2026 is taken once: a second put is refused whichever side wrote the first, and
  // the stored value stays.
  EXPECT_EQ(put(stav, "usage-2026", "2").body, R"({"error":"exists","ok":false})");
  EXPECT_EQ(put(stav, "usage-2026", "2").status, 409);

  // 91 characters is the longest name accepted.
  std::string n91(91, 'a'), n92(92, 'a');
  EXPECT_EQ(put(stav, n91, "1").status, 200);
  // Besides a name that is too long: a capital letter, a leading hyphen, an empty name and a dot.
  // Get applies the same rule as put.
  for (const std::string& bad : {n92, std::string("Abc"), std::string("-a"), std::string(""), std::string("a.b")}) {
    EXPECT_EQ(put(stav, bad, "1").body, R"({"error":"bad name","ok":false})") << bad;
    EXPECT_EQ(call(stav, "get", {{"name", bad}}).status, 400) << bad;
  }
  // A put without data gets the same answer as a bad name.
  EXPECT_EQ(call(stav, "put", {{"name", "nodata"}}).body, R"({"error":"bad name","ok":false})");

  // Files that are never listed.
  dir.write("apps/orv/install/link/Upper.bin", "x");
  dir.write("apps/orv/install/link/-lead.bin", "x");
  dir.write("apps/orv/install/link/left.bin.tmp", "x");
  fs::create_directories(fsPath(linkFile("dir.bin")));
  // Names come sorted and without their ".bin". A file whose name put would refuse, a temporary
  // file and a folder are left out, as is request.json.
  EXPECT_EQ(call(orv, "list").body, R"({"names":[")" + n91 + R"(","stock-1","usage-2026"],"ok":true})");
  EXPECT_EQ(call(stav, "list", {{"prefix", "usage-"}}).body, R"({"names":["usage-2026"],"ok":true})");

  // Both sides reach the same secret for one label without exchanging it, and another label gives
  // another secret.
  auto s1 = parsed(call(orv, "secret", {{"label", "users"}}));
  EXPECT_EQ(s1, parsed(call(stav, "secret", {{"label", "users"}})));
  // 44 base64 characters hold 32 bytes: 32 / 3 rounded up is 11 groups of 4.
  EXPECT_EQ(s1["secret"].as_string().size(), 44u);
  EXPECT_NE(s1, parsed(call(stav, "secret", {{"label", "other"}})));
  EXPECT_EQ(call(stav, "secret").body, R"({"error":"label","ok":false})");
  EXPECT_EQ(call(stav, "secret").status, 400);
  auto r = call(stav, "frobnicate");
  EXPECT_EQ(r.status, 404);
  // An unknown route answers in plain text and not in JSON.
  EXPECT_TRUE(r.plain);
  EXPECT_EQ(r.body, "Not found");
}

// An item file starts with a 12-byte nonce and ends with a 16-byte tag. Each case breaks one
// thing: a byte, the name, the length or the key.
TEST_F(Link, DamagedItemsAndKeys) {
  pair();
  ASSERT_EQ(call(stav, "put", {{"name", "item"}, {"data", "x"}}).status, 200);
  std::string good = *readFile(linkFile("item.bin"));
  const std::string failed = R"~({"error":"a link file failed its check (changed or from another link)","ok":false})~";
  auto getAs = [&](const std::string& name, const std::string& bytes) {
    dir.write("apps/orv/install/link/" + name + ".bin", bytes);
    return call(orv, "get", {{"name", name}});
  };
  std::string flipped = good;
  // Byte 20 lies behind the 12-byte nonce, so this changes the sealed part.
  flipped[20] ^= 1;
  EXPECT_EQ(getAs("flipped", flipped).body, failed);
  // Untouched bytes under another name fail as well: the name is part of what the tag covers, so
  // one item cannot take the place of another.
  EXPECT_EQ(getAs("renamed", good).body, failed);
  // 11 bytes cannot hold the nonce, so the file is refused as damaged before it is opened.
  EXPECT_EQ(getAs("short", good.substr(0, 11)).body, R"({"error":"damaged link file","ok":false})");
  EXPECT_EQ(getAs("short", good.substr(0, 11)).status, 422);
  // 27 bytes hold the nonce but one byte less than the tag; this gets as far as the opening step
  // and fails there.
  EXPECT_EQ(getAs("tagless", good.substr(0, 12 + 15)).body, failed);
  // An earlier pairing's item after a new pairing.
  pair();
  EXPECT_EQ(call(orv, "get", {{"name", "item"}}).body, failed);
  EXPECT_EQ(call(orv, "get", {{"name", "item"}}).status, 422);

  // Only the stock-keeping side sees the other app fail its check, and its item routes stop for as
  // long as that result stands.
  otherInstallCache failing{[](const std::string&) { return checked("unverified"); }};
  stav.others = &failing;
  EXPECT_EQ(call(stav, "get", {{"name", "item"}}).body,
            R"({"error":"The other app's folder could not be verified as a genuine signed build - the link is paused.","ok":false})");
  auto cfg = *readLinkCfg(joinPath(orvRoot, "install/link-key.json"));
  // 31 bytes are good base64 and pass the configuration reader; the length is noticed when the key
  // is to be used.
  cfg.Key = base64Encode(std::string(31, 'k'));
  ASSERT_TRUE(writeJSONFile(joinPath(orvRoot, "install/link-key.json"), linkCfgJSON(cfg)));
  auto r = call(orv, "list");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"the link key is damaged - disconnect and connect again","ok":false})");
}

// 12 threads with 10 rounds put one name from both sides. Each put must succeed, and the file must
// hold the whole value of one of them.
TEST_F(Link, ConcurrentPutsOfOneName) {
  pair();
  // The fixture's check function changes `checks` and `now` without a lock, so results have to be
  // in the cache before several threads call. The -1 also lets the last read tell whether a put of
  // the threads landed.
  ASSERT_EQ(call(stav, "put", {{"name", "race"}, {"data", -1}}).status, 200);
  ASSERT_EQ(call(orv, "put", {{"name", "race"}, {"data", -1}}).status, 200);
  std::vector<std::future<linkReply>> puts;
  for (int i = 0; i < 12; ++i)
    puts.push_back(std::async(std::launch::async, [&, i] {
      // Relies on a new reply having status 200; with another status the loop would not start. The
      // loop stops at the first failure, so `last` keeps the failed reply for the comparison
      // below.
      linkReply last;
      for (int round = 0; round < 10 && last.status == 200; ++round)
        last = call(i % 2 ? orv : stav, "put", {{"name", "race"}, {"data", json::object{{"put", i}, {"pad", std::string(50000, 'p')}}}});
      return last;
    }));
  for (auto& p : puts) EXPECT_EQ(p.get().body, R"({"ok":true})");
  auto got = parsed(call(orv, "get", {{"name", "race"}}));
  EXPECT_TRUE(got["data"].is_object()) << jsonWrite(got);
  EXPECT_EQ(std::distance(fs::directory_iterator(fsPath(joinPath(orvRoot, "install/link"))), fs::directory_iterator()),
            3);  // request.json, its lock and race.bin: no temporary file left
}

// What is put need not be readable by the strict JSON reader; it has to follow the grammar, and it
// comes back as the same text with a few characters escaped.
TEST_F(Link, DataIsAnyJSONValueKeptAsItsText) {
  pair();
  auto put = [&](const std::string& name, const std::string& raw) {
    return handleLinkRequest(stav, "/__link/put", R"({"name":")" + name + R"(","data":)" + raw + "}");
  };
  // Cuts the data out as text, since `parsed` would give an empty object for a reply the strict
  // reader refuses.
  auto dataOf = [&](const std::string& name) {
    std::string body = call(orv, "get", {{"name", name}}).body;
    EXPECT_TRUE(jsonIsValue(body)) << body;
    return std::string(jsonRawMember(body, "data").value_or("(none)"));
  };
  // 33 levels, one more than the strict reader allows.
  std::string deep = std::string(33, '[') + "\"<\"" + std::string(33, ']');
  ASSERT_EQ(put("deep", deep).body, R"({"ok":true})");
  EXPECT_EQ(dataOf("deep"), std::string(33, '[') + R"("\u003c")" + std::string(33, ']'));
  ASSERT_EQ(put("half", R"({"s":"\udc00"})").body, R"({"ok":true})");
  EXPECT_EQ(dataOf("half"), R"({"s":"\udc00"})");
  // Bytes that are not UTF-8 are stored as sent and read back as U+FFFD.
  ASSERT_EQ(put("bytes", "\"a\xff\xc3\"").body, R"({"ok":true})");
  // 0xFF can start no character, and 0xC3 needs a second byte but meets the closing quote. Each of
  // the two becomes one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(dataOf("bytes"), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
  for (const char* route : {"put", "get"}) {
    for (const char* body : {"{nope", R"({"name":"x","data":[1,})"}) {
      linkReply r = handleLinkRequest(stav, std::string("/__link/") + route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      EXPECT_EQ(r.body, R"({"error":"the request is not valid JSON","ok":false})") << route << " " << body;
    }
  }
}

// There is one request file per invoicing folder, so the later request replaces the earlier one,
// and the first copy has to notice that the link is not its own.
TEST_F(Link, ASupersededCopyIsNotAccepted) {
  // Two copies of Stavrix+ ask the same Orvella+; it accepts the later one.
  std::string copyRoot = dir.file("apps/stav-copy");
  dir.write("apps/stav-copy/release-manifest.json", R"({"format":"stavrixplus-release"})");
  linkContext copy = context(copyRoot, "stavrixplus");
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).status, 200);
  ASSERT_EQ(call(copy, "request", {{"path", orvRoot}}).status, 200);
  // The first copy still has its configuration, but the waiting request is now the other copy's.
  EXPECT_EQ(parsed(call(stav, "status"))["pending"], false);
  ASSERT_EQ(call(orv, "accept").status, 200);
  auto s = parsed(call(stav, "status"));
  EXPECT_EQ(s["accepted"], false);
  EXPECT_EQ(s["pending"], false);
  EXPECT_EQ(call(stav, "put", {{"name", "usage-1"}, {"data", 1}}).body,
            R"({"error":"Orvella+ has not accepted the connection yet.","ok":false})");
  // The invoicing side holds the key of the copy it accepted, so that copy can write while the
  // first is refused.
  EXPECT_EQ(parsed(call(copy, "status"))["accepted"], true);
  EXPECT_EQ(call(copy, "put", {{"name", "usage-1"}, {"data", 1}}).body, R"({"ok":true})");
  // The same folder, but the request of an earlier configuration of it.
  auto req = *readJSONObject(linkFile("request.json"));
  // Folder and key still match, but the time differs from the one in the copy's configuration, so
  // the request no longer counts as its own.
  req["at"] = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(writeJSONFile(linkFile("request.json"), req));
  EXPECT_EQ(parsed(call(copy, "status"))["accepted"], false);
}

// Accept has to compare the request again after its check, which can take a while; otherwise it
// would link a copy that is not the one being asked for now.
TEST_F(Link, AcceptKeepsANewerRequest) {
  std::string copyRoot = dir.file("apps/stav-copy");
  dir.write("apps/stav-copy/release-manifest.json", R"({"format":"stavrixplus-release"})");
  linkContext copy = context(copyRoot, "stavrixplus");
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).status, 200);
  // While accept checks the first copy, the second one asks.
  bool asked = false;
  otherInstallCache meanwhile{[&](const std::string&) {
    // Without this guard the second accept would trigger another request during its own check. The
    // request made here uses the fixture's cache, so it does not call back into this one.
    if (!asked) {
      EXPECT_EQ(call(copy, "request", {{"path", orvRoot}}).status, 200);
    }
    asked = true;
    return checked("verified");
  }};
  orv.others = &meanwhile;
  auto r = call(orv, "accept");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["error"], "Stavrix+ sent a new connection request meanwhile. Look at it and accept again.");
  // The refused accept stored no key, and the newer request below is still waiting.
  EXPECT_FALSE(fileExists(joinPath(orvRoot, "install/link-key.json")));
  EXPECT_EQ(parsed(call(copy, "status"))["pending"], true);
  EXPECT_EQ(call(orv, "accept").status, 200);  // the cached check lets it through now
  EXPECT_EQ(parsed(call(copy, "status"))["accepted"], true);
}

#ifndef _WIN32
// The two paths differ as text from the invoicing app's own root but lead to the same folder. The
// request is shown only if the folder stored by the requester is recognised as this one.
TEST_F(Link, FoldersAreComparedOnDisk) {
  // Asked through a link to the Orvella+ folder, and through a relative path.
  fs::create_directory_symlink(fsPath(orvRoot), fsPath(dir.file("apps/orv-link")));
  for (const std::string& path : {dir.file("apps/orv-link"), u8(fs::relative(fsPath(orvRoot)))}) {
    ASSERT_EQ(call(stav, "request", {{"path", path}}).body, R"({"ok":true})") << path;
    std::string stored = readLinkCfg(joinPath(stavRoot, "install/link.json"))->OrvellaRoot;
    // A relative path would depend on the working directory of whoever reads it, so it must be
    // stored as an absolute one.
    EXPECT_TRUE(isAbsPath(stored)) << stored;
    EXPECT_TRUE(parsed(call(orv, "status")).contains("request")) << path;
    EXPECT_EQ(call(orv, "accept").status, 200) << path;
    EXPECT_EQ(parsed(call(stav, "status"))["accepted"], true) << path;
    // The next path has to start unlinked, since a configured invoicing side shows no request.
    ASSERT_EQ(call(orv, "disconnect").status, 200);
  }
}

// Reading a pipe blocks until a writer comes, and /dev/zero never ends, so the files must be told
// apart from regular ones before they are read.
TEST_F(Link, PlantedFilesAreNoFiles) {
  // Named pipes and links to an endless device where the link reads files: every route
  // answers, as if the file were missing.
  auto pipeAt = [&](const std::string& path) {
    fs::create_directories(fsPath(parentDir(path)));
    // mkfifo fails when the name is taken, so what stood there goes first.
    fs::remove(fsPath(path));
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  };
  auto zeroAt = [&](const std::string& path) {
    fs::create_directories(fsPath(parentDir(path)));
    fs::remove(fsPath(path));
    fs::create_symlink("/dev/zero", fsPath(path));
  };
  std::string sibling = dir.file("apps/planted/release-manifest.json");
  for (auto plant : {std::function<void(const std::string&)>(pipeAt), std::function<void(const std::string&)>(zeroAt)}) {
    // One file that status and accept read, and one manifest next to the two apps that find comes
    // across.
    std::vector<std::string> files{linkFile("request.json"), sibling};
    for (const auto& f : files) plant(f);
    // The real invoicing app is still found and the odd folder beside it is left out, so one bad
    // neighbour does not end the search.
    EXPECT_EQ(answered([&] { return call(stav, "find"); }, files).body,
              R"({"found":[{"root":)" + pathJSON(orvRoot) + R"(,"state":"verified","version":"2.0"}],"ok":true})");
    EXPECT_FALSE(answered([&] { return call(orv, "status"); }, files).body.empty());
    EXPECT_EQ(answered([&] { return call(orv, "accept"); }, files).status, 404);
    for (const auto& f : files) fs::remove(fsPath(f));
  }
  pair();
  ASSERT_EQ(call(stav, "put", {{"name", "item"}, {"data", 1}}).status, 200);
  // A folder whose name looks like an item is treated the same way as a pipe or a device.
  fs::create_directory(fsPath(linkFile("folder.bin")));
  pipeAt(linkFile("pipe.bin"));
  zeroAt(linkFile("zero.bin"));
  for (const char* name : {"folder", "pipe", "zero"})
    EXPECT_EQ(answered([&] { return call(orv, "get", {{"name", name}}); }, {linkFile("pipe.bin")}).body,
              R"({"missing":true,"ok":true})")
        << name;
  // The configurations, and the other app's signed file list as its file check reads it.
  for (const std::string& cfg : {joinPath(orvRoot, "install/link-key.json"), joinPath(stavRoot, "install/link.json")})
    pipeAt(cfg);
  // A configuration that is a pipe counts as none, so the side reports itself as not connected.
  EXPECT_EQ(parsed(answered([&] { return call(orv, "status"); }, {joinPath(orvRoot, "install/link-key.json")}))["connected"], false);
  EXPECT_EQ(parsed(answered([&] { return call(stav, "status"); }, {joinPath(stavRoot, "install/link.json")}))["connected"], false);
  for (const char* f : {"release-manifest.json", "release-manifest.json.sig"}) {
    std::string path = joinPath(orvRoot, f);
    pipeAt(path);
    // Calls the real install check, which the fixture's cache otherwise replaces. It returns no
    // linkReply, so the waiting and freeing done by `answered` is repeated here.
    auto r = std::async(std::launch::async, [&] { return checkInstallAs(orvRoot, "orvellaplus"); });
    if (r.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      ADD_FAILURE() << f << ": no answer within 5 s";
      while (r.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
        if (int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
    }
    EXPECT_EQ(r.get().Problems,
              std::vector<std::string>{"The signed file list (release-manifest.json) is missing - this copy can't be verified."})
        << f;
    // Runs without the time limit: opening the device does not block, and the check has to come
    // back with a single problem.
    zeroAt(path);
    EXPECT_EQ(checkInstallAs(orvRoot, "orvellaplus").Problems.size(), 1u) << f;
    fs::remove(fsPath(path));
  }
}
#endif

// Covers how the manifest's format is read: the member name matches in any letter case, escapes
// are decoded, and the last such member counts. So "Format":"x" before the right value is accepted
// and "format":"x" after it is not. A member of a nested object does not count, and the text must
// be one finished object with nothing but blanks after it.
TEST(LinkFiles, AppRootIsTheFormatOfAWholeJSONObject) {
  TempDir d;
  std::string folder = d.file("app");
  fs::create_directories(fsPath(folder));
  const std::string format = R"("format":"orvellaplus-release")";
  struct Case {
    std::string text;
    bool root;
  } cases[] = {
      {"{" + format + "}", true},
      {"{" + format + "}\n  ", true},
      {R"({"FORMAT":"orvellaplus-release"})", true},
      {R"({"Format":"x",)" + format + "}", true},
      {R"({"form\u0061t":"orvellaplus-rel\u0065ase"})", true},
      {"{" + format + R"(,"files":[1,{"format":"x"},[{"format":"y"}]]})", true},
      {R"({"format":"stavrixplus-release"})", false},
      {R"({"format":"orvellaplus-release-and-more"})", false},
      {"{" + format + R"(,"format":"x"})", false},
      {R"({"format":1})", false},
      {R"({"a":{"format":"orvellaplus-release"}})", false},
      {"[{" + format + "}]", false},
      {"{" + format, false},
      {"{" + format + "} {}", false},
      {"", false},
      {"{" + format + R"(,"pad":")" + std::string(size_t(16) << 20, 'x') + "\"}", false},  // over the limit
  };
  for (const auto& c : cases) {
    // Writes the file anew for each case, so no case sees the text of the one before.
    ASSERT_TRUE(writeFileMode(joinPath(folder, "release-manifest.json"), c.text, 0644, false));
    // Shows just the start of the text on a failure, as the last case is over 16 MiB long.
    EXPECT_EQ(isAppRoot(folder, "orvellaplus"), c.root) << c.text.substr(0, 80);
  }
  // A folder without a manifest is no app root.
  fs::remove(fsPath(joinPath(folder, "release-manifest.json")));
  EXPECT_FALSE(isAppRoot(folder, "orvellaplus"));
}

#ifndef _WIN32
// A planted manifest of the largest size read costs a piece of it, never its whole document:
// the check runs in a child whose address space has 64 MiB to spare.
TEST(LinkFiles, APlantedManifestIsNeverBuiltWhole) {
  // Many tiny objects are the costly case: as a document in memory they take far more room than
  // their 8 bytes of text each.
  TempDir d;
  std::string folder = d.file("app");
  fs::create_directories(fsPath(folder));
  std::string text = R"({"format":"orvellaplus-release","files":[)";
  while (text.size() < (size_t(16) << 20) - 16) text += R"({"p":1},)";
  // Keeps the text within 16 MiB: the loop ends at most 9 bytes below that size, and this ending
  // is 9 bytes long. One byte more could turn the file away for its size, and the test would show
  // nothing about memory.
  text += R"({"p":1}]})";
  ASSERT_TRUE(writeFileMode(joinPath(folder, "release-manifest.json"), text, 0644, false));
  // The limit is set in a child because it holds for a whole process and would otherwise stay in
  // force for the tests that follow.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      std::ifstream in("/proc/self/status");
      std::string line;
      rlim_t used = 0;
      while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) used = rlim_t(std::stoull(line.substr(7))) * 1024;
      // VmSize is what the child has mapped already, given in kB. The limit is that amount plus 64
      // MiB, so what the test program itself takes does not count.
      rlimit lim{used + (rlim_t(64) << 20), used + (rlim_t(64) << 20)};
      // Exit code 3 means that the limit could not be set up, for example where there is no /proc,
      // and keeps that apart from a wrong answer.
      if (used == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
      // 0 means recognised and 1 not recognised. _exit leaves at once, so the child does not run
      // the destructors that would remove the parent's folder.
      _exit(isAppRoot(folder, "orvellaplus") ? 0 : 1);
    } catch (...) {
      // Running out of the allowed memory arrives here as an exception and becomes code 2.
      _exit(2);
    }
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // False when a signal ended the child, in which case the exit code below means nothing.
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
#endif

// What a writer killed between its write and its rename left is removed at the link's first
// use; a younger one, maybe another server's write in progress, and other files stay.
TEST_F(Link, StaleTemporaryFilesAreSweptAway) {
  // dir.write takes a path inside the temporary tree, so the tree's own path and the separator are
  // cut off. The file's time is then set back by `age`.
  auto plant = [&](const std::string& path, std::chrono::seconds age) {
    dir.write(path.substr(dir.path().size() + 1), "partial");
    fs::last_write_time(fsPath(path), fs::file_time_type::clock::now() - age);
  };
  // Temporary names are the target's name, 12 hex digits and ".tmp". These two are 5 and 2 minutes
  // old and must go, one from the install folder and one from the link folder.
  std::string cfgTemp = joinPath(orvRoot, "install/link-key.json.0123456789ab.tmp");
  std::string itemTemp = linkFile("item.bin.a1b2c3d4e5f6.tmp");
  std::string young = linkFile("request.json.ffffffffffff.tmp");
  // Old enough to go, but without the hex digits it is not a name the writer makes, so it stays.
  std::string other = linkFile("notes.tmp");
  plant(cfgTemp, std::chrono::minutes(5));
  plant(itemTemp, std::chrono::minutes(2));
  plant(young, std::chrono::seconds(5));
  plant(other, std::chrono::minutes(5));
  // A plain status call is enough to start the sweep.
  ASSERT_EQ(call(orv, "status").status, 200);
  EXPECT_FALSE(fs::exists(fsPath(cfgTemp)));
  EXPECT_FALSE(fs::exists(fsPath(itemTemp)));
  EXPECT_TRUE(fs::exists(fsPath(young)));
  EXPECT_TRUE(fs::exists(fsPath(other)));
}

// The writers of the request take turns through its lock: while another writer holds it, an
// accept waits to compare, and sees what that writer wrote; a request waits to write, and
// lands after it.
TEST_F(Link, RequestWritersTakeTurns) {
  // Gives accept a request to work on; the first half then replaces it while accept is waiting.
  ASSERT_EQ(call(stav, "request", {{"path", orvRoot}}).status, 200);
  // The route runs while the test holds the lock and, once the route waits for it, does
  // `meanwhile` as the other writer.
  auto whileHeld = [&](linkContext& side, const std::string& route, const std::function<void()>& meanwhile) {
    LockAttempt held = lockFile(linkFile("request.lock"));
    EXPECT_TRUE(held.acquired);
    // The test needs the moment when the route is really waiting; a fixed pause would make the
    // outcome depend on timing.
    std::promise<bool> first;  // true: the route waits for the lock; false: it answered without
    // Both the waiting hook and the end of the call may want to report. A promise takes one value
    // and throws on a second, so the first to come wins.
    std::once_flag once;
    // The hook is called by the route when it finds the lock taken.
    side.lockWaiting = [&] { std::call_once(once, [&] { first.set_value(true); }); };
    auto answer = std::async(std::launch::async, [&] {
      linkReply r = call(side, route, {{"path", orvRoot}});
      std::call_once(once, [&] { first.set_value(false); });
      return r;
    });
    // Blocks until the route either waits or has answered, so the test goes on even if the lock
    // was ignored.
    EXPECT_TRUE(first.get_future().get()) << route << " did not wait for the lock";
    meanwhile();
    // Released only after `meanwhile`, so the route's next step sees the other writer's file.
    if (held.file) unlockFile(*held.file);
    // The thread uses the hook and the locals above by reference, so it has to end before the hook
    // is cleared and this function returns.
    linkReply r = answer.get();
    side.lockWaiting = nullptr;
    return r;
  };
  // The same request with a later time, as if the same app had asked again.
  auto newer = *readJSONObject(linkFile("request.json"));
  newer["at"] = utcStamp();
  linkReply r = whileHeld(orv, "accept", [&] { ASSERT_TRUE(writeJSONFile(linkFile("request.json"), newer)); });
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["error"], "Stavrix+ sent a new connection request meanwhile. Look at it and accept again.");
  EXPECT_FALSE(fileExists(joinPath(orvRoot, "install/link-key.json")));
  // The refused accept leaves the newer request as it was written.
  EXPECT_EQ(*readJSONObject(linkFile("request.json")), newer);

  // The other writer leaves a file that is no proper request. If the route had written before it
  // got the lock, this would have replaced its request; the pending state and the accept below
  // show that the route wrote last.
  r = whileHeld(stav, "request", [&] { ASSERT_TRUE(writeJSONFile(linkFile("request.json"), json::object{{"v", 1}})); });
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(parsed(call(stav, "status"))["pending"], true);
  EXPECT_EQ(call(orv, "accept").status, 200);
}
