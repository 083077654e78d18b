#!/usr/bin/python3
"""The stock-keeping app's URL scheme and the desktop shortcut through the real Windows
programs and the assembled app folders under Wine.

The page's shortcut request runs the app folder's own "Create desktop shortcut.vbs" through
Wine's Script Host and reports the shortcut it made (on a Desktop of the test's own). A server of "Start StavrixPlus.exe" registers the scheme (read back with `wine reg query`);
a server of "Start OrvellaPlus.exe" registers none; a page link with any other option or
argument is refused with exit code 64 before anything runs.

  open_link_test.py <Start StavrixPlus.exe> <Start OrvellaPlus.exe> <stavrixplus app folder> <orvellaplus app folder>
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def windows_path(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wine(args, env, cwd=None, timeout=120):
    """Runs a Windows program to its end; (exit code, output). The output goes through a file:
    Wine's own service processes outlive the program and would hold a pipe open."""
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(["wine"] + args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=timeout).returncode
        out.seek(0)
        return code, out.read().decode("utf-8", "replace")


def reg_query(key, env):
    code, out = wine(["reg", "query", key, "/s"], env)
    return out if code == 0 else ""


def page(port, method, path, headers):
    """A request as the app page makes it; (status, decoded JSON or None)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=b"" if method == "POST" else None,
              headers=dict({"Host": "localhost:%d" % port, "Origin": "http://localhost:%d" % port}, **headers))
    r = c.getresponse()
    body = r.read()
    c.close()
    try:
        return r.status, json.loads(body)
    except ValueError:
        return r.status, None


def wait_port(port, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.2)
    return False


def restore_desktop(folders, query, env):
    """Puts back the Desktop value that `reg query` printed (or removes the test's)."""
    for line in query.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == "Desktop":
            wine(["reg", "add", folders, "/v", "Desktop", "/t", parts[1], "/d", parts[2], "/f"], env)
            return
    wine(["reg", "delete", folders, "/v", "Desktop", "/f"], env)


def serve(exe, app, env):
    """Starts the program's server for the app folder, waits until it listens, and returns the
    port and a function that stops it again."""
    port = free_port()
    log = tempfile.TemporaryFile()
    child = subprocess.Popen(["wine", exe, "--serve", "--no-open", "--port", str(port), "--idle", "2", "--root",
                              windows_path(app)], env=env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)

    def stop():
        wine([exe, "--stop", "--root", windows_path(app), "--port", str(port)], env)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
        log.close()

    return port, wait_port(port, 60), stop


def main():
    stavrix, orvella, stavrix_app, orvella_app = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="wine-link-") as d:
        env = dict(os.environ)
        env["LOCALAPPDATA"] = windows_path(os.path.join(d, "local"))  # the state folders
        env["VANTOREL_NO_OPEN"] = "1"
        os.makedirs(os.path.join(d, "local"))
        # Shortcuts go to a Desktop of the test's own (the prefix's Desktop is the Linux home
        # folder), and Wine's menu builder does not mirror them as Linux desktop files.
        os.makedirs(os.path.join(d, "Desktop"))
        env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";winemenubuilder.exe=d"
        folders = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"
        _, old_desktop = wine(["reg", "query", folders, "/v", "Desktop"], env)
        wine(["reg", "add", folders, "/v", "Desktop", "/t", "REG_SZ", "/d", windows_path(os.path.join(d, "Desktop")),
              "/f"], env)
        apps = {}
        for name, src in (("stavrix", stavrix_app), ("orvella", orvella_app)):
            apps[name] = os.path.join(d, name)
            shutil.copytree(src, apps[name], symlinks=True)
        exe = {name: os.path.join(apps[name], os.path.basename(path))
               for name, path in (("stavrix", stavrix), ("orvella", orvella))}

        # A page link comes alone: whatever else is on the command line, nothing runs.
        refused = [
            ["--open-url", "stavrixplus:open?h=%23%2F", "--update", "--zip", "C:\\evil.zip"],
            ["--open-url", "stavrixplus:x", "--root", "C:\\other"],
            ["--console", "--open-url", "stavrixplus:x"],
            ["--open-url", "stavrixplus:x", "tail"],
        ]
        for args in refused:
            code, out = wine([exe["stavrix"]] + args, env, cwd=apps["stavrix"])
            check(code == 64, "refused with 64: %r (got %d) %s" % (args, code, out.strip()))
        check(os.listdir(os.path.join(d, "local")) == [], "nothing ran: no state folder was made")

        # The stock-keeping server registers its scheme for the program that runs it.
        port, up, stop = serve(exe["stavrix"], apps["stavrix"], env)
        try:
            check(up, "the Stavrix+ server listens on %d" % port)
            key = "HKCU\\Software\\Classes\\stavrixplus"
            command = '"%s" --open-url "%%1"' % windows_path(exe["stavrix"])
            text = ""
            for _ in range(50):
                text = reg_query(key, env)
                if command in text:
                    break
                time.sleep(0.2)
            check("URL:Stavrix+" in text, "the scheme's name is URL:Stavrix+\n" + text)
            check("URL Protocol" in text, "the scheme is marked as a URL protocol")
            check(command in text, "the command starts this program with the link: " + command)

            # A link with a double quote, pasted into that command for %1, gives the program
            # these arguments (the standard split; the unit tests split the real text).
            code, out = wine([exe["stavrix"], "--open-url", "stavrixplus:x", "--stop", ""], env, cwd=apps["stavrix"])
            check(code == 64, "a link that adds an option is refused (got %d) %s" % (code, out.strip()))
            check(wait_port(port, 2), "the server still runs after the refused link")

            # The page asks for the desktop shortcut: the shipped script makes it.
            status, info = page(port, "GET", "/__update/info", {"X-App-Brand": "1"})
            token = info.get("token", "") if status == 200 and info else ""
            check(token != "", "the page gets its update token")
            lnk = windows_path(os.path.join(d, "Desktop", "Stavrix+.lnk"))
            want = {"ok": True, "platform": "windows", "items": [{"kind": "desktop", "label": "Desktop", "path": lnk}]}
            status, made = page(port, "POST", "/__shortcut/create", {"X-Update-Token": token})
            check(status == 200 and made == want, "the shortcut is made: %r" % (made,))
            check(os.path.isfile(os.path.join(d, "Desktop", "Stavrix+.lnk")), "the .lnk is on the Desktop")
            status, seen = page(port, "POST", "/__shortcut/status", {"X-Update-Token": token})
            check(status == 200 and seen == want, "the status names it: %r" % (seen,))
        finally:
            stop()

        # The invoicing build registers nothing.
        port, up, stop = serve(exe["orvella"], apps["orvella"], env)
        try:
            check(up, "the Orvella+ server listens on %d" % port)
            text = reg_query("HKCU\\Software\\Classes\\orvellaplus", env)
            check(windows_path(exe["orvella"]) not in text, "no scheme for the invoicing build\n" + text)
        finally:
            stop()
        wine(["reg", "delete", "HKCU\\Software\\Classes\\stavrixplus", "/f"], env)
        restore_desktop(folders, old_desktop, env)
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
