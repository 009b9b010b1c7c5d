#!/bin/bash
# Two x264 streams of different picture sizes (48x32, then 96x64) with
# sequence and picture set ids 0 and 1, joined with all four sets at the start
# and the second stream's IDR picture switching sets without a set between:
# quillplay writes each part as ffmpeg decodes that stream alone. The first
# slice of the second part, read while the last picture of the first was still
# collected, once rebuilt the buffers of the other size under that picture
# (it and the second part were lost, exit 500).
set -u
: "${QUILLPLAY:?}" "${QUILL_WORK:?}"
command -v x264 >/dev/null 2>&1 || { echo "x264 not found: skipped"; exit 77; }
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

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
def units(data):
    starts, i = [], data.find(b'\x00\x00\x01')
    while i >= 0:
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b'\x00\x00\x01', i + 3)
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]
def kind(u):
    return u[u.index(b'\x00\x00\x01') + 3] & 31
a, b = (units(open(n + '.264', 'rb').read()) for n in 'ab')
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
