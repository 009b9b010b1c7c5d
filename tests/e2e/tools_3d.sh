#!/usr/bin/env bash
# 3D coding tools in use: each tool is switched on alone (and all together) on
# three views of texture plus depth (3D-AVC texture and depth at profile 139,
# depth coded before texture in views 1 and 2). For every run the encoder's
# report must count the tool's use above 0, the stream must differ from the
# run without the tool, and quillplay must decode every layer and view to the
# encoder's reconstruction byte for byte. Two scenes: the sample scene of
# quill-scene, and (with ffmpeg) a scene of moving test-pattern texture with
# brightness steps between the views and noisy depth with moving edges.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir sample && (cd sample && "$QUILLSCENE" --views 3 --frames $FRAMES --out . >/dev/null) ||
  { echo "quill-scene failed"; exit 1; }
scenes=(sample)
"$QUILL_SOURCE_DIR/scripts/make-3d-scene.sh" "$QUILLSCENE" own $FRAMES
case $? in
  0) scenes+=(own) ;;
  77) echo "ffmpeg not found; sample scene only" ;;
  *) echo "the second scene could not be made"; exit 1 ;;
esac

base=(-p "FramesToBeEncoded=$FRAMES" -p ReconFile1=rec_texture.yuv -p OutputFile=stream.264 -p ProfileIDC=139
      -p CompatibilityCategory=1 -p 3DVCodingOrder=T0D0D1T1D2T2 -p IntraPeriod=0
      -depp "FramesToBeEncoded=$FRAMES" -depp ReconFile1=rec_depth.yuv -depp ProfileIDC=139)

# encode DIR OPTIONS...: codes the scene of DIR into DIR/stream.264.
encode() {
  local dir=$1
  shift
  (cd "$dir" && "$QUILLPACK" -d encoder_texture.cfg -depd encoder_depth.cfg "${base[@]}" "$@" >enc.log 2>&1)
}

for scene in "${scenes[@]}"; do
  mkdir "$scene/off" && cp "$scene"/*.yuv "$scene"/*.cfg "$scene"/*.txt "$scene/off/" || exit 1
  encode "$scene/off" || fail "$scene: encoder exit $? without tools"
done

# decodes_exactly DIR: quillplay decodes DIR/stream.264 to the six
# reconstruction files, byte for byte.
decodes_exactly() {
  local dir=$1 rec dec
  (cd "$dir" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec_texture.yuv \
      -p OutputFileForDepth=dec_depth.yuv -i stream.264 -mpr 1 >dec.log 2>&1) ||
    { fail "$dir: decoder exit $?"; tail -n 3 "$dir/dec.log"; return; }
  [ "$(cd "$dir" && ls rec_*.yuv | wc -l)" -eq 6 ] || fail "$dir: not six reconstruction files"
  for rec in "$dir"/rec_*.yuv; do
    dec=$dir/dec_${rec#"$dir"/rec_}
    cmp -s "$rec" "$dec" || fail "$dir: $(basename "$dec") differs from $(basename "$rec")"
  done
}

# tool NAME "REPORT LABEL" OPTIONS...: the run of every scene with OPTIONS
# (of the scenes named in ONLY, when it is set).
tool() {
  local name=$1 label=$2 scene dir rec dec used
  shift 2
  for scene in "${scenes[@]}"; do
    [ -n "${ONLY:-}" ] && [ "$ONLY" != "$scene" ] && continue
    dir=$scene/$name
    mkdir "$dir" && cp "$scene"/*.yuv "$scene"/*.cfg "$scene"/*.txt "$dir/" || exit 1
    encode "$dir" "$@" || { fail "$dir: encoder exit $?"; tail -n 3 "$dir/enc.log"; continue; }
    cmp -s "$dir/stream.264" "$scene/off/stream.264" && fail "$dir: stream equals the run without the tool"
    # The first number after each label (labels separated by "|"), summed
    # over both layers' reports.
    local IFS_saved=$IFS one
    IFS='|'
    for one in $label; do
      IFS=$IFS_saved
      used=$(grep -E "^ $one +:" "$dir/enc.log" | sed -E 's/^[^:]*: *([0-9]+).*/\1/' | awk '{s += $1} END {print s + 0}')
      [ "$used" -gt 0 ] || fail "$dir: report shows no use of the tool (\"$one\": $used)"
    done
    IFS=$IFS_saved
    decodes_exactly "$dir"
  done
}

