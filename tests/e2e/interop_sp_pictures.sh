#!/usr/bin/env bash
# SP pictures on moving content: their P macroblocks (and skips) are
# reconstructed by the SP decoding at the switching quantiser, their intra
# macroblocks as in any other slice. quillplay must decode each stream to
# exactly the encoder's reconstruction (ffmpeg has no SP decoding; ffmpeg only
# makes the source), the console counts the SP pictures and their statistics
# table counts inter macroblocks.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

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

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "SP pictures: all runs decode exactly"
