#!/usr/bin/env bash
# Decoder speed against ffmpeg's portable C decoder, one thread.
#
# Builds Release, makes 720p and 1080p streams with x264 from moving, detailed content (CABAC and CAVLC,
# B pyramid, 8x8 transform), decodes each stream RUNS times alternating quillplay with
# `ffmpeg -cpuflags 0 -threads 1` and prints the median times and their ratio, first without output files
# and then with them. Times are CPU seconds (user + system). Output is checked byte for byte against ffmpeg's once per stream.
#   bench/decode-speed.sh [frames] [runs]
# With BENCH_INSTRUCTIONS=1 it also counts the instructions of one run of each decoder with
# `valgrind --tool=callgrind`: a figure that, unlike time, does not move with the machine's load.
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-60}
runs=${2:-5}
work=${BENCH_WORK:-build/bench-decode}
mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quillplay >/dev/null
play=$PWD/build/quillplay
cfg=$PWD/cfg/decoder.cfg

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f", m}'; }
# CPU time (user + system) of one run: steadier than wall time on a busy machine, and both decoders run
# one thread.
seconds() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t" | awk '{print $1 + $2}'
}

make_stream() {  # size name x264-options...
  local size=$1 name=$2; shift 2
  local src=$work/src_$size.yuv
  if [ ! -f "$src" ]; then
    # A zoom into a fractal with film-like noise: detail everywhere and motion in every block.
    ffmpeg -v error -f lavfi -i "mandelbrot=s=$size:r=30:start_scale=3:end_scale=0.3,noise=alls=6:allf=t" \
      -frames:v "$frames" -pix_fmt yuv420p -f rawvideo -y "$src"
  fi
  [ -f "$work/$name.264" ] || x264 --quiet --no-progress --threads 1 --input-res "$size" --fps 30 "$@" -o "$work/$name.264" "$src"
}

printf '%-28s %10s %10s %7s %12s %12s %7s\n' stream quillplay ffmpeg-C ratio "quillplay+out" "ffmpeg-C+out" ratio
for size in 1280x720 1920x1080; do
  for variant in cabac cavlc; do
    name=${size}_$variant
    if [ "$variant" = cabac ]; then opts=(--preset medium --b-pyramid normal --8x8dct)
    else opts=(--preset medium --no-cabac --b-pyramid normal --8x8dct); fi
    make_stream "$size" "$name" "${opts[@]}"
    s=$work/$name.264
    # Exactness first: quillplay's output equals ffmpeg's.
    rm -f "$work/dec_$name"*.yuv
    "$play" -d "$cfg" -p InputFile="$s" -p OutputFileForTexture="$work/dec_$name.yuv" >/dev/null
    ffmpeg -v error -threads 1 -i "$s" -f rawvideo -pix_fmt yuv420p -y "$work/$name.f.yuv"
    cmp -s "$(ls "$work/dec_$name"*.yuv | head -n 1)" "$work/$name.f.yuv" ||
      echo "warning: $name: quillplay output differs from ffmpeg"
    q=() f=() qo=() fo=()
    for _ in $(seq "$runs"); do
      q+=("$(seconds "$play" -d "$cfg" -p InputFile="$s" -p OutputRecYUVFile=0)")
      f+=("$(seconds ffmpeg -v error -cpuflags 0 -threads 1 -i "$s" -f null -)")
      qo+=("$(seconds "$play" -d "$cfg" -p InputFile="$s" -p OutputFileForTexture="$work/dec_$name.yuv")")
      fo+=("$(seconds ffmpeg -v error -cpuflags 0 -threads 1 -i "$s" -f rawvideo -y "$work/$name.f.yuv")")
    done
    mq=$(printf '%s\n' "${q[@]}" | median); mf=$(printf '%s\n' "${f[@]}" | median)
    mqo=$(printf '%s\n' "${qo[@]}" | median); mfo=$(printf '%s\n' "${fo[@]}" | median)
    printf '%-28s %9ss %9ss %7.2f %11ss %11ss %7.2f\n' "$name" "$mq" "$mf" "$(echo "$mq / $mf" | bc -l)" \
      "$mqo" "$mfo" "$(echo "$mqo / $mfo" | bc -l)"
    if [ "${BENCH_INSTRUCTIONS:-0}" = 1 ]; then
      count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
      iq=$(count "$play" -d "$cfg" -p InputFile="$s" -p OutputRecYUVFile=0)
      if_=$(count ffmpeg -v error -cpuflags 0 -threads 1 -i "$s" -f null -)
      printf '%-28s instructions: quillplay %s, ffmpeg-C %s, ratio %.2f\n' "$name" "$iq" "$if_" \
        "$(echo "$iq / $if_" | bc -l)"
    fi
  done
done
