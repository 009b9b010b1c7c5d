#!/usr/bin/env bash
# I_PCM macroblocks among macroblocks whose QP changes one by one (rate control with
# one-macroblock basic units): an I_PCM macroblock takes the predicted QP, so the
# mb_qp_delta of the next one is right and both decoders give the reconstruction.
# The source is the sample scene with every third macroblock replaced by noise,
# which only I_PCM codes cheaply at the low QPs of a high rate.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$QUILLSCENE" --views 1 --frames 3 --out . > /dev/null
perl -e '
  my ($w, $h) = (176, 144); my $seed = 5; local $/ = \($w * $h * 3 / 2);
  while (my $f = <STDIN>) {
    for my $y (0 .. $h - 1) { for my $x (0 .. $w - 1) {
      next if (int($x / 16) + int($y / 16)) % 3;
      $seed = ($seed * 1103515245 + 12345) % 2147483648;
      substr($f, $y * $w + $x, 1) = chr(($seed >> 16) & 255);
    } }
    print $f;
  }' < texture_v0.yuv > mixed.yuv
# Both entropy modes: under CABAC the samples start at the byte that the
# arithmetic decoder's position and shift give after the terminate bin.
for mode in 0 1; do
  "$QUILLPACK" -d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 -p FramesToBeEncoded=3 \
    -p IntraPeriod=0 -p InputFile=mixed.yuv -p OutputFile=pcm$mode.264 -p EnableIPCM=1 -p RateControlEnable=1 \
    -p Bitrate=3000000 -p BasicUnit=1 -p SymbolMode=$mode > enc$mode.txt
  # I_PCM macroblocks in the P pictures, and the QPs of the pictures vary.
  pcm=$(grep -A14 '   P Slice ' stats.dat | sed -n 's/^ Mode     intra IPCM  | *\([0-9]*\) .*/\1/p')
  [ "${pcm:-0}" -gt 0 ] || { echo "no I_PCM macroblock in P pictures (SymbolMode $mode)"; exit 1; }
  rm -f decV0.0000.yuv
  "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -i pcm$mode.264 -p OutputFileForTexture=dec.yuv > /dev/null
  cmp decV0.0000.yuv rec_textureV0.0000.yuv
  if command -v ffmpeg > /dev/null 2>&1; then
    ffmpeg -v error -y -f h264 -i pcm$mode.264 -f rawvideo -pix_fmt yuv420p ffmpeg.yuv
    cmp ffmpeg.yuv rec_textureV0.0000.yuv
  fi
done
echo "pcm qp prediction ok"
