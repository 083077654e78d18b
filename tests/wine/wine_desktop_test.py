#!/usr/bin/python3
"""The Windows launcher on a desktop: the assembled Windows demo app started under Wine on
Xvfb with openbox, a stand-in browser registered under App Paths, and the splash window
read back at 96 and 144 dpi.

  wine_desktop_test.py <app folders> <wine_desktop_helper.exe> <unit_tests.exe> <prefix> <artefacts>
                       <signing key.pem>

<app folders> is build/windows/app (one release folder per product key); the prefix is this
test's own Wine prefix (booted on first use); screenshots go to <artefacts>; the key signs
the update zip that a test cuts off.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_exe_tests import copy_order  # noqa: E402
from wine_desktop import (Desktop, Wine, copy_app, free_port, probe_up, request, stop_server, wait_until,  # noqa: E402
                          windows_path)

APPS, HELPER, UNIT, PREFIX, ARTEFACTS, KEY = (os.path.abspath(a) for a in sys.argv[1:7])
RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "release.py")
APP_PATHS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe"
WS_POPUP, WS_CAPTION, WS_THICKFRAME = 0x80000000, 0x00C00000, 0x00040000
WS_EX_TOPMOST, WS_EX_APPWINDOW = 0x8, 0x40000


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def foreground():
    """The title of Windows' foreground window (Wine does not hand a focus change made by
    another process on to the X window manager, so the X active window is no witness)."""
    return Fixture.wine.run([HELPER, "foreground"])[1].strip()


def splash_x_icons(title):
    """The _NET_WM_ICON text of the X window that Wine made for the splash, or ""."""
    tree = Fixture.desktop.x(["xwininfo", "-root", "-tree"])
    found = re.search(r'(0x[0-9a-f]+) "%s": \("start orvellaplus\.exe"' % re.escape(title), tree)
    return Fixture.desktop.x(["xprop", "-id", found.group(1), "_NET_WM_ICON"]) if found else ""


def splash_icon_sizes(title, sizes, seconds):
    """splash_x_icons(title) once it names an icon of each size ("16 x 16"), or after the
    time the last text it gave."""
    seen = [""]

    def check():
        icons = splash_x_icons(title)
        seen[0] = icons or seen[0]
        return icons if all("Icon (%s)" % size in icons for size in sizes) else ""

    return wait_until(check, seconds) or seen[0]


class Fixture:
    desktop = wine = tmp = browser = None
    states = []  # the state folders of the launches, removed from the prefix at the end


def setUpModule():
    Fixture.tmp = tempfile.mkdtemp(prefix="wine-desktop-")
    Fixture.desktop = Desktop()
    Fixture.wine = Wine(PREFIX, Fixture.desktop.env)
    Fixture.wine.end_all()  # a wineserver left from another display would keep it
    # The stand-in browser, found through App Paths like an installed Chrome.
    Fixture.browser = os.path.join(Fixture.tmp, "Stand-in Browser", "chrome.exe")
    os.makedirs(os.path.dirname(Fixture.browser))
    shutil.copy(HELPER, Fixture.browser)
    Fixture.wine.reg("add", APP_PATHS, "/ve", "/d", windows_path(Fixture.browser), "/f")
    Fixture.wine.set_dpi(96)


def tearDownModule():
    try:
        Fixture.wine.set_dpi(96)
        Fixture.wine.end_all()
        for name in Fixture.states:
            if state := Fixture.wine.local_app_data(name):
                shutil.rmtree(state, ignore_errors=True)
    finally:
        Fixture.desktop.close()
        shutil.rmtree(Fixture.tmp, ignore_errors=True)


class Launch:
    """One assembled app folder in a temporary place with its own port and state folder."""

    def __init__(self, name, key="orvellaplus", camel="OrvellaPlus"):
        self.port = free_port()
        self.state = "LauncherTest-%s-%d" % (name, self.port)
        Fixture.states.append(self.state)
        self.app = os.path.join(Fixture.tmp, name)
        copy_app(os.path.join(APPS, key), self.app, self.port, self.state)
        self.exe = os.path.join(self.app, "Start %s.exe" % camel)
        self.record = os.path.join(Fixture.tmp, name + "-browser.txt")
        self.env = {"LT_BROWSER_RECORD": windows_path(self.record)}

    def start(self):
        return Fixture.wine.start([self.exe], env=self.env, log=os.path.join(Fixture.tmp, "wine.log"))

    def state_dir(self):
        return Fixture.wine.local_app_data(self.state)

    def launch_log(self):
        return read(os.path.join(self.state_dir(), "launch.log"))

    def browser_lines(self):
        return [line for line in read(self.record).splitlines() if line]

    def probe_splash(self, seconds):
        code, out = Fixture.wine.run([HELPER, "probe", "OrvellaPlusSplash", str(seconds)], timeout=seconds + 60)
        if code != 0:
            return None
        info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        info["rect"] = [int(v) for v in info["rect"].split()]
        info["work"] = [int(v) for v in info["work"].split()]
        for k in ("style", "exstyle", "dpi"):
            info[k] = int(info[k])
        return info

    def stop(self):
        stop_server(self.port, self.state_dir())
        wait_until(lambda: not probe_up(self.port), 10)

    def cut_update(self):
        """Runs the updater on a signed update of this folder (its version with ".1" added) and
        ends it right after it replaced the program, as a crash would: the next start puts the
        previous version back. Gives (from, to)."""
        start = re.search(r'js/app\.js\?v=([0-9.]+)"', read(os.path.join(self.app, "index.html"))).group(1)
        tree = os.path.join(Fixture.tmp, os.path.basename(self.app) + "-update")
        shutil.copytree(self.app, tree, ignore=shutil.ignore_patterns("install"))
        html = os.path.join(tree, "index.html")
        text = read(html).replace("js/app.js?v=%s\"" % start, "js/app.js?v=%s.1\"" % start)
        with open(html, "w", encoding="utf-8") as f:
            f.write(text)
        zip_path = tree + ".zip"
        subprocess.run([sys.executable, RELEASE, "update-zip", tree, zip_path, "--key", KEY, "--product",
                        "orvellaplus"], check=True, stdout=subprocess.DEVNULL)
        updater = tree + "-updater.exe"  # as the server copies it
        shutil.copy(self.exe, updater)
        replaced = "copied-%d" % (copy_order(self.app).index(os.path.basename(self.exe)) + 1)
        for _ in range(3):
            code, out = Fixture.wine.run([updater, "--update", "--root", windows_path(self.app), "--zip",
                                          windows_path(zip_path), "--server-pid", "0", "--port", str(self.port),
                                          "--idle", "0", "--id", "cut", "--from", start, "--to", start + ".1"],
                                         timeout=240, env={"ORVELLAPLUS_TEST_UPDATER_EXIT": replaced,
                                                           "ORVELLAPLUS_TEST_WAIT_SCALE": "0.1"})
            # A start that Wine did not complete (code 0, nothing printed) leaves no update log:
            # it is made again, as run_to_end does for a program that must print.
            if code != 0 or out.strip() or os.path.exists(os.path.join(self.app, "backups", "update.log")):
                break
            print("(Wine did not complete the start of the updater: starting it again)", file=sys.stderr, flush=True)
        if code != 9:
            raise AssertionError("the updater was not cut off at %s (exit code %d): %s" % (replaced, code, out))
        return start, start + ".1"


class WindowsLaunchTest(unittest.TestCase):
    def tearDown(self):
        Fixture.wine.end_all()  # the stand-in browsers and anything a failed test left

    def check_splash(self, info, scale):
        left, top, right, bottom = info["rect"]
        wl, wt, wr, wb = info["work"]
        width, height = int(420 * scale), int(330 * scale)
        self.assertEqual((right - left, bottom - top), (width, height))
        self.assertEqual(left, (wr - wl - width) // 2 + wl, "centred across the work area")
        self.assertEqual(top, (wb - wt - height) // 2 + wt, "centred down the work area")
        self.assertTrue(info["style"] & WS_POPUP)
        self.assertFalse(info["style"] & (WS_CAPTION | WS_THICKFRAME), "borderless")
        self.assertTrue(info["exstyle"] & WS_EX_TOPMOST)
        self.assertTrue(info["exstyle"] & WS_EX_APPWINDOW)

    def test_1_default_launch_then_second_launch(self):
        run = Launch("default")
        launcher = run.start()
        splash = run.probe_splash(30)
        self.assertIsNotNone(splash, "the splash did not appear")
        self.assertEqual(splash["title"], "Orvella+")
        self.assertEqual(splash["dpi"], 96)
        self.check_splash(splash, 1)
        # The icon reaches the desktop: Wine hands the window's icons to the window manager
        # (the class's until the brand's icon file has replaced them).
        icons = splash_icon_sizes("Orvella+", ["16 x 16", "32 x 32"], 5)
        self.assertIn("Icon (16 x 16)", icons)
        self.assertIn("Icon (32 x 32)", icons)
        shot = os.path.join(ARTEFACTS, "windows-splash-96dpi.png")
        Fixture.desktop.screenshot(shot)
        self.assertEqual(launcher.wait(90), 0, run.launch_log())

        # The server runs on, detached from the launcher that has ended, and answers.
        self.assertTrue(probe_up(run.port), "the server does not answer")
        log = run.launch_log()
        self.assertIn("splash scale 1.00 (monitor 96 dpi)", log)
        self.assertIn("app window appeared", log)
        self.assertIsNone(run.probe_splash(0), "the splash is still open")
        # The browser got the app URL in an app window, and nothing else.
        lines = run.browser_lines()
        self.assertEqual(len(lines), 1, lines)
        args = lines[0].split("\t")
        self.assertEqual(len(args), 1, lines[0])
        # A first start opens the address-mode move page, which leads to the app.
        # (with a value of this open)
        self.assertRegex(args[0], r"^--app=http://localhost:%d/__addr/move\?o=[0-9a-f]{16}$" % run.port)
        app_title = "localhost:%d - Stand-in browser" % run.port
        self.assertTrue(wait_until(lambda: foreground() == app_title, 10), foreground())

        # A second launch while the page beats brings the app window to the front and starts
        # no browser.
        beat = request(run.port, "GET", "/__instance/beat", {"X-App-Brand": "1"})
        self.assertEqual(beat and beat[0], 200)
        helper = [HELPER], {"LT_BROWSER_TITLE": "Other program"}
        other, starts = Fixture.wine.start(*helper), 1
        other_title = "Other program - Stand-in browser"

        def other_in_front():
            # The helper never ends by itself: ended, it is a start Wine lost, made again.
            nonlocal other, starts
            if other.poll() is not None and starts < 3:
                print("(Wine lost the start of the helper: starting it again)", file=sys.stderr, flush=True)
                other, starts = Fixture.wine.start(*helper), starts + 1
            return foreground() == other_title

        try:
            self.assertTrue(wait_until(other_in_front, 20), foreground())
            second = run.start()
            self.assertEqual(second.wait(60), 0)
            self.assertTrue(wait_until(lambda: foreground() == app_title, 10), foreground())
            self.assertEqual(len(run.browser_lines()), 1, "the second launch started a browser")
            self.assertIn("already running", run.launch_log())
        finally:
            other.kill()
            run.stop()

    def test_2_splash_at_144_dpi(self):
        Fixture.wine.set_dpi(144)
        try:
            run = Launch("dpi144")
            # An app without an icon file of its own: the splash keeps its window class's icons,
            # the program's own at the system's small and big sizes (at 144 dpi 24 and 48).
            with open(os.path.join(run.app, "install", "install.ini"), "a") as f:
                f.write("icon=defaults\\missing.ico\r\n")
            launcher = run.start()
            splash = run.probe_splash(30)
            self.assertIsNotNone(splash, "the splash did not appear")
            self.assertEqual(splash["dpi"], 144)
            self.check_splash(splash, 1.5)
            self.assertEqual(splash["rect"][2] - splash["rect"][0], 630)
            icons = splash_icon_sizes("Orvella+", ["24 x 24", "48 x 48"], 5)
            self.assertIn("Icon (24 x 24)", icons)
            self.assertIn("Icon (48 x 48)", icons)
            Fixture.desktop.screenshot(os.path.join(ARTEFACTS, "windows-splash-144dpi.png"))
            self.assertEqual(launcher.wait(90), 0)
            self.assertIn("splash scale 1.50 (monitor 144 dpi)", run.launch_log())
            run.stop()
        finally:
            Fixture.wine.set_dpi(96)

    def test_4_arguments_arrive_through_utf16(self):
        # A --root outside the system's code page: its settings are read, so the folder
        # name reached the program whole.
        port = free_port()
        app = os.path.join(Fixture.tmp, "B\u00fcro \u20ac \u65e5\u672c", "app")
        copy_app(os.path.join(APPS, "stavrixplus"), app, port, "LauncherTest-utf16")
        Fixture.states.append("LauncherTest-utf16")
        code, out = Fixture.wine.run([os.path.join(APPS, "stavrixplus", "Start StavrixPlus.exe"), "--dry-run",
                                      "--root", windows_path(app)], env={"DISPLAY": ""})
        self.assertEqual(code, 0, out)
        self.assertIn("http://localhost:%d/" % port, out)

    def test_5_splash_stays_through_a_start_time_restore(self):
        # The start after an update cut off once it had replaced the program puts the previous
        # version back and hands the start to the restored program, whose own splash goes on:
        # from the first splash to the app window, the screen shows a splash all the time (the
        # screen is read at the corners of the splash's place, inside it: 420 x 330, centred).
        run = Launch("restore")
        start, nxt = run.cut_update()
        corners = [(640 + dx, 400 + dy) for dx in (-200, 200) for dy in (-155, 155)]
        launcher = run.start()
        samples, began = [], time.monotonic()
        while time.monotonic() - began < 60:
            shown = Fixture.desktop.brightness(corners)
            # The app window may cover the splash's place: a shot taken once it is there is left out.
            if "Stand-in browser" in Fixture.desktop.x(["xwininfo", "-root", "-tree"]):
                break
            if shown is not None:
                samples.append((round(time.monotonic() - began, 2), min(shown) > 0.6))
        try:
            first = next((i for i, (_, splash) in enumerate(samples) if splash), None)
            self.assertIsNotNone(first, "no splash was seen: %s" % samples)
            blank = [t for t, splash in samples[first:] if not splash]
            self.assertEqual(blank, [], "no splash on the screen at these seconds of the start: %s" % samples)
            self.assertEqual(launcher.wait(60), 0)
            with open(os.path.join(run.app, "backups", "update-status.json"), encoding="utf-8") as f:
                status = f.read()
            self.assertIn("The update to version %s was cut off before it finished. Version %s was put back" % (nxt, start),
                          status)
            log = run.launch_log()
            self.assertIn("takes over", log)
            self.assertIn("handed over", log)
        finally:
            run.stop()

    def test_3_splash_window_in_process(self):
        # The splash's own checks (styles, frame pixels, the app-window rule, Close) on this
        # desktop, which has a window manager.
        code, out = Fixture.wine.run([UNIT, "--gtest_color=no", "--gtest_filter=WindowsSplashWindow*"], timeout=120)
        self.assertEqual(code, 0, out)
        self.assertIn("[  PASSED  ] 1 test", out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