shp() { echo -p SliceHeaderPred=1 -p "PredSliceHeaderSrc=$1" -p "PredRefListsSrc=$2" -p "PredWeightTableSrc=$3" \
  -p "PredDecRefPicMarkingSrc=$4"; }
wp=(-p WeightedPrediction=1 -depp WeightedPrediction=1)
cabac=(-p SymbolMode=1 -depp SymbolMode=1)
# Slice-header prediction from each source: the previous view, the other
# component of the same view, the base view; with weight tables and CABAC.
tool shp_previous_view "Slices with predicted headers" $(shp 1 1 1 1) "${wp[@]}"
tool shp_other_component "Slices with predicted headers" $(shp 2 2 2 2) "${wp[@]}" "${cabac[@]}"
tool shp_base_view "Slices with predicted headers" $(shp 3 3 3 3) -p NumberBFrames=1 -p NumberReferenceFrames=2 \
  -depp NumberBFrames=1 -depp NumberReferenceFrames=2
# Luminance compensation of later texture views, CAVLC and CABAC (with the
# 8x8 transform allowed, whose flag an ALC macroblock always carries in CABAC).
tool alc_cavlc "Luminance-compensated macroblocks" -p AdaptiveLuminanceCompensation=1
tool alc_cabac "Luminance-compensated macroblocks" -p AdaptiveLuminanceCompensation=1 "${cabac[@]}" \
  -p Transform8x8Mode=1
# With depth-based prediction a compensated P skip refers to the compensation
# reference (CABAC carries its ALCskip_flag); a wider compensation window.
tool alc_skip "Luminance-compensated macroblocks" -p AdaptiveLuminanceCompensation=1 -p DepthBasedMVP=1 \
  "${cabac[@]}" -p AlcSearchRangeX=8 -p AlcSearchRangeY=8
# Each compensated mode is used in some run of each scene.
for scene in "${scenes[@]}"; do
  for kind in skip 16x16 16x8 8x16 8x8; do
    used=$(cat "$scene"/alc_*/enc.log | grep "Luminance-compensated" | sed -E "s/.*[( ]$kind ([0-9]+).*/\1/" |
      awk '{s += $1} END {print s + 0}')
    [ "$used" -gt 0 ] || fail "$scene: no luminance-compensated $kind macroblock"
  done
