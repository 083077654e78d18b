#!/usr/bin/env python3
"""Prints which folder of launcher/ includes which (the layers, bottom first) and exits 1
when a folder includes one of a higher layer, an unknown folder, or itself through others."""
import os
import re
import sys

# Bottom first: a folder may include only folders listed before it.
LAYERS = ["util", "product", "platform", "core", "net", "splash", "files", "integrity", "migrate", "server",
          "shortcuts", "link", "mail", "update", "installer", "app"]
NOT_LAYERS = {"resources"}  # icons, manifests and scripts: no sources

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
uses = {}  # (from, to) -> files
for folder, _, names in os.walk(root):
    for name in names:
        if not name.endswith((".cpp", ".hpp", ".h", ".c")):
            continue
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        src = rel.split(os.sep)[0]
        with open(path, encoding="utf-8") as f:
            for target in include.findall(f.read()):
                dst = target.split("/")[0]
                if "/" in target and dst != src:
                    uses.setdefault((src, dst), []).append(rel)

rank = {name: i for i, name in enumerate(LAYERS)}
bad = []
for src in LAYERS:
    below = sorted({d for (s, d) in uses if s == src}, key=lambda d: rank.get(d, -1))
    print(f"{src:<10} -> {' '.join(below) if below else '(nothing)'}")
for (src, dst), files in sorted(uses.items()):
    if src not in rank or dst not in rank:
        bad.append(f"{src} -> {dst}: a folder with no layer ({files[0]})")
    elif rank[dst] > rank[src]:
        bad.append(f"{src} -> {dst}: includes a higher layer ({', '.join(sorted(set(files)))})")
present = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))} - NOT_LAYERS
for d in sorted(present - set(LAYERS)):
    bad.append(f"{d}: a folder with no layer")
for line in bad:
    print("include_graph:", line, file=sys.stderr)
sys.exit(1 if bad else 0)
