#!/usr/bin/env bash
# SP and SI pictures on moving content: the P macroblocks of SP pictures (and skips) are
# reconstructed by the SP decoding at the switching quantiser, their intra
# macroblocks as in any other slice. quillplay must decode each stream to
# exactly the encoder's reconstruction (ffmpeg has no SP decoding; ffmpeg only
# makes the source), the console counts the SP pictures and their statistics
# table counts inter macroblocks.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPACK QUILLPLAY QUILL_SOURCE_DIR -- ffmpeg

W=176 H=144 FRAMES=7
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=25" -vf "scroll=h=0.01:v=0.02" -frames:v $FRAMES \
    -pix_fmt yuv420p moving.yuv || { echo "ffmpeg could not make the source"; exit 1; }

# encode NAME OPTIONS...: codes moving.yuv into NAME/ (Extended profile, IPPP).
encode() {
  local name=$1
  shift
  mkdir -p "$name"
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=88 -p InputFile=../moving.yuv -p IntraPeriod=0 -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv \
      -p OutputFile=stream.264 -p StatsFile=stats.dat "$@" >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; return 1; }
}

# decodes NAME: quillplay's output equals the reconstruction.
decodes() {
  local name=$1 recon dec
  recon=$(ls "$name"/rec*.yuv 2>/dev/null | head -n 1)
  [ "$(stat -c %s "${recon:-/dev/null}")" -eq $((W * H * 3 / 2 * FRAMES)) ] || { fail "$name: reconstruction size"; return; }
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv \
      -i stream.264 >dec.log 2>&1) || { fail "$name: quillplay exit $?"; return; }
  dec=$(ls "$name"/dec*.yuv 2>/dev/null | head -n 1)
  cmp -s "${dec:-$name/none}" "$recon" || fail "$name: quillplay output differs from the reconstruction"
}

