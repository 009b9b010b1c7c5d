#!/usr/bin/env bash
# A texture-plus-depth run on the sample scene prints one texture-and-depth
# banner, the final report of both layers and the total bit rate, and leaves
# the statistics files; a second run rewrites "stats.dat" and appends one
# record per layer to "log.dat" and "data.txt" under the one title block.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$QUILLSCENE" --out . > /dev/null
for run in 1 2; do
  "$QUILLPACK" -d encoder_texture.cfg -depd encoder_depth.cfg > out$run.txt 2> err$run.txt
done
out=out1.txt
[ "$(grep -c -- '-- 3DV-Osprey ' $out)" -eq 1 ] || { echo "expected one texture-and-depth banner"; exit 1; }
if grep -q -- '-- Kestrel ' $out; then echo "plain banner in a 3D run"; exit 1; fi
grep -q '^ Texture Input YUV file  2        : texture_v1.yuv $' $out
grep -q '^ Depth   Output YUV file  2        : rec_depthV1.0000.yuv $' $out
# The report of the texture layer comes first, then the depth layer's, then the total.
tex=$(grep -n 'Texture Average data all frames' $out | cut -d: -f1)
dep=$(grep -n 'Depth Average data all frames' $out | cut -d: -f1)
tot=$(grep -n '^Total Bit Rate (kbit/s)  @ 30.00 Hz' $out | cut -d: -f1)
[ -n "$tex" ] && [ -n "$dep" ] && [ -n "$tot" ] && [ "$tex" -lt "$dep" ] && [ "$dep" -lt "$tot" ] \
  || { echo "report order wrong: $tex $dep $tot"; exit 1; }
grep -q '^ View 1 Total-bits ' $out
grep -q '^Exit 3DV-Osprey ' $out
# Statistics files: stats.dat holds the last layer reported (depth).
grep -q '^ Sequence                     : depth_v0.yuv$' stats.dat
[ "$(grep -c 'This file contains statistics for the last encoded sequence' stats.dat)" -eq 1 ]
[ "$(grep -c 'Encoder statistics. This file is generated' log.dat)" -eq 1 ]
[ "$(grep -c 'texture_v0.yuv|' log.dat)" -eq 2 ]
[ "$(grep -c 'depth_v0.yuv|' log.dat)" -eq 2 ]
[ "$(wc -l < data.txt)" -eq 4 ]
if [ -e stat_frame.dat ] || [ -e log_mode.dat ]; then echo "frame statistics without ReportFrameStats"; exit 1; fi
# Each layer's total is the sum of its views' totals, sequence-start parameter sets
# included, and the total bit rate accounts for every bit of the stream.
awk '/Average data all frames/ { layer++ }
     /^ Total bits / { total[layer] = $4 }
     /^ View [0-9] Total-bits / { views[layer] += $5 }
     END { for (l = 1; l <= 2; l++) if (total[l] != views[l] || total[l] == 0) {
             print "layer " l ": total " total[l] ", views " views[l]; exit 1 } }' $out
# The sample scene: five frames at 30 Hz.
awk -v bytes="$(stat -c %s stream.264)" '/^Total Bit Rate/ {
      want = bytes * 8 * 30 / 5 / 1000; got = $NF
      if (got - want > 0.01 || want - got > 0.01) { print "total rate " got ", stream holds " want; exit 1 } }' $out
echo "run report ok"
