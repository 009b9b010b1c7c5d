#!/bin/bash
# Decoding that starts at a recovery point: quillpack codes eight frames with a
# non-IDR I picture at frame 4, as whole slices and as data partitions; the
# stream is cut in front of that I picture and a recovery point SEI message is
# put between the parameter sets and the cut. quillplay must decode the four
# pictures from the recovery point on to exactly the encoder's reconstruction
# of frames 4 to 7, partition A included (it was dropped until an IDR picture).
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPACK QUILLPLAY QUILLSCENE QUILL_SOURCE_DIR

FRAMES=8 FROM=4 FRAME_BYTES=38016
mkdir scene && (cd scene && "$QUILLSCENE" --views 1 --frames $FRAMES --out . >/dev/null) || exit 1

# case NAME ENCODER_OPTIONS...
case_run() {
  local name=$1
  shift
  mkdir "$name" && cp scene/* "$name"/ && cd "$name" || exit 1
  "$QUILLPACK" -d encoder_texture.cfg -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv -p OutputFile=stream.264 \
    -p NumberOfViews=1 -p 3DVCoding=0 -p IntraPeriod=$FROM -p IDRPeriod=0 "$@" >enc.log 2>&1 ||
    { fail "$name: encoder exit $?"; cd ..; return; }
  # Parameter sets, the SEI message (recovery_frame_cnt 0, exact match), then
  # every unit from the first slice (or partition A) of picture FROM on.
  python3 - stream.264 cut.264 $FROM <<'PY' || { fail "$name: no picture $FROM in the stream"; cd ..; return; }
import sys
from annexb import read_units, payload, unit_type, PARAMETER_SET_TYPES
units, pic = read_units(sys.argv[1]), int(sys.argv[3])
firsts = [n for n, u in enumerate(units) if unit_type(u) in (1, 2, 5) and payload(u)[1] & 0x80]  # first_mb_in_slice 0
params = b''.join(u for u in units if unit_type(u) in PARAMETER_SET_TYPES)
if len(firsts) <= pic:
    sys.exit(1)
open(sys.argv[2], 'wb').write(params + b'\x00\x00\x00\x01\x06\x06\x01\xc4\x80' + b''.join(units[firsts[pic]:]))
PY
  "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv -i cut.264 >dec.log 2>&1 ||
    fail "$name: decoder exit $?"
  grep -q "Decoding does not start with an IDR picture" dec.log || fail "$name: no warning of the missing IDR picture"
  cmp -s decV0.0000.yuv <(tail -c $(((FRAMES - FROM) * FRAME_BYTES)) recV0.0000.yuv) ||
    fail "$name: decoded $(stat -c %s decV0.0000.yuv 2>/dev/null || echo 0) bytes that differ from frames $FROM to $((FRAMES - 1)) of the reconstruction"
  cd ..
}

case_run slices -p ProfileIDC=100
case_run partitions -p ProfileIDC=88 -p PartitionMode=1 -p SymbolMode=0

[ $failures -eq 0 ] && echo "PASS: decoding from a recovery point, with and without data partitions"
exit $((failures > 0))
