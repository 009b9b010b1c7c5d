#!/bin/bash
# Differential campaign of the encoder (not part of CI): random configurations
# over the whole key space on generated content (encoder_fuzz.py), each coded
# by quillpack and checked against quillplay and ffmpeg, in parallel, with the
# counts by area at the end: trials, coded and matching, refused naming a key,
# and each kind of failure. Failing trials are listed with their case rows;
# `encoder_fuzz.py reduce --seed S --trial T` shrinks one to a fixed case.
#
#   tests/fuzz/encoder_campaign.sh [--sanitize] [TRIALS [JOBS [SEED [BUILD_DIR]]]]
#
# TRIALS (default 5000) random trials from SEED (default 1) on JOBS (default 4)
# cores, with the programs of BUILD_DIR (default build, built first). The log
# (a line per trial, for `encoder_fuzz.py tally`) stays in the folder printed at
# the end. QUILL_FUZZ_KINDS (say "mvc,3d") restricts the run to those kinds of trial.
#
# --sanitize runs the trials with programs built with AddressSanitizer and
# UndefinedBehaviorSanitizer: BUILD_DIR defaults to build-san, configured
# (RelWithDebInfo, -DQUILL_SANITIZE=ON) when it has no cache yet; a given
# BUILD_DIR must be such a build. A report of either sanitizer, from quillpack
# or quillplay, counts as a failure of its own kind (the "sanitizer" column),
# whatever the exit code. The encoder's time limit (QUILL_FUZZ_TIMEOUT)
# defaults to 900 s there: the instrumented programs run some five times slower.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
sanitize=0
if [ "${1:-}" = --sanitize ]; then
  sanitize=1
  shift
fi
default_build=$here/build
[ $sanitize = 1 ] && default_build=$here/build-san
trials=${1:-5000} jobs=${2:-4} seed=${3:-1} build=${4:-$default_build}
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found"; exit 1; }
if [ $sanitize = 1 ]; then
  if [ -f "$build/CMakeCache.txt" ]; then
    grep -q '^QUILL_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
      { echo "$build is not a sanitizer build (configure it with -DQUILL_SANITIZE=ON)"; exit 1; }
  else
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_SANITIZE=ON >/dev/null || exit 1
  fi
  # Every report ends the program (UBSan does not go on after its first), with
  # the stack. Leaks are reported too: a leak is a fault of its own.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export QUILL_FUZZ_TIMEOUT=${QUILL_FUZZ_TIMEOUT:-900}
else
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
cmake --build "$build" -j"$jobs" --target quillpack quillplay quill-scene >/dev/null || exit 1
build=$(cd "$build" && pwd)
export QUILLPACK=$build/quillpack QUILLPLAY=$build/quillplay QUILLSCENE=$build/quill-scene QUILL_SOURCE_DIR=$here
logs=$(mktemp -d /tmp/quill_encoder_campaign.XXXXXX)
start=$(date +%s)
python3 "$here/tests/fuzz/encoder_fuzz.py" run --seed "$seed" --trials "$trials" --jobs "$jobs" \
  --kinds "${QUILL_FUZZ_KINDS:-}" --verbose --work "$logs/work" >"$logs/campaign.log" 2>&1
status=$?
[ $sanitize = 1 ] && echo "sanitizer build: $build"
sed -n '/^area /,$p' "$logs/campaign.log"
grep -c '^FAIL ' "$logs/campaign.log" | sed 's/^/failing trials: /'
grep '^FAIL ' "$logs/campaign.log" | head -n 20
echo "time: $(( $(date +%s) - start )) s; log in $logs/campaign.log"
exit $status
