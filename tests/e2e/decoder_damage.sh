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
#   dropped with the picture was once released twice);
# - a table of stream kinds (two views, texture plus depth, fields, MBAFF,
#   data partitions), each cut and damaged at many points: see its section.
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

# ---- Cuts and damage over this encoder's stream kinds ------------------------
# Each kind is cut at 14 points and has four bytes flipped near 14 points, and
# is decoded with ConcealMode 0 and 2: a run that ends 0 has written pictures;
# every view component a run reports decoded is written (without concealment
# at most one more per view and layer: a first field whose second never came
# is written as a frame of its own; concealment adds the pictures it makes);
# and with ConcealMode 0 each file of a cut stream holds its view's and
# layer's reconstruction, picture by picture in order (but for the picture the
# cut falls in).
mkdir -p scene && (cd scene && "$QUILLSCENE" --views 2 --frames 6 --out . >/dev/null) || exit 1
# name | source (inter: the interlaced source, one view; scene: the scene's
# texture views; both: its texture and depth) | encoder options
kinds=(
  "mvc|scene|-p 3DVCoding=0 -p ProfileIDC=118 -p IntraPeriod=0"
  "mvc_cabac_b|scene|-p 3DVCoding=0 -p ProfileIDC=118 -p IntraPeriod=0 -p SymbolMode=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  "texture_depth|both|-p IntraPeriod=0 -depp IntraPeriod=0"
  "texture_depth_3davc_cabac|both|-p IntraPeriod=0 -p SymbolMode=1 -p CompatibilityCategory=1 -p ProfileIDC=138 -depp IntraPeriod=0 -depp SymbolMode=1"
  "fields_b|inter|-p PicInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p IntraPeriod=0"
  "mbaff_cabac|inter|-p MbInterlace=2 -p SymbolMode=1 -p IntraPeriod=0"
  "partitions|inter|-p PicInterlace=0 -p ProfileIDC=88 -p PartitionMode=1 -p SymbolMode=0 -p IntraPeriod=0 -p SliceMode=1 -p SliceArgument=33"
)
# kind_decode STREAM MODE PREFIX: quillplay decodes every layer into PREFIX_*.yuv
# (console in PREFIX.log, status in PREFIX.status).
kind_decode() {
  "$QUILLPLAY" -s -mpr 1 -p InputFile="$1" -p OutputFileForTexture="$3_texture.yuv" -p OutputFileForDepth="$3_depth.yuv" \
    -p OutputRecYUVFile=1 -p ConcealMode="$2" </dev/null >"$3.log" 2>&1
  echo $? >"$3.status"
}
for k in "${kinds[@]}"; do
  IFS='|' read -r name src opts <<<"$k"
  mkdir -p "$name" && cd "$name" || exit 1
  # shellcheck disable=SC2086
  case $src in
    inter)
      "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 \
        -p LevelIDC=30 -p InputFile=../inter.yuv -p FramesToBeEncoded=6 -p ReconFile1=rec_texture.yuv \
        -p OutputFile=stream.264 -p StatsFile=stats.dat $opts >enc.log 2>&1 ;;
    scene)
      cp ../scene/* . && "$QUILLPACK" -d encoder_texture.cfg -p FramesToBeEncoded=6 -p ReconFile1=rec_texture.yuv \
        -p OutputFile=stream.264 $opts >enc.log 2>&1 ;;
    both)
      cp ../scene/* . && "$QUILLPACK" -d encoder_texture.cfg -depd encoder_depth.cfg -p FramesToBeEncoded=6 \
        -p ReconFile1=rec_texture.yuv -p OutputFile=stream.264 -depp FramesToBeEncoded=6 -depp ReconFile1=rec_depth.yuv \
        $opts >enc.log 2>&1 ;;
  esac || { fail "$name: encoder exit $?"; tail -n 3 enc.log; cd ..; continue; }
  python3 - stream.264 <<'PY' || exit 1
import sys
data = open(sys.argv[1], 'rb').read()
for i in range(1, 15):
    pos = len(data) * i // 15
    open('cut_%02d.264' % i, 'wb').write(data[:pos])
    d = bytearray(data)
    for j in range(4):  # four bytes flipped near pos
        q = min(len(d) - 1, pos + 7 * j)
        d[q] ^= (0x5a + 37 * i + j) & 0xff
    open('damage_%02d.264' % i, 'wb').write(bytes(d))
PY
  kind_decode stream.264 0 whole
  for c in cut_*.264 damage_*.264; do
    for mode in 0 2; do kind_decode "$c" $mode "${c%.264}_$mode"; done
  done
  python3 - <<'PY' || fail "$name: $(cat verdicts.txt)"
import glob, os, re, sys
n = 176 * 144 * 3 // 2  # the sources' pictures
recs = sorted(glob.glob('rec_*.yuv'))
def read(f):
    return open(f, 'rb').read() if os.path.exists(f) else b''
def frames(data):
    return [data[i:i + n] for i in range(0, len(data), n)]
verdicts = []
# The whole stream decodes to the reconstruction, else the table says nothing.
if open('whole.status').read().strip() != '0' or any(read('whole_' + r[4:]) != read(r) for r in recs):
    verdicts.append('the whole stream does not decode to the reconstruction')
cases = sorted(glob.glob('*_[0-9][0-9]_[02].status'))
if len(cases) != 56:
    verdicts.append('%d cases decoded, expected 56' % len(cases))
for status_file in cases:
    case = status_file[:-len('.status')]
    form, mode = case.split('_')[0], int(case[-1])
    status = int(open(status_file).read())
    decoded = len(re.findall(r'Completed Decoding frame', open(case + '.log', errors='replace').read()))
    written, odd_files = 0, []
    for rec in recs:
        out = frames(read(case + '_' + rec[4:]))
        written += len(out)
        if form == 'cut' and mode == 0:
            ref, k, odd = frames(read(rec)), 0, 0
            for f in out:
                j = k
                while j < len(ref) and ref[j] != f:
                    j += 1
                if j == len(ref):
                    odd += 1
                else:
                    k = j + 1
            if odd > 1:
                odd_files.append(rec[4:])
    what = '%s (exit %d): ' % (case, status)
    if status > 128 and status < 160:
        verdicts.append(what + 'ended by a signal')
    elif status == 0 and written == 0:
        verdicts.append(what + 'exit 0 with nothing written')
    elif written < decoded or (mode == 0 and written > decoded + len(recs)):
        verdicts.append(what + '%d view components decoded, %d pictures written' % (decoded, written))
    elif odd_files:
        verdicts.append(what + 'the pictures of %s are not the reconstruction, in order' % ' '.join(odd_files))
open('verdicts.txt', 'w').write('; '.join(verdicts) + '\n')
sys.exit(1 if verdicts else 0)
PY
  cd ..
done

[ $failures -eq 0 ] && echo "PASS: cut and damaged field, depth, colour-plane, multiview, MBAFF and partitioned streams keep their pictures"
exit $((failures > 0))
