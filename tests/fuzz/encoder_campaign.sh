#!/bin/bash
# Differential campaign of the encoder (not part of CI): random configurations
# over the whole key space on generated content (encoder_fuzz.py), each coded
# by quillpack and checked against quillplay and ffmpeg, in parallel, with the
# counts by area at the end: trials, coded and matching, refused naming a key,
# and each kind of failure. Failing trials are listed with their case rows;
# `encoder_fuzz.py reduce --seed S --trial T` shrinks one to a fixed case.
#
#   tests/fuzz/encoder_campaign.sh [TRIALS [JOBS [SEED [BUILD_DIR]]]]
#
# TRIALS (default 5000) random trials from SEED (default 1) on JOBS (default 4)
# cores, with the programs of BUILD_DIR (default build, built first). The log
# (a line per trial, for `encoder_fuzz.py tally`) stays in the folder printed at
# the end. QUILL_FUZZ_KINDS (say "mvc,3d") restricts the run to those kinds of trial.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
trials=${1:-5000} jobs=${2:-4} seed=${3:-1} build=${4:-$here/build}
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found"; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$build" -j"$jobs" --target quillpack quillplay quill-scene >/dev/null || exit 1
build=$(cd "$build" && pwd)
export QUILLPACK=$build/quillpack QUILLPLAY=$build/quillplay QUILLSCENE=$build/quill-scene QUILL_SOURCE_DIR=$here
logs=$(mktemp -d /tmp/quill_encoder_campaign.XXXXXX)
start=$(date +%s)
python3 "$here/tests/fuzz/encoder_fuzz.py" run --seed "$seed" --trials "$trials" --jobs "$jobs" \
  --kinds "${QUILL_FUZZ_KINDS:-}" --verbose --work "$logs/work" >"$logs/campaign.log" 2>&1
status=$?
sed -n '/^area /,$p' "$logs/campaign.log"
grep -c '^FAIL ' "$logs/campaign.log" | sed 's/^/failing trials: /'
grep '^FAIL ' "$logs/campaign.log" | head -n 20
echo "time: $(( $(date +%s) - start )) s; log in $logs/campaign.log"
exit $status
