#!/usr/bin/python3
"""A real SMTP server for the mail tests (aiosmtpd): plain, STARTTLS or implicit TLS,
optional AUTH LOGIN. Each message received is written to <out>/<n>.json with its sender,
recipients and bytes (base64); AUTH attempts are appended to <out>/auth.log and the server
name of each TLS handshake (or "(none)") to <out>/sni.log. --max-tls 1.1 offers nothing
newer than TLS 1.1; --client-cert asks the client for a certificate; --inject sends a
plain-text line right after the STARTTLS go-ahead, in the same write, as a man in the middle
could. Prints "ready" once it listens, and stops when its standard input closes."""
import argparse
import asyncio
import base64
import json
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--mode", choices=["plain", "starttls", "ssl"], default="plain")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--auth", help="user:password that AUTH accepts")
    ap.add_argument("--rcpt251", action="append", default=[], help="recipients answered 251")
    ap.add_argument("--max-tls", choices=["1.1", "1.2"])
    ap.add_argument("--client-cert", choices=["optional", "required"], help="ask the client for a certificate")
    ap.add_argument("--inject", help="a line sent unencrypted right after the STARTTLS go-ahead")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    count = [0]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            envelope.rcpt_tos.append(address)
            return "251 User not local; will forward" if address in a.rcpt251 else "250 OK"

        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            rec = {"from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
                   "data": base64.b64encode(envelope.original_content).decode()}
            tmp = os.path.join(a.out, "%d.tmp" % count[0])
            with open(tmp, "w") as f:
                json.dump(rec, f)
            os.rename(tmp, os.path.join(a.out, "%d.json" % count[0]))
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        if isinstance(auth_data, LoginPassword) and a.auth:
            user, pw = a.auth.split(":", 1)
            ok = auth_data.login.decode() == user and auth_data.password.decode() == pw
        with open(os.path.join(a.out, "auth.log"), "a") as f:
            f.write("%s %s\n" % (mechanism, "ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False)

    ctx = None
    if a.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        if a.max_tls:
            # TLS 1.1 signs its handshake with SHA-1, which OpenSSL refuses above level 0.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version = ssl.TLSVersion.TLSv1
                ctx.maximum_version = ssl.TLSVersion.TLSv1_1 if a.max_tls == "1.1" else ssl.TLSVersion.TLSv1_2
        if a.client_cert:
            ctx.verify_mode = ssl.CERT_REQUIRED if a.client_cert == "required" else ssl.CERT_OPTIONAL
            ctx.load_verify_locations(a.cert)

        def sni(sslobj, name, context):
            with open(os.path.join(a.out, "sni.log"), "a") as f:
                f.write("%s\n" % (name if name is not None else "(none)"))

        ctx.sni_callback = sni

    class Server(SMTP):
        async def push(self, status):
            if a.inject and status == "220 Ready to start TLS":
                status += "\r\n" + a.inject
            await super().push(status)

    kwargs = dict(hostname="mail.test", auth_require_tls=False)
    if a.auth:
        kwargs.update(authenticator=authenticator, auth_required=False)
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=False)

    async def run():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: Server(Handler(), **kwargs), a.host, a.port,
                                          ssl=ctx if a.mode == "ssl" else None)
        print("ready", flush=True)
        await loop.run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(run())


if __name__ == "__main__":
    main()
