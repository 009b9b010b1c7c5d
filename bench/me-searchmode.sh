#!/usr/bin/env bash
# Encoding time and BD-rate of every motion-search method (SearchMode -1 full search, 0 fast full search,
# 1 UMHexagonS, 2 simplified UMHexagonS, 3 EPZS) on two CIF sources with natural-looking motion and detail
# made with ffmpeg: a pan across fractal detail with film-like noise, and a zoom into a fractal.
#
# Each source is coded IBP with two references at four QPs; the BD-rate (luma PSNR, piecewise cubic over
# the four points) is measured against full search. Times are CPU seconds (user + system) summed over the
# four QPs, the smallest of RUNS runs.
#   bench/me-searchmode.sh [frames] [runs]   (BENCH_ENCODER=path runs another encoder binary)
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-10}
runs=${2:-1}
work=${BENCH_WORK:-build/bench-me}/f$frames
mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target quillpack >/dev/null
pack=${BENCH_ENCODER:-$PWD/build/quillpack}
cfg=$PWD/cfg/encoder_texture.cfg
qps=(24 28 32 36)

make_source() {  # name filter
  [ -f "$work/$1.yuv" ] || ffmpeg -v error -f lavfi -i "$2" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo -y "$work/$1.yuv"
}
make_source pan "mandelbrot=s=704x576:r=30:end_scale=0.3,crop=352:288:x='40+60*t':y='30+40*sin(t*3)',noise=alls=6:allf=t"
make_source zoom "mandelbrot=s=352x288:r=30:start_scale=3:end_scale=0.3,noise=alls=4:allf=t"

# encode SOURCE MODE QP: prints "seconds bits psnr" (the time of the quickest run).
encode() {
  local dir=$work/$1_m$2_q$3 best=
  mkdir -p "$dir"
  for _ in $(seq "$runs"); do
    local t
    t=$( { TIMEFORMAT='%3U %3S'; time (cd "$dir" && "$pack" -d "$cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=100 -p LevelIDC=40 -p InputFile="../$1.yuv" -p SourceWidth=352 -p SourceHeight=288 \
      -p OriginalWidth=352 -p OriginalHeight=288 -p OutputWidth=352 -p OutputHeight=288 \
      -p FramesToBeEncoded="$frames" -p IntraPeriod=0 -p NumberBFrames=1 -p NumberReferenceFrames=2 \
      -p SearchMode="$2" -p QPISlice="$3" -p QPPSlice="$3" -p QPBSlice=$(($3 + 2)) -p ReconFile1=rec.yuv \
      -p OutputFile=stream.264 >log.txt 2>&1); } 2>&1 | awk '{print $1 + $2}')
    grep -q "Total bits" "$dir/log.txt" || { echo "encoder failed: $dir" >&2; exit 1; }
    best=$(echo "$t ${best:-$t}" | awk '{print ($1 < $2) ? $1 : $2}')
  done
  local bits psnr
  bits=$(sed -n 's/^ *Total bits *: \([0-9]*\).*/\1/p' "$dir/log.txt")
  psnr=$(sed -n 's/^ *Y { PSNR (dB), cSNR (dB), MSE } *: { *\([0-9.]*\),.*/\1/p' "$dir/log.txt")
  echo "$best $bits $psnr"
}

# BD-rate of test points against anchor points ("bits psnr" lines, same QPs), in percent.
bdrate() {
  python3 - "$1" "$2" <<'PY'
import sys, math
def pts(s):
    return sorted((float(p), math.log10(float(b))) for b, p in (l.split() for l in s.strip().splitlines()))
a, t = pts(sys.argv[1]), pts(sys.argv[2])
def integral(points, lo, hi):
    # piecewise cubic Hermite (Fritsch-Carlson) of log-rate over PSNR, integrated numerically
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    n = len(xs)
    d = [(ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) for i in range(n - 1)]
    m = [d[0]] + [0.0 if d[i - 1] * d[i] <= 0 else (d[i - 1] + d[i]) / 2 for i in range(1, n - 1)] + [d[-1]]
    def f(x):
        i = max(0, min(n - 2, max(k for k in range(n - 1) if xs[k] <= x) if x >= xs[0] else 0))
        h = xs[i + 1] - xs[i]; u = (x - xs[i]) / h
        return ((2*u**3 - 3*u**2 + 1) * ys[i] + (u**3 - 2*u**2 + u) * h * m[i] +
                (-2*u**3 + 3*u**2) * ys[i + 1] + (u**3 - u**2) * h * m[i + 1])
    steps = 1000
    return sum(f(lo + (k + 0.5) * (hi - lo) / steps) for k in range(steps)) * (hi - lo) / steps
lo, hi = max(a[0][0], t[0][0]), min(a[-1][0], t[-1][0])
if hi <= lo:
    print("n/a"); sys.exit()
diff = (integral(t, lo, hi) - integral(a, lo, hi)) / (hi - lo)
print("%+.2f" % ((10 ** diff - 1) * 100))
PY
}

declare -A names=([-1]="full search" [0]="fast full search" [1]="UMHexagonS" [2]="simplified UMHexagonS" [3]="EPZS")
for src in pan zoom; do
  echo "== $src: CIF, $frames frames, IBP, QP ${qps[*]} =="
  printf "%-24s %10s %10s %10s\n" "SearchMode" "seconds" "speed-up" "BD-rate"
  anchor= anchor_time=
  for mode in -1 0 1 2 3; do
    total=0 points=
    for qp in "${qps[@]}"; do
      read -r t bits psnr < <(encode "$src" "$mode" "$qp")
      total=$(echo "$total $t" | awk '{print $1 + $2}')
      points+="$bits $psnr"$'\n'
    done
    if [ "$mode" = -1 ]; then
      anchor=$points
      anchor_time=$total
    fi
    speed=$(echo "$anchor_time $total" | awk '{printf "%.2fx", $1 / $2}')
    printf "%-24s %10s %10s %10s\n" "$mode ${names[$mode]}" "$total" "$speed" "$(bdrate "$anchor" "$points")%"
  done
done
