#!/usr/bin/env bash
# Builds every configuration (native, 32-bit x86, ASan+UBSan, ThreadSanitizer)
# and runs every test; the ThreadSanitizer build has only the tests of
# several threads (*_threads_test.cpp, label tsan).
# Extra arguments go to ctest (for example: -L storage).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
configure() { # dir, extra cmake options
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}
configure build/native
configure build/m32 -DKUV_ARCH32=ON
configure build/asan -DKUV_SANITIZE=ON -DKUV_BENCH=OFF
configure build/tsan -DKUV_TSAN=ON -DKUV_BENCH=OFF
status=0
for dir in build/native build/m32 build/asan build/tsan; do
  echo "=== $dir"
  cmake --build "$dir" -j "$jobs"
  # Files written by one build are read by the other in the cross-build tests.
  export KUV_CROSS_DIR="$PWD/build/cross"
  mkdir -p "$KUV_CROSS_DIR"
  ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" || status=1
done
exit $status
