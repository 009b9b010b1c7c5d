#!/usr/bin/env bash
# Compression and encoding time of the mode decisions against x264's best.
#
# Makes two 352x288 sources with ffmpeg (a slow pan over a detailed fractal and a slow zoom into a noisy
# texture, both with light film-like noise), encodes each at four QPs with every RDOptimization value,
# with UseRDOQuant off and on, and with `x264 --preset placebo --tune psnr --no-asm --threads 1` in the same
# GOP: IDR, then P pictures every fourth picture with three hierarchical B pictures between them (the
# middle one a reference), 4 references, CABAC, 8x8 transform, no scene cut or adaptive B decision. QPs:
# P at 22/27/32/37, I at P - 3, every B at P + 2 (x264 is given the same types and QPs per picture through
# --qpfile). Our B pictures use spatial direct prediction (DirectModeType 1), the mode that x264's
# placebo (direct auto) picks for almost every B picture of these sources. For each configuration it
# prints the BD-rate (PSNR-Y, Bjontegaard's cubic fit) against x264 and against the RDOptimization 1 run
# without RDOQ, and the CPU time against x264's.
# Every stream is decoded by ffmpeg and compared with the encoder's reconstruction. The RDOQ rows count a
# CABAC bypass bin (a sign, an Exp-Golomb suffix bin) as one bit; README notes what they measured with it counted
# as almost nothing.
#   bench/md-bdrate.sh [frames]
# CONFIGS="rdo1 rdo1_rdoq" limits the run to those configurations (rdo1, the reference of the second
# column, is always run), SOURCES="pan" to those sources.
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
frames=${1:-30}
work=$(realpath -m "${BENCH_WORK:-build/bench-md}")
mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target quillpack >/dev/null
cp build/quillpack "$work/quillpack"  # a copy: rebuilding during the run leaves it alone
pack=$work/quillpack
cfg=$PWD/cfg/encoder_texture.cfg
qps=(22 27 32 37)

seconds() {  # CPU time (user + system) of one run
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t" | awk '{print $1 + $2}'
}

# shellcheck source=bench/cif-sources.sh
. "$bench/cif-sources.sh"
make_sources() { cif_sources "$work" "$frames"; }

# Picture types and QPs in display order, as this encoder codes the GOP: IDR, P every fourth picture (and
# the last one), B between.
qpfile() {  # qp
  local qp=$1 n
  for ((n = 0; n < frames; n++)); do
    if ((n == 0)); then echo "$n I $((qp - 3))"
    elif ((n % 4 == 0 || n == frames - 1)); then echo "$n P $qp"
    elif ((n % 4 == 2)); then echo "$n B $((qp + 2))"
    else echo "$n b $((qp + 2))"; fi
  done
}

# psnr SOURCE DECODED: mean luma PSNR over the pictures.
psnr() {
  python3 - "$1" "$2" <<'PY'
import math, sys
w, h = 352, 288
fs = w * h * 3 // 2
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
n = min(len(a), len(b)) // fs
tot = 0.0
for k in range(n):
    x, y = a[k * fs:k * fs + w * h], b[k * fs:k * fs + w * h]
    sse = sum((p - q) * (p - q) for p, q in zip(x, y))
    tot += 99.0 if sse == 0 else 10 * math.log10(255 * 255 * w * h / sse)
print(f"{tot / n:.4f}")
PY
}

