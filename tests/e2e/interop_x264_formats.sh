#!/bin/bash
# quillplay decodes x264 streams beyond progressive 4:2:0 exactly as ffmpeg
# does: real 4:2:2 and 4:4:4 moving content (intra, P, B, CAVLC, CABAC, 8x8,
# lossless) and MBAFF on truly interlaced moving content, where x264 mixes
# field and frame macroblock pairs (intra, P, B, spatial and temporal direct,
# implicit and explicit weights, both field orders; 352x288 and 720x576).
# Every stream is decoded and compared; the summary lists which match. Streams
# whose sequence or picture parameter set changes under the same id (two x264
# streams one after the other) decode fully, each part as ffmpeg decodes it on
# its own; so do streams at levels 5.2 to 6.2.
set -u
. "$(dirname "$0")/lib/e2e.sh"
e2e_begin QUILLPLAY -- x264 ffmpeg

# Moving test pattern with detail, converted to each chroma format.
for fmt in 422 444; do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25,format=yuv${fmt}p" -frames:v 6 \
    "src$fmt.yuv" || exit 1
done
for size in 64x48 96x64 176x144; do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -pix_fmt yuv420p -frames:v 4 \
    "prog_$size.yuv" || exit 1
done
# Interlaced material: 50 progressive pictures per second woven into 25
# interlaced frames, so that moving parts comb and still parts do not.
for order in tff bff; do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=352x288:rate=50,interlace=scan=$order,format=yuv420p" \
    -frames:v 8 "il_$order.yuv" || exit 1
done
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=50,interlace=scan=tff,format=yuv420p" \
  -frames:v 4 il_576.yuv || exit 1

matched=() mismatched=()
# Encodes with x264, decodes with ffmpeg and quillplay, compares.
# check NAME PIXFMT SIZE SOURCE FRAMES X264-OPTIONS...
check() {
  local name=$1 pixfmt=$2 size=$3 src=$4 frames=$5
  shift 5
  x264 --quiet --input-res "$size" --frames "$frames" --no-psy --threads 1 "$@" -o "$name.264" "$src" \
    >/dev/null 2>&1 || { echo "$name: x264 failed"; mismatched+=("$name"); return; }
  ffmpeg -nostdin -v error -y -i "$name.264" -f rawvideo -pix_fmt "$pixfmt" "$name.ref.yuv" || {
    echo "$name: ffmpeg failed"; mismatched+=("$name"); return; }
  compare_decoded "$name"
}

# name | x264 options (added to --input-csp/--output-csp of the format)
format_configs=(
  "intra_cavlc|--keyint 1 --no-cabac"
  "intra_cabac_8x8|--keyint 1 --8x8dct"
  "p_cavlc|--bframes 0 --no-cabac"
  "p_cabac|--bframes 0"
  "b_cavlc|--bframes 2 --no-cabac"
  "b_cavlc_8x8|--bframes 2 --no-cabac --8x8dct"
  "b_cabac_8x8|--bframes 2 --8x8dct --direct temporal"
  "lossless|--qp 0"
  "lossless_b_cavlc|--qp 0 --bframes 2 --no-cabac"
)
for fmt in 422 444; do
  for entry in "${format_configs[@]}"; do
    IFS='|' read -r name opts <<<"$entry"
    # shellcheck disable=SC2086
    check "i${fmt}_$name" "yuv${fmt}p" 176x144 "src$fmt.yuv" 6 --input-csp "i$fmt" --output-csp "i$fmt" $opts
  done
done

# name | x264 options (all MBAFF on interlaced material)
mbaff_configs=(
  "intra_cavlc|--tff --keyint 1 --no-cabac --no-8x8dct"
  "intra_cabac_8x8|--tff --keyint 1 --8x8dct"
  "p_cavlc|--tff --bframes 0 --no-cabac"
  "p_cabac_8x8|--tff --bframes 0 --8x8dct --ref 3"
  "b_spatial_cavlc|--tff --bframes 2 --no-cabac"
  "b_spatial_cabac|--tff --bframes 2 --8x8dct"
  "b_temporal_cavlc|--tff --bframes 2 --direct temporal --no-cabac"
  "b_temporal_cabac|--tff --bframes 2 --direct temporal --8x8dct --no-weightb"
  "b_pyramid_weighted|--tff --bframes 3 --b-pyramid normal --ref 3 --weightp 2"
  "bff_temporal|--bff --bframes 2 --direct temporal"
  "bff_spatial|--bff --bframes 2 --no-cabac"
)
for entry in "${mbaff_configs[@]}"; do
  IFS='|' read -r name opts <<<"$entry"
  src=il_tff.yuv
  case $name in bff_*) src=il_bff.yuv ;; esac
  # shellcheck disable=SC2086
  check "mbaff_$name" yuv420p 352x288 "$src" 8 $opts
