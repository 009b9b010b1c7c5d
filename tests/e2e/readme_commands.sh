#!/usr/bin/env bash
# The commands of README.md's "Running the programs" section, taken from the README
# itself and run as written in a fresh folder that holds only what a fresh clone and
# build give (build/ with the programs, cfg/): the test fails when the README drifts.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work/build"
cd "$work"
ln -s "$QUILLSCENE" build/quill-scene
ln -s "$QUILLPACK" build/quillpack
ln -s "$QUILLPLAY" build/quillplay
cp -r "$QUILL_SOURCE_DIR/cfg" cfg
# The indented block of the section, without trailing comments.
awk '/^## Running the programs/ { on = 1; next } /^## / { on = 0 }
     on && /^    [^ ]/ { sub(/^    /, ""); sub(/[ \t]+#.*$/, ""); print }' "$QUILL_SOURCE_DIR/README.md" > commands.sh
[ "$(wc -l < commands.sh)" -ge 3 ] || { echo "README section has $(wc -l < commands.sh) commands"; exit 1; }
grep -q 'quill-scene' commands.sh && grep -q 'quillpack' commands.sh && grep -q 'quillplay' commands.sh ||
  { echo "README commands do not run all three programs:"; cat commands.sh; exit 1; }
grep -q 'encoder_single_view.cfg' commands.sh || { echo "README commands do not code a single view"; exit 1; }
grep -q '^ffmpeg .*-f h264 ' commands.sh || { echo "README's ffmpeg command does not give -f h264"; exit 1; }
# Without ffmpeg its command is left out, with the check of its output.
have_ffmpeg=1
command -v ffmpeg >/dev/null 2>&1 || { have_ffmpeg=0; sed -i '/^ffmpeg /d' commands.sh; }
cat commands.sh
# One shell, so that a "cd" of one line holds for the next, as in a terminal.
bash -e commands.sh > run.txt 2> run_err.txt || { echo "README commands failed:"; tail -n 5 run_err.txt; exit 1; }
# The decoder ran to the end of the stream, and what it wrote is what the encoder
# reconstructed, for every layer and view.
grep -q 'Total decoding time' run.txt || { echo "no decoder report"; exit 1; }
count=0
for rec in scene/rec_*.yuv; do
  name=${rec#scene/rec_}
  dec=scene/test_${name/texture/text}
  dec=${dec/V/_decV}
  cmp "$rec" "$dec"
  count=$((count + 1))
done
[ "$count" -eq 4 ] || { echo "expected 4 reconstructions, found $count"; exit 1; }
# ffmpeg's base view is the encoder's view 0.
[ "$have_ffmpeg" = 0 ] || cmp scene/base_view.yuv scene/rec_textureV0.0000.yuv
# The single-view configuration codes view 0 of the scene alone: one High
# profile stream with no views file, which ffmpeg decodes as it stands (without
# -f h264) to the encoder's reconstruction.
[ -s scene/single_view.264 ] || { echo "no single-view stream"; exit 1; }
[ "$(stat -c %s scene/single_view_recV0.0000.yuv)" = "$(stat -c %s scene/texture_v0.yuv)" ] ||
  { echo "the single-view reconstruction does not hold every frame of view 0"; exit 1; }
if [ "$have_ffmpeg" = 1 ]; then
  ffmpeg -v error -y -i scene/single_view.264 -f rawvideo scene/single_view_ffmpeg.yuv
  cmp scene/single_view_ffmpeg.yuv scene/single_view_recV0.0000.yuv
fi
grep -q '^Warning:' run_err.txt && { echo "README commands print warnings:"; grep '^Warning:' run_err.txt; exit 1; }
echo "readme commands ok"
