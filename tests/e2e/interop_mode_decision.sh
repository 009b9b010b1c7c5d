#!/usr/bin/env bash
# The mode-decision tools run: on a small detailed moving source, each tool's
# stream differs from the run without it, the mode statistics (log_mode.dat)
# count its use, and ffmpeg and quillplay both decode the stream to exactly
# the encoder's reconstruction. Tools: P8x8 with its sub-partitions, the 8x8
# transform of inter macroblocks (16x16, 16x8, 8x16, P8x8 and B direct), B_8x8
# with direct 8x8 blocks, the chroma intra modes, the fast decision's early
# stops, the coding states of the sub-partition trials; CAVLC and CABAC, I, P
# and hierarchical B pictures, every decision in a B pyramid.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

FRAMES=8
# Diagonal pans with light noise: over a detailed fractal (fine detail and
# edges, where small partitions pay) and over a smooth blurred texture (where
# the 8x8 transform pays).
ffmpeg -v error -f lavfi -i "mandelbrot=s=320x240:maxiter=400:start_scale=0.05:outer=normalized_iteration_count" \
  -frames:v 1 -y fractal.png || exit 1
ffmpeg -v error -f lavfi -i "nullsrc=s=320x240,geq=lum='128+40*sin(X/23+3*sin(Y/41))+30*sin(Y/17+2*sin(X/29))':cb='128+30*sin(X/61+Y/90)':cr='128+30*cos(Y/47-X/80)',noise=alls=20:allf=u,gblur=sigma=1.5" \
  -frames:v 1 -y texture.png || exit 1
for still in fractal texture; do
  ffmpeg -v error -loop 1 -i $still.png -vf "crop=176:144:x='10+t*75':y='10+t*40',noise=alls=3:allf=t,format=yuv420p" \
    -r 30 -frames:v $FRAMES -f rawvideo -y $still.yuv || exit 1
done

# encode NAME SOURCE OPTIONS...: one single-view stream; checks both decoders.
encode() {
  local name=$1 src=$2; shift 2
  mkdir -p "$name"
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
     -p ProfileIDC=100 -p InputFile=../$src.yuv -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv \
     -p OutputFile=s.264 -p ReportFrameStats=1 -p IntraPeriod=0 -p NumberReferenceFrames=2 -p QPISlice=22 -p QPPSlice=22 -p QPBSlice=24 \
     "$@" >log.txt 2>&1) || { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; return; }
  local recon
  recon=$(ls "$name"/rec*.yuv | head -n 1)
  ffmpeg -v error -y -i "$name/s.264" -f rawvideo -pix_fmt yuv420p "$name/ff.yuv" || fail "$name: ffmpeg failed"
  cmp -s "$name/ff.yuv" "$recon" || fail "$name: ffmpeg output differs from the reconstruction"
  "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p InputFile="$name/s.264" -p OutputFileForTexture="$name/dec.yuv" \
    >"$name/dec.log" 2>&1 || fail "$name: quillplay failed"
  cmp -s "$(ls "$name"/dec*.yuv | head -n 1)" "$recon" || fail "$name: quillplay output differs from the reconstruction"
}

# column NAME COLUMN: the value of a column of the run's mode statistics.
column() {
  awk -F'|' -v c="$2" '/\| QP \|/ { for (i = 1; i <= NF; i++) { h = $i; gsub(/ /, "", h); if (h == c) k = i } }
                       { last = $0 } END { split(last, f, "|"); v = f[k]; gsub(/ /, "", v); print v + 0 }' "$1/log_mode.dat"
}
used() {  # NAME COLUMN...: every column counts at least one macroblock or block
  local name=$1 c; shift
  for c in "$@"; do [ "$(column "$name" "$c")" -gt 0 ] || fail "$name: statistics column $c counts nothing"; done
}
differs() { cmp -s "$1/s.264" "$2/s.264" && fail "$1 and $2 give the same stream"; }

