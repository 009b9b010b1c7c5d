#!/usr/bin/env bash
# The encoder's differential tester in a short pass: the fixed cases (each a
# fault the tester or a review found, reduced to its configuration and content)
# and a few dozen random configurations drawn from a fixed seed. Every stream
# must decode in quillplay to the encoder's reconstruction of each layer and
# view and in ffmpeg to that of the base view; a refusal must name a key.
# tests/fuzz/encoder_campaign.sh runs the same tester at scale.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not found: skipped"; exit 77; }
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" || exit 1
export QUILLPACK QUILLPLAY QUILLSCENE QUILL_SOURCE_DIR
fuzz=$QUILL_SOURCE_DIR/tests/fuzz/encoder_fuzz.py
failures=0
python3 "$fuzz" cases "$QUILL_SOURCE_DIR/tests/fuzz/encoder_cases.txt" --jobs 4 --work "$QUILL_WORK/cases" ||
  failures=$((failures + 1))
python3 "$fuzz" run --seed "${QUILL_FUZZ_SEED:-1}" --trials "${QUILL_FUZZ_TRIALS:-40}" --jobs 4 \
  --work "$QUILL_WORK/random" || failures=$((failures + 1))
[ "$failures" -eq 0 ] && echo "encoder differential pass ok"
[ "$failures" -eq 0 ]
