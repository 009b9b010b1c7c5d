#!/bin/bash
# Damaged and unusual x264 streams: decoding never loses a decoded picture.
# - Two concatenated streams (Baseline CAVLC, then Main CABAC with a B pyramid
#   and one more reference frame) decode as ffmpeg decodes them: the second
#   sequence set brings its own buffer size and reference count.
# - A first IDR picture without its first two slices (the first slice left
#   starts at macroblock 264 of 396): with ConcealMode 1 and 2 every picture
#   is written, the missing macroblocks concealed; with 0 the picture is an
#   error (500) and nothing was decoded before it.
# - A stream whose parameter sets are lost ends with an error naming the
#   cause, not with 0 and nothing written.
# - Streams of several kinds (CAVLC, CABAC with B pictures, interlaced) cut
#   at many points and damaged at many bytes: a run that ends 0 has written
#   pictures; every picture a run reports decoded is written, and a cut
#   stream's pictures are ffmpeg's pictures of the whole stream, in order
#   (but for the picture the cut falls in: a CABAC slice cut short can decode
#   to its end from the zeros after it).
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

reference() {  # stream out.yuv: ffmpeg's pictures
  ffmpeg -nostdin -v error -y -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$2"
}

# ---- Two sequences with different sets ----------------------------------------------
Q=$((176 * 144 * 3 / 2))
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v 12 -pix_fmt yuv420p qcif.yuv || exit 1
x264 --quiet --input-res 176x144 --frames 12 --profile baseline --ref 3 --threads 1 -o a.264 qcif.yuv >/dev/null 2>&1 &&
  x264 --quiet --input-res 176x144 --frames 12 --profile main --bframes 3 --b-pyramid normal --ref 4 --threads 1 \
    -o b.264 qcif.yuv >/dev/null 2>&1 || exit 1
cat a.264 b.264 >ab.264
reference ab.264 ab_ref.yuv || exit 1
decode_concealed ab.264 0 || fail "two sequences: exit $?"
cmp -s out.yuv ab_ref.yuv || fail "two sequences: the output differs from ffmpeg's"

# ---- A first IDR picture without its first slices --------------------------------------
C=$((352 * 288 * 3 / 2))
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=352x288:rate=25" -frames:v 6 -pix_fmt yuv420p cif.yuv || exit 1
x264 --quiet --input-res 352x288 --frames 6 --bframes 0 --slices 3 --no-psy --threads 1 -o slices.264 cif.yuv \
  >/dev/null 2>&1 || exit 1
python3 - slices.264 <<'PY' || exit 1
import sys
from annexb import read_units, unit_type
units = [(unit_type(u), u) for u in read_units(sys.argv[1])]
slices = [k for k, (t, _) in enumerate(units) if t in (1, 5)]
open('idr_head_lost.264', 'wb').write(b''.join(u for k, (_, u) in enumerate(units) if k not in slices[:2]))
open('no_sets.264', 'wb').write(b''.join(u for t, u in units if t not in (7, 8)))
PY
for mode in 1 2; do
  decode_concealed idr_head_lost.264 $mode || fail "IDR without its first slices, ConcealMode $mode: exit $?"
  [ "$(stat -c %s out.yuv)" -eq $((6 * C)) ] ||
    fail "IDR without its first slices, ConcealMode $mode: $(stat -c %s out.yuv) bytes written, expected 6 pictures"
done
decode_concealed idr_head_lost.264 0
status=$?
[ $status -eq 244 ] && grep -q "Incomplete picture (POC 0): 132 of 396 macroblocks decoded" dec.log ||
  fail "IDR without its first slices, ConcealMode 0: exit $status, expected 244 naming the incomplete picture"

decode_concealed no_sets.264 0
status=$?
[ $status -ne 0 ] || fail "stream without parameter sets: exit 0 with $(stat -c %s out.yuv) bytes written"
grep -qi "parameter set" dec.log || fail "stream without parameter sets: no message naming the cause"

# ---- Cuts and damage --------------------------------------------------------------------
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=50" -vf "scroll=h=0.01:v=0.02,interlace" \
  -frames:v 8 -pix_fmt yuv420p inter.yuv || exit 1
kinds=(
  "cavlc|qcif.yuv|--profile baseline --ref 2 --slices 2"
  "cabac_b|qcif.yuv|--profile main --bframes 2 --ref 3 --weightp 2"
  "interlaced|inter.yuv|--profile high --tff --bframes 1 --8x8dct"
)
for k in "${kinds[@]}"; do
  IFS='|' read -r name src opts <<<"$k"
  # shellcheck disable=SC2086
  x264 --quiet --input-res 176x144 --frames 8 --threads 1 $opts -o "$name.264" "$src" >/dev/null 2>&1 || exit 1
  reference "$name.264" "${name}_ref.yuv" || exit 1
  size=$(stat -c %s "$name.264")
  for i in $(seq 1 14); do
    for form in cut damage; do
      pos=$((size * i / 15))
      python3 - "$name.264" "$form" $pos "$i" <<'PY' || exit 1
import sys
data, form, pos, k = bytearray(open(sys.argv[1], 'rb').read()), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if form == 'cut':
    data = data[:pos]
else:
    for j in range(4):  # four bytes flipped near pos
        q = min(len(data) - 1, pos + 7 * j)
        data[q] ^= (0x5a + 37 * k + j) & 0xff
open('case.264', 'wb').write(bytes(data))
PY
      for mode in 0 2; do
        decode_concealed case.264 $mode
        status=$?
        written=$(($(stat -c %s out.yuv) / Q))
        decoded=$(grep -o "Completed Decoding frame" dec.log | wc -l)
        what="$name $form at $pos, ConcealMode $mode"
        [ $status -eq 0 ] && [ "$written" -eq 0 ] && fail "$what: exit 0 with nothing written"
        # An unpaired first field at the end is written as a frame of its own.
        [ "$written" -ge "$decoded" ] && [ "$written" -le $((decoded + 1)) ] ||
          fail "$what: $decoded pictures decoded, $written written (exit $status)"
        if [ $form = cut ] && [ $mode = 0 ] && [ $name != interlaced ]; then
          python3 - out.yuv "${name}_ref.yuv" $Q <<'PY' || fail "$what: a written picture is not ffmpeg's, in order"
import sys
out, ref, n = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), int(sys.argv[3])
frames = [ref[i:i + n] for i in range(0, len(ref), n)]
k, strange = 0, 0
for i in range(0, len(out), n):
    j = k
    while j < len(frames) and frames[j] != out[i:i + n]:
        j += 1
    if j == len(frames):
        strange += 1
    else:
        k = j + 1
sys.exit(1 if strange > 1 else 0)
PY
        fi
      done
    done
  done
done

[ $failures -eq 0 ] && echo "PASS: damaged streams keep every decoded picture"
exit $((failures > 0))
