#!/usr/bin/env python3
"""Builds update zips for the update tests from an app folder tree.

update_zip.py <tree> <out.zip> [options]
  --key PEM            sign release-manifest.json with this Ed25519 private key
  --version V          update-manifest.json's version (a JSON literal: 1.0.1 is written as
                       the text "1.0.1" unless --number is given)
  --number             write the version as a JSON number
  --html-version V     rewrite index.html's js/app.js?v= to V (default: --version)
  --launcher-script S  replace the launcher by a shell script with this body
  after signing:  --alter P  --remove P  --add P  (P relative to the tree)
  --raw NAME=TEXT      an extra entry written exactly as named (no update folder)
  --folder-entries     write folder entries too
"""
import argparse, base64, hashlib, json, os, re, shutil, subprocess, sys, tempfile, zipfile

ap = argparse.ArgumentParser()
ap.add_argument("tree"); ap.add_argument("out")
ap.add_argument("--key"); ap.add_argument("--version", default="1.0.1"); ap.add_argument("--number", action="store_true")
ap.add_argument("--html-version"); ap.add_argument("--launcher-script"); ap.add_argument("--camel", default="OrvellaPlus")
ap.add_argument("--key-name", default="orvellaplus")
ap.add_argument("--alter", action="append", default=[]); ap.add_argument("--remove", action="append", default=[])
ap.add_argument("--add", action="append", default=[]); ap.add_argument("--raw", action="append", default=[])
ap.add_argument("--folder-entries", action="store_true")
a = ap.parse_args()

work = tempfile.mkdtemp()
tree = os.path.join(work, "t")
shutil.copytree(a.tree, tree, symlinks=True, ignore=shutil.ignore_patterns("install", "data", "backups"))
for n in ("release-manifest.json", "release-manifest.json.sig"):
    if os.path.exists(os.path.join(tree, n)):
        os.remove(os.path.join(tree, n))

version_text = a.html_version or a.version
idx = os.path.join(tree, "index.html")
html = open(idx).read()
html = re.sub(r'js/app\.js\?v=[0-9.]+"', 'js/app.js?v=%s"' % version_text, html)
open(idx, "w").write(html)
marker = {"format": a.key_name + "-update", "version": (json.loads(a.version) if a.number else a.version)}
open(os.path.join(tree, "update-manifest.json"), "w").write(json.dumps(marker))
if a.launcher_script is not None:
    exe = os.path.join(tree, "launcher", "bin", "linux-amd64", a.key_name)
    os.remove(exe)
    open(exe, "w").write("#!/bin/sh\n" + a.launcher_script + "\n")
    os.chmod(exe, 0o755)


def files():
    out = []
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(root, n)
            out.append(os.path.relpath(p, tree).replace(os.sep, "/"))
    return out


if a.key:
    listed = []
    for rel in files():
        data = open(os.path.join(tree, rel), "rb").read()
        listed.append({"p": rel, "h": hashlib.sha256(data).hexdigest(), "n": len(data)})
    manifest = {"format": a.key_name + "-release", "version": version_text if not a.number else a.version,
                "released": "2026-12-16", "files": listed}
    mbytes = json.dumps(manifest, separators=(",", ":")).encode()
    open(os.path.join(tree, "release-manifest.json"), "wb").write(mbytes)
    mpath = os.path.join(work, "m.json")
    open(mpath, "wb").write(mbytes)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", a.key, "-in", mpath],
                         check=True, capture_output=True).stdout
    open(os.path.join(tree, "release-manifest.json.sig"), "w").write(base64.b64encode(sig).decode() + "\n")

for rel in a.alter:
    with open(os.path.join(tree, rel), "ab") as f:
        f.write(b"!")
for rel in a.remove:
    os.remove(os.path.join(tree, rel))
for rel in a.add:
    p = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "w").write("added after signing\n")

top = a.camel + "-update/"
with zipfile.ZipFile(a.out, "w", zipfile.ZIP_DEFLATED) as z:
    if a.folder_entries:
        z.writestr(zipfile.ZipInfo(top), b"")
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        rel_dir = os.path.relpath(root, tree).replace(os.sep, "/")
        if a.folder_entries and rel_dir != ".":
            z.writestr(zipfile.ZipInfo(top + rel_dir + "/"), b"")
        for n in sorted(names):
            p = os.path.join(root, n)
            z.write(p, top + os.path.relpath(p, tree).replace(os.sep, "/"))
    for raw in a.raw:
        name, _, text = raw.partition("=")
        z.writestr(name, text)
shutil.rmtree(work)
