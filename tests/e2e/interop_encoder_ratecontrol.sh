#!/usr/bin/env bash
# Rate control on a single-view 10-frame IPPP sample: at frame level the total
# bit rate of the final report lands within 20% of the target (fixed QP 24
# codes about 40% above it), and with basic units inside the pictures the
# macroblock QPs vary; in every case ffmpeg decodes the stream to exactly the
# reconstruction. Update mode 4 keeps the scheduled QPs.
set -u
: "${QUILLPACK:?}" "${QUILLSCENE:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=10
TARGET=250000
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir one && (cd one && "$QUILLSCENE" --views 1 --frames $FRAMES --out . >/dev/null) || exit 1

# name | rate check (1: total near the target) | options
runs=(
  "frame_cavlc|1|"
  "frame_cabac|1|-p SymbolMode=1"
  "basic_unit_cavlc|0|-p BasicUnit=11"
  "basic_unit_cabac|0|-p BasicUnit=1 -p SymbolMode=1"
  "mode4|0|-p RCUpdateMode=4"
)
for run in "${runs[@]}"; do
  name=${run%%|*} rest=${run#*|}
  near=${rest%%|*} opts=${rest#*|}
  mkdir "$name" && cp one/* "$name"/
  # shellcheck disable=SC2086
  (cd "$name" && "$QUILLPACK" -d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 \
      -p FramesToBeEncoded=$FRAMES -p IntraPeriod=0 -p ReconFile1=rec.yuv -p OutputFile=stream.264 \
      -p RateControlEnable=1 -p Bitrate=$TARGET $opts >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; continue; }
  recon=$(ls "$name"/rec*.yuv 2>/dev/null | head -n 1)
  [ -n "$recon" ] || { fail "$name: no reconstruction"; continue; }
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" 2>"$name/ffmpeg.log" ||
    { fail "$name: ffmpeg failed"; continue; }
  cmp -s "$name/ffmpeg.yuv" "$recon" || fail "$name: ffmpeg output differs from the reconstruction"

  kbps=$(awk -F: '/^Total Bit Rate/ { print $2 + 0 }' "$name/log.txt")
  [ -n "$kbps" ] || { fail "$name: no total bit rate in the report"; continue; }
  if [ "$near" = 1 ]; then
    awk -v r="$kbps" -v t=$TARGET 'BEGIN { d = r * 1000 / t; exit !(d > 0.8 && d < 1.2) }' ||
      fail "$name: total bit rate $kbps kbit/s is not within 20% of $((TARGET / 1000))"
    # The QP follows the budget instead of staying at the configured 24.
    [ "$(grep -cE '^[0-9]{5}\( P \) +[0-9]+ +24 ' "$name/log.txt")" -lt $((FRAMES - 1)) ] ||
      fail "$name: every P picture kept QP 24"
  fi
done

# Update mode 4 has no model: every picture keeps the configured QP 24.
[ "$(grep -cE '^[0-9]{5}\((IDR| P )\) +[0-9]+ +24 ' mode4/log.txt)" -eq $FRAMES ] ||
  fail "mode4: a picture left QP 24"
# Basic units: the QP changes inside the P pictures, so the decoded match
# above covers per-macroblock QP changes; the pictures' average QPs differ.
[ "$(grep -E '^[0-9]{5}\( P \)' basic_unit_cavlc/log.txt | awk '{ print $5 }' | sort -u | wc -l)" -gt 1 ] ||
  fail "basic_unit_cavlc: every P picture has the same QP"

[ "$failures" -eq 0 ] && echo "rate control interop ok"
[ "$failures" -eq 0 ]
