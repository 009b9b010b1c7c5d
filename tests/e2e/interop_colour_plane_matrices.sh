#!/usr/bin/env bash
# Separately coded colour planes with scaling lists that differ per colour:
# each plane is quantised with the lists of its colour_plane_id (the Cb lists
# for plane 1, the Cr lists for plane 2), in the encoder and in quillplay.
# Because each plane is coded as a monochrome picture of its own, moving the
# source planes round and the lists with them moves the reconstruction's
# planes the same way: a plane scaled with another colour's lists shows up as
# a difference. quillplay decodes every stream to the reconstruction (ffmpeg
# has no separate planes).
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

W=176 H=144 FRAMES=4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=25" -vf "scroll=h=0.01:v=0.013" \
  -pix_fmt yuv444p -frames:v $FRAMES src.yuv || { echo "ffmpeg could not make the source"; exit 1; }
# Reorders the planes of a 4:4:4 file: output plane i is input plane ${order[i]}.
shuffle() {
  ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv444p -s ${W}x${H} -i "$1" -vf "shuffleplanes=$2" \
    -f rawvideo -pix_fmt yuv444p "$3"
}

# Three families of lists, steeper towards high frequencies from family 0 to 2.
list() {  # family, size (4 or 8), inter (0/1)
  local base=$((6 + 7 * $1 + 3 * $3)) slope=$((1 + 3 * $1)) out="" i
  for ((i = 0; i < $2 * $2; ++i)); do
    local v=$((base + slope * (i % $2 + i / $2)))
    out+="${out:+,}$((v > 255 ? 255 : v))"
  done
  echo "$out"
}
# Matrix file giving plane p (Y, Cb, Cr) the lists of family ${families[p]}.
matrix() {  # file, family of Y, of Cb, of Cr
  local file=$1 names=(LUMA CHROMAU CHROMAV) fam=("$2" "$3" "$4") p
  : >"$file"
  for kind in 0 1; do
    for p in 0 1 2; do echo "$([ $kind = 0 ] && echo INTRA || echo INTER)4X4_${names[$p]} = $(list "${fam[$p]}" 4 $kind)" >>"$file"; done
  done
  for p in 0 1 2; do
    for kind in 0 1; do echo "$([ $kind = 0 ] && echo INTRA || echo INTER)8X8_${names[$p]} = $(list "${fam[$p]}" 8 $kind)" >>"$file"; done
  done
}

LISTS="-p ScalingMatrixPresentFlag=1"
for i in $(seq 0 11); do LISTS+=" -p ScalingListPresentFlag$i=1"; done
encode() {  # name, source, matrix file, options
  mkdir "$1"
  # shellcheck disable=SC2086
  (cd "$1" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=244 -p LevelIDC=30 -p InputFile="../$2" -p YUVFormat=3 -p SeparateColourPlane=1 \
      -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv -p OutputFile=stream.264 -p QmatrixFile="../$3" \
      $LISTS -p Transform8x8Mode=1 $4 >log.txt 2>&1) || { fail "$1: encoder exit $?"; tail -n 5 "$1/log.txt"; return; }
  (cd "$1" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv -i stream.264 \
      >dec.log 2>&1) || fail "$1: quillplay exit $?"
  cmp -s "$(ls "$1"/dec*.yuv 2>/dev/null | head -n 1)" "$(ls "$1"/rec*.yuv | head -n 1)" ||
    fail "$1: quillplay output differs from the reconstruction"
}
recon() { ls "$1"/rec*.yuv | head -n 1; }

# Intra pictures, every plane: the planes rotated (Y, Cb, Cr) -> (Cb, Cr, Y)
# with their lists.
matrix qm.cfg 0 1 2
matrix qm_rotated.cfg 1 2 0
shuffle src.yuv 1:2:0 src_rotated.yuv
encode intra src.yuv qm.cfg "-p IntraPeriod=1 -p SymbolMode=1"
encode intra_rotated src_rotated.yuv qm_rotated.cfg "-p IntraPeriod=1 -p SymbolMode=1"
shuffle "$(recon intra)" 1:2:0 intra_expected.yuv
cmp -s intra_expected.yuv "$(recon intra_rotated)" ||
  fail "intra: the planes coded with their colour's lists do not move with the lists"

# P and B pictures (intra and inter lists), CAVLC: Cb and Cr swapped with their lists.
matrix qm_swapped.cfg 0 2 1
shuffle src.yuv 0:2:1 src_swapped.yuv
IBP="-p IntraPeriod=0 -p NumberBFrames=1 -p NumberReferenceFrames=2"
encode ibp src.yuv qm.cfg "$IBP"
encode ibp_swapped src_swapped.yuv qm_swapped.cfg "$IBP"
shuffle "$(recon ibp)" 0:2:1 ibp_expected.yuv
cmp -s ibp_expected.yuv "$(recon ibp_swapped)" || fail "ibp: Cb and Cr do not move with their lists"
exit $((failures > 0))
