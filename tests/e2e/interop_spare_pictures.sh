#!/usr/bin/env bash
# Spare picture messages (SparePictureOption, RTP output): after each P or I
# picture the encoder lists the macroblocks of its reference frames that
# resemble the picture. On content with a still background and a moving part,
# messages are written and counted in the report, the stream differs from the
# run without them, B pictures carry none, quillplay (RTP packets) and ffmpeg
# (the same units as a byte stream) decode it to the reconstruction, and the
# decoder's header listing reads the spare macroblocks the report counts.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
HEADERS=${QUILLHEADERS:-$(dirname "$QUILLPLAY")/quill-headers}
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

W=176 H=144 FRAMES=5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=25" -pix_fmt yuv420p -frames:v $FRAMES src.yuv ||
  { echo "ffmpeg could not make the source"; exit 1; }

# The NAL units of an RTP packet file (a 4-byte length, 4 bytes of time, the
# 12-byte packet header and the unit) as an Annex B byte stream.
rtp_to_annexb() {
  python3 - "$1" "$2" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
out, pos = bytearray(), 0
while pos + 8 <= len(data):
    n = int.from_bytes(data[pos:pos + 4], "little")
    out += b"\0\0\0\1" + data[pos + 8 + 12:pos + 8 + n]
    pos += 8 + n
open(sys.argv[2], "wb").write(out)
EOF
}

encode() {  # name, options
  mkdir "$1"
  # shellcheck disable=SC2086
  (cd "$1" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 \
      -p InputFile=../src.yuv -p IntraPeriod=0 -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv \
      -p OutputFile=stream.rtp -p OutFileMode=1 $2 >log.txt 2>&1) || { fail "$1: encoder exit $?"; tail -n 5 "$1/log.txt"; return 1; }
}

# name | options
runs=(
  "ippp_cavlc|-p SparePictureOption=1 -p NumberReferenceFrames=3"
  "ibp_cabac|-p SparePictureOption=1 -p NumberBFrames=1 -p NumberReferenceFrames=2 -p SymbolMode=1"
  # A lower percentage takes in the macroblocks of the moving part as well.
  "ippp_loose|-p SparePictureOption=1 -p NumberReferenceFrames=3 -p SparePictureDetectionThr=40 -p SparePicturePercentageThr=50"
  "ippp_off|-p SparePictureOption=0 -p NumberReferenceFrames=3"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name opts <<<"$run"
  encode "$name" "$opts" || continue
  recon=$(ls "$name"/rec*.yuv | head -n 1)
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv -p FileFormat=1 \
      -i stream.rtp >dec.log 2>&1) || fail "$name: quillplay exit $?"
  cmp -s "$(ls "$name"/dec*.yuv 2>/dev/null | head -n 1)" "$recon" || fail "$name: quillplay output differs from the reconstruction"
  rtp_to_annexb "$name/stream.rtp" "$name/stream.264"
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" 2>"$name/ffmpeg.log" ||
    fail "$name: ffmpeg failed"
  cmp -s "$name/ffmpeg.yuv" "$recon" || fail "$name: ffmpeg output differs from the reconstruction"
  "$HEADERS" "$name/stream.264" >"$name/headers.txt" 2>&1 || fail "$name: header listing exit $?"
done

# "Spare picture messages : N (F spare frames, M macroblocks)"
report() { sed -n 's/^ *Spare picture messages *: *\([0-9]*\) (\([0-9]*\) spare frames, \([0-9]*\) macroblocks).*/\1 \2 \3/p' "$1/log.txt"; }
listed() { awk -F' = ' -v k="$2" 'index($1, k) == 1 { n++; s += $2 } END { print n + 0, s + 0 }' "$1/headers.txt"; }
for name in ippp_cavlc ibp_cabac ippp_loose; do
  read -r messages frames mbs <<<"$(report $name)"
  [ "${messages:-0}" -gt 0 ] && [ "${mbs:-0}" -gt 0 ] || { fail "$name: no spare picture messages counted"; continue; }
  # The listing reads as many messages, spare frames and spare macroblocks.
  read -r n _ <<<"$(listed $name target_frame_num)"
  [ "$n" = "$messages" ] || fail "$name: $n messages listed, $messages counted"
  read -r n sum <<<"$(listed $name 'spare macroblocks')"
  [ "$n" = "$frames" ] && [ "$sum" = "$mbs" ] || fail "$name: $n spare frames with $sum macroblocks listed, $frames with $mbs counted"
  cmp -s "$name/stream.rtp" ippp_off/stream.rtp && fail "$name: the stream equals the one without spare pictures"
done
# IPPP over 3 references lists several spare frames; B pictures carry no
# message (4 I and P pictures after the first make at most 4 messages, in
# either GOP); the looser thresholds find more spare macroblocks.
read -r messages frames mbs <<<"$(report ippp_cavlc)"
[ "${frames:-0}" -gt "${messages:-0}" ] || fail "ippp_cavlc: $frames spare frames in $messages messages"
read -r messages _ _ <<<"$(report ibp_cabac)"
[ "${messages:-9}" -le 2 ] || fail "ibp_cabac: $messages messages for 2 P pictures"
read -r _ _ loose <<<"$(report ippp_loose)"
read -r _ _ tight <<<"$(report ippp_cavlc)"
[ "${loose:-0}" -gt "${tight:-0}" ] || fail "ippp_loose: ${loose:-?} spare macroblocks, no more than the ${tight:-?} of the default thresholds"
grep -q 'last_payload_type_byte = 8' ippp_off/headers.txt && fail "ippp_off: a spare picture message without the option"
exit $((failures > 0))
