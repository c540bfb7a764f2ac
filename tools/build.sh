#!/usr/bin/env bash
# Builds the native library (build/native/libjkuv.so), installing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native
