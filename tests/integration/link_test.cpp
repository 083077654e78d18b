// The link between two real servers, one per product, on two signed demo installs in one
// temporary tree: discovery, pairing, refusals, items, and items and secrets that Python's
// cryptography package reads and writes with the same key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// Runs one server process for each product's install, posts the page's requests to it and compares
// status codes, whole reply bodies and files on disk. A test first arranges the folders, then
// start() launches both servers and waits for their own install checks, and pair() sends a request
// from the Stavrix+ side and accepts it on the Orvella+ side. The two servers share state through
// files: requests and items lie in install/link inside the Orvella+ install, while each side keeps
// its own key file. A test that changes an install under a running server has to build a new
// LinkServer to see the change judged afresh.
const std::string kOwnUnverified =
    "This copy of the app could not be verified as a genuine signed Kelvaro build, so it can't link to the other app. "
    "Reinstall it from the official installer.";
// Expected for an altered item, for an item stored under another name and for one sealed before
// the latest pairing. A file too short to open gets a different message.
const std::string kItemFailed = "a link file failed its check (changed or from another link)";

// A copy of an assembled demo install; files are hard links where the temporary folder is on
// the build's file system (a test that changes a file replaces it rather than writing into
// it), real copies where it is not (a tmpfs /tmp).
void copyInstall(const std::string& key, const std::string& dest) {
  // The first copy takes an error_code, so a failure to hard-link, as across file systems, comes
  // back as a value and leads to the real copy below. The second copy has none and throws if it
  // fails too.
  fs::create_directories(fsPath(dest));
  std::error_code ec;
  fs::copy(fsPath(demoAppDir(key)), fsPath(dest), fs::copy_options::recursive | fs::copy_options::create_hard_links,
           ec);
  if (!ec) return;
  // The failed attempt may have left part of the tree behind, and a plain fs::copy reports an
  // error on a file that already exists, so the copy starts again from an empty folder.
  fs::remove_all(fsPath(dest));
  fs::create_directories(fsPath(dest));
  fs::copy(fsPath(demoAppDir(key)), fsPath(dest), fs::copy_options::recursive);
}

// Removing the name first breaks the hard link, so the new content goes to a new file. Writing in
// place would change the build's own demo install and the other copies linked to it. A path that
// does not exist yet is fine: the removal does nothing and the file is created.
void replaceFile(const std::string& path, const std::string& content) {
  fs::remove(fsPath(path));
  std::ofstream(fsPath(path), std::ios::binary) << content;
}

// A body that is not a JSON object becomes an empty object, so a plain-text error reply shows up
// as a failed comparison in the test.
json::object obj(const HttpResult& r) {
  auto v = jsonParse(r.body);
  return v && v->is_object() ? v->as_object() : json::object();
}

// Strings come back without quotes and anything else as its JSON text, so one comparison with a
// std::string serves both.
std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : jsonWrite(v); }

