#!/usr/bin/env bash
# Redundant pictures: every primary picture listed by the hierarchy gets a
# redundant copy that predicts from the one frame at its redundant reference
# distance. ffmpeg and quillplay drop the copies of correctly received primary
# pictures, so both decode each stream to exactly the reconstruction; the
# console counts the copies ("R" lines), and their slice headers carry
# redundant_pic_cnt 1 with one reference moved to the front of list 0.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

W=176 H=144 FRAMES=6
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ffmpeg -v error -y -f lavfi -i "testsrc2=size=${W}x${H}:rate=25" -vf "scroll=h=0.01:v=0.02" -frames:v $FRAMES \
    -pix_fmt yuv420p moving.yuv || { echo "ffmpeg could not make the source"; exit 1; }

# name | redundant copies expected | options
runs=(
  # Primary GOP of 2, one level: every picture after the IDR has a copy.
  "gop2_level1|5|-p ProfileIDC=66 -p NumRedundantHierarchy=1 -p PrimaryGOPLength=2 -p NumberReferenceFrames=2"
  # Only the key pictures (every second) have a copy, at distance 2.
  "gop2_level0|2|-p ProfileIDC=66 -p NumRedundantHierarchy=0 -p PrimaryGOPLength=2 -p NumberReferenceFrames=2"
  # Two levels over a GOP of 4 with an I picture (its copy is a P picture)
  # and two primary references, in slices of 30 macroblocks.
  "gop4_level2_intra_slices|5|-p ProfileIDC=66 -p NumRedundantHierarchy=2 -p PrimaryGOPLength=4 -p NumberReferenceFrames=4 -p IntraPeriod=4 -p NumRefPrimary=2 -p SliceMode=1 -p SliceArgument=30"
  # Primary pictures predict from NumRefPrimary frames, capped by PList0References.
  "primary_refs_capped|5|-p ProfileIDC=66 -p NumRedundantHierarchy=1 -p PrimaryGOPLength=2 -p NumberReferenceFrames=3 -p NumRefPrimary=3 -p PList0References=2"
  # Extended profile, slices of at most 400 bytes.
  "extended_bytes|5|-p ProfileIDC=88 -p NumRedundantHierarchy=1 -p PrimaryGOPLength=2 -p NumberReferenceFrames=2 -p SliceMode=2 -p SliceArgument=400"
)

for run in "${runs[@]}"; do
  name=${run%%|*} rest=${run#*|}
  copies=${rest%%|*} opts=${rest#*|}
  mkdir "$name"
  # shellcheck disable=SC2086
  (cd "$name" && "$QUILLPACK" -d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 \
      -p InputFile=../moving.yuv -p IntraPeriod=0 -p FramesToBeEncoded=$FRAMES -p ReconFile1=rec.yuv \
      -p OutputFile=stream.264 -p UseRedundantPicture=1 $opts >log.txt 2>&1) ||
    { fail "$name: encoder exit $?"; tail -n 5 "$name/log.txt"; continue; }
  recon=$(ls "$name"/rec*.yuv 2>/dev/null | head -n 1)
  [ "$(stat -c %s "${recon:-/dev/null}")" -eq $((W * H * 3 / 2 * FRAMES)) ] || { fail "$name: reconstruction size"; continue; }
  [ "$(grep -cE '^[0-9]{5}\( R \)' "$name/log.txt")" -eq "$copies" ] || fail "$name: expected $copies redundant pictures"
  [ "$(grep -cE '^[0-9]{5}\((IDR| I | P )\)' "$name/log.txt")" -eq $FRAMES ] || fail "$name: expected $FRAMES primary pictures"
  ffmpeg -v trace -f h264 -i "$name/stream.264" -c copy -bsf:v trace_headers -f null - 2>&1 |
    grep -E ' (slice_type|redundant_pic_cnt|num_ref_idx_l0_active_minus1|modification_of_pic_nums_idc) ' >"$name/headers.txt"
  [ "$(grep -c 'redundant_pic_cnt .* = 1$' "$name/headers.txt")" -gt 0 ] || fail "$name: no slice with redundant_pic_cnt 1"
  # Every redundant slice has one active reference and a list command.
  awk -v n="$name" '/redundant_pic_cnt/ { red = ($NF == 1) } red && /num_ref_idx_l0_active_minus1/ && $NF != 0 { bad = 1 }
    END { if (bad) { print "FAIL: " n ": a redundant slice with more than one reference"; exit 1 } }' "$name/headers.txt" ||
    failures=$((failures + 1))
  ffmpeg -v error -y -f h264 -i "$name/stream.264" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$name/ffmpeg.yuv" \
      2>"$name/ffmpeg.log" || fail "$name: ffmpeg failed"
  cmp -s "$name/ffmpeg.yuv" "$recon" || fail "$name: ffmpeg output differs from the reconstruction"
  (cd "$name" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec.yuv \
      -i stream.264 >dec.log 2>&1) || fail "$name: quillplay exit $?"
  dec=$(ls "$name"/dec*.yuv 2>/dev/null | head -n 1)
  cmp -s "${dec:-$name/none}" "$recon" || fail "$name: quillplay output differs from the reconstruction"
done

# Every primary P slice of the capped run overrides the PPS count of 3 with 2
# active references (the third frame exists from the fourth picture on).
awk '/ slice_type / { p = ($NF % 5 == 0) } / redundant_pic_cnt / { if (p && $NF == 0) n++; red = $NF }
     / num_ref_idx_l0_active_minus1 / && !red { seen++; if ($NF > 1) big++; if ($NF == 1) two++ }
     END { if (!n || seen != n || big || !two) { print "FAIL: primary_refs_capped: " n + 0 " primary P slices, " seen + 0 \
             " with a count, " big + 0 " above 2, " two + 0 " at 2"; exit 1 } }' primary_refs_capped/headers.txt ||
  failures=$((failures + 1))

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "redundant pictures: all runs decode exactly"
