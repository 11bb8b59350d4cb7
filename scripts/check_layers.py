#!/usr/bin/env python3
"""Checks the include graph of src/ against the layers of docs/ARCHITECTURE.md.

  base            src/base/            includes only base
  http            src/http/            base, http (the curl transport in http/curl/ too)
  platform        src/platform/*.h     base, platform interfaces
  modules         src/<module>/        base, http, platform interfaces, other modules
                                       (the modules' own graph has no cycle, and the host
                                       core's modules include none of the later ones)
  lib             src/lib/             anything above but the Linux implementation
  linux           src/platform/linux/  base, http, platform (never a module)
  main            src/main.cpp         everything

Also: no file of the core (everything but http/curl/, platform/linux/ and main.cpp) includes a
curl, GTK, GLib/GIO or WebKit header. Prints each fault and exits 1 when there is one.
Usage: check_layers.py [SOURCE_ROOT]
"""
import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
FOREIGN = re.compile(r"^(curl/|gtk/|gdk/|glib|gio/|webkit2?/|libsoup|jsc/|libnotify/|libsecret/)")


def layer(rel: str) -> str:
    if rel == "main.cpp":
        return "main"
    top = rel.split("/", 1)[0]
    if top == "base":
        return "base"
    if top == "http":
        return "http"
    if rel.startswith("platform/linux/"):
        return "linux"
    if top == "platform":
        return "platform"
    if top == "lib":
        return "lib"
    return "module"


ALLOWED = {
    "base": {"base"},
    "http": {"base", "http"},
    "platform": {"base", "platform"},
    "module": {"base", "http", "platform", "module"},
    "lib": {"base", "http", "platform", "module", "lib"},
    "linux": {"base", "http", "platform", "linux"},
    "main": {"base", "http", "platform", "module", "lib", "linux"},
}


# The host core's modules (the first to stand: start-up's helpers, the proxy, the session, the
# listing cache, the menu, the updater, the keep-awake, the local routes and the cipher) are
# below the transfer engine, the working copies, device sign-in and the lock: they never include
# one of those. State that both sides read lives in base (the lock flag: base/app_lock.h).
HOST_CORE = {"assets", "cache", "crypto", "local", "menu", "power", "proxy", "session", "updater"}


def is_core(rel: str) -> bool:
    return not (rel.startswith("http/curl/") or rel.startswith("platform/linux/")
                or rel == "main.cpp")


def main() -> int:
    faults = []
    module_edges = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        mine = layer(rel)
        for kind, name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if kind == "<":
                if is_core(rel) and FOREIGN.match(name):
                    faults.append(f"src/{rel}: the core includes <{name}>")
                continue
            if not (SRC / name).exists():
                continue  # generated or third-party
            theirs = layer(name)
            if theirs not in ALLOWED[mine]:
                faults.append(f"src/{rel}: {mine} includes {theirs} ({name})")
            if mine == "module" and theirs == "module":
                a, b = rel.split("/", 1)[0], name.split("/", 1)[0]
                if a != b:
                    module_edges.setdefault(a, set()).add(b)
                    if a in HOST_CORE and b not in HOST_CORE:
                        faults.append(f"src/{rel}: the host core's {a} includes {b} ({name})")

    # A cycle among the modules' folders.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(module_edges.get(node, ())):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
                faults.append("modules include each other: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(module_edges):
        if node not in state:
            visit(node, [node])

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
