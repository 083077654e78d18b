#!/usr/bin/env python3
"""Release tooling: Ed25519 release keys, the signed file list of an app folder, and
signed update zips. Uses Python's zipfile and the openssl command line only.

  release.py keygen <key.pem>
      Makes an Ed25519 key pair at <key.pem> (mode 0600) unless the file exists, and
      prints its public key: the standard base64 text of the 32 key bytes (44 characters),
      the form the launcher's LAUNCHER_RELEASE_KEYS build setting takes.

  release.py sign <app folder> --key <key.pem> --product <key> [--version V]
                  [--released YYYY-MM-DD] [--kind K] [--optional PATH]...
      Writes <app folder>/release-manifest.json listing every file of the folder (path,
      SHA-256, size; a symbolic link by its target text, marked "link": true) except the manifest and its
      signature and the top folders install/, data/ and backups/, and beside it
      release-manifest.json.sig, the base64 Ed25519 signature over the manifest's bytes.
      The version defaults to the ?v= tag of js/app.js in index.html, the release date to
      today. --optional marks a listed path as allowed to be absent.

  release.py update-zip <app folder> <out.zip> --key <key.pem> --product <key>
                  [--version V] [--released YYYY-MM-DD] [--kind K]
      Builds a signed update zip of the folder's program files: every entry lies in
      "<CamelName>-update/", with update-manifest.json ({"format": "<key>-update",
      "version": V}) and a release-manifest.json (+ .sig) that lists every other entry.

<key> is orvellaplus or stavrixplus. Exit code 0 on success, 1 with a message otherwise.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import zipfile

CAMEL = {"orvellaplus": "OrvellaPlus", "stavrixplus": "StavrixPlus"}
SKIPPED_TOP = {"install", "data", "backups"}
MANIFEST = "release-manifest.json"
VERSION_TAG = re.compile(r'js/(?:orv-)?app\.js\?v=([0-9.]+)"')


def die(text):
    print("release.py: " + text, file=sys.stderr)
    sys.exit(1)


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if r.returncode != 0:
        die("openssl %s failed: %s" % (args[0], r.stderr.decode(errors="replace").strip()))
    return r.stdout


def public_key(pem):
    der = openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")
    return base64.b64encode(der[-32:]).decode()


def keygen(pem):
    if not os.path.exists(pem):
        os.makedirs(os.path.dirname(os.path.abspath(pem)), exist_ok=True)
        old = os.umask(0o077)
        try:
            openssl("genpkey", "-algorithm", "ed25519", "-out", pem)
        finally:
            os.umask(old)
    print(public_key(pem))


def sign_bytes(pem, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", f.name)
    if len(sig) != 64:
        die("%s is not an Ed25519 key" % pem)
    return (base64.b64encode(sig).decode() + "\n").encode()


def program_files(folder):
    """(relative path, absolute path) of every file and link, in path order."""
    out = []
    for root, dirs, files in os.walk(folder):
        rel_root = os.path.relpath(root, folder).replace(os.sep, "/")
        if rel_root == ".":
            rel_root = ""
            dirs[:] = [d for d in dirs if d.lower() not in SKIPPED_TOP]
        links = [d for d in dirs if os.path.islink(os.path.join(root, d))]
        dirs[:] = [d for d in dirs if d not in links]
        for name in files + links:
            rel = rel_root + "/" + name if rel_root else name
            if rel in (MANIFEST, MANIFEST + ".sig"):
                continue
            out.append((rel, os.path.join(root, name)))
    return sorted(out)


def hash_entry(path):
    if os.path.islink(path):
        data = os.readlink(path).encode()
        return hashlib.sha256(data).hexdigest(), len(data), True
    h, n = hashlib.sha256(), 0
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
            n += len(chunk)
    return h.hexdigest(), n, False


def folder_version(folder):
    try:
        with open(os.path.join(folder, "index.html"), encoding="utf-8", errors="replace") as f:
            m = VERSION_TAG.search(f.read())
    except OSError:
        m = None
    return m.group(1) if m else ""


def manifest_bytes(product, version, released, kind, files):
    m = {"format": product + "-release", "version": version, "released": released}
    if kind:
        m["kind"] = kind
    m["files"] = files
    return json.dumps(m, separators=(",", ":"), ensure_ascii=False).encode()


def file_list(entries, optional=()):
    files = []
    for rel, h, n, link in entries:
        f = {"p": rel, "h": h, "n": n}
        if link:
            f["link"] = True
        if rel in optional:
            f["opt"] = True
        files.append(f)
    return files


def sign(args):
    folder = args.folder
    version = args.version or folder_version(folder)
    if not version:
        die("no version: %s/index.html has no ?v= tag and --version was not given" % folder)
    entries = [(rel, *hash_entry(path)) for rel, path in program_files(folder)]
    data = manifest_bytes(args.product, version, args.released, args.kind, file_list(entries, set(args.optional)))
    with open(os.path.join(folder, MANIFEST), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, MANIFEST + ".sig"), "wb") as f:
        f.write(sign_bytes(args.key, data))
    print("signed %d files of version %s in %s" % (len(entries), version, folder))


def zip_info(name, link=False):
    zi = zipfile.ZipInfo(name, datetime.datetime.now().timetuple()[:6])
    zi.create_system = 3
    zi.compress_type = zipfile.ZIP_STORED if link else zipfile.ZIP_DEFLATED
    zi.external_attr = ((stat.S_IFLNK | 0o777) if link else (stat.S_IFREG | 0o644)) << 16
    return zi


def update_zip(args):
    folder, prefix = args.folder, CAMEL[args.product] + "-update/"
    version = args.version or folder_version(folder)
    if not version:
        die("no version: %s/index.html has no ?v= tag and --version was not given" % folder)
    upd = json.dumps({"format": args.product + "-update", "version": version}, separators=(",", ":")).encode()
    files = [(rel, path) for rel, path in program_files(folder) if rel != "update-manifest.json"]
    entries = []
    tmp = args.out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for rel, path in files:
            if os.path.islink(path):
                z.writestr(zip_info(prefix + rel, link=True), os.readlink(path))
            else:
                z.write(path, prefix + rel, compress_type=zipfile.ZIP_DEFLATED)
            entries.append((rel, *hash_entry(path)))
        z.writestr(zip_info(prefix + "update-manifest.json"), upd)
        entries.append(("update-manifest.json", hashlib.sha256(upd).hexdigest(), len(upd), False))
        entries.sort()
        data = manifest_bytes(args.product, version, args.released, args.kind, file_list(entries))
        z.writestr(zip_info(prefix + MANIFEST), data)
        z.writestr(zip_info(prefix + MANIFEST + ".sig"), sign_bytes(args.key, data))
    os.replace(tmp, args.out)
    print("wrote %s: version %s, %d files" % (args.out, version, len(entries)))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("keygen")
    k.add_argument("pem")
    for name in ("sign", "update-zip"):
        s = sub.add_parser(name)
        s.add_argument("folder")
        if name == "update-zip":
            s.add_argument("out")
        s.add_argument("--key", required=True)
        s.add_argument("--product", required=True, choices=sorted(CAMEL))
        s.add_argument("--version", default="")
        s.add_argument("--released", default=datetime.date.today().isoformat())
        s.add_argument("--kind", default="")
        if name == "sign":
            s.add_argument("--optional", action="append", default=[])
    args = p.parse_args()
    if args.cmd == "keygen":
        keygen(args.pem)
    elif args.cmd == "sign":
        sign(args)
    else:
        update_zip(args)


if __name__ == "__main__":
    main()
