#!/usr/bin/env bash
# depth-ranges-scene.sh SRC_DIR OUT_DIR
# A copy of a three-view scene of quill-scene's layout (or of make-3d-scene.sh)
# whose depth views 1 and 2 have depth ranges of their own: view 0 keeps near
# 40 and far 400, view 1 takes 30 to 500 and view 2 35 to 450. The depth
# samples of views 1 and 2 are mapped into their new ranges (the inverse depth
# of each sample stays the same), so the views show one scene in three depth
# representations, as cameras with different depth ranges would. Exits 77
# when ffmpeg is missing.
set -u
src=$1 out=$2
command -v ffmpeg >/dev/null 2>&1 || exit 77
mkdir -p "$out" && cp "$src"/*.yuv "$src"/*.cfg "$src"/*.txt "$out/" || exit 1
grep -q '^ZNear 40\.0* *$' "$out/views_depth.cfg" && grep -q '^ZFar 400\.0* *$' "$out/views_depth.cfg" ||
  { echo "depth-ranges-scene.sh: $src does not have the ranges 40 to 400" >&2; exit 1; }
for k in 1 2; do
  case $k in
    1) near=30 far=500 ;;
    2) near=35 far=450 ;;
  esac
  # Sample d of range (n, f) stands for 1/z = d/255 (1/n - 1/f) + 1/f.
  a=$(awk -v n=$near -v f=$far 'BEGIN { printf "%.6f", (1 / 40 - 1 / 400) / (1 / n - 1 / f) }')
  b=$(awk -v n=$near -v f=$far 'BEGIN { printf "%.6f", 255 * (1 / 400 - 1 / f) / (1 / n - 1 / f) }')
  ffmpeg -loglevel error -f rawvideo -pix_fmt yuv420p -s 176x144 -i "$src/depth_v$k.yuv" \
    -vf "lutyuv=y=clip(val*$a+$b\,0\,255)" -f rawvideo -y "$out/depth_v$k.yuv" || exit 1
  awk -v v=$k -v n=$near -v f=$far '
    /^ViewId / { view = $2 }
    view == v && /^ZNear / { printf "ZNear %d.000000\n", n; next }
    view == v && /^ZFar / { printf "ZFar %d.000000\n", f; next }
    { print }' "$out/views_depth.cfg" >"$out/views_depth.tmp" && mv "$out/views_depth.tmp" "$out/views_depth.cfg"
  sed -i "s/^.*$/$near.000000/" "$out/znear_v$k.txt"
  sed -i "s/^.*$/$far.000000/" "$out/zfar_v$k.txt"
done
