/*
 * Asks a running server process for static files over HTTP and compares status, content type and
 * body, then posts uploads under /__brand/ and looks at the files they leave. The suite shares one
 * app folder and one server through static pointers, so what one test writes is seen by the next.
 * The upload test ends with a reset that removes install/assets/custom-name.txt, which the content
 * type test needs, so the tests rely on running in their declared order.
 */
#include <gtest/gtest.h>

#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"

namespace {
// The eight signature bytes that open a PNG file, then filler that makes no real image: 12 bytes
// in all.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

class Static : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    makeAppFolder(*dir);
    // Files behind the refusal rules are really there, so their 404 comes from a rule and not from
    // absence. backupsx/y and sub/x.exe are near misses that must still be served.
    for (const char* f : {"data/vault.json", "js/data/x.js", "Data/x", "launcher/bin/x", "backups/update-status.json",
                          "backups/update.log", "install/install.ini", "install/link-key.json",
                          "install/link/request.json", ".hidden", "js/.cache/x", "Start OrvellaPlus.exe", "x.app/y",
                          "backupsx/y", "install/brand-config.js", "install/no-shortcuts.txt", "sub/x.exe",
                          "IMAGE.PNG", "noext", "file.xyz", "install/assets/custom-name.txt", "a+b.txt",
                          "LAUNCHER/x", "BACKUPS/y", "Install/Install.INI", "INSTALL/LINK/z", "sub/X.APP/y", "TOP.EXE"})
      dir->write(std::string("app/") + f, std::string("content of ") + f);
    dir->write("app/defaults/icon-192.png", kPng + "standard");
    dir->write("app/defaults/icon-512.png", kPng + "standard512");
    server = new ServerProcess(dir->file("app"), dir->file("home"), freeLoopbackPort());
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  static HttpResult get(const std::string& path) { return http(server->port(), "GET", path); }
  static TempDir* dir;
  static ServerProcess* server;
};
TempDir* Static::dir;
ServerProcess* Static::server;
}  // namespace

// A refused path gets the same answer as /missing, so a client cannot tell that the file exists.
// %2e decodes to a dot and %5C to a backslash; %zz and %2 are not valid escapes.
TEST_F(Static, Refused) {
  for (const char* p : {"/data/vault.json", "/js/data/x.js", "/Data/x", "/launcher/bin/x", "/backups/update-status.json",
                        "/install/install.ini", "/install/link-key.json", "/install/link/request.json", "/.hidden",
                        "/js/.cache/x", "/js/../index.html", "/%2e%2e/x", "/Start%20OrvellaPlus.exe", "/x.app/y",
                        "/index.html%00", "/js/", "/js", "/missing", "/%zz", "/%2", "/%2Fetc/passwd",
                        // other spellings of refused paths
                        "/install/install.ini/", "/install//link-key.json", "/%5Cbackups/update.log",
                        "/Start%20OrvellaPlus.exe/", "//install/install.ini", "/install/./install.ini",
                        "/js/%2e%2e/%2e%2e/etc/passwd",
                        // every rule in other letter cases
                        "/LAUNCHER/x", "/BACKUPS/y", "/Install/Install.INI", "/INSTALL/LINK/z", "/sub/X.APP/y",
                        "/TOP.EXE"}) {
    HttpResult r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "Not found") << p;
    EXPECT_EQ(r.headers["content-type"], "text/plain") << p;
  }
}