no_sub=(-p PSliceSearch8x8=0 -p PSliceSearch8x4=0 -p PSliceSearch4x8=0 -p PSliceSearch4x4=0)
for entropy in 0 1; do
  encode "p8x8_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=0
  encode "no_p8x8_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=0 "${no_sub[@]}"
  differs "p8x8_$entropy" "no_p8x8_$entropy"
  used "p8x8_$entropy" P8 P8:4
  [ "$(column "no_p8x8_$entropy" P8)" -eq 0 ] || fail "no_p8x8_$entropy: P8x8 coded with every sub-partition off"
  # Every sub-partition alone is coded when it is the only one enabled.
  for sub in 8x4 4x8 4x4; do
    only=(-p PSliceSearch8x8=0 -p PSliceSearch8x4=0 -p PSliceSearch4x8=0 -p PSliceSearch4x4=0 -p PSliceSearch$sub=1)
    encode "only_${sub}_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=0 "${only[@]}"
  done
  used "only_8x4_$entropy" P8:5
  used "only_4x8_$entropy" P8:6
  used "only_4x4_$entropy" P8:7
  # The inter 8x8 transform: 16x16 and P8x8 macroblocks coded with it.
  encode "t4_$entropy" texture -p SymbolMode=$entropy -p Transform8x8Mode=0
  encode "t8_$entropy" texture -p SymbolMode=$entropy -p Transform8x8Mode=1
  differs "t8_$entropy" "t4_$entropy"
  used "t8_$entropy" 'P1*8*'
  # With the 8x8 transform only, P8x8 codes 8x8 sub-partitions with it and nothing takes the 4x4 transform.
  encode "t8only_$entropy" texture -p SymbolMode=$entropy -p Transform8x8Mode=2
  used "t8only_$entropy" 'P1*8*' 'P4*8*'
  for c in 'P1*4*' 'P4*4*' P8:5 P8:6 P8:7; do
    [ "$(column "t8only_$entropy" "$c")" -eq 0 ] || fail "t8only_$entropy: column $c counts a 4x4-transform block"
  done
done
# Chroma intra modes: all four are tried (the statistics count DC, horizontal,
# vertical and plane macroblocks); ChromaIntraDisable keeps DC only (in intra
# slices too unless IntraDisableInterOnly);
# FastCrIntraDecision picks one mode by cost before the candidates.
for entropy in 0 1; do
  encode "chroma_$entropy" texture -p SymbolMode=$entropy -p IntraPeriod=1
  used "chroma_$entropy" IC0 IC1 IC2 IC3
  encode "chroma_dc_$entropy" texture -p SymbolMode=$entropy -p IntraPeriod=1 -p ChromaIntraDisable=1
  differs "chroma_$entropy" "chroma_dc_$entropy"
  for c in IC1 IC2 IC3; do
    [ "$(column "chroma_dc_$entropy" $c)" -eq 0 ] || fail "chroma_dc_$entropy: column $c counts a chroma mode other than DC"
  done
  # IntraDisableInterOnly lifts the restriction in intra slices: all four modes again.
  encode "chroma_lifted_$entropy" texture -p SymbolMode=$entropy -p IntraPeriod=1 -p ChromaIntraDisable=1 \
    -p IntraDisableInterOnly=1
  differs "chroma_lifted_$entropy" "chroma_dc_$entropy"
  used "chroma_lifted_$entropy" IC1 IC2 IC3
  encode "chroma_fast_$entropy" texture -p SymbolMode=$entropy -p IntraPeriod=1 -p FastCrIntraDecision=1
  differs "chroma_$entropy" "chroma_fast_$entropy"
  used "chroma_fast_$entropy" IC1
done
# The low-complexity decision (RDOptimization 0) codes inter macroblocks: its
# P and B pictures cost well under half the bits of the IDR picture.
for entropy in 0 1; do
  for t8 in 0 1 2; do
    name=low_${entropy}_$t8
    encode "$name" fractal -p RDOptimization=0 -p SymbolMode=$entropy -p Transform8x8Mode=$t8 -p NumberBFrames=1 \
      -p NumberReferenceFrames=3
    awk -v n="$name" '/^[0-9]+\(IDR\)/ { idr = $2 } /^[0-9]+\( [PB] \)/ { k++; if (2 * $4 >= idr) big++ }
      END { if (!k || big) { print "FAIL: " n ": an inter picture is not markedly smaller than the IDR picture"; exit 1 } }' \
      "$name/log.txt" || failures=$((failures + 1))
  done
  used "low_${entropy}_1" P1 P8 B1
  differs "low_${entropy}_1" "low_${entropy}_0"
