/*
 * Runs real servers on free loopback ports and checks over HTTP whom they answer, whom they refuse
 * and which headers go with the reply. The Gate tests share one server, started once for the
 * suite, and its folder, process and update token are kept in static members; a test that leaves a
 * file or a heartbeat behind can therefore change what another one sees. Table rows become
 * requests through a common helper, while tests that need an exact or malformed head write the
 * bytes themselves. The log and cache tests use servers of their own, because their results depend
 * on what the server has answered before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "server/instance.hpp"
#include "support/http.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {
// Which Origin header a row sends. okOrigin is the server's own localhost address with its port;
// otherLoopback is a loopback address with a port that is not the server's; noOrigin sends no
// header at all.
enum Origin { noOrigin, okOrigin, foreignOrigin, otherLoopback };

// One request and the reply it must get. The three flags each add a header, and a false flag
// leaves that header out: token sends the valid update token, crossSite the browser's mark for a
// request from another site.
struct GateCase {
  const char* method;
  const char* target;
  Origin origin;
  bool brand, token, crossSite;
  int status;
  const char* body;  // expected body start ("" = not checked)
};

class Gate : public ::testing::Test {
 protected:
  // Runs once for the suite. The folder must be filled before the server starts on it, and the
  // token can be asked for only once the server is up.
  static void SetUpTestSuite() {
    dir = new TempDir;
    makeAppFolder(*dir);
    server = new ServerProcess(dir->file("app"), dir->file("home"), freeLoopbackPort());
    ASSERT_TRUE(server->up());
    token = server->updateToken();
  }
  // The server goes first, while the folder it serves still exists.
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  // Turns a row into a request without a body. That is why a row that passes the gate may still
  // end in an error from the route itself, such as the upload's "not a zip file".
  static HttpResult ask(const GateCase& c) {
    std::vector<std::pair<std::string, std::string>> h;
    std::string port = std::to_string(server->port());
    if (c.origin == okOrigin) h.emplace_back("Origin", "http://localhost:" + port);
    if (c.origin == foreignOrigin) h.emplace_back("Origin", "http://evil.example");
    if (c.origin == otherLoopback) h.emplace_back("Origin", "http://127.0.0.1:9");
    if (c.brand) h.emplace_back("X-App-Brand", "1");
    if (c.token) h.emplace_back("X-Update-Token", token);
    if (c.crossSite) h.emplace_back("Sec-Fetch-Site", "cross-site");
    return http(server->port(), c.method, c.target, h);
  }
  // gtest builds a new fixture object for each test, so what the tests share has to be static.
  static TempDir* dir;
  static ServerProcess* server;
  static std::string token;
};
TempDir* Gate::dir;
ServerProcess* Gate::server;
std::string Gate::token;

// The JSON routes refuse with this body, compared as exact text; page reads, brand uploads and the
// shutdown route answer a plain "Forbidden" instead.
constexpr const char* kRefusal = R"({"error":"Not allowed (reload the app and try again).","ok":false})";
}  // namespace

// A row proves that the gate let a request through by expecting the route's own answer: a
// cross-site upload with origin and token gets 400 for its missing zip, not 403. The "beatAgo" row
// expects -1, which holds only while the shared server has had no heartbeat, so HeartbeatCounts
// must not run before this test; the beat sent here is refused and does not count.
TEST_F(Gate, RouteTable) {
  // For the backup list the gate comes before the method: GET without a token gives 403, with one
  // 404. The data route refuses GET even with a valid token.
  const GateCase cases[] = {
      // page reads: brand header, origin absent or allowed, not cross-site
      {"GET", "/__update/info", noOrigin, true, false, false, 200, "{\"desktop\":true"},
      {"GET", "/__update/info", okOrigin, true, false, false, 200, "{\"desktop\":true"},
      {"GET", "/__update/info", noOrigin, false, false, false, 403, "Forbidden"},
      {"GET", "/__update/info", foreignOrigin, true, false, false, 403, "Forbidden"},
      {"GET", "/__update/info", noOrigin, true, false, true, 403, "Forbidden"},
      {"POST", "/__update/info", noOrigin, true, false, false, 403, "Forbidden"},
      {"GET", "/__instance/info", noOrigin, true, false, false, 200, "{\"beatAgo\":-1,\"ok\":true"},
      {"GET", "/__instance/beat", okOrigin, true, false, true, 403, "Forbidden"},
      {"GET", "/__instance/x", noOrigin, true, false, false, 404, "Not found"},
      {"GET", "/__open/next", noOrigin, true, false, false, 200, "{\"hash\":\"\",\"ok\":true,\"seq\":"},
      {"GET", "/__open/next", noOrigin, false, false, false, 403, "Forbidden"},
      // page writes: allowed origin, update token, not cross-site
      {"POST", "/__data/info", okOrigin, false, true, false, 200, "{\"auto\":false,\"ok\":false"},
      {"POST", "/__data/info", noOrigin, false, true, false, 403, kRefusal},
      {"POST", "/__data/info", okOrigin, false, false, false, 403, kRefusal},
      {"POST", "/__data/info", okOrigin, false, true, true, 403, kRefusal},
      {"GET", "/__data/info", okOrigin, false, true, false, 403, kRefusal},
      {"POST", "/__backup/list", okOrigin, false, true, false, 200, "{\"folder\":"},
      {"GET", "/__backup/list", okOrigin, false, true, false, 404, "Not found"},
      {"GET", "/__backup/list", okOrigin, false, false, false, 403, kRefusal},
      {"POST", "/__integrity/check", okOrigin, false, true, false, 200, "{\"ok\":true,\"result\":{\"state\":"},
      {"POST", "/__integrity/check", okOrigin, true, false, false, 403, kRefusal},
      {"POST", "/__shortcut/status", okOrigin, false, true, false, 200, R"({"ok":true,"platform":"linux","items":[]})"},
      {"POST", "/__shortcut/x", okOrigin, false, true, false, 405, "Method not allowed"},
      {"POST", "/__link/status", okOrigin, false, true, false, 200, "{\"connected\":false,\"ok\":true"},
      {"POST", "/__link/status", foreignOrigin, false, true, false, 403, kRefusal},
      {"POST", "/__mail/send", okOrigin, false, true, false, 200, "{\"error\":\"Bad email data.\""},
      {"POST", "/__mail/send", okOrigin, false, true, true, 403, kRefusal},
      {"POST", "/__update/upload", okOrigin, false, true, true, 400, "{\"error\":\"This file is not a zip file.\""},  // no cross-site test
      {"POST", "/__update/upload", okOrigin, true, false, false, 403, kRefusal},
      // brand uploads: allowed origin and brand header; cross-site is not looked at
      {"POST", "/__brand/custom-32.png", okOrigin, true, false, true, 400, "Not saved"},
      {"POST", "/__brand/custom-32.png", okOrigin, false, false, false, 403, "Forbidden"},
      {"POST", "/__brand/reset", noOrigin, true, false, false, 403, "Forbidden"},
      // page hand-off: any loopback origin, never none
      {"POST", "/__open/item", otherLoopback, false, false, true, 400, "{\"error\":\"bad page\""},
      {"POST", "/__open/item", noOrigin, false, false, false, 403, kRefusal},
      {"POST", "/__open/item", foreignOrigin, false, false, false, 403, kRefusal},
      {"GET", "/__open/item", okOrigin, false, false, false, 403, kRefusal},
      // the shutdown route wants its own token
      {"POST", "/__shutdown", okOrigin, true, true, false, 403, "Forbidden"},
      // static files and the methods they allow
      {"GET", "/__open/other", noOrigin, false, false, false, 404, "Not found"},
      {"POST", "/__open/other", noOrigin, false, false, false, 405, "Method not allowed"},
      {"POST", "/index.html", okOrigin, true, true, false, 405, "Method not allowed"},
      {"OPTIONS", "/index.html", noOrigin, false, false, false, 405, "Method not allowed"},
      {"GET", "/index.html", foreignOrigin, false, false, true, 200, "<!doctype html>"},
  };
  for (const auto& c : cases) {
    HttpResult r = ask(c);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body is a prefix of any text, so such a row checks the status and headers
    // alone.
    EXPECT_TRUE(startsWith(r.body, c.body)) << r.body;
    // These headers are asked of refusals and errors too, not just of successful replies.
    EXPECT_EQ(r.headers["x-app-brand"], "1");
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD");
    }
  }
}

// No reply may be shown inside another site's page: the pages, files, JSON answers, the
// gate's refusals and the transport's own alike.
TEST_F(Gate, EveryReplyRefusesToBeFramed) {
  const std::string port = std::to_string(server->port());
  // Each fragment ends its last header line, so a row adds the blank line that closes the head.
  // The two hosts matter because the move page is served on localhost and the take page on the
  // named host.
  const std::string local = "Host: localhost:" + port + "\r\n", named = "Host: orvellaplus.localhost:" + port + "\r\n";
  // Origin and brand header but no update token, so the data request built from this is refused
  // with JSON.
  const std::string page = local + "Origin: http://localhost:" + port + "\r\nX-App-Brand: 1\r\n";
  // The last rows fail before any route is chosen: a target without its leading slash, a head of
  // over 70000 bytes, a chunk size "zz" that is not hexadecimal, and an HTTP version the server
  // does not speak. They are written as raw bytes so that they reach the server just as they
  // stand.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"app page", "GET / HTTP/1.1\r\n" + local + "\r\n", 200},
      {"static file", "GET /defaults/alive.txt HTTP/1.1\r\n" + local + "\r\n", 200},
      {"HEAD of a file", "HEAD /index.html HTTP/1.1\r\n" + local + "\r\n", 200},
      {"missing file", "GET /nothing.js HTTP/1.1\r\n" + local + "\r\n", 404},
      {"method not allowed", "PUT /index.html HTTP/1.1\r\n" + local + "Content-Length: 0\r\n\r\n", 405},
      {"move page", "GET /__addr/move HTTP/1.1\r\n" + local + "\r\n", 200},
      {"take page", "GET /__addr/take HTTP/1.1\r\n" + named + "\r\n", 200},
      {"move page on the name host", "GET /__addr/move HTTP/1.1\r\n" + named + "\r\n", 403},
      {"JSON", "GET /__update/info HTTP/1.1\r\n" + local + "X-App-Brand: 1\r\n\r\n", 200},
      {"JSON refusal", "POST /__data/info HTTP/1.1\r\n" + page + "Content-Length: 0\r\n\r\n", 403},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"malformed request", "GET index.html HTTP/1.1\r\n" + local + "\r\n", 400},
      {"head over its limit", "GET / HTTP/1.1\r\n" + local + "X-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"broken chunked body", "POST /__addr/mode HTTP/1.1\r\n" + page + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"another HTTP version", "GET / HTTP/2.0\r\n" + local + "\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is true for HEAD, whose reply may state a body length although no body
    // follows.
    HttpResult r = rawHttp(server->port(), c.request, startsWith(c.request, "HEAD"));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'");
    std::string head = toLower(r.raw.substr(0, r.raw.find("\r\n\r\n")));
    // First and last position are equal only if the name occurs once; that it occurs at all was
    // checked above. The raw head is searched because a look-up by name gives one value and would
    // not show a second policy. It is in lower case since header names may be written either way.
    EXPECT_EQ(head.find("content-security-policy:"), head.rfind("content-security-policy:")) << "one policy, not two";
  }
}

// A page of another site may send its own tab to the move pages (a navigation the browser
// marks cross-site): they are not served to it. The launcher's open is no site's ("none");
// the move page's hand-over to the take page crosses the two sites and names the move
// page's address as its referrer.
TEST_F(Gate, TheMovePagesRefuseAnotherSitesNavigation) {
  const std::string port = std::to_string(server->port());
  const std::string local = "localhost:" + port, named = "orvellaplus.localhost:" + port;
  const struct {
    const char* target;
    std::string host, site, referer;
    int status;
  } cases[] = {
      {"/__addr/move", local, "none", "", 200},
      {"/__addr/move", local, "same-origin", "http://" + local + "/", 200},
      {"/__addr/move", local, "cross-site", "", 403},
      {"/__addr/move", local, "cross-site", "http://evil.example/", 403},
      {"/__addr/move", "127.0.0.1:" + port, "cross-site", "", 403},
      {"/__addr/take", named, "cross-site", "http://" + local + "/", 200},
      {"/__addr/take", named, "cross-site", "http://127.0.0.1:" + port + "/__addr/move", 200},
      {"/__addr/take", named, "same-origin", "", 200},
      {"/__addr/take", named, "cross-site", "", 403},
      {"/__addr/take", named, "cross-site", "http://evil.example/", 403},
      {"/__addr/take", named, "cross-site", "http://" + local + ".evil.example/", 403},
      {"/__addr/take", named, "cross-site", "http://localhost:1/", 403},
      {"/__addr/take", named, "cross-site", "http://" + named + "/", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " on " + c.host + ", " + c.site + ", from " + c.referer);
    std::vector<std::pair<std::string, std::string>> h{{"Host", c.host}, {"Sec-Fetch-Site", c.site}};
    // An empty referer means the header is absent, not sent with an empty value.
    if (!c.referer.empty()) h.emplace_back("Referer", c.referer);
    HttpResult r = http(server->port(), "GET", c.target, h);
    EXPECT_EQ(r.status, c.status);
    // A served page is known by its first line, while a refusal must be exactly "Forbidden" and so
    // gives away nothing of the page.
    EXPECT_EQ(c.status == 200 ? startsWith(r.body, "<!doctype html>") : r.body == "Forbidden", true) << r.body;
  }
}

// The connection goes to the same loopback port each time and only the Host header differs, so the
// decision rests on that header alone.
TEST_F(Gate, HostMustBeOneOfTheFour) {
  std::string port = std::to_string(server->port());
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port,
                                                          "orvellaplus.localhost:" + port})
    EXPECT_EQ(http(server->port(), "GET", "/index.html", {{"Host", host}}).status, 200) << host;
  // The match is exact: capital letters, a missing port, another port, another product's name and
  // an empty host are each refused.
  for (const std::string& host : std::vector<std::string>{"LOCALHOST:" + port, "localhost", "localhost:1",
                                                          "stavrixplus.localhost:" + port, "evil.example:" + port, ""})
    EXPECT_EQ(http(server->port(), "GET", "/index.html", {{"Host", host}}).body, "Forbidden") << host;
}

// The JSON is compared as a whole, so a new field or a new launcher version has to be entered
// here. "status" is null only while no update status file lies in the shared folder. The limit of
// 41943040 bytes is 40 * 1024 * 1024.
TEST_F(Gate, UpdateInfoAndHead) {
  HttpResult info = http(server->port(), "GET", "/__update/info", {{"X-App-Brand", "1"}});
  EXPECT_EQ(info.headers["content-type"], "application/json");
  EXPECT_EQ(info.body, "{\"desktop\":true,\"elevated\":false,\"launcher\":\"native\",\"launcherVersion\":\"126\","
                       "\"maxBytes\":41943040,\"platform\":\"linux-amd64\",\"status\":null,\"token\":\"" +
                           token + "\",\"version\":\"1.2.3\"}");
  // HEAD must announce the length of the page as it would be sent, which is longer than the file
  // on disk.
  HttpResult head = http(server->port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  // The page as served: its script's address carries "&s=" and the 16 hex digits of this start.
  EXPECT_EQ(head.headers["content-length"], std::to_string(readFile(dir->file("app/index.html"))->size() + 19));
  EXPECT_EQ(head.body, "");
}

// Only the first "wait" in the query counts, so "?wait=0&wait=1" leaves no mark, and an odd
// character in another parameter does not hide it. The last case must be one that writes, because
// the time stamp is read from the file it leaves.
TEST_F(Gate, TabSeenOnlyForTheFirstWaitValue) {
  std::string seen = updatePlace(server->stateDir(), dir->file("app")) + "/tab-seen";
  struct Case {
    const char* query;
    bool written;
  } cases[] = {{"?wait=0", false}, {"?wait=0&wait=1", false}, {"?wait=1", true}, {"?x={&wait=1", true}};
  for (const auto& c : cases) {
    // Without this a file written by an earlier case would pass for the work of the present one.
    std::remove(seen.c_str());
    http(server->port(), "GET", std::string("/__update/info") + c.query, {{"X-App-Brand", "1"}});
    EXPECT_EQ(fileExists(seen), c.written) << c.query;
  }
  std::string stamp = readFile(seen).value_or("");
  // 19 characters with 'T' at index 10 fit the form YYYY-MM-DDThh:mm:ss.
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
}

// The file's JSON is parsed and written anew, which drops the byte order mark, the spaces and the
// line end. Text that does not parse, or that is no object, becomes null, so the reply around it
// stays valid JSON.
TEST_F(Gate, UpdateStatusIsHandedOnCompactly) {
  struct Case {
    std::string file, status;
  } cases[] = {
      {"\xEF\xBB\xBF  {\"ok\": true, \"to\": \"1.3\"}\n", "{\"ok\":true,\"to\":\"1.3\"}"},
      {"{broken", "null"},
      {"[1]", "null"},
  };
  for (const auto& c : cases) {
    // The file changes while the server runs and the next reply must show it, so the server may
    // not keep what it read earlier.
    dir->write("app/backups/update-status.json", c.file);
    HttpResult r = http(server->port(), "GET", "/__update/info", {{"X-App-Brand", "1"}});
    EXPECT_NE(r.body.find("\"status\":" + c.status + ","), std::string::npos) << r.body;
  }
  // The folder is shared: a file left here would put a status into the reply that
  // UpdateInfoAndHead compares in full.
  std::remove(dir->file("app/backups/update-status.json").c_str());
}

// After one beat "beatAgo" goes from the -1 of an unused server to a small number that is not
// negative. The pid and root show that the answer describes this process and this folder.
TEST_F(Gate, HeartbeatCounts) {
  http(server->port(), "GET", "/__instance/beat", {{"X-App-Brand", "1"}});
  HttpResult r = http(server->port(), "GET", "/__instance/info", {{"X-App-Brand", "1"}});
  auto v = jsonParse(r.body);
  ASSERT_TRUE(v);
  double ago = *jnumber(v->as_object(), "beatAgo");
  EXPECT_GE(ago, 0);
  EXPECT_LT(ago, 5);
  EXPECT_EQ(jint(v->as_object(), "pid"), server->pid());
  EXPECT_EQ(jstring(v->as_object(), "root"), dir->file("app"));
}

namespace {
// Gate's shared server refuses uploads in its route table too, and those lines would upset the
// count, so this test does not use it.
class RefusalLog : public ServerTest {};
}  // namespace

// A page that floods a route with refused requests cannot push the history out of the log:
// an identical refusal line is written at most once a second, with a count of those left out.
TEST_F(RefusalLog, IdenticalRefusalsAreWrittenOnceASecondWithACount) {
  const std::string line = "update upload refused: missing / wrong token or origin";
  // Wrong on both counts, with a foreign origin and no token; each call gives the same log line.
  auto refused = [&] {
    return http(server->port(), "POST", "/__update/upload", {{"Origin", "http://evil.example"}}, "x").status;
  };
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(refused(), 403);
  // The number of lines allowed grows with the time the burst took, so a slow machine does not
  // fail the test.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Longer than the one second in which repeats are held back, so the next refusal is written and
  // carries the outstanding count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(refused(), 403);  // writes the count of the last second
  std::string log = readFile(server->stateDir() + "/server.log").value_or("");
  // The bracket closes the log line's prefix. The count is an optional group, since a line with
  // nothing left out before it has no such ending.
  std::regex re("\\] " + line + "(?: \\((\\d+) more like this left out\\))?\n");
  long long written = 0, leftOut = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    ++written;
    if ((*it)[1].matched) leftOut += std::stoll((*it)[1].str());
  }
  // Each of the 300 + 1 refusals is either written or counted. If the burst fits into one second,
  // that is one line, then a second one reporting 299: 2 + 299 = 301.
  EXPECT_EQ(written + leftOut, 301) << log;
  // A burst of 2.5 s allows 2 + 2 + 1 = 5 lines, a tiny share of the 301 requests.
  EXPECT_LE(written, 2 + long(seconds) + 1) << log;
}

// Whatever held the port before this server may have left year-long copies of the app's
// files in the browser's cache: the first page of each address after a start, and every page
// the launcher opens (its URL carries a value of that open), tell the browser to drop its
// cached copies of the origin, never its storage. Other replies say nothing of it.
TEST(CacheClearing, TheFirstPageOfEachAddressAndEveryOpenedPageClearTheCache) {
  TempDir dir;
  makeAppFolder(dir);
  ServerProcess server(dir.file("app"), dir.file("home"), freeLoopbackPort());
  ASSERT_TRUE(server.up());
  const std::string port = std::to_string(server.port());
  const std::string local = "localhost:" + port, named = "orvellaplus.localhost:" + port;
  const struct {
    const char* target;
    std::string host;
    bool clears;
  } steps[] = {
      {"/defaults/alive.txt", local, false}, {"/js/app.js?v=1.2.3", local, false}, {"/", local, true},
      {"/", local, false},                   {"/index.html", local, false},        {"/?o=1a2b", local, true},
      {"/__addr/move", local, false},        {"/__addr/move?o=3c4d", local, true}, {"/__addr/take?s=x", named, true},
      {"/", named, false},                   {"/__addr/move", "127.0.0.1:" + port, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.target) + " on " + s.host);
    HttpResult r = http(server.port(), "GET", s.target, {{"Host", s.host}});
    EXPECT_EQ(r.status, 200);
    // "(none)" stands for a missing header, so that an empty one is not mistaken for it. The
    // quotation marks around cache belong to the header's value.
    EXPECT_EQ(r.headers.count("clear-site-data") ? r.headers["clear-site-data"] : "(none)",
              s.clears ? "\"cache\"" : "(none)");
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
  }
}

// The page's own scripts and style sheets are served at addresses of this start (a copy an
// earlier holder of the port left under the plain address stands in for none of them); other
// addresses stay as the page wrote them.
TEST(CacheClearing, APagesOwnScriptsAndStylesCarryAValueOfThisStart) {
  TempDir dir;
  makeAppFolder(dir);
  // The value joins an existing query with "&s=", otherwise starts one with "?s=", and goes before
  // a "#" part. The file ending counts in either case, with either kind of quote and with spaces
  // around the equals sign. Addresses with a host, pages, images and ".jsx" stay untouched.
  const struct {
    std::string written, served;  // "S" stands for the value of this start
  } refs[] = {
      {R"(<script src="js/app.js?v=1.2.3"></script>)", R"(<script src="js/app.js?v=1.2.3&s=S"></script>)"},
      {R"(<link rel="stylesheet" href='css/app.CSS'>)", R"(<link rel="stylesheet" href='css/app.CSS?s=S'>)"},
      {R"(<script SRC = "/js/brand.js#top"></script>)", R"(<script SRC = "/js/brand.js?s=S#top"></script>)"},
      {R"(<script src="https://cdn.example/x.js"></script>)", R"(<script src="https://cdn.example/x.js"></script>)"},
      {R"(<script src="//cdn.example/x.js"></script>)", R"(<script src="//cdn.example/x.js"></script>)"},
      {R"(<a href="help.html">help</a><img src="defaults/icon-192.png">)",
       R"(<a href="help.html">help</a><img src="defaults/icon-192.png">)"},
      {R"(<a href="js/x.jsx">x</a>)", R"(<a href="js/x.jsx">x</a>)"},
  };
  std::string written, served;
  for (const auto& r : refs) {
    written += r.written + "\n";
    served += r.served + "\n";
  }
  // The references go into one page, so the test also shows that changing one leaves its
  // neighbours as they were.
  dir.write("app/index.html", written);
  ServerProcess server(dir.file("app"), dir.file("home"), freeLoopbackPort());
  ASSERT_TRUE(server.up());
  HttpResult page = http(server.port(), "GET", "/");
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  // The value is different at each start, so it is taken from the page itself. The closing
  // quotation mark picks the first reference, the one that had a query already.
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("&s=([0-9a-f]{16})\""))) << page.body;
  // Replaces "=S" rather than "S", which also occurs in SRC and CSS.
  std::string expected = std::regex_replace(served, std::regex("=S"), "=" + m[1].str());
  EXPECT_EQ(page.body, expected);
  // The length must be that of the changed page; the file's own length would cut off the end.
  EXPECT_EQ(page.headers["content-length"], std::to_string(expected.size()));
  EXPECT_EQ(http(server.port(), "GET", "/index.html").body, expected) << "one value for the whole start";
  // The added value must not affect which file is found.
  EXPECT_EQ(http(server.port(), "GET", "/js/app.js?v=1.2.3&s=" + m[1].str()).body, "// app\n");
  // HEAD has to count the added characters just as GET does.
  HttpResult head = rawHttp(server.port(), "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n", true);
  EXPECT_EQ(head.headers["content-length"], std::to_string(expected.size()));
}
