#!/usr/bin/env bash
# The encoder's colour formats (4:2:2, joint 4:4:4, separately coded colour
# planes, 4:0:0) and lossless coding on moving, detailed content (a scrolling
# test pattern made by ffmpeg in each chroma format, interlaced 4:4:4 for the
# field pairs of separate planes): ffmpeg (where it decodes
# the format) and quillplay decode every stream to exactly the encoder's
# reconstruction, and a lossless reconstruction is the source itself. Lossless
# P and B pictures predict: a lossless IPPP run takes clearly fewer bits than
# an all-intra one.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

W=176 H=144 FRAMES=4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# YUVFormat value and ffmpeg pixel format of each source.
# (444i: interlaced 4:4:4, for field pairs.)
declare -A yuv_format=([420]=1 [422]=2 [444]=3 [444i]=3 [400]=0)
declare -A pix_fmt=([420]=yuv420p [422]=yuv422p [444]=yuv444p [444i]=yuv444p [400]=gray)
for fmt in 420 422 444 444i 400; do
  filter="scroll=h=0.01:v=0.013" rate=25
  [ "$fmt" = 444i ] && filter="scroll=h=0.005:v=0.011,interlace" rate=60
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=$rate" -vf "$filter" \
    -pix_fmt "${pix_fmt[$fmt]}" -frames:v $FRAMES "src$fmt.yuv" || { echo "ffmpeg could not make the source"; exit 1; }
done

