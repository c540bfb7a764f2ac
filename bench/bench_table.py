#!/usr/bin/env python3
"""Ratios of the engine against its references from benchmark JSON output.

Usage: bench/bench_table.py bitmap.json btree.json
(each from `<bench> --benchmark_format=json --benchmark_out=<file>`).
A ratio is the reference's time over ours for the same row of the same run:
above 1, ours is faster.
"""
import json
import sys

# (label, our benchmark, reference benchmark, goal)
ROWS = [
    ("bitmap set, ascending", "KuvSet/M:{m}/random:0", "RefSet/M:{m}/random:0", 0.5),
    ("bitmap set, random", "KuvSet/M:{m}/random:1", "RefSet/M:{m}/random:1", 1.0),
    ("bitmap test", "KuvTest/M:{m}", "RefTest/M:{m}", 0.7),
    ("bitmap iteration", "KuvIterate/M:{m}", "RefIterate/M:{m}", 0.7),
    ("union 1:1", "KuvCombine/M:{m}/op:0/ratio:1", "RefCombine/M:{m}/op:0/ratio:1", 0.7),
    ("difference 1:1", "KuvCombine/M:{m}/op:2/ratio:1", "RefCombine/M:{m}/op:2/ratio:1", 0.7),
    ("union 1:1000", "KuvCombine/M:{m}/op:0/ratio:1000", "RefCombine/M:{m}/op:0/ratio:1000", 0.7),
    ("difference 1:1000", "KuvCombine/M:{m}/op:2/ratio:1000", "RefCombine/M:{m}/op:2/ratio:1000", 0.7),
    ("intersection 1:1", "KuvCombine/M:{m}/op:1/ratio:1", "RefCombine/M:{m}/op:1/ratio:1", 0.8),
    ("intersection 1:1000", "KuvCombine/M:{m}/op:1/ratio:1000", "RefCombine/M:{m}/op:1/ratio:1000", 0.8),
    ("UTF-8 tree look-up vs LMDB", "RunText<TreeText>/M:{m}/pass:2", "RunText<LmdbText>/M:{m}/pass:2", 0.5),
    ("UTF-8 tree scan vs LMDB", "RunText<TreeText>/M:{m}/pass:3", "RunText<LmdbText>/M:{m}/pass:3", 0.5),
    ("numeric tree random insert vs LMDB", "RunU64<TreeU64>/M:{m}/pass:1", "RunU64<LmdbU64>/M:{m}/pass:1", 1.0),
    ("numeric tree look-up vs LMDB", "RunU64<TreeU64>/M:{m}/pass:2", "RunU64<LmdbU64>/M:{m}/pass:2", 1.0),
    ("numeric tree scan vs LMDB", "RunU64<TreeU64>/M:{m}/pass:3", "RunU64<LmdbU64>/M:{m}/pass:3", 1.0),
]


def load(paths):
    times = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                name = b["name"].replace("/iterations:1", "")
                items = b.get("items_per_second")
                # Rows with items counted compare by rate (lookups probe a
                # sample); the others by time per iteration.
                times[name] = (1.0 / items) if items else b["real_time"]
    return times


def main():
    times = load(sys.argv[1:])
    print("| operation | 1M | 10M | goal |")
    print("|---|---|---|---|")
    for label, ours, ref, goal in ROWS:
        cells = []
        for m in (1, 10):
            a, b = times.get(ours.format(m=m)), times.get(ref.format(m=m))
            cells.append("%.2f" % (b / a) if a and b else "-")
        print("| %s | %s | %s | >= %g |" % (label, cells[0], cells[1], goal))


if __name__ == "__main__":
    main()
