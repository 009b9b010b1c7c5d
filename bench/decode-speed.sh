#!/usr/bin/env bash
# Decoder speed against ffmpeg, one thread: its portable C decoder (`-cpuflags 0 -threads 1`) and its
# assembly (`-threads 1`).
#
# Builds Release and makes streams with x264 from two moving, detailed sources (a noisy fractal zoom and
# testsrc2): 720p CABAC and CAVLC at crf 20, 24 and 28, 1080p `--preset slow` crf 18 with a B pyramid,
# 576i MBAFF from interlaced material, 720p 4:4:4 and 720p 4:2:2. Each stream is first decoded by
# quillplay and by ffmpeg and checked byte for byte; then it is decoded RUNS times, alternating quillplay,
# ffmpeg C-only and ffmpeg with assembly, and the median CPU times (user + system) and their ratios are printed. The
# start-up of each decoder (a 64x64 one-picture stream) is measured and printed too, and the "net" ratios
# subtract it from every time.
#   bench/decode-speed.sh [frames] [runs]
# Environment:
#   BENCH_REPEAT=N         decodes each stream N times over (its N copies one after the other: 30 frames
#                          with BENCH_REPEAT=4 make 120-picture runs), so that ffmpeg's start-up, a large
#                          part of a short run, no longer counts much; the exactness check decodes the long
#                          stream too, and the bitrate stays that of one copy
#   BENCH_ROWS=REGEX       only rows whose name matches (e.g. 'cavlc' or '720p_cabac_crf20')
#   BENCH_SOURCES='fractal testsrc2'  sources to use
#   BENCH_INSTRUCTIONS=1   also counts the instructions of one run of each decoder
#                          (`valgrind --tool=callgrind`), a figure that does not move with the load
#   BENCH_MEMORY=0         skips the peak resident memory of one run of each decoder (GNU time)
#   BENCH_OUTPUT=1         also times the runs that write the output file
#   BENCH_PLAY=FILE        times this quillplay instead of building one (e.g. a copy from before a change)
#   BENCH_BEFORE=FILE      also times this quillplay (a build from before a change) in the same interleaved
#                          runs and prints its time and the ratio now / before (and its instruction count)
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-60}
runs=${2:-5}
# Sources and streams are kept between runs, one directory per frame count.
work=${BENCH_WORK:-build/bench-decode/$frames}
sources=${BENCH_SOURCES:-fractal testsrc2}
rows_re=${BENCH_ROWS:-.}
repeat=${BENCH_REPEAT:-1}
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_REPEAT must be a positive count, not '$repeat'" >&2; exit 2; }
mkdir -p "$work"
if [ -n "${BENCH_PLAY:-}" ]; then
  play=$(realpath "$BENCH_PLAY")
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j 4 --target quillplay >/dev/null
  play=$PWD/build/quillplay
fi
cfg=$PWD/cfg/decoder.cfg
before=""
[ -n "${BENCH_BEFORE:-}" ] && before=$(realpath "$BENCH_BEFORE")

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f", m}'; }
# CPU time (user + system) of one run: steadier than wall time on a busy machine, and every decoder runs
# one thread.
seconds() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t" | awk '{print $1 + $2}'
}
ratio() { echo "$1 $2" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else printf "-" }'; }
net() { echo "$1 $2" | awk '{ v = $1 - $2; printf "%.3f", (v > 0.001) ? v : 0.001 }'; }
# The three decoders (quill, ffc: ffmpeg C-only, ffa: ffmpeg with assembly): `command_of DECODER STREAM`
# prints the words of its command, one per line; `run DECODER STREAM` runs it.
command_of() {
  case $1 in
    quill) printf '%s\n' "$play" -d "$cfg" -p "InputFile=$2" -p OutputRecYUVFile=0 ;;
    before) printf '%s\n' "$before" -d "$cfg" -p "InputFile=$2" -p OutputRecYUVFile=0 ;;
    ffc) printf '%s\n' ffmpeg -nostdin -v error -cpuflags 0 -threads 1 -i "$2" -f null - ;;
    ffa) printf '%s\n' ffmpeg -nostdin -v error -threads 1 -i "$2" -f null - ;;
  esac
}
run() { local -a c; mapfile -t c < <(command_of "$1" "$2"); "${c[@]}"; }
peak_kb() { local -a c; mapfile -t c < <(command_of "$1" "$2"); /usr/bin/time -f '%M' "${c[@]}" 2>&1 >/dev/null | tail -n 1; }
count() {
  local -a c; mapfile -t c < <(command_of "$1" "$2")
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "${c[@]}" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}

