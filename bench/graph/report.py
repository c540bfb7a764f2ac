#!/usr/bin/env python3
"""Tables of the graph benchmark (run.sh calls it; Markdown on stdout).

Each RUN folder holds meta.json (the scale, the cache budget, the machine's
load) and results/<system>.json, the layout every system's side writes: the
load's seconds, the closed file's bytes, and per operation the seconds of
every timed query with the answer of one pass. Per run: one table of each
operation's median (and p99 for the per-node queries) per system with each
peer's time divided by this engine's, answers checked against the
generator's. Then the goals on the first run whose scale is 1, and the cost
growth across the runs. Exits 1 when an answer differs.
"""
import argparse
import json
import os
import statistics
import sys

ENGINE = "kuv"
WRONG = []  # answers that differ, over every run
PEERS = ["sqlite", "kuzu"]
ORDER = ["kuv", "kuv-nbr", "kuv-java", "sqlite", "kuzu"]
TITLES = {"kuv": "kuv C++", "kuv-nbr": "kuv C++ nbr", "kuv-java": "kuv Java", "sqlite": "SQLite",
          "kuzu": "kuzu"}
OPS = [("hop1_out", "1-hop out", True), ("hop1_any", "1-hop any", True), ("hop2_out", "2-hop out distinct", True),
       ("name_eq", "name = s", False), ("age_range", "age in [a, a+9]", False),
       ("age_count", "count age in [a, a+9]", False), ("name_substr", "name contains s", False)]
GOALS = [
    ("load one at a time faster than kuzu's COPY", "load", "kuzu", 1.0),
    ("1-hop out >= 10x SQLite", "hop1_out", "sqlite", 10.0),
    ("1-hop any >= 10x SQLite", "hop1_any", "sqlite", 10.0),
    ("1-hop out >= 100x kuzu", "hop1_out", "kuzu", 100.0),
    ("1-hop any >= 100x kuzu", "hop1_any", "kuzu", 100.0),
    ("2-hop distinct >= 10x kuzu", "hop2_out", "kuzu", 10.0),
    ("indexed equality >= 10x SQLite", "name_eq", "sqlite", 10.0),
    ("indexed range >= 10x SQLite", "age_range", "sqlite", 10.0),
    ("indexed range count >= 10x SQLite", "age_count", "sqlite", 10.0),
    ("substring at least as fast as SQLite", "name_substr", "sqlite", 1.0),
    ("file smaller than SQLite's", "file", "sqlite", 1.0),
]


def percentile(values, q):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def fmt_time(s):
    if s != s:
        return "-"
    if s < 1e-6:
        return "%.0f ns" % (s * 1e9)
    if s < 1e-3:
        return "%.1f us" % (s * 1e6)
    if s < 1:
        return "%.2f ms" % (s * 1e3)
    return "%.2f s" % s


def fmt_ratio(r):
    if r != r or r is None:
        return "-"
    return "%.1f" % r if r < 100 else "%.0f" % r


def load_run(folder):
    with open(os.path.join(folder, "meta.json")) as f:
        meta = json.load(f)
    results = {}
    rdir = os.path.join(folder, "results")
    for name in sorted(os.listdir(rdir)):
        if name.endswith(".json"):
            with open(os.path.join(rdir, name)) as f:
                r = json.load(f)
            results[r["system"]] = r
    expected = {}
    with open(os.path.join(meta["data"], "queries", "expected.txt")) as f:
        for line in f:
            k, v = line.split()
            expected[k] = int(v)
    return meta, results, expected


def figure(r, key, stat="median"):
    """A system's figure: seconds of an operation, of the load, or bytes."""
    if r is None:
        return float("nan")
    if key == "load":
        return r["load"]["total"]
    if key == "file":
        return float(r["file_bytes"])
    s = r["ops"][key]["seconds"]
    if not s:
        return float("nan")
    return statistics.median(s) if stat == "median" else percentile(s, 0.99)


def ratio(peer, engine):
    return peer / engine if engine and engine == engine and peer == peer else float("nan")


