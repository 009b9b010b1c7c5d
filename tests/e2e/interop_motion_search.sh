#!/usr/bin/env bash
# Every motion-search method (full search, fast full search, UMHexagonS, its
# simplified form, EPZS), each without and with the iterative bi-predictive
# search, on panning detail with noise (ffmpeg's mandelbrot through crop and
# noise), IBP with two references in both B lists: ffmpeg and quillplay decode every stream
# to exactly the reconstruction; every method's stream differs from full
# search's, and the bi-predictive search changes every method's stream; the
# motion sets of the 8x8 sub-partition search are coded in B_8x8 blocks.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -v error -y -f lavfi -i "mandelbrot=size=352x288:rate=30:end_scale=0.3,crop=176:144:x='40+60*t':y='30+40*sin(t*3)',noise=alls=6:allf=t,format=yuv420p" \
  -frames:v $FRAMES pan.yuv || exit 1

# encode NAME OPTIONS...: one IBP stream of the pan; checks both decoders.
encode() {
  local name=$1 rec; shift
  mkdir "$name"
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=100 -p InputFile=../pan.yuv -p FramesToBeEncoded=$FRAMES -p IntraPeriod=0 -p NumberBFrames=1 \
      -p NumberReferenceFrames=2 -p BList1References=0 -p ReconFile1=rec.yuv "$@" \
      -p OutputFile=stream.264 >log.txt 2>&1) || { fail "$name: encoder exit $?"; tail -n 3 "$name/log.txt"; return; }
  rec=$(ls "$name"/rec*.yuv | head -n 1)
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" ||
    { fail "$name: ffmpeg failed"; return; }
  cmp -s "$name/ffmpeg.yuv" "$rec" || fail "$name: ffmpeg output differs from the reconstruction"
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv -i stream.264 \
      >dec.log 2>&1) || { fail "$name: quillplay exit $?"; return; }
  cmp -s "$(ls "$name"/dec*.yuv | head -n 1)" "$rec" || fail "$name: quillplay output differs from the reconstruction"
}
# sets NAME: the report counts blocks of the bi-predictive motion sets.
sets() { grep -Eq '^ Bi-predictive motion set blocks +: ([1-9][0-9]* \(set 1\)|.*, [1-9][0-9]* \(set 2\))' "$1/log.txt"; }

for mode in -1 0 1 2 3; do
  for bipred in 0 1; do
    encode "m${mode}_b$bipred" -p SearchMode=$mode -p BiPredMotionEstimation=$bipred
  done
  [ "$mode" = -1 ] || ! cmp -s "m${mode}_b0/stream.264" m-1_b0/stream.264 || fail "SearchMode $mode: the stream equals full search's"
  ! cmp -s "m${mode}_b0/stream.264" "m${mode}_b1/stream.264" || fail "SearchMode $mode: BiPredMotionEstimation changes nothing"
  sets "m${mode}_b1" || fail "SearchMode $mode: the report counts no block of the bi-predictive motion sets"
  # A motion set equal to a pair costed before it is not costed again.
  grep -Eq '^ Bi-predictive sets not costed +: [1-9]' "m${mode}_b1/log.txt" ||
    fail "SearchMode $mode: every bi-predictive motion set was costed"
done
# The motion sets of the 8x8 sub-partition alone (BiPredSearch8x8, 16x16 off):
# B_8x8 blocks take them, with CAVLC and CABAC (a finer B quantiser and one
# refinement, where bi-prediction of small blocks pays).
for entropy in 0 1; do
  base=(-p SymbolMode=$entropy -p QPBSlice=24 -p BiPredMotionEstimation=1 -p BiPredMERefinements=1 -p BiPredSearch16x16=0)
  encode "sub8_off_$entropy" "${base[@]}" -p BiPredSearch8x8=0
  encode "sub8_$entropy" "${base[@]}" -p BiPredSearch8x8=1
  ! cmp -s "sub8_off_$entropy/stream.264" "sub8_$entropy/stream.264" || fail "sub8_$entropy: BiPredSearch8x8 changes nothing"
  sets "sub8_$entropy" || fail "sub8_$entropy: the report counts no B_8x8 block of the bi-predictive motion sets"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "motion search: every method exact"
