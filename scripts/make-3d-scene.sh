#!/usr/bin/env bash
# make-3d-scene.sh QUILL_SCENE OUT_DIR FRAMES
# A three-view texture-plus-depth scene with ffmpeg, beside the synthetic
# sample scene: test-pattern texture with a horizontal shift and a brightness
# step between the views, and depth with two boxes moving over a gradient,
# with independent noise per view (so that the views' depth disagrees a little,
# as measured depth does). The configuration and camera files are those of
# quill-scene's three-view scene. Exits 77 when ffmpeg is missing.
set -u
scene=$1 out=$2 frames=$3
command -v ffmpeg >/dev/null 2>&1 || exit 77
mkdir -p "$out" && (cd "$out" && "$scene" --views 3 --frames "$frames" --out . >/dev/null) || exit 1
for k in 0 1 2; do
  ffmpeg -loglevel error -f lavfi -i testsrc2=size=208x144:rate=30 -frames:v "$frames" \
    -vf "crop=176:144:$((8 * k)):0,eq=brightness=0.0$((5 * k))" -pix_fmt yuv420p -y "$out/texture_v$k.yuv" || exit 1
  ffmpeg -loglevel error -f lavfi -i color=c=black:size=176x144:rate=30 -frames:v "$frames" \
    -vf "format=gray,geq=lum='if(between(X\,$((30 + 4 * k))+8*N\,$((80 + 4 * k))+8*N)*between(Y\,40\,100)\,170\,if(between(X\,$((100 - 3 * k))\,$((140 - 3 * k)))*between(Y\,20+6*N\,60+6*N)\,230\,40+X/8))',noise=alls=6:allf=t:all_seed=$((k + 5)),format=yuv420p" \
    -y "$out/depth_v$k.yuv" || exit 1
done
