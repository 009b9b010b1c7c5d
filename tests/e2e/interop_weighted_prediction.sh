#!/usr/bin/env bash
# Weighted prediction on moving content that fades (ffmpeg's testsrc2 through
# its fade filter): implicit and explicit bi-prediction with IBBP and
# hierarchical B, explicit P weighting with each estimation method, the
# iterative method, and reference duplication with fixed offsets, alone and
# in the multi-pass picture decision, and two MVC views. For every run ffmpeg and quillplay
# decode the stream to exactly the encoder's reconstruction, the stream
# differs from the same run without weighting, and the slice headers carry
# what the run stands for (weights other than the default, or the
# duplicated first reference). Explicit weights estimated on a fade take at
# least 5 % fewer bits than no weighting at the same QP, at no lower luma PSNR.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=7
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -v error -y -f lavfi -i "testsrc2=size=176x144:rate=30,format=yuv420p,fade=out:0:24" \
  -frames:v $FRAMES fade.yuv || exit 1
# A slow fade: about one level per picture, the case of the fixed offsets.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=176x144:rate=30,format=yuv420p,fade=out:0:150" \
  -frames:v $FRAMES slow.yuv || exit 1

# encode NAME SOURCE OPTIONS...: stream NAME/stream.264, reconstruction NAME/rec.yuv.
encode() {
  local name=$1 src=$2
  shift 2
  mkdir -p "$name"
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=100 -p InputFile="../$src" -p FramesToBeEncoded=$FRAMES -p IntraPeriod=0 \
      -p ReconFile1=rec.yuv -p OutputFile=stream.264 "$@" >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; return 1; }
  mv "$(ls "$name"/rec*.yuv | head -n 1)" "$name/rec.yuv" 2>/dev/null
  return 0
}

# decodes NAME: both decoders give the reconstruction.
decodes() {
  local name=$1
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" ||
    { fail "$name: ffmpeg failed"; return; }
  cmp -s "$name/ffmpeg.yuv" "$name/rec.yuv" || fail "$name: ffmpeg output differs from the reconstruction"
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv \
      -i stream.264 >dec.log 2>&1) || { fail "$name: quillplay exit $?"; return; }
  cmp -s "$(ls "$name"/dec*.yuv | head -n 1)" "$name/rec.yuv" || fail "$name: quillplay output differs from the reconstruction"
}

headers() { ffmpeg -v info -i "$1/stream.264" -c copy -bsf:v trace_headers -f null - 2>&1; }

# Total bits and average luma PSNR of a run.
bits_of() { sed -n 's/^ *Total bits *: \([0-9]*\).*/\1/p' "$1/log.txt"; }
psnr_of() { sed -n 's/^ *Y { PSNR (dB), cSNR (dB), MSE } *: { *\([0-9.]*\),.*/\1/p' "$1/log.txt"; }

IBBP="-p NumberBFrames=2 -p NumberReferenceFrames=3"
HIER="-p NumberBFrames=3 -p NumberReferenceFrames=4 -p HierarchicalCoding=2"
RD="-p RDPictureDecision=1 -p GenerateMultiplePPS=1 -p WeightedPrediction=1 -p WeightedBiprediction=1"
# name | source | plain run it is compared with | header evidence | options
runs=(
  "plain_p|fade|-|-|"
  "plain_ibbp|fade|-|-|$IBBP"
  "plain_hier|fade|-|-|$HIER"
  "plain_rd|fade|-|-|-p RDPictureDecision=1"
  "plain_rd_slow|slow|-|-|-p RDPictureDecision=1 -p NumberReferenceFrames=2"
  "implicit_ibbp|fade|plain_ibbp|implicit|$IBBP -p WeightedBiprediction=2"
  "implicit_hier|fade|plain_hier|implicit|$HIER -p WeightedBiprediction=2"
  "explicit_ibbp|fade|plain_ibbp|weights|$IBBP -p WeightedBiprediction=1"
  "explicit_hier|fade|plain_hier|weights|$HIER -p WeightedBiprediction=1 -p WPMethod=1 -p EnhancedBWeightSupport=2"
  "wp_dc|fade|plain_p|weights|-p WeightedPrediction=1 -p ChromaWeightSupport=1"
  "wp_region|fade|plain_p|weights|-p WeightedPrediction=1 -p WPMethod=1 -p SliceMode=1 -p SliceArgument=33"
  "wp_rd|fade|plain_rd|weights|$RD"
  "wp_rd_region|fade|plain_rd|weights|$RD -p WPMethod=1 $IBBP"
  "wp_rd_slow|slow|plain_rd_slow|offsets|$RD -p NumberReferenceFrames=2"
  "wp_iter|slow|wp_rd_slow|offsets|$RD -p WPIterMC=1 -p NumberReferenceFrames=2"
  "wpmc_1|slow|plain_rd_slow|run|$RD -p WPMCPrecision=1 -p NumberReferenceFrames=2"
  "wpmc_2|slow|plain_rd_slow|duplicate|$RD -p WPMCPrecision=2 -p NumberReferenceFrames=2"
  "wpmc_2_b|slow|plain_rd_slow|run|$RD -p WPMCPrecision=2 -p WPMCPrecBSlice=2 -p NumberBFrames=1 -p NumberReferenceFrames=2"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name src plain evidence opts <<<"$run"
  # shellcheck disable=SC2086
  encode "$name" "$src.yuv" $opts || continue
  decodes "$name"
  [ "$plain" = - ] && continue
  cmp -s "$name/stream.264" "$plain/stream.264" && fail "$name: the stream equals the run without weighting"
  # The final report counts the weighted slices of the kind the run stands for.
  kind=explicit
  [ "$evidence" = implicit ] && kind=implicit
  grep -Eq "^ Weighted slices +: .*[1-9][0-9]* $kind" "$name/log.txt" ||
    fail "$name: the report counts no $kind weighted slice"
  h=$(headers "$name")
  case $evidence in
    implicit) grep -q 'weighted_bipred_idc *10 = 2' <<<"$h" || fail "$name: no implicit weighting in the PPS" ;;
    weights) grep -Eq 'luma_weight_l[01]\[[0-9]+\] +[01]+ = ([0-9]|[12][0-9]|3[013-9]|[4-9][0-9]|1[0-9][0-9])$' <<<"$h" ||
      fail "$name: no weight other than 32 in the slice headers" ;;
    offsets) grep -Eq 'luma_offset_l0\[[0-9]+\] +[01]+ = -?[1-9]' <<<"$h" || fail "$name: no luma offset in the slice headers" ;;
    duplicate)
      # The first reference twice: a second command with the same picture number (d = 0).
      grep -q 'modification_of_pic_nums_idc' <<<"$h" || fail "$name: no list modification"
      grep -Eq 'luma_offset_l[01]\[1\] +[01]+ = -[12]$' <<<"$h" || fail "$name: no fixed offset on the duplicate" ;;
  esac
