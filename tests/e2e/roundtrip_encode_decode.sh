#!/usr/bin/env bash
# Round trip: quillpack encodes a small generated scene, quillplay decodes the
# stream, and every decoded file (per layer and view) must equal the encoder's
# reconstruction of that layer and view byte for byte; no file may be missing
# on either side. The matrix covers one view, two texture views (MVC), two and
# three views of texture plus depth, CAVLC and CABAC, intra-only and IPPP, a
# spread of QPs and the 8x8 transform, with a few runs of two references, B
# pictures and the 3D-AVC unit header on non-base texture views, and the
# in-loop joint view filter of depth.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for views in 1 2 3; do
  mkdir "scene$views" && (cd "scene$views" && "$QUILLSCENE" --views $views --frames $FRAMES --out . >/dev/null) ||
    { echo "quill-scene failed for $views views"; exit 1; }
done
# Three views whose depth views 1 and 2 code 2 QP above view 0, and a longer
# three-view scene for B pictures in a small picture buffer.
cp -r scene3 scene3_qp_offset && sed -i 's/^QPOffset 0/QPOffset 2/' scene3_qp_offset/views_depth.cfg || exit 1
mkdir scene3_long && (cd scene3_long && "$QUILLSCENE" --views 3 --frames 13 --out . >/dev/null) ||
  { echo "quill-scene failed for the long scene"; exit 1; }

