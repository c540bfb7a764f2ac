#!/usr/bin/env bash
# Builds the native library (build/native/libjkuv.so) and the Java classes,
# installing packages first, then runs the example program, which creates
# its database in build/example.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native --target jkuv kuv_java kuv_example
java_home=$(sed -n 's/^KUV_JAVA_HOME:PATH=//p' build/native/CMakeCache.txt)
mkdir -p build/example
exec "$java_home/bin/java" -Djava.library.path=build/native \
  -cp build/native/java/jkuv.jar:build/native/examples/jkuv-example.jar \
  social.SocialGraph build/example
