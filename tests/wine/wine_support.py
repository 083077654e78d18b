"""Helpers every Python driver of the Windows tests needs: the Windows name of a Linux path
under Wine's Z: drive, a free loopback port, and the end of a prefix's Wine session."""
import os
import socket
import subprocess


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_wine_server(env, seconds=30):
    """Waits until the prefix's Wine server has ended. A console host that Wine sometimes leaves
    behind keeps it up for good; then the session is ended outright."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["wineserver", "-w"], env=env, timeout=seconds, **quiet)
    except subprocess.TimeoutExpired:
        subprocess.run(["wineserver", "-k"], env=env, timeout=30, **quiet)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60, **quiet)
