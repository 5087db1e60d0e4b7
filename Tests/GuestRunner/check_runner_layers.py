#!/usr/bin/env python3
"""The runner's folders are layers: a file may include its own folder's
headers and those of the folders below it, never one above. Every include of
a runner header names its folder, so that the direction shows at the include.

usage: check_runner_layers.py RUNNER_DIR
"""
import pathlib
import re
import sys

# Lowest first; the order the runner's README describes.
LAYERS = ["Base", "Containment", "Launch", "Runs", "Operations", "Links", "Serving"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def faults(root):
    rank = {name: i for i, name in enumerate(LAYERS)}
    headers = {p.name: p.parent.name for p in root.glob("*/*.h")}
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        if folder.name not in rank:
            yield f"{folder.name}/: a folder that is no layer (add it to LAYERS and the README)"
            continue
        for source in sorted(folder.glob("*.[ch]*")):
            for target in INCLUDE.findall(source.read_text()):
                where = f"{folder.name}/{source.name}: includes \"{target}\""
                layer, _, name = target.rpartition("/")
                if not layer:
                    if target in headers:
                        yield f"{where} without its folder ({headers[target]}/)"
                    continue
                if layer not in rank:
                    continue  # another component's header ("protocol/...", "transport/...")
                if rank[layer] > rank[folder.name]:
                    yield f"{where}, a layer above {folder.name}"
    for stray in sorted(root.glob("*.[ch]*")):
        yield f"{stray.name}: a source outside every layer"


def main():
    found = list(faults(pathlib.Path(sys.argv[1])))
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
