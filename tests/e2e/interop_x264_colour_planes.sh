#!/bin/bash
# Separately coded colour planes: x264 codes the three planes of a moving
# 4:4:4 source as three 4:0:0 CAVLC streams of identical structure (fixed QP,
# no scene cuts, P pictures only); their units are woven into one High 4:4:4
# stream whose sequence set says separate_colour_plane_flag and whose slices
# carry colour_plane_id 0, 1 and 2. quillplay must decode each plane exactly as
# ffmpeg decodes the plane's own stream, with intra and inter prediction and
# deblocking per plane.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

FRAMES=5 W=176 H=144
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${W}x$H:rate=25" -vf format=yuv444p -frames:v $FRAMES \
  src.yuv || exit 1
python3 - src.yuv $W $H $FRAMES <<'PY' || exit 1
import sys
data = open(sys.argv[1], 'rb').read()
n = int(sys.argv[2]) * int(sys.argv[3])
for p in range(3):
    open('plane%d.yuv' % p, 'wb').write(b''.join(data[(3 * f + p) * n:(3 * f + p + 1) * n] for f in range(int(sys.argv[4]))))
PY
for p in 0 1 2; do
  x264 --quiet --input-res ${W}x$H --input-csp i400 --output-csp i400 --frames $FRAMES --bframes 0 --no-cabac \
    --qp 26 --no-scenecut --weightp 0 --threads 1 -o "plane$p.264" "plane$p.yuv" >/dev/null 2>&1 || exit 1
  ffmpeg -nostdin -v error -y -i "plane$p.264" -f rawvideo -pix_fmt yuv420p "plane$p.ref.yuv" || exit 1
done
# The reference: the luma of each plane's decoded stream, planes in order.
python3 - $W $H $FRAMES <<'PY' || exit 1
import sys
w, h, frames = map(int, sys.argv[1:4])
n = w * h
planes = [open('plane%d.ref.yuv' % p, 'rb').read() for p in range(3)]
open('ref.yuv', 'wb').write(b''.join(planes[p][f * n * 3 // 2:f * n * 3 // 2 + n] for f in range(frames) for p in range(3)))
PY
python3 - separate.264 plane0.264 plane1.264 plane2.264 <<'PY' || exit 1
import sys
from annexb import read_units, payload
def rbsp(u):
    out, z = bytearray(), 0
    for b in u[1:]:
        if z >= 2 and b == 3: z = 0; continue
        out.append(b); z = z + 1 if b == 0 else 0
    return out
def ebsp(header, payload):
    out, z = bytearray([header]), 0
    for b in payload:
        if z >= 2 and b <= 3: out.append(3); z = 0
        out.append(b); z = z + 1 if b == 0 else 0
    return b'\x00\x00\x00\x01' + bytes(out)
class R:
    def __init__(s, data): s.bits = ''.join(format(b, '08b') for b in data); s.p = 0
    def u(s, n): v = int(s.bits[s.p:s.p + n], 2) if n else 0; s.p += n; return v
    def ue(s):
        z = 0
        while s.bits[s.p] == '0': z += 1; s.p += 1
        s.p += 1
        return (1 << z) - 1 + s.u(z)
    def rest(s):  # payload bits before the stop bit
        return s.bits[s.p:s.bits.rindex('1')]
def ue(v):
    v += 1; b = format(v, 'b'); return '0' * (len(b) - 1) + b
def pack(bits):
    bits += '1'
    while len(bits) % 8: bits += '0'
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
streams = [[payload(u).rstrip(b'\0') for u in read_units(f)] for f in sys.argv[2:5]]
out = bytearray()
slices = [[u for u in s if u[0] & 31 in (1, 5)] for s in streams]
for u in streams[0]:
    t = u[0] & 31
    if t == 7:  # SPS: High 4:4:4 profile, chroma_format_idc 3 with separate planes
        r = R(rbsp(u))
        r.u(8); cons = r.u(8); level = r.u(8); sid = r.ue(); cf = r.ue()
        bits = format(244, '08b') + format(cons, '08b') + format(level, '08b') + ue(sid) + ue(3) + '1' + r.rest()
        out += ebsp(u[0], pack(bits))
    elif t == 8:
        out += ebsp(u[0], rbsp(u))
    elif t in (1, 5):
        k = slices[0].index(u)
        for plane in range(3):
            v = slices[plane][k]
            r = R(rbsp(v))
            first = r.ue(); st = r.ue(); pps = r.ue()
            bits = ue(first) + ue(st) + ue(pps) + format(plane, '02b') + r.rest()
            out += ebsp(v[0], pack(bits))
open(sys.argv[1], 'wb').write(out)
PY

rm -f dec*.yuv
"$QUILLPLAY" -s -p InputFile=separate.264 -p OutputFileForTexture=dec.yuv -p OutputRecYUVFile=1 </dev/null \
  >dec.log 2>&1
status=$?
out=$(ls dec*.yuv 2>/dev/null | head -n 1)
if [ "$status" != 0 ] || [ -z "$out" ] || ! cmp -s "$out" ref.yuv; then
  echo "separate colour planes: status $status, output ${out:-none}"
  [ -n "$out" ] && cmp "$out" ref.yuv | head -n 1
  tail -n 3 dec.log
  exit 1
fi
echo "separate colour planes: $FRAMES pictures exact"