# Source pictures: SOURCE SIZE RATE PIXFMT INTERLACED -> file name on stdout.
make_source() {
  local source=$1 size=$2 rate=$3 pixfmt=$4 il=$5 src graph
  src=$work/src_${source}_${size}_${pixfmt}_$il.yuv
  if [ ! -f "$src" ]; then
    # Interlaced material: twice the frame rate woven into fields, so that moving parts comb.
    local r=$rate; [ "$il" = i ] && r=$((rate * 2))
    case $source in
      # A zoom into a fractal with film-like noise: detail everywhere and motion in every block.
      fractal) graph="mandelbrot=s=$size:r=$r:start_scale=3:end_scale=0.3,noise=alls=6:allf=t" ;;
      testsrc2) graph="testsrc2=s=$size:r=$r" ;;
    esac
    [ "$il" = i ] && graph="$graph,interlace=scan=tff"
    ffmpeg -nostdin -v error -f lavfi -i "$graph,format=$pixfmt" -frames:v "$frames" -f rawvideo -y "$src"
  fi
  echo "$src"
}

# name | size | rate | pixel format | p or i | x264 options
rows=(
  "720p_cabac_crf20|1280x720|30|yuv420p|p|--preset medium --crf 20 --b-pyramid normal --8x8dct"
  "720p_cabac_crf24|1280x720|30|yuv420p|p|--preset medium --crf 24 --b-pyramid normal --8x8dct"
  "720p_cabac_crf28|1280x720|30|yuv420p|p|--preset medium --crf 28 --b-pyramid normal --8x8dct"
  "720p_cavlc_crf20|1280x720|30|yuv420p|p|--preset medium --crf 20 --no-cabac --b-pyramid normal --8x8dct"
  "720p_cavlc_crf24|1280x720|30|yuv420p|p|--preset medium --crf 24 --no-cabac --b-pyramid normal --8x8dct"
  "720p_cavlc_crf28|1280x720|30|yuv420p|p|--preset medium --crf 28 --no-cabac --b-pyramid normal --8x8dct"
  "1080p_slow_crf18|1920x1080|30|yuv420p|p|--preset slow --crf 18 --b-pyramid normal"
  "576i_mbaff|720x576|25|yuv420p|i|--preset medium --crf 20 --tff --b-pyramid normal"
  "720p_444|1280x720|30|yuv444p|p|--preset medium --crf 20 --profile high444 --output-csp i444"
  "720p_422|1280x720|30|yuv422p|p|--preset medium --crf 20 --profile high422 --output-csp i422 --b-pyramid normal --8x8dct"
)

# Start-up: one 64x64 picture, so that the time is that of starting the program.
tiny=$work/startup.264
if [ ! -f "$tiny" ]; then
  ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=64x64:r=30" -frames:v 1 -pix_fmt yuv420p -f rawvideo -y "$work/startup.yuv"
  x264 --quiet --no-progress --threads 1 --input-res 64x64 -o "$tiny" "$work/startup.yuv" 2>/dev/null
fi
sq=() sc=() sa=()
for _ in $(seq "$runs"); do
  sq+=("$(seconds run quill "$tiny")"); sc+=("$(seconds run ffc "$tiny")"); sa+=("$(seconds run ffa "$tiny")")
done
startq=$(printf '%s\n' "${sq[@]}" | median); startc=$(printf '%s\n' "${sc[@]}" | median)
starta=$(printf '%s\n' "${sa[@]}" | median)
printf 'start-up: quillplay %ss, ffmpeg-C %ss, ffmpeg-asm %ss (%s frames, medians of %s runs, load %s)\n\n' \
  "$startq" "$startc" "$starta" "$((frames * repeat))" "$runs" "$(cut -d' ' -f1 /proc/loadavg)"

