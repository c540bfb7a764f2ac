// The property-graph peer of the graph benchmark (the npm package kuzu,
// installed beside this file by run.sh). Loads DIR's nodes.csv and
// edges.csv into a new database with node and relationship tables and bulk
// COPY, closes it, reopens it and runs one untimed and P timed passes of
// every query in Cypher, writing the times and answers as JSON in the
// layout of the engine's side (report.py reads both). COPY refuses to run
// in a small buffer pool, so the load may get a larger one
// (--load-cache-mb) than the queries (--cache-mb).
"use strict";
const fs = require("fs");
const path = require("path");
const kuzu = require("kuzu");

const QUERIES = {
  hop1_out: "MATCH (a:Node {id: $id})-[:E]->(b:Node) RETURN DISTINCT b.id",
  hop1_any: "MATCH (a:Node {id: $id})-[:E]-(b:Node) RETURN DISTINCT b.id",
  hop2_out: "MATCH (a:Node {id: $id})-[:E]->(:Node)-[:E]->(c:Node) RETURN DISTINCT c.id",
  name_eq: "MATCH (n:Node) WHERE n.name = $s RETURN n.id",
  age_range: "MATCH (n:Node) WHERE n.age >= $lo AND n.age <= $hi RETURN n.id",
  age_count: "MATCH (n:Node) WHERE n.age >= $lo AND n.age <= $hi RETURN count(*) AS c",
  name_substr: "MATCH (n:Node) WHERE n.name CONTAINS $s RETURN n.id",
};

function args() {
  const a = { cacheMb: 0, loadCacheMb: 0, passes: 3, system: "kuzu" };
  const v = process.argv.slice(2);
  for (let i = 0; i + 1 < v.length; i += 2) {
    const k = v[i], x = v[i + 1];
    if (k === "--data") a.data = x;
    else if (k === "--db") a.db = x;
    else if (k === "--json") a.json = x;
    else if (k === "--cache-mb") a.cacheMb = Number(x);
    else if (k === "--load-cache-mb") a.loadCacheMb = Number(x);
    else if (k === "--passes") a.passes = Number(x);
    else if (k === "--system") a.system = x;
    else throw new Error("unknown argument " + k);
  }
  if (!a.data || !a.db || !a.json) throw new Error("usage: --data DIR --db PATH --json OUT");
  return a;
}

function lines(file) {
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.length > 0);
}

function readQueries(dir) {
  const hop1 = lines(path.join(dir, "hop1.txt")).map((x) => ({ id: Number(x) }));
  const hop2 = lines(path.join(dir, "hop2.txt")).map((x) => ({ id: Number(x) }));
  const ranges = lines(path.join(dir, "ranges.txt")).map((x) => {
    const [lo, hi] = x.split(" ").map(Number);
    return { lo, hi };
  });
  return {
    hop1_out: hop1,
    hop1_any: hop1,
    hop2_out: hop2,
    name_eq: lines(path.join(dir, "names.txt")).map((s) => ({ s })),
    age_range: ranges,
    age_count: ranges,
    name_substr: lines(path.join(dir, "patterns.txt")).map((s) => ({ s })),
  };
}

function run(conn, sql) {
  const r = conn.querySync(sql);
  (Array.isArray(r) ? r : [r]).forEach((x) => x.close());
}

// The database's bytes on disk: its file, or its folder, with the log beside.
function bytesOf(p) {
  let total = 0;
  for (const f of [p, p + ".wal"]) {
    if (!fs.existsSync(f)) continue;
    const st = fs.statSync(f);
    if (st.isDirectory()) {
      for (const e of fs.readdirSync(f)) total += bytesOf(path.join(f, e));
    } else {
      total += st.size;
    }
  }
  return total;
}

function now() {
  return Number(process.hrtime.bigint()) / 1e9;
}

function main() {
  const a = args();
  const queries = readQueries(path.join(a.data, "queries"));
  fs.rmSync(a.db, { recursive: true, force: true });
  fs.rmSync(a.db + ".wal", { force: true });
  const mb = (x) => (x ? x * 1024 * 1024 : 0);
  const buffer = mb(a.cacheMb);

  const start = now();
  let db = new kuzu.Database(a.db, a.loadCacheMb ? mb(Math.max(a.loadCacheMb, a.cacheMb)) : buffer);
  let conn = new kuzu.Connection(db);
  run(conn, "CREATE NODE TABLE Node(id INT64, name STRING, age INT32, PRIMARY KEY (id))");
  run(conn, "CREATE REL TABLE E(FROM Node TO Node, weight DOUBLE)");
  run(conn, `COPY Node FROM "${path.resolve(a.data, "nodes.csv")}" (header=true)`);
  const nodesDone = now();
  run(conn, `COPY E FROM "${path.resolve(a.data, "edges.csv")}" (header=true)`);
  const edgesDone = now();
  conn.closeSync();
  db.closeSync();
  const closed = now();
  const load = { total: closed - start, nodes: nodesDone - start, edges: edgesDone - nodesDone, close: closed - edgesDone };
  const fileBytes = bytesOf(a.db);

  db = new kuzu.Database(a.db, buffer);
  conn = new kuzu.Connection(db);
  const ops = {};
  for (const [op, sql] of Object.entries(QUERIES)) {
    const stmt = conn.prepareSync(sql);
    if (!stmt.isSuccess()) throw new Error(op + ": " + stmt.getErrorMessage());
    const seconds = [];
    let answer = 0;
    for (let p = 0; p <= a.passes; ++p) {
      answer = 0;
      for (const params of queries[op]) {
        const t = now();
        const r = conn.executeSync(stmt, params);
        const rows = r.getAllSync();
        const dt = now() - t;
        r.close();
        answer += op === "age_count" ? Number(rows[0].c) : rows.length;
        if (p) seconds.push(dt);
      }
    }
    ops[op] = { answer, seconds };
  }
  // What any query costs here: the floor under every figure above.
  const floor = [];
  const echo = conn.prepareSync("RETURN $id AS x");
  for (let i = 0; i < 1000; ++i) {
    const t = now();
    const r = conn.executeSync(echo, { id: i });
    r.getAllSync();
    floor.push(now() - t);
    r.close();
  }
  conn.closeSync();
  db.closeSync();
  fs.rmSync(a.db, { recursive: true, force: true });
  fs.rmSync(a.db + ".wal", { force: true });
  const out = { system: a.system, cache_mb: a.cacheMb, load_cache_mb: a.loadCacheMb || a.cacheMb, version: kuzu.VERSION, load, file_bytes: fileBytes, ops, floor_seconds: floor };
  fs.writeFileSync(a.json, JSON.stringify(out));
}

main();