done
# A larger picture: more pair rows and columns, longer motion.
check mbaff_576_b_spatial_cabac yuv420p 720x576 il_576.yuv 4 --tff --bframes 2 --8x8dct
check mbaff_576_b_temporal_cavlc yuv420p 720x576 il_576.yuv 4 --tff --bframes 2 --direct temporal --no-cabac
# The material reaches the case only when x264 mixes field and frame pairs:
# ffmpeg marks field macroblocks with '=' in its macroblock-type dump.
types=$(ffmpeg -nostdin -threads 1 -debug mb_type -i mbaff_b_spatial_cabac.264 -f null - 2>&1 |
  grep -E '^\[h264 @ [^]]*\] [ a-zA-Z<>|+=-]{60,}$' | sed 's/^\[[^]]*\] //')
field_mbs=$(grep -o '=' <<<"$types" | wc -l)
all_mbs=$(( $(tr -d '\n' <<<"$types" | wc -c) / 3 ))
echo "field macroblocks in the spatial-direct stream: $field_mbs of $all_mbs"
if [ "$field_mbs" -eq 0 ] || [ "$field_mbs" -ge "$all_mbs" ]; then
  echo "interlaced material gave no mix of field and frame pairs"
  mismatched+=("mbaff_mix")
fi

# Levels 5.2 to 6.2 (Table A-1's last rows).
for level in 5.2 6 6.1 6.2; do
  check "level_$level" yuv420p 176x144 prog_176x144.yuv 4 --level "$level" --bframes 2
done

# Reports of a single-view stream: a silent run prints its progress lines,
# and log.dec counts its pictures (the six I and P pictures).
rm -f log.dec
"$QUILLPLAY" -s -p InputFile=i422_p_cavlc.264 -p OutputFileForTexture=silent.yuv </dev/null >silent.log 2>&1
grep -aq 'Completed Decoding frame 00005' silent.log || { echo "silent run: no progress lines"; mismatched+=("silent"); }
grep -qE '^\|1\.0/[^|]*\|[^|]*\|[^|]*\| *i422_p_cavlc\.264\|  6 \|' log.dec ||
  { echo "log.dec: picture count of a single-view stream ($(tail -n 1 log.dec))"; mismatched+=("log_count"); }

# Parameter sets that change mid-stream under the same id. ffmpeg scales a
# stream whose size changes to its first size, so the reference is the
# concatenation of both parts decoded apart.
# name | first size | first options | second size | second options
change_configs=(
  "pps_cavlc_to_cabac|176x144|--no-cabac|176x144|--bframes 2"
  "pps_8x8_on_off|176x144|--8x8dct --bframes 2|176x144|--no-8x8dct"
  "sps_size_up|64x48|--bframes 2|96x64|--bframes 2"
  "sps_size_down_cavlc|96x64|--bframes 2|64x48|--no-cabac --bframes 0"
)
for entry in "${change_configs[@]}"; do
  IFS='|' read -r name size1 opts1 size2 opts2 <<<"$entry"
  # shellcheck disable=SC2086
  x264 --quiet --input-res "$size1" --frames 4 --no-psy --threads 1 $opts1 -o "$name.1.264" "prog_$size1.yuv" \
    >/dev/null 2>&1 &&
    x264 --quiet --input-res "$size2" --frames 4 --no-psy --threads 1 $opts2 -o "$name.2.264" "prog_$size2.yuv" \
      >/dev/null 2>&1 || { echo "$name: x264 failed"; mismatched+=("$name"); continue; }
  cat "$name.1.264" "$name.2.264" >"$name.264"
  for part in 1 2; do
    ffmpeg -nostdin -v error -y -i "$name.$part.264" -f rawvideo -pix_fmt yuv420p "$name.ref$part.yuv" || exit 1
  done
  cat "$name.ref1.yuv" "$name.ref2.yuv" >"$name.ref.yuv"
  compare_decoded "$name"
done

echo "matching: ${matched[*]:-none}"
echo "not matching: ${mismatched[*]:-none}"
[ ${#mismatched[@]} -eq 0 ]
