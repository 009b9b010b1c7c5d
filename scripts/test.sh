#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh              Release build in build/, all tests
#   scripts/test.sh --sanitize   ASan+UBSan build in build-san/, unit and fast end-to-end tests
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps

mode=${1:-release}
jobs=$(nproc)
if [ "$mode" = "--sanitize" ]; then
  build=build-san
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_SANITIZE=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd "$build" && ctest --output-on-failure -j "$jobs" -LE 'slow|interop')
else
  build=build
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest --output-on-failure -j "$jobs")
fi
