#!/usr/bin/env python3
"""Two hostile loads against the built launcher's server, with its memory (VmRSS, VmHWM in MB):
  - one connection posts /__addr/stash declaring 300 MiB and trickles a byte now and then, while
    other connections post /__addr/mode (2 bytes), /__open/item (13 bytes) and a 2 MiB
    /__mail/status body: each answer's status and time;
  - /__link/find with a sibling folder holding a planted 16 MiB release-manifest.json, once and
    four at once (the floor: the server's resident memory before).
Any answer but 503 is the point of the first: a small body is not shut out (the bodies are not
valid requests, so 400 is their answer). Usage: hostile_probe.py <orvellaplus> <stavrixplus>
(Find runs on the stock-keeping side).
"""
import json
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import body_memory  # noqa: E402

ORV, STAV = sys.argv[1], sys.argv[2]
Server, mem, reply = body_memory.Server, body_memory.mem, body_memory.reply


def timed(srv, method, target, extra, body):
    t = time.monotonic()
    status, _ = srv.request(method, target, extra, body)
    return status, time.monotonic() - t


def trickle():
    body_memory.EXE = ORV
    srv = Server()
    try:
        addr = {"Origin": srv.origin, "X-App-Brand": "1"}
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(srv.head("POST", "/__addr/stash", addr, 300 << 20) + b"x" * 1000)
        stop = threading.Event()

        def drip():
            while not stop.wait(0.5):
                try:
                    s.sendall(b"x")
                except OSError:
                    return
        threading.Thread(target=drip, daemon=True).start()
        time.sleep(0.5)
        print("trickling a 300 MiB /__addr/stash body; meanwhile:")
        for what, method, target, extra, body in [
                ("/__addr/mode, 2 bytes", "POST", "/__addr/mode", addr, b"{}"),
                ("/__open/item, 13 bytes", "POST", "/__open/item", {"Origin": srv.origin}, b'{"hash":"#x"}'),
                ("/__mail/status, 2 MiB", "POST", "/__mail/status", srv.page(), b" " * (2 << 20))]:
            status, secs = timed(srv, method, target, extra, body)
            print(f"  {what:26s} status {status}  {secs * 1000:8.1f} ms")
        m = mem(srv.proc.pid)
        print(f"  server memory: VmRSS {m['VmRSS']:.1f} MB, VmHWM {m['VmHWM']:.1f} MB")
        stop.set()
        s.close()
    finally:
        srv.stop()


def planted():
    body_memory.EXE = STAV
    srv = Server()
    try:
        app = os.path.join(srv.tmp.name, "app")
        sibling = os.path.join(srv.tmp.name, "planted")
        os.makedirs(sibling)
        with open(os.path.join(sibling, "release-manifest.json"), "w") as f:
            f.write('{"format":"orvellaplus-release","files":[')
            piece = '{"p":1},' * 4096
            while f.tell() < (16 << 20) - len(piece) - 16:
                f.write(piece)
            f.write('{"p":1}]}')
        floor = mem(srv.proc.pid)["VmRSS"]
        for n in (1, 4):
            done = []

            def find():
                done.append(srv.request("POST", "/__link/find", srv.page(), b"{}")[0])
            threads = [threading.Thread(target=find) for _ in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            m = mem(srv.proc.pid)
            print(f"/__link/find x{n} with a planted 16 MiB manifest: statuses {sorted(done)}, "
                  f"VmHWM {m['VmHWM']:.1f} MB (floor: {floor:.1f} MB resident before)")
    finally:
        srv.stop()


if __name__ == "__main__":
    trickle()
    planted()
