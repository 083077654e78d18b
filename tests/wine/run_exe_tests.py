#!/usr/bin/python3
"""Runs the Windows launcher itself under Wine and talks to it from the Linux side.

  run_exe_tests.py --app <assembled Windows app folder> --stand-in <record_args.exe>
                   --key <signing key.pem> --planted <planted_dll.dll> [--only NAME]...

Every case works on a copy of the app folder with its own install/install.ini (a free port
and a state folder of its own), in the Wine prefix that WINEPREFIX names (booted here when
new). The cases:

  console    --identity and --version print to standard output; an error that no message box
             can show (no display) goes to standard error; --dry-run --console started from a
             console (Wine's cmd on a pseudo-terminal) prints into that console
  server     the launcher starts the server detached and exits; the data store (read, write
             with the revision check and its conflict, blobs, a failed rename), the data
             backups and 16 mail settings saves at once answer over loopback HTTP; --stop ends
             the server
  update     a signed windows-amd64 update zip uploaded to /__update/upload is installed by
             the updater and the new version answers; another local user who binds the port
             all the while never gets it, and the new version proves it holds the page's
             token; a second update that cannot copy its files is rolled back and the
             previous version answers again, the port never free meanwhile either
  cut        the updater cut off at each step of its copy and after the new version started
             (the other product's at the step after its program was replaced): the next start
             leaves the app verified, with a true status
  restorecut (only with --only) the start-time restore of a cut-off update cut off before each
             of its changes on disk: the program stays in place, the next start puts it back
  installer  the program with a zip of the app appended is the guided installer: its page
             (found through a stand-in browser registered under App Paths) installs the app
             into a folder of the prefix, and the installed app answers
  dlls       a DLL planted beside the program under the names of the system DLLs that are no
             KnownDLLs is never loaded, neither at the start nor when the server uses them

Exit code 0 when every case passed.
"""
import argparse
import concurrent.futures
import glob
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from wine_support import free_port, run_to_end, wait_wine_server, winpath  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE = os.path.join(HERE, "..", "..", "scripts", "release.py")
KEY, CAMEL = "orvellaplus", "OrvellaPlus"
EXE = "Start %s.exe" % CAMEL


def wait_for(what, test, timeout, step=0.25):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = test()
        if got:
            return got
        time.sleep(step)
    raise AssertionError("timed out after %d s waiting for %s" % (timeout, what))


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def equal(got, want, what):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


