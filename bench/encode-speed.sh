#!/usr/bin/env bash
# Encoding speed against x264, at the compression of each side.
#
# Sources: the two 352x288 sources of bench/md-bdrate.sh (a slow pan over a detailed fractal and a slow
# zoom into a noisy texture, both with light film-like noise) and a 1280x720 pan over a larger fractal
# with the same noise. The GOP is md-bdrate's: IDR, then a P picture every fourth picture (and the last)
# with three hierarchical B pictures between them, 4 references, CABAC, 8x8 transform; QPs P 22/27/32/37,
# I at P - 3, B at P + 2, given to x264 per picture through --qpfile.
#
# Coders, one thread each:
#   x264 placebo --no-asm, x264 placebo, x264 medium (all --tune psnr, the same GOP and QPs);
#   rdo1_rdoq  RDOptimization 1 + UseRDOQuant 1 + spatial direct (the best-compressing configuration);
#   default    the configuration file's decision (RDOptimization 1, no RDOQ, temporal direct);
#   rdo0       RDOptimization 0, spatial direct;
#   rdo2       RDOptimization 2, spatial direct (Main profile without the 8x8 transform: the fast
#              decision is refused in the High profiles).
# Every QP is coded RUNS times by every coder in turn (interleaved, so a drift of the machine's speed
# touches all of them alike); a coder's time is the sum over the QPs of its median CPU seconds (user +
# system). The table gives the BD-rate (luma PSNR, Bjontegaard's cubic fit) against x264 placebo, the
# time, and the time as a multiple of each x264 preset's. Each stream is decoded by ffmpeg once; ours is
# compared with the encoder's reconstruction.
# With BENCH_INSTRUCTIONS=1 the instructions of quillpack are counted (valgrind --tool=callgrind) at QP 27
# over the first INSTRUCTION_FRAMES pictures (default: all): a figure that, unlike time, does not move with
# the machine's load.
#   bench/encode-speed.sh [frames] [runs]
# SOURCES="pan zoom hd" and CODERS="rdo1_rdoq default rdo0 rdo2" limit the run (x264 always runs);
# BENCH_ENCODER=path codes with another quillpack.
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
frames=${1:-30}
source_frames=$frames
runs=${2:-3}
work=$(realpath -m "${BENCH_WORK:-build/bench-speed}")
mkdir -p "$work"
if [ -z "${BENCH_ENCODER:-}" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j 4 --target quillpack >/dev/null
  cp build/quillpack "$work/quillpack"  # a copy: rebuilding during the run leaves it alone
  pack=$work/quillpack
else
  pack=$(realpath "$BENCH_ENCODER")
fi
cfg=$PWD/cfg/encoder_texture.cfg
qps=(22 27 32 37)

seconds() {  # CPU time (user + system) of one run
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t" | awk '{print $1 + $2}'
}
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f", m}'; }

size_of() { case $1 in hd) echo 1280x720 ;; *) echo 352x288 ;; esac; }

wanted() { [[ " ${SOURCES:-pan zoom hd} " == *" $1 "* ]] && [ ! -f "$work/$1_$frames.yuv" ]; }
# A pan (the crop filter) over one picture of a fractal of the given size, with light film-like noise.
fractal_pan() {  # name size start-scale crop
  ffmpeg -v error -y -f lavfi -i "mandelbrot=s=$2:maxiter=800:start_scale=$3:outer=normalized_iteration_count" \
    -frames:v 1 "$work/$1.png"
  ffmpeg -v error -y -loop 1 -i "$work/$1.png" -vf "$4,noise=alls=3:allf=t,format=yuv420p" -r 30 -frames:v "$frames" \
    -f rawvideo "$work/$1_$frames.yuv"
}

