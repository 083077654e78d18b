#!/usr/bin/env python3
"""Server memory while bodies read whole arrive at once, and after they have gone.

Starts the built launcher as a server on a minimal app folder of its own and prints its
resident memory (VmRSS) and peak (VmHWM) in MB for three loads:
  - 50 link puts of 8 MiB at once,
  - 30 mail sends of 33 MiB at once (a 24 MiB message each, to a mail server that says nothing
    for 3 s and hangs up, so that the sends overlap),
  - 20 kept-alive connections that each sent one 35 MiB mail body (to a closed port), then stay
    idle (RSS 3 s later).
Each load runs on a fresh server. Usage: body_memory.py [launcher] (default build/linux/launcher/orvellaplus).
"""
import collections
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/linux/launcher/orvellaplus")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def mem(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0]) / 1024
    return out


def reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            return 0, data
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        more = sock.recv(65536)
        if not more:
            break
        body += more
    return int(head.split()[1]), body


class Server:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        app = os.path.join(self.tmp.name, "app")
        os.makedirs(app + "/js")
        os.makedirs(app + "/defaults")
        open(app + "/index.html", "w").write('<!doctype html><script src="js/app.js?v=1.2.3"></script>\n')
        open(app + "/js/app.js", "w").write("// app\n")
        open(app + "/defaults/alive.txt", "w").write("OrvellaPlus\n")
        home = os.path.join(self.tmp.name, "home")
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=home + "/state", XDG_DATA_HOME=home + "/data",
                   VANTOREL_NO_OPEN="1")
        self.port = free_port()
        self.proc = subprocess.Popen([EXE, "--serve", "--no-open", "--port", str(self.port), "--idle", "0", "--root", app],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                status, body = self.request("GET", "/__update/info", {"X-App-Brand": "1"})
                self.token = json.loads(body)["token"]
                break
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        self.origin = f"http://localhost:{self.port}"

    def head(self, method, target, extra, length):
        lines = [f"{method} {target} HTTP/1.1", f"Host: localhost:{self.port}"]
        lines += [f"{k}: {v}" for k, v in extra.items()]
        lines.append(f"Content-Length: {length}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def request(self, method, target, extra=None, body=b"", sock=None):
        own = sock is None
        sock = sock or socket.create_connection(("127.0.0.1", self.port))
        try:
            sock.sendall(self.head(method, target, extra or {}, len(body)) + body)
            return reply(sock)
        finally:
            if own:
                sock.close()

    def page(self):
        return {"Origin": self.origin, "X-Update-Token": self.token, "Content-Type": "application/json"}

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.tmp.cleanup()


def at_once(n, work):
    statuses = []
    threads = [threading.Thread(target=lambda: statuses.append(work())) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return dict(sorted(collections.Counter(statuses).items()))  # status: how many


def body_of(size, prefix, suffix, fill=b"x"):
    n = size - len(prefix) - len(suffix)
    return b" " * (n % len(fill)) + prefix + fill * (n // len(fill)) + suffix  # JSON may start with spaces


def silent_mail_server():
    """A listener that accepts, says nothing for 3 s and hangs up; its port."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(64)

    def hold(conn):
        time.sleep(3)
        conn.close()

    def serve():
        while True:
            conn, _ = lst.accept()
            threading.Thread(target=hold, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return lst.getsockname()[1]


MAIL_PORT = silent_mail_server()


def mail_of(size, port=MAIL_PORT):
    smtp = b'","smtp":{"host":"127.0.0.1","port":%d},"to":["a@example.invalid"]}' % port
    return body_of(size, b'{"raw":"', smtp, b"AAAA")


def main():
    s = Server()
    idle = mem(s.proc.pid)
    put = body_of(8 << 20, b'{"name":"item","data":"', b'"}')
    statuses = at_once(50, lambda: s.request("POST", "/__link/put", s.page(), put)[0])
    m = mem(s.proc.pid)
    print(f"50 link puts of 8 MiB: idle {idle['VmRSS']:.0f} MB, peak {m['VmHWM']:.0f} MB, after {m['VmRSS']:.0f} MB, statuses {statuses}")
    s.stop()

    s = Server()
    mail = mail_of(33 << 20)
    statuses = at_once(30, lambda: s.request("POST", "/__mail/send", s.page(), mail)[0])
    m = mem(s.proc.pid)
    print(f"30 mail sends of 33 MiB: peak {m['VmHWM']:.0f} MB, after {m['VmRSS']:.0f} MB, statuses {statuses}")
    s.stop()

    s = Server()
    mail = mail_of(35 << 20, port=1)  # refused at once: the connections stay well within their idle time
    socks, statuses = [], set()
    for _ in range(20):
        socks.append(socket.create_connection(("127.0.0.1", s.port)))
        statuses.add(s.request("POST", "/__mail/send", s.page(), mail, socks[-1])[0])
    time.sleep(3)
    m = mem(s.proc.pid)
    print(f"20 idle kept-alive connections after a 35 MiB mail body each: peak {m['VmHWM']:.0f} MB, "
          f"3 s later {m['VmRSS']:.0f} MB, statuses {sorted(statuses)}")
    for sock in socks:
        sock.close()
    s.stop()


if __name__ == "__main__":
    main()
