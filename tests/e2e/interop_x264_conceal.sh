#!/bin/bash
# A reference picture lost from an x264 stream of panning content: without
# concealment quillplay stops with code 100 but writes every picture decoded
# before the loss (as ffmpeg decodes them); with frame copy (ConcealMode 1) and
# motion copy (ConcealMode 2) it decodes to the end, and motion copy brings the
# concealed picture, and the pictures predicted from it, closer to the lost
# ones than frame copy does.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

FRAMES=8 LOST=4 FRAME_BYTES=$((176 * 144 * 3 / 2))
ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=size=320x240:rate=25" \
  -vf "crop=176:144:'4*n':'2*n',format=yuv420p" -frames:v $FRAMES pan.yuv || exit 1
x264 --quiet --input-res 176x144 --frames $FRAMES --bframes 0 --ref 1 --no-psy --threads 1 -o pan.264 pan.yuv \
  >/dev/null 2>&1 || exit 1
ffmpeg -nostdin -v error -y -i pan.264 -f rawvideo -pix_fmt yuv420p full.yuv || exit 1

# The stream without its picture LOST (slice units only are counted).
python3 - pan.264 lost.264 $LOST <<'PY' || exit 1
import sys
from annexb import read_units, unit_type, SLICE_TYPES
units = read_units(sys.argv[1])
slices = [n for n, u in enumerate(units) if unit_type(u) in SLICE_TYPES]
lost = slices[int(sys.argv[3])]
open(sys.argv[2], 'wb').write(b''.join(u for n, u in enumerate(units) if n != lost))
PY

decode() {  # mode -> status; output conceal_MODE.yuv
  rm -f out_"$1"*.yuv
  "$QUILLPLAY" -s -p InputFile=lost.264 -p OutputFileForTexture="out_$1.yuv" -p WriteUVForTexture=1 \
    -p OutputRecYUVFile=1 -p ConcealMode="$1" </dev/null >"mode$1.log" 2>&1
  local status=$?
  mv "$(ls out_"$1"*.yuv 2>/dev/null | head -n 1)" "conceal_$1.yuv" 2>/dev/null || : >"conceal_$1.yuv"
  return $status
}

decode 0
status=$?
[ $status -eq 100 ] || fail "ConcealMode 0: exit $status, expected 100"
[ "$(stat -c %s conceal_0.yuv)" -eq $((LOST * FRAME_BYTES)) ] ||
  fail "ConcealMode 0: $(stat -c %s conceal_0.yuv) bytes written, expected the $LOST pictures before the loss"
cmp -s conceal_0.yuv <(head -c $((LOST * FRAME_BYTES)) full.yuv) ||
  fail "ConcealMode 0: the pictures before the loss differ from ffmpeg's"

# Luma PSNR of every picture against the complete stream's pictures.
psnr() {
  python3 - "$1" full.yuv <<'PY'
import math, sys
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
w, h = 176, 144
size = w * h * 3 // 2
out = []
for f in range(len(b) // size):
    x, y = a[f * size:f * size + w * h], b[f * size:f * size + w * h]
    se = sum((p - q) ** 2 for p, q in zip(x, y)) if len(x) == len(y) else -1
    out.append('0' if se < 0 else '99' if se == 0 else '%.2f' % (10 * math.log10(255 * 255 * w * h / se)))
print(' '.join(out))
PY
}
for mode in 1 2; do
  decode $mode || fail "ConcealMode $mode: exit $?"
  [ "$(stat -c %s conceal_$mode.yuv)" -eq $((FRAMES * FRAME_BYTES)) ] ||
    fail "ConcealMode $mode: $(stat -c %s conceal_$mode.yuv) bytes written, expected all $FRAMES pictures"
  cmp -s <(head -c $((LOST * FRAME_BYTES)) conceal_$mode.yuv) <(head -c $((LOST * FRAME_BYTES)) full.yuv) ||
    fail "ConcealMode $mode: the pictures before the loss differ from ffmpeg's"
done
read -r -a copy <<<"$(psnr conceal_1.yuv)"
read -r -a motion <<<"$(psnr conceal_2.yuv)"
echo "luma PSNR from the lost picture on, frame copy: ${copy[*]:$LOST}"
echo "luma PSNR from the lost picture on, motion copy: ${motion[*]:$LOST}"
for ((f = LOST; f < FRAMES; f++)); do
  awk -v c="${copy[f]}" -v m="${motion[f]}" 'BEGIN { exit !(m > c + 3) }' ||
    fail "picture $f: motion copy ${motion[f]} dB is not well above frame copy ${copy[f]} dB"
done

[ $failures -eq 0 ]
