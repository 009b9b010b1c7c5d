#!/bin/bash
# Encoder command line and configuration: usage and version exits, the limit
# message, the parameter listing, and the sample scene configured with the
# project's default configuration files for two and three views.
set -u
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1
: > empty.cfg

"$QUILLPACK" -h 2> usage.txt; rc=$?
[ $rc -eq 0 ] || fail "-h status $rc"
grep -q "## Examples of usage:" usage.txt || fail "usage text"
for option in -depd -depf -depp; do
  grep -q -- "^   $option : " usage.txt || fail "usage text does not explain $option"
done
[ "$("$QUILLPACK" -v)" = "Kestrel-6.1" ] || fail "-v text"
"$QUILLPACK" -V > /dev/null || fail "-V status"

"$QUILLPACK" -d empty.cfg -p QPISlice=60 > out.txt 2> err.txt; rc=$?
[ $rc -eq 144 ] || fail "limit status $rc"
grep -q "Error in input parameter QPISlice. Check configuration file. Value should be in \[0, 51\] range." err.txt \
  || fail "limit message"

"$QUILLPACK" -d empty.cfg -p DisplayEncParams=1 -p SourceBitDepthLuma=8 -p InputFile=none.yuv \
  -p FramesToBeEncoded=1 > list.txt 2>&1
grep -q "Encoder Parameters" list.txt || fail "listing title"
n=$(grep -c "^Parameter " list.txt)
[ "$n" -eq 456 ] || fail "listing has $n rows"

for views in 2 3; do
  dir="scene$views"
  mkdir -p "$dir"
  "$QUILLSCENE" --views $views --frames 2 --out "$dir" > /dev/null || fail "scene $views"
  cp "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" "$dir/t.cfg"
  cp "$QUILL_SOURCE_DIR/cfg/encoder_depth.cfg" "$dir/d.cfg"
  order=$(seq 0 $((views - 1)) | sed 's/.*/T&D&/' | tr -d '\n')
  (cd "$dir" && "$QUILLPACK" -d t.cfg -depd d.cfg -p NumberOfViews=$views -p FramesToBeEncoded=2 \
     -p 3DVCodingOrder=$order -depp NumberOfViews=$views -p DisplayEncParams=1 > out.txt 2> err.txt)
  rc=$?
  [ $rc -eq 0 ] || { tail -3 "$dir/err.txt"; fail "scene $views status $rc"; }
  grep -q "Parameter NumberOfViews = $views" "$dir/out.txt" || fail "scene $views views"
  for v in $(seq 0 $((views - 1))); do
    [ -f "$dir/rec_textureV$v.0000.yuv" ] || fail "scene $views texture view $v"
    [ -f "$dir/rec_depthV$v.0000.yuv" ] || fail "scene $views depth view $v"
  done
done
echo PASS
