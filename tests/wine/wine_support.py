"""Helpers every Python driver of the Windows tests needs: the Windows name of a Linux path
under Wine's Z: drive, and a free loopback port."""
import os
import socket


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
