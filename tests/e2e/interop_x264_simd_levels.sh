#!/bin/bash
# quillplay decodes x264 streams identically at every SIMD level that the
# processor runs, forced in turn with QUILL_SIMD (plain, sse2, ssse3, avx2),
# and as ffmpeg does: moving detail through every kernel table (bi-predictive
# averages and explicit weights, luma and 4:2:0 / 4:2:2 chroma interpolation
# at every block width, 4x4 and 8x8 transforms, deblocking of frame and MBAFF
# pictures). A level above the processor's decodes with the forms it has.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25,noise=alls=8:allf=t" -pix_fmt yuv420p \
  -frames:v 12 src420.yuv || exit 1
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25" -pix_fmt yuv422p -frames:v 8 src422.yuv || exit 1
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=352x288:rate=50,interlace=scan=tff,format=yuv420p" \
  -frames:v 6 il.yuv || exit 1

failed=0
# name | pixel format | size | source | x264 options
streams=(
  "b_cabac_weighted|yuv420p|176x144|src420.yuv|--bframes 3 --b-pyramid normal --weightp 2 --8x8dct --subme 7"
  "b_cavlc_4x4|yuv420p|176x144|src420.yuv|--bframes 2 --no-cabac --no-8x8dct --partitions all"
  "chroma422|yuv422p|176x144|src422.yuv|--input-csp i422 --output-csp i422 --bframes 2 --partitions all"
  "mbaff|yuv420p|352x288|il.yuv|--tff --bframes 2 --8x8dct"
)
for entry in "${streams[@]}"; do
  IFS='|' read -r name pixfmt size src opts <<<"$entry"
  # shellcheck disable=SC2086
  x264 --quiet --input-res "$size" --threads 1 --no-psy $opts -o "$name.264" "$src" >/dev/null 2>&1 ||
    { echo "$name: x264 failed"; failed=1; continue; }
  ffmpeg -nostdin -v error -y -threads 1 -i "$name.264" -f rawvideo -pix_fmt "$pixfmt" "$name.ref.yuv" ||
    { echo "$name: ffmpeg failed"; failed=1; continue; }
  for level in plain sse2 ssse3 avx2; do
    rm -f "dec_${name}_$level"*.yuv
    QUILL_SIMD=$level "$QUILLPLAY" -s -p InputFile="$name.264" -p OutputFileForTexture="dec_${name}_$level.yuv" \
      -p OutputRecYUVFile=1 \
      </dev/null >"${name}_$level.log" 2>&1
    out=$(ls "dec_${name}_$level"*.yuv 2>/dev/null | head -n 1)
    if [ -z "$out" ] || ! cmp -s "$out" "$name.ref.yuv"; then
      echo "$name at $level: output differs from ffmpeg's"
      failed=1
    fi
  done
done
# An unknown level is named in a warning, and the decoder runs at the processor's level.
QUILL_SIMD=avx512 "$QUILLPLAY" -s -p InputFile=mbaff.264 -p OutputFileForTexture=dec_unknown.yuv \
  -p OutputRecYUVFile=1 </dev/null >unknown.log 2>&1
grep -q 'QUILL_SIMD=avx512' unknown.log || { echo "unknown level: no warning"; failed=1; }
out=$(ls dec_unknown*.yuv 2>/dev/null | head -n 1)
[ -n "$out" ] && cmp -s "$out" mbaff.ref.yuv || { echo "unknown level: output differs"; failed=1; }
[ "$failed" = 0 ] && echo "every stream decodes identically at every level"
exit "$failed"
