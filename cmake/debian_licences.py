#!/usr/bin/env python3
"""Finds the Debian packages behind what the program is built from, for the licence page.

    debian_licences.py OUT_DIR PROBE [FILE...]

PROBE is an executable linked against every shared library the program links (nothing
dropped as unneeded), so `ldd PROBE` gives the whole tree of libraries loaded at run time.
Each FILE is one more file the build takes in: a static library, or a header of a library
compiled in from its headers. Every file is traced to its package with `dpkg -S`.

Writes OUT_DIR/entries.txt, one entry file per line (the record shape cmake/Licences.cmake
reads), each OUT_DIR/pkg-NAME.json with its text in OUT_DIR/texts/, the package's own
/usr/share/doc/NAME/copyright. A file that no package owns, or a package without its
copyright file, fails the build: the page would no longer list everything.
"""
import hashlib
import json
import os
import re
import subprocess
import sys


def ldd_paths(binary):
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    paths = []
    for line in out.splitlines():
        line = line.strip()
        m = re.match(r"\S+ => (/\S+) \(0x[0-9a-f]+\)$", line) or re.match(r"(/\S+) \(0x[0-9a-f]+\)$", line)
        if m:
            paths.append(m.group(1))
        elif "not found" in line:
            sys.exit(f"debian_licences: {binary}: {line}")
    return paths


def candidates(path):
    """The spellings dpkg may know a file by: as given, resolved, with or without /usr."""
    seen = []
    for p in (path, os.path.realpath(path)):
        for q in (p, p[4:] if p.startswith("/usr/") else "/usr" + p):
            if q not in seen:
                seen.append(q)
    return seen


def owners(paths):
    """Maps each path to the package owning it (without its architecture). One dpkg run for
    every spelling of every path: each run reads the whole package database."""
    spellings = sorted({q for p in paths for q in candidates(p)})
    run = subprocess.run(["dpkg", "-S"] + spellings, capture_output=True, text=True)
    known = {}
    for line in run.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        names, _, owned = line.partition(": ")
        known.setdefault(owned.strip(), names.split(",")[0].strip().split(":")[0])
    result = {}
    for path in paths:
        found = [known[q] for q in candidates(path) if q in known]
        if not found:
            sys.exit(f"debian_licences: no Debian package owns {path}")
        result[path] = found[0]
    return result


def fields(packages):
    """Each package's version and home page, from one dpkg-query run."""
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Homepage}\n"]
                         + packages, check=True, capture_output=True, text=True)
    result = {}
    for line in run.stdout.splitlines():
        name, version, homepage = (line.split("\t") + ["", ""])[:3]
        result.setdefault(name, (version, homepage))
    return result


def licence_name(text):
    """The licence of the copyright file's "Files: *" paragraph, or every licence it names."""
    if not text.startswith("Format:"):
        return "see the copyright file"
    paragraphs = re.split(r"\n\s*\n", text)
    names = []
    for paragraph in paragraphs:
        files = re.search(r"^Files:\s*(.*)$", paragraph, re.M)
        licence = re.search(r"^License:[ \t]*(\S.*)$", paragraph, re.M)
        if not licence:
            continue
        if files and files.group(1).strip() == "*":
            return licence.group(1).strip()
        if files and licence.group(1).strip() not in names:
            names.append(licence.group(1).strip())
    return ", ".join(names) if names else "see the copyright file"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out_dir, probe, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    texts_dir = os.path.join(out_dir, "texts")
    os.makedirs(texts_dir, exist_ok=True)
    files = ldd_paths(probe) + [f for f in extra if f]
    packages = sorted(set(owners(files).values()))
    known = fields(packages)
    entries = []
    for pkg in packages:
        version, homepage = known[pkg]
        copyright_path = f"/usr/share/doc/{pkg}/copyright"
        if not os.path.exists(copyright_path):
            sys.exit(f"debian_licences: {pkg} has no {copyright_path}")
        with open(copyright_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        digest = hashlib.sha256(text.encode()).hexdigest()[:16]
        text_file = os.path.join(texts_dir, digest + ".txt")
        with open(text_file, "w", encoding="utf-8") as f:
            f.write(text)
        record = {
            "name": pkg,
            "kind": "Debian package",
            "version": version,
            "license": licence_name(text),
            "source": homepage if homepage.startswith("https://") else "",
            "license_file": os.path.join("texts", digest + ".txt"),
            "license_title": "copyright",
        }
        entry = os.path.join(out_dir, f"pkg-{pkg}.json")
        with open(entry, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1)
        entries.append(entry)
    with open(os.path.join(out_dir, "entries.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(entries) + "\n")


if __name__ == "__main__":
    main()