class Wine:
    """Windows programs started with the Wine prefix of the run. Output goes to files, never to
    pipes: the Wine server and its services outlive the first program of a prefix and would
    keep a pipe open."""

    def __init__(self, work):
        self.work = work
        self.env = dict(os.environ)
        self.env.update({"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "DISPLAY": "",
                         "ORVELLAPLUS_NO_SPLASH": "1", "VANTOREL_NO_OPEN": "1"})
        self.count = 0
        self.state_dirs = []  # removed at the end of the run

    def boot(self):
        prefix = self.env["WINEPREFIX"]
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            os.makedirs(prefix, exist_ok=True)
            subprocess.run(["wineboot", "--init"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
        wait_wine_server(self.env, 120)

    def _log(self):
        self.count += 1
        return os.path.join(self.work, "wine-%d.log" % self.count)

    def run(self, args, timeout=120, env=None):
        """Runs to its end; gives (exit code, output)."""
        log = self._log()
        with open(log, "w+b") as out:
            code = run_to_end(args, env or self.env, out, timeout=timeout)
            out.seek(0)
            return code, out.read().decode("utf-8", "replace")

    def start(self, args, env=None):
        with open(self._log(), "wb") as out:
            return subprocess.Popen(["wine"] + args, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)

    def reg_add(self, key, value):
        code, out = self.run(["reg", "add", key, "/ve", "/d", value, "/f"])
        check(code == 0, "reg add %s: %s" % (key, out))

    def user_dir(self):
        """The prefix's folder of the user's local application data, seen from Linux."""
        users = os.path.join(self.env["WINEPREFIX"], "drive_c", "users")
        name = os.environ.get("USER") or "root"
        if not os.path.isdir(os.path.join(users, name)):
            name = [n for n in os.listdir(users) if n.lower() != "public"][0]
        return os.path.join(users, name, "AppData", "Local")


class App:
    """A copy of the app folder with its own port and state folder."""

    def __init__(self, wine, source, name):
        self.wine = wine
        self.root = os.path.join(wine.work, name)
        shutil.copytree(source, self.root, symlinks=True)
        self.port = free_port()
        self.state_name = "OrvT-%s-%d" % (name, os.getpid())
        wine.state_dirs.append(self.state())
        self.data = os.path.join(wine.work, name + "-data")
        os.makedirs(os.path.join(self.root, "install"), exist_ok=True)
        with open(os.path.join(self.root, "install", "install.ini"), "w", newline="\r\n") as f:
            f.write("port=%d\nstate=%s\ndata=%s\n" % (self.port, self.state_name, winpath(self.data)))
        self.exe = os.path.join(self.root, EXE)

    def state(self, *rel):
        return os.path.join(self.wine.user_dir(), self.state_name, *rel)

    def run(self, *args, timeout=120):
        return self.wine.run([self.exe] + list(args), timeout=timeout)


class Client:
    """The app page's side of the server: its host, origin and update token."""

    def __init__(self, port, camel=CAMEL):
        self.port = port
        self.camel = camel
        self.token = ""

    def request(self, method, target, body=b"", headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Host": "localhost:%d" % self.port}
        h.update(headers or {})
        if isinstance(body, str):
            body = body.encode()
        try:
            conn.request(method, target, body=body if method != "GET" else None, headers=h)
            r = conn.getresponse()
            return r.status, r.read(), {k.lower(): v for k, v in r.getheaders()}
        finally:
            conn.close()

    def alive(self):
        try:
            status, body, _ = self.request("GET", "/defaults/alive.txt", timeout=2)
            return status == 200 and body.strip() == self.camel.encode()
        except OSError:
            return False

    def info(self, wait=False):
        target = "/__update/info" + ("?wait=1" if wait else "")
        status, body, _ = self.request("GET", target, headers={"X-App-Brand": "1"})
        check(status == 200, "update info: %d %r" % (status, body))
        return json.loads(body)

    def page(self, target, body=b"", headers=None, method="POST"):
        if not self.token:
            self.token = self.info()["token"]
        h = {"Origin": "http://localhost:%d" % self.port, "X-Update-Token": self.token}
        h.update(headers or {})
        status, data, _ = self.request(method, target, body, h)
        return status, data.decode("utf-8", "replace")

    def version(self):
        status, body, _ = self.request("GET", "/index.html", timeout=5)
        m = re.search(r'js/app\.js\?v=([0-9.]+)[&"]', body.decode("utf-8", "replace"))
        return m.group(1) if status == 200 and m else ""


def stop(app, client):
    code, out = app.run("--stop")
    equal(code, 0, "--stop exit code (%s)" % out)
    wait_for("the port to fall silent", lambda: not client.alive(), 30)


def console_text(path):
    """What a terminal shows of Wine's console output: its cursor moves stand for spaces."""
    raw = open(path, "rb").read().decode("utf-8", "replace").replace("\x1b[K\x1b[1C", " ")
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", raw).replace("\r", "")


def in_console(wine, inner, log):
    """Starts Wine's cmd with the command on a pseudo-terminal (wide enough for a log line),
    its console rendered into the log file. cmd starts the program with "start /wait /b": in
    its own console, and waiting for it to end."""
    with open(log, "wb") as out:
        return subprocess.Popen(["script", "-qec", "stty cols 400; wine cmd /c '%s'" % inner, "/dev/null"],
                                env=wine.env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


# ---- cases ----

def case_console(wine, args):
    app = App(wine, args.app, "console")
    code, out = app.run("--identity")
    equal(code, 0, "--identity exit code")
    equal(out.replace("\r\n", "\n"), "name=Orvella+ id=OrvellaPlus key=orvellaplus env=ORVELLAPLUS state=Orvella "
                                     "port=8767 bundle=com.kelvaro.orvellaplus\n", "--identity")
    code, out = app.run("--version", "--console")
    equal(out.replace("\r\n", "\n"), "Orvella+ launcher 126 (windows-amd64)\n", "--version --console")
    # An error with no desktop to show its box on (no display here) reaches standard error.
    lone = os.path.join(wine.work, "lone")
    os.makedirs(lone, exist_ok=True)
    shutil.copy(app.exe, lone)
    code, out = wine.run([os.path.join(lone, EXE), "--dry-run"])
    equal(code, 1, "exit code of a program outside an app folder (%s)" % out)
    check("can't find the app folder (index.html) next to %s" % winpath(os.path.join(lone, EXE)) in out,
          "the program outside an app folder printed %r" % out)
    if not os.path.exists("/dev/ptmx"):
        print("console: no pseudo-terminals here, so the start from a console is not tried", flush=True)
        return
    # From a console: Wine's cmd on a pseudo-terminal renders its console there; the program
    # attaches to it and prints the browser choice into it, not to its own output handle.
    # (A copy of the program under a name without a space, for cmd's command line.)
    plain = os.path.join(app.root, "console.exe")
    shutil.copy(app.exe, plain)
    inner = 'start "" /wait /b %s --dry-run --console' % winpath(plain)
    log = os.path.join(wine.work, "console.log")
    in_console(wine, inner, log).wait(timeout=120)
    text = console_text(log)
    want = "browser=default\nexe=\nargs=http://localhost:%d/__addr/move\nsetting=auto\n" % app.port
    check(want in text, "--dry-run --console in a console printed %r, want %r" % (text, want))

    # The server's log lines too, while it runs in that console.
    inner = 'start "" /wait /b %s --serve --console --no-open --port %d' % (winpath(plain), app.port)
    log = os.path.join(wine.work, "console-serve.log")
    client = Client(app.port)
    shell = in_console(wine, inner, log)
    try:
        wait_for("the server in the console", client.alive, 60)
        started = "] started (Native launcher 126, windows-amd64) on 127.0.0.1:%d" % app.port
        wait_for("its log line in the console", lambda: started in console_text(log), 30)
        stop(app, client)
        shell.wait(timeout=30)  # cmd waited for the server to end
    finally:
        if shell.poll() is None:
            shell.kill()


def case_server(wine, args):
    app = App(wine, args.app, "server")
    client = Client(app.port)
    code, out = app.run(timeout=90)  # the default launch: starts the server detached, then ends
    equal(code, 0, "launch exit code (%s)" % out)
    check(client.alive(), "the detached server doesn't answer after the launcher ended")
    record = json.load(open(app.state("server.json")))
    equal(record.get("port"), app.port, "server.json port")

    # The data store.
    store = lambda *rel: os.path.join(app.data, *rel)
    op = lambda target, body=b"", h=None: client.page("/__data/" + target, body, h)
    equal(op("write?name=vault.json", '{"revision":1}')[0], 200, "first write")
    equal(op("read?name=vault.json"), (200, '{"revision":1}'), "read back")
    equal(op("write?name=vault.json&prev=1", '{"revision":2}', {"X-Base-Revision": "1"})[0], 200,
          "write on the stored revision")
    equal(open(store("vault.prev.json")).read(), '{"revision":1}', "vault.prev.json")
    for header, status in [("1", 409), ("%7B%7D", 409), ("2", 200), ("2.0", 200)]:
        with open(store("vault.json"), "w") as f:
            f.write('{"revision":2,"savedAt":"2025-01-01"}')
        got = op("write?name=vault.json", '{"new":1}', {"X-Base-Revision": header})
        equal(got[0], status, "revision check with %s (%s)" % (header, got[1]))
        if status == 409:
            equal(got[1], '{"error":"conflict","ok":false,"revision":2,"savedAt":"2025-01-01"}', "conflict reply")
            equal(open(store("vault.json")).read(), '{"revision":2,"savedAt":"2025-01-01"}', "stored after conflict")
    # A read-only vault.json (Windows refuses a rename over it) is still replaced.
    os.chmod(store("vault.json"), 0o444)
    equal(op("write?name=vault.json", '{"revision":3}')[0], 200, "write over a read-only vault.json")
    equal(open(store("vault.json")).read(), '{"revision":3}', "vault.json after that write")
    equal(op("blob-put?name=b.bin", b"\0\1\2")[0], 200, "blob put")
    status, data, _ = client.request("POST", "/__data/blob-get?name=b.bin", b"",
                                     {"Origin": "http://localhost:%d" % app.port, "X-Update-Token": client.token})
    equal((status, data), (200, b"\0\1\2"), "blob get")
    equal(op("blobs"), (200, '{"items":["b.bin"],"ok":true}'), "blob list")
    equal(op("blob-delete?name=b.bin"), (200, '{"ok":true}'), "blob delete")
    equal(op("blob-delete?name=never"), (200, '{"ok":true}'), "blob delete of a missing blob")
    equal(op("blob-get?name=b.bin")[0], 404, "blob get after delete")
    # A folder with content where the blob goes: every rename fails, nothing is lost.
    os.makedirs(store("blobs", "stuck.bin"))
    open(store("blobs", "stuck.bin", "inside"), "w").write("keep")
    status, body = op("blob-put?name=stuck", "new")
    equal(status, 500, "blob put onto a folder (%s)" % body)
    equal(open(store("blobs", "stuck.bin", "inside")).read(), "keep", "the folder in the way")
    equal(op("read?name=../x")[1], '{"error":"Bad name","ok":false}', "a name that climbs")

    # The data backups.
    bk = lambda target, body=b"", method="POST": client.page("/__backup/" + target, body, method=method)
    equal(bk("save?name=2024-01-02%2009.00%20Year%20end.kvbackup", "first"), (200, '{"ok":true}'), "backup save")
    equal(bk("save?name=2025-05-06.kvbackup", "second!"), (200, '{"ok":true}'), "backup save")
    listed = json.loads(bk("list")[1])
    equal([i["name"] for i in listed["items"]], ["2025-05-06.kvbackup", "2024-01-02 09.00 Year end.kvbackup"],
          "backup list")
    equal(listed["folder"].lower(), winpath(os.path.join(app.root, "backups", "data")).lower(), "backup folder")
    equal(bk("get?name=2025-05-06.kvbackup"), (200, "second!"), "backup get")
    equal(bk("get?name=missing.kvbackup"), (404, '{"error":"Backup not found","ok":false}'), "missing backup")
    equal(bk("save?name=..%5Cx.kvbackup", "x"), (400, '{"error":"Bad backup name","ok":false}'), "bad backup name")
    equal(bk("list", method="GET"), (404, "Not found"), "backup list by GET")
    equal(bk("delete?name=2025-05-06.kvbackup"), (200, '{"ok":true}'), "backup delete")
    check(not os.path.exists(os.path.join(app.root, "backups", "data", "2025-05-06.kvbackup")), "deleted backup")

    # The user's own connections in a burst (a page loading its files) are all let in.
    def answered_one(_):
        try:
            status, body, _ = client.request("GET", "/defaults/alive.txt")
            return status == 200 and body.strip() == CAMEL.encode()
        except (OSError, http.client.HTTPException):
            return False
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answered = sum(pool.map(answered_one, range(400)))
    equal(answered, 400, "GETs answered of a burst of 400, 16 at a time")

    # Mail settings saved by many requests at once: each save has its own temporary file.
    settings = lambda i: '{"smtp":{"host":"mail%d.example","port":587,"security":"starttls"}}' % i
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        saved = list(pool.map(lambda i: client.page("/__mail/config", settings(i)), range(16)))
    equal(saved, [(200, '{"ok":true}')] * 16, "16 mail settings saves at once")
    equal(client.page("/__mail/status")[1], '{"configured":true,"dpapi":true,"ok":true}', "mail status after them")
    check(not [n for n in os.listdir(app.state()) if n.endswith(".tmp")], "temporary files left in the state folder")

    stop(app, client)
    check(not os.path.exists(app.state("server.json")), "server.json remains after --stop")
    equal(app.run("--stop")[0], 0, "--stop with no server")


def update_zip(wine, args, app, version, name, tweak=None, key=KEY, camel=CAMEL):
    tree = os.path.join(wine.work, name)
    shutil.copytree(app.root, tree, symlinks=True, ignore=shutil.ignore_patterns("install", "backups", "data"))
    html = os.path.join(tree, "index.html")
    text = open(html, encoding="utf-8").read()
    open(html, "w", encoding="utf-8").write(re.sub(r'(js/app\.js\?v=)[0-9.]+"', r'\g<1>%s"' % version, text))
    if tweak:
        tweak(tree)
    out = os.path.join(wine.work, name + ".zip")
    subprocess.run([sys.executable, RELEASE, "update-zip", tree, out, "--key", args.key, "--product", key],
                   check=True, stdout=subprocess.DEVNULL)
    exe = "Start %s.exe" % camel
    with zipfile.ZipFile(out) as z:
        check(camel + "-update/" + exe in z.namelist(), "the update zip holds no %s at its top" % exe)
    return open(out, "rb").read()


# Another local user who knows the port and binds 127.0.0.1 and [::1] on it without a pause
# (SO_REUSEADDR and SO_REUSEPORT), holding whatever it gets; "took <address>" for each.
SNATCHER = """
import socket,sys,threading
port=int(sys.argv[1])
asked=threading.Event()
threading.Thread(target=lambda:(sys.stdin.readline(),asked.set()),daemon=True).start()
held=[]
def grab(family,addr,opt):
  s=socket.socket(family)
  try:
    s.setsockopt(socket.SOL_SOCKET,opt,1)
    if family==socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)
    s.bind((addr,port)); s.listen(16); held.append(s); print('took '+addr,flush=True)
  except OSError: s.close()
first=True
while True:
  for family,addr in ((socket.AF_INET,'127.0.0.1'),(socket.AF_INET6,'::1')):
    for opt in (socket.SO_REUSEADDR,socket.SO_REUSEPORT): grab(family,addr,opt)
  if first: print('ready',flush=True); first=False
  if asked.is_set(): print('done',flush=True); sys.exit(0)
"""


class PortSnatcher:
    def __init__(self, port):
        self.p = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
                                   "-c", SNATCHER, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        equal(self.p.stdout.readline().strip(), "ready", "the other user's program")

    def took(self):
        """What it got since it started; it ends then."""
        self.p.stdin.write("report\n")
        self.p.stdin.flush()
        got = []
        for line in self.p.stdout:
            if line.strip() == "done":
                break
            got.append(line.strip())
        self.p.wait()
        return got


def update_status(app):
    try:
        with open(os.path.join(app.root, "backups", "update-status.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def status_of(app, uid):
    """The updater's own record of this update (not the one written when it was accepted)."""
    st = update_status(app) or {}
    return st if st.get("id") == uid and not st.get("pending") else None


def upload(client, data):
    status, body = client.page("/__update/upload", data, {"Content-Type": "application/zip"})
    equal(status, 202, "upload answer (%s)" % body)
    return json.loads(body)


def case_update(wine, args):
    app = App(wine, args.app, "update")
    client = Client(app.port)
    start = re.search(r'js/app\.js\?v=([0-9.]+)"', open(os.path.join(app.root, "index.html")).read()).group(1)
    server = wine.start([app.exe, "--serve", "--no-open", "--port", str(app.port), "--idle", "5"])
    try:
        wait_for("the server", client.alive, 60)
        nxt = start + ".1"
        data = update_zip(wine, args, app, nxt + ".1", "upd2",
                          lambda tree: open(os.path.join(tree, "js", "extra.js"), "w").write("// new\n"))
        first = update_zip(wine, args, app, nxt, "upd1")
        other = PortSnatcher(app.port)
        accepted = upload(client, first)
        equal((accepted["from"], accepted["to"], accepted["ok"]), (start, nxt, True), "accepted record")
        wait_for("the updater's status", lambda: status_of(app, accepted["id"]), 180, 0.5)
        st = update_status(app)
        check(st["ok"], "update failed: %s" % st.get("message"))
        equal((st["running"], st["message"]), (nxt, "Updated from version %s to %s." % (start, nxt)), "status")
        page_token = client.token
        client = Client(app.port)
        wait_for("the new version", lambda: client.alive() and client.version() == nxt, 60)
        equal(other.took(), [], "what the other user got of the port during the update")
        challenge = "c" * 64
        status, body, _ = client.request("GET", "/__update/info?challenge=" + challenge, headers={"X-App-Brand": "1"})
        equal(json.loads(body).get("proof"), hmac.new(page_token.encode(), challenge.encode(), hashlib.sha256).hexdigest(),
              "the new version's proof of the page's token")
        check(os.path.isdir(os.path.join(app.root, "backups", st["backup"])), "backup folder of the update")
        check(not [p for p in glob.glob(app.state("update", "*", "incoming.zip"))], "incoming.zip remains")

        # The next update at once, while the first updater still waits up to 15 s for the app
        # window. A file of it meets a folder in the app folder: copying fails, the backup goes
        # back (a read-only file of the app folder included) and the previous version is
        # started again.
        bad = nxt + ".1"
        os.makedirs(os.path.join(app.root, "js", "extra.js"))
        open(os.path.join(app.root, "js", "extra.js", "keep.txt"), "w").write("in the way")
        mine = os.path.join(app.root, "js", "mine.js")
        open(mine, "w").write("// the user's\n")
        os.chmod(mine, 0o444)
        other = PortSnatcher(app.port)
        accepted = upload(client, data)
        wait_for("the updater's status", lambda: status_of(app, accepted["id"]), 180, 0.5)
        st = update_status(app)
        check(not st["ok"], "the update that could not copy succeeded")
        check(st["message"].startswith("The update to version %s failed while copying the new files (" % bad),
              "failure message: %s" % st["message"])
        check(("Version %s was put back from backups\\%s." % (nxt, st["backup"])) in st["message"],
              "restore sentence: %s" % st["message"])
        equal(st["running"], nxt, "running after the roll-back")
        client = Client(app.port)
        wait_for("the previous version again", lambda: client.alive() and client.version() == nxt, 60)
        equal(other.took(), [], "what the other user got of the port while the previous version was put back")
        equal(open(os.path.join(app.root, "js", "extra.js", "keep.txt")).read(), "in the way", "restored folder")
        equal(open(mine).read(), "// the user's\n", "restored read-only file")
        # As the open app window does once it reaches the server; the updaters then end.
        equal(client.info(wait=True).get("status", {}).get("id"), accepted["id"], "status handed to the page")
        log = os.path.join(app.root, "backups", "update.log")
        wait_for("the updater to end", lambda: "the open app window reconnected" in open(log).read(), 30)
        stop(app, client)
    finally:
        if server.poll() is None:
            server.kill()


def copy_order(root):
    """The files of an update in the order the updater copies and renames them: items in name
    order, each folder's entries in name order after it."""
    out = []
    def walk(rel):
        full = os.path.join(root, rel) if rel else root
        for name in sorted(os.listdir(full)):
            r = rel + "/" + name if rel else name
            if not rel and name.lower() in ("install", "data", "backups"):
                continue
            if os.path.isdir(os.path.join(root, r)) and not os.path.islink(os.path.join(root, r)):
                walk(r)
            else:
                out.append(r)
    walk("")
    return out


def cut_sweep(wine, args, source, key, camel, only_program=False):
    """The updater cut off (ended at once, as a crash ends it) at each step of its copy and
    after the new version started; the next plain start leaves the app verified each time: the
    previous version put back whole (its running program's file set aside, and removed at a
    later start), or the new one kept, with a status that says which."""
    exe = "Start %s.exe" % camel
    prefix = key.upper()
    base = App(wine, source, "cut-" + key)
    start = re.search(r'js/app\.js\?v=([0-9.]+)"', open(os.path.join(base.root, "index.html")).read()).group(1)
    nxt = start + ".1"
    data = update_zip(wine, args, base, nxt, "cut-upd-" + key, key=key, camel=camel)
    zip_path = os.path.join(wine.work, "cut-%s.zip" % key)
    order = copy_order(base.root)
    program_at = order.index(exe) + 1
    moments = ["copied-%d" % program_at]
    if not only_program:
        moments = ["copied-0", "copied-1", "copied-%d" % program_at, "copied-%d" % (order.index("index.html") + 1),
                   "copied", "started", "status"]
    for moment in moments:
        app = App(wine, source, "cut-%s-%s" % (key, moment))
        app.exe = os.path.join(app.root, exe)
        updater = os.path.join(wine.work, "updater-%s.exe" % key)  # as the server copies it
        shutil.copy(app.exe, updater)
        with open(zip_path, "wb") as f:
            f.write(data)
        env = dict(wine.env, **{prefix + "_TEST_UPDATER_EXIT": moment, prefix + "_TEST_WAIT_SCALE": "0.1"})
        uid = "cut-" + moment
        code, out = wine.run([updater, "--update", "--root", winpath(app.root), "--zip", winpath(zip_path),
                              "--server-pid", "0", "--port", str(app.port), "--idle", "0", "--id", uid, "--from",
                              start, "--to", nxt], timeout=240, env=env)
        equal(code, 9, "%s: the updater's exit code (%s)" % (moment, out))
        kept = moment in ("started", "status")
        code, out = app.run(timeout=180)  # the next start
        equal(code, 0, "%s: the start after the cut (%s)" % (moment, out))
        # The start hands the recovery to a copy of the program, which records it.
        wait_for("%s: the status" % moment, lambda: (update_status(app) or {}).get("id") == uid, 90)
        client = Client(app.port, camel)
        want = nxt if kept else start
        wait_for("%s: version %s answering" % (moment, want), lambda: client.alive() and client.version() == want, 90)
        st = update_status(app) or {}
        equal(st.get("id"), uid, "%s: status id" % moment)
        if kept:
            equal((st.get("ok"), st.get("message")), (True, "Updated from version %s to %s." % (start, nxt)),
                  "%s: status" % moment)
        else:
            equal((st.get("ok"), st.get("running"), st.get("message")),
                  (False, start, "The update to version %s was cut off before it finished. Version %s was put back "
                   "from backups\\%s." % (nxt, start, st.get("backup"))), "%s: status" % moment)
            check(not os.path.exists(os.path.join(app.root, "backups", st.get("backup", "?"))),
                  "%s: the put-back backup remains" % moment)
        status, body = client.page("/__integrity/check")
        check(status == 200 and '"state":"verified"' in body, "%s: file check %d %s" % (moment, status, body))
        left = [os.path.join(b, n) for b, _, names in os.walk(app.root) for n in names if n.endswith(".tmp")]
        equal(left, [], "%s: temporary files left" % moment)
        stop(app, client)
        # A program file set aside while it ran goes at a later start.
        code, out = app.run(timeout=180)
        equal(code, 0, "%s: a later start (%s)" % (moment, out))
        wait_for("%s: the app again" % moment, client.alive, 90)
        aside = [n for n in os.listdir(app.root) if ".old-" in n]
        equal(aside, [], "%s: files set aside remain" % moment)
        log = open(os.path.join(app.root, "backups", "update.log"), errors="replace").read()
        equal(log.count("putting v%s back" % start), 0 if kept else 1, "%s: restores in the log" % moment)
        stop(app, client)


def case_cut(wine, args):
    cut_sweep(wine, args, args.app, KEY, CAMEL)
    if args.other_app:
        cut_sweep(wine, args, args.other_app, "stavrixplus", "StavrixPlus", only_program=True)


def case_restorecut(wine, args):
    """The start-time restore of a cut-off update ended at once (as a crash ends it) before each
    of its changes on disk in turn: the app folder's program is there after every cut, and the
    next start puts the previous version back whole and serves it."""
    base = App(wine, args.app, "rcut")
    start = re.search(r'js/app\.js\?v=([0-9.]+)"', open(os.path.join(base.root, "index.html")).read()).group(1)
    nxt = start + ".1"
    zip_path = os.path.join(wine.work, "rcut.zip")
    with open(zip_path, "wb") as f:
        f.write(update_zip(wine, args, base, nxt, "rcut-upd"))
    updater = os.path.join(wine.work, "updater-rcut.exe")
    shutil.copy(base.exe, updater)
    env = dict(wine.env, ORVELLAPLUS_TEST_UPDATER_EXIT="copied", ORVELLAPLUS_TEST_WAIT_SCALE="0.1")
    code, out = wine.run([updater, "--update", "--root", winpath(base.root), "--zip", winpath(zip_path),
                          "--server-pid", "0", "--port", str(base.port), "--idle", "0", "--id", "rcut", "--from",
                          start, "--to", nxt], timeout=240, env=env)
    equal(code, 9, "the updater's exit code (%s)" % out)
    marker = lambda app: [os.path.join(b, "update-unfinished.json") for b, _, names in os.walk(app.root)
                          if "update-unfinished.json" in names]
    n = 0
    while True:
        app = App(wine, base.root, "rcut-%d" % n)
        env = dict(wine.env, ORVELLAPLUS_TEST_RECOVERY_EXIT=str(n))
        wine.run([app.exe], timeout=180, env=env)
        wait_wine_server(wine.env)  # whichever process restores has ended too
        check(os.path.isfile(app.exe), "cut off before step %d: no %s, only %s" % (
            n, EXE, [x for x in os.listdir(app.root) if x.startswith(EXE)]))
        done = not marker(app)
        code, out = app.run(timeout=180)  # the next start
        equal(code, 0, "step %d: the start after the cut (%s)" % (n, out))
        client = Client(app.port)
        wait_for("step %d: version %s answering" % (n, start), lambda: client.alive() and client.version() == start, 90)
        st = update_status(app) or {}
        equal((st.get("id"), st.get("ok"), st.get("running"), st.get("message")),
              ("rcut", False, start, "The update to version %s was cut off before it finished. Version %s was put "
               "back from backups\\%s." % (nxt, start, st.get("backup"))), "step %d: status" % n)
        status, body = client.page("/__integrity/check")
        check(status == 200 and '"state":"verified"' in body, "step %d: file check %d %s" % (n, status, body))
        equal(marker(app), [], "step %d: markers left" % n)
        left = [x for b, _, names in os.walk(app.root) for x in names if x.endswith(".tmp") or ".old-" in x]
        equal(left, [], "step %d: temporary or aside files left" % n)
        stop(app, client)
        shutil.rmtree(app.root, ignore_errors=True)
        if done:
            break
        n += 1
        check(n < 200, "the restore never ended")
    check(n > 10, "only %d steps in the restore" % n)
    print("the restore cut off before each of its %d steps" % n, flush=True)


def case_installer(wine, args):
    # The stand-in browser, found through App Paths, records the install page's address.
    browser = os.path.join(wine.work, "browser", "chrome.exe")
    os.makedirs(os.path.dirname(browser))
    shutil.copy(args.stand_in, browser)
    wine.reg_add(r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe", winpath(browser))
    record = os.path.join(wine.work, "browser.txt")
    env = dict(wine.env, WINE_TEST_RECORD=winpath(record))
    env.pop("VANTOREL_NO_OPEN")

    # The setup program: the launcher with a zip of the app folder appended.
    src = App(wine, args.app, "setup-src")
    os.remove(os.path.join(src.root, "install", "install.ini"))
    port = free_port()
    state = "OrvT-installed-%d" % os.getpid()
    wine.state_dirs.append(os.path.join(wine.user_dir(), state))
    setup = os.path.join(wine.work, "setup", "OrvellaPlus-setup.exe")
    os.makedirs(os.path.dirname(setup))
    payload = os.path.join(wine.work, "payload.zip")
    with zipfile.ZipFile(payload, "w", zipfile.ZIP_DEFLATED) as z:
        for base, dirs, files in os.walk(src.root):
            for f in files:
                full = os.path.join(base, f)
                z.write(full, os.path.relpath(full, src.root).replace(os.sep, "/"))
        z.writestr("install/install.ini", "port=%d\r\nstate=%s\r\n" % (port, state))
    with open(setup, "wb") as out:
        out.write(open(src.exe, "rb").read())
        out.write(open(payload, "rb").read())

    target = os.path.join(wine.env["WINEPREFIX"], "drive_c", "inst-%d" % os.getpid())
    installed = os.path.join(target, CAMEL)
    proc = wine.start([setup], env=env)
    try:
        url = wait_for("the install page's address", lambda: re.search(
            r"--app=http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/", open(record).read() if os.path.exists(record) else ""),
            90)
        sport, token = int(url.group(1)), url.group(2)
        page = Client(sport)
        host = {"Host": "127.0.0.1:%d" % sport}
        status, body, _ = page.request("GET", "/%s/info" % token, headers=host)
        equal(status, 200, "installer info")
        info = json.loads(body)
        equal((info["os"], info["sep"], info["token"]), ("windows", "\\", token), "installer info")
        check(info["install"].lower().endswith("\\programs\\" + CAMEL.lower()), "default folder %s" % info["install"])
        status, body, _ = page.request("GET", "/%s/" % token, headers={"Host": "localhost:%d" % sport})
        equal((status, body), (403, b"Not allowed"), "another host name")
        req = {"Install": "C:\\inst-%d" % os.getpid(), "Data": "C:\\inst-%d\\OrvellaPlus\\Data" % os.getpid(),
               "Shortcut": False}
        status, body, _ = page.request("POST", "/%s/install" % token, json.dumps(req),
                                       dict(host, **{"X-Setup": token, "Content-Type": "application/json"}), timeout=120)
        equal(status, 200, "install")
        done = json.loads(body)
        check(done["ok"], "install failed: %s" % done.get("error"))
        equal(done["root"].lower(), ("C:\\inst-%d\\OrvellaPlus" % os.getpid()).lower(), "install root")
        equal(proc.wait(timeout=60), 0, "installer exit code")
        ini = open(os.path.join(installed, "install", "install.ini"), newline="").read()
        check("data=Data\r\n" in ini, "install.ini: %r" % ini)
        check(os.path.isdir(os.path.join(installed, "Data")), "data folder")
        check(os.path.isfile(os.path.join(installed, EXE)), "the launcher in the install folder")
        # The installer started the installed app: its server answers on its own port.
        client = Client(port)
        wait_for("the installed app", client.alive, 90)
        wait_for("the installed app's window", lambda: "--app=http://localhost:%d/" % port in open(record).read(), 30)
        code, out = wine.run([os.path.join(installed, EXE), "--stop"])
        equal(code, 0, "--stop of the installed app (%s)" % out)
        wait_for("the installed app to stop", lambda: not client.alive(), 30)
    finally:
        if proc.poll() is None:
            proc.kill()
        shutil.rmtree(target, ignore_errors=True)
        wine.run(["reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe", "/f"])


# The system DLLs the program uses that are no KnownDLLs, planted beside it. Windows would
# look for these in the program's folder first; Wine does so when told to prefer native DLLs.
PLANTED = ["crypt32.dll", "iphlpapi.dll", "mswsock.dll", "secur32.dll"]


def case_dlls(wine, args):
    app = App(wine, args.app, "dlls")
    for name in PLANTED:
        shutil.copy(args.planted, os.path.join(app.root, name))
    env = dict(wine.env)
    env["WINEDLLOVERRIDES"] += ";%s=n,b" % ",".join(n[:-len(".dll")] for n in PLANTED)
    code, out = wine.run([app.exe, "--identity"], env=env)
    equal(code, 0, "--identity exit code beside the planted DLLs (%s)" % out)
    # The server's same-user check reads the TCP table (IPHLPAPI) for every connection.
    client = Client(app.port)
    server = wine.start([app.exe, "--serve", "--no-open", "--port", str(app.port)], env=env)
    try:
        wait_for("the server", client.alive, 60)
        check("token" in client.info(), "update info without its token")
        stop(app, client)
    finally:
        if server.poll() is None:
            server.kill()
    loaded = [n for n in PLANTED if os.path.exists(os.path.join(app.root, n + ".loaded"))]
    equal(loaded, [], "planted DLLs that were loaded")


CASES = {"console": case_console, "server": case_server, "update": case_update, "cut": case_cut,
         "installer": case_installer, "dlls": case_dlls, "restorecut": case_restorecut}
# Run only when named with --only (a ctest entry of its own, for its length).
SEPARATE = {"restorecut"}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--app", required=True)
    p.add_argument("--stand-in", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--planted", required=True, help="the DLL planted beside the program")
    p.add_argument("--other-app", help="the assembled Windows app folder of the other product")
    p.add_argument("--only", action="append", default=[])
    args = p.parse_args()
    if not os.path.isfile(os.path.join(args.app, EXE)):
        print("no Windows app folder at %s (its %s is missing)" % (args.app, EXE))
        return 1
    if "WINEPREFIX" not in os.environ:
        print("WINEPREFIX is not set")
        return 1
    failed = []
    with tempfile.TemporaryDirectory(prefix="wine-exe-") as work:
        wine = Wine(work)
        wine.boot()
        for name, case in CASES.items():
            if args.only and name not in args.only or not args.only and name in SEPARATE:
                continue
            began = time.monotonic()
            try:
                case(wine, args)
                print("PASS %s (%.0f s)" % (name, time.monotonic() - began), flush=True)
            except Exception:
                failed.append(name)
                print("FAIL %s (%.0f s)" % (name, time.monotonic() - began), flush=True)
                traceback.print_exc()
                for n in range(1, wine.count + 1):
                    log = os.path.join(work, "wine-%d.log" % n)
                    print("--- %s\n%s" % (log, open(log, errors="replace").read()[-3000:]))
        subprocess.run(["wineserver", "-k"], env=wine.env, timeout=60)
        for d in wine.state_dirs:
            shutil.rmtree(d, ignore_errors=True)
    print("failed: %s" % ", ".join(failed) if failed else "all passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
