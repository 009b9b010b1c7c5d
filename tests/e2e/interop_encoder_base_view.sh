#!/usr/bin/env bash
# ffmpeg decodes the encoder's single-view streams (intra only, IPPP and IBP
# with CAVLC and CABAC, explicit weighted P and B prediction, slices by bins, the multi-pass
# picture decision) to exactly the
# encoder's reconstruction file (IBP needs two reference frames for temporal
# direct); with lossless coding that reconstruction is the source
# itself, frames in display order. Then the same for the base texture view of
# a two-view texture-plus-depth run, the only view ffmpeg decodes.
set -u
: "${QUILLPACK:?}" "${QUILLSCENE:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# check NAME STREAM RECON [SOURCE]: decode STREAM and compare with RECON, then RECON with SOURCE.
check() {
  local name=$1 stream=$2 recon=$3 source=${4:-}
  [ -s "$stream" ] || { fail "$name: no stream"; return; }
  [ -s "$recon" ] || { fail "$name: no reconstruction $recon"; return; }
  ffmpeg -v error -y -f h264 -i "$stream" -f rawvideo -pix_fmt yuv420p "$name.ffmpeg.yuv" 2>"$name.ffmpeg.log" || { fail "$name: ffmpeg failed"; return; }
  cmp -s "$name.ffmpeg.yuv" "$recon" ||
    fail "$name: ffmpeg output ($(stat -c %s "$name.ffmpeg.yuv") bytes) differs from the reconstruction ($(stat -c %s "$recon") bytes)"
  [ -z "$source" ] || cmp -s "$recon" "$source" || fail "$name: the lossless reconstruction differs from the source"
}

mkdir one && (cd one && "$QUILLSCENE" --views 1 --frames $FRAMES --out . >/dev/null) || exit 1
# name | lossless (recon = source) | options
runs=(
  "intra|0|-p IntraPeriod=1"
  "ippp|0|-p IntraPeriod=0"
  "ippp_cabac|0|-p IntraPeriod=0 -p SymbolMode=1"
  "ippp_weighted|0|-p IntraPeriod=0 -p WeightedPrediction=1"
  "ibp|0|-p IntraPeriod=0 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  "ibp_weighted|0|-p IntraPeriod=0 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p WeightedBiprediction=1"
  "ibp_cabac|0|-p IntraPeriod=0 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p SymbolMode=1"
  "ibbp_spatial|0|-p IntraPeriod=0 -p NumberBFrames=2 -p NumberReferenceFrames=3 -p DirectModeType=1 -p SymbolMode=1 -p Transform8x8Mode=1"
  "rd_picture|0|-p IntraPeriod=0 -p RDPictureDecision=1 -p RDPSliceBTest=1 -p RDPictureFrameQPPSlice=1 -p RDPictureMaxPassPSlice=3 -p RDPictureMaxPassISlice=3"
  "deblock_within_slices|0|-p IntraPeriod=0 -p SliceMode=1 -p SliceArgument=17 -p DFParametersFlag=1 -p DFDisableRefISlice=2 -p DFDisableRefPSlice=2 -p DFDisableNRefPSlice=2"
  "bins_cavlc|0|-p IntraPeriod=0 -p SliceMode=3 -p SliceArgument=3000"
  "level52|0|-p IntraPeriod=0 -p LevelIDC=52"
  "lossless_intra|1|-p IntraPeriod=1 -p ProfileIDC=244 -p LosslessCoding=1 -p QPISlice=0"
  "lossless_ippp|1|-p IntraPeriod=0 -p ProfileIDC=244 -p LosslessCoding=1 -p QPISlice=0 -p QPPSlice=0"
)
for run in "${runs[@]}"; do
  name=${run%%|*} rest=${run#*|}
  lossless=${rest%%|*} opts=${rest#*|}
  mkdir "$name"
  cp one/* "$name"/
  # shellcheck disable=SC2086
  (cd "$name" && "$QUILLPACK" -d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 \
      -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv -p OutputFile=stream.264 $opts >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; continue; }
  recon=$(ls "$name"/rec*.yuv 2>/dev/null | head -n 1)
  source=
  [ "$lossless" = 1 ] && source=$name/texture_v0.yuv
  check "$name" "$name/stream.264" "${recon:-$name/rec.yuv}" $source
  # One statistics line per picture, the first labelled IDR.
  [ "$(grep -cE '^[0-9]{5}\((IDR| I | P | B )\)' "$name/log.txt")" -eq $FRAMES ] || fail "$name: expected $FRAMES picture lines"
done

# Slices of at most SliceArgument bins: with CAVLC a bin is a bit, so each
# picture of the IPPP run takes several slices (the skip runs of the P
# pictures included, which a re-coded macroblock ends).
slices=$(perl -0777 -ne 'my $n = 0; while (/\x00\x00\x01(.)/sg) { my $t = ord($1) & 31; $n++ if $t == 1 || $t == 5 } print $n' bins_cavlc/stream.264)
[ "${slices:-0}" -ge $((3 * FRAMES)) ] || fail "bins_cavlc: $slices slices in $FRAMES pictures, expected several per picture"

# P pictures predict from their reference: each P picture of the IPPP runs
# costs well under half the bits of the IDR picture (intra-only P pictures
# cost about as much), at a sane luma PSNR.
for name in ippp ippp_cabac; do
  awk -v n="$name" '
    /^[0-9][0-9][0-9][0-9][0-9]\(IDR\)/ { idr = $2 }
    /^[0-9][0-9][0-9][0-9][0-9]\( P \)/ { p++; if (idr == 0 || 2 * $4 >= idr) big++; if ($6 + 0 < 35) low++ }
    END { if (p == 0) { print "FAIL: " n ": no P picture line"; exit 1 }
          if (big) { print "FAIL: " n ": a P picture is not markedly smaller than the IDR picture"; exit 1 }
          if (low) { print "FAIL: " n ": P picture luma PSNR below 35 dB"; exit 1 } }' "$name/log.txt" ||
    failures=$((failures + 1))
done

# B pictures predict too (temporal and spatial direct, CAVLC and CABAC):
# each B picture costs well under half the IDR picture's bits (coded intra only it costs about as much), at a
# sane luma PSNR.
for name in ibp ibp_cabac ibbp_spatial; do
  awk -v n="$name" '
    /^[0-9][0-9][0-9][0-9][0-9]\(IDR\)/ { idr = $2 }
    /^[0-9][0-9][0-9][0-9][0-9]\( B \)/ { b++; if (idr == 0 || 2 * $4 >= idr) big++; if ($6 + 0 < 35) low++ }
    END { if (b == 0) { print "FAIL: " n ": no B picture line"; exit 1 }
          if (big) { print "FAIL: " n ": a B picture is not markedly smaller than the IDR picture"; exit 1 }
          if (low) { print "FAIL: " n ": B picture luma PSNR below 35 dB"; exit 1 } }' "$name/log.txt" ||
    failures=$((failures + 1))
done

mkdir two && (cd two && "$QUILLSCENE" --views 2 --frames $FRAMES --out . >/dev/null) || exit 1
(cd two && "$QUILLPACK" -d encoder_texture.cfg -depd encoder_depth.cfg -p FramesToBeEncoded=$FRAMES \
    -p OutputFile=stream.264 >log.txt 2>&1) || { fail "two views: encoder exit $?"; tail -n 5 two/log.txt; }
base=$(ls two/rec_texture*V0*.yuv 2>/dev/null | head -n 1)
check base_view two/stream.264 "${base:-two/none}"

[ "$failures" -eq 0 ] && echo "base view interop ok"
[ "$failures" -eq 0 ]
