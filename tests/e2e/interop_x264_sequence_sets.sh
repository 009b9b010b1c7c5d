#!/bin/bash
# Two x264 streams of different picture sizes (48x32, then 96x64) with
# sequence and picture set ids 0 and 1, joined with all four sets at the start
# and the second stream's IDR picture switching sets without a set between:
# quillplay writes each part as ffmpeg decodes that stream alone. The first
# slice of the second part, read while the last picture of the first was still
# collected, once rebuilt the buffers of the other size under that picture
# (it and the second part were lost, exit 500).
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

for part in "a 48x32 0 --profile baseline" "b 96x64 1 --profile main --bframes 2"; do
  read -r name size id opts <<<"$part"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -vf "scroll=h=0.03:v=0.05" -frames:v 5 \
    -pix_fmt yuv420p "$name.yuv" || exit 1
  # shellcheck disable=SC2086
  x264 --quiet --input-res "$size" --frames 5 --threads 1 --sps-id "$id" $opts -o "$name.264" "$name.yuv" \
    >/dev/null 2>&1 || exit 1
  ffmpeg -nostdin -v error -y -i "$name.264" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$name.ref.yuv" ||
    exit 1
done
python3 - <<'PY' || exit 1
from annexb import read_units, unit_type as kind
a, b = (read_units(n + '.264') for n in 'ab')
sets = [u for u in a + b if kind(u) in (7, 8)]
open('joined.264', 'wb').write(b''.join(sets + [u for u in a + b if kind(u) not in (7, 8)]))
PY
"$QUILLPLAY" -s -p InputFile=joined.264 -p OutputFileForTexture=out.yuv -p OutputRecYUVFile=1 </dev/null >dec.log 2>&1 ||
  fail "joined streams: exit $?"
cat a.ref.yuv b.ref.yuv >expected.yuv
cmp -s "$(ls out*.yuv 2>/dev/null | head -n 1)" expected.yuv ||
  fail "joined streams: the output is not the two parts as ffmpeg decodes them"

[ $failures -eq 0 ] && echo "PASS: a stream switching between stored sequence sets of two sizes decodes as its parts"
exit $((failures > 0))
