#!/bin/bash
# Fuzzing campaigns (not part of CI).
#
#   tests/fuzz/campaign.sh libfuzzer SECONDS [JOBS [TARGET...]]
#
# Coverage-guided: runs the libFuzzer entry points (decoder, encoder_config,
# view_file, camera_files, tiff; all by default) for SECONDS each, on JOBS
# processes in all (default: every core), the decoder taking half of them
# when several targets run. The entry points are built with clang in
# FUZZ_BUILD (default build-fuzz, cmake -DQUILL_FUZZ=ON); the corpora grow in
# FUZZ_BUILD/campaign/corpus_<target> from the seeds of seeds.sh, findings
# are kept in FUZZ_BUILD/campaign/findings_<target>. Prints per entry point
# the executions, the coverage of its corpus (edges and features), the
# corpus size and the findings; fails when there is a finding.
#
#   tests/fuzz/campaign.sh search SECONDS [JOBS [TARGET...]]
#
# The long campaign: the search runs on a build with the coverage
# instrumentation and no sanitizer (FUZZ_FAST_BUILD, default build-fuzz-fast,
# -DQUILL_FUZZ_SANITIZERS=none), some twice as fast, on JOBS processes for
# SECONDS; a process that finds a fault starts again on the shared corpus.
# Every REPLAY_EVERY seconds (default 1800) and at the end, the corpus entries
# added since the last replay are run once under AddressSanitizer and
# UndefinedBehaviorSanitizer (the FUZZ_BUILD entry points, one more process),
# so every input the search kept was checked by both sanitizers. Prints per
# entry point the executions of the search and of the replays, the coverage of
# the corpus, its size and the findings of either build; fails when there is
# a finding.
#
# Without "libfuzzer" or "search": the blind-mutation campaign below.
#
# Blind mutation: runs the slice-data fuzz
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

# The entry points of a fuzzing build: configured and built when absent.
fuzz_build() {  # dir sanitizers target...
  local dir=$1 san=$2
  shift 2
  [ -f "$dir/CMakeCache.txt" ] ||
    cmake -S "$here" -B "$dir" -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_FUZZ_SANITIZERS="$san" >/dev/null || return 1
  cmake --build "$dir" -j "${BUILD_JOBS:-2}" --target "$@" >"$dir/build.log" 2>&1 || { tail -n 20 "$dir/build.log"; return 1; }
}

# A replay under the sanitizers of the corpus entries not replayed yet
# (listed in camp/replayed_<target>). An entry that fails is kept in the
# findings with the report and left out of the next pass over the rest.
replay_new() {  # target
  local t=$1 todo=$camp/replay_$t
  rm -rf "$todo" && mkdir -p "$todo" "$camp/replay_findings_$t" "$camp/logs_$t"
  touch "$camp/replayed_$t"
  # Links, many to a call: the corpus holds tens of thousands of entries.
  (cd "$camp/corpus_$t" && comm -23 <(ls | sort) <(sort "$camp/replayed_$t") | xargs -r -d '\n' ln -t "$todo")
  local n log
  while [ -n "$(ls "$todo")" ]; do
    n=$(ls "$camp/logs_$t" | grep -c '^replay')
    log=$camp/logs_$t/replay$n.log
    (cd "$camp/replay_findings_$t" && ASAN_OPTIONS=detect_leaks=1 "$sbuild/tests/fuzz/fuzz_$t" -runs=0 -entropic=0 \
      -timeout=60 -rss_limit_mb=2560 -close_fd_mask=3 -print_final_stats=1 "$todo" >"$log" 2>&1) && break
    # The failing input: the findings are named by the SHA-1 of their bytes,
    # as the corpus entries are.
    local bad
    bad=$(sed -n 's/.*Test unit written to .*-\([0-9a-f]\{40\}\)$/\1/p' "$log" | tail -n 1)
    [ -n "$bad" ] && [ -f "$todo/$bad" ] || break
    echo "$bad" >>"$camp/replayed_$t"
    rm -f "$todo/$bad"
  done
  ls "$todo" >>"$camp/replayed_$t"
  rm -rf "$todo"
}

