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
# The two sides take turns, five times each, and the fastest time of each
# call counts: a machine busy with other work only ever slows a run down.
runs=()
for turn in 1 2 3 4 5; do
  runs+=("$("$build/jni_boundary_bench" --benchmark_format=json 2>/dev/null)")
  runs+=("$("$java_home/bin/java" -Djava.library.path="$build" -cp "$build/java/jkuv.jar:$classes" JniBoundary)")
done
python3 - "${runs[@]}" <<'PY'
import json, sys
native, java = {}, {}
for i, out in enumerate(sys.argv[1:]):
    if i % 2 == 0:
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                op = b["run_name"].split("/")[0][3:]  # BM_NewNode -> NewNode
                native[op] = min(native.get(op, float("inf")), b["real_time"])
    else:
        for line in out.splitlines():
            call, ns = line.split()
            java[call] = min(java.get(call, float("inf")), float(ns))
print(f"{'call':<16}{'native ns':>12}{'Java ns':>12}{'ratio':>8}")
for call, j in java.items():
    n = native[call[0].upper() + call[1:-1]]
    print(f"{call:<16}{n:>12.1f}{j:>12.1f}{j / n:>8.2f}")
PY
