#!/usr/bin/env bash
# quillplay decodes x264 streams to exactly the samples ffmpeg decodes from
# them: intra-only CAVLC first, then deblocking, P frames, CABAC and B frames
# on a tiny picture; then a wider spread on 176x144 (slices, weighted
# prediction, many references and B pyramids, scaling matrices with 8x8
# transforms, extreme and lossless QPs, temporal direct, interlaced MBAFF,
# pictures of one slice per macroblock and of slices cut by size).
# Every configuration is decoded and compared; the summary lists which match.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

# Synthetic source: moving gradients with texture, so that every prediction
# mode and residual path gets exercised.
make_source() {  # width height frames
  python3 - "$1" "$2" "$3" <<'PY'
import sys
w, h, n = map(int, sys.argv[1:4])
out = bytearray()
for f in range(n):
    for y in range(h):
        out += bytes(((x * 3 + y * 2 + f * 5) ^ (x * y // 7)) & 255 for x in range(w))
    for plane in (0, 1):
        for y in range(h // 2):
            out += bytes((128 + (x - y) * (3 if plane else -2) + f * 4) & 255 for x in range(w // 2))
sys.stdout.buffer.write(out)
PY
}
make_source 64 48 5 >small.yuv || exit 1
make_source 176 144 10 >mid.yuv || exit 1

# name | source | size | frames | x264 options
configs=(
  "intra_cavlc_nodeblock|small|64x48|5|--keyint 1 --no-cabac --no-deblock"
  "intra_cavlc|small|64x48|5|--keyint 1 --no-cabac"
  "p_cavlc|small|64x48|5|--no-cabac --bframes 0"
  "intra_cabac|small|64x48|5|--keyint 1"
  "p_cabac|small|64x48|5|--bframes 0"
  "b_cavlc|small|64x48|5|--no-cabac --bframes 2"
  "b_cabac|small|64x48|5|--bframes 2"
  "slices|mid|176x144|10|--slices 3"
  "baseline|mid|176x144|10|--profile baseline"
  "temporal_direct|mid|176x144|10|--direct temporal --bframes 2"
  "weighted_refs|mid|176x144|10|--weightp 2 --ref 4 --bframes 3"
  "weighted_cavlc|mid|176x144|10|--weightp 2 --ref 4 --no-cabac"
  "pyramid|mid|176x144|10|--ref 5 --bframes 4 --b-pyramid normal"
  "cqm_8x8|mid|176x144|10|--8x8dct --cqm jvt"
  "cqm_8x8_cavlc|mid|176x144|10|--8x8dct --cqm jvt --no-cabac --bframes 2"
  "qp5|mid|176x144|10|--qp 5"
  "qp45|mid|176x144|10|--qp 45"
  "qp45_p_cavlc|mid|176x144|10|--qp 45 --bframes 0 --no-cabac"
  "lossless|mid|176x144|10|--qp 0"
  "lossless_b_cavlc|mid|176x144|10|--qp 0 --bframes 2 --no-cabac"
  "mbaff|mid|176x144|10|--tff"
  "mbaff_cavlc|mid|176x144|10|--tff --no-cabac --bframes 2"
  "mbaff_bff_temporal|mid|176x144|10|--bff --direct temporal --bframes 2 --8x8dct"
  "mbaff_weighted_slices|mid|176x144|10|--tff --weightp 2 --ref 4 --bframes 3 --slices 3"
  "mbaff_qp45_offsets|mid|176x144|10|--tff --qp 45 --deblock -2:2"
  "mbaff_b_spatial|mid|176x144|10|--interlaced --bframes 2 --b-adapt 0"
  "mbaff_b_temporal|mid|176x144|10|--interlaced --bframes 2 --b-adapt 0 --direct temporal"
  "mbaff_b_spatial_cavlc|mid|176x144|10|--interlaced --bframes 2 --b-adapt 0 --no-cabac"
  "slice_per_mb_cabac|mid|176x144|10|--slice-max-mbs 1 --bframes 2 --weightp 2"
  "slice_per_mb_cavlc|mid|176x144|10|--slice-max-mbs 1 --bframes 2 --no-cabac"
  "small_slices_mbaff|mid|176x144|10|--interlaced --slice-max-size 80 --bframes 2"
)

matched=() mismatched=()
for entry in "${configs[@]}"; do
  IFS='|' read -r name src size frames opts <<<"$entry"
  # shellcheck disable=SC2086
  x264 --quiet --input-res "$size" --frames "$frames" --no-psy --threads 1 $opts -o "$name.264" "$src.yuv" \
    >/dev/null 2>&1 || { echo "$name: x264 failed"; mismatched+=("$name"); continue; }
  ffmpeg -nostdin -v error -y -i "$name.264" -f rawvideo -pix_fmt yuv420p "$name.ref.yuv" || {
    echo "$name: ffmpeg failed"; mismatched+=("$name"); continue; }
  compare_decoded "$name"
done

echo "matching: ${matched[*]:-none}"
echo "not matching: ${mismatched[*]:-none}"
[ ${#mismatched[@]} -eq 0 ]
