#!/usr/bin/env bash
# Interlaced coding on interlaced moving content (ffmpeg's interlace filter over
# a moving and scrolling test pattern): field pictures (PicInterlace 1), picture-adaptive
# frame/field coding (PicInterlace 2) and macroblock-adaptive pairs
# (MbInterlace 1, 2, 3), with P and B pictures, CAVLC and CABAC and the slice
# modes, and field B pictures whose co-located picture is a frame. ffmpeg and
# quillplay must both decode each stream to exactly the encoder's
# reconstruction, and the P and B pictures must predict.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

W=176 H=144 FRAMES=5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=60" -vf "scroll=h=0.005:v=0.011,interlace" -frames:v $FRAMES \
    -pix_fmt yuv420p interlaced.yuv || { echo "ffmpeg could not make the source"; exit 1; }
# Progressive frames (both fields of one instant) at the even positions and
# interlaced frames at the odd ones: with one B picture between P pictures the
# picture-adaptive choice codes the P pictures as frames and the B pictures as
# field pairs, whose co-located picture is then a frame.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=60" -vf "scroll=h=0.005:v=0.011" -frames:v $((2 * FRAMES)) \
    -pix_fmt yuv420p progressive.yuv || { echo "ffmpeg could not make the source"; exit 1; }
python3 - $((W * H * 3 / 2)) $FRAMES <<'PY' || exit 1
import sys
size, frames = map(int, sys.argv[1:3])
prog, inter = open('progressive.yuv', 'rb').read(), open('interlaced.yuv', 'rb').read()
with open('mixed.yuv', 'wb') as out:
    for k in range(frames):
        out.write(prog[2 * k * size:(2 * k + 1) * size] if k % 2 == 0 else inter[k * size:(k + 1) * size])
PY

