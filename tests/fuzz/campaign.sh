#!/bin/bash
# Fuzzing campaign of the decoder (not part of CI): runs the slice-data fuzz
# test (x264 streams of every format and structure, quillpack streams with data
# partitions, slice groups, MVC, texture plus depth, SP and SI) at scale under
# AddressSanitizer and UndefinedBehaviorSanitizer, in parallel shards with
# different mutation seeds, and prints the counts: runs, clean ends, signals,
# hangs and sanitizer reports. Damaged streams that fail are kept as
# /tmp/quill_mb_fuzz_*.264.
#
#   tests/fuzz/campaign.sh [RUNS [SHARDS [BUILD_DIR]]]
#
# RUNS (default 100000) is the least number of damaged streams in all; SHARDS
# (default 4) processes run side by side; BUILD_DIR (default build-san) is a
# sanitizer build (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_SANITIZE=ON),
# built first. QUILL_FUZZ_SEEDS=sp,si (seed names of the test tables) keeps the
# campaign to those streams; QUILL_FUZZ_PER_PASS then gives the sum of their
# run counts (50 for sp,si) so that RUNS still counts streams.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-100000} shards=${2:-4} build=${3:-$here/build-san}
command -v x264 >/dev/null 2>&1 || { echo "x264 not found"; exit 1; }
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_SANITIZE=ON >/dev/null || exit 1
cmake --build "$build" -j"$shards" --target decoder_mb_fuzz_test quillpack quill-scene >/dev/null || exit 1
build=$(cd "$build" && pwd)

# One pass of the test at scale 1 damages this many streams (the sum of the
# run counts of both test tables).
per_pass=${QUILL_FUZZ_PER_PASS:-730}
scale=$(( (runs + per_pass * shards - 1) / (per_pass * shards) ))
echo "campaign: $shards shards x $scale passes x $per_pass streams"
export QUILLPACK=$build/quillpack QUILLSCENE=$build/quill-scene QUILL_FUZZ_SCALE=$scale
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$(mktemp -d)
start=$(date +%s)
for ((i = 0; i < shards; i++)); do
  QUILL_FUZZ_SEED=$((0x5eed1234 + 7919 * (i + 1))) TEST_TMPDIR=$logs "$build/tests/decoder_mb_fuzz_test" \
    >"$logs/shard$i.log" 2>&1 &
done
wait
awk '/^fuzz / { sub(/^.*: /, ""); n += $1; e += $3; s += $5; h += $7; r += $9 }
     END { printf "total: %d damaged streams, %d ended, %d signalled, %d hung, %d sanitizer reports\n", n, e, s, h, r
           exit (n == e && n > 0) ? 0 : 1 }' "$logs"/shard*.log
status=$?
grep -h 'kept in' "$logs"/shard*.log | head -n 20
echo "time: $(( $(date +%s) - start )) s; logs in $logs"
exit $status
