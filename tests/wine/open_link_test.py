#!/usr/bin/python3
"""The stock-keeping app's URL scheme and the desktop shortcut through the real Windows
programs and the assembled app folders under Wine.

The page's shortcut request runs the app folder's own "Create desktop shortcut.vbs" through
Wine's Script Host and reports the shortcut it made (on a Desktop of the test's own). A
server of "Start StavrixPlus.exe" registers the scheme (read back with `wine reg query`); a
server of "Start OrvellaPlus.exe" registers none. A page link with any other option or
argument is refused with exit code 64 before anything runs, and the refusal is shown in a
message box (read on an Xvfb screen). A page link, even an invalid one, never starts the
guided installer of a program that carries the app as an appended zip. A start that gives an
old install's names their "+" form runs the shortcut script for the shortcut of the old name.

  open_link_test.py <Start StavrixPlus.exe> <Start OrvellaPlus.exe> <stavrixplus app folder> <orvellaplus app folder>
                    <box_reader.exe>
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
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_desktop import Desktop, free_port, wait_until, windows_path  # noqa: E402
from wine_support import run_to_end, wait_wine_server  # noqa: E402

FAILURES = []
STATES = []  # the state folders the programs made in the prefix, removed at the end
REFUSED = "A page link (--open-url) is accepted only on its own: no other option or argument may come with it."


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def wine(args, env, cwd=None, timeout=120, must_print=False):
    """Runs a Windows program to its end; (exit code, output)."""
    with tempfile.TemporaryFile() as out:
        code = run_to_end(args, env, out, cwd, timeout, must_print)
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


def wait_wineserver(env):
    """A session begun on another display (or none) would keep its display for every program
    started into it: it must end first."""
    wait_wine_server(env)


def refusal_is_shown(exe, app, env, reader):
    """A program started through a page link has no console: the refusal comes in a box."""
    wait_wineserver(env)
    desktop = Desktop()
    try:
        shown = dict(env, DISPLAY=desktop.display)
        with tempfile.TemporaryFile() as err:
            child = subprocess.Popen(["wine", exe, "--open-url", "stavrixplus:x", "--stop", ""], env=shown, cwd=app,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            code, text = wine([reader, "Stavrix+", "60"], shown)
            check(code == 0 and text.strip() == REFUSED, "the refusal is shown in a box titled Stavrix+: %r" % text)
            try:
                check(child.wait(timeout=30) == 64, "the refused start exits 64 once the box is answered")
            except subprocess.TimeoutExpired:
                child.kill()
                check(False, "the refused start ended after its box was answered")
            err.seek(0)
            check(REFUSED in err.read().decode("utf-8", "replace"), "the refusal also goes to standard error")
        wait_wineserver(shown)
    finally:
        desktop.close()


def prefix_folder(env, variable):
    """The Linux path of one of the prefix's folders (%TEMP%, %LOCALAPPDATA%): Wine takes them
    from the prefix's registry, not from the environment it is started with."""
    _, out = wine_answer(["cmd", "/c", "echo %" + variable + "%"], env)
    _, unix = wine_answer(["winepath", "-u", out.strip().splitlines()[-1]], env)
    return unix.strip().splitlines()[-1]


def wine_answer(args, env):
    """wine() for a program that must print something."""
    code, out = wine(args, env, must_print=True)
    if not out.strip():
        check(False, "%s printed nothing (exit code %d)" % (args[0], code))
    return code, out


