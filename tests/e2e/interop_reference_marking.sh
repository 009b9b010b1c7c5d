#!/usr/bin/env bash
# Reference marking by commands: the oldest reference dropped by POC (frames,
# B pictures, field pictures), references of higher temporal layers dropped,
# a window per temporal layer, the first picture kept as long-term, and the
# anchor pictures of two MVC views dropping their view's references; the
# configured active sizes of the reference lists. Every
# stream decodes in ffmpeg (single view, base view) and quillplay (all views)
# to exactly the reconstruction, and ffmpeg's trace of the slice headers
# shows adaptive marking with its commands or the long-term flag.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=9
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -v error -y -f lavfi -i "testsrc2=size=176x144:rate=30,format=yuv420p" -frames:v $FRAMES moving.yuv || exit 1
ffmpeg -v error -y -f lavfi -i "testsrc2=size=176x144:rate=60,format=yuv420p,interlace" -frames:v $FRAMES interlaced.yuv ||
  exit 1

# exact NAME RECON... : ffmpeg gives the first reconstruction, quillplay every one.
exact() {
  local name=$1
  shift
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" ||
    { fail "$name: ffmpeg failed"; return; }
  cmp -s "$name/ffmpeg.yuv" "$name/$1" || fail "$name: ffmpeg output differs from $1"
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv -i stream.264 \
      -mpr 1 >dec.log 2>&1) || { fail "$name: quillplay exit $?"; return; }
  local rec
  for rec in "$@"; do
    cmp -s "$name/$rec" "$name/dec${rec#rec}" || fail "$name: quillplay output differs from $rec"
  done
}

# encode_exact NAME SOURCE OPTIONS: one single-view stream, decoded exactly by both decoders.
encode_exact() {
  mkdir "$1"
  # shellcheck disable=SC2086
  (cd "$1" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p ProfileIDC=100 -p InputFile=../$2.yuv -p FramesToBeEncoded=$FRAMES -p IntraPeriod=0 \
      -p ReconFile1=rec.yuv -p OutputFile=stream.264 $3 >log.txt 2>&1) ||
    { fail "$1: encoder exit $?"; tail -n 5 "$1/log.txt"; return 1; }
  exact "$1" recV0.0000.yuv
}

# Marking syntax of the base view's slice headers, one line per element.
marking() {
  ffmpeg -v info -i "$1/stream.264" -c copy -bsf:v trace_headers -f null - 2>&1 |
    sed -n 's/.*\] *[0-9]* *\(adaptive_ref_pic_marking_mode_flag\|memory_management_control_operation\|long_term_reference_flag\|difference_of_pic_nums_minus1\) .* = \(-\?[0-9]*\)$/\1 \2/p'
}

# name | source | expected marking | options
runs=(
  "poc_frames|moving|op1|-p PocMemoryManagement=1 -p NumberReferenceFrames=2"
  "poc_ibp|moving|op1|-p PocMemoryManagement=1 -p NumberReferenceFrames=3 -p NumberBFrames=1"
  "poc_fields|interlaced|op1|-p PocMemoryManagement=1 -p NumberReferenceFrames=2 -p PicInterlace=1"
  "temporal_layers|moving|op1|-p PocMemoryManagement=2 -p NumberReferenceFrames=4 -p NumberBFrames=3 -p HierarchicalCoding=2"
  "layer_window|moving|op1|-p PocMemoryManagement=3 -p NumberReferenceFrames=4 -p NumberBFrames=3 -p HierarchicalCoding=3 -p NumberReferenceTL=2,1,1 -p ExplicitHierarchyFormat=B1R0T1B0R1T2B2R1T2"
  "first_long_term|moving|long_term|-p SetFirstAsLongTerm=1 -p NumberReferenceFrames=2"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name src expect opts <<<"$run"
  encode_exact "$name" "$src" "$opts" || continue
  m=$(marking "$name")
  case $expect in
    op1)
      grep -q '^adaptive_ref_pic_marking_mode_flag 1$' <<<"$m" || fail "$name: no adaptive marking"
      grep -q '^memory_management_control_operation 1$' <<<"$m" || fail "$name: no operation 1" ;;
    long_term)
      grep -q '^long_term_reference_flag 1$' <<<"$m" || fail "$name: the IDR picture is not long-term" ;;
  esac
  # Without the strategy every picture keeps the sliding window.
  [ "$(grep -c '^memory_management_control_operation' <<<"$m")" -gt 0 ] || [ "$expect" = long_term ] ||
    fail "$name: no marking command written"
  # The final report counts what the slice headers carry.
  case $expect in
    op1) pattern=' op1 [1-9]' ;;
    long_term) pattern='long-term IDR [1-9]' ;;
  esac
  grep -q "^ Marking commands written *:.*$pattern" "$name/log.txt" || fail "$name: the report counts no $expect marking"
