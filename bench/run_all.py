#!/usr/bin/env python3
"""The local server's figures next to its peers, in one interleaved run; see run_all.sh."""
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MB = 1024 * 1024
CLK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # KiB
    return 0


def reset_peak(pids):
    for p in pids:
        with open(f"/proc/{p}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size


def peak_kib(pids):
    return sum(proc_status(p, "VmHWM") for p in pids)


def cpu_seconds(pids):
    total = 0
    for p in pids:
        with open(f"/proc/{p}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except OSError:
                pass
    return out


def settle(pid):
    """Waits until the server holds no replaced file open (it frees one after its reply) and
    the disk has taken every earlier write, so that no run pays for the one before it."""
    fd_dir = f"/proc/{pid}/fd"
    for _ in range(500):
        try:
            held = any(os.readlink(os.path.join(fd_dir, f)).endswith(" (deleted)") for f in os.listdir(fd_dir))
        except OSError:
            held = False
        if not held:
            break
        time.sleep(0.01)
    os.sync()
    time.sleep(0.2)


class Reply:
    def __init__(self, status, length, head):
        self.status, self.length, self.head = status, length, head


def exchange(port, request, body_file=None, body_len=0, keep=None):
    """One request; the reply's status and body length (the body is counted, not kept)."""
    s = keep or socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(request)
        if body_file:
            with open(body_file, "rb") as f:
                s.sendfile(f, 0, body_len)
        buf = bytearray(MB)
        view = memoryview(buf)
        head = b""
        while b"\r\n\r\n" not in head:
            n = s.recv_into(view)
            if n == 0:
                return Reply(0, 0, head)
            head += bytes(view[:n])
        head, rest = head.split(b"\r\n\r\n", 1)
        status = int(head[9:12])
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        want = int(m.group(1)) if m else 0
        got = len(rest)
        while got < want:
            n = s.recv_into(view)
            if n == 0:
                break
            got += n
        return Reply(status, got, head)
    finally:
        if keep is None:
            s.close()


def ask(port, request, timeout=None):
    """One request on a connection of its own, read to the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        reply = b""
        while True:
            b = s.recv(65536)
            if not b:
                return reply
            reply += b


def probe(port, brand=True):
    """The launcher's readiness probe (the brand header only from our server)."""
    try:
        reply = ask(port, b"GET /defaults/alive.txt?probe HTTP/1.0\r\nHost: localhost:%d\r\n\r\n" % port, 0.3)
    except OSError:
        return False
    return (reply.startswith(b"HTTP/1.") and reply[9:12] == b"200" and b"OrvellaPlus" in reply
            and (not brand or re.search(rb"(?im)^x-app-brand:\s*1\s*$", reply) is not None))


class Bench:
    def __init__(self, exe, rounds, secs):
        self.exe, self.rounds, self.secs = exe, rounds, secs
        self.dir = tempfile.mkdtemp(prefix="run-all-", dir=os.environ.get("BENCH_DIR"))
        os.chmod(self.dir, 0o755)  # nginx's workers run as nobody
        self.app = os.path.join(self.dir, "app")
        self.store = os.path.join(self.dir, "store")
        os.makedirs(os.path.join(self.app, "defaults"))
        os.makedirs(os.path.join(self.app, "install"))
        os.makedirs(self.store)
        with open(os.path.join(self.app, "index.html"), "w") as f:
            f.write('<!doctype html><title>x</title><script src="js/app.js?v=1.0"></script>\n')
        with open(os.path.join(self.app, "defaults/alive.txt"), "w") as f:
            f.write("OrvellaPlus\n")
        with open(os.path.join(self.app, "install/install.ini"), "w") as f:
            f.write(f"data={self.store}\n")
        with open(os.path.join(self.app, "small.txt"), "wb") as f:
            f.write(b"a" * 1024)
        self.write_file(os.path.join(self.app, "big.bin"), 100 * MB)
        for mb in (50, 200):
            self.write_file(os.path.join(self.dir, f"body-{mb}.bin"), mb * MB)
        subprocess.run(["chmod", "-R", "a+rX", self.app], check=True)
        self.procs = []
        self.rows = []  # (what, figure, unit, peer figure, floor or note)
        self.samples = {}

    @staticmethod
    def write_file(path, size):
        block = os.urandom(MB)
        with open(path, "wb") as f:
            for _ in range(size // MB):
                f.write(block)

    def sample(self, key, value):
        self.samples.setdefault(key, []).append(value)

    def start_ours(self):
        port = free_port()
        env = dict(os.environ, HOME=os.path.join(self.dir, "home"), XDG_STATE_HOME=os.path.join(self.dir, "home/state"),
                   VANTOREL_NO_OPEN="1")
        t0 = time.perf_counter()
        p = subprocess.Popen([self.exe, "--serve", "--no-open", "--port", str(port), "--idle", "0", "--root", self.app],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        while not probe(port):
            if p.poll() is not None:
                raise SystemExit("the server ended at start")
            time.sleep(0.0002)
        return p, port, (time.perf_counter() - t0) * 1000

    def start_nginx(self, name, workers):
        port = free_port()
        d = os.path.join(self.dir, "nginx-" + name)
        os.makedirs(os.path.join(d, "logs"), exist_ok=True)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000000;
  server {{ listen 127.0.0.1:{port}; root {self.app}; }}
}}
""")
        t0 = time.perf_counter()
        p = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")], stderr=subprocess.DEVNULL)
        while not probe(port, brand=False):
            if p.poll() is not None:
                raise SystemExit("nginx ended at start")
            time.sleep(0.0002)
        took = (time.perf_counter() - t0) * 1000
        self.procs.append(p)
        return p, port, took

    def stop(self, p):
        p.send_signal(signal.SIGKILL if p.args[0] == self.exe else signal.SIGQUIT)
        p.wait()

    # ---- the cases ----

    def startup_and_idle(self):
        for r in range(max(self.rounds, 9)):
            for who in (("ours", "nginx") if r % 2 == 0 else ("nginx", "ours")):
                if who == "ours":
                    p, _, ms = self.start_ours()
                else:
                    p, _, ms = self.start_nginx("start", 1)
                self.sample("start " + who, ms)
                if r == 0:
                    time.sleep(1)
                    pids = [p.pid] + children(p.pid)
                    self.sample("idle " + who, sum(proc_status(x, "VmRSS") for x in pids) / 1024)
                self.stop(p)

    def iperf_floor(self):
        """One iperf3 run over loopback. A loaded machine may take longer than any fixed wait
        to have the server listening, so a refused client is tried again for up to 10 s; any
        other failure stops the run with the client's error, never leaving the one-shot server
        waiting for a client that will not come."""
        port = free_port()
        srv = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(port)], stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while True:
                time.sleep(0.1)
                out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", "3", "-J"],
                                     capture_output=True, text=True, timeout=60)
                try:
                    result = json.loads(out.stdout)
                except ValueError:
                    result = {"error": (out.stdout + out.stderr).strip() or f"exit status {out.returncode}"}
                if "sum_received" in result.get("end", {}):
                    break
                error = result.get("error", "no result")
                if "refused" not in error or srv.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"loopback floor: iperf3 failed ({error}): no figures")
            srv.wait(timeout=10)
        finally:
            if srv.poll() is None:
                srv.kill()
                srv.wait()
        self.sample("floor loopback", result["end"]["sum_received"]["bits_per_second"] / 8 / 1e6)

    def big_gets(self, ours, ng1, ngN):
        """One 100 MB GET (nginx with one worker), then eight at once (nginx with one per core)."""
        req = lambda port: b"GET /big.bin HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % port
        want = 100 * MB
        for r in range(self.rounds):
            for who, (p, port) in (("ours", ours), ("nginx", ng1)) if r % 2 == 0 else (("nginx", ng1), ("ours", ours)):
                t0 = time.perf_counter()
                rep = exchange(port, req(port))
                took = time.perf_counter() - t0
                self.check(rep, 200, want, "100 MB GET", who)
                self.sample("get1 " + who, want / MB / took)
            for who, (p, port) in (("ours", ours), ("nginx", ngN)) if r % 2 == 0 else (("nginx", ngN), ("ours", ours)):
                pids = [p.pid] + children(p.pid)
                reset_peak(pids)
                replies = [None] * 8
                def one(k):
                    replies[k] = exchange(port, req(port))
                threads = [threading.Thread(target=one, args=(k,)) for k in range(8)]
                t0 = time.perf_counter()
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                took = time.perf_counter() - t0
                for rep in replies:
                    self.check(rep, 200, want, "100 MB GET, 8 at once", who)
                self.sample("get8 " + who, 8 * want / MB / took)
                self.sample("get8rss " + who, peak_kib(pids) / 1024)

    def data_writes(self, ours, token):
        p, port = ours
        for mb in (50, 200):
            body = os.path.join(self.dir, f"body-{mb}.bin")
            size = mb * MB
            head = (f"POST /__data/write?name=vault.json HTTP/1.1\r\nHost: localhost:{port}\r\n"
                    f"Origin: http://localhost:{port}\r\nX-Update-Token: {token}\r\nContent-Length: {size}\r\n\r\n").encode()
            target = os.path.join(self.store, "dd.out")
            for r in range(self.rounds):
                for who in ("ours", "dd") if r % 2 == 0 else ("dd", "ours"):
                    settle(p.pid)
                    if who == "ours":
                        reset_peak([p.pid])
                        t0 = time.perf_counter()
                        rep = exchange(port, head, body, size)
                        took = time.perf_counter() - t0
                        self.check(rep, 200, None, f"{mb} MB write", who)
                        if os.path.getsize(os.path.join(self.store, "vault.json")) != size:
                            raise SystemExit(f"the stored document is not the {mb} MB written: no figures")
                        self.sample(f"write{mb}rss ours", peak_kib([p.pid]) / 1024)
                    else:
                        if os.path.exists(target):
                            os.remove(target)  # a new file, as the server makes
                        t0 = time.perf_counter()
                        subprocess.run(["dd", f"if={body}", f"of={target}", "bs=1M", "conv=fsync", "status=none"], check=True)
                        took = time.perf_counter() - t0
                        if os.path.getsize(target) != size:
                            raise SystemExit("dd wrote a different size: no figures")
                    self.sample(f"write{mb} {who}", took * 1000)

    def small_requests(self, ours, ng1, ngN):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_replies.lua")

        def wrk(who, proc, port, conns, threads):
            pids = [proc.pid] + children(proc.pid)
            c0 = cpu_seconds(pids)
            out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{self.secs}s", "-s", script,
                                  f"http://localhost:{port}/small.txt", "--", "1024"], capture_output=True, text=True).stdout
            cpu = cpu_seconds(pids) - c0
            m = re.search(r"CHECK seen=(\d+) bad=(\d+) requests=(\d+) errors=(\d+)", out)
            rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
            if not m or not rps or int(m.group(1)) == 0 or int(m.group(2)) or int(m.group(4)) or m.group(1) != m.group(3):
                raise SystemExit(f"1 KB GET ({who}, {conns} connections): replies not all 200 with 1024 bytes "
                                 f"({m.group(0) if m else 'no check line'}): no figures")
            return float(rps.group(1)), cpu / int(m.group(1)) * 1e6

        for r in range(self.rounds):
            order = (("ours", ours), ("nginx", ng1)) if r % 2 == 0 else (("nginx", ng1), ("ours", ours))
            for who, (p, port) in order:
                rps, us = wrk(who, p, port, 1, 1)
                self.sample("c1 " + who, rps)
                self.sample("c1cpu " + who, us)
            order = (("ours", ours), ("nginx", ngN)) if r % 2 == 0 else (("nginx", ngN), ("ours", ours))
            for who, (p, port) in order:
                rps, _ = wrk(who, p, port, 256, 4)
                self.sample("c256 " + who, rps)

    def check(self, rep, status, length, what, who):
        if rep.status != status or (length is not None and rep.length != length):
            raise SystemExit(f"{what} ({who}): status {rep.status}, {rep.length} bytes instead of {status}"
                             f"{'' if length is None else f', {length} bytes'}: no figures")

    # ---- the table ----

    def med(self, key):
        v = self.samples[key]
        return statistics.median(v), min(v), max(v)

    def line(self, what, unit, ours, peer=None, peer_name="", ratio_note="", floor=None, note=""):
        def fmt(key):
            m, lo, hi = self.med(key)
            return f"{m:10.2f} ({lo:.2f}-{hi:.2f})"
        text = f"  {what:<44} {fmt(ours):>28} {unit:<9}"
        if peer:
            text += f" {peer_name:<10} {fmt(peer):>28}  ratio {self.med(ours)[0] / self.med(peer)[0]:.2f} {ratio_note}"
        if floor:
            text += f"  floor {self.med(floor)[0]:.0f} MB/s"
        print(text + note)

    def run(self):
        load0 = open("/proc/loadavg").read().split()[:3]
        self.startup_and_idle()
        self.iperf_floor()
        ours_p, ours_port, _ = self.start_ours()
        token = json.loads(self.get_info(ours_port))["token"]
        ng1_p, ng1_port, _ = self.start_nginx("one", 1)
        ngN_p, ngN_port, _ = self.start_nginx("many", os.cpu_count())
        ours = (ours_p, ours_port)
        self.big_gets(ours, (ng1_p, ng1_port), (ngN_p, ngN_port))
        self.iperf_floor()
        self.data_writes(ours, token)
        self.small_requests(ours, (ng1_p, ng1_port), (ngN_p, ngN_port))
        self.iperf_floor()
        load1 = open("/proc/loadavg").read().split()[:3]
        self.stop(ours_p)
        for p in (ng1_p, ngN_p):
            self.stop(p)

        print(f"Server figures, {self.rounds} interleaved rounds per case; medians with (min-max); every reply of "
              f"every peer checked (status and length) before this table")
        print(f"load average at start {' '.join(load0)}, at end {' '.join(load1)} ({os.cpu_count()} cores)")
        self.line("start to first passing probe", "ms", "start ours", "start nginx", "nginx", "(lower is better)")
        self.line("idle resident memory", "MB", "idle ours", "idle nginx", "nginx")
        n = os.cpu_count()
        self.line("100 MB static GET", "MB/s", "get1 ours", "get1 nginx", "nginx x1", "(target >= 0.8)", "floor loopback")
        self.line("100 MB static GET, 8 at once (total)", "MB/s", "get8 ours", "get8 nginx", f"nginx x{n}", "",
                  "floor loopback")
        self.line("  peak resident memory during them", "MB", "get8rss ours", "get8rss nginx", f"nginx x{n}",
                  "(target: ours < 50 MB)")
        for mb in (50, 200):
            self.line(f"/__data/write {mb} MB", "ms", f"write{mb} ours", f"write{mb} dd", "dd fsync", "(target <= 1.5)")
            self.line("  peak resident memory during the write", "MB", f"write{mb}rss ours",
                      note=" (target: under 50 MB, the body streamed to the file)")
        self.line("1 KB GET, one keep-alive connection", "req/s", "c1 ours", "c1 nginx", "nginx x1", "(target >= 0.8)")
        self.line("  CPU per request", "us", "c1cpu ours", "c1cpu nginx", "nginx x1", "(target <= 1.5)")
        self.line("1 KB GET, 256 connections", "req/s", "c256 ours", "c256 nginx", f"nginx x{os.cpu_count()}",
                  "(target >= 0.8)")
        self.line("loopback floor (iperf3, 3 runs in between)", "MB/s", "floor loopback")

    def get_info(self, port):
        reply = ask(port, b"GET /__update/info HTTP/1.1\r\nHost: localhost:%d\r\nX-App-Brand: 1\r\n"
                          b"Connection: close\r\n\r\n" % port)
        return reply.split(b"\r\n\r\n", 1)[1]

    def cleanup(self):
        """Ends every process the run started that still runs, on every way out: our server
        and each nginx master with its workers (a killed master leaves them running)."""
        for p in self.procs:
            if p.poll() is None:
                workers = children(p.pid)
                p.kill()
                p.wait()
                for w in workers:
                    try:
                        os.kill(w, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    secs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    b = Bench(exe, rounds, secs)
    try:
        b.run()
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