done

# The iterative estimate takes its luma offsets from the motion of the first
# pass: the offsets it codes are not those of the DC estimate (the same run
# without WPIterMC), picture for picture.
offsets_of() { headers "$1" | sed -n 's/.*luma_offset_l0\[\([0-9]*\)\] *[01]* = \(-*[0-9]*\)$/\1:\2/p' | tr '\n' ' '; }
[ -n "$(offsets_of wp_rd_slow)" ] || fail "wp_rd_slow: no luma offsets to compare with"
[ "$(offsets_of wp_iter)" != "$(offsets_of wp_rd_slow)" ] ||
  fail "wp_iter: the luma offsets are those of the DC estimate ($(offsets_of wp_iter))"

# Two MVC views: weights of temporal and inter-view references (explicit P by
# regions, implicit B); quillplay decodes both views, ffmpeg the base view.
mkdir mvc && (cd mvc && "$QUILLSCENE" --views 2 --frames 5 --out . >/dev/null &&
  "$QUILLPACK" -d encoder_texture.cfg -p 3DVCoding=0 -p ProfileIDC=118 -p FramesToBeEncoded=5 \
    -p NumberReferenceFrames=2 -p NumberBFrames=1 -p WeightedPrediction=1 -p WPMethod=1 -p WeightedBiprediction=2 \
    -p ReconFile1=rec.yuv -p OutputFile=stream.264 >log.txt 2>&1 &&
  "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv -i stream.264 -mpr 1 \
    >dec.log 2>&1) || fail "mvc: encoder or decoder failed"
for v in 0 1; do
  cmp -s "mvc/recV$v.0000.yuv" "mvc/decV$v.0000.yuv" || fail "mvc: quillplay view $v differs from the reconstruction"
done
ffmpeg -v error -y -f h264 -i mvc/stream.264 -f rawvideo -pix_fmt yuv420p mvc/ffmpeg.yuv &&
  cmp -s mvc/ffmpeg.yuv mvc/recV0.0000.yuv || fail "mvc: ffmpeg base view differs from the reconstruction"

# Explicit weights on the fade: at least 5 % fewer bits, no lower luma PSNR.
b0=$(bits_of plain_p) b1=$(bits_of wp_dc) p0=$(psnr_of plain_p) p1=$(psnr_of wp_dc)
if [ -n "$b0" ] && [ -n "$b1" ] && [ -n "$p0" ] && [ -n "$p1" ]; then
  echo "fade: no weighting $b0 bits $p0 dB, estimated weights $b1 bits $p1 dB"
  [ $((b1 * 100)) -le $((b0 * 95)) ] || fail "fade: weighted prediction saves less than 5 % ($b1 against $b0 bits)"
  awk -v a="$p1" -v b="$p0" 'BEGIN { exit !(a >= b) }' || fail "fade: luma PSNR $p1 below $p0 without weighting"
else
  fail "fade: no totals"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "weighted prediction: all runs exact"
