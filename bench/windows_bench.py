#!/usr/bin/python3
"""Windows figures beside Linux ones, measured in the same run on one Xvfb desktop:

- server start: from starting `--serve --no-open --port P --idle 0 --root <app>` to the
  first passing probe (GET / answers 200 with X-App-Brand: 1 and exactly the bytes of the
  app folder's index.html), for the Linux launcher and for the Windows one under Wine. Beside
  each the floor of that platform: starting the same program with --version until it exits
  (for Wine that includes its own process start). Start and floor runs alternate.
- splash frame time: bench/splash_frame_bench on Linux and its Windows build under Wine
  (render, render and paint on a real window, and the memory-copy floor).

  windows_bench.py <build/linux> <build/windows> [runs]

Both builds need -DLAUNCHER_BENCH=ON (for splash_frame_bench). The Wine prefix is the
desktop tests' own (<build/windows>/wineprefix-desktop, booted on first use).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wine"))
from wine_desktop import Desktop, Wine, copy_app, free_port, request, stop_server, windows_path  # noqa: E402


def serve_once(command, root, app, env, state_dir):
    port = free_port()
    copy_app(app, os.path.join(tmp, "app-%d" % port), port, "LauncherBench-%d" % port)
    folder = os.path.join(tmp, "app-%d" % port)
    with open(os.path.join(folder, "index.html"), "rb") as f:
        page = f.read()
    args = command(folder) + ["--serve", "--no-open", "--port", str(port), "--idle", "0", "--root", root(folder)]
    t0 = time.monotonic()
    child = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    while True:
        r = request(port, "GET", "/", timeout=2)
        if r and r[0] == 200:
            break
        if time.monotonic() - t0 > 60:
            child.kill()
            raise SystemExit("the server on port %d did not answer within 60 s" % port)
        time.sleep(0.005)
    took = time.monotonic() - t0
    if r[1].get("X-App-Brand") != "1" or r[2] != page:
        raise SystemExit("the server on port %d answered with other bytes than index.html" % port)
    stop_server(port, state_dir("LauncherBench-%d" % port))
    child.wait(30)
    return took


def run_out(args, env, timeout):
    """(exit code, output, seconds); the output goes through a file, since Wine's service
    processes outlive the program and would hold a pipe open."""
    with tempfile.TemporaryFile() as out:
        t0 = time.monotonic()
        code = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              timeout=timeout).returncode
        took = time.monotonic() - t0
        out.seek(0)
        return code, out.read().decode("utf-8", "replace"), took


def run_once(args, env):
    code, out, took = run_out(args, env, 60)
    if code != 0 or "launcher" not in out:
        raise SystemExit("%s --version failed: %s" % (args, out))
    return took


def ms(values):
    return "median %.0f ms (min %.0f, %d runs)" % (statistics.median(values) * 1000, min(values) * 1000, len(values))


def main():
    global tmp
    linux, windows = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tmp = tempfile.mkdtemp(prefix="windows-bench-")
    desktop = Desktop()
    try:
        wine = Wine(os.path.join(windows, "wineprefix-desktop"), desktop.env)
        wine.end_all()
        linux_exe = os.path.join(linux, "app", "orvellaplus", "launcher", "bin", "linux-amd64", "orvellaplus")
        win_exe_name = "Start OrvellaPlus.exe"
        state_home = os.path.join(tmp, "state")
        linux_env = dict(desktop.env, XDG_STATE_HOME=state_home, HOME=tmp)
        sides = {
            "linux": (lambda folder: [linux_exe], lambda folder: folder, os.path.join(linux, "app", "orvellaplus"), linux_env,
                      lambda name: os.path.join(state_home, name), [linux_exe, "--version"]),
            "windows (Wine)": (lambda folder: ["wine", os.path.join(folder, win_exe_name)], windows_path,
                               os.path.join(windows, "app", "orvellaplus"), wine.env, wine.local_app_data,
                               ["wine", os.path.join(windows, "app", "orvellaplus", win_exe_name), "--version"]),
        }
        run_once(sides["windows (Wine)"][5], wine.env)  # Wine's services are up from here on
        print("server start to the first passing probe, beside the program start floor:")
        for name, (command, root, app, env, state_dir, version) in sides.items():
            # Start and floor alternate, so that a change of the machine's load meets both.
            starts, floors = [], []
            for _ in range(runs):
                starts.append(serve_once(command, root, app, env, state_dir))
                floors.append(run_once(version, env))
            print("  %-15s --serve: %s; floor (--version to exit): %s; ratio of the medians %.2f, of the minima %.2f" %
                  (name, ms(starts), ms(floors), statistics.median(starts) / statistics.median(floors),
                   min(starts) / min(floors)))

        print("splash frame time:")
        frames = ["400"]
        for args, env in (([os.path.join(linux, "bench", "splash_frame_bench")] + frames, desktop.env),
                          (["wine", os.path.join(windows, "bench", "splash_frame_bench.exe")] + frames, wine.env)):
            code, out, _ = run_out(args, env, 300)
            if code != 0:
                raise SystemExit("%s failed: %s" % (args[-2], out))
            for line in out.splitlines():
                print("  " + line)
        wine.end_all()
    finally:
        desktop.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
