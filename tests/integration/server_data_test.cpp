/*
 * Drives the server's /__data/ operations over HTTP: where the data folder is found, reading and
 * writing documents, blobs, notes, and the revision check that stops a save based on an old
 * document. Most tests call useDataFolder() first, since without a data folder nearly everything
 * is refused, then plant files through dir.write() and send requests through op(). The revision
 * tests put a document in vault.json, send a write with an X-Base-Revision header, and expect
 * either 200 with the file replaced or 409 with the stored revision handed back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {
class Data : public ServerTest {
 protected:
  // The extra headers are how the tests send X-Base-Revision. Without it a write is not checked.
  HttpResult op(const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    return pagePost("/__data/" + target, body, std::move(extra));
  }
  // Writes only the setting and does not create the folder. It works on a server that is already
  // running, as NoFolderUntilSetOrFound shows by calling it between two "info" requests.
  void useDataFolder() { dir.write("app/install/install.ini", "data=" + dir.file("store") + "\n"); }
  std::string store(const std::string& rel) { return dir.file("store/" + rel); }
};
}  // namespace

TEST_F(Data, NoFolderUntilSetOrFound) {
  EXPECT_EQ(op("info").body, R"({"auto":false,"ok":false,"path":""})");
  // A note needs no data folder.
  EXPECT_EQ(op("note", "hi").body, R"({"ok":true})");
  // The missing folder is reported before the operation is looked at, so even "nonsense" gets this
  // error. With a folder set, an unknown operation gets plain "Not found" instead.
  for (const char* o : {"read?name=vault.json", "blobs", "nonsense"}) {
    HttpResult r = op(o);
    EXPECT_EQ(r.status, 404) << o;
    EXPECT_EQ(r.body, R"({"error":"No data folder is set for this install","ok":false})") << o;
  }
  // An empty vault.json does not make app/data count as a data folder; with "{}" in it the folder
  // is found, and "auto" tells that it was found rather than set.
  dir.write("app/data/vault.json", "");
  EXPECT_EQ(op("info").body, R"({"auto":false,"ok":false,"path":""})");
  dir.write("app/data/vault.json", "{}");
  EXPECT_EQ(op("info").body, R"({"auto":true,"ok":true,"path":")" + dir.file("app/data") + "\"}");
  // The folder set in install.ini wins over the one found, though app/data still holds a document
  // and nothing has been stored in the new folder yet.
  useDataFolder();
  EXPECT_EQ(op("info").body, R"({"auto":false,"ok":true,"path":")" + dir.file("store") + "\"}");
}

TEST_F(Data, WriteReadStatAndModes) {
  useDataFolder();
  HttpResult w = op("write?name=vault.json", R"({"revision":1})");
  // ASSERT, because the reply is parsed and used without further checks below.
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = jsonParse(w.body);
  EXPECT_EQ(jint(v->as_object(), "size"), 14);
  EXPECT_GT(jint(v->as_object(), "mtime").value_or(0), 0);
  EXPECT_EQ(fileMode(dir.file("store")), 0700u);
  EXPECT_EQ(fileMode(store("vault.json")), 0600u);
  // A leftover .part file would mean the write did not finish by moving its temporary file into
  // place.
  EXPECT_FALSE(fileExists(store("vault.json.part")));

  HttpResult r = op("read?name=vault.json");
  EXPECT_EQ(r.body, R"({"revision":1})");
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["x-size"], "14");
  // The time in the header equals the one the write returned, so a client can tell that the file
  // is still the one it saved.
  EXPECT_EQ(r.headers["x-mtime"], std::to_string(*jint(v->as_object(), "mtime")));

  EXPECT_NE(op("stat?name=vault.json").body.find("\"exists\":true"), std::string::npos);
  EXPECT_EQ(op("stat?name=other.json").body, R"({"exists":false,"ok":true})");
  EXPECT_EQ(op("read?name=other.json").body, R"({"error":"Not found","ok":false})");
  EXPECT_EQ(op("read?name=other.json").status, 404);
  EXPECT_EQ(op("frobnicate").body, "Not found");
}

TEST_F(Data, NameRule) {
  useDataFolder();
  // 201 characters is the longest name accepted. The other cases show that a name may not begin
  // with "." or "_", nor hold ".." or a slash, while "-", "." and "_" are fine further in.
  std::string n201(201, 'a'), n202(202, 'a');
  struct Case {
    std::string name;
    int status;
  } cases[] = {{n201, 200}, {n202, 400}, {"a..b", 400}, {".x", 400}, {"", 400}, {"a/b", 400}, {"_x", 400}, {"A-1.b_c", 200}};
  for (const auto& c : cases) EXPECT_EQ(op("write?name=" + c.name, "x").status, c.status) << c.name;
  EXPECT_EQ(op("write", "x").body, R"({"error":"Bad name","ok":false})");
  // An invalid name is refused before the body is looked at.
  HttpResult big = rawHttp(server->port(), "POST /__data/write?name=.. HTTP/1.1\r\nHost: localhost:" +
                                               std::to_string(server->port()) + "\r\nOrigin: " + server->origin() +
                                               "\r\nX-Update-Token: " + token + "\r\nContent-Length: 600000000\r\n\r\n");
  // The declared length is also over the size limit, which gives 413 in LimitsAndNotes. Getting
  // 400 here shows that the name is checked first.
  EXPECT_EQ(big.status, 400);
}

TEST_F(Data, RevisionCheck) {
  useDataFolder();
  // The header is percent-decoded, with "+" as a space, and then compared with the stored revision
  // as a JSON value. Key order and 1 against 1.0 make no difference, but the string "2" is not the
  // number 2. 9007199254740993 is 2^53 + 1, which a double rounds to ...992, so those two cases
  // fail if numbers are compared as doubles. A revision that can't be read on either side is a
  // conflict.
  struct Case {
    std::string stored, header;
    int status;
  } cases[] = {
      {R"({"revision":{"a":1,"b":2},"savedAt":"t"})", "%7B%22b%22%3A2%2C%22a%22%3A1.0%7D", 200},
      {R"({"revision":2})", "%222%22", 409},
      {R"({"revision":2})", "2", 200},
      {R"({"revision":1e0})", "1", 200},
      {R"({"revision":9007199254740993})", "9007199254740992", 409},
      {R"({"revision":9007199254740993})", "9007199254740993", 200},
      {R"({"other":1})", "x", 409},
      {R"({"revision":"a b"})", "%22a+b%22", 200},
      {R"({"revision":3})", "%zz", 409},
      {"not json", "1", 409},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir.file("store"));
    dir.write("store/vault.json", c.stored);
    HttpResult r = op("write?name=vault.json", "{\"new\":1}", {{"X-Base-Revision", c.header}});
    EXPECT_EQ(r.status, c.status) << c.stored << " / " << c.header << " " << r.body;
    // After a refusal the stored document must be unchanged, byte for byte.
    EXPECT_EQ(readFile(store("vault.json")).value(), c.status == 200 ? "{\"new\":1}" : c.stored);
  }
  // A document without a revision still conflicts with any base sent, and the reply gives null for
  // the fields it lacks.
  dir.write("store/vault.json", R"({"x":1})");
  HttpResult conflict = op("write?name=vault.json", "{}", {{"X-Base-Revision", "5"}});
  EXPECT_EQ(conflict.body, R"({"error":"conflict","ok":false,"revision":null,"savedAt":null})");
  dir.write("store/vault.json", R"({"revision":4,"savedAt":"2025-01-01"})");
  conflict = op("write?name=vault.json", "{}", {{"X-Base-Revision", "5"}});
  EXPECT_EQ(conflict.body, R"({"error":"conflict","ok":false,"revision":4,"savedAt":"2025-01-01"})");
  EXPECT_EQ(op("write?name=vault.json", "{\"free\":1}").status, 200);  // no header: no check
}

TEST_F(Data, PrevCopy) {
  useDataFolder();
  EXPECT_EQ(op("write?name=vault.json&prev=1", "first").status, 200);
  // The first write has no older document to keep, so prev=1 makes no copy.
  EXPECT_FALSE(fileExists(store("vault.prev.json")));
  EXPECT_EQ(op("write?name=vault.json&prev=1", "second").status, 200);
  EXPECT_EQ(readFile(store("vault.prev.json")).value(), "first");
  EXPECT_EQ(op("write?name=vault.json", "third").status, 200);
  // Without prev=1 the copy is left alone: it still holds "first", although "second" was the
  // document just replaced.
  EXPECT_EQ(readFile(store("vault.prev.json")).value(), "first");
}

TEST_F(Data, Blobs) {
  useDataFolder();
  EXPECT_EQ(op("blobs").body, R"({"items":[],"ok":true})");
  // The length is given because the text begins with a zero byte, which would otherwise end it at
  // once. The blob must come back with all three bytes.
  EXPECT_EQ(op("blob-put?name=b.bin", std::string("\0\1\2", 3)).status, 200);
  EXPECT_EQ(op("blob-put?name=a", "A").status, 200);
  EXPECT_EQ(fileMode(store("blobs")), 0700u);
  dir.write("store/blobs/other.txt", "x");
  std::filesystem::create_directories(store("blobs/folder.bin"));
  // Neither the .txt file nor the folder is listed, although the folder's name ends in .bin.
  EXPECT_EQ(op("blobs").body, R"({"items":["a","b.bin"],"ok":true})");
  EXPECT_EQ(op("blob-get?name=b.bin").body, std::string("\0\1\2", 3));
  EXPECT_EQ(op("blob-delete?name=a").body, R"({"ok":true})");
  EXPECT_EQ(op("blob-delete?name=never").body, R"({"ok":true})");
  EXPECT_EQ(op("blob-get?name=a").status, 404);
  EXPECT_EQ(op("write?name=keep.json", "k").status, 200);
  EXPECT_EQ(op("write?name=vault.json", "v").status, 200);
  // Destroy removes vault.json and the whole blobs folder, including the planted files in it, but
  // keeps other documents such as keep.json.
  EXPECT_EQ(op("destroy").body, R"({"ok":true})");
  EXPECT_FALSE(fileExists(store("vault.json")));
  EXPECT_FALSE(dirExists(store("blobs")));
  EXPECT_TRUE(fileExists(store("keep.json")));
}

TEST_F(Data, LimitsAndNotes) {
  useDataFolder();
  std::string head = "POST /__data/write?name=big HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) +
                     "\r\nOrigin: " + server->origin() + "\r\nX-Update-Token: " + token + "\r\n";
  // One byte over 500 MiB (524288000), declared without a body, so the refusal rests on the
  // header.
  HttpResult declared = rawHttp(server->port(), head + "Content-Length: 524288001\r\n\r\n");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, R"({"error":"Too large","ok":false})");
  // A note that is too long still gets an ok reply, but it must not reach the log, as the last
  // check shows.
  EXPECT_EQ(op("note", std::string(5000, 'x')).body, R"({"ok":true})");
  EXPECT_EQ(op("note", "  saved\x01 invoice\x7f 12 \n").body, R"({"ok":true})");
  std::string log = readFile(server->stateDir() + "/server.log").value_or("");
  // Each control character became a space beside the space already there, hence the double spaces,
  // and the ends were trimmed. A line break left in a note would start a log line of its own.
  EXPECT_NE(log.find("] data: saved  invoice  12\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("xxxxx"), std::string::npos);
}

TEST_F(Data, FailedRenameKeepsTheOldFile) {
  useDataFolder();
  // A non-empty folder at the target makes every rename attempt fail.
  dir.write("store/blobs/stuck.bin/inside", "x");
  // The blob "stuck" is stored as stuck.bin, which is the folder planted above.
  HttpResult r = op("blob-put?name=stuck", "new");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(startsWith(jsonParse(r.body)->as_object().at("error").as_string().c_str(), "rename ")) << r.body;
  // The failed save has to remove its temporary file as well.
  for (const auto& e : std::filesystem::directory_iterator(store("blobs")))
    EXPECT_FALSE(endsWith(e.path().string(), ".part")) << e.path();
  EXPECT_TRUE(fileExists(store("blobs/stuck.bin/inside")));
}

// Whatever a stored document holds below its top level, its revision stays readable: the
// next save with the right base passes, one with an old base gets the conflict.
TEST_F(Data, RevisionReadableWhateverTheDocumentHoldsBelow) {
  useDataFolder();
  // The second value is nested 100000 deep, enough to exhaust the stack of a reader that calls
  // itself for each level.
  std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
  std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* kind;
    std::string value;
  } cases[] = {
      {"nested 40 deep", deep},
      {"nested 100000 deep", deeper},
      {"lone surrogate", R"("cut \ud800")"},
      {"beyond the double range", "1e400"},
      {"not UTF-8", "\"\xff\xfe bytes\""},
      {"very long number", std::string(5000, '7')},
      {"huge exponent", "1e99999999999999999999999"},
      {"escaped control characters", R"("\u0000\u001f")"},
      {"repeated keys", R"({"a":1,"a":2})"},
  };
  for (const auto& c : cases) {
    // The value stands once before the revision, so the reader must get past it to reach the
    // revision, and once after it and one level deeper.
    for (const std::string& doc : {"{\"below\":" + c.value + ",\"revision\":7,\"savedAt\":\"t\"}",
                                   "{\"revision\":7,\"savedAt\":\"t\",\"below\":{\"x\":" + c.value + "}}"}) {
      std::filesystem::create_directories(dir.file("store"));
      dir.write("store/vault.json", doc);
      HttpResult old = op("write?name=vault.json", "{}", {{"X-Base-Revision", "6"}});
      EXPECT_EQ(old.status, 409) << c.kind;
      EXPECT_EQ(old.body, R"({"error":"conflict","ok":false,"revision":7,"savedAt":"t"})") << c.kind;
      // This write replaces the document, so each round has to store its own again. The old base
      // goes first because a refused write leaves the document in place for this one.
      EXPECT_EQ(op("write?name=vault.json", "{\"next\":8}", {{"X-Base-Revision", "7"}}).status, 200) << c.kind;
    }
  }
}

// Revisions the strict reader refuses still compare as values, not as texts.
TEST_F(Data, RevisionsCompareAsValuesWhateverTheyHold) {
  useDataFolder();
  // The first pair differs in spacing, key order and the case of "e" and of the hex digits, yet is
  // equal. Two different lone surrogates must stay different, so they may not both turn into the
  // same replacement character. Of repeated keys the last one counts, and an escaped letter equals
  // its UTF-8 bytes.
  struct Case {
    std::string stored, header;
    int status;
  } cases[] = {
      {R"({"s":"\ud800","n":1e400})", R"({ "n" : 1E400 , "s" : "\uD800" })", 200},
      {R"({"s":"\ud800"})", R"({"s":"\ud801"})", 409},
      {"[" + std::string(50, '[') + "1" + std::string(50, ']') + "]", std::string(51, '[') + "1.0" + std::string(51, ']'), 200},
      {R"({"a":1,"a":2})", R"({"a":2})", 200},
      {R"("\u00e9")", "\"\xc3\xa9\"", 200},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir.file("store"));
    dir.write("store/vault.json", "{\"revision\":" + c.stored + "}");
    std::string header;
    // Each byte is percent-encoded so that quotes, spaces and bytes above 127 pass through the
    // header unchanged. The type must be unsigned: 0xC3 as a negative char would print as FFFFFFC3
    // and be cut to "%FF". The buffer holds "%C3" and the closing zero.
    for (unsigned char ch : c.header) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      header += buf;
    }
    HttpResult r = op("write?name=vault.json", "{}", {{"X-Base-Revision", header}});
    EXPECT_EQ(r.status, c.status) << c.stored << " / " << c.header << " " << r.body;
  }
}

// The conflict reply hands back the stored values as they are written there, as valid JSON.
TEST_F(Data, ConflictReplyCarriesTheStoredTexts) {
  useDataFolder();
  // Field names match in any case. Spaces between tokens are dropped, but numbers keep their
  // spelling, such as 1e0 and 2.50. The characters <, > and & come back as escapes, and a byte
  // that is not UTF-8 becomes U+FFFD. In the last case the document breaks off after both fields,
  // and they are still reported.
  struct Case {
    std::string stored, revision, savedAt;
  } cases[] = {
      {R"({"revision":1e0,"savedAt":"2025-01-01T00:00:00.000Z"})", "1e0", R"("2025-01-01T00:00:00.000Z")"},
      {R"({ "Revision" : [ 1 , 2.50 ] , "SAVEDAT" : null })", "[1,2.50]", "null"},
      {R"({"revision":"<b>&","savedAt":"\ud800"})", R"("\u003cb\u003e\u0026")", R"("\ud800")"},
      {"{\"revision\":\"\xff\",\"savedAt\":5}", "\"\xef\xbf\xbd\"", "5"},
      {R"({"revision":3,"savedAt":"t", broken)", "3", R"("t")"},
  };
  for (const auto& c : cases) {
    dir.write("store/vault.json", c.stored);
    HttpResult r = op("write?name=vault.json", "{}", {{"X-Base-Revision", "99"}});
    EXPECT_EQ(r.status, 409) << c.stored;
    EXPECT_EQ(r.body, R"({"error":"conflict","ok":false,"revision":)" + c.revision + R"(,"savedAt":)" + c.savedAt + "}")
        << c.stored;
  }
}

// One badly escaped query parameter spoils only itself.
TEST_F(Data, QueryParametersAreReadOneByOne) {
  useDataFolder();
  dir.write("store/vault.json", "doc");
  // The broken parts stand both before and after the name. "%2E" is decoded to a dot, and of two
  // names the first one counts.
  for (const char* q : {"x={&name=vault.json", "name=vault.json&y=|", "%&name=vault.json", "name=vault.json&z=%",
                        "a=%zz&name=vault%2Ejson", "name=vault.json&name=other"}) {
    HttpResult r = op(std::string("read?") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, "doc") << q;
  }
  // The name is then "vault.json%", which the name rule refuses; a name that was merely absent
  // from the folder would give 404.
  EXPECT_EQ(op("read?name=vault.json%").status, 400);  // a lone "%" stays in its own value
}