// One product's server on its install, and the page's link requests.
class LinkServer {
 public:
  // The token is fetched once the server process object exists and is then sent with each request.
  // Because home is passed in, a test can build a second server on the same install and home.
  LinkServer(const std::string& app, const std::string& home, const std::string& key) : app_(app) {
    server_ = std::make_unique<ServerProcess>(app, home, freeLoopbackPort(), "0", key);
    token_ = server_->updateToken();
  }
  bool up() const { return server_->up(); }
  HttpResult post(const std::string& route, const json::object& body = {}) { return raw(route, jsonWrite(body)); }
  // Sends the body exactly as given. Tests use it where the bytes matter: a number spelled 1.50,
  // or a body over the size limit.
  HttpResult raw(const std::string& route, const std::string& body) {
    return http(server_->port(), "POST", "/__link/" + route, {{"Origin", server_->origin()}, {"X-Update-Token", token_}},
                body);
  }
  json::object status() { return obj(post("status")); }
  // The own install check runs in the background from the start: wait until it ended.
  std::string waitChecked() {
    // Up to 400 polls with 50 ms between them give about 20 seconds, plus the time of the
    // requests. On running out it returns "checking", so the caller's comparison fails with that
    // word instead of hanging.
    for (int i = 0; i < 400; ++i) {
      std::string self = text(status()["self"]);
      if (self != "checking") return self;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "checking";
  }
  int port() const { return server_->port(); }
  const std::string& app() const { return app_; }
  std::string log() const { return readFile(server_->stateDir() + "/server.log").value_or(""); }

 private:
  std::string app_, token_;
  std::unique_ptr<ServerProcess> server_;
};

// Copies both installs in SetUp but leaves the servers to start(), so that a test can first plant
// folders, change files or point stavRoot elsewhere. An ASSERT inside a helper leaves just that
// helper, which is why tests wrap start() in ASSERT_NO_FATAL_FAILURE.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    orvRoot = dir.file("apps/orvellaplus");
    stavRoot = dir.file("apps/stavrixplus");
    copyInstall("orvellaplus", orvRoot);
    copyInstall("stavrixplus", stavRoot);
  }
  void start() {
    orv = std::make_unique<LinkServer>(orvRoot, dir.file("home-o"), "orvellaplus");
    stav = std::make_unique<LinkServer>(stavRoot, dir.file("home-s"), "stavrixplus");
    ASSERT_TRUE(orv->up());
    ASSERT_TRUE(stav->up());
    // Both checks must be over before a test goes on, or its replies would depend on how far the
    // background check had got.
    ASSERT_EQ(orv->waitChecked(), "verified");
    ASSERT_EQ(stav->waitChecked(), "verified");
  }
  // Order matters: accept answers 404 until a request is there. shareUsers is false because this
  // request does not ask for it. Calling pair() on linked installs is allowed and makes a new key,
  // which ItemsAcrossServers relies on.
  void pair() {
    ASSERT_EQ(stav->post("request", {{"path", orvRoot}}).body, R"({"ok":true})");
    ASSERT_EQ(orv->post("accept").body, R"({"ok":true,"shareUsers":false})");
  }
  // The folder lies in the Orvella+ install, whichever side wrote the file. An empty name stands
  // for the folder itself.
  std::string linkFile(const std::string& name) { return joinPath(orvRoot, "install/link", name); }
  // Base64 text of the shared key. Call it after pair(): the file is read and parsed here without
  // a check that it exists.
  std::string stavKey() { return jstring(jsonParse(*readFile(joinPath(stavRoot, "install/link.json")))->as_object(), "key").value(); }

  // Declared first and so destroyed last, after both server objects that work inside this tree.
  TempDir dir;
  std::string orvRoot, stavRoot;
  std::unique_ptr<LinkServer> orv, stav;
};

// With -c, sys.argv[0] is "-c", so the first entry of args is sys.argv[1] in the script.
ProcResult python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/usr/bin/python3", all);
}
}  // namespace

TEST_F(Link, FindAroundTheOwnFolder) {
  // The stock-keeping install four levels down; invoicing installs at each level above it.
  stavRoot = dir.file("t/a/b/stavrixplus");
  copyInstall("stavrixplus", stavRoot);
  copyInstall("orvellaplus", dir.file("t/a/b/Orv"));   // sibling
  copyInstall("orvellaplus", dir.file("t/a/orv2"));    // grandparent's sub-folder
  copyInstall("orvellaplus", dir.file("t/o3"));        // great-grandparent's sub-folder
  copyInstall("orvellaplus", dir.file("far/orv4"));    // one level too far up
  copyInstall("orvellaplus", dir.file("hint/orv5"));
  // One signed file differs, so this install must still be listed, but as unverified.
  replaceFile(dir.file("t/a/orv2/js/brand.js"), "changed");
  ASSERT_NO_FATAL_FAILURE(start());
  // Gives "root state" strings in reply order, so the comparisons below check the search order as
  // well as the results.
  auto found = [&](const std::string& hint) {
    std::vector<std::string> roots;
    json::object reply = obj(stav->post("find", {{"path", hint}}));
    for (const auto& f : reply["found"].as_array())
      roots.push_back(text(f.as_object().at("root")) + " " + text(f.as_object().at("state")));
    return roots;
  };
  EXPECT_EQ(found(""), (std::vector<std::string>{dir.file("t/a/b/Orv") + " verified", dir.file("t/a/orv2") + " unverified",
                                                 dir.file("t/o3") + " verified"}));
  // The hint first; the same folder in other letter case or with a trailing "/" once.
  EXPECT_EQ(found(" " + dir.file("hint/orv5") + "/ "),
            (std::vector<std::string>{dir.file("hint/orv5") + " verified", dir.file("t/a/b/Orv") + " verified",
                                      dir.file("t/a/orv2") + " unverified", dir.file("t/o3") + " verified"}));
  // A hint that differs from a sibling only in letter case stands for it: that sibling is not tried again.
  EXPECT_EQ(found(dir.file("t/a/b/orv")), (std::vector<std::string>{dir.file("t/a/orv2") + " unverified",
                                                                     dir.file("t/o3") + " verified"}));
  // Never the own folder, even as the hint.
  EXPECT_EQ(found(stavRoot).size(), 3u);
  HttpResult r = orv->post("find");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"only Stavrix+ looks for Orvella+","ok":false})");
}

