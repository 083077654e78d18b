#!/usr/bin/env python3
"""Writes the zip fixtures of the unpack tests into a folder: make_zips.py <folder>.

Each zip is written by Python's zipfile with names and attributes set by hand (what a
hostile or careless zipper could write); damaged ones are patched afterwards."""
import os
import struct
import sys
import zipfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def info(name, mode=None, link=False):
    zi = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
    zi.create_system = 3
    zi.compress_type = zipfile.ZIP_DEFLATED
    if link:
        zi.external_attr = (0o120777 << 16)
        zi.compress_type = zipfile.ZIP_STORED
    elif mode is not None:
        zi.external_attr = (0o100000 | mode) << 16
    return zi


def write(name, entries, **kw):
    """entries: (name, data) for files, (name, target, 'link') for links, name/ for folders."""
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", **kw) as z:
        for e in entries:
            if isinstance(e, str):
                z.writestr(zipfile.ZipInfo(e), b"")
            elif len(e) == 3 and e[2] == "link":
                z.writestr(info(e[0], link=True), e[1])
            elif len(e) == 3:
                z.writestr(info(e[0], e[2]), e[1])
            else:
                z.writestr(info(e[0]), e[1])


import warnings
warnings.simplefilter("ignore")  # duplicate names are written on purpose

write("plain", [("a.txt", b"alpha\n"), "dir/", ("dir/b.txt", b"beta" * 1000), ("dir/sub/c.bin", bytes(range(256)) * 40)])
write("stored", [("s.txt", b"stored bytes")], compression=zipfile.ZIP_STORED)
write("zip64", [("big.txt", b"x" * 70000), ("y.txt", b"y")], allowZip64=True)
with zipfile.ZipFile(os.path.join(out, "zip64-forced.zip"), "w") as z:
    with z.open(info("forced.txt"), "w", force_zip64=True) as f:
        f.write(b"forced zip64 entry\n")
# The zip64 end records, as a zipper writes them past 65535 entries (the limit lowered here).
limit = zipfile.ZIP_FILECOUNT_LIMIT
zipfile.ZIP_FILECOUNT_LIMIT = 1
write("zip64-end", [("e1.txt", b"one"), ("e2.txt", b"two" * 500)])
zipfile.ZIP_FILECOUNT_LIMIT = limit
write("backslash", [("a\\b\\c.txt", b"back")])
write("leading-slash", [("/etc/x", b"abs"), ("\\top\\y", b"abs2")])
write("colon", [("c:/x.txt", b"c"), ("a:b.txt", b"ab")])
write("inner-dotdot", [("a/../b.txt", b"b")])
for i, bad in enumerate(["../x", "a/../../x", "a\\..\\..\\x", "..", "a/..", "./../x", "a/b/../../../x", "..\\x", ""]):
    write("dotdot-%d" % i, [("ok.txt", b"ok"), (bad, b"evil")])
write("modes", [("OrvellaPlus-update/launcher/bin/linux-amd64/orvellaplus", b"\x7fELF", 0o644),
                ("tools/run.sh", b"#!/bin/sh\n", 0o644), ("plain.txt", b"p", 0o644), ("x.bin", b"x", 0o700),
                ("Launcher/Bin/windows-amd64/ORVELLAPLUS.EXE", b"MZ", 0o644)])
write("modes-setid", [("s.bin", b"s", 0o4755), ("g.bin", b"g", 0o2750), ("t.txt", b"t", 0o1644)])
write("link-inside", [("sub/file", b"target"), ("lnk", "sub/file", "link"), ("d/l", "../sub", "link")])
write("link-absolute", [("l", "/etc/passwd", "link")])
write("link-climb", [("d/l", "../../x", "link")])
write("link-dot", [("a", ".", "link"), ("a/../../x", b"evil")])
write("link-self", [("a", ".", "link")])
write("link-then-file", [("d/keep", b"k"), ("e", "d", "link"), ("e/f.txt", b"through")])
write("link-chain", [("d1/d2/l", "../../e", "link"), ("e/f", b"f"), ("p", "d1/d2/l/../..", "link")])
write("link-nul", [("a/l", "../..\0/a", "link")])
write("link-later-leads-out", [("a/b/l1", "l2/../../x", "link"), ("a/b/l2", "..", "link")])
write("link-loop", [("l1", "l2", "link"), ("l2", "l1", "link")])
write("link-to-link", [("e/f", b"f"), ("l1", "e", "link"), ("l2", "l1", "link")])
write("dup-exact", [("a.txt", b"1"), ("a.txt", b"2")])
write("dup-case", [("Dir/A.txt", b"1"), ("dir/a.TXT", b"2")])
write("dup-slash", [("a\\b.txt", b"1"), ("a/b.txt", b"2")])
write("dup-dot", [("a/./b.txt", b"1"), ("a/b.txt", b"2")])
write("n5000", [("f/%04d.txt" % i, b"%d" % i) for i in range(5000)])
write("n5001", [("f/%04d.txt" % i, b"%d" % i) for i in range(5001)])
write("empty", [])

# A zip after a program, offsets not adjusted (as "cat prog x.zip" makes it).
with open("/bin/true", "rb") as f:
    prog = f.read()
with open(os.path.join(out, "plain.zip"), "rb") as f:
    plain = f.read()
with open(os.path.join(out, "appended.zip"), "wb") as f:
    f.write(prog + plain)
with open(os.path.join(out, "zip64-end.zip"), "rb") as f:
    z64 = f.read()
with open(os.path.join(out, "zip64-end-appended.zip"), "wb") as f:
    f.write(prog + z64)
with open(os.path.join(out, "truncated-end.zip"), "wb") as f:
    f.write(plain[:-10])
with open(os.path.join(out, "truncated-half.zip"), "wb") as f:
    f.write(plain[: len(plain) // 2])
with open(os.path.join(out, "not-a-zip.zip"), "wb") as f:
    f.write(b"hello, this is plain text and no zip at all" * 3)


def patch_sizes(src, dst, usize=None, csize=None):
    """Rewrites the declared sizes of the first entry in its local and central headers."""
    b = bytearray(open(os.path.join(out, src), "rb").read())
    cd = b.find(b"PK\x01\x02")
    if usize is not None:
        struct.pack_into("<I", b, 22, usize)
        struct.pack_into("<I", b, cd + 24, usize)
    if csize is not None:
        struct.pack_into("<I", b, 18, csize)
        struct.pack_into("<I", b, cd + 20, csize)
    open(os.path.join(out, dst), "wb").write(bytes(b))


write("one", [("one.txt", b"0123456789" * 100)])
patch_sizes("one.zip", "size-small.zip", usize=10)
patch_sizes("one.zip", "size-large.zip", usize=5000)
patch_sizes("one.zip", "csize-huge.zip", csize=0x7FFFFFF0)
# Declared 1000 bytes, inflates to 64 MiB of zeros.
bomb = zlib.compressobj(9, zlib.DEFLATED, -15)
chunks = [bomb.compress(bytes(1 << 20)) for _ in range(64)] + [bomb.flush()]
data = b"".join(chunks)
# Written by hand: local header, the bomb's data, a central directory with the small size.
name = b"bomb.bin"
crc = zlib.crc32(b"\0" * 1000)
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(data), 1000, len(name), 0) + name
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, 8, 0, 0, crc, len(data), 1000, len(name), 0, 0, 0, 0,
                      0o100644 << 16, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(data), 0)
open(os.path.join(out, "bomb.zip"), "wb").write(local + data + central + end)