done
# The fast decision (RDOptimization 2, main profile): early skip after B
# direct and 16x16, and the selective intra test, each change the stream
# and the report counts the macroblocks they stopped early.
stops() {  # NAME WHICH: the count of early skips (1) or of macroblocks without intra trials (2)
  awk -v w="$2" -F'[:,]' '/Mode decision early stops/ { split($(w + 1), a, " "); print a[1] + 0 }' "$1/log.txt"
}
fast=(-p RDOptimization=2 -p ProfileIDC=77 -p Transform8x8Mode=0 -p NumberBFrames=1)
for entropy in 0 1; do
  encode "fast_$entropy" fractal -p SymbolMode=$entropy "${fast[@]}"
  encode "fast_es_$entropy" fractal -p SymbolMode=$entropy "${fast[@]}" -p EarlySkipEnable=1
  encode "fast_si_$entropy" fractal -p SymbolMode=$entropy "${fast[@]}" -p SelectiveIntraEnable=1
  differs "fast_es_$entropy" "fast_$entropy"
  differs "fast_si_$entropy" "fast_$entropy"
  [ "$(stops "fast_es_$entropy" 1)" -gt 0 ] || fail "fast_es_$entropy: no early skip counted"
  [ "$(stops "fast_si_$entropy" 2)" -gt 0 ] || fail "fast_si_$entropy: no macroblock without intra trials counted"
done
# The loss-aware decision (RDOptimization 3) with simulated decoders losing
# macroblocks: its stream differs from the plain RD decision's (which it
# equals without losses), and it codes more intra macroblocks in P and B
# pictures, which stop the spread of losses.
intra_mbs() { echo $(($(column "$1" PI4) + $(column "$1" PI16) + $(column "$1" PI8) + $(column "$1" BI4) + $(column "$1" BI16) + $(column "$1" BI8))); }
loss=(-p RDOptimization=3 -p DistortionEstimation=0 -p NumberOfDecoders=4 -p NumberBFrames=1)
for entropy in 0 1; do
  encode "rd_$entropy" fractal -p SymbolMode=$entropy -p NumberBFrames=1
  encode "loss0_$entropy" fractal -p SymbolMode=$entropy "${loss[@]}"
  encode "loss_$entropy" fractal -p SymbolMode=$entropy "${loss[@]}" -p LossRateA=20
  differs "loss_$entropy" "rd_$entropy"
  cmp -s "loss0_$entropy/s.264" "rd_$entropy/s.264" || fail "loss0_$entropy: without losses the stream differs from the RD decision's"
  [ "$(intra_mbs "loss_$entropy")" -gt "$(intra_mbs "rd_$entropy")" ] ||
    fail "loss_$entropy: no more intra macroblocks in inter pictures than without losses"
done
# With restricted references its P pictures and reference B pictures are
# decided in two runs, the first by the encoder's own distortion, the second
# by the expected one; with the picture-level decision each pass of a picture
# is decided against the simulated decoders. Without losses each decides as the
# RD decision with the same keys; with losses the streams differ from those.
rrf=(-p RestrictRefFrames=1 -p NumberReferenceFrames=3 -p RandomIntraMBRefresh=20 -p NumberBFrames=3 -p HierarchicalCoding=2)
rdp=(-p RDPictureDecision=1 -p RDPictureFrameQPPSlice=1 -p RDPictureFrameQPBSlice=1)
for keys in rrf rdp; do
  declare -n extra=$keys
  encode "rd_$keys" fractal -p SymbolMode=1 -p NumberBFrames=1 "${extra[@]}"
  encode "loss0_$keys" fractal -p SymbolMode=1 "${loss[@]}" "${extra[@]}"
  encode "loss_$keys" fractal -p SymbolMode=1 "${loss[@]}" -p LossRateA=20 "${extra[@]}"
  differs "loss_$keys" "rd_$keys"
  cmp -s "loss0_$keys/s.264" "rd_$keys/s.264" || fail "loss0_$keys: without losses the stream differs from the RD decision's"
  unset -n extra