// Folders planted beside the own one, each with the largest manifest read (hard links: 16 MiB
// of disk in all), cost Find a few of their checks and a few seconds at most: it lists the
// hint, then only the first planted ones (unverified), and says where it stopped.
TEST_F(Link, FindIsBoundedWhateverIsPlantedAround) {
  stavRoot = dir.file("t/stavrixplus");
  copyInstall("stavrixplus", stavRoot);
  // The head is 41 characters and an entry 8, so the loop ends at 41 + 2097145 * 8 = 16777201. The
  // closing entry, without a comma so that the JSON stays valid, adds 9 and makes 16777210, six
  // bytes below 16 MiB.
  std::string manifest = R"({"format":"orvellaplus-release","files":[)";
  while (manifest.size() < (size_t(16) << 20) - 16) manifest += R"({"p":1},)";
  manifest += R"({"p":1}]})";
  dir.write("planted.json", manifest);
  const int planted = 300;
  for (int i = 0; i < planted; ++i) {
    // Zero-padded numbers make the order by name the same as the order by number, which the loop
    // over the results depends on.
    std::string folder = dir.file(strf("t/p%03d", i));
    fs::create_directories(fsPath(folder));
    std::error_code ec;
    fs::create_hard_link(fsPath(dir.file("planted.json")), fsPath(joinPath(folder, "release-manifest.json")), ec);
    if (ec) fs::copy_file(fsPath(dir.file("planted.json")), fsPath(joinPath(folder, "release-manifest.json")));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  json::object reply = obj(stav->post("find", {{"path", orvRoot}}));
  ASSERT_TRUE(reply["found"].is_array()) << jsonWrite(reply);
  const json::array& found = reply["found"].as_array();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(text(found[0].as_object().at("root")), orvRoot);
  EXPECT_EQ(text(found[0].as_object().at("state")), "verified");
  // The hint and at most 15 planted folders, out of 300.
  EXPECT_LE(found.size(), 16u);
  for (size_t i = 1; i < found.size(); ++i) {
    // The hint takes index 0, so found[1] must be t/p000, found[2] t/p001 and so on without a gap.
    EXPECT_EQ(text(found[i].as_object().at("root")), dir.file(strf("t/p%03d", int(i - 1))));
    EXPECT_EQ(text(found[i].as_object().at("state")), "unverified");
  }
  // The loop above would also pass with the hint alone in the list; this line shows that the
  // search was cut short.
  EXPECT_TRUE(contains(stav->log(), "link: find stopped at ")) << stav->log();
}

TEST_F(Link, PairAndDisconnectFromEitherSide) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Bodies are compared as text, so the order of keys counts: these replies have them sorted by
  // name.
  EXPECT_EQ(stav->post("status").body, R"({"connected":false,"ok":true,"root":")" + stavRoot +
                                           R"(","self":"verified","side":"stavrix","v":1})");
  ASSERT_EQ(stav->post("request", {{"path", orvRoot}, {"shareUsers", true}}).body, R"({"ok":true})");
  auto s = stav->status();
  EXPECT_EQ(s["pending"], true);
  EXPECT_EQ(s["accepted"], false);
  auto o = orv->status();
  ASSERT_TRUE(o.contains("request"));
  EXPECT_EQ(text(o["request"].as_object()["stavrixRoot"]), stavRoot);
  EXPECT_EQ(text(o["request"].as_object()["state"]), "verified");
  EXPECT_EQ(text(o["request"].as_object()["stavrixVersion"]), "1.0.0");
  EXPECT_EQ(orv->post("accept").body, R"({"ok":true,"shareUsers":true})");
  s = stav->status();
  EXPECT_EQ(s["accepted"], true);
  EXPECT_EQ(jsonWrite(s["other"]), R"({"found":true,"root":")" + orvRoot + R"(","state":"verified","version":"1.0.0"})");
  EXPECT_EQ(jsonWrite(orv->status()["other"]),
            R"({"found":true,"root":")" + stavRoot + R"(","state":"verified","version":"1.0.0"})");
  // Readable and writable by the owner alone; the key itself is in these key files.
  for (const std::string& f : {joinPath(orvRoot, "install/link-key.json"), joinPath(stavRoot, "install/link.json"),
                               linkFile("request.json")})
    EXPECT_EQ(fileMode(f), 0600u) << f;

  // A new request while linked waits for a new accept.
  ASSERT_EQ(stav->post("request", {{"path", orvRoot}}).body, R"({"ok":true})");
  EXPECT_EQ(stav->status()["accepted"], false);
  // Orvella+ still holds the earlier link, so its status does not show the new request, yet the
  // accept below takes it.
  EXPECT_FALSE(orv->status().contains("request"));
  EXPECT_EQ(text(obj(stav->post("get", {{"name", "x"}}))["error"]), "Orvella+ has not accepted the connection yet.");
  ASSERT_EQ(orv->post("accept").status, 200);

  // The invoicing side disconnects: the other side sees the record once.
  EXPECT_EQ(orv->post("disconnect").body, R"({"ok":true})");
  // The status reply is kept in s because reading it uses up the "disconnected" record: the next
  // status call no longer has it.
  s = stav->status();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(text(s["disconnected"].as_object()["by"]), "orvella");
  EXPECT_FALSE(stav->status().contains("disconnected"));

  // Declined, then linked and disconnected from the stock-keeping side.
  ASSERT_EQ(stav->post("request", {{"path", orvRoot}}).status, 200);
  EXPECT_EQ(orv->post("decline").body, R"({"ok":true})");
  // After a decline the asking side still counts as connected, but neither pending nor accepted.
  // The pair() below shows that it can simply ask again from there.
  s = stav->status();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["pending"], false);
  EXPECT_EQ(s["accepted"], false);
  pair();
  EXPECT_EQ(stav->post("disconnect").body, R"({"ok":true})");
  o = orv->status();
  EXPECT_EQ(o["connected"], false);
  EXPECT_EQ(text(o["disconnected"].as_object()["by"]), "stavrix");
  // Looked at after Orvella+'s status call, so the test holds whether the disconnect or that call
  // removed the file.
  EXPECT_FALSE(fileExists(joinPath(orvRoot, "install/link-key.json")));
}