run_quill() {  # source name qp options...
  local src=$1 name=$2 qp=$3; shift 3
  local dir=$work/$name
  mkdir -p "$dir"
  local t
  # A refused configuration (code 500) leaves no stream: the caller reports the refusal.
  (cd "$dir" && "$pack" -d "$cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p FramesToBeEncoded=1 -p InputFile="$work/$src.yuv" \
    -p SourceWidth=352 -p SourceHeight=288 -p OutputWidth=352 -p OutputHeight=288 -p OriginalWidth=352 \
    -p OriginalHeight=288 -p ProfileIDC=100 -p LevelIDC=40 "$@" -p OutputFile=probe.264 -p ReconFile1=probe.yuv \
    >probe.log 2>&1) || { grep -m1 -iE "refus|needs|not built|not supported|error" "$dir/probe.log" >"$dir/refused"; return 1; }
  t=$(cd "$dir" && seconds "$pack" -d "$cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 -p LevelIDC=40 \
    -p SourceWidth=352 -p SourceHeight=288 -p OutputWidth=352 -p OutputHeight=288 -p OriginalWidth=352 \
    -p OriginalHeight=288 -p InputFile="$work/$src.yuv" -p FramesToBeEncoded="$frames" \
    -p ReconFile1="$dir/rec$qp.yuv" -p OutputFile="$dir/s$qp.264" -p IntraPeriod=0 -p NumberBFrames=3 \
    -p HierarchicalCoding=2 -p NumberReferenceFrames=4 -p SymbolMode=1 -p Transform8x8Mode=1 -p DirectModeType=1 \
    -p QPISlice=$((qp - 3)) -p QPPSlice="$qp" -p QPBSlice=$((qp + 2)) "$@")
  ffmpeg -v error -y -i "$dir/s$qp.264" -f rawvideo -pix_fmt yuv420p "$dir/d$qp.yuv"
  cmp -s "$dir/d$qp.yuv" "$(ls "$dir"/rec"$qp"*.yuv | head -n 1)" || echo "warning: $name QP $qp: ffmpeg differs from the reconstruction" >&2
  echo "$qp $(stat -c %s "$dir/s$qp.264") $(psnr "$work/$src.yuv" "$dir/d$qp.yuv") $t" >>"$dir/points"
}

run_x264() {  # source qp
  local src=$1 qp=$2 dir=$work/x264_$1
  mkdir -p "$dir"
  qpfile "$qp" >"$dir/q$qp.txt"
  local t
  t=$(seconds x264 --quiet --no-progress --preset placebo --tune psnr --no-asm --threads 1 --input-res 352x288 \
    --fps 30 --frames "$frames" --keyint infinite --no-scenecut --bframes 3 --b-adapt 0 --b-pyramid normal \
    --ref 4 --8x8dct --qp "$qp" --qpfile "$dir/q$qp.txt" -o "$dir/s$qp.264" "$work/$src.yuv")
  ffmpeg -v error -y -i "$dir/s$qp.264" -f rawvideo -pix_fmt yuv420p "$dir/d$qp.yuv"
  echo "$qp $(stat -c %s "$dir/s$qp.264") $(psnr "$work/$src.yuv" "$dir/d$qp.yuv") $t" >>"$dir/points"
}

# bdrate REFERENCE TEST: Bjontegaard rate difference in percent (cubic fit of log rate over PSNR).
bdrate() { python3 "$bench/bd_rate.py" "$1" "$2"; }

total_time() { awk '{t += $4} END {printf "%.1f", t}' "$1"; }

make_sources
# The fast decision (RDOptimization 2) is refused in the High profiles: it runs in Main, without the 8x8 transform.
main="-p ProfileIDC=77 -p Transform8x8Mode=0"
# The loss-aware decision (RDOptimization 3) with eight simulated decoders and 5% macroblock losses.
loss="-p DistortionEstimation=0 -p NumberOfDecoders=8 -p LossRateA=5"
configs=("rdo1|-p RDOptimization=1" "rdo0|-p RDOptimization=0" "rdo2|-p RDOptimization=2 $main" "rdo3|-p RDOptimization=3 $loss"
         "rdo0_rdoq|-p RDOptimization=0 -p UseRDOQuant=1" "rdo1_rdoq|-p RDOptimization=1 -p UseRDOQuant=1" "rdo1_ar|-p RDOptimization=1 -p AdaptiveRounding=1"
         "rdo2_rdoq|-p RDOptimization=2 -p UseRDOQuant=1 $main" "rdo3_rdoq|-p RDOptimization=3 -p UseRDOQuant=1 $loss")
printf '%-6s %-10s %12s %14s %9s %9s\n' source config "vs x264" "vs rdo1" "time s" "vs x264"
for src in ${SOURCES:-pan zoom}; do
  rm -f "$work/x264_$src/points"
  for qp in "${qps[@]}"; do run_x264 "$src" "$qp"; done
  xt=$(total_time "$work/x264_$src/points")
  printf '%-6s %-10s %12s %14s %9s %9s\n' "$src" x264 "" "" "$xt" "1.00"
  for c in "${configs[@]}"; do
    name=${c%%|*} opts=${c#*|}
    if [ -n "${CONFIGS:-}" ] && [ "$name" != rdo1 ] && [[ " $CONFIGS " != *" $name "* ]]; then continue; fi
    rm -f "$work/${src}_$name/points" "$work/${src}_$name/refused"
    refused=0
    # shellcheck disable=SC2086
    for qp in "${qps[@]}"; do run_quill "$src" "${src}_$name" "$qp" $opts || { refused=1; break; }; done
    if [ "$refused" = 1 ]; then
      printf '%-6s %-10s refused: %s\n' "$src" "$name" "$(head -c 100 "$work/${src}_$name/refused")"
      continue
    fi
    t=$(total_time "$work/${src}_$name/points")
    printf '%-6s %-10s %12s %14s %9s %9s\n' "$src" "$name" "$(bdrate "$work/x264_$src/points" "$work/${src}_$name/points")" \
      "$(bdrate "$work/${src}_rdo1/points" "$work/${src}_$name/points")" "$t" "$(awk -v a="$t" -v b="$xt" 'BEGIN {printf "%.2f", a / b}')"
  done
done
