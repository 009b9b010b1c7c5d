#!/usr/bin/env bash
# The sample-scene generator writes every file the encoder needs, of the right sizes,
# and the same bytes on every run.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work/b"
# --out makes the folder and its parents when they are missing.
"$QUILLSCENE" --width 64 --height 48 --views 3 --frames 4 --out "$work/a"
"$QUILLSCENE" --width 64 --height 48 --views 3 --frames 4 --out "$work/b"
frame=$((64 * 48 * 3 / 2))
for v in 0 1 2; do
  for kind in texture depth; do
    f="$work/a/${kind}_v$v.yuv"
    size=$(stat -c %s "$f")
    [ "$size" -eq $((frame * 4)) ] || { echo "$f has $size bytes"; exit 1; }
    cmp "$f" "$work/b/${kind}_v$v.yuv"
  done
done
for f in cameras.txt views_texture.cfg views_depth.cfg encoder_texture.cfg encoder_depth.cfg; do
  cmp "$work/a/$f" "$work/b/$f"
done
grep -q '^ViewCodingOrder 0-1-2$' "$work/a/views_texture.cfg"
grep -q '^CameraName scene_cam2$' "$work/a/views_depth.cfg"
grep -q '^3DVCodingOrder = "T0D0T1D1T2D2"$' "$work/a/encoder_texture.cfg"
# The default scene's view and camera files are the ones kept in cfg/.
"$QUILLSCENE" --out "$work/new/default" >/dev/null
for f in views_texture.cfg views_depth.cfg cameras.txt; do
  cmp "$work/new/default/$f" "$QUILL_SOURCE_DIR/cfg/$f"
done
# Bad options are refused.
if "$QUILLSCENE" --width 50 --out "$work/a" 2>/dev/null; then echo "width 50 accepted"; exit 1; fi
# A folder that cannot be made is reported, not written to.
touch "$work/file"
if "$QUILLSCENE" --out "$work/file/sub" 2>"$work/err"; then echo "folder under a file accepted"; exit 1; fi
grep -q "cannot create" "$work/err"
echo "scene generator ok"
