#!/usr/bin/env bash
# Configuration values are untrusted input: a fixed set of mutations of the sample
# scene's texture configuration (one key a run set to an extreme or malformed value)
# must each end in a coded stream or a refusal with its exit code, never in a crash,
# a sanitizer report or a hang. Runs in both builds; a few seconds long.
set -uo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work" || exit 1
"$QUILLSCENE" --width 32 --height 32 --frames 2 --out . > /dev/null || exit 1
# The project's full configurations, brought to the small scene.
for layer in texture depth; do
  sed -E -e 's/^(SourceWidth|SourceHeight|OutputWidth|OutputHeight|OriginalWidth|OriginalHeight)( *)= [0-9]+/\1\2= 32/' \
    -e 's/^FramesToBeEncoded( *)= [0-9]+/FramesToBeEncoded\1= 2/' "$QUILL_SOURCE_DIR/cfg/encoder_$layer.cfg" > base_$layer.cfg
done
"$QUILLPACK" -d base_texture.cfg -depd base_depth.cfg > run.txt 2> err.txt || { echo "base run fails"; cat err.txt; exit 1; }
RUNS=${QUILL_FUZZ_RUNS:-40}
values=(0 -1 1 2 3 16 255 65535 99999999 2147483647 -2147483648 abc '""' '"x"' 1e9 0.5)
mapfile -t keys < <(sed -n 's/^\([A-Za-z0-9_]*\) *= .*/\1/p' base_texture.cfg)
fails=0
for ((i = 0; i < RUNS; i++)); do
  # A fixed pseudo-random choice per run, the same on every machine.
  k=$(( (i * 7919 + 13) % ${#keys[@]} ))
  v=$(( (i * 104729 + 7) % ${#values[@]} ))
  key=${keys[$k]} value=${values[$v]}
  awk -v key="$key" -v value="$value" '
    $1 == key && $2 == "=" { print key " = " value; next } { print }' base_texture.cfg > mutated.cfg
  timeout 60 "$QUILLPACK" -d mutated.cfg -depd base_depth.cfg > run.txt 2> err.txt
  status=$?
  echo "$key = $value: $status" >> runs.txt
  # 0 coded; 500, 400, 300, 200, 100 and -1 (seen modulo 256) are the refusals and fatal exits.
  case $status in
    0 | 244 | 144 | 44 | 200 | 100 | 255) ;;
    *) echo "FAIL: $key = $value: status $status"; tail -n 3 err.txt; fails=$((fails + 1)); continue ;;
  esac
  if grep -qE 'runtime error|AddressSanitizer|LeakSanitizer' err.txt; then
    echo "FAIL: $key = $value: sanitizer report"; grep -m 3 -E 'runtime error|ERROR' err.txt; fails=$((fails + 1))
  fi
done
[ "$fails" -eq 0 ] || { echo "$fails of $RUNS mutated configurations failed"; exit 1; }
echo "config fuzz ok ($RUNS mutations)"