done
# Lossless coding stays lossless with every decision: the reconstruction is the source.
for rdo in 0 1 3; do
  encode "lossless_rdo$rdo" fractal -p ProfileIDC=244 -p LosslessCoding=1 -p QPISlice=0 -p QPPSlice=0 -p QPBSlice=0 \
    -p RDOptimization=$rdo -p DistortionEstimation=0 -p LossRateA=10 -p NumberOfDecoders=2 -p SymbolMode=1 -p Transform8x8Mode=1
  cmp -s "$(ls "lossless_rdo$rdo"/rec*.yuv | head -n 1)" fractal.yuv || fail "lossless_rdo$rdo: the reconstruction differs from the source"
done
# Rate-distortion optimised quantisation, 4x4 and 8x8 blocks, CAVLC and CABAC.
for entropy in 0 1; do
  encode "rdoq_$entropy" texture -p SymbolMode=$entropy -p Transform8x8Mode=1 -p UseRDOQuant=1 -p NumberBFrames=1
  encode "nordoq_$entropy" texture -p SymbolMode=$entropy -p Transform8x8Mode=1 -p NumberBFrames=1
  differs "rdoq_$entropy" "nordoq_$entropy"
  grep -Eq 'RDOQ levels \(trial codings\) *: *[1-9][0-9]* lowered' "rdoq_$entropy/log.txt" ||
    fail "rdoq_$entropy: the search lowered no level"
  # Over several QPs, reusing the first trial's motion (P8x8 with both transform sizes) and its best mode.
  encode "rdoq_qp_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=1 -p UseRDOQuant=1 -p NumberBFrames=1 \
    -p RDOQ_QP_Num=5 -p RDOQ_CP_MV=1 -p RDOQ_CP_Mode=1 -p RDOQ_Fast=$entropy
  encode "rdoq_one_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=1 -p UseRDOQuant=1 -p NumberBFrames=1
  differs "rdoq_qp_$entropy" "rdoq_one_$entropy"
  grep -Eq 'RDOQ macroblocks at another QP *: *[1-9]' "rdoq_qp_$entropy/log.txt" ||
    fail "rdoq_qp_$entropy: no macroblock took another QP"
  # Adaptive rounding offsets, luma and chroma, per QP, with both decisions
  # (on the fractal, whose levels the offsets move within a few pictures).
  for rdo in 0 1; do
    encode "ar_${entropy}_$rdo" fractal -p SymbolMode=$entropy -p Transform8x8Mode=1 -p NumberBFrames=1 \
      -p RDOptimization=$rdo -p AdaptiveRounding=1 -p AdaptRndChroma=1 -p AdaptRoundingFixed=$rdo
    grep -Eq 'Adaptive-rounding updates *: *[1-9]' "ar_${entropy}_$rdo/log.txt" ||
      fail "ar_${entropy}_$rdo: no adaptive-rounding update"
  done
  encode "noar_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=1 -p NumberBFrames=1
  differs "ar_${entropy}_1" "noar_$entropy"
done
# Hierarchical B pictures with the 8x8 transform and spatial direct (direct_8x8_inference);
# a finer B quantiser than elsewhere, so that the B pictures code residual and not only skips.
encode b_t8 texture -p SymbolMode=1 -p Transform8x8Mode=1 -p NumberBFrames=3 -p HierarchicalCoding=2 -p DirectModeType=1 \
  -p NumberReferenceFrames=3 -p QPBSlice=18
