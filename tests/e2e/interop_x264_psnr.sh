#!/bin/bash
# Quality measurement of the decoder: an x264 stream with non-reference B
# pictures and a one-frame reorder buffer, so that the B pictures are written
# straight to output without being stored, is decoded against its source. The
# luma PSNR of every status line must be the PSNR of that picture (computed
# here from ffmpeg's decoding of the stream), and the final average the mean of
# all of them.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

FRAMES=10
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v $FRAMES -pix_fmt yuv420p src.yuv ||
  exit 1
x264 --quiet --input-res 176x144 --frames $FRAMES --bframes 2 --b-adapt 0 --b-pyramid none --ref 1 --no-psy \
  --threads 1 -o b.264 src.yuv >/dev/null 2>&1 || exit 1
ffmpeg -nostdin -v error -y -i b.264 -f rawvideo -pix_fmt yuv420p ffmpeg.yuv || exit 1
echo src.yuv >refs.txt
"$QUILLPLAY" -d null -p InputFile=b.264 -p OutputFileForTexture=out.yuv -p OutputRecYUVFile=1 \
  -p TextConfigFile=refs.txt </dev/null >dec.log 2>&1 || { echo "FAIL: quillplay exit $?"; tail -n 5 dec.log; exit 1; }

python3 - src.yuv ffmpeg.yuv dec.log $FRAMES <<'PY'
import math, re, sys
src, dec, log, frames = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3], int(sys.argv[4])
w, h = 176, 144
size = w * h * 3 // 2
def psnr(f):
    a, b = src[f * size:f * size + w * h], dec[f * size:f * size + w * h]
    se = sum((p - q) ** 2 for p, q in zip(a, b))
    return 10 * math.log10(255 * 255 * w * h / se)
want = [psnr(f) for f in range(frames)]
lines = [l for l in open(log) if re.match(r'^\d{5}\(', l)]
failures = 0
if len(lines) != frames:
    print('FAIL: %d status lines, expected %d' % (len(lines), frames)); sys.exit(1)
for l in lines:
    frame = int(l[:5])
    y = float(l[l.index(')') + 1:].split()[3])
    if abs(y - want[frame]) > 0.001:
        print('FAIL: frame %d (%s): SnrY %.4f, its PSNR is %.4f' % (frame, l[6:9], y, want[frame])); failures += 1
avg = float(re.search(r'SNR Y\(dB\) *: *([0-9.]+)', open(log).read()).group(1))
if abs(avg - sum(want) / frames) > 0.001:
    print('FAIL: average SnrY %.4f, the mean of the pictures is %.4f' % (avg, sum(want) / frames)); failures += 1
sys.exit(1 if failures else 0)
PY
status=$?
[ $status -eq 0 ] && echo "PASS: PSNR of every picture, stored or written straight to output"
exit $status