if [ "${1:-}" = search ]; then
  seconds=${2:?SECONDS} jobs=${3:-$(nproc)}
  shift $(($# < 3 ? $# : 3))
  targets=("$@")
  [ ${#targets[@]} -eq 0 ] && targets=(decoder)
  fbuild=${FUZZ_FAST_BUILD:-$here/build-fuzz-fast} sbuild=${FUZZ_BUILD:-$here/build-fuzz}
  # The programs that make the seeds link only where a sanitizer runtime
  # brings the coverage hooks: they come from the sanitized build.
  fuzz_build "$fbuild" none "${targets[@]/#/fuzz_}" || exit 1
  fuzz_build "$sbuild" address,undefined "${targets[@]/#/fuzz_}" quillpack quill-scene || exit 1
  camp=$fbuild/campaign
  mkdir -p "$camp"
  [ -d "$camp/seeds" ] || bash "$here/tests/fuzz/seeds.sh" "$camp/seeds" "$sbuild/quillpack" "$sbuild/quill-scene" \
    "${QUILL_E2E_WORK:-}" >/dev/null || exit 1
  start=$(date +%s) end=$(($(date +%s) + seconds))
  per=$(((jobs + ${#targets[@]} - 1) / ${#targets[@]}))
  w=0
  for t in "${targets[@]}"; do
    mkdir -p "$camp/corpus_$t" "$camp/findings_$t" "$camp/logs_$t"
    max_len=65536 schedule=()
    [ "$t" = decoder ] && max_len=4096 schedule=(-entropic=0)
    for ((k = 0; k < per; k++, w++)); do
      (run=0
       cd "$camp/findings_$t" || exit 1
       while [ $((end - $(date +%s))) -ge 30 ]; do
         log=$camp/logs_$t/search${w}_$run.log
         "$fbuild/tests/fuzz/fuzz_$t" "${schedule[@]}" -seed=$((start + 7919 * w + 104729 * run + 1)) \
           -max_total_time=$((end - $(date +%s))) -timeout=20 -rss_limit_mb=2560 -max_len=$max_len -close_fd_mask=3 \
           -print_final_stats=1 -reload=60 "$camp/corpus_$t" "$camp/seeds/seed_$t" >"$log" 2>&1 &
         pid=$!
         # The watchdog: libFuzzer can hang in its own handler of a deadly
         # signal (it is not async-signal-safe), and that process would hold
         # its core to the end. One whose log has reported a fault and then
         # stayed still for a minute is killed, and the worker starts again.
         while kill -0 "$pid" 2>/dev/null; do
           sleep 15
           grep -q -m 1 'deadly signal\|==ERROR\|Test unit written' "$log" &&
             [ $(($(date +%s) - $(stat -c %Y "$log"))) -gt 60 ] && kill -9 "$pid" 2>/dev/null
         done
         wait "$pid"
         run=$((run + 1))
       done) &
    done
  done
  # The replays, one entry point after the other, while the search runs.
  (while [ $((end - $(date +%s))) -gt "${REPLAY_EVERY:-1800}" ]; do
     sleep "${REPLAY_EVERY:-1800}"
     for t in "${targets[@]}"; do replay_new "$t"; done
   done) &
  replays=$!
  wait
  for t in "${targets[@]}"; do replay_new "$t"; done
  status=0
  sum_execs() { cat "$@" 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ n += $1 } END { print n + 0 }'; }
  printf "%-16s %14s %14s %10s %10s %8s %9s\n" "entry point" search replayed edges features corpus findings
  for t in "${targets[@]}"; do
    line=$(cd "$camp/findings_$t" && "$fbuild/tests/fuzz/fuzz_$t" -runs=0 -entropic=0 -close_fd_mask=3 \
      -rss_limit_mb=2560 "$camp/corpus_$t" 2>&1 | grep -m 1 'INITED\|DONE')
    cov=$(echo "$line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p') ft=$(echo "$line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    found=$(($(ls "$camp/findings_$t" | wc -l) + $(ls "$camp/replay_findings_$t" | wc -l)))
    printf "%-16s %14s %14s %10s %10s %8s %9s\n" "fuzz_$t" "$(sum_execs "$camp/logs_$t"/search*.log)" \
      "$(sum_execs "$camp/logs_$t"/replay*.log)" "${cov:-?}" "${ft:-?}" "$(ls "$camp/corpus_$t" | wc -l)" "$found"
    [ "$found" -eq 0 ] || status=1
  done
  echo "time: $(($(date +%s) - start)) s on $jobs processes and one replaying; logs and findings in $camp"
  exit $status
fi

if [ "${1:-}" = libfuzzer ]; then
  seconds=${2:?SECONDS} jobs=${3:-$(nproc)}
  shift $(($# < 3 ? $# : 3))
  targets=("$@")
  [ ${#targets[@]} -eq 0 ] && targets=(decoder encoder_config view_file camera_files tiff)
  fbuild=${FUZZ_BUILD:-$here/build-fuzz}
  [ -f "$fbuild/CMakeCache.txt" ] ||
    cmake -S "$here" -B "$fbuild" -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
  cmake --build "$fbuild" -j "$jobs" --target "${targets[@]/#/fuzz_}" quillpack quill-scene >/dev/null || exit 1
  camp=$fbuild/campaign
  mkdir -p "$camp"
  [ -d "$camp/seeds" ] || bash "$here/tests/fuzz/seeds.sh" "$camp/seeds" "$fbuild/quillpack" "$fbuild/quill-scene" \
    "${QUILL_E2E_WORK:-}" >/dev/null || exit 1
  # Processes per target: the decoder half of them, the others share the rest.
  declare -A share
  if [ ${#targets[@]} -eq 1 ]; then
    share[${targets[0]}]=$jobs
  else
    others=$((${#targets[@]} - 1))
    for t in "${targets[@]}"; do share[$t]=$(((jobs / 2 + others - 1) / others)); done
    [ -n "${share[decoder]:-}" ] && share[decoder]=$((jobs - (jobs / 2 + others - 1) / others * others))
    [ -n "${share[decoder]:-}" ] && [ "${share[decoder]}" -lt 1 ] && share[decoder]=1
  fi
  # AddressSanitizer keeps no allocation and free stacks (15 % of a decoder
  # run): a finding is run again with the full report. The readers' messages
  # (stdout and stderr) are dropped; the fuzzer's own lines and the sanitizer
  # reports still go to the log.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}
  start=$(date +%s)
  for t in "${targets[@]}"; do
    mkdir -p "$camp/corpus_$t" "$camp/findings_$t" "$camp/logs_$t"
    # The decoder's seeds are small streams: longer inputs only cost time.
    # Its runs reach some 36000 features, and the bookkeeping of the rare
    # ones (the entropic schedule) took half of every run: the decoder
    # runs with the plain schedule, at twice the executions.
    max_len=65536 schedule=()
    [ "$t" = decoder ] && max_len=4096 schedule=(-entropic=0)
    for ((w = 0; w < ${share[$t]}; w++)); do
      (cd "$camp/findings_$t" &&
        "$fbuild/tests/fuzz/fuzz_$t" "${schedule[@]}" -seed=$((start + 7919 * w + 1)) -max_total_time="$seconds" -timeout=20 \
          -rss_limit_mb=2560 -max_len=$max_len -close_fd_mask=3 -print_final_stats=1 -reload=60 \
          "$camp/corpus_$t" "$camp/seeds/seed_$t" >"$camp/logs_$t/worker$w.log" 2>&1) &
    done
  done
  wait
  status=0
  printf "%-16s %14s %10s %10s %8s %9s\n" "entry point" executions edges features corpus findings
  for t in "${targets[@]}"; do
    execs=$(cat "$camp/logs_$t"/worker*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
      awk '{ n += $1 } END { print n + 0 }')
    # The coverage of the whole corpus: one pass over it, no mutation.
    line=$(cd "$camp/findings_$t" && "$fbuild/tests/fuzz/fuzz_$t" -runs=0 -close_fd_mask=1 -rss_limit_mb=2560 \
      "$camp/corpus_$t" 2>&1 | grep -m 1 'INITED\|DONE')
    cov=$(echo "$line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p') ft=$(echo "$line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    corpus=$(ls "$camp/corpus_$t" | wc -l)
    found=$(ls "$camp/findings_$t" | wc -l)
    printf "%-16s %14s %10s %10s %8s %9s\n" "fuzz_$t" "$execs" "${cov:-?}" "${ft:-?}" "$corpus" "$found"
    [ "$found" -eq 0 ] || status=1
  done
  echo "time: $(($(date +%s) - start)) s on $jobs processes; logs and findings in $camp"
  exit $status
fi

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
