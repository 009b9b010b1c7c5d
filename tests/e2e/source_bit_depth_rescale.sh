#!/usr/bin/env bash
# A 10-bit source with SourceBitDepthRescale=1 and 8-bit output is rounded to 8 bits on
# reading: made from an 8-bit source as 4v + (v & 1), it codes to the same stream and
# reconstruction as that source, and quillplay decodes the stream to it. A deeper
# output stays refused, naming the keys.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$QUILLSCENE" --out . --width 64 --height 48 --frames 3 --views 1 > /dev/null
perl -e 'local $/; print pack("v*", map { $_ * 4 + ($_ & 1) } unpack("C*", <STDIN>));' < texture_v0.yuv > t10.yuv
common=(-d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p ProfileIDC=100 -p 3DVCoding=0
        -p SourceWidth=64 -p SourceHeight=48 -p OriginalWidth=64 -p OriginalHeight=48 -p FramesToBeEncoded=3)
deep=(-p InputFile=t10.yuv -p SourceBitDepthLuma=10 -p SourceBitDepthChroma=10 -p SourceBitDepthRescale=1)
"$QUILLPACK" "${common[@]}" -p OutputFile=eight.264 > eight.txt
mv rec_textureV0.0000.yuv eight_rec.yuv
"$QUILLPACK" "${common[@]}" "${deep[@]}" -p OutputFile=ten.264 > ten.txt
cmp eight.264 ten.264
cmp eight_rec.yuv rec_textureV0.0000.yuv
"$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -i ten.264 -p OutputFileForTexture=dec.yuv > /dev/null
cmp decV0.0000.yuv rec_textureV0.0000.yuv
# Without the rescale, or with a deeper output, the source depth is refused.
for extra in "SourceBitDepthRescale=0" "OutputBitDepthLuma=10"; do
  set +e
  "$QUILLPACK" "${common[@]}" "${deep[@]}" -p "$extra" > refused.txt 2> refused_err.txt
  status=$?
  set -e
  [ "$status" -eq 244 ] || { echo "$extra: status $status"; exit 1; }
  grep -q 'SourceBitDepthRescale' refused_err.txt || { echo "$extra: $(cat refused_err.txt)"; exit 1; }
done
echo "source bit depth rescale ok"