def run_table(meta, results, expected):
    systems = [s for s in ORDER if s in results] + sorted(s for s in results if s not in ORDER)
    peers = [p for p in PEERS if p in results]
    out = []
    out.append("### %s nodes, %s edges (seed %s, cache budget %s MB)" %
               (f"{meta['nodes']:,}", f"{meta['edges']:,}", meta["seed"], meta["cache_mb"]))
    out.append("")
    out.append("Machine: %s cores, load average %s before and %s after; %s." %
               (meta["cores"], meta["load_before"], meta["load_after"], meta["date"]))
    out.append("")
    head = ["operation"] + [TITLES.get(s, s) for s in systems] + ["%s / kuv" % TITLES[p] for p in peers]
    out.append("| " + " | ".join(head) + " |")
    out.append("|" + "---|" * len(head))

    def row(label, key, stat, fmt):
        cells = [label] + [fmt(figure(results[s], key, stat)) for s in systems]
        e = figure(results.get(ENGINE), key, stat)
        cells += [fmt_ratio(ratio(figure(results[p], key, stat), e)) for p in peers]
        out.append("| " + " | ".join(cells) + " |")

    row("load (whole, until closed)", "load", None, fmt_time)
    for key, label, per_node in OPS:
        row(label + ", median", key, "median", fmt_time)
        if per_node:
            row(label + ", p99", key, "p99", fmt_time)
    row("file after close", "file", None, lambda b: "%.1f MB" % (b / 1e6))
    out.append("")
    bad = []
    for s in systems:
        for key, _, _ in OPS:
            got = results[s]["ops"][key]["answer"]
            if got != expected.get(key):
                bad.append("%s %s: %d, expected %d" % (TITLES.get(s, s), key, got, expected.get(key, -1)))
    if bad:
        out.append("**Answers that differ from the generator's:** " + "; ".join(bad) + ".")
        WRONG.extend(bad)
    else:
        out.append("Answers: every system's answers equal the generator's (%s)." %
                   ", ".join("%s %d" % (k, expected[k]) for k, _, _ in OPS))
    loads = ", ".join("%s %s (nodes %s, edges %s, close %s)" %
                      (TITLES.get(s, s), fmt_time(results[s]["load"]["total"]), fmt_time(results[s]["load"]["nodes"]),
                       fmt_time(results[s]["load"]["edges"]), fmt_time(results[s]["load"]["close"]))
                      for s in systems)
    out.append("")
    out.append("Load parts: " + loads + ".")
    floors = ["%s %s" % (TITLES.get(s, s), fmt_time(statistics.median(results[s]["floor_seconds"])))
              for s in systems if results[s].get("floor_seconds")]
    if floors:
        out.append("")
        out.append("Call floor of the peers (median of a query that only returns its parameter, included in "
                   "each of their figures): " + ", ".join(floors) + ".")
    for s in systems:
        lc = results[s].get("load_cache_mb")
        if lc and lc != results[s].get("cache_mb"):
            out.append("")
            out.append("%s loaded with a %d MB buffer pool: its COPY fails in the %d MB budget, which its queries had."
                       % (TITLES.get(s, s), lc, results[s]["cache_mb"]))
    out.append("")
    return out


def goal_table(meta, results):
    engines = [e for e in ("kuv", "kuv-nbr", "kuv-java") if e in results]
    out = ["### Goals (%s nodes, %s edges; the peer's median over this engine's, met or not)" %
           (f"{meta['nodes']:,}", f"{meta['edges']:,}"), "",
           "| goal | " + " | ".join(TITLES[e] for e in engines) + " |", "|---|" + "---|" * len(engines)]
    for text, key, peer, need in GOALS:
        cells = [text]
        for e in engines:
            if peer not in results:
                cells.append("not run")
                continue
            r = ratio(figure(results[peer], key), figure(results[e], key))
            cells.append("%s %s" % (fmt_ratio(r), "yes" if r >= need else "**no**"))
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    return out


def growth_table(runs):
    runs = sorted(runs, key=lambda r: r[0]["nodes"])
    labels = ["%s/%s" % (f"{m['nodes']:,}", f"{m['edges']:,}") for m, _, _ in runs]
    out = ["### Cost growth (medians; cache budget per run: %s MB)" %
           ", ".join(str(m["cache_mb"]) for m, _, _ in runs), ""]
    head = ["operation", "system"] + labels
    out.append("| " + " | ".join(head) + " |")
    out.append("|" + "---|" * len(head))
    systems = [s for s in ORDER if any(s in r for _, r, _ in runs)]
    keys = [("load", "load")] + [(k, l) for k, l, _ in OPS] + [("file", "file")]
    for key, label in keys:
        for s in systems:
            cells = [label, TITLES.get(s, s)]
            base = None
            for _, res, _ in runs:
                v = figure(res.get(s), key)
                text = ("%.1f MB" % (v / 1e6)) if key == "file" and v == v else fmt_time(v)
                if base is not None and base == base and v == v and base > 0:
                    text += " (x%.1f)" % (v / base)
                base = v
                cells.append(text)
            out.append("| " + " | ".join(cells) + " |")
    out.append("")
    out.append("(xF: the figure over the one at the previous scale.)")
    out.append("")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runs", nargs="+")
    a = ap.parse_args()
    runs = [load_run(f) for f in a.runs]
    lines = ["## Graph workload benchmark", ""]
    for meta, results, expected in runs:
        lines += run_table(meta, results, expected)
    base = next((r for r in runs if r[0].get("scale") == 1), runs[0])
    lines += goal_table(base[0], base[1])
    if len(runs) > 1:
        lines += growth_table(runs)
    print("\n".join(lines))
    return 1 if WRONG else 0


if __name__ == "__main__":
    sys.exit(main())
