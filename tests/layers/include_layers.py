#!/usr/bin/env python3
"""Fails on any #include in src/ that reaches a folder its own may not use.

Each folder of src/ is one subsystem, its sub-folders with it; a subsystem may include its own
headers and those of the subsystems below it, as the table says. Where a subsystem's sub-folders
are libraries of their own (SUB_BELOW), a sub-folder includes only those it links. A private
header (PRIVATE) is open to its own folder only. Run with the source folder as its argument.
"""
import os
import re
import sys

BELOW = {
    "utils": [],
    # What every command handler shares: the application handle, argument decoding, blocking
    # work. It sits below every folder that holds handlers.
    "handler": ["utils"],
    "store": ["handler"],
    "convert": ["handler"],
    "accounts": ["store", "convert"],
    "google": ["accounts"],
    "microsoft": ["accounts"],
    "sources": ["google", "microsoft"],
    "pack": ["sources"],
    "export": ["pack"],
    "contribution": ["export"],
    "app": ["contribution", "export", "pack", "sources", "google", "microsoft", "accounts", "store",
            "convert", "handler", "utils"],
    "shell": ["app"],
}
# The shell sees the command table, the application handle it gives the commands and foundation
# helpers only.
DIRECT_ONLY = {"shell": ["app", "handler", "utils"]}
# Headers private to their folder: what the parts of a subsystem share among themselves.
PRIVATE = {"shell/shell.hpp": "shell"}

# Subsystems whose sub-folders are libraries of their own, each above the sub-folders it links,
# as their CMakeLists.txt link them; "" is the folder itself, what all its sub-folders share.
SUB_BELOW = {
    "convert": {
        "": [],
        "archive": [],
        "web": ["", "archive"],
        "office": ["", "archive", "web"],
        "pdf": [""],
        "text": [""],
        "mail": ["", "web"],
        "summary": [],
        "sandbox": ["", "text", "web", "office", "pdf"],
    },
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def below(table, start):
    seen, todo = set(), [start]
    while todo:
        f = todo.pop()
        if f not in seen:
            seen.add(f)
            todo.extend(table.get(f, []))
    return seen


def allowed(folder):
    if folder in DIRECT_ONLY:
        return {folder, *DIRECT_ONLY[folder]}
    return below(BELOW, folder)


def sub_fault(folder, rel, target):
    """Why a file in the folder `rel` may not include `target` of its own subsystem, if so."""
    subs = SUB_BELOW[folder]
    parts = rel.split(os.sep)
    own = parts[1] if len(parts) > 1 else ""
    if own not in subs:
        return f"{folder}/{own}/ is not in the table of {folder}'s sub-folders"
    parts = target.split("/")
    theirs = parts[1] if len(parts) > 2 else ""
    if theirs not in below(subs, own):
        return f"{folder}/{own} may not include \"{target}\" ({folder}/{theirs})"
    return None


def main(src):
    faults = []
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        folder = rel.split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                top = target.split("/")[0] if "/" in target else None
                where = os.path.relpath(path, src)
                if target in PRIVATE and folder != PRIVATE[target]:
                    faults.append(f"{where}: \"{target}\" is private to {PRIVATE[target]}/")
                    continue
                if rel == ".":
                    # Start-up sits above every subsystem.
                    if top is None or top not in BELOW:
                        faults.append(f"{where}: includes \"{target}\", which is in no subsystem")
                    continue
                if folder not in BELOW:
                    faults.append(f"{where}: {folder}/ is not in the table of subsystems")
                    break
                if top is None:
                    if not os.path.exists(os.path.join(dirpath, target)):
                        faults.append(f"{where}: includes \"{target}\" without its folder")
                    continue
                if top == folder and folder in SUB_BELOW:
                    fault = sub_fault(folder, rel, target)
                    if fault:
                        faults.append(f"{where}: {fault}")
                    continue
                if top in allowed(folder):
                    continue
                faults.append(f"{where}: {folder} may not include \"{target}\" ({top})")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} includes cross a layer")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "src"))