def link_never_starts_the_installer(exe, app, env, d):
    """The program with a zip of the app appended is the guided installer; a page link, even
    one that holds no valid page, starts the app (here: none next to it) instead."""
    setup = os.path.join(d, "setup", "StavrixPlus-setup.exe")
    os.makedirs(os.path.dirname(setup))
    payload = os.path.join(d, "payload.zip")
    with zipfile.ZipFile(payload, "w", zipfile.ZIP_DEFLATED) as z:
        for base, _, files in os.walk(app):
            for f in files:
                full = os.path.join(base, f)
                z.write(full, os.path.relpath(full, app).replace(os.sep, "/"))
    with open(setup, "wb") as out:
        out.write(open(exe, "rb").read())
        out.write(open(payload, "rb").read())
    temp = prefix_folder(env, "TEMP")

    def setup_folders():  # each installer run begins by making one
        return {n for n in os.listdir(temp) if n.startswith("stavrixplus-setup-")} if os.path.isdir(temp) else set()

    before = setup_folders()
    try:
        code, out = wine([setup, "--open-url", "stavrixplus:no-page-here"], env, cwd=os.path.dirname(setup),
                         timeout=60)
    except subprocess.TimeoutExpired:
        code, out = None, "still running after 60 s"
    check(code == 1, "with an invalid link the setup program looks for the app folder, finds none, exits 1 "
                     "(got %s) %s" % (code, out.strip()))
    check(setup_folders() == before, "with a page link no installer ran")
    # The same program without the link is the installer.
    child = subprocess.Popen(["wine", setup], env=env, cwd=os.path.dirname(setup), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.time() + 60
        while setup_folders() == before and time.time() < end:
            time.sleep(0.2)
        started = setup_folders() - before
        check(bool(started), "without a link the same program starts the installer")
    finally:
        child.kill()
        child.wait()
    for name in started:
        shutil.rmtree(os.path.join(temp, name), ignore_errors=True)


# (Wine's Script Host cannot walk WScript.Arguments with For Each.)
STAND_IN_SCRIPT = """Set fso = CreateObject("Scripting.FileSystemObject")
line = WScript.ScriptFullName & vbTab & CreateObject("WScript.Shell").CurrentDirectory
For i = 0 To WScript.Arguments.Count - 1
  line = line & vbTab & WScript.Arguments(i)
Next
Set f = fso.OpenTextFile(fso.GetParentFolderName(WScript.ScriptFullName) & "\\refresh.txt", 8, True)
f.WriteLine line
f.Close
"""


def renaming_start_refreshes_the_shortcut(exe, src, env, d, local):
    """An install from before the "+" names, with a desktop shortcut of the old name: the start
    renames the settings and runs the shortcut script for it, quietly, in the app folder.
    Once with a stand-in script that records how it ran, once with the shipped one."""
    desktop = os.path.join(d, "Desktop")
    for shipped in (False, True):
        app = os.path.join(d, "renamed-%s" % ("shipped" if shipped else "stand-in"))
        shutil.copytree(src, app, symlinks=True)
        state = "LauncherTest-renamed-%d-%d" % (os.getpid(), shipped)
        STATES.append(state)
        os.makedirs(os.path.join(app, "install"), exist_ok=True)
        with open(os.path.join(app, "install", "install.ini"), "w", newline="") as f:
            f.write("port=%d\r\nstate=%s\r\nname=Orvella\r\nshortcut=Orvella\r\n" % (free_port(), state))
        if not shipped:
            with open(os.path.join(app, "Create desktop shortcut.vbs"), "w", newline="") as f:
                f.write(STAND_IN_SCRIPT.replace("\n", "\r\n"))
        for name in ("Orvella.lnk", "Orvella+.lnk"):
            if os.path.exists(os.path.join(desktop, name)):
                os.remove(os.path.join(desktop, name))
        with open(os.path.join(desktop, "Orvella.lnk"), "wb") as f:
            f.write(b"the shortcut of the earlier version")
        port, up, stop = serve(exe, app, env)
        try:
            check(up, "the renamed Orvella+ server listens on %d" % port)
            with open(os.path.join(app, "install", "install.ini"), newline="") as f:
                ini = f.read()
            check("name=Orvella+\r\nshortcut=Orvella+\r\n" in ini, "the settings have the + names: %r" % ini)
            if shipped:
                made = wait_until(lambda: os.path.exists(os.path.join(desktop, "Orvella+.lnk")), 30)
                check(made, "the shipped script made the shortcut of the new name")
            else:
                record = os.path.join(app, "refresh.txt")
                wait_until(lambda: os.path.exists(record), 30)
                time.sleep(1)  # one run only: a second one would have written by now
                runs = open(record).read().splitlines() if os.path.exists(record) else []
                script = windows_path(os.path.join(app, "Create desktop shortcut.vbs"))
                check(runs == [script + "\t" + windows_path(app) + "\t/quiet"],
                      "the script ran once, quietly, in the app folder: %r" % runs)
            log = os.path.join(local, state, "server.log")
            text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
            check("migrate: renamed to Orvella+ already migrated" in text, "the renaming is logged")
        finally:
            stop()
    for name in ("Orvella.lnk", "Orvella+.lnk"):
        if os.path.exists(os.path.join(desktop, name)):
            os.remove(os.path.join(desktop, name))


def main():
    stavrix, orvella, stavrix_app, orvella_app, reader = sys.argv[1:6]
    with tempfile.TemporaryDirectory(prefix="wine-link-") as d:
        env = dict(os.environ)
        env["VANTOREL_NO_OPEN"] = "1"
        local = prefix_folder(env, "LOCALAPPDATA")  # where the state folders go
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
            STATES.append("LauncherTest-link-%d-%s" % (os.getpid(), name))
            os.makedirs(os.path.join(apps[name], "install"), exist_ok=True)
            with open(os.path.join(apps[name], "install", "install.ini"), "w", newline="") as f:
                f.write("state=%s\r\n" % STATES[-1])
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
        check(not any(os.path.exists(os.path.join(local, state)) for state in STATES),
              "nothing ran: no state folder was made")
        refusal_is_shown(exe["stavrix"], apps["stavrix"], env, reader)
        link_never_starts_the_installer(exe["stavrix"], apps["stavrix"], env, d)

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
        renaming_start_refreshes_the_shortcut(exe["orvella"], apps["orvella"], env, d, local)
        wine(["reg", "delete", "HKCU\\Software\\Classes\\stavrixplus", "/f"], env)
        restore_desktop(folders, old_desktop, env)
        for state in STATES:
            shutil.rmtree(os.path.join(local, state), ignore_errors=True)
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
