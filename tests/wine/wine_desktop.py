"""A desktop for Windows programs under Wine: Xvfb with openbox, a Wine prefix of its own,
and the small tools the tests and the benchmark share (screenshots, the HTTP probe, a
release app folder copied to a temporary place)."""
import glob
import http.client
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time

from wine_support import free_port, run_to_end, wait_wine_server, winpath as windows_path  # noqa: F401 (offered to the drivers)

DEVNULL = subprocess.DEVNULL


def wait_until(check, seconds, pause=0.1):
    deadline = time.monotonic() + seconds
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(pause)


class Desktop:
    """Xvfb on a display of its own with openbox managing its windows."""

    def __init__(self, screen="1280x800x24"):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", screen,
                                      "-noreset"], pass_fds=(w,), stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdin=DEVNULL, stdout=DEVNULL,
                                   stderr=DEVNULL)
        if not wait_until(lambda: "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 15):
            self.close()
            raise RuntimeError("openbox did not start on " + self.display)
        time.sleep(0.5)  # openbox announces itself a moment before it manages windows

    def x(self, args):
        r = subprocess.run(args, env=self.env, stdin=DEVNULL, capture_output=True, text=True, timeout=30)
        return r.stdout.strip() if r.returncode == 0 else ""

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], env=self.env, stdin=DEVNULL,
                       stdout=DEVNULL, stderr=DEVNULL, timeout=30, check=True)

    def brightness(self, points):
        """How bright the screen is at each (x, y), from 0 (black) to 1 (white); None when the
        screen could not be read (xwd gives up when a window goes while it reads)."""
        data = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], stdin=DEVNULL,
                              capture_output=True, timeout=30).stdout
        if len(data) < 100:
            return None
        # The header: 25 big-endian words, then the colour table, then the pixel rows.
        f = struct.unpack(">25I", data[:100])
        header, order, bits, row, colours = f[0], f[7], f[11], f[12], f[19]
        if bits not in (24, 32):
            raise RuntimeError("an xwd image of %d bits per pixel" % bits)
        pixels, size = header + 12 * colours, bits // 8
        out = []
        for x, y in points:
            at = pixels + y * row + size * x
            v = int.from_bytes(data[at:at + size], "little" if order == 0 else "big")
            out.append(((v >> 16 & 255) + (v >> 8 & 255) + (v & 255)) / 765)
        return out

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


class Wine:
    """Runs Windows programs in a prefix of this harness's own (booted on first use and
    kept), so that its display settings and processes touch no other test's prefix."""

    def __init__(self, prefix, display_env):
        self.env = dict(display_env, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            os.makedirs(prefix, exist_ok=True)
            subprocess.run(["wineboot", "--init"], env=self.env, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL,
                           timeout=300)
            self.wait_server()
        self.prefix = prefix

    def wait_server(self):
        wait_wine_server(self.env, 120)

    def end_all(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL, timeout=60)
        self.wait_server()

    def run(self, args, timeout=120, env=None):
        with tempfile.TemporaryFile() as out:
            code = run_to_end(args, dict(self.env, **(env or {})), out, timeout=timeout)
            out.seek(0)
            return code, out.read().decode("utf-8", "replace")

    def start(self, args, env=None, log=os.devnull):
        with open(log, "ab") as out:
            return subprocess.Popen(["wine"] + args, env=dict(self.env, **(env or {})), stdin=DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)

    def reg(self, *args):
        code, out = self.run(["reg"] + list(args), timeout=60)
        if code != 0:
            raise RuntimeError("wine reg %s failed: %s" % (" ".join(args), out))

    def set_dpi(self, dpi):
        self.reg("add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")

    def local_app_data(self, name):
        found = glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Local", name))
        return found[0] if found else ""


def copy_app(src, dest, port, state):
    """The release app folder at dest with its own port and state folder name."""
    shutil.copytree(src, dest, symlinks=True)
    os.makedirs(os.path.join(dest, "install"), exist_ok=True)
    with open(os.path.join(dest, "install", "install.ini"), "w") as f:
        f.write("port=%d\r\nstate=%s\r\n" % (port, state))


def request(port, method, path, headers=None, body=None, timeout=5):
    """(status, headers, body) of one request to the loopback server, or None."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request(method, path, body=body, headers=dict({"Host": "localhost:%d" % port}, **(headers or {})))
        r = c.getresponse()
        out = (r.status, dict(r.getheaders()), r.read())
        c.close()
        return out
    except OSError:
        return None


def probe_up(port):
    """True when this port answers as the product's server (the app page and its brand header)."""
    r = request(port, "GET", "/", timeout=2)
    return bool(r and r[0] == 200 and r[1].get("X-App-Brand") == "1")


def stop_server(port, state_dir):
    try:
        with open(os.path.join(state_dir, "server.json")) as f:
            token = json.load(f)["token"]
    except (OSError, ValueError):
        return
    request(port, "POST", "/__shutdown", {"X-Vantorel-Token": token})
