#!/usr/bin/env python3
"""Merges the result lines of one round measured in blocks into one line
per name: its median and p99 the medians over the blocks, n their sum.

scripts/bench runs each latency program of a group several times per round,
the programs taking turns, since each process draws the machine's placement
of its threads once; the blocks give ours and its floor the same draws."""
import json
import sys

from bench_report import merge_entries


def main():
    by_name = {}
    with open(sys.argv[1], encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if line:
                entry = json.loads(line)
                by_name.setdefault(entry["name"], []).append(entry)
    for entries in by_name.values():
        merged = merge_entries(entries)
        if "rounds" in merged:
            merged["blocks"] = len(merged.pop("rounds"))
        print(json.dumps(merged))


if __name__ == "__main__":
    main()
