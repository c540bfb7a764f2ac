#!/usr/bin/env python3
"""The SQLite peer of the graph benchmark, through python3's sqlite3 module.

Loads DIR's nodes.csv and edges.csv into a new database (journal off,
synchronous off, one transaction; the indexes are built after the rows, as a
bulk load of SQLite is done), closes it, reopens it and runs one untimed and
P timed passes of every query, writing the times and answers as JSON in the
layout of the engine's side (report.py reads both).
"""
import argparse
import csv
import json
import os
import sqlite3
import time

QUERIES = {
    "hop1_out": "SELECT DISTINCT dst FROM edges WHERE src = ?",
    "hop1_any": "SELECT dst FROM edges WHERE src = ?1 UNION SELECT src FROM edges WHERE dst = ?1",
    "hop2_out": "SELECT DISTINCT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst WHERE e1.src = ?",
    "name_eq": "SELECT id FROM nodes WHERE name = ?",
    "age_range": "SELECT id FROM nodes WHERE age BETWEEN ? AND ?",
    "age_count": "SELECT count(*) FROM nodes WHERE age BETWEEN ? AND ?",
    "name_substr": "SELECT id FROM nodes WHERE name LIKE ?",
}


def read_lines(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def read_queries(qdir):
    hop1 = [int(x) for x in read_lines(os.path.join(qdir, "hop1.txt"))]
    hop2 = [int(x) for x in read_lines(os.path.join(qdir, "hop2.txt"))]
    names = read_lines(os.path.join(qdir, "names.txt"))
    ranges = [tuple(int(v) for v in x.split()) for x in read_lines(os.path.join(qdir, "ranges.txt"))]
    patterns = read_lines(os.path.join(qdir, "patterns.txt"))
    return {
        "hop1_out": [(i,) for i in hop1],
        "hop1_any": [(i,) for i in hop1],
        "hop2_out": [(i,) for i in hop2],
        "name_eq": [(n,) for n in names],
        "age_range": ranges,
        "age_count": ranges,
        "name_substr": [("%" + p + "%",) for p in patterns],
    }


def connect(path, cache_mb):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode = OFF")
    con.execute("PRAGMA synchronous = OFF")
    if cache_mb:
        con.execute("PRAGMA cache_size = -%d" % (cache_mb * 1024))
    return con


def load(data, path, cache_mb):
    start = time.perf_counter()
    con = connect(path, cache_mb)
    con.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, name TEXT, age INTEGER)")
    con.execute("CREATE TABLE edges(src INTEGER, dst INTEGER, weight REAL)")
    con.execute("BEGIN")
    with open(os.path.join(data, "nodes.csv"), newline="") as f:
        rows = csv.reader(f)
        next(rows)
        con.executemany("INSERT INTO nodes VALUES (?, ?, ?)", ((int(i), n, int(a)) for i, n, a in rows))
    nodes_done = time.perf_counter()
    with open(os.path.join(data, "edges.csv"), newline="") as f:
        rows = csv.reader(f)
        next(rows)
        con.executemany("INSERT INTO edges VALUES (?, ?, ?)", ((int(s), int(d), float(w)) for s, d, w in rows))
    edges_done = time.perf_counter()
    for sql in ("CREATE INDEX nodes_name ON nodes(name)", "CREATE INDEX nodes_age ON nodes(age)",
                "CREATE INDEX edges_src ON edges(src)", "CREATE INDEX edges_dst ON edges(dst)"):
        con.execute(sql)
    con.execute("COMMIT")
    con.close()
    closed = time.perf_counter()
    return {"total": closed - start, "nodes": nodes_done - start, "edges": edges_done - nodes_done,
            "close": closed - edges_done}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--json", required=True)
    ap.add_argument("--cache-mb", type=int, default=0)
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--system", default="sqlite")
    a = ap.parse_args()
    queries = read_queries(os.path.join(a.data, "queries"))
    if os.path.exists(a.db):
        os.remove(a.db)
    times = load(a.data, a.db, a.cache_mb)
    size = os.path.getsize(a.db)
    con = connect(a.db, a.cache_mb)
    ops = {}
    for op, sql in QUERIES.items():
        seconds, answer = [], 0
        for p in range(a.passes + 1):
            answer = 0
            for params in queries[op]:
                t = time.perf_counter()
                rows = con.execute(sql, params).fetchall()
                dt = time.perf_counter() - t
                answer += rows[0][0] if op == "age_count" else len(rows)
                if p:
                    seconds.append(dt)
        ops[op] = {"answer": answer, "seconds": seconds}
    # What any query costs here: the floor under every figure above.
    floor = []
    for i in range(1000):
        t = time.perf_counter()
        con.execute("SELECT ?", (i,)).fetchall()
        floor.append(time.perf_counter() - t)
    con.close()
    os.remove(a.db)
    result = {"system": a.system, "cache_mb": a.cache_mb, "version": sqlite3.sqlite_version,
              "load": times, "file_bytes": size, "ops": ops, "floor_seconds": floor}
    with open(a.json, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
