#!/usr/bin/env bash
# Reports of single-view runs at their edges: the motion-search time reaches the
# MET column, the sequence total and log.dat; a run that codes no picture fails
# with a message, and no report or statistics file prints nan or inf.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$QUILLSCENE" --out . --frames 2 > /dev/null
single=(-d "$QUILL_SOURCE_DIR/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p ProfileIDC=100 -p 3DVCoding=0
        -p OutputFile=s.264)
fail() { echo "FAIL: $*"; exit 1; }

# Full search spends milliseconds per P picture in motion search.
"$QUILLPACK" "${single[@]}" -p FramesToBeEncoded=2 -p SearchMode=0 > me.txt 2> me_err.txt
line=$(grep '^00001( P )' me.txt) || fail "no P picture line"
read -r time met <<<"$(awk '{print $(NF-3), $(NF-2)}' <<<"$line")"
[ "$met" -gt 0 ] || fail "MET column is $met: $line"
[ "$met" -le "$time" ] || fail "MET $met above the picture time $time"
total=$(sed -n 's/^ Total ME time for sequence        : *\([0-9.]*\) sec $/\1/p' me.txt)
[ -n "$total" ] && [ "$total" != "0.000" ] || fail "Total ME time is '$total'"
# log.dat's last column holds the same total in milliseconds.
log_me=$(tail -1 log.dat | awk -F'|' '{gsub(/ /, "", $(NF-1)); print $(NF-1)}')
[ "$log_me" = "$(awk -v s="$total" 'BEGIN { printf "%d", s * 1000 + 0.5 }')" ] \
  || fail "log.dat Me Time $log_me against $total sec"

# A source shorter than one frame: no picture is coded, the run says so and fails.
head -c 1000 texture_v0.yuv > short.yuv
rm -f stats.dat log.dat data.txt
set +e
"$QUILLPACK" "${single[@]}" -p InputFile=short.yuv -p FramesToBeEncoded=3 > short.txt 2> short_err.txt
status=$?
set -e
[ "$status" -eq 244 ] || fail "zero-picture run ended with status $status"
grep -q '^No picture was coded: the input file short.yuv holds no complete frame' short_err.txt \
  || fail "message missing: $(cat short_err.txt)"
for f in short.txt stats.dat log.dat; do
  if grep -Eiq '(^|[^a-z])(-?nan|-?inf)([^a-z]|$)' "$f"; then fail "$f prints nan or inf: $(grep -Ei 'nan|inf' "$f")"; fi
done
grep -q '(0.00 fps)' short.txt || fail "fps of a run without time"
grep -q '^ Bit rate (kbit/s)  @ 30.00 Hz     :  0.00$' short.txt || fail "bit rate of no pictures"
echo "report edge runs ok"