done
# The view-synthesis flags: CABAC 3D-AVC texture slices whose lists hold a
# texture picture of another view at the same instant carry mb_vsskip_flag
# (and B_Direct_16x16 macroblocks mb_direct_type_flag); the MVC form of the
# texture views (profile 128, CompatibilityCategory 0) carries neither.
for form in avc3d mvc; do
  dir=sample/vsp_flags_$form
  mkdir "$dir" && cp sample/*.yuv sample/*.cfg sample/*.txt "$dir/" || exit 1
  extra=()
  [ $form = mvc ] && extra=(-p ProfileIDC=128 -p CompatibilityCategory=0)
  encode "$dir" "${cabac[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=2 -p TraceFile=trace.txt "${extra[@]}" ||
    { fail "$dir: encoder exit $?"; continue; }
  for element in mb_vsskip_flag mb_direct_type_flag; do
    n=$(grep -c "$element" "$dir/trace.txt")
    if [ $form = avc3d ]; then
      [ "$n" -gt 0 ] || fail "$dir: no $element written"
    else
      [ "$n" -eq 0 ] || fail "$dir: $n $element written in the MVC form"
    fi
  done
  decodes_exactly "$dir"
done
# Depth-based motion-vector prediction of texture views 1 and 2: P pictures in
# CAVLC, and B pictures in CABAC with direct motion on 4x4 blocks (its
# stillness test of co-located blocks is then in play).
bframes=(-p NumberBFrames=1 -p NumberReferenceFrames=2 -depp NumberBFrames=1 -depp NumberReferenceFrames=2)
tool dmvp_p "Depth-based predicted macroblocks" -p DepthBasedMVP=1
tool dmvp_b "Depth-based predicted macroblocks" -p DepthBasedMVP=1 "${bframes[@]}" "${cabac[@]}" \
  -p DirectInferenceFlag=0 -p DirectModeType=1
# The view-synthesis distortion in the depth layer's decisions, with its
# default weights, and with other weights and a camera set-up of its own.
tool vsrdo "View-synthesis RD macroblocks" -depp ViewSynRDO=1
tool vsrdo_weights "View-synthesis RD macroblocks" -depp ViewSynRDO=1 -depp VSDWeight=1 -depp SSEWeight=3 \
  -depp "ViewSynCfg=[LCR;0.3]" "${cabac[@]}" -depp Transform8x8Mode=1
# A set-up with spaces travels in double quotes; unquoted, the reader keeps
# only its first word, which is refused below.
tool vsrdo_quoted "View-synthesis RD macroblocks" -depp ViewSynRDO=1 -depp 'ViewSynCfg="[L R; 0.3 0.6]"'
cmp -s sample/vsrdo_quoted/stream.264 sample/vsrdo/stream.264 && fail "vsrdo_quoted: the quoted set-up had no effect"
# Joint view filter of depth: the pre-filter with a fixed and the measured
# threshold, the in-loop filter with a fixed and the QP-chosen one.
jvf_pre=(-depp ProcessInput=1)
tool prejvf_fixed "Joint view pre-filter" "${jvf_pre[@]}" -depp PreJVFMode=1 -depp ThresholdForPreJVF=200
# The measured threshold is below the sample scene's depth steps, so only the
# noisy depth of the second scene shows it.
ONLY=own tool prejvf_measured "Joint view pre-filter" "${jvf_pre[@]}" -depp PreJVFMode=2
tool inloopjvf_fixed "In-loop joint view filter" -depp InLoopJVF=1 -depp ThresholdForInLoopJVF=200
tool inloopjvf_qp "In-loop joint view filter" -depp InLoopJVF=2 -depp QPISlice=46 -depp QPPSlice=46

# Nonlinear depth representation through a model of four points.
tool nonlinear_depth "Nonlinear depth mapped pictures" -depp NonlinearDepth=1 -depp "NonlinearDepthModel=10;20;10"
# Inside-view motion prediction of depth: in the default coding order only
# view 0 has its texture coded before its depth; with texture first in every
# view, B pictures, CABAC and the 8x8 transform.
tool ivmp "Inside-view predicted macroblocks" -depp IVMP=1
tool ivmp_b "Inside-view predicted macroblocks" -depp IVMP=1 -p 3DVCodingOrder=T0D0T1D1T2D2 "${bframes[@]}" \
  "${cabac[@]}" -p Transform8x8Mode=1 -depp Transform8x8Mode=1
# Depth intra skip: in CAVLC only I slices carry mb_disp_flag; with CABAC
# also P and B slices, and with constrained intra prediction.
tool disp "Depth intra skip macroblocks" -depp DISP=1
tool disp_b "Depth intra skip macroblocks" -depp DISP=1 "${bframes[@]}" "${cabac[@]}"
tool disp_constrained "Depth intra skip macroblocks" -depp DISP=1 -depp UseConstrainedIntraPred=1 "${cabac[@]}"
# Depth intra skip takes the Intra_16x16 direction that its neighbours imply,
# and is not coded where Intra16x16ParDisable leaves that direction out. On
# depth whose columns each hold one value the direction is vertical or
# horizontal in every macroblock but the first of a picture (DC there): many
# depth intra skips without the restriction, at most one per depth picture
# with it.
intra_skips() { grep -E "^ Depth intra skip macroblocks +:" "$1/enc.log" | sed -E 's/^[^:]*: *([0-9]+).*/\1/' | awk '{s += $1} END {print s + 0}'; }
if command -v ffmpeg >/dev/null 2>&1; then
  for par in 0 1; do
    dir=sample/disp_columns_$par
    mkdir "$dir" && cp sample/*.yuv sample/*.cfg sample/*.txt "$dir/" || exit 1
    for v in 0 1 2; do
      ffmpeg -v error -y -f lavfi -i "nullsrc=s=176x144,geq=lum='mod(7*X,256)':cb=128:cr=128,format=yuv420p" \
        -frames:v $FRAMES -f rawvideo "$dir/depth_v$v.yuv" || exit 1
    done
    encode "$dir" -depp DISP=1 -depp Intra16x16ParDisable=$par "${cabac[@]}" ||
      { fail "$dir: encoder exit $?"; tail -n 3 "$dir/enc.log"; continue; }
    decodes_exactly "$dir"
  done
  [ "$(intra_skips sample/disp_columns_0)" -gt $((3 * FRAMES)) ] ||
    fail "disp_columns_0: only $(intra_skips sample/disp_columns_0) depth intra skip macroblocks"
  [ "$(intra_skips sample/disp_columns_1)" -le $((3 * FRAMES)) ] ||
    fail "disp_columns_1: $(intra_skips sample/disp_columns_1) depth intra skip macroblocks with directions that Intra16x16ParDisable leaves out"
fi
# Depth edge DC prediction (CABAC only) of intra 16x16, 4x4 and 8x8 blocks.
tool psip "Depth edge DC predicted blocks" -depp PSIP=1 "${cabac[@]}"
tool psip_8x8_b "Depth edge DC predicted blocks" -depp PSIP=1 "${cabac[@]}" "${bframes[@]}" -depp Transform8x8Mode=1
# Everything at once.
tool all_tools "Luminance-compensated macroblocks|Slices with predicted headers|Joint view pre-filter|In-loop joint view filter|Nonlinear depth mapped pictures|Depth-based predicted macroblocks|View-synthesis RD macroblocks|Inside-view predicted macroblocks|Depth intra skip macroblocks|Depth edge DC predicted blocks" $(shp 2 2 2 2) -p AdaptiveLuminanceCompensation=1 -p DepthBasedMVP=1 -depp ViewSynRDO=1 "${jvf_pre[@]}" \
  -depp PreJVFMode=2 -depp InLoopJVF=1 -depp ThresholdForInLoopJVF=200 -depp NonlinearDepth=1 \
  -depp "NonlinearDepthModel=10;20;10" -depp IVMP=1 -depp DISP=1 -depp PSIP=1 -depp SymbolMode=1

# Half-size depth: copies of the scenes with 160x128 texture and 80x64 depth,
# whose depth macroblocks inherit the motion of four texture macroblocks with
# halved vectors.
half_size=(-p SourceWidth=160 -p SourceHeight=128 -p OutputWidth=160 -p OutputHeight=128 -p OriginalWidth=160
           -p OriginalHeight=128 -depp SourceWidth=80 -depp SourceHeight=64 -depp OutputWidth=80 -depp OutputHeight=64
           -p 3DVCodingOrder=T0D0T1D1T2D2)
halved=()
if command -v ffmpeg >/dev/null 2>&1; then
  for scene in "${scenes[@]}"; do
    mkdir -p "${scene}_half/off" && cp "$scene"/*.cfg "$scene"/*.txt "${scene}_half/" || exit 1
    for k in 0 1 2; do
      ffmpeg -loglevel error -f rawvideo -pix_fmt yuv420p -s 176x144 -i "$scene/texture_v$k.yuv" -vf crop=160:128:0:0 \
        -f rawvideo -y "${scene}_half/texture_v$k.yuv" &&
        ffmpeg -loglevel error -f rawvideo -pix_fmt yuv420p -s 176x144 -i "$scene/depth_v$k.yuv" \
          -vf crop=160:128:0:0,scale=80:64 -f rawvideo -pix_fmt yuv420p -y "${scene}_half/depth_v$k.yuv" ||
        { fail "$scene: the half-size copy could not be made"; continue 2; }
    done
    cp "${scene}_half"/* "${scene}_half/off/" 2>/dev/null
    encode "${scene}_half/off" "${half_size[@]}" || { fail "${scene}_half: encoder exit $? without tools"; continue; }
    halved+=("${scene}_half")
  done
fi
scenes_saved=("${scenes[@]}")
scenes=("${halved[@]}")
if [ ${#scenes[@]} -gt 0 ]; then
  tool ivmp_half "Inside-view predicted macroblocks" "${half_size[@]}" -depp IVMP=1
  ONLY=sample_half tool ivmp_half_b "Inside-view predicted macroblocks" "${half_size[@]}" -depp IVMP=1 "${bframes[@]}" "${cabac[@]}"
fi
scenes=("${scenes_saved[@]}")

# Depth-range weighting, on copies of the scenes whose depth views 1 and 2
# have depth ranges of their own (their samples mapped into them): inter-view
# references of depth are weighted by the ratio of the ranges.
ranged=()
for scene in "${scenes[@]}"; do
  "$QUILL_SOURCE_DIR/scripts/depth-ranges-scene.sh" "$scene" "${scene}_ranges/off"
  case $? in
    0) ranged+=("${scene}_ranges") ;;
    77) echo "ffmpeg not found; no depth-range weighting run" ;;
    *) fail "$scene: the scene with depth ranges could not be made" ;;
  esac
done
for scene in "${ranged[@]}"; do
  cp "$scene"/off/*.yuv "$scene"/off/*.cfg "$scene"/off/*.txt "$scene/" || exit 1
  encode "$scene/off" || fail "$scene: encoder exit $? without tools"
done
scenes_saved=("${scenes[@]}")
scenes=("${ranged[@]}")
if [ ${#scenes[@]} -gt 0 ]; then
  tool depth_range_wp "Depth-range weighted slices" -depp DepthRangeBasedWP=1 -depp WPMethod=2
  tool depth_range_wp_b "Depth-range weighted slices" -depp DepthRangeBasedWP=1 -depp WPMethod=2 \
    -p NumberBFrames=1 -p NumberReferenceFrames=2 "${cabac[@]}"
fi
scenes=("${scenes_saved[@]}")

# Values that would have no effect are refused with code 500, naming the key.
refused() {
  local name=$1 key=$2 dir=sample/$1
  shift 2
  mkdir "$dir" && cp sample/*.yuv sample/*.cfg sample/*.txt "$dir/" || exit 1
  encode "$dir" "$@"
  local rc=$? want=${REFUSED_STATUS:-244}
  [ "$rc" -eq "$want" ] || fail "$name: encoder exit $rc, expected $want"
  grep -q "$key" "$dir/enc.log" || fail "$name: no refusal message naming $key"
}
refused texture_prejvf PreJVFMode -p PreJVFMode=1 -p ProcessInput=1
refused texture_inloopjvf InLoopJVF -p InLoopJVF=1 -p ThresholdForInLoopJVF=20
refused shp_depth138 SliceHeaderPred $(shp 2 2 2 2) -depp ProfileIDC=138
refused alc_texture138 AdaptiveLuminanceCompensation -p AdaptiveLuminanceCompensation=1 -p ProfileIDC=138
refused alc_depth AdaptiveLuminanceCompensation -depp AdaptiveLuminanceCompensation=1
refused nonlinear_no_model NonlinearDepth -depp NonlinearDepth=1
# Depth-based prediction with the texture of a view coded before its depth.
refused dmvp_texture_first DepthBasedMVP -p DepthBasedMVP=1 -p 3DVCodingOrder=T0D0T1D1T2D2
refused ivmp_depth138 IVMP -depp IVMP=1 -depp ProfileIDC=138
refused psip_cavlc PSIP -depp PSIP=1
refused psip_constrained PSIP -depp PSIP=1 -depp SymbolMode=1 -depp UseConstrainedIntraPred=1
refused disp_low_complexity DISP -depp DISP=1 -depp RDOptimization=0
# Every access unit begins with the base view's texture: an order that puts a depth first is refused.
refused base_depth_first 3DVCodingOrder -depp IVMP=1 -p 3DVCodingOrder=D0T0D1T1D2T2
refused vsrdo_no_weight ViewSynRDO -depp ViewSynRDO=1 -depp VSDWeight=0 -depp SSEWeight=0
# A text with a space and without its double quotes is two values: the
# configuration reader refuses it (code 300, which the shell sees as 44).
REFUSED_STATUS=44 refused vsrdo_cut_setup ViewSynCfg -depp ViewSynRDO=1 -depp "ViewSynCfg=[LR;0.3 0.5]"
refused depth_range_wp_texture DepthRangeBasedWP -p DepthRangeBasedWP=1 -p WPMethod=2
refused depth_range_wp_depth138 DepthRangeBasedWP -depp DepthRangeBasedWP=1 -depp WPMethod=2 -depp ProfileIDC=138

# Decisions without the candidate of a tool (inside-view inheritance and
# depth intra skip in the loss-aware decision, inheritance in the
# low-complexity one; the fast decision is refused at profile 139) still write its flags, all 0: the stream changes, a
# warning names the key, no macroblock uses the tool, and the stream decodes.
flags_only() {
  local name=$1 key=$2 label=$3 decision=$4 dir=sample/$1 off=sample/off_rdo$4
  shift 4
  local estimate=()
  [ "$decision" = 3 ] && estimate=(-depp DistortionEstimation=0)
  if [ ! -d "$off" ]; then
    mkdir "$off" && cp sample/*.yuv sample/*.cfg sample/*.txt "$off/" || exit 1
    encode "$off" -depp RDOptimization="$decision" "${estimate[@]}" ||
      { fail "$off: encoder exit $?"; return; }
  fi
  mkdir "$dir" && cp sample/*.yuv sample/*.cfg sample/*.txt "$dir/" || exit 1
  encode "$dir" -depp RDOptimization="$decision" "${estimate[@]}" "$@" ||
    { fail "$dir: encoder exit $?"; tail -n 3 "$dir/enc.log"; return; }
  cmp -s "$dir/stream.264" "$off/stream.264" && fail "$dir: stream equals the run without $key"
  grep -q "Warning: $key" "$dir/enc.log" || fail "$dir: no warning naming $key"
  local used
  used=$(grep -E "^ $label +:" "$dir/enc.log" | sed -E 's/^[^:]*: *([0-9]+).*/\1/' | awk '{s += $1} END {print s + 0}')
  [ "$used" -eq 0 ] || fail "$dir: $used macroblocks counted for $key without its candidate"
  decodes_exactly "$dir"
}
flags_only ivmp_low_complexity IVMP "Inside-view predicted macroblocks" 0 -depp IVMP=1
flags_only ivmp_loss_aware IVMP "Inside-view predicted macroblocks" 3 -depp IVMP=1
flags_only disp_loss_aware DISP "Depth intra skip macroblocks" 3 -depp DISP=1

[ "$failures" -eq 0 ] && echo "3D tools ok"
[ "$failures" -eq 0 ]