TEST_F(Link, Refusals) {
  copyInstall("orvellaplus", dir.file("apps/orv-changed"));
  // Three changed files, because the refusal names two and counts the rest. They are changed in
  // another order than the message lists them: defaults/icon-32.png, then js/app.js, with
  // js/brand.js as the "1 more".
  replaceFile(dir.file("apps/orv-changed/js/brand.js"), "changed");
  replaceFile(dir.file("apps/orv-changed/js/app.js"), "changed");
  replaceFile(dir.file("apps/orv-changed/defaults/icon-32.png"), "changed");
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    LinkServer* side;
    std::string route;
    json::object body;
    int status;
    std::string error;
  } cases[] = {
      {orv.get(), "pick", {}, 400, "only Stavrix+ looks for Orvella+"},
      {orv.get(), "request", {{"path", orvRoot}}, 400, "wrong app"},
      {stav.get(), "accept", {}, 400, "wrong app"},
      {stav.get(), "request", {{"path", stavRoot}}, 404, "No Orvella+ was found in that folder."},
      {stav.get(), "request", {{"path", dir.file("apps/orv-changed")}}, 409,
       "The Orvella+ in that folder could not be verified as a genuine signed build (Changed: defaults/icon-32.png; "
       "Changed: js/app.js... and 1 more). Update or reinstall Orvella+ first."},
      {orv.get(), "accept", {}, 404, "There is no pending Stavrix+ connection request."},
      {orv.get(), "put", {{"name", "a"}, {"data", 1}}, 409, "not connected"},
  };
  for (auto& c : cases) {
    HttpResult r = c.side->post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route;
    // The expected body goes through jsonWrite too, so the error text is escaped as JSON and need
    // not be written out by hand.
    EXPECT_EQ(r.body, jsonWrite(json::object{{"error", c.error}, {"ok", false}})) << c.route;
  }
  // Repaired, the folder stays refused while its failed check is remembered.
  fs::remove_all(fsPath(dir.file("apps/orv-changed")));
  copyInstall("orvellaplus", dir.file("apps/orv-changed"));
  EXPECT_EQ(stav->post("request", {{"path", dir.file("apps/orv-changed")}}).status, 409);

  // One byte over 8 MiB (8388608). Blanks are not valid JSON either, so the 413 shows that the
  // size is judged before the content.
  std::string big(8388609, ' ');
  for (const char* route : {"status", "put"}) {
    HttpResult r = stav->raw(route, big);
    EXPECT_EQ(r.status, 413) << route;
    EXPECT_EQ(r.body, R"({"error":"too large","ok":false})") << route;
  }

  // The Stavrix+ that asked moved away, or no longer verifies.
  ASSERT_EQ(stav->post("request", {{"path", orvRoot}}).status, 200);
  // Moving the manifest alone is enough for the folder to stop counting as an install.
  fs::rename(fsPath(joinPath(stavRoot, "release-manifest.json")), fsPath(joinPath(stavRoot, "manifest.away")));
  EXPECT_EQ(text(obj(orv->post("accept"))["error"]), "The Stavrix+ that asked to connect is no longer in " + stavRoot + ".");
  fs::rename(fsPath(joinPath(stavRoot, "manifest.away")), fsPath(joinPath(stavRoot, "release-manifest.json")));
  // The failed accept left the request in place, so this one succeeds without a new request.
  EXPECT_EQ(orv->post("accept").status, 200);
}

