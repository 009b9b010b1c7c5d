#!/usr/bin/env bash
# The main job on the built-in sample: build, generate the sample scene (two camera
# views, texture and depth), encode it with the scene's configurations, decode it and
# compare every decoded layer and view with the encoder's reconstruction.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quillpack quillplay quill-scene
root=$PWD
out=demo-out
rm -rf "$out" && mkdir -p "$out"
build/quill-scene --out "$out"
echo "sample scene written to $out/"
cd "$out"
"$root/build/quillpack" -d encoder_texture.cfg -depd encoder_depth.cfg > encode.log 2> encode.err
echo "encoder finished with status 0; its report is in $out/encode.log"
tail -n 3 encode.log
echo "bitstream: $out/stream.264 ($(stat -c %s stream.264) bytes)"
"$root/build/quillplay" -d "$root/cfg/decoder.cfg" -p OutputFileForTexture=dec_texture.yuv \
    -p OutputFileForDepth=dec_depth.yuv -i stream.264 -mpr 1 > decode.log 2>&1
echo "decoder finished with status 0; its report is in $out/decode.log"
# Every decoded file (per layer and view) against the encoder's reconstruction.
mismatches=0
for rec in rec_*.yuv; do
  dec=dec_${rec#rec_}
  if [ ! -f "$dec" ]; then
    echo "  $rec: no decoded file $dec"
    mismatches=$((mismatches + 1))
  elif cmp -s "$rec" "$dec"; then
    echo "  $dec equals $rec ($(stat -c %s "$dec") bytes)"
  else
    echo "  $dec DIFFERS from $rec ($(cmp "$rec" "$dec" 2>&1 | head -n 1))"
    mismatches=$((mismatches + 1))
  fi
done
if [ "$mismatches" -eq 0 ]; then
  echo "decoded pictures equal the encoder's reconstruction in every layer and view"
else
  echo "decoded pictures differ from the encoder's reconstruction in $mismatches file(s)"
  exit 1
fi
