"""Helpers every Python driver of the Windows tests needs: the Windows name of a Linux path
under Wine's Z: drive, a free loopback port, a Windows program's run to its end, and the end
of a prefix's Wine session."""
import os
import socket
import subprocess
import sys


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_to_end(args, env, out, cwd=None, timeout=120, must_print=False):
    """Runs a Windows program under Wine to its end with both its streams in the open binary
    file `out`, and gives its exit code. A file, not a pipe: the Wine server and its service
    processes, which the first program of a prefix starts and which outlive it, would hold a
    pipe open.

    Now and then Wine does not complete a program's start (about once in a few thousand starts
    here; the cause lies outside this project). A program run in the loader's own process is
    then gone, ended by a signal, before it printed anything; one that the loader starts by its
    name (reg, cmd, winepath) fails with the start error below. A program that must print
    (`must_print`) can also be lost once it started: code 0 (what Wine gives a process ended
    by a signal), nothing printed. Such a run is made again, twice at most, and only the last
    run's output stays (a line on standard error tells)."""
    for _ in range(3):
        out.seek(0, os.SEEK_END)
        before = out.tell()
        code = subprocess.run(["wine"] + args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=timeout).returncode
        out.seek(before)
        said = out.read()
        if not (code < 0 and not said or code == 1 and NOT_STARTED in said or must_print and not said.strip()):
            break
        out.seek(before)
        out.truncate()
        print("(Wine did not complete the start of %s: starting it again)" % args[0], file=sys.stderr, flush=True)
    return code


# What the loader prints when the program it started by name was gone before it started.
NOT_STARTED = b"ShellExecuteEx failed: Internal error."


def wait_wine_server(env, seconds=30):
    """Waits until the prefix's Wine server has ended. A console host that Wine sometimes leaves
    behind keeps it up for good; then the session is ended outright."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["wineserver", "-w"], env=env, timeout=seconds, **quiet)
    except subprocess.TimeoutExpired:
        subprocess.run(["wineserver", "-k"], env=env, timeout=30, **quiet)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60, **quiet)
