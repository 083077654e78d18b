#!/usr/bin/env python3
"""Builds update zips for the update tests from an app folder tree, also faulty ones.

update_zip.py <tree> <out.zip> [options]
  --key PEM            sign release-manifest.json with this Ed25519 private key
  --version V          update-manifest.json's version (text; a JSON number with --number)
  --html-version V     index.html's js/app.js?v= (default: --version)
  --launcher-script S  the launcher replaced by a shell script that tells this product's
                       identity to --identity and runs S for anything else
  --launcher-raw S     the launcher replaced by a file of exactly these bytes (mode 0755)
  --link NAME=TARGET   a symbolic link entry (signed as a link)
  --file NAME=TEXT     a file entry of this text (signed)
  --rename OLD=NEW     a file entry under another name (signed so)
  --dirs               folder entries for the update folder and each folder in it
  after signing:  --alter P (a byte appended)  --remove P  --add P
                  --flip P (a file entry written as a link of the same bytes, or a link as a file)
  --raw NAME=TEXT      an extra entry written exactly as named
  --zeros NAME=SIZE    an extra entry of SIZE zero bytes, exactly as named
  --bomb P             the entry P unpacks to 64 MiB of zeros more than the size it records
The tree itself is never changed; install/, data/, backups/ and its signed file list are left out.

update_zip.py --batch <file>: one zip per line of the file, each line the arguments above
as a JSON list (one start of Python for many zips).
"""
import argparse, base64, hashlib, json, os, re, struct, subprocess, sys, tempfile, zipfile

ap = argparse.ArgumentParser()
ap.add_argument("tree"); ap.add_argument("out")
ap.add_argument("--key"); ap.add_argument("--version", default="1.0.1"); ap.add_argument("--number", action="store_true")
ap.add_argument("--html-version"); ap.add_argument("--launcher-script"); ap.add_argument("--launcher-raw")
ap.add_argument("--camel", default="OrvellaPlus"); ap.add_argument("--product", default="orvellaplus")
ap.add_argument("--dirs", action="store_true")
for opt in ("--alter", "--remove", "--add", "--raw", "--zeros", "--link", "--file", "--flip", "--rename", "--bomb"):
    ap.add_argument(opt, action="append", default=[])


LINK = "link"
IDENTITY = {
    "orvellaplus": "name=Orvella+ id=OrvellaPlus key=orvellaplus env=ORVELLAPLUS state=Orvella port=8767 "
                   "bundle=com.kelvaro.orvellaplus",
    "stavrixplus": "name=Stavrix+ id=StavrixPlus key=stavrixplus env=STAVRIXPLUS state=Stavrix port=8777 "
                   "bundle=com.kelvaro.stavrixplus",
}