done

# Two MVC views with intra anchors every 4 pictures: each anchor drops its
# view's references by commands (the base view in ffmpeg's trace, both views
# in the encoder's own trace).
mkdir mvc && (cd mvc && "$QUILLSCENE" --views 2 --frames $FRAMES --out . >/dev/null &&
  "$QUILLPACK" -d encoder_texture.cfg -p 3DVCoding=0 -p NumberOfViews=2 -p ProfileIDC=118 -p FramesToBeEncoded=$FRAMES \
    -p IntraPeriod=4 -p NumberReferenceFrames=2 -p ReconFile1=rec.yuv -p OutputFile=stream.264 -p TraceFile=trace.txt \
    >log.txt 2>&1) || fail "mvc: encoder exit"
if [ -s mvc/stream.264 ]; then
  exact mvc recV0.0000.yuv recV1.0000.yuv
  m=$(marking mvc)
  [ "$(grep -c '^memory_management_control_operation 1$' <<<"$m")" -ge 2 ] || fail "mvc: base-view anchors without commands"
  [ "$(grep -c 'SH: memory_management_control_operation *010 ' mvc/trace.txt)" -ge 4 ] ||
    fail "mvc: anchors of both views should drop references by commands"
fi

# Active list sizes: PList0References caps P list 0, BList0References and
# BList1References the B lists (list 1 takes one reference by default, 0
# takes every one); a field counts two entries per frame. ffmpeg's trace of
# the slice headers gives each slice's active count (the PPS default unless
# overridden); the largest per slice kind must equal the limit.
active_counts() {  # NAME: "P0 B0 B1", the largest active count of each list per slice kind
  ffmpeg -v info -i "$1/stream.264" -c copy -bsf:v trace_headers -f null - 2>&1 | awk '
    function flush() { if (t != "") { for (l = 0; l < 2; l++) { k = t l; n = o[l] ? a[l] : d[l]
                         if ((t == "P" && l == 0 || t == "B") && n > m[k]) m[k] = n } } t = "" }
    / num_ref_idx_l[01]_default_active_minus1 / { d[substr($0, index($0, "num_ref_idx_l") + 13, 1)] = $NF + 1 }
    / slice_type / { flush(); v = $NF % 5; t = v == 0 ? "P" : v == 1 ? "B" : ""; o[0] = o[1] = 0 }
    / num_ref_idx_active_override_flag / { ov = $NF }
    / num_ref_idx_l[01]_active_minus1 / { l = substr($0, index($0, "num_ref_idx_l") + 13, 1); o[l] = ov; a[l] = $NF + 1 }
    END { flush(); print m["P0"] + 0, m["B0"] + 0, m["B1"] + 0 }'
}
# name | source | expected "P0 B0 B1" | options
lists=(
  "p_list0_frames|moving|2 0 0|-p PList0References=2 -p NumberReferenceFrames=3"
  "p_list0_fields|interlaced|4 0 0|-p PList0References=2 -p NumberReferenceFrames=3 -p PicInterlace=1"
  "b_list1_default|moving|3 3 1|-p NumberReferenceFrames=3 -p NumberBFrames=1"
  "b_lists|moving|3 2 3|-p NumberReferenceFrames=3 -p NumberBFrames=1 -p BList0References=2 -p BList1References=0"
  "b_list1_fields|interlaced|4 4 2|-p NumberReferenceFrames=2 -p NumberBFrames=1 -p PicInterlace=1 -p SymbolMode=1"
)
for run in "${lists[@]}"; do
  IFS='|' read -r name src expect opts <<<"$run"
  encode_exact "$name" "$src" "$opts" || continue
  got=$(active_counts "$name")
  [ "$got" = "$expect" ] || fail "$name: largest active counts (P0 B0 B1) $got, expected $expect"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "reference marking: all runs exact"