# name | options
runs=(
  "field_ippp_cavlc|-p PicInterlace=1"
  "field_ippp_cabac_8x8|-p PicInterlace=1 -p SymbolMode=1 -p Transform8x8Mode=1"
  "field_ibp_spatial_cabac|-p PicInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1 -p SymbolMode=1"
  "field_ibp_spatial_cavlc_slices|-p PicInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1 -p SliceMode=1 -p SliceArgument=20"
  "field_ibp_temporal_cabac|-p PicInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0 -p SymbolMode=1"
  "field_ippp_refs2_bytes|-p PicInterlace=1 -p NumberReferenceFrames=2 -p SliceMode=2 -p SliceArgument=300"
  "adaptive_ippp_cavlc|-p PicInterlace=2"
  "adaptive_ippp_cavlc_bytes|-p PicInterlace=2 -p SliceMode=2 -p SliceArgument=300"
  "adaptive_ibp_cabac_slices|-p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p SymbolMode=1 -p SliceMode=1 -p SliceArgument=20"
  # Macroblock-adaptive frames: every pair a field pair (1) or a frame pair (3).
  "mbaff_fields_ippp_cavlc|-p MbInterlace=1"
  "mbaff_fields_ibp_spatial_cabac|-p MbInterlace=1 -p SymbolMode=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1"
  "mbaff_fields_ippp_cabac_8x8_slices|-p MbInterlace=1 -p SymbolMode=1 -p Transform8x8Mode=1 -p SliceMode=1 -p SliceArgument=11"
  "mbaff_fields_ippp_cavlc_bytes|-p MbInterlace=1 -p SliceMode=2 -p SliceArgument=250"
  "mbaff_frames_ippp_cabac|-p MbInterlace=3 -p SymbolMode=1"
  "mbaff_frames_ibp_cavlc_bytes|-p MbInterlace=3 -p SliceMode=2 -p SliceArgument=200 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  "mbaff_frames_ippp_cabac_bytes|-p MbInterlace=3 -p SymbolMode=1 -p SliceMode=2 -p SliceArgument=200"
  "mbaff_frames_ibp_cabac_slices|-p MbInterlace=3 -p SymbolMode=1 -p SliceMode=1 -p SliceArgument=22 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  "mbaff_fields_ibp_temporal_cavlc|-p MbInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0"
  "mbaff_fields_ibp_temporal_cabac_8x8|-p MbInterlace=1 -p SymbolMode=1 -p Transform8x8Mode=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0"
  # Adaptive pairs (2): frame and field pairs side by side.
  "mbaff_adaptive_intra_cabac|-p MbInterlace=2 -p SymbolMode=1 -p IntraPeriod=1"
  "mbaff_adaptive_intra_cavlc_8x8|-p MbInterlace=2 -p IntraPeriod=1 -p Transform8x8Mode=1 -p ProfileIDC=100"
  "mbaff_adaptive_ippp_cavlc|-p MbInterlace=2"
  "mbaff_adaptive_ibp_spatial_cabac_8x8|-p MbInterlace=2 -p SymbolMode=1 -p Transform8x8Mode=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1"
  "mbaff_adaptive_ibp_temporal_cavlc_bytes|-p MbInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0 -p SliceMode=2 -p SliceArgument=250"
  "mbaff_adaptive_ib3p_temporal_cabac|-p MbInterlace=2 -p SymbolMode=1 -p NumberBFrames=3 -p NumberReferenceFrames=4 -p DirectModeType=0 -p BReferencePictures=1"
  "mbaff_adaptive_ippp_cabac_slices|-p MbInterlace=2 -p SymbolMode=1 -p SliceMode=1 -p SliceArgument=21"
  # The picture decision measures the deblocking of MBAFF frames with their pairs in frame order.
  "mbaff_adaptive_rd_deblocking|-p MbInterlace=2 -p RDPictureDecision=1 -p RDPictureDeblocking=1"
  # Slices of at most SliceArgument CABAC bins, in frames and MBAFF pairs.
  "frame_ippp_bins_cabac|-p SymbolMode=1 -p SliceMode=3 -p SliceArgument=3000"
  "mbaff_adaptive_ibp_bins_cabac|-p MbInterlace=2 -p SymbolMode=1 -p SliceMode=3 -p SliceArgument=2500 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  # The mode-decision tools in field pictures and MBAFF frames: P8x8 and
  # B_8x8, the inter 8x8 transform and the trellis quantiser.
  "field_ibp_cabac_8x8_rdoq|-p PicInterlace=1 -p SymbolMode=1 -p Transform8x8Mode=1 -p UseRDOQuant=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  "mbaff_fields_ibp_spatial_cabac_8x8_rdoq|-p MbInterlace=1 -p SymbolMode=1 -p Transform8x8Mode=1 -p UseRDOQuant=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1"
  "mbaff_frames_ibp_cavlc_rdoq_qps|-p MbInterlace=3 -p UseRDOQuant=1 -p RDOQ_QP_Num=3 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1"
  "mbaff_adaptive_ibp_spatial_cabac_rdoq|-p MbInterlace=2 -p SymbolMode=1 -p UseRDOQuant=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1"
  # Skipped macroblocks in front of a coded one that overflows stay in their slice.
  "frame_ippp_bytes_cavlc|-p SliceMode=2 -p SliceArgument=300"
  # Frame B pictures whose first list-1 picture was coded as two fields take
  # the co-located motion from one of those fields (DC chroma, and B pictures
  # without 16x16 partitions, which gain most from field coding here, keep
  # frame B pictures beside field P pictures on this content).
  "adaptive_ibp_cabac|-p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1 -p SymbolMode=1 -p ChromaIntraDisable=1 -p BSliceSearch16x16=0"
  # Temporal direct across picture structures: frames whose co-located
  # picture is a field pair, fields of frames, MBAFF pairs of both kinds.
  "adaptive_ibbp_temporal_cavlc|-p PicInterlace=2 -p NumberBFrames=2 -p NumberReferenceFrames=3 -p DirectModeType=0"
  "adaptive_mbaff_ibbp_temporal_cabac|-p PicInterlace=2 -p MbInterlace=2 -p NumberBFrames=2 -p NumberReferenceFrames=3 -p DirectModeType=0 -p SymbolMode=1"
  "adaptive_mbaff_ibbp_spatial_cavlc|-p PicInterlace=2 -p MbInterlace=2 -p NumberBFrames=2 -p NumberReferenceFrames=3 -p DirectModeType=1"
  # Field B pictures whose co-located picture is a frame (the mixed source).
  "adaptive_field_b_temporal_cavlc|-p InputFile=../mixed.yuv -p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0"
  "adaptive_field_b_temporal_cabac|-p InputFile=../mixed.yuv -p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=0 -p SymbolMode=1"
  "adaptive_field_b_spatial_cabac_8x8|-p InputFile=../mixed.yuv -p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p DirectModeType=1 -p SymbolMode=1 -p Transform8x8Mode=1"
)

