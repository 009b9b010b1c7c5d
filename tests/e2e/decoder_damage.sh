#!/bin/bash
# Streams of this encoder that end or break where the picture buffer holds
# pictures another picture points into (run under the sanitizers too):
# - a field stream whose last unit, a bottom field, is cut off: the pictures
#   before are the reconstruction, the unpaired top field is written too;
# - a field stream that loses an IDR picture, decoded with ConcealMode 1: the
#   lost frames are concealed and decoding goes on;
# - a texture-plus-depth stream that repeats each access unit's depth
#   parameter set at the start of the next access unit: it decodes as the
#   stream without the copies does;
# - a 4:4:4 stream of separately coded colour planes cut inside each plane's
#   slice of its last picture: the error ends the run with its code, not a
#   signal, and the pictures before are the reconstruction (a plane picture
#   dropped with the picture was once released twice).
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPACK QUILLPLAY QUILLSCENE QUILL_SOURCE_DIR -- ffmpeg
F=$((176 * 144 * 3 / 2))

# NAL units of a stream: tools that cut, drop and repeat them.
units_py='
import sys
def units(data):
    starts, i = [], data.find(b"\x00\x00\x01")
    while i >= 0:
        s = i - 1 if i > 0 and data[i - 1] == 0 else i
        starts.append(s)
        i = data.find(b"\x00\x00\x01", i + 3)
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]
def kind(u):
    return u[u.index(b"\x00\x00\x01") + 3] & 31
'

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=50" -vf "scroll=h=0.01:v=0.02,interlace" \
  -frames:v 6 -pix_fmt yuv420p inter.yuv || exit 1
encode() {  # name options...
  local name=$1
  shift
  "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 \
    -p LevelIDC=30 -p InputFile=inter.yuv -p FramesToBeEncoded=6 -p PicInterlace=1 -p ReconFile1="$name.rec.yuv" \
    -p OutputFile="$name.264" -p StatsFile=stats.dat "$@" >"$name.enc.log" 2>&1 || return
  mv "$(ls "$name".rec*.yuv | head -n 1)" "$name.rec.yuv"
}
# ---- A field stream cut after its last top field ------------------------------------
encode fields -p IntraPeriod=0 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0 ||
  { fail "field stream: encoder exit $?"; }
python3 -c "$units_py
us = units(open('fields.264', 'rb').read())
assert kind(us[-1]) == 1
open('fields_cut.264', 'wb').write(b''.join(us[:-1]))" || exit 1
decode_concealed fields_cut.264 0 || fail "field stream cut after a top field: exit $?"
# Coded order I P B ... : the cut loses the bottom field of the last B
# picture, whose top field is written completed with grey; all others are exact.
[ "$(stat -c %s out.yuv)" -eq $((6 * F)) ] || fail "field stream cut: $(stat -c %s out.yuv) bytes written, expected 6 pictures"
python3 - out.yuv fields.rec.yuv $F <<'PY' || fail "field stream cut: the complete pictures differ from the reconstruction"
import sys
out, rec, n = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), int(sys.argv[3])
same = sum(out[i:i + n] == rec[i:i + n] for i in range(0, len(rec), n))
sys.exit(0 if same == 5 else 1)
PY

# ---- A field stream that loses an IDR picture -------------------------------------------
encode idr -p IntraPeriod=3 -p IDRPeriod=3 -p NumberReferenceFrames=2 || fail "IDR field stream: encoder exit $?"
python3 -c "$units_py
us = units(open('idr.264', 'rb').read())
idr = [k for k, u in enumerate(us) if kind(u) == 5]
assert len(idr) >= 2
# The second IDR picture: its IDR field and the field after it.
open('idr_lost.264', 'wb').write(b''.join(u for k, u in enumerate(us) if k not in (idr[1], idr[1] + 1)))" || exit 1
decode_concealed idr_lost.264 1 || fail "field stream without its second IDR picture, ConcealMode 1: exit $?"
[ "$(stat -c %s out.yuv)" -ge $((5 * F)) ] ||
  fail "field stream without its second IDR picture: $(stat -c %s out.yuv) bytes written, expected at least 5 pictures"

