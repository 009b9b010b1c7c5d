#!/usr/bin/env bash
# quillpack's sequence and picture parameter sets as ffmpeg's trace_headers
# filter parses them: profile, level, picture size, cropping, order-count type,
# reference count, entropy mode, VUI and HRD values, for several configurations
# of the sample scene's texture layer.
set -euo pipefail
command -v ffmpeg > /dev/null || exit 77
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work" && cd "$work"
"$QUILLSCENE" --width 64 --height 48 --views 1 --frames 1 --out . > /dev/null

failures=0

# The value of field $3 in the first unit titled $2 of trace file $1.
field() {
  awk -v title="$2" -v name="$3" '
    / @ [^]]*\] [A-Z][a-zA-Z ]*$/ { t = $0; sub(/^[^]]*\] /, "", t); next }
    t == title && $5 == name { print $8; exit }' "$1"
}

# check TRACE TITLE NAME EXPECTED
check() {
  local got
  got=$(field "$1" "$2" "$3")
  if [ "$got" != "$4" ]; then
    echo "$1: $2: $3 is '$got', expected $4"
    failures=$((failures + 1))
  fi
}

# run NAME SETTINGS...: encodes one frame and traces its headers into NAME.trace.
run() {
  local name=$1
  shift
  local args=(-d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p FramesToBeEncoded=1 -p "OutputFile=$name.264")
  for s in "$@"; do args+=(-p "$s"); done
  if ! "$QUILLPACK" "${args[@]}" > "$name.log" 2>&1; then
    echo "quillpack failed for $name:"
    tail -20 "$name.log"
    exit 1
  fi
  # ffmpeg's exit status also reflects the slices; the header parser's own
  # complaints are what count here.
  ffmpeg -hide_banner -nostdin -f h264 -i "$name.264" -c copy -bsf:v trace_headers -f null - > "$name.trace" 2>&1 || true
  if grep -E "Failed to read unit|out of range|Invalid data" "$name.trace"; then
    echo "ffmpeg could not parse the parameter sets of $name"
    failures=$((failures + 1))
  fi
}

sps="Sequence Parameter Set"
pps="Picture Parameter Set"

# Baseline, order-count type 2, CAVLC, 56 x 40 shown of 64 x 48 coded.
run baseline ProfileIDC=66 LevelIDC=30 PicOrderCntType=2 SymbolMode=0 NumberReferenceFrames=1 \
  SourceWidth=56 OutputWidth=56 OriginalWidth=56 SourceHeight=40 OutputHeight=40 OriginalHeight=40
check baseline.trace "$sps" profile_idc 66
check baseline.trace "$sps" level_idc 30
check baseline.trace "$sps" pic_order_cnt_type 2
check baseline.trace "$sps" max_num_ref_frames 1
check baseline.trace "$sps" pic_width_in_mbs_minus1 3
check baseline.trace "$sps" pic_height_in_map_units_minus1 2
check baseline.trace "$sps" frame_cropping_flag 1
check baseline.trace "$sps" frame_crop_right_offset 4
check baseline.trace "$sps" frame_crop_bottom_offset 4
check baseline.trace "$sps" vui_parameters_present_flag 0
check baseline.trace "$pps" entropy_coding_mode_flag 0
check baseline.trace "$pps" num_ref_idx_l0_default_active_minus1 0

# Main at level 1b (constraint_set3_flag with level_idc 11), order-count type 0, CABAC.
run main ProfileIDC=77 LevelIDC=9 PicOrderCntType=0 SymbolMode=1 NumberReferenceFrames=3
check main.trace "$sps" profile_idc 77
check main.trace "$sps" constraint_set3_flag 1
check main.trace "$sps" level_idc 11
check main.trace "$sps" pic_order_cnt_type 0
check main.trace "$sps" max_num_ref_frames 3
check main.trace "$sps" pic_width_in_mbs_minus1 3
check main.trace "$sps" frame_cropping_flag 0
check main.trace "$pps" entropy_coding_mode_flag 1
check main.trace "$pps" num_ref_idx_l0_default_active_minus1 2

# High, order-count type 1, VUI with timing and both HRD records.
run high ProfileIDC=100 LevelIDC=40 PicOrderCntType=1 SymbolMode=1 NumberReferenceFrames=2 \
  EnableVUISupport=1 VUI_timing_info_present_flag=1 VUI_num_units_in_tick=1001 VUI_time_scale=60000 \
  VUI_fixed_frame_rate_flag=1 VUI_nal_hrd_parameters_present_flag=1 VUI_nal_bit_rate_value_minus1=1000 \
  VUI_nal_cpb_size_value_minus1=3000 VUI_vcl_hrd_parameters_present_flag=1 VUI_low_delay_hrd_flag=1
check high.trace "$sps" profile_idc 100
check high.trace "$sps" level_idc 40
check high.trace "$sps" chroma_format_idc 1
check high.trace "$sps" pic_order_cnt_type 1
check high.trace "$sps" max_num_ref_frames 2
check high.trace "$sps" vui_parameters_present_flag 1
check high.trace "$sps" timing_info_present_flag 1
check high.trace "$sps" num_units_in_tick 1001
check high.trace "$sps" time_scale 60000
check high.trace "$sps" fixed_frame_rate_flag 1
check high.trace "$sps" nal_hrd_parameters_present_flag 1
check high.trace "$sps" "bit_rate_value_minus1[0]" 1000
check high.trace "$sps" "cpb_size_value_minus1[0]" 3000
check high.trace "$sps" vcl_hrd_parameters_present_flag 1
check high.trace "$sps" low_delay_hrd_flag 1
check high.trace "$pps" entropy_coding_mode_flag 1
check high.trace "$pps" num_ref_idx_l0_default_active_minus1 1

if [ "$failures" -ne 0 ]; then
  echo "$failures field(s) differ"
  exit 1
fi
echo "parameter sets ok"