for run in "${runs[@]}"; do
  name=${run%%|*} opts=${run#*|}
  mkdir "$name"
  # shellcheck disable=SC2086
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=100 -p LevelIDC=30 -p InputFile=../interlaced.yuv -p IntraPeriod=0 \
      -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv -p OutputFile=stream.264 -p StatsFile=stats.dat $opts >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; continue; }
  recon=$(ls "$name"/rec*.yuv 2>/dev/null | head -n 1)
  [ -s "${recon:-}" ] || { fail "$name: no reconstruction"; continue; }
  # Passthrough: fields and frames mixed give uneven timestamps, where ffmpeg would repeat a frame.
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" \
    2>"$name/ffmpeg.log" ||
    fail "$name: ffmpeg failed"
  cmp -s "$name/ffmpeg.yuv" "$recon" || fail "$name: ffmpeg output differs from the reconstruction"
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv \
      -i stream.264 >dec.log 2>&1) || fail "$name: quillplay exit $?"
  dec=$(ls "$name"/dec*.yuv 2>/dev/null | head -n 1)
  cmp -s "${dec:-$name/none}" "$recon" || fail "$name: quillplay output differs from the reconstruction"
  [ "$(grep -cE '^[0-9]{5}\((IDR| I | P | B )\)' "$name/log.txt")" -eq $FRAMES ] || fail "$name: expected $FRAMES picture lines"
  grep -qE '^[0-9]{5}\( [PB] \)' "$name/log.txt" || continue
  # Inter pictures predict: in the statistics file, inter modes outnumber
  # intra modes in the P and B slices.
  awk -F'|' -v n="$name" '
    /^ +[PB] Slice +\|/ { t = 1; next }
    /^ +[A-Za-z]/ && !/Mode/ { t = 0 }
    t && /Mode/ { if ($1 ~ /intra/) intra += $2; else inter += $2 }
    END { if (inter <= intra) { print "FAIL: " n ": inter modes " inter + 0 " do not outnumber intra modes " intra + 0; exit 1 } }' \
    "$name/stats.dat" || failures=$((failures + 1))
done

# Field pictures are really coded as fields, and the picture-adaptive choice
# takes fields for some picture of this content.
grep -qE '^[0-9]{5}\( P \).* FLD ' field_ippp_cavlc/log.txt || fail "field_ippp_cavlc: no field-coded P picture"
grep -qE ' FLD ' adaptive_ippp_cavlc/log.txt || fail "adaptive_ippp_cavlc: no picture chose field coding"
grep -qE '^[0-9]{5}\( B \).* FRM ' adaptive_ibp_cabac/log.txt && grep -qE '^[0-9]{5}\( P \).* FLD ' adaptive_ibp_cabac/log.txt ||
  fail "adaptive_ibp_cabac: no frame B picture beside field P pictures"
for name in adaptive_field_b_temporal_cavlc adaptive_field_b_temporal_cabac adaptive_field_b_spatial_cabac_8x8; do
  grep -qE '^[0-9]{5}\( B \).* FLD ' "$name/log.txt" && grep -qE '^[0-9]{5}\( P \).* FRM ' "$name/log.txt" ||
    fail "$name: no field B picture beside frame P pictures"