# run NAME SCENE LAYERS EXPECTED_FILES ENCODER_OPTIONS...
#   LAYERS: "texture" (no depth configuration) or "both".
#   EXPECTED_FILES: how many reconstruction files the run must produce.
# Options given with -p go to the texture layer; with LAYERS "both" each -p
# setting is repeated for the depth layer (-depp), so both layers code alike.
run() {
  local name=$1 scene=$2 layers=$3 expected=$4
  shift 4
  local opts=("$@") depth_cfg=() depth_opts=() i
  if [ "$layers" = both ]; then
    # -depd is only recognised as the third word, right behind the -d pair.
    depth_cfg=(-depd encoder_depth.cfg)
    depth_opts=(-depp "FramesToBeEncoded=$FRAMES" -depp ReconFile1=rec_depth.yuv)
    for ((i = 0; i < ${#opts[@]}; i++)); do
      [ "${opts[i]}" = -p ] && depth_opts+=(-depp "${opts[i + 1]}")
    done
  fi
  mkdir "$name" && cp "$scene"/* "$name"/ || exit 1
  (cd "$name" && "$QUILLPACK" -d encoder_texture.cfg "${depth_cfg[@]}" -p "FramesToBeEncoded=$FRAMES" -p ReconFile1=rec_texture.yuv \
      -p OutputFile=stream.264 "${opts[@]}" "${depth_opts[@]}" >enc.log 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/enc.log"; return; }
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec_texture.yuv \
      -p OutputFileForDepth=dec_depth.yuv -i stream.264 -mpr 1 >dec.log 2>&1) ||
    { fail "$name: decoder exit $?"; tail -n 5 "$name/dec.log"; return; }
  local recs decs rec dec count=0
  recs=$(cd "$name" && ls rec_*.yuv 2>/dev/null)
  decs=$(cd "$name" && ls dec_*.yuv 2>/dev/null)
  [ "$(echo "$recs" | sed 's/^rec_//')" = "$(echo "$decs" | sed 's/^dec_//')" ] ||
    fail "$name: reconstruction files [$(echo $recs)] and decoded files [$(echo $decs)] differ"
  for rec in $recs; do
    count=$((count + 1))
    dec=dec_${rec#rec_}
    # Every layer and view holds all frames (176x144 4:2:0).
    [ "$(stat -c %s "$name/$rec")" -eq $((FRAMES * 38016)) ] ||
      { fail "$name: $rec holds $(stat -c %s "$name/$rec") bytes, expected $FRAMES frames"; continue; }
    [ -f "$name/$dec" ] || continue
    cmp -s "$name/$rec" "$name/$dec" ||
      fail "$name: $dec differs from $rec ($(cmp "$name/$rec" "$name/$dec" 2>&1 | head -n 1))"
  done
  [ "$count" -eq "$expected" ] || fail "$name: $count reconstruction files, expected $expected"
}

single=(-p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100)
mvc=(-p 3DVCoding=0 -p ProfileIDC=118)
intra=(-p IntraPeriod=1)
ippp=(-p IntraPeriod=0)
cabac=(-p SymbolMode=1)
qp() { echo -p "QPISlice=$1" -p "QPPSlice=$1"; }

# One view, texture only.
run one_intra_cavlc scene1 texture 1 "${single[@]}" "${intra[@]}"
run one_ippp_cavlc scene1 texture 1 "${single[@]}" "${ippp[@]}"
run one_ippp_cabac scene1 texture 1 "${single[@]}" "${ippp[@]}" "${cabac[@]}"
run one_intra_cabac_qp12 scene1 texture 1 "${single[@]}" "${intra[@]}" "${cabac[@]}" $(qp 12)
run one_ippp_cavlc_qp40 scene1 texture 1 "${single[@]}" "${ippp[@]}" $(qp 40)
run one_ippp_cabac_8x8 scene1 texture 1 "${single[@]}" "${ippp[@]}" "${cabac[@]}" -p Transform8x8Mode=1
run one_intra_cavlc_8x8 scene1 texture 1 "${single[@]}" "${intra[@]}" -p Transform8x8Mode=1 $(qp 30)
# Every slice filtered within itself only (disable_deblocking_filter_idc 2 in
# all slices): each slice is deblocked on its own, in P and B pictures.
within_slices=(-p SliceMode=1 -p SliceArgument=17 -p DFParametersFlag=1)
for t in I P B; do within_slices+=(-p DFDisableRef${t}Slice=2 -p DFDisableNRef${t}Slice=2); done
run one_ipbp_cabac_deblock_within_slices scene1 texture 1 "${single[@]}" "${ippp[@]}" "${cabac[@]}" \
  -p NumberBFrames=1 -p NumberReferenceFrames=2 "${within_slices[@]}"
# The levels above 5.1 are known to both programs.
run one_ippp_level62 scene1 texture 1 "${single[@]}" "${ippp[@]}" -p LevelIDC=62

# Two texture views (MVC).
run mvc_intra_cavlc scene2 texture 2 "${mvc[@]}" "${intra[@]}"
run mvc_ippp_cavlc scene2 texture 2 "${mvc[@]}" "${ippp[@]}"
run mvc_ippp_cabac scene2 texture 2 "${mvc[@]}" "${ippp[@]}" "${cabac[@]}" $(qp 32)
run mvc_ippp_cabac_8x8 scene2 texture 2 "${mvc[@]}" "${ippp[@]}" "${cabac[@]}" -p Transform8x8Mode=1
run mvc_ippp_cavlc_refs2 scene2 texture 2 "${mvc[@]}" "${ippp[@]}" -p NumberReferenceFrames=2
# Intra-only coding codes every view of every access unit as an IDR picture.
run mvc_intra_profile scene2 texture 2 "${mvc[@]}" -p IntraProfile=1 -p IDRPeriod=1 -p IntraPeriod=1
[ "$(grep -cE '^[0-9]{5}\(IDR\)' mvc_intra_profile/enc.log)" -eq $((2 * FRAMES)) ] ||
  fail "mvc_intra_profile: not every view component is an IDR picture"

# Two and three views of texture plus depth, the scene's own configurations.
run td2_scene scene2 both 4
run td2_intra_cavlc scene2 both 4 "${intra[@]}"
run td2_ippp_cabac scene2 both 4 "${ippp[@]}" "${cabac[@]}"
run td2_intra_cabac_qp16 scene2 both 4 "${intra[@]}" "${cabac[@]}" $(qp 16)
run td2_ippp_cavlc_qp36 scene2 both 4 "${ippp[@]}" $(qp 36)
run td2_ippp_cabac_8x8 scene2 both 4 "${ippp[@]}" "${cabac[@]}" -p Transform8x8Mode=1
# Two references, B pictures, and non-base texture units with the 3D-AVC header.
run td2_ippp_cabac_refs2 scene2 both 4 "${ippp[@]}" "${cabac[@]}" -p NumberReferenceFrames=2
run td2_ipbp_cavlc scene2 both 4 "${ippp[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=2
# B pictures of texture plus depth with direct, single-list and bi-predicted
# candidates in every view: spatial direct under CABAC, two B pictures with the
# 3D-AVC unit header, and three views with the 8x8 transform.
run td2_ipbp_cabac_spatial scene2 both 4 "${ippp[@]}" "${cabac[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1
run td2_ibbp_3davc_spatial scene2 both 4 "${ippp[@]}" -p NumberBFrames=2 -p NumberReferenceFrames=3 -p DirectModeType=1 -p CompatibilityCategory=1 -p ProfileIDC=138
run td3_ipbp_cabac_8x8 scene3 both 6 "${ippp[@]}" "${cabac[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=2 -p Transform8x8Mode=1
run td2_3davc_headers scene2 both 4 "${ippp[@]}" -p CompatibilityCategory=1 -p ProfileIDC=138
# In-loop joint view filter of the depth views. Profile 139 signals the filter
# (inloop_jvf_idc) and both programs filter: with a fixed threshold, and with
# the QP-chosen threshold at QP 44. Profile 138 cannot signal it, so neither
# program may filter there.
jvf139=(-depp ProfileIDC=139)
run td2_jvf_threshold20 scene2 both 4 "${ippp[@]}" "${jvf139[@]}" -depp InLoopJVF=1 -depp ThresholdForInLoopJVF=20
run td2_jvf_qp44_cabac scene2 both 4 "${ippp[@]}" "${cabac[@]}" $(qp 44) "${jvf139[@]}" -depp InLoopJVF=2
run td2_jvf_profile138 scene2 both 4 "${ippp[@]}" -depp InLoopJVF=1 -depp ThresholdForInLoopJVF=20
# The filter threshold of a time instance follows its first view's QP, as
# decoders take it, even where the other views code at another QP.
run td3_jvf_qp_offset scene3_qp_offset both 6 "${ippp[@]}" $(qp 39) "${jvf139[@]}" -depp InLoopJVF=2
# A depth picture waiting for the filter of its time instance is not written
# out (and freed) before it is filtered, even when it is next in output order
# of a small picture buffer.
FRAMES=13 run td3_jvf_small_dpb_b3 scene3_long both 6 -p NumberBFrames=3 -p NumberReferenceFrames=4 -p LevelIDC=10 \
  -p FrameRate=15 "${jvf139[@]}" -depp InLoopJVF=1 -depp ThresholdForInLoopJVF=20
grep -q "In-loop joint view filter *: 13 runs" td3_jvf_small_dpb_b3/enc.log || fail "td3_jvf_small_dpb_b3: not every time instance filtered"
# A second IDR access unit: every view of both layers starts again.
run td2_idr_period2 scene2 both 4 -p IntraPeriod=2 -p IDRPeriod=2
run td3_scene scene3 both 6
run td3_ippp_cabac scene3 both 6 "${ippp[@]}" "${cabac[@]}" $(qp 28)
run td3_intra_cavlc_8x8 scene3 both 6 "${intra[@]}" -p Transform8x8Mode=1

# The depth macroblock tools in the profile-139 depth layer: inside-view
# motion prediction (view 0 codes its texture first), depth intra skip and
# depth edge DC prediction, in CAVLC and CABAC, with B pictures (tools_3d.sh
# counts their use).
run td2_ivmp_cavlc scene2 both 4 "${ippp[@]}" "${jvf139[@]}" -depp IVMP=1
run td2_ivmp_disp_cabac_b scene2 both 4 "${ippp[@]}" "${cabac[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=2 \
  "${jvf139[@]}" -depp IVMP=1 -depp DISP=1
run td2_disp_cavlc_intra scene2 both 4 "${intra[@]}" "${jvf139[@]}" -depp DISP=1

# Depth edge DC prediction (CABAC only) with the 8x8 transform, alone and with
# the other two depth tools.
run td2_psip_cabac_8x8 scene2 both 4 "${ippp[@]}" "${cabac[@]}" -p Transform8x8Mode=1 "${jvf139[@]}" -depp PSIP=1
run td2_depth_tools_cabac scene2 both 4 "${ippp[@]}" "${cabac[@]}" "${jvf139[@]}" -depp PSIP=1 -depp IVMP=1 -depp DISP=1

[ "$failures" -eq 0 ] && echo "round trip ok"
[ "$failures" -eq 0 ]