LOSSLESS="-p LosslessCoding=1 -p QPISlice=0 -p QPPSlice=0 -p QPBSlice=0"
IBP="-p NumberBFrames=1 -p NumberReferenceFrames=2"
# name | source format | ffmpeg decodes it too (0: quillplay only) | lossless (recon = source) | options
runs=(
  "lossless_intra|420|1|1|$LOSSLESS -p IntraPeriod=1"
  "lossless_ippp_cavlc|420|1|1|$LOSSLESS"
  "lossless_ippp_cabac_8x8|420|1|1|$LOSSLESS -p SymbolMode=1 -p Transform8x8Mode=1"
  "lossless_ibp_cavlc|420|1|1|$LOSSLESS $IBP"
  "lossless_ibp_spatial_cabac_8x8|420|1|1|$LOSSLESS $IBP -p SymbolMode=1 -p DirectModeType=1 -p Transform8x8Mode=2"
  "lossless_ibp_low_complexity|420|1|1|$LOSSLESS $IBP -p RDOptimization=0"
  # The bypass follows the luma QP alone: chroma QP offsets leave chroma
  # lossless. ffmpeg scales such chroma levels by the offset QP, so only
  # quillplay decodes it.
  "lossless_chroma_offsets|420|0|1|$LOSSLESS -p CbQPOffset=3 -p CrQPOffset=-2"
  # 4:2:2: chroma DC of 2x4 blocks, the 4:2:2 chroma QP of the DC, 8x4 chroma blocks in inter prediction.
  "422_intra_cavlc_offsets|422|1|0|-p IntraPeriod=1 -p QPISlice=36 -p CbQPOffset=5 -p CrQPOffset=-4"
  "422_ippp_cavlc_8x8|422|1|0|-p Transform8x8Mode=1"
  "422_ibp_cabac_8x8|422|1|0|$IBP -p SymbolMode=1 -p Transform8x8Mode=1 -p DirectModeType=1"
  "422_ibp_weighted_low_complexity|422|1|0|$IBP -p RDOptimization=0 -p WeightedPrediction=1 -p WeightedBiprediction=1"
  "422_field_ibp_cabac|422|1|0|$IBP -p PicInterlace=1 -p SymbolMode=1"
  "422_mbaff_ibp_cavlc|422|1|0|$IBP -p MbInterlace=2"
  "422_lossless_ibp_cabac_8x8|422|1|1|$LOSSLESS $IBP -p SymbolMode=1 -p Transform8x8Mode=1"
  # Joint 4:4:4: Cb and Cr coded like luma, with the luma block's intra mode or motion.
  "444_intra_cavlc_8x8|444|1|0|-p IntraPeriod=1 -p Transform8x8Mode=1"
  "444_intra_cabac_offsets|444|1|0|-p IntraPeriod=1 -p SymbolMode=1 -p CbQPOffset=4 -p CrQPOffset=-3"
  "444_ippp_cavlc|444|1|0|"
  "444_ibp_cabac_8x8|444|1|0|$IBP -p SymbolMode=1 -p Transform8x8Mode=1 -p DirectModeType=1"
  "444_ibp_low_complexity_8x8|444|1|0|$IBP -p RDOptimization=0 -p Transform8x8Mode=1"
  # The low-complexity intra 4x4 decision of 4:4:4 (its Cb and Cr prediction error weighs in).
  "444_intra_low_complexity|444|1|0|-p IntraPeriod=1 -p RDOptimization=0"
  "444_mbaff_ibp_cabac|444|1|0|$IBP -p MbInterlace=2 -p SymbolMode=1"
  "444_ibp_weighted_slices|444|1|0|$IBP -p WeightedPrediction=1 -p WeightedBiprediction=1 -p SliceMode=1 -p SliceArgument=20"
  "444_lossless_intra_cabac_8x8|444|1|1|$LOSSLESS -p IntraPeriod=1 -p SymbolMode=1 -p Transform8x8Mode=1"
  "444_lossless_ibp_cavlc|444|1|1|$LOSSLESS $IBP"
  # Separately coded colour planes (colour_plane_id 0, 1, 2), each plane a
  # monochrome picture with its own modes and motion; ffmpeg does not decode them.
  "planes_intra_cabac_8x8|444|0|0|-p SeparateColourPlane=1 -p IntraPeriod=1 -p SymbolMode=1 -p Transform8x8Mode=2"
  # MBAFF frames: each plane's field pairs hold their own rows.
  "planes_mbaff_fields_ippp_cavlc|444|0|0|-p SeparateColourPlane=1 -p MbInterlace=1"
  "planes_mbaff_adaptive_ippp_cabac_8x8|444|0|0|-p SeparateColourPlane=1 -p MbInterlace=2 -p SymbolMode=1 -p Transform8x8Mode=1"
  "planes_ibp_temporal_cavlc|444|0|0|-p SeparateColourPlane=1 $IBP -p DirectModeType=0"
  # B pictures in MBAFF frames: direct modes read each plane's own co-located
  # motion and field pairs; and a co-located intra picture.
  "planes_mbaff_fields_ibp_temporal_cavlc|444i|0|0|-p SeparateColourPlane=1 $IBP -p MbInterlace=1 -p DirectModeType=0"
  "planes_mbaff_adaptive_ibp_spatial_cabac_8x8|444i|0|0|-p SeparateColourPlane=1 $IBP -p MbInterlace=2 -p DirectModeType=1 -p SymbolMode=1 -p Transform8x8Mode=1"
  "planes_ibp_intra_colocated_temporal|444|0|0|-p SeparateColourPlane=1 $IBP -p IntraPeriod=2 -p DirectModeType=0"
  "planes_ibp_spatial_cabac_8x8_slices|444|0|0|-p SeparateColourPlane=1 $IBP -p DirectModeType=1 -p SymbolMode=1 -p Transform8x8Mode=1 -p SliceMode=1 -p SliceArgument=20"
  "planes_field_ibp_weighted|444|0|0|-p SeparateColourPlane=1 $IBP -p PicInterlace=1 -p WeightedPrediction=1 -p WeightedBiprediction=1"
  "planes_ibp_low_complexity|444|0|0|-p SeparateColourPlane=1 $IBP -p RDOptimization=0 -p CbQPOffset=4"
  "planes_intra_low_complexity|444|0|0|-p SeparateColourPlane=1 -p IntraPeriod=1 -p RDOptimization=0"
  "planes_lossless_ibp_cabac|444|0|1|-p SeparateColourPlane=1 $LOSSLESS $IBP -p SymbolMode=1"
  # 4:0:0: luma only.
  "400_ippp_cavlc|400|1|0|"
  "400_ibp_cabac_8x8|400|1|0|$IBP -p SymbolMode=1 -p Transform8x8Mode=1"
  "400_mbaff_ibp_cavlc|400|1|0|$IBP -p MbInterlace=2"
  "400_lossless_ibp_cavlc|400|1|1|$LOSSLESS $IBP"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name fmt with_ffmpeg lossless opts <<<"$run"
  mkdir "$name"
  # shellcheck disable=SC2086
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=244 -p LevelIDC=30 -p InputFile="../src$fmt.yuv" -p YUVFormat="${yuv_format[$fmt]}" \
      -p IntraPeriod=0 -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv -p OutputFile=stream.264 \
      -p StatsFile=stats.dat $opts >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; continue; }
  recon=$(ls "$name"/rec*.yuv 2>/dev/null | head -n 1)
  [ -s "${recon:-}" ] || { fail "$name: no reconstruction"; continue; }
  # The reconstruction of a 4:0:0 coding holds luma only: ffmpeg's luma plane
  # (taken as it is, not converted to full-range grey) and quillplay's output
  # without chroma planes are compared.
  planes=() uv=1
  [ "$fmt" = 400 ] && planes=(-vf extractplanes=y) uv=0
  if [ "$with_ffmpeg" = 1 ]; then
    ffmpeg -v error -y -f h264 -i "$name/stream.264" "${planes[@]}" -f rawvideo -pix_fmt "${pix_fmt[$fmt]}" \
      "$name/ffmpeg.yuv" 2>"$name/ffmpeg.log" || fail "$name: ffmpeg failed"
    cmp -s "$name/ffmpeg.yuv" "$recon" || fail "$name: ffmpeg output differs from the reconstruction"
  fi
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv \
      -p WriteUVForTexture=$uv -i stream.264 >dec.log 2>&1) || fail "$name: quillplay exit $?"
  dec=$(ls "$name"/dec*.yuv 2>/dev/null | head -n 1)
  cmp -s "${dec:-$name/none}" "$recon" || fail "$name: quillplay output differs from the reconstruction"
  [ "$lossless" = 0 ] || cmp -s "$recon" "src$fmt.yuv" || fail "$name: the lossless reconstruction differs from the source"