def declare_size(path, name, size):
    """Rewrites the uncompressed size an entry records, in its local and central headers."""
    b = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        local, p = z.getinfo(name).header_offset, z.start_dir
    struct.pack_into("<I", b, local + 22, size)
    while b[p:p + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack_from("<HHH", b, p + 28)
        if b[p + 46:p + 46 + n].decode() == name:
            struct.pack_into("<I", b, p + 24, size)
        p += 46 + n + m + k
    open(path, "wb").write(bytes(b))


def build(a):

    files = {}  # relative path -> (bytes, mode)
    for root, dirs, names in os.walk(a.tree):
        rel_root = os.path.relpath(root, a.tree).replace(os.sep, "/")
        if rel_root == ".":
            dirs[:] = [d for d in dirs if d not in ("install", "data", "backups")]
        for n in names:
            rel = (n if rel_root == "." else rel_root + "/" + n)
            if rel in ("release-manifest.json", "release-manifest.json.sig"):
                continue
            p = os.path.join(root, n)
            files[rel] = (open(p, "rb").read(), os.stat(p).st_mode & 0o777)

    html = files["index.html"][0].decode()
    html = re.sub(r'js/app\.js\?v=[0-9.]+"', 'js/app.js?v=%s"' % (a.html_version or a.version), html)
    files["index.html"] = (html.encode(), 0o644)
    marker = {"format": a.product + "-update", "version": json.loads(a.version) if a.number else a.version}
    files["update-manifest.json"] = (json.dumps(marker).encode(), 0o644)
    launcher = "launcher/bin/linux-amd64/" + a.product
    if a.launcher_script is not None:
        body = 'if [ "$1" = --identity ]; then echo "%s"; exit 0; fi\n%s' % (IDENTITY[a.product], a.launcher_script)
        files[launcher] = (("#!/bin/sh\n" + body + "\n").encode(), 0o755)
    if a.launcher_raw is not None:
        files[launcher] = (a.launcher_raw.encode(), 0o755)

    for ren in a.rename:
        old, _, new = ren.partition("=")
        files[new] = files.pop(old)
    for link in a.link:
        name, _, target = link.partition("=")
        files[name] = (target.encode(), LINK)
    for extra in a.file:
        name, _, text = extra.partition("=")
        files[name] = (text.encode(), 0o644)

    if a.key:
        listed = [dict({"p": rel, "h": hashlib.sha256(data).hexdigest(), "n": len(data)},
                       **({"link": True} if mode == LINK else {}))
                  for rel, (data, mode) in sorted(files.items())]
        manifest = {"format": a.product + "-release", "version": a.html_version or a.version,
                    "released": "2026-12-16", "files": listed}
        mbytes = json.dumps(manifest, separators=(",", ":")).encode()
        with tempfile.NamedTemporaryFile() as f:
            f.write(mbytes)
            f.flush()
            sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", a.key, "-in", f.name],
                                 check=True, capture_output=True).stdout
        files["release-manifest.json"] = (mbytes, 0o644)
        files["release-manifest.json.sig"] = ((base64.b64encode(sig).decode() + "\n").encode(), 0o644)

    for rel in a.alter:
        data, mode = files[rel]
        files[rel] = (data + b"!", mode)
    for rel in a.remove:
        del files[rel]
    for rel in a.add:
        files[rel] = (b"added after signing\n", 0o644)
    for rel in a.flip:
        data, mode = files[rel]
        files[rel] = (data, 0o644 if mode == LINK else LINK)

    top = a.camel + "-update/"
    with zipfile.ZipFile(a.out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        if a.dirs:
            folders = {top} | {top + rel[:i + 1] for rel in files for i, c in enumerate(rel) if c == "/"}
            for d in sorted(folders):
                z.writestr(zipfile.ZipInfo(d), b"")
        for rel, (data, mode) in sorted(files.items()):
            zi = zipfile.ZipInfo(top + rel, (2026, 12, 16, 12, 0, 0))
            zi.create_system = 3
            zi.external_attr = (0o120777 if mode == LINK else 0o100000 | mode) << 16
            zi.compress_type = zipfile.ZIP_STORED if mode == LINK else zipfile.ZIP_DEFLATED
            z.writestr(zi, data + (bytes(64 << 20) if rel in a.bomb else b""), compresslevel=1)
        for raw in a.raw:
            name, _, text = raw.partition("=")
            z.writestr(name, text)
        for zeros in a.zeros:
            name, _, size = zeros.partition("=")
            zi = zipfile.ZipInfo(name)
            zi.compress_type = zipfile.ZIP_DEFLATED
            with z.open(zi, "w", force_zip64=True) as f:
                chunk, left = bytes(1 << 20), int(size)
                while left > 0:
                    f.write(chunk[:min(left, len(chunk))])
                    left -= len(chunk)
    for rel in a.bomb:
        declare_size(a.out, top + rel, len(files[rel][0]))


if len(sys.argv) == 3 and sys.argv[1] == "--batch":
    for line in open(sys.argv[2]):
        if line.strip():
            build(ap.parse_args(json.loads(line)))
else:
    build(ap.parse_args())