printf '%-27s %6s %8s %8s %8s %6s %6s %6s %6s\n' stream Mb/s quill ffmpeg-C ffm-asm "/C" "/asm" "net/C" "net/asm"
extra=()
for source in $sources; do
  for entry in "${rows[@]}"; do
    IFS='|' read -r row size rate pixfmt il opts <<<"$entry"
    name=${row}_$source
    [[ $name =~ $rows_re ]] || continue
    src=$(make_source "$source" "$size" "$rate" "$pixfmt" "$il")
    s=$work/$name.264
    csp=()
    case $pixfmt in yuv444p) csp=(--input-csp i444) ;; yuv422p) csp=(--input-csp i422) ;; esac
    # shellcheck disable=SC2086
    [ -f "$s" ] || x264 --quiet --no-progress --threads 1 --input-res "$size" --fps "$rate" "${csp[@]}" \
      $opts -o "$s" "$src" 2>/dev/null
    mbps=$(echo "$(stat -c %s "$s") $rate $frames" | awk '{printf "%.1f", $1 * 8 * $2 / $3 / 1e6}')
    # Each copy starts with its parameter sets and an IDR picture, so the copies decode one after the other.
    if [ "$repeat" -gt 1 ]; then
      long=$work/${name}_x$repeat.264
      [ -f "$long" ] || for _ in $(seq "$repeat"); do cat "$s"; done >"$long"
      s=$long
    fi
    # Exactness first: quillplay's output equals ffmpeg's.
    rm -f "$work/dec_$name"*.yuv
    "$play" -d "$cfg" -p InputFile="$s" -p OutputFileForTexture="$work/dec_$name.yuv" >/dev/null 2>&1
    ffmpeg -nostdin -v error -threads 1 -i "$s" -f rawvideo -pix_fmt "$pixfmt" -y "$work/$name.f.yuv"
    out=$(ls "$work/dec_$name"*.yuv | head -n 1)
    cmp -s "$out" "$work/$name.f.yuv" || echo "warning: $name: quillplay output differs from ffmpeg"
    rm -f "$out" "$work/$name.f.yuv"
    q=() c=() a=() b=()
    for _ in $(seq "$runs"); do
      q+=("$(seconds run quill "$s")"); c+=("$(seconds run ffc "$s")"); a+=("$(seconds run ffa "$s")")
      [ -n "$before" ] && b+=("$(seconds run before "$s")")
    done
    mq=$(printf '%s\n' "${q[@]}" | median); mc=$(printf '%s\n' "${c[@]}" | median)
    ma=$(printf '%s\n' "${a[@]}" | median)
    printf '%-27s %6s %7ss %7ss %7ss %6s %6s %6s %6s\n' "$name" "$mbps" "$mq" "$mc" "$ma" \
      "$(ratio "$mq" "$mc")" "$(ratio "$mq" "$ma")" \
      "$(ratio "$(net "$mq" "$startq")" "$(net "$mc" "$startc")")" \
      "$(ratio "$(net "$mq" "$startq")" "$(net "$ma" "$starta")")"
    if [ -n "$before" ]; then
      mb=$(printf '%s\n' "${b[@]}" | median)
      printf '%-27s %6s %7ss   (before; now / before %s)\n' "" "" "$mb" "$(ratio "$mq" "$mb")"
    fi
    if [ "${BENCH_OUTPUT:-0}" = 1 ]; then
      qo=() co=()
      for _ in $(seq "$runs"); do
        qo+=("$(seconds "$play" -d "$cfg" -p InputFile="$s" -p OutputFileForTexture="$work/dec_$name.yuv")")
        co+=("$(seconds ffmpeg -nostdin -v error -cpuflags 0 -threads 1 -i "$s" -f rawvideo -y "$work/$name.f.yuv")")
      done
      mqo=$(printf '%s\n' "${qo[@]}" | median); mco=$(printf '%s\n' "${co[@]}" | median)
      printf '%-27s %6s %7ss %7ss %8s %6s   (with the output file)\n' "" "" "$mqo" "$mco" "" "$(ratio "$mqo" "$mco")"
      rm -f "$work/dec_$name"*.yuv "$work/$name.f.yuv"
    fi
    line=$(printf '%-27s' "$name")
    if [ "${BENCH_MEMORY:-1}" = 1 ]; then
      mq_=$(peak_kb quill "$s"); mc_=$(peak_kb ffc "$s")
      line+=$(printf ' peak memory: quillplay %6s kB, ffmpeg %6s kB (%s)' "$mq_" "$mc_" "$(ratio "$mq_" "$mc_")")
    fi
    if [ "${BENCH_INSTRUCTIONS:-0}" = 1 ]; then
      iq=$(count quill "$s" | tr -d ,); ic=$(count ffc "$s" | tr -d ,); ia=$(count ffa "$s" | tr -d ,)
      line+=$(printf '; instructions (millions): quillplay %s, ffmpeg-C %s (%s), ffmpeg-asm %s (%s)' \
        "$((iq / 1000000))" "$((ic / 1000000))" "$(ratio "$iq" "$ic")" "$((ia / 1000000))" "$(ratio "$iq" "$ia")")
      if [ -n "$before" ]; then
        ib=$(count before "$s" | tr -d ,)
        line+=$(printf ', before %s (now / before %s)' "$((ib / 1000000))" "$(ratio "$iq" "$ib")")
      fi
    fi
    if [ "$line" != "$(printf '%-27s' "$name")" ]; then extra+=("$line"); fi
  done
done
if [ "${#extra[@]}" -gt 0 ]; then echo; printf '%s\n' "${extra[@]}"; fi