used b_t8 'B1*8*'
# B_8x8 in hierarchical B pictures: direct 8x8 blocks and 8x8 sub-partitions,
# the small sub-partitions with the 4x4 transform, direct and 8x8 blocks with
# the 8x8 transform; with every B sub-partition off no B_8x8 is coded.
hier=(-p NumberBFrames=3 -p HierarchicalCoding=2 -p DirectModeType=1 -p NumberReferenceFrames=3)
no_bsub=(-p BSliceSearch8x8=0 -p BSliceSearch8x4=0 -p BSliceSearch4x8=0 -p BSliceSearch4x4=0)
for entropy in 0 1; do
  encode "b8x8_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=1 "${hier[@]}"
  encode "no_b8x8_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=1 "${hier[@]}" "${no_bsub[@]}"
  differs "b8x8_$entropy" "no_b8x8_$entropy"
  used "b8x8_$entropy" B8 B8:0 B8:4
  [ "$(column "no_b8x8_$entropy" B8)" -eq 0 ] || fail "no_b8x8_$entropy: B_8x8 coded with every sub-partition off"
  # Each small sub-partition alone (8x4, 4x8, 4x4; direct stays a candidate).
  for sub in 8x4 4x8 4x4; do
    encode "b8only_${sub}_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=0 "${hier[@]}" "${no_bsub[@]}" \
      -p BSliceSearch$sub=1
  done
  used "b8only_8x4_$entropy" B8:5
  used "b8only_4x8_$entropy" B8:6
  used "b8only_4x4_$entropy" B8:7
  encode "b8t8_$entropy" fractal -p SymbolMode=$entropy -p Transform8x8Mode=2 "${hier[@]}"
  used "b8t8_$entropy" 'B4*8*' 'B80*8*'
done
# Every decision (RDOptimization 0 to 3) with CAVLC and CABAC in a B pyramid:
# lossy with the 8x8 transform and lossless, each stream exact in both
# decoders (the fast decision is for the main profile: no 8x8 transform, no
# lossless coding).
pyramid=(-p NumberBFrames=3 -p HierarchicalCoding=2 -p NumberReferenceFrames=3)
for rdo in 0 1 2 3; do
  for entropy in 0 1; do
    opts=(-p RDOptimization=$rdo -p SymbolMode=$entropy "${pyramid[@]}" -p DistortionEstimation=0 -p NumberOfDecoders=2)
    [ $rdo -eq 3 ] && opts+=(-p LossRateA=10)
    if [ $rdo -eq 2 ]; then
      encode "pyramid_${rdo}_$entropy" fractal "${opts[@]}" -p ProfileIDC=77 -p Transform8x8Mode=0
      continue
    fi
    encode "pyramid_${rdo}_$entropy" fractal "${opts[@]}" -p Transform8x8Mode=1
    encode "pyramid_lossless_${rdo}_$entropy" fractal "${opts[@]}" -p Transform8x8Mode=1 -p ProfileIDC=244 \
      -p LosslessCoding=1 -p QPISlice=0 -p QPPSlice=0 -p QPBSlice=0
    cmp -s "$(ls "pyramid_lossless_${rdo}_$entropy"/rec*.yuv | head -n 1)" fractal.yuv ||
      fail "pyramid_lossless_${rdo}_$entropy: the reconstruction differs from the source"
  done
done
# The sub-partition trials of the RD decisions with CABAC: the coding state
# each later candidate of a block is measured from (SubMBCodingState 0: the
# previous trial's, 1: the macroblock start's, 2: the block start's) gives its
# own stream, and the report counts the trial codings and the restores.
trials() {  # NAME: "codings block-restores start-restores" of the report
  sed -n 's/.*Sub-partition trials (8x8 blocks) *: *\([0-9]*\) codings; state restores: \([0-9]*\) from the block start, \([0-9]*\) from.*/\1 \2 \3/p' "$1/log.txt"
}
for state in 0 1; do
  encode "substate_$state" fractal -p SymbolMode=1 -p Transform8x8Mode=1 "${hier[@]}" -p SubMBCodingState=$state
  differs "substate_$state" b8x8_1
done
differs substate_0 substate_1
read -r n0 b0 s0 <<<"$(trials substate_0)"
read -r n1 b1 s1 <<<"$(trials substate_1)"
[ "${n0:-0}" -gt 0 ] && [ "${b0:-1}" -eq 0 ] && [ "${s0:-1}" -eq 0 ] ||
  fail "substate_0: expected trial codings without restores, report says '${n0:-} ${b0:-} ${s0:-}'"
[ "${n1:-0}" -gt 0 ] && [ "${b1:-1}" -eq 0 ] && [ "${s1:-0}" -gt 0 ] ||
  fail "substate_1: expected restores from the macroblock start only, report says '${n1:-} ${b1:-} ${s1:-}'"
exit $((failures > 0))