make_sources() {
  local n=$frames
  if wanted pan; then fractal_pan pan 1280x720 0.02 "crop=352:288:x='200+t*30':y='200+t*12'"; fi
  if wanted zoom; then
    ffmpeg -v error -y -f lavfi -i "nullsrc=s=1280x960,geq=lum='128+40*sin(X/23+3*sin(Y/41))+30*sin(Y/17+2*sin(X/29))+20*sin((X+Y)/7)*sin(X/53)':cb='128+30*sin(X/61+Y/90)':cr='128+30*cos(Y/47-X/80)',noise=alls=25:allf=u,gblur=sigma=1.2" \
      -frames:v 1 "$work/zoom.png"
    ffmpeg -v error -y -loop 1 -i "$work/zoom.png" \
      -vf "zoompan=z='1+0.004*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=352x288:fps=30,noise=alls=3:allf=t,format=yuv420p" \
      -frames:v "$n" -f rawvideo "$work/zoom_$n.yuv"
  fi
  if wanted hd; then fractal_pan hd 2560x1440 0.01 "crop=1280:720:x='400+t*60':y='300+t*24'"; fi
}

# Picture types and QPs in display order, as this encoder codes the GOP.
qpfile() {  # qp
  local qp=$1 n
  for ((n = 0; n < frames; n++)); do
    if ((n == 0)); then echo "$n I $((qp - 3))"
    elif ((n % 4 == 0 || n == frames - 1)); then echo "$n P $qp"
    elif ((n % 4 == 2)); then echo "$n B $((qp + 2))"
    else echo "$n b $((qp + 2))"; fi
  done
}

# psnr SOURCE DECODED WIDTH HEIGHT: mean luma PSNR over the pictures.
psnr() {
  python3 - "$@" <<'PY'
import math, sys
w, h = int(sys.argv[3]), int(sys.argv[4])
fs = w * h * 3 // 2
tot, n = 0.0, 0
with open(sys.argv[1], 'rb') as fa, open(sys.argv[2], 'rb') as fb:
    while True:
        a, b = fa.read(fs), fb.read(fs)
        if len(a) < fs or len(b) < fs:
            break
        x, y = a[:w * h], b[:w * h]
        sse = sum((p - q) * (p - q) for p, q in zip(x, y))
        tot += 99.0 if sse == 0 else 10 * math.log10(255 * 255 * w * h / sse)
        n += 1
print(f"{tot / n:.4f}")
PY
}

# The command of one coder on one source at one QP; the stream goes to $dir/s$qp.264.
coder_command() {  # coder source qp dir
  local coder=$1 src=$2 qp=$3 dir=$4 size w h
  size=$(size_of "$src") w=${size%x*} h=${size#*x}
  local in=$work/${src}_$source_frames.yuv
  case $coder in
    x264_*)
      local preset opts=()
      case $coder in
        x264_noasm) preset=placebo opts=(--no-asm) ;;
        x264_placebo) preset=placebo ;;
        x264_medium) preset=medium ;;
      esac
      echo x264 --quiet --no-progress --preset "$preset" --tune psnr "${opts[@]}" --threads 1 --input-res "$size" \
        --fps 30 --frames "$frames" --keyint infinite --no-scenecut --bframes 3 --b-adapt 0 --b-pyramid normal \
        --ref 4 --8x8dct --qp "$qp" --qpfile "$work/q${frames}_$qp.txt" -o "$dir/s$qp.264" "$in"
      ;;
    *)
      local opts
      case $coder in
        rdo1_rdoq) opts="-p RDOptimization=1 -p UseRDOQuant=1 -p DirectModeType=1" ;;
        default) opts="" ;;
        rdo0) opts="-p RDOptimization=0 -p DirectModeType=1" ;;
        rdo2) opts="-p RDOptimization=2 -p DirectModeType=1 -p ProfileIDC=77 -p Transform8x8Mode=0" ;;
      esac
      # shellcheck disable=SC2086
      echo "$pack" -d "$cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 -p LevelIDC=40 \
        -p SourceWidth="$w" -p SourceHeight="$h" -p OutputWidth="$w" -p OutputHeight="$h" -p OriginalWidth="$w" \
        -p OriginalHeight="$h" -p InputFile="$in" -p FramesToBeEncoded="$frames" -p ReconFile1="$dir/rec$qp.yuv" \
        -p OutputFile="$dir/s$qp.264" -p IntraPeriod=0 -p NumberBFrames=3 -p HierarchicalCoding=2 \
        -p NumberReferenceFrames=4 -p SymbolMode=1 -p Transform8x8Mode=1 \
        -p QPISlice=$((qp - 3)) -p QPPSlice="$qp" -p QPBSlice=$((qp + 2)) $opts
      ;;
  esac
}