# name | SP pictures expected | options
runs=(
  "sp_every_second|3|-p SPPicturePeriodicity=2"
  "sp_no_intra_no_skip|2|-p SPPicturePeriodicity=3 -p DisableIntraInInter=1 -p PSliceSkip=0"
  "sp_refs3_slices_qs|3|-p SPPicturePeriodicity=2 -p NumberReferenceFrames=3 -p SliceMode=1 -p SliceArgument=20 -p QPSPSlice=30 -p QPSP2Slice=32"
  "sp_fast_decision|3|-p SPPicturePeriodicity=2 -p SearchMode=3 -p RDOptimization=0"
)
for run in "${runs[@]}"; do
  name=${run%%|*} rest=${run#*|}
  count=${rest%%|*} opts=${rest#*|}
  # shellcheck disable=SC2086
  encode "$name" $opts || continue
  decodes "$name"
  [ "$(grep -cE '^[0-9]{5}\(SP \)' "$name/log.txt")" -eq "$count" ] || fail "$name: expected $count SP pictures"
  # The SP slices code P macroblocks.
  awk -F'|' -v n="$name" '
    /^ +SP Slice +\|/ { t = 1; next }
    /^ +[A-Za-z]/ && !/Mode/ { t = 0 }
    t && /Mode +[0-4] / { inter += $2 }
    END { if (inter == 0) { print "FAIL: " n ": no inter macroblocks in the SP slices"; exit 1 } }' \
    "$name/stats.dat" || failures=$((failures + 1))
done

# Switching: stream "high" writes the levels of its SP pictures (SP_output);
# stream "switch" codes the same source at another quality and reproduces
# those levels in switching SP pictures (SP2_FRAMES), so its SP pictures equal
# the high stream's, and a stream spliced from "switch" up to its first SP
# picture and "high" after it decodes to the first part of the one and the
# rest of the other.
SP=3
if encode high -p SPPicturePeriodicity=$SP -p QPPSlice=24 -p SP_output=1 -p SP_output_name=high.sp &&
   encode switch -p SPPicturePeriodicity=$SP -p QPPSlice=34 -p SP2_FRAMES=1 -p SP2_input_name2=../high/high.sp; then
  decodes high
  decodes switch
  frame=$((W * H * 3 / 2))
  [ "$(stat -c %s high/high.sp)" -eq $((frame * 4 * ((FRAMES - 1) / SP))) ] || fail "high: SP output file size"
  python3 - high/rec*.yuv switch/rec*.yuv $frame $SP <<'PY' || fail "switch: SP pictures differ from the high stream's (or P pictures equal them)"
import sys
a, b = (open(p, 'rb').read() for p in sys.argv[1:3])
size, period = int(sys.argv[3]), int(sys.argv[4])
for k in range(1, len(a) // size):
    same = a[k * size:(k + 1) * size] == b[k * size:(k + 1) * size]
    if same != (k % period == 0):
        sys.exit(1)
PY
  python3 - switch/stream.264 high/stream.264 $SP spliced.264 <<'PY' || fail "splice: no stream"
import sys
from annexb import read_units, unit_type as kind
def pictures(path):
    units = read_units(path)
    head = [u for u in units[:next(n for n, u in enumerate(units) if kind(u) in (1, 5))]]
    return head, [u for u in units if kind(u) in (1, 5)]
h1, p1 = pictures(sys.argv[1])
h2, p2 = pictures(sys.argv[2])
k = int(sys.argv[3])
if h1 != h2: sys.exit('parameter sets differ')
open(sys.argv[4], 'wb').write(b''.join(h1 + p1[:k + 1] + p2[k + 1:]))
PY
  "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=spliced.yuv -i spliced.264 >spliced.log 2>&1 ||
    fail "splice: quillplay exit $?"
  { head -c $((frame * (SP + 1))) switch/rec*.yuv; tail -c +$((frame * (SP + 1) + 1)) high/rec*.yuv; } >expected.yuv
  cmp -s expected.yuv "$(ls spliced*.yuv | head -n 1)" || fail "splice: output differs from switch then high"
fi

# SI pictures (SI_FRAMES) stand where SP pictures would: they are intra coded
# (SI macroblocks, and intra 16x16 where the SP picture has it) and reproduce
# the SP picture, so up to the first of them the stream decodes to the same
# pictures as one with SP pictures that others can switch to.
if encode si -p SPPicturePeriodicity=$SP -p SI_FRAMES=1 -p NumberReferenceFrames=1 &&
   encode sp_for_si -p SPPicturePeriodicity=$SP -p SP_output=1 -p SP_output_name=levels.sp -p NumberReferenceFrames=1; then
  decodes si
  [ "$(grep -cE '^[0-9]{5}\(SI \)' si/log.txt)" -eq $(((FRAMES - 1) / SP)) ] || fail "si: expected $(((FRAMES - 1) / SP)) SI pictures"
  frame=$((W * H * 3 / 2))
  cmp -s <(head -c $((frame * (SP + 1))) si/rec*.yuv) <(head -c $((frame * (SP + 1))) sp_for_si/rec*.yuv) ||
    fail "si: the SI picture differs from the SP picture it stands for"
fi

# Files by name only; a missing one stops the encoder with -1, a missing name
# is refused naming the key.
mkdir -p errors && cd errors || exit 1
base=(-d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=88
      -p InputFile=../moving.yuv -p FramesToBeEncoded=4 -p OutputFile=stream.264 -p SPPicturePeriodicity=2)
"$QUILLPACK" "${base[@]}" -p SP2_FRAMES=1 -p SP2_input_name2=missing.sp >log1.txt 2>&1
[ $? -eq 255 ] && grep -q "cannot open SP input file 'missing.sp'" log1.txt || fail "missing SP input file: $(tail -n 1 log1.txt)"
"$QUILLPACK" "${base[@]}" -p SP_output=1 >log2.txt 2>&1
[ $? -eq 244 ] && grep -q "SP_output_name" log2.txt || fail "SP_output without a name is not refused"
"$QUILLPACK" "${base[@]}" -p SPPicturePeriodicity=0 -p SP_output=1 -p SP_output_name=x.sp >log3.txt 2>&1
[ $? -eq 244 ] && grep -q "SPPicturePeriodicity" log3.txt || fail "SP_output without SP pictures is not refused"
cd ..

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "SP pictures: all runs decode exactly"
