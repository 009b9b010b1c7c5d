#!/usr/bin/env bash
# The main job on the built-in sample: build, generate the sample scene (two camera
# views, texture and depth), encode it with the scene's configurations and, where the
# decoder can, decode it and compare with the encoder's reconstruction.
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
"$root/build/quillplay" -d "$root/cfg/decoder.cfg" -i stream.264 -mpr 1 > decode.log 2>&1
echo "decoder read the stream with status 0; its report is in $out/decode.log"
echo "The encoder does not code macroblocks yet: the stream holds the parameter sets only, the reconstruction"
echo "files stay empty and there is nothing to compare."
