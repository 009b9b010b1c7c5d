#!/bin/bash
# The short fixed-seed fuzzing pass of CI: builds the libFuzzer entry points
# (clang, -DQUILL_FUZZ=ON) in FUZZ_BUILD, makes their seed corpora and runs
# each entry point over its seeds and then mutating them for a fixed time
# with -seed=1 (the decoder SECONDS or 4000 inputs, QUILL_FUZZ_DECODER_RUNS, the
# others a third of the time). Any sanitizer
# report, crash, leak, timeout or out-of-memory fails the pass. The decoder's
# seeds hold the inputs that once found its faults (tests/fuzz/regressions).
#
#   tests/fuzz/short_pass.sh FUZZ_BUILD QUILLPACK QUILLSCENE [SECONDS]
#
# SECONDS defaults to 30. Without clang or libFuzzer's runtime the pass is
# skipped (exit 77).
set -u
build=${1:?FUZZ_BUILD} pack=${2:?QUILLPACK} scene=${3:?QUILLSCENE} seconds=${4:-30}
here=$(cd "$(dirname "$0")/../.." && pwd)
command -v clang++ >/dev/null 2>&1 || { echo "clang++ not found: skipped"; exit 77; }
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  { echo "libFuzzer runtime (libclang-rt-*-dev) not found: skipped"; exit 77; }
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" -j "$jobs" --target fuzz_decoder fuzz_encoder_config fuzz_view_file fuzz_camera_files \
  fuzz_tiff >"$build/build.log" 2>&1 || { tail -n 30 "$build/build.log"; exit 1; }

work=$build/short_pass
rm -rf "$work" && mkdir -p "$work" || exit 1
bash "$here/tests/fuzz/seeds.sh" "$work/seeds" "$pack" "$scene" || exit 1
status=0
for t in decoder encoder_config view_file camera_files tiff; do
  mkdir -p "$work/corpus_$t" "$work/findings_$t"
  # Stdout of the readers is closed (-close_fd_mask=1); the fuzzer's own
  # lines go to the log.
  n=$((seconds / 3))
  [ $t = decoder ] && n=$seconds
  max_len=65536 runs=()
  # The decoder's mutation is also bounded in inputs, so that a faster machine
  # explores no further than the pass was checked to (libFuzzer is not exactly
  # repeatable here: the coverage of two runs with one seed drifts a little).
  [ $t = decoder ] && max_len=4096 runs=(-runs="${QUILL_FUZZ_DECODER_RUNS:-4000}")
  (cd "$work/findings_$t" &&
    "$build/tests/fuzz/fuzz_$t" -seed=1 -max_total_time="$n" "${runs[@]}" -timeout=20 -rss_limit_mb=2560 -max_len=$max_len \
      -close_fd_mask=1 -print_final_stats=1 "$work/corpus_$t" "$work/seeds/seed_$t" >"$work/$t.log" 2>&1)
  rc=$?
  found=$(ls "$work/findings_$t" | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -n 1)
  echo "fuzz_$t: ${execs:-?} inputs, ${cov:-cov: ?}, exit $rc, $found findings"
  if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    grep -m 5 -A 12 'ERROR\|runtime error\|Timeout\|out-of-memory' "$work/$t.log"
    ls "$work/findings_$t"
  fi
done
exit $status
