#!/usr/bin/env bash
# Damaged parameter sets in small byte streams end the decoder with the
# reader's message and status: an unknown profile ("undefined level", 500 seen
# as 244) and a sample bit depth the decoder cannot hold (also 244).
set -uo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
cfg="$QUILL_SOURCE_DIR/cfg/decoder.cfg"

expect_exit() {  # name, status, stdout+stderr pattern, bytes...
  local name=$1 status=$2 pattern=$3
  shift 3
  printf "$*" > "$name.264"
  "$QUILLPLAY" -d "$cfg" -i "$name.264" > "$name.log" 2>&1
  local got=$?
  if [ "$got" -ne "$status" ]; then
    echo "$name: status $got, expected $status"; cat "$name.log"; exit 1
  fi
  if ! grep -q "$pattern" "$name.log"; then
    echo "$name: no '$pattern' in the output"; cat "$name.log"; exit 1
  fi
}

# profile_idc 83, level 30
expect_exit unknown_profile 244 "Invalid Profile IDC (83) encountered." '\x00\x00\x00\x01\x67\x53\x00\x1e\x80'
grep -q "undefined level" unknown_profile.log || { echo "unknown_profile: no 'undefined level'"; exit 1; }
# profile 100, chroma_format_idc 1, bit_depth_luma_minus8 1
expect_exit bit_depth 244 "higher bit depth than imgpel" '\x00\x00\x00\x01\x67\x64\x00\x1e\xa5\x80'
echo "bad headers: ok"
