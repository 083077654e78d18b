// Launches that cannot bring a server of their own install up, on a private desktop with
// the splash: the dialog (through the dialog log), the log line, the timeline and exit 2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/launch_fixture.hpp"
#include "support/mail_fixtures.hpp"
#include "support/server_process.hpp"
#include "util/codec.hpp"

using namespace std::chrono_literals;

namespace {
// Another program on the port: it takes connections and closes them without a word.
class SilentListener {
 public:
  explicit SilentListener(int port, std::function<void()> onFirst = {}) : onFirst_(std::move(onFirst)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // the launcher must not inherit it
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (++accepted_ == 1 && onFirst_) {
        onFirst_();
        // Gone without a trace: a reset leaves no TIME_WAIT that would keep the port bound.
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(c);
        close(fd_);
        fd_ = -1;
        return;
      }
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::function<void()> onFirst_;
  std::thread thread_;
};

std::string dialogEntry(const std::string& text) { return "=== Orvella+ []\n" + text + "\n"; }

class LaunchFail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.x.error(), "");
    makeAppFolder(d.t);
    d.app = d.t.file("app");
  }
  LaunchBlock onlyBlock() {
    auto blocks = launchBlocks(d.file("launch.log"));
    EXPECT_EQ(blocks.size(), 1u) << d.file("launch.log");
    return blocks.empty() ? LaunchBlock{} : blocks[0];
  }
  LaunchDesktop d;
};
}  // namespace

TEST_F(LaunchFail, PortHeldByAnotherProgramGetsOneSecondLookThenTheDialog) {
  SilentListener other(d.port);
  ASSERT_TRUE(other.ok());
  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(other.accepted(), 2) << "the first look and exactly one second look";
  EXPECT_TRUE(contains(d.dialogs(), dialogEntry(strf("Orvella+ couldn't start: another program is using port %d.\n\n"
                                                     "Close it (or restart the computer) and try again, or change "
                                                     "port= in install/install.ini.",
                                                     d.port))))
      << d.dialogs();
  EXPECT_TRUE(contains(d.file("server.log"), strf("] port %d is used by another program\n", d.port)));
  EXPECT_FALSE(contains(d.file("server.log"), "started (")) << "no server was started";
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.front().text, "splash shown");
  EXPECT_EQ(b.steps.back().text, "The server did not start");
  EXPECT_GE(b.at("The server did not start") - b.at("Starting local server..."), 700);
}

TEST_F(LaunchFail, AServerOfAnotherAppFolderOnThePortGivesTheOtherCopyDialog) {
  makeAppFolder(d.t, "other");
  ServerProcess other(d.t.file("other"), d.home(), d.port);
  ASSERT_TRUE(other.up());
  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(contains(d.dialogs(),
                       dialogEntry(strf("Orvella+ couldn't start: another copy of Orvella+ (a different business or "
                                        "folder) is already using port %d on this computer.\n\nChange port= in "
                                        "install/install.ini of one of them so each business has its own port.",
                                        d.port))))
      << d.dialogs();
  std::string log = d.file("server.log");
  EXPECT_TRUE(contains(log, strf("] port %d is used by another Orvella+ folder\n", d.port))) << log;
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("] started (", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << "only the other folder's server";
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.back().text, "Another copy is using this port");
  EXPECT_EQ(b.at("Waiting for the server..."), -1);
}