TEST_F(Static, ServedWithTypes) {
  // A null body leaves the content unchecked. The rows show that the case of an extension does not
  // matter for the type, that an unknown or absent extension falls back to
  // application/octet-stream, and that the query after ? plays no part in finding the file.
  struct Case {
    const char *path, *type, *body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", nullptr},
      {"/js/app.js", "text/javascript; charset=utf-8", "// app\n"},
      {"/backupsx/y", "application/octet-stream", "content of backupsx/y"},
      {"/install/brand-config.js", "text/javascript; charset=utf-8", "content of install/brand-config.js"},
      {"/install/no-shortcuts.txt", "text/plain; charset=utf-8", "content of install/no-shortcuts.txt"},
      {"/install/assets/custom-name.txt", "text/plain; charset=utf-8", "content of install/assets/custom-name.txt"},
      {"/sub/x.exe", "application/octet-stream", "content of sub/x.exe"},
      {"/IMAGE.PNG", "image/png", "content of IMAGE.PNG"},
      {"/noext", "application/octet-stream", "content of noext"},
      {"/file.xyz", "application/octet-stream", "content of file.xyz"},
      {"/a+b.txt", "text/plain; charset=utf-8", "content of a+b.txt"},
      {"/defaults/alive.txt?probe", "text/plain; charset=utf-8", "OrvellaPlus\n"},
  };
  for (const auto& c : cases) {
    HttpResult r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

TEST_F(Static, CustomIconsReplaceTheStandardOnes) {
  EXPECT_EQ(get("/defaults/icon-192.png").body, kPng + "standard");
  // The standard icon was already fetched once, so the new bytes also show that the server looks
  // for custom files again on a later request.
  dir->write("app/install/assets/custom-192.png", kPng + "custom192");
  dir->write("app/install/assets/custom-512.png", kPng + "custom512");
  EXPECT_EQ(get("/defaults/icon-192.png").body, kPng + "custom192");
  EXPECT_EQ(get("/install/assets/icon-512-maskable.png").body, kPng + "custom512");
  EXPECT_EQ(get("/defaults/icon-512.png").headers["content-type"], "image/png");
  std::remove(dir->file("app/install/assets/custom-192.png").c_str());
  std::remove(dir->file("app/install/assets/custom-512.png").c_str());
}

TEST_F(Static, BrandUploads) {
  std::string port = std::to_string(server->port());
  auto post = [&](const std::string& name, const std::string& body) {
    return http(server->port(), "POST", "/__brand/" + name, {{"Origin", "http://localhost:" + port}, {"X-App-Brand", "1"}},
                body)
        .body;
  };
  std::string assets = dir->file("app/install/assets") + "/";
  EXPECT_EQ(post("custom-32.png", kPng), "saved");
  EXPECT_EQ(readFile(assets + "custom-32.png").value(), kPng);
  // The explicit length keeps the zero bytes in the string. These seven bytes are accepted, while
  // the first six alone are refused below.
  EXPECT_EQ(post("custom.ico", std::string("\0\0\1\0\1\0\x10", 7)), "saved");
  // UTF-16LE text: a two-byte order mark and four characters of two bytes make 10. The literal is
  // split after \xFE because the A would otherwise be read as another hex digit.
  std::string acme = std::string("\xFF\xFE" "A\0c\0m\0e\0", 10);
  EXPECT_EQ(post("custom-name.txt", acme), "saved");
  EXPECT_EQ(readFile(assets + "custom-name.txt").value(), acme);
  EXPECT_EQ(post("custom-name.txt", "\xFF\xFE"), "saved");
  // The oversized image is 1572865 bytes in all, one more than 1.5 MiB. Names are matched with
  // their case, so Custom-32.png is refused. The last three texts are an odd three bytes, a slash
  // and a line feed in UTF-16LE.
  struct Bad {
    std::string name, body;
  } bad[] = {
      {"custom-32.png", ""},
      {"custom-32.png", "GIF89a"},
      {"custom-32.png", kPng + std::string(1572865 - kPng.size(), 'x')},
      {"other.png", kPng},
      {"Custom-32.png", kPng},
      {"custom.ico", std::string("\0\0\1\0\1\0", 6)},
      {"custom-name.txt", std::string(201, 'a')},
      {"custom-name.txt", std::string("A\0B", 3)},
      {"custom-name.txt", std::string("a\0/\0", 4)},
      {"custom-name.txt", std::string("a\0\n\0", 4)},
  };
  for (const auto& b : bad) EXPECT_EQ(post(b.name, b.body), "Not saved") << b.name << " " << b.body.size();
  EXPECT_EQ(readFile(assets + "custom-32.png").value(), kPng);  // refused uploads keep the old file
  // Reset removes the custom files, and the second one below still answers saved with those files
  // gone.
  EXPECT_EQ(post("reset", ""), "saved");
  for (const char* f : {"custom.ico", "custom-32.png", "custom-name.txt"}) EXPECT_FALSE(fileExists(assets + f)) << f;
  EXPECT_EQ(post("reset", ""), "saved");
}

// A file cannot be renamed over a folder, so the upload fails at that step although BrandUploads
// gets the same body saved as custom-32.png.
TEST_F(Static, FailedBrandRenameIsNotSaved) {
  // A folder in the way of the final rename.
  dir->write("app/install/assets/custom-180.png/blocker", "x");
  std::string port = std::to_string(server->port());
  HttpResult r = http(server->port(), "POST", "/__brand/custom-180.png",
                      {{"Origin", "http://localhost:" + port}, {"X-App-Brand", "1"}}, kPng);
  EXPECT_EQ(r.body, "Not saved");
  std::remove(dir->file("app/install/assets/custom-180.png/blocker").c_str());
}
