#!/usr/bin/env bash
# Basic-unit rate control (11 macroblocks a unit) meets its budget about as well as
# frame-level control on the 30-frame single-view sample scene: within 10% of the
# target at 100 and 400 kbit/s (a truncated unit activity overshot by 13 to 17%),
# and quillplay decodes each stream to the reconstruction.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$QUILLSCENE" --views 1 --frames 30 --out . > /dev/null
for rate in 100000 400000; do
  for unit in 99 11; do
    name=r${rate}_u$unit
    "$QUILLPACK" -d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 \
      -p FramesToBeEncoded=30 -p IntraPeriod=0 -p OutputFile=$name.264 -p RateControlEnable=1 \
      -p Bitrate=$rate -p BasicUnit=$unit > $name.txt
    kbps=$(awk -F: '/^Total Bit Rate/ { print $2 + 0 }' $name.txt)
    echo "$name: $kbps kbit/s"
    awk -v r="$kbps" -v t=$rate 'BEGIN { d = r * 1000 / t; exit !(d > 0.9 && d < 1.1) }' ||
      { echo "FAIL: $name: $kbps kbit/s is not within 10% of $((rate / 1000))"; exit 1; }
    "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -i $name.264 -p OutputFileForTexture=dec.yuv > /dev/null
    cmp decV0.0000.yuv rec_textureV0.0000.yuv
  done
done
echo "basic-unit rate control ok"