TEST_F(Link, ChangedInstallsPauseTheLink) {
  ASSERT_NO_FATAL_FAILURE(start());
  pair();
  ASSERT_EQ(stav->post("put", {{"name", "a"}, {"data", 1}}).status, 200);
  replaceFile(joinPath(orvRoot, "js/brand.js"), "changed");
  // A new Stavrix+ server checks the changed Orvella+ afresh.
  stav.reset();
  stav = std::make_unique<LinkServer>(stavRoot, dir.file("home-s"), "stavrixplus");
  ASSERT_EQ(stav->waitChecked(), "verified");
  HttpResult r = stav->post("get", {{"name", "a"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(text(obj(r)["error"]), "The other app's folder could not be verified as a genuine signed build - the link is paused.");
  // Its own install changed, a server refuses every route but status, find and pick.
  orv.reset();
  orv = std::make_unique<LinkServer>(orvRoot, dir.file("home-o"), "orvellaplus");
  ASSERT_EQ(orv->waitChecked(), "unverified");
  // Sent without a name or label, so the expected text also shows that the install check comes
  // before any complaint about the arguments.
  for (const char* route : {"decline", "accept", "disconnect", "put", "get", "list", "secret", "other"}) {
    r = orv->post(route);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(text(obj(r)["error"]), kOwnUnverified) << route;
  }
  EXPECT_EQ(orv->post("status").status, 200);
  // The link is paused, not undone: the key outlives even the refused disconnect.
  EXPECT_TRUE(fileExists(joinPath(orvRoot, "install/link-key.json")));
}

TEST_F(Link, ItemsAcrossServers) {
  ASSERT_NO_FATAL_FAILURE(start());
  pair();
  std::string data = R"({"qty":12,"price":1.50,"note":"<ok>"})";
  ASSERT_EQ(stav->raw("put", R"({"name":"stock-a","data":)" + data + "}").body, R"({"ok":true})");
  // "from" names the product that wrote the item, not the one answering.
  EXPECT_EQ(orv->post("get", {{"name", "stock-a"}}).body,
            R"({"data":{"qty":12,"price":1.50,"note":"\u003cok\u003e"},"from":"stavrixplus","ok":true,"v":1})");
  EXPECT_EQ(fileMode(linkFile("stock-a.bin")), 0600u);
  ASSERT_EQ(orv->post("put", {{"name", "usage-1"}, {"data", 1}}).status, 200);
  // This name cannot be written twice, not even from the other side, whereas "race" in
  // ConcurrentPutsOverBothServers is overwritten freely.
  EXPECT_EQ(stav->post("put", {{"name", "usage-1"}, {"data", 2}}).body, R"({"error":"exists","ok":false})");
  EXPECT_EQ(stav->post("list").body, R"({"names":["stock-a","usage-1"],"ok":true})");
  EXPECT_EQ(orv->post("list", {{"prefix", "usage-"}}).body, R"({"names":["usage-1"],"ok":true})");
  // An absent item is a normal reply with "missing", not an error.
  EXPECT_EQ(orv->post("get", {{"name", "none"}}).body, R"({"missing":true,"ok":true})");
  std::string secret = text(obj(orv->post("secret", {{"label", "users"}}))["secret"]);
  // 32 bytes in base64: 11 groups of 4 characters, padding included.
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_EQ(text(obj(stav->post("secret", {{"label", "users"}}))["secret"]), secret);

  std::string good = *readFile(linkFile("stock-a.bin"));
  std::string flipped = good;
  // The first 12 bytes are the nonce, so byte 30 lies in the encrypted part. A single changed bit
  // must make the whole item fail.
  flipped[30] ^= 0x10;
  // "renamed" holds intact bytes, but the item's name is part of the authenticated data, so they
  // do not open under another name. "short" has 11 bytes, less than the 12-byte nonce, and is
  // turned away as damaged.
  struct Case {
    std::string name, bytes;
    std::string error;
  } cases[] = {
      {"flipped", flipped, kItemFailed},
      {"renamed", good, kItemFailed},
      {"short", good.substr(0, 11), "damaged link file"},
  };
  for (const auto& c : cases) {
    replaceFile(linkFile(c.name + ".bin"), c.bytes);
    HttpResult r = stav->post("get", {{"name", c.name}});
    EXPECT_EQ(r.status, 422) << c.name;
    EXPECT_EQ(text(obj(r)["error"]), c.error) << c.name;
  }
  // After a new pairing the old items no longer open, and the secret changes.
  pair();
  // The file is still in the folder, so the answer is a failed check under the new key and not
  // "missing".
  HttpResult r = orv->post("get", {{"name", "stock-a"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(text(obj(r)["error"]), kItemFailed);
  EXPECT_NE(text(obj(orv->post("secret", {{"label", "users"}}))["secret"]), secret);
  r = orv->post("nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not found");
}

TEST_F(Link, PythonReadsAndWritesTheSameItems) {
  ASSERT_NO_FATAL_FAILURE(start());
  pair();
  ASSERT_EQ(orv->raw("put", R"({"name":"from-server","data":[1,"two",{"x":3.0}]})").status, 200);
  // File layout: a 12-byte nonce, then the AES-GCM ciphertext with its tag. The associated data is
  // a fixed prefix followed by the item name. decrypt raises if the key, the name or a byte is
  // wrong, and the exit code is then not 0.
  const char* open = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, path, name = base64.b64decode(sys.argv[1]), sys.argv[2], sys.argv[3]
blob = open(path, 'rb').read()
sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], b'kelvaro-link-item' + name.encode()).decode())
)";
  // The key comes from the Stavrix+ side though Orvella+ wrote the item, so this also shows that
  // both hold the same key.
  ProcResult p = python(open, {stavKey(), linkFile("from-server.bin"), "from-server"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  // The stored record has its own key order, v, from, data, unlike the sorted reply of "get".
  EXPECT_EQ(p.out, R"({"v":1,"from":"orvellaplus","data":[1,"two",{"x":3.0}]})");

  // Takes a fresh random nonce, since AES-GCM must not use one twice with the same key. The server
  // accepts "python" as the writer and passes it on in "from".
  const char* seal = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, path, name = base64.b64decode(sys.argv[1]), sys.argv[2], sys.argv[3]
nonce = os.urandom(12)
record = b'{"v":1,"from":"python","data":{"sealed":"by python"}}'
open(path, 'wb').write(nonce + AESGCM(key).encrypt(nonce, record, b'kelvaro-link-item' + name.encode()))
)";
  p = python(seal, {stavKey(), linkFile("from-python.bin"), "from-python"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  EXPECT_EQ(stav->post("get", {{"name", "from-python"}}).body,
            R"({"data":{"sealed":"by python"},"from":"python","ok":true,"v":1})");

  // The secret is an HMAC-SHA256 with the link key over a fixed prefix and the label, in base64.
  // Both servers can thus work it out for themselves, and a new pairing changes it.
  const char* derive = R"(
import base64, hashlib, hmac, sys
key = base64.b64decode(sys.argv[1])
sys.stdout.write(base64.b64encode(hmac.new(key, b'kelvaro-link-page-secret' + sys.argv[2].encode(), hashlib.sha256).digest()).decode())
)";
  p = python(derive, {stavKey(), "users"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  EXPECT_EQ(text(obj(stav->post("secret", {{"label", "users"}}))["secret"]), p.out);
}

TEST_F(Link, ConcurrentPutsOverBothServers) {
  ASSERT_NO_FATAL_FAILURE(start());
  pair();
  // Per round, 12 threads write the same name, six through each server. The 200000-character pad
  // makes an item large enough for overlapping writes to show.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<HttpResult>> puts;
    for (int i = 0; i < 12; ++i)
      puts.push_back(std::async(std::launch::async, [&, i] {
        // i is captured by value because the loop goes on changing it while the threads run. Even
        // numbers go to Stavrix+, odd ones to Orvella+.
        LinkServer& side = i % 2 ? *orv : *stav;
        return side.post("put", {{"name", "race"}, {"data", json::object{{"put", i}, {"pad", std::string(200000, 'p')}}}});
      }));
    // get() waits for each put, so the read below comes after the last write. Which put wins is
    // left open; the item just has to be whole.
    for (auto& p : puts) EXPECT_EQ(p.get().body, R"({"ok":true})") << "round " << round;
    json::object got = obj(orv->post("get", {{"name", "race"}}));
    ASSERT_TRUE(got["data"].is_object()) << "round " << round;
    EXPECT_EQ(got["data"].as_object()["pad"].as_string().size(), 200000u);
  }
  // No temporary file may be left over from the 36 puts: just the item, the request and its lock
  // file.
  for (const auto& e : fs::directory_iterator(fsPath(joinPath(orvRoot, "install/link"))))
    EXPECT_TRUE(e.path().filename() == "race.bin" || e.path().filename() == "request.json" ||
                e.path().filename() == "request.lock")
        << e.path();
}

TEST_F(Link, NamedPipesHoldNothingUp) {
  // Another user's folder beside the app with its signed file list as a named pipe, and
  // pipes in the link folder: every request is answered.
  fs::create_directories(fsPath(dir.file("apps/planted")));
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here, so a server that simply opened it would hang.
  ASSERT_EQ(mkfifo(dir.file("apps/planted/release-manifest.json").c_str(), 0666), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  HttpResult r = stav->post("find");
  EXPECT_EQ(r.status, 200);
  // The planted folder is left out altogether, not listed as unverified.
  EXPECT_EQ(r.body, R"({"found":[{"root":")" + orvRoot + R"(","state":"verified","version":"1.0.0"}],"ok":true})");
  // No request has been sent yet, so the test makes the link folder itself before putting a pipe
  // in it.
  fs::create_directories(fsPath(linkFile("")));
  ASSERT_EQ(mkfifo(linkFile("request.json").c_str(), 0666), 0);
  EXPECT_EQ(orv->post("status").status, 200);
  // A pipe in place of the request file counts as no request.
  EXPECT_EQ(orv->post("accept").status, 404);
  // Removed so that pair() can have a real request file under this name.
  fs::remove(fsPath(linkFile("request.json")));
  pair();
  ASSERT_EQ(mkfifo(linkFile("pipe.bin").c_str(), 0666), 0);
  // The pipe has the file name of an item called "pipe", yet it is answered as if no such item
  // existed.
  EXPECT_EQ(stav->post("get", {{"name", "pipe"}}).body, R"({"missing":true,"ok":true})");
}