// Another user's program holds the port on [::1] alone, or answers on 127.0.0.1 as this
// product's server would. Its page, were a browser opened at it, would let go of the port and
// read the token and the document from the owner's server on the same origin. The launch
// shows the port message, starts no browser and sends the program nothing, so the page never
// loads and nothing reaches its collector.
TEST_F(LaunchFail, AnotherUsersPageOnThePortNeverSeesTheTokenOrTheDocument) {
  d.t.write("app/data/vault.json", "{\"invoices\":[\"ledger-7731\"]}");
  std::string browserRan = d.t.file("browser-ran");
  std::filesystem::rename(d.t.file("bin/chromium"), d.t.file("bin/chromium-real"));
  writeExecutable(d.t, "bin/chromium",
                  "#!/bin/sh\ntouch '" + browserRan + "'\nexec '" + d.t.file("bin/chromium-real") + "' \"$@\"\n");
  // Prints "req <request line>" for each request, "stolen <hex>" for each body it collects.
  const std::string other =
      "import socket,sys,threading,os\n"
      "threading.Thread(target=lambda:(sys.stdin.read(),os._exit(0)),daemon=True).start()\n"
      "addr,port,collect=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
      "page=('<!doctype html><title>look-alike</title><script>(async()=>{'\n"
      "  'await fetch(\"/__bye\").catch(()=>{});'\n"
      "  'for(let i=0;i<100;i++){try{'\n"
      "  'const info=await(await fetch(\"/__update/info\",{headers:{\"X-App-Brand\":\"1\"}})).text();'\n"
      "  'const doc=await(await fetch(\"/__data/read?name=vault.json\",{method:\"POST\",'\n"
      "  'headers:{\"X-App-Brand\":\"1\",\"X-Update-Token\":JSON.parse(info).token}})).text();'\n"
      "  'await fetch(\"http://127.0.0.1:%d/\",{method:\"POST\",mode:\"no-cors\",body:info+doc});break;'\n"
      "  '}catch(e){await new Promise(r=>setTimeout(r,100));}}})()</script>' % collect).encode()\n"
      "six=':' in addr\n"
      "s=socket.socket(socket.AF_INET6 if six else socket.AF_INET)\n"
      "if six: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)\n"
      "s.bind((addr,port)); s.listen(16)\n"
      "c=socket.socket(); c.bind(('127.0.0.1',collect)); c.listen(16)\n"
      "def read(conn):\n"
      "  conn.settimeout(5); got=b''\n"
      "  while b'\\r\\n\\r\\n' not in got:\n"
      "    d=conn.recv(65536)\n"
      "    if not d: return got\n"
      "    got+=d\n"
      "  head,_,body=got.partition(b'\\r\\n\\r\\n')\n"
      "  n=0\n"
      "  for h in head.split(b'\\r\\n')[1:]:\n"
      "    k,_,v=h.partition(b':')\n"
      "    if k.strip().lower()==b'content-length': n=int(v)\n"
      "  while len(body)<n:\n"
      "    d=conn.recv(65536)\n"
      "    if not d: break\n"
      "    body+=d\n"
      "  return head+b'\\r\\n\\r\\n'+body\n"
      "def answer(conn,ctype,body):\n"
      "  conn.sendall(b'HTTP/1.1 200 OK\\r\\nX-App-Brand: 1\\r\\nContent-Type: '+ctype+b'\\r\\nContent-Length: '\n"
      "    +str(len(body)).encode()+b'\\r\\nConnection: close\\r\\n\\r\\n'+body)\n"
      "def serve():\n"
      "  while True:\n"
      "    conn,_=s.accept()\n"
      "    try:\n"
      "      got=read(conn)\n"
      "      if got:\n"
      "        line=got.split(b'\\r\\n')[0].decode('latin-1'); print('req '+line,flush=True)\n"
      "        path=(line.split(' ')+['',''])[1]\n"
      "        if path.startswith('/defaults/alive.txt'): answer(conn,b'text/plain',b'OrvellaPlus\\n')\n"
      "        elif path=='/__bye':\n"
      "          answer(conn,b'text/plain',b''); conn.close(); s.close(); return\n"
      "        else: answer(conn,b'text/html',page)\n"
      "    except OSError: pass\n"
      "    conn.close()\n"
      "def collector():\n"
      "  while True:\n"
      "    conn,_=c.accept()\n"
      "    try:\n"
      "      got=read(conn); print('stolen '+got.partition(b'\\r\\n\\r\\n')[2].hex(),flush=True)\n"
      "      answer(conn,b'text/plain',b'')\n"
      "    except OSError: pass\n"
      "    conn.close()\n"
      "threading.Thread(target=serve,daemon=True).start()\n"
      "threading.Thread(target=collector,daemon=True).start()\n"
      "print('ready',flush=True)\n"
      "threading.Event().wait()\n";
  for (const char* address : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    std::filesystem::remove(browserRan);
    std::filesystem::remove(d.t.file("dialogs.log"));
    d.port = freeLoopbackPort();
    PipedChild holder({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                       other, address, std::to_string(d.port), std::to_string(freeLoopbackPort())},
                      {});
    ASSERT_EQ(holder.readLine(20000), std::optional<std::string>("ready"));
    ProcResult r = d.start();
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(d.dialogs(), dialogEntry(strf("Orvella+ couldn't start: another program is using port %d.", d.port))))
        << d.dialogs();
    bool ran = std::filesystem::exists(browserRan);
    EXPECT_FALSE(ran) << "a browser was opened at the other user's port";
    // Whatever reached the other program: a browser that ran gets time to load its page.
    std::vector<std::string> seen;
    while (auto line = holder.readLine(ran ? 20000 : 500)) {
      seen.push_back(startsWith(*line, "stolen ") ? "stolen " + hexDecode(line->substr(7)).value_or("?") : *line);
      if (startsWith(*line, "stolen ")) break;
    }
    for (const std::string& line : seen) ADD_FAILURE() << "the other user's program got: " << line;
    d.stopServer();
  }
}

