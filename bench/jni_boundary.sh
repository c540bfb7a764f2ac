#!/usr/bin/env bash
# The cost of the Java boundary: newNode_, newEdge_, setAttribute_ and
# getAttribute_ called from Java (bench/JniBoundary.java) against the same
# graph operations called natively (bench/jni_boundary_bench.cpp), on the
# same data, in one run. Goal: a Java call costs at most 1.3 times the
# native one. Not part of the tests; needs the native build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/native
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target jkuv kuv_java jni_boundary_bench >/dev/null
java_home=$(sed -n 's/^KUV_JAVA_HOME:PATH=//p' "$build/CMakeCache.txt")
classes="$build/jni_boundary"
mkdir -p "$classes"
"$java_home/bin/javac" -encoding UTF-8 --release 17 -d "$classes" -cp "$build/java/jkuv.jar" bench/JniBoundary.java
native=$("$build/jni_boundary_bench" --benchmark_format=json 2>/dev/null)
java=$("$java_home/bin/java" -Djava.library.path="$build" -cp "$build/java/jkuv.jar:$classes" JniBoundary)
python3 - "$native" "$java" <<'PY'
import json, sys
native, java = json.loads(sys.argv[1]), sys.argv[2]
best = {}
for b in native["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/")[0][3:]  # BM_NewNode -> NewNode
    best[name] = min(best.get(name, float("inf")), b["real_time"])
print(f"{'call':<16}{'native ns':>12}{'Java ns':>12}{'ratio':>8}")
for line in java.splitlines():
    call, ns = line.split()
    op = call[0].upper() + call[1:-1]
    n, j = best[op], float(ns)
    print(f"{call:<16}{n:>12.1f}{j:>12.1f}{j / n:>8.2f}")
PY
