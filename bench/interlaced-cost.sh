#!/usr/bin/env bash
# Bits of the interlaced picture structures against frame coding at equal QP.
#
# Builds Release, makes 352x288 interlaced moving content with ffmpeg's interlace filter (a moving test
# pattern, and the same pattern scrolling), codes each with IPPP frames, field pictures (PicInterlace 1),
# picture-adaptive frame/field (PicInterlace 2) and macroblock-adaptive pairs (MbInterlace 1 and 2),
# and prints the total bits, the luma PSNR and the ratio of bits to frame coding.
#   bench/interlaced-cost.sh [frames] [qp]
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-10}
qp=${2:-28}
work=${BENCH_WORK:-build/bench-interlaced}
mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target quillpack >/dev/null
pack=$PWD/build/quillpack
cfg=$PWD/cfg/encoder_texture.cfg
cd "$work"

ffmpeg -v error -y -f lavfi -i "testsrc2=size=352x288:rate=60" -vf interlace -frames:v "$frames" \
  -pix_fmt yuv420p moving.yuv
ffmpeg -v error -y -f lavfi -i "testsrc2=size=352x288:rate=60" -vf "scroll=h=0.003:v=0.007,interlace" \
  -frames:v "$frames" -pix_fmt yuv420p scrolling.yuv

structures=(
  "frame|"
  "field|-p PicInterlace=1"
  "picture-adaptive|-p PicInterlace=2"
  "mbaff-fields|-p MbInterlace=1"
  "mbaff-adaptive|-p MbInterlace=2"
)
for content in moving scrolling; do
  echo "$content (352x288, $frames frames, QP $qp, IPPP, CAVLC)"
  printf '  %-18s %10s %9s %7s\n' structure bits "PSNR Y" ratio
  frame_bits=
  for s in "${structures[@]}"; do
    name=${s%%|*} opts=${s#*|}
    # shellcheck disable=SC2086
    "$pack" -d "$cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 -p LevelIDC=30 \
      -p InputFile="$content.yuv" -p SourceWidth=352 -p SourceHeight=288 -p OutputWidth=352 -p OutputHeight=288 \
      -p OriginalWidth=352 -p OriginalHeight=288 -p FramesToBeEncoded="$frames" -p IntraPeriod=0 \
      -p QPISlice="$qp" -p QPPSlice="$qp" -p ReconFile1="rec_$name.yuv" -p OutputFile="${content}_$name.264" \
      $opts >"${content}_$name.log" 2>&1
    bits=$(awk -F: '/Total bits/ {split($2, a, " "); print a[1]}' "${content}_$name.log")
    psnr=$(awk -F'[{},]' '/^ Y \{ PSNR/ {gsub(/ /, "", $6); print $6}' "${content}_$name.log")
    [ -n "$frame_bits" ] || frame_bits=$bits
    printf '  %-18s %10s %9s %7.3f\n' "$name" "$bits" "$psnr" "$(echo "$bits / $frame_bits" | bc -l)"
  done
done
