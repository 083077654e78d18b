#!/usr/bin/python3
"""Runs the Windows platform tests under Wine with real SMTP servers on the Linux side.

Makes a test CA with server certificates (openssl), starts aiosmtpd (smtp_server.py) in each
mode the tests need, makes the CA a trusted root of the Wine prefix for the run, then runs
the test program and passes on its exit code.

  run_wine_tests.py <wine_platform_tests.exe> <wine_root_ca.exe> [test arguments...]
"""
import os
import subprocess
import sys
import tempfile

from wine_support import free_port, run_to_end, winpath as windows_path

HERE = os.path.dirname(os.path.abspath(__file__))
SMTP_SERVER = os.path.join(HERE, "..", "support", "smtp_server.py")


def make_certs(d):
    script = r"""set -e
cd "$1"
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
sign() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
ca ca "Mail Test CA (Wine)"
ca stranger "Stranger CA"
sign server localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca
sign other other.example "DNS:other.example" ca
sign untrusted localhost "DNS:localhost" stranger
"""
    subprocess.run(["/bin/sh", "-c", script, "sh", d], check=True)


def run_wine(args, env, log):
    """Runs a Windows program under Wine with its output in the log file, then shown."""
    with open(log, "w+b") as out:
        code = run_to_end(args, env, out, timeout=None)
        out.seek(0)
        sys.stdout.buffer.write(out.read())
        sys.stdout.flush()
    return code


def main():
    exe, root_ca, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="wine-tls-") as d:
        make_certs(d)
        servers = {  # name: (mode, certificate, further arguments)
            "SSL": ("ssl", "server", []), "STARTTLS": ("starttls", "server", []),
            "SSL_OTHER": ("ssl", "other", []), "STARTTLS_OTHER": ("starttls", "other", []),
            "SSL_UNTRUSTED": ("ssl", "untrusted", []), "PLAIN": ("plain", "server", []),
            "SSL_TLS11": ("ssl", "server", ["--max-tls", "1.1"]),
            "STARTTLS_TLS11": ("starttls", "server", ["--max-tls", "1.1"]),
            "SSL_ASKS_CERT": ("ssl", "server", ["--client-cert", "optional"]),
            "SSL_NEEDS_CERT": ("ssl", "server", ["--client-cert", "required"]),
        }
        env = dict(os.environ)
        children = []
        try:
            for name, (mode, cert, more) in servers.items():
                port, out = free_port(), os.path.join(d, "out-" + name.lower())
                child = subprocess.Popen(
                    ["/usr/bin/python3", SMTP_SERVER, "--port", str(port), "--mode", mode, "--out", out,
                     "--cert", os.path.join(d, cert + ".pem"), "--key", os.path.join(d, cert + ".key"),
                     "--auth", "shop:s3cret pass"] + more,
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                children.append(child)
                if child.stdout.readline().strip() != "ready":
                    print("run_wine_tests: the %s SMTP server did not start" % name, file=sys.stderr)
                    return 1
                env["LAUNCHER_SMTP_%s_PORT" % name] = str(port)
                env["LAUNCHER_SMTP_%s_OUT" % name] = windows_path(out)
            ca = os.path.join(d, "ca.pem")
            log = os.path.join(d, "wine.log")
            if run_wine([root_ca, "add", windows_path(ca)], env, log) != 0:
                return 1
            try:
                return run_wine([exe] + rest, env, log)
            finally:
                run_wine([root_ca, "remove", windows_path(ca)], env, log)
        finally:
            for child in children:
                child.stdin.close()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()


if __name__ == "__main__":
    sys.exit(main())
