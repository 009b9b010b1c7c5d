#!/bin/bash
# Pictures that cannot be completed are decoding errors, not pictures to drop
# in silence: an x264 stream of three slices per picture loses one slice of
# picture 3. Without concealment quillplay ends with code 500 (244 in the
# shell) naming the incomplete picture, after writing the three pictures before
# it as ffmpeg decodes them; with concealment it decodes to the end. A stream
# whose IDR picture is repeated with the same idr_pic_id (its slices read as
# one picture with every macroblock twice) ends with 500 as well.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

FRAMES=6 FRAME_BYTES=$((176 * 144 * 3 / 2))
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v $FRAMES -pix_fmt yuv420p src.yuv ||
  exit 1
x264 --quiet --input-res 176x144 --frames $FRAMES --bframes 0 --slices 3 --no-psy --threads 1 -o slices.264 src.yuv \
  >/dev/null 2>&1 || exit 1
ffmpeg -nostdin -v error -y -i slices.264 -f rawvideo -pix_fmt yuv420p full.yuv || exit 1

# slices.264 without the second slice of picture 3 (lost.264), and the
# parameter sets with the first IDR picture twice (twice.264).
python3 - slices.264 <<'PY' || exit 1
import sys
from annexb import read_units, unit_type
units = [(unit_type(u), u) for u in read_units(sys.argv[1])]
slices = [k for k, (t, _) in enumerate(units) if t in (1, 5)]
open('lost.264', 'wb').write(b''.join(u for k, (_, u) in enumerate(units) if k != slices[3 * 3 + 1]))
params = b''.join(u for t, u in units if t in (7, 8))
idr = b''.join(u for t, u in units if t == 5)
open('twice.264', 'wb').write(params + idr + idr)
PY

decode_concealed lost.264 0
status=$?
[ $status -eq 244 ] || fail "lost slice, ConcealMode 0: exit $status, expected 244"
grep -q "Incomplete picture (POC 6): 66 of 99 macroblocks decoded" dec.log ||
  fail "lost slice, ConcealMode 0: no message naming the incomplete picture"
cmp -s out.yuv <(head -c $((3 * FRAME_BYTES)) full.yuv) ||
  fail "lost slice, ConcealMode 0: $(stat -c %s out.yuv) bytes written, expected ffmpeg's three pictures before the loss"
for mode in 1 2; do
  decode_concealed lost.264 $mode || fail "lost slice, ConcealMode $mode: exit $?"
  [ "$(stat -c %s out.yuv)" -eq $((FRAMES * FRAME_BYTES)) ] ||
    fail "lost slice, ConcealMode $mode: $(stat -c %s out.yuv) bytes written, expected all $FRAMES pictures"
done

decode_concealed twice.264 0
status=$?
[ $status -eq 244 ] || fail "repeated IDR picture: exit $status, expected 244"
grep -q "Incomplete picture (POC 0): 198 of 99 macroblocks decoded" dec.log ||
  fail "repeated IDR picture: no message naming the overfull picture"

[ $failures -eq 0 ] && echo "PASS: incomplete pictures end decoding without concealment and are concealed with it"
exit $((failures > 0))