# ---- Depth parameter sets repeated at the start of the next access unit --------------
mkdir -p td && cd td || exit 1
"$QUILLSCENE" --width 32 --height 32 --views 2 --frames 4 --out . >/dev/null || exit 1
sed -i 's/^AcquisitionIdc .*/AcquisitionIdc 2/' views_depth.cfg
# The slices hold their depth parameter set with the depth-range tools on.
for v in 0 1; do
  python3 -c "print('\n'.join('%.6f' % (40.0 + $v + 0.5 * f) for f in range(4)))" >"znear_v$v.txt"
  python3 -c "print('\n'.join('%.6f' % 400.0 for f in range(4)))" >"zfar_v$v.txt"
done
"$QUILLPACK" -d encoder_texture.cfg -depd encoder_depth.cfg -p ProfileIDC=139 -p CompatibilityCategory=1 \
  -p 3DVCodingOrder=T0D0D1T1 -p DepthBasedMVP=1 -depp ProfileIDC=139 -depp DepthRangeBasedWP=1 -depp WeightedPrediction=0 \
  -depp WeightedBiprediction=0 -depp WPMethod=2 -depp DepthBasedMVP=1 \
  >enc.log 2>&1 || fail "texture plus depth: encoder exit $?"
python3 -c "$units_py
us = units(open('stream.264', 'rb').read())
# An access unit starts with the base view's prefix unit (14) or its slice.
out, last_dps = [], None
for k, u in enumerate(us):
    if kind(u) == 14 and last_dps is not None:
        out.append(last_dps)
    if kind(u) == 16:
        last_dps = u
    out.append(u)
assert last_dps is not None
open('repeated.264', 'wb').write(b''.join(out))" || exit 1
td_decode() {  # stream prefix
  "$QUILLPLAY" -s -mpr 1 -p InputFile="$1" -p OutputRecYUVFile=1 -p OutputFileForTexture="$2_t.yuv" \
    -p OutputFileForDepth="$2_d.yuv" \
    </dev/null >"$2.log" 2>&1
}
td_decode stream.264 plain || fail "texture plus depth: exit $?"
td_decode repeated.264 repeated || fail "texture plus depth with repeated depth parameter sets: exit $?"
for f in plain_*.yuv; do
  cmp -s "$f" "repeated${f#plain}" || fail "repeated depth parameter sets: ${f#plain_} differs"
done
cd ..

# ---- Separately coded colour planes cut inside a plane's slice ------------------------
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25" -vf "scroll=h=0.01:v=0.02" -frames:v 4 \
  -pix_fmt yuv444p planes.yuv || exit 1
encode planes -p ProfileIDC=244 -p InputFile=planes.yuv -p FramesToBeEncoded=4 -p PicInterlace=0 -p YUVFormat=3 \
  -p SeparateColourPlane=1 -p IntraPeriod=0 || fail "colour planes: encoder exit $?"
F444=$((176 * 144 * 3))
python3 -c "$units_py
us = units(open('planes.264', 'rb').read())
# The last picture's three slices, planes 0, 1 and 2 in turn, each cut at half
# and at three quarters of its length.
for k in range(len(us) - 3, len(us)):
    for q in (2, 3):
        u = us[k]
        open('planes_cut_%d_%d.264' % (k - len(us) + 3, q), 'wb').write(b''.join(us[:k]) + u[:len(u) * q // 4] + b''.join(us[k + 1:]))" ||
  exit 1
head -c $((3 * F444)) planes.rec.yuv >planes_first3.rec.yuv
for f in planes_cut_*.264; do
  decode_concealed "$f" 0
  status=$?
  # A signal shows as 128 plus its number (SIGSEGV 139, SIGABRT 134).
  [ $status -le 128 ] || [ $status -ge 160 ] || fail "$f: ended by a signal (status $status)"
  [ "$(stat -c %s out.yuv)" -ge $((3 * F444)) ] || fail "$f: $(stat -c %s out.yuv) bytes written, expected 3 pictures at least"
  head -c $((3 * F444)) out.yuv | cmp -s - planes_first3.rec.yuv || fail "$f: the first pictures differ from the reconstruction"
done

[ $failures -eq 0 ] && echo "PASS: cut and damaged field, depth and colour-plane streams keep their pictures"
exit $((failures > 0))