done

total_bits() { awk '/Total bits/ { print $4; exit }' "$1/log.txt"; }
# Lossless P pictures predict: IPPP takes under 80% of the all-intra bits.
intra=$(total_bits lossless_intra) ippp=$(total_bits lossless_ippp_cavlc)
[ -n "$intra" ] && [ -n "$ippp" ] && [ $((5 * ippp)) -lt $((4 * intra)) ] ||
  fail "lossless IPPP takes ${ippp:-?} bits, all-intra ${intra:-?}"
# Inter pictures predict: in the statistics file, inter modes outnumber intra
# modes in the P and B slices.
inter_modes_win() {
  awk -F'|' -v n="$1" '
    /^ +[PB] Slice +\|/ { t = 1; next }
    /^ +[A-Za-z]/ && !/Mode/ { t = 0 }
    t && /Mode/ { if ($1 ~ /intra/) intra += $2; else inter += $2 }
    END { if (inter <= intra) { print "FAIL: " n ": inter modes " inter + 0 " do not outnumber intra modes " intra + 0; exit 1 } }' \
    "$1/stats.dat" || failures=$((failures + 1))
}
for name in lossless_ippp_cavlc lossless_ibp_cavlc; do inter_modes_win $name; done
# Separate planes' B slices in MBAFF frames hold direct or skipped macroblocks.
for name in planes_mbaff_fields_ibp_temporal_cavlc planes_mbaff_adaptive_ibp_spatial_cabac_8x8; do
  awk -F'|' '/^ +B Slice +\|/ { t = 1; next } t && /Mode +0 / { n = $2 + 0; exit } END { exit !(n > 0) }' \
    "$name/stats.dat" || fail "$name: no direct or skipped macroblocks in the B slices"
done
exit $((failures > 0))
