#!/usr/bin/env bash
# The graph workload benchmark: builds what it needs, generates the graph at
# each scale, runs this engine (natively, natively with materialised
# neighbours, from Java) and the two peers (SQLite through python3, kuzu
# through Node.js) one after another on the same CSV files, and prints the
# tables (also written to OUT/report.md). Not part of the tests.
#
#   bench/graph/run.sh [--nodes N] [--edges M] [--seed S] [--scales "0.1 1 2"]
#                      [--cache-mb MB] [--small-cache-mb MB] [--passes P]
#                      [--systems "kuv kuv-nbr kuv-java sqlite kuzu"]
#                      [--build DIR] [--skip-build] [--out DIR]
#
# Scales multiply N and M. A run at a scale above 1 gets the small cache
# budget (default 64 MB, below that graph's file) so that the larger graph
# does not fit; the others get --cache-mb (default 1024). Every system gets
# the same budget: the engine's cache, SQLite's page cache, kuzu's buffer
# pool (whose COPY fails in a small pool, so it loads with --cache-mb).
# JAVA and PYTHON name the programs (default: java and python3 on PATH).
# Exits 1 when a system failed or gave a wrong answer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

nodes=200000 edges=2000000 seed=42 scales="0.1 1 2" cache_mb=1024 small_cache_mb=64 passes=3
systems="kuv kuv-nbr kuv-java sqlite kuzu"
build=$root/build/native out=$root/build/graph-bench skip_build=
while [ $# -gt 0 ]; do
  case $1 in
    --nodes) nodes=$2; shift 2 ;;
    --edges) edges=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --scales) scales=$2; shift 2 ;;
    --cache-mb) cache_mb=$2; shift 2 ;;
    --small-cache-mb) small_cache_mb=$2; shift 2 ;;
    --passes) passes=$2; shift 2 ;;
    --systems) systems=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done
py=${PYTHON:-python3}
has() { case " $systems " in *" $1 "*) return 0 ;; esac; return 1; }
say() { echo "== $*" >&2; }

# The engine's programs: the workload, the shared library and the jar.
if [ -z "$skip_build" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  say "building in $build"
  cmake --build "$build" -j "${JOBS:-4}" --target graph_workload graph_workload_java jkuv >/dev/null
fi
workload=$build/bench/graph/graph_workload
classpath=$build/java/jkuv.jar:$build/bench/graph/graph-workload.jar
mkdir -p "$out/db"
# The graph peer, installed beside its script, never into the project.
if has kuzu; then
  if ! (cd "$here/kuzu" && node -e 'require("kuzu")' 2>/dev/null); then
    say "installing kuzu into $here/kuzu"
    (cd "$here/kuzu" && npm install --no-package-lock --no-audit --no-fund >/dev/null)
    # Scripts npm did not run: the package's own step copies its bundled binary.
    (cd "$here/kuzu" && node -e 'require("kuzu")' 2>/dev/null) ||
      (cd "$here/kuzu/node_modules/kuzu" && node install.js >/dev/null)
  fi
fi

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
runs=() failed=0
for scale in $scales; do
  n=$("$py" -c "print(int($nodes * $scale))")
  m=$("$py" -c "print(int($edges * $scale))")
  budget=$cache_mb
  if "$py" -c "import sys; sys.exit(0 if $scale > 1 else 1)"; then budget=$small_cache_mb; fi
  data=$out/data-$n-$m run=$out/run-$n-$m
  mkdir -p "$run/results" "$run/logs"
  # Generated again when the generator is newer than the files.
  if [ ! -f "$data/queries/expected.txt" ] || [ "$workload" -nt "$data/queries/expected.txt" ]; then
    say "generating $n nodes, $m edges"
    "$workload" generate --nodes "$n" --edges "$m" --seed "$seed" --out "$data"
  fi
  before=$(loadavg)
  common=(--data "$data" --cache-mb "$budget" --passes "$passes")
  step() { # system, command...
    local sys=$1; shift
    say "$sys: $n nodes, $m edges, cache $budget MB"
    "$@" --json "$run/results/$sys.json" --system "$sys" >"$run/logs/$sys.log" 2>&1 ||
      { echo "$sys failed; see $run/logs/$sys.log" >&2; tail -5 "$run/logs/$sys.log" >&2; failed=1; }
  }
  has kuv && step kuv "$workload" engine "${common[@]}" --db "$out/db/kuv.kuv"
  has kuv-nbr && step kuv-nbr "$workload" engine "${common[@]}" --db "$out/db/kuv-nbr.kuv" --neighbors
  has kuv-java && step kuv-java "${JAVA:-java}" -Djava.library.path="$build" -cp "$classpath" GraphWorkload \
    "${common[@]}" --db "$out/db/kuv-java.kuv"
  has sqlite && step sqlite "$py" "$here/sqlite_workload.py" "${common[@]}" --db "$out/db/peer.sqlite"
  has kuzu && step kuzu node "$here/kuzu/kuzu_workload.js" "${common[@]}" --db "$out/db/peer.kuzu" \
    --load-cache-mb "$cache_mb"
  cat >"$run/meta.json" <<EOF
{"nodes": $n, "edges": $m, "seed": $seed, "scale": $scale, "cache_mb": $budget, "data": "$data",
 "cores": $(nproc), "load_before": "$before", "load_after": "$(loadavg)", "date": "$(date -u '+%Y-%m-%d %H:%M UTC')"}
EOF
  runs+=("$run")
done
status=0
"$py" "$here/report.py" "${runs[@]}" >"$out/report.md" || status=1
cat "$out/report.md"
exit $((status || failed))