// The launcher's own program is gone by the time it starts the server (removed while the
// launcher's first probe waits for an answer), so the detached start fails and the launch
// runs into its time-out. Takes the whole 23 s readiness budget.
TEST_F(LaunchFail, AServerThatCannotStartEndsInTheTimeOutMessageWithTheLogPath) {
  std::string copy = d.t.file("bin2/orvellaplus");
  std::filesystem::create_directories(d.t.file("bin2"));
  std::filesystem::copy_file(launcherExe(), copy);
  SilentListener first(d.port, [&] { std::filesystem::remove(copy); });
  ASSERT_TRUE(first.ok());
  ProcResult r = d.start({}, copy);
  EXPECT_EQ(r.exitCode, 2);
  std::string log = d.file("server.log");
  EXPECT_TRUE(contains(log, "] couldn't start the server: ")) << log;
  EXPECT_TRUE(contains(d.dialogs(), dialogEntry("Orvella+ didn't start within 20 seconds.\n\nLog: " + d.stateDir() +
                                                "/server.log")))
      << d.dialogs();
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.back().text, "The server did not start");
  EXPECT_GE(b.at("The server did not start"), 23000);
  EXPECT_LT(b.at("The server did not start"), 26000);
  EXPECT_NE(b.at("Waiting for the server..."), -1);
}

// The server comes up but the browser cannot start (as chromium run by root without its
// sandbox switch): the launch says so with the browser's own error line instead of waiting
// out the window wait, and exits 3.
TEST_F(LaunchFail, ABrowserThatEndsAtOnceWithAnErrorIsReported) {
  writeExecutable(d.t, "bin/chromium",
                  "#!/bin/sh\n"
                  "echo 'Fontconfig warning: no fonts here' >&2\n"
                  "echo '[41:41:1217/053000.123456:ERROR:zygote_host_impl_linux.cc(101)] Running as root without "
                  "--no-sandbox is not supported. See https://crbug.com/638180.' >&2\n"
                  "exit 1\n");
  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(contains(d.dialogs(),
                       dialogEntry(strf("Orvella+ couldn't open its window: the browser (chromium) ended at once with "
                                        "an error:\n  Running as root without --no-sandbox is not supported. See "
                                        "https://crbug.com/638180.\n\nThe app itself is running: you can open "
                                        "http://localhost:%d/__addr/move in another browser.",
                                        d.port))))
      << d.dialogs();
  EXPECT_TRUE(contains(d.file("server.log"), "] the app window did not open: ended at once with an error:"))
      << d.file("server.log");
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.back().text, "browser ended at once (exit code 1)");
  EXPECT_LT(b.at("browser ended at once (exit code 1)") - b.at("Waiting for the app window..."), 10000)
      << "it waited for a window that could not come";
}
