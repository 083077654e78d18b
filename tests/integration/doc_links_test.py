#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md names a file or folder inside the
repository: Markdown links and images, link definitions, and code spans that begin with ./
or ../ (a path written out for the reader). Links with a scheme and links to an anchor of
the same page are left alone; code blocks are skipped.

Usage: doc_links_test.py <repository folder>
"""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)", re.M)
PATH_SPAN = re.compile(r"`(\.\.?/[^`\s]*)`")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def targets(text):
    """The relative link targets of a Markdown text, with the line of each."""
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.M | re.S)
    for pattern in (LINK, DEFINITION, PATH_SPAN):
        for m in pattern.finditer(text):
            target = m.group(1)
            if SCHEME.match(target) or target.startswith("#"):
                continue
            yield text.count("\n", 0, m.start()) + 1, target


def faults(root):
    root = os.path.realpath(root)
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    found = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for line, target in targets(text):
            path = os.path.realpath(os.path.join(os.path.dirname(page), re.split(r"[#?]", target)[0]))
            where = f"{os.path.relpath(page, root)}:{line}: {target}"
            if os.path.commonpath([root, path]) != root:
                found.append(f"{where} points outside the repository")
            elif not os.path.exists(path):
                found.append(f"{where} names nothing in the repository")
    return found


if __name__ == "__main__":
    problems = faults(sys.argv[1])
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
