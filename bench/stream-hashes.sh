#!/usr/bin/env bash
# Hashes of the streams that a speed step must leave byte for byte the same.
#
#   bench/stream-hashes.sh [frames]          the streams of bench/md-bdrate.sh (its two sources, its nine
#                                            configurations and the configuration file's default decision,
#                                            four QPs) and of bench/me-searchmode.sh's search methods (both
#                                            sources, IBP, two references, five pictures)
#   bench/stream-hashes.sh e2e BUILD         the streams and pictures the end-to-end suite left in
#                                            BUILD/tests/e2e_work (run `ctest -L e2e` in BUILD first); the
#                                            streams of the GenerateSEIMessage rows of key_effects differ from
#                                            run to run (their user-data SEI's uuid is taken from the clock)
# Prints "sha256  name" lines, sorted; compare the output of the encoder before and after a step with diff.
# BENCH_ENCODER=path hashes the streams of another quillpack; JOBS (default 2) encodes run side by side.
# A benchmark tool, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = e2e ]; then
  work=$(realpath "${2:?build directory}")/tests/e2e_work
  # Logs carry times and paths; the coded and decoded samples are what a step must not move.
  (cd "$work" && find . -type f \( -name '*.264' -o -name '*.h264' -o -name '*.yuv' -o -name '*.bin' \) -print0 |
    sort -z | xargs -0 -r sha256sum)
  exit 0
fi

frames=${1:-9}
me_frames=5
jobs=${JOBS:-2}
work=$(realpath -m "${BENCH_WORK:-build/bench-hashes}")
mkdir -p "$work"
if [ -z "${BENCH_ENCODER:-}" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j 2 --target quillpack >/dev/null
  pack=$PWD/build/quillpack
else
  pack=$(realpath "$BENCH_ENCODER")
fi
cfg=$PWD/cfg/encoder_texture.cfg

# The sources of bench/md-bdrate.sh and bench/me-searchmode.sh, made with the same filters.
# shellcheck source=bench/cif-sources.sh
. "$PWD/bench/cif-sources.sh"
make_sources() {
  cif_sources "$work" "$frames"
  [ -f "$work/me_pan.yuv" ] || ffmpeg -v error -f lavfi \
    -i "mandelbrot=s=704x576:r=30:end_scale=0.3,crop=352:288:x='40+60*t':y='30+40*sin(t*3)',noise=alls=6:allf=t" \
    -frames:v "$me_frames" -pix_fmt yuv420p -f rawvideo -y "$work/me_pan.yuv"
  [ -f "$work/me_zoom.yuv" ] || ffmpeg -v error -f lavfi -i "mandelbrot=s=352x288:r=30:start_scale=3:end_scale=0.3,noise=alls=4:allf=t" \
    -frames:v "$me_frames" -pix_fmt yuv420p -f rawvideo -y "$work/me_zoom.yuv"
}

common="-d $cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 -p LevelIDC=40 -p SourceWidth=352 -p SourceHeight=288
  -p OutputWidth=352 -p OutputHeight=288 -p OriginalWidth=352 -p OriginalHeight=288 -p IntraPeriod=0"
main="-p ProfileIDC=77 -p Transform8x8Mode=0"
loss="-p DistortionEstimation=0 -p NumberOfDecoders=8 -p LossRateA=5"
# md-bdrate's configurations (spatial direct) and the configuration file's own decision (temporal direct).
configs=("rdo1|-p RDOptimization=1" "rdo0|-p RDOptimization=0" "rdo2|-p RDOptimization=2 $main"
  "rdo3|-p RDOptimization=3 $loss" "rdo0_rdoq|-p RDOptimization=0 -p UseRDOQuant=1"
  "rdo1_rdoq|-p RDOptimization=1 -p UseRDOQuant=1" "rdo1_ar|-p RDOptimization=1 -p AdaptiveRounding=1"
  "rdo2_rdoq|-p RDOptimization=2 -p UseRDOQuant=1 $main" "rdo3_rdoq|-p RDOptimization=3 -p UseRDOQuant=1 $loss")

# One line per encode: name, then the options. md-bdrate's GOP (IDR, P every fourth, three hierarchical
# B between, four references, CABAC, 8x8 transform), me-searchmode's (IBP, two references).
list_encodes() {
  local src qp c mode
  for src in pan zoom; do
    for qp in 22 27 32 37; do
      local gop="-p InputFile=$work/$src.yuv -p FramesToBeEncoded=$frames -p NumberBFrames=3 -p HierarchicalCoding=2
        -p NumberReferenceFrames=4 -p SymbolMode=1 -p Transform8x8Mode=1 -p QPISlice=$((qp - 3)) -p QPPSlice=$qp
        -p QPBSlice=$((qp + 2))"
      for c in "${configs[@]}"; do
        echo "${src}_${c%%|*}_q$qp" $gop -p DirectModeType=1 ${c#*|}
      done
      echo "${src}_default_q$qp" $gop
    done
    for mode in -1 0 1 2 3; do
      for qp in 24 32; do
        echo "me_${src}_m${mode}_q$qp" -p InputFile="$work/me_$src.yuv" -p FramesToBeEncoded=$me_frames \
          -p NumberBFrames=1 -p NumberReferenceFrames=2 -p SearchMode=$mode -p QPISlice=$qp -p QPPSlice=$qp \
          -p QPBSlice=$((qp + 2))
      done
    done
  done
}

encode_one() {  # name options...
  local name=$1; shift
  local dir=$work/out/$name
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  (cd "$dir" && "$pack" $common "$@" -p OutputFile=s.264 -p ReconFile1=rec.yuv >log.txt 2>&1) ||
    echo "refused" >"$dir/s.264"  # a refused configuration hashes as such
}
export -f encode_one
export work pack common

make_sources
rm -rf "$work/out"
list_encodes | xargs -P "$jobs" -L 1 bash -c 'encode_one "$@"' _
(cd "$work/out" && for d in *; do echo "$(sha256sum <"$d/s.264" | cut -c1-64)  $d"; done) | sort -k2
