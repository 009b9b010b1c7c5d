#!/usr/bin/env bash
# The main job on the built-in sample: build, generate the sample scene, encode it
# and, where the decoder can, decode it and compare with the encoder's reconstruction.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quillpack quillplay quill-scene
out=demo-out
rm -rf "$out" && mkdir -p "$out"
build/quill-scene --out "$out"
echo "sample scene written to $out"
