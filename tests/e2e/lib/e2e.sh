# Set-up shared by the end-to-end scripts. A script sources it after `set -u`:
#   . "$(dirname "$0")/lib/e2e.sh"
#   e2e_begin QUILLPLAY -- x264 ffmpeg
# and then runs in a clean $QUILL_WORK, counting its failures with `fail`.

# e2e_begin VAR... [-- TOOL...]: every VAR (and QUILL_WORK) must be set; a
# missing TOOL skips the test (exit 77). Leaves the shell in a clean work
# directory, with failures=0 and the scripts' Python helpers on PYTHONPATH.
e2e_begin() {
  local name tools=0
  for name in QUILL_WORK "$@"; do
    if [ "$name" = -- ]; then tools=1; continue; fi
    if [ $tools = 1 ]; then
      command -v "$name" >/dev/null 2>&1 || { echo "$name not found: skipped"; exit 77; }
    elif [ -z "${!name:-}" ]; then
      echo "$name is not set"; exit 1
    fi
  done
  rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1
  export PYTHONPATH="$E2E_LIB${PYTHONPATH:+:$PYTHONPATH}"
  failures=0
}
E2E_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# decode_concealed STREAM MODE -> quillplay's status; the pictures in out.yuv
# (empty when none were written), the console in dec.log.
decode_concealed() {
  rm -f out*.yuv
  "$QUILLPLAY" -s -p InputFile="$1" -p OutputFileForTexture=out.yuv -p OutputRecYUVFile=1 -p ConcealMode="$2" \
    </dev/null >dec.log 2>&1
  local status=$?
  mv "$(ls out*.yuv 2>/dev/null | head -n 1)" out.yuv 2>/dev/null || : >out.yuv
  return $status
}

# compare_decoded NAME: quillplay decodes NAME.264 (console in NAME.log); the
# name joins `matched` where it ends 0 with NAME.ref.yuv's samples, else
# `mismatched`, with a line saying how it differs.
compare_decoded() {
  local name=$1 status out size_out
  rm -f dec_"$name"*.yuv
  "$QUILLPLAY" -s -p InputFile="$name.264" -p OutputFileForTexture="dec_$name.yuv" -p WriteUVForTexture=1 \
    -p OutputRecYUVFile=1 </dev/null >"$name.log" 2>&1
  status=$?
  out=$(ls dec_"$name"*.yuv 2>/dev/null | head -n 1)
  if [ "$status" = 0 ] && [ -n "$out" ] && cmp -s "$out" "$name.ref.yuv"; then
    matched+=("$name")
    return
  fi
  size_out=0
  [ -n "$out" ] && size_out=$(stat -c %s "$out")
  echo "$name: status $status, output ${out:-none} ($size_out of $(stat -c %s "$name.ref.yuv") bytes)"
  [ -n "$out" ] && cmp "$out" "$name.ref.yuv" | head -n 1
  tail -n 3 "$name.log"
  mismatched+=("$name")
}