# bdrate REFERENCE TEST: Bjontegaard rate difference in percent (cubic fit of log rate over PSNR).
bdrate() { python3 "$bench/bd_rate.py" "$1" "$2"; }

instructions() {  # command...: instructions executed, as callgrind counts them
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}

make_sources
for qp in "${qps[@]}"; do qpfile "$qp" >"$work/q${frames}_$qp.txt"; done
x264s=(x264_noasm x264_placebo x264_medium)
read -r -a ours <<<"${CODERS:-rdo1_rdoq default rdo0 rdo2}"
coders=("${x264s[@]}" "${ours[@]}")
printf '%-5s %-13s %9s %9s %8s %8s %8s %14s\n' source coder "BD-rate" "time s" "/noasm" "/placebo" "/medium" "instructions"
for src in ${SOURCES:-pan zoom hd}; do
  size=$(size_of "$src")
  for c in "${coders[@]}"; do
    mkdir -p "$work/$src/$c"
    rm -f "$work/$src/$c/points" "$work/$src/$c/times"
  done
  for qp in "${qps[@]}"; do
    for ((r = 0; r < runs; r++)); do
      for c in "${coders[@]}"; do
        dir=$work/$src/$c
        read -r -a cmd <<<"$(coder_command "$c" "$src" "$qp" "$dir")"
        t=$(cd "$dir" && seconds "${cmd[@]}")
        echo "$qp $t" >>"$dir/times"
        if ((r == 0)); then
          [ -s "$dir/s$qp.264" ] || { echo "error: $c did not code $src at QP $qp" >&2; exit 1; }
          ffmpeg -v error -y -i "$dir/s$qp.264" -f rawvideo -pix_fmt yuv420p "$dir/d$qp.yuv"
          if [[ $c != x264_* ]]; then
            cmp -s "$dir/d$qp.yuv" "$(ls "$dir"/rec"$qp"*.yuv | head -n 1)" ||
              echo "warning: $c $src QP $qp: ffmpeg differs from the reconstruction" >&2
          fi
          echo "$qp $(stat -c %s "$dir/s$qp.264") $(psnr "$work/${src}_$frames.yuv" "$dir/d$qp.yuv" "${size%x*}" "${size#*x}")" >>"$dir/points"
          rm -f "$dir/d$qp.yuv"
        fi
      done
    done
  done
  total() {  # coder: the sum over the QPs of the median time
    local qp s=0 m
    for qp in "${qps[@]}"; do
      m=$(awk -v q="$qp" '$1 == q {print $2}' "$work/$src/$1/times" | median)
      s=$(awk -v a="$s" -v b="$m" 'BEGIN {print a + b}')
    done
    printf '%.2f' "$s"
  }
  tn=$(total x264_noasm) tp=$(total x264_placebo) tm=$(total x264_medium)
  for c in "${coders[@]}"; do
    t=$(total "$c")
    ins=
    if [ "${BENCH_INSTRUCTIONS:-0}" = 1 ] && [[ $c != x264_* ]]; then
      saved=$frames
      frames=${INSTRUCTION_FRAMES:-$frames}
      read -r -a cmd <<<"$(coder_command "$c" "$src" 27 "$work/$src/$c/count")"
      frames=$saved
      mkdir -p "$work/$src/$c/count"
      ins=$(cd "$work/$src/$c/count" && instructions "${cmd[@]}")
    fi
    bd=$(bdrate "$work/$src/x264_noasm/points" "$work/$src/$c/points")
    printf '%-5s %-13s %9s %9s %8.2f %8.2f %8.2f %14s\n' "$src" "$c" "$bd" "$t" \
      "$(awk -v a="$t" -v b="$tn" 'BEGIN {print a / b}')" "$(awk -v a="$t" -v b="$tp" 'BEGIN {print a / b}')" \
      "$(awk -v a="$t" -v b="$tm" 'BEGIN {print a / b}')" "$ins"
  done
done
