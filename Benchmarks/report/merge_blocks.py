#!/usr/bin/env python3
"""Merges the result lines of one round measured in blocks into one line
per name: its median and p99 the medians over the blocks, n their sum.

scripts/bench runs each latency program of a group several times per round,
the programs taking turns, since each process draws the machine's placement
of its threads once; the blocks give ours and its floor the same draws."""
import json
import statistics
import sys


def merge(lines):
    by_name = {}
    for line in lines:
        line = line.strip()
        if line:
            entry = json.loads(line)
            by_name.setdefault(entry["name"], []).append(entry)
    for entries in by_name.values():
        skipped = [entry for entry in entries if "skipped" in entry]
        if skipped:
            yield skipped[0]
            continue
        merged = dict(entries[0])
        merged["median"] = statistics.median(entry["median"] for entry in entries)
        merged["p99"] = statistics.median(entry["p99"] for entry in entries)
        merged["n"] = sum(entry["n"] for entry in entries)
        merged["blocks"] = len(entries)
        yield merged


def main():
    with open(sys.argv[1], encoding="utf-8") as stream:
        for entry in merge(stream):
            print(json.dumps(entry))


if __name__ == "__main__":
    main()
