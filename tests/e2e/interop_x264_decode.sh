#!/usr/bin/env bash
# quillplay decodes x264 streams to exactly the samples ffmpeg decodes from
# them: intra-only CAVLC first, then deblocking, P frames, CABAC and B frames.
# Every configuration is decoded and compared; the summary lists which match.
set -u
: "${QUILLPLAY:?}" "${QUILL_WORK:?}"
command -v x264 >/dev/null 2>&1 || { echo "x264 not found: skipped"; exit 77; }
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

W=64 H=48 FRAMES=5
# Synthetic source: moving gradients with texture, so that every prediction
# mode and residual path gets exercised.
python3 - "$W" "$H" "$FRAMES" >in.yuv <<'PY' || exit 1
import sys
w, h, n = map(int, sys.argv[1:4])
out = bytearray()
for f in range(n):
    for y in range(h):
        out += bytes(((x * 3 + y * 2 + f * 5) ^ (x * y // 7)) & 255 for x in range(w))
    for plane in (0, 1):
        for y in range(h // 2):
            out += bytes((128 + (x - y) * (3 if plane else -2) + f * 4) & 255 for x in range(w // 2))
sys.stdout.buffer.write(out)
PY

# name | x264 options
configs=(
  "intra_cavlc_nodeblock|--keyint 1 --no-cabac --no-deblock"
  "intra_cavlc|--keyint 1 --no-cabac"
  "p_cavlc|--no-cabac --bframes 0"
  "intra_cabac|--keyint 1"
  "p_cabac|--bframes 0"
  "b_cavlc|--no-cabac --bframes 2"
  "b_cabac|--bframes 2"
)

matched=() mismatched=()
for entry in "${configs[@]}"; do
  name=${entry%%|*} opts=${entry#*|}
  # shellcheck disable=SC2086
  x264 --quiet --input-res ${W}x${H} --frames $FRAMES --no-psy --threads 1 $opts -o "$name.264" in.yuv \
    >/dev/null 2>&1 || { echo "$name: x264 failed"; mismatched+=("$name"); continue; }
  ffmpeg -v error -y -i "$name.264" -f rawvideo -pix_fmt yuv420p "$name.ref.yuv" || {
    echo "$name: ffmpeg failed"; mismatched+=("$name"); continue; }
  rm -f dec_*.yuv
  "$QUILLPLAY" -s -p InputFile="$name.264" -p OutputFileForTexture="dec_$name.yuv" -p WriteUVForTexture=1 -p OutputRecYUVFile=1 >"$name.log" 2>&1
  status=$?
  out=$(ls dec_"$name"*.yuv 2>/dev/null | head -n 1)
  if [ "$status" = 0 ] && [ -n "$out" ] && cmp -s "$out" "$name.ref.yuv"; then
    matched+=("$name")
  else
    size=0
    [ -n "$out" ] && size=$(stat -c %s "$out")
    echo "$name: status $status, output ${out:-none} ($size bytes, expected $(stat -c %s "$name.ref.yuv"))"
    tail -n 3 "$name.log"
    mismatched+=("$name")
  fi
done

echo "matching: ${matched[*]:-none}"
echo "not matching: ${mismatched[*]:-none}"
[ ${#mismatched[@]} -eq 0 ]