done
# MBAFF pairs are coded as asked: ffmpeg's macroblock map marks field
# macroblocks with '='; all-field frames have no frame pair, adaptive frames
# have both kinds.
pairs() {  # NAME: "field-macroblocks frame-macroblocks" of the stream's pictures
  ffmpeg -v debug -debug mb_type -f h264 -i "$1/stream.264" -f null - 2>&1 |
    awk -v w=$((W / 16)) '{ sub(/^\[[^]]*\] /, "") } length($0) == 3 * w && /^(.[ |+-][ =])+$/ {
           for (i = 0; i < w; i++) { if (substr($0, 3 * i + 3, 1) == "=") f++; else g++ } }
         END { print f + 0, g + 0 }'
}
read -r f g <<<"$(pairs mbaff_fields_ippp_cavlc)"
[ "$f" -gt 0 ] && [ "$g" -eq 0 ] || fail "mbaff_fields_ippp_cavlc: $f field and $g frame macroblocks, expected fields only"
read -r f g <<<"$(pairs mbaff_adaptive_ippp_cavlc)"
[ "$f" -gt 0 ] && [ "$g" -gt 0 ] || fail "mbaff_adaptive_ippp_cavlc: $f field and $g frame macroblocks, expected both"

# Temporal direct is coded in field macroblocks: the B slices of all-field
# and adaptive MBAFF frames hold direct and skipped macroblocks.
for name in mbaff_fields_ibp_temporal_cavlc mbaff_fields_ibp_temporal_cabac_8x8 mbaff_adaptive_ib3p_temporal_cabac \
    adaptive_mbaff_ibbp_temporal_cabac; do
  awk -F'|' '/^ +B Slice +\|/ { t = 1; next } t && /Mode +0 / { n = $2 + 0; exit } END { exit !(n > 0) }' \
    "$name/stats.dat" || fail "$name: no direct or skipped macroblock in the B slices"
done

# The tools run: the field and MBAFF pictures take 8x8 partitions, and the
# trellis sets levels.
for name in field_ibp_cabac_8x8_rdoq mbaff_fields_ibp_spatial_cabac_8x8_rdoq; do
  awk '/Mode +4 +\(8x8\)/ { n += $5 } END { exit !(n > 0) }' "$name/stats.dat" || fail "$name: no 8x8 partition"
done
for name in field_ibp_cabac_8x8_rdoq mbaff_fields_ibp_spatial_cabac_8x8_rdoq mbaff_frames_ibp_cavlc_rdoq_qps \
    mbaff_adaptive_ibp_spatial_cabac_rdoq; do
  grep -qE 'RDOQ levels .*: [1-9][0-9]* lowered' "$name/log.txt" || fail "$name: the trellis set no level"
done

# Byte-limited MBAFF slices: a pair that does not fit leaves its slice whole,
# so ffmpeg finds every slice start at a pair and reports no error.
for name in mbaff_fields_ippp_cavlc_bytes mbaff_frames_ibp_cavlc_bytes mbaff_frames_ippp_cabac_bytes; do
  [ "$(grep -c 'error' "$name/ffmpeg.log")" -eq 0 ] || fail "$name: ffmpeg reports errors"
done

# The bin limit splits each picture into several slices.
slices() {  # FILE: coded slice NAL units
  od -An -v -tx1 "$1" | tr -s ' \n' ' ' | grep -oE '00 00 01 [0-9a-f]{2}' |
    while read -r _ _ _ h; do echo $((16#$h % 32)); done | grep -cE '^(1|5)$'
}
for name in frame_ippp_bins_cabac mbaff_adaptive_ibp_bins_cabac; do
  [ "$(slices "$name/stream.264")" -gt $((3 * FRAMES)) ] || fail "$name: only $(slices "$name/stream.264") slices"
done

[ "$failures" -eq 0 ] && echo "interlaced interop ok"
[ "$failures" -eq 0 ]
