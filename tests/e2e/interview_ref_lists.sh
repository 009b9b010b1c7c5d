#!/usr/bin/env bash
# Reference lists of non-base views: multiview and texture-plus-depth runs of
# a generated scene, with the scene's own view files (order strings "0") and
# with order strings that place the inter-view reference first or last. For
# every run:
#   - quillplay's decoded files equal the encoder's reconstruction;
#   - every P slice of a non-base texture view (unit type 20) signals at least
#     one active reference and as many list-modification commands as active
#     references (the encoder issues one command per list entry), and every
#     anchor P slice carries an inter-view command (idc 4 or 5);
#   - every P and B picture's statistics line counts at least one list-0
#     reference.
# Then view 1 coded from view 0 alone (all pictures anchors) must cost well
# under the bits of the same view coded intra.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
HEADERS=$(dirname "$QUILLSCENE")/quill-headers
[ -x "$HEADERS" ] || { echo "quill-headers not found next to quill-scene"; exit 1; }
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

FRAMES=4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for views in 2 3; do
  mkdir "scene$views" && (cd "scene$views" && "$QUILLSCENE" --views $views --frames $FRAMES --out . >/dev/null) ||
    { echo "quill-scene failed for $views views"; exit 1; }
done

# Rewrites the order strings (and optionally the inter-view reference counts)
# of both view files in the current directory.
set_views() {
  local anchor=$1 non_anchor=$2 refs=${3:-keep} f
  for f in views_texture.cfg views_depth.cfg; do
    sed -i "s/^ReorderAtAnchor .*/ReorderAtAnchor $anchor/; s/^ReorderAtNonAnchor .*/ReorderAtNonAnchor $non_anchor/" $f
    if [ "$refs" = none ]; then
      sed -i 's/^FwdAnchorRefs .*/FwdAnchorRefs 0/; s/^FwdNonAnchorRefs .*/FwdNonAnchorRefs 0/' $f
    fi
  done
}

# Slice checks on the header listing (see the head of the file).
check_slices() {
  # The listing omits num_ref_idx_l0_active_minus1 when it equals the
  # default of the slice's picture parameter set.
  awk '
    /^nal_unit_type = / { flush(); unit = $3; ext = (unit == 20); p = 0; next }
    unit == 8 && /^pic_parameter_set_id = / { pps = $3 }
    unit == 8 && /^num_ref_idx_l0_default_active_minus1 = / { dflt[pps] = $3 }
    !ext { next }
    /^slice_type = / { p = ($3 == 0 || $3 == 5); cmds = 0; iv = 0; flag = 0; idr = 0; n++ }
    /^pic_parameter_set_id = / { active = dflt[$3] + 1 }
    /^idr_pic_id = / { idr = 1 }
    /^num_ref_idx_l0_active_minus1 = / { active = $3 + 1 }
    /^ref_pic_list_modification_flag_l0 = / { flag = $3 }
    /^modification_of_pic_nums_idc = / { if ($3 != 3) cmds++; if ($3 == 4 || $3 == 5) iv++ }
    function flush() {
      if (!ext || !p) return
      if (active < 1 || !flag || cmds != active) { printf "slice %d: %d active, modification flag %d, %d commands\n", n, active, flag, cmds; bad++ }
      if (idr && !iv) { printf "slice %d: anchor slice without inter-view command\n", n; bad++ }
      p = 0
    }
    END { flush(); if (!n) { print "no non-base texture slices"; bad++ } exit bad > 0 }'
}

# run NAME SCENE LAYERS ANCHOR_ORDER NON_ANCHOR_ORDER ENCODER_OPTIONS...
run() {
  local name=$1 scene=$2 layers=$3 anchor=$4 non_anchor=$5
  shift 5
  local opts=("$@") depth_cfg=() depth_opts=() i msg
  if [ "$layers" = both ]; then
    depth_cfg=(-depd encoder_depth.cfg)
    depth_opts=(-depp "FramesToBeEncoded=$FRAMES" -depp ReconFile1=rec_depth.yuv -depp Verbose=2)
    for ((i = 0; i < ${#opts[@]}; i++)); do
      [ "${opts[i]}" = -p ] && depth_opts+=(-depp "${opts[i + 1]}")
    done
  fi
  mkdir "$name" && cp "$scene"/* "$name"/ || exit 1
  cd "$name" || exit 1
  set_views "$anchor" "$non_anchor"
  if ! "$QUILLPACK" -d encoder_texture.cfg "${depth_cfg[@]}" -p "FramesToBeEncoded=$FRAMES" -p ReconFile1=rec_texture.yuv \
      -p OutputFile=stream.264 -p Verbose=2 "${opts[@]}" "${depth_opts[@]}" >enc.log 2>&1; then
    fail "$name: encoder exit $?"; tail -n 5 enc.log; cd ..; return
  fi
  "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec_texture.yuv \
    -p OutputFileForDepth=dec_depth.yuv -i stream.264 -mpr 1 >dec.log 2>&1 || fail "$name: decoder exit $?"
  local rec
  for rec in rec_*.yuv; do
    cmp -s "$rec" "dec_${rec#rec_}" || fail "$name: dec_${rec#rec_} differs from $rec"
  done
  "$HEADERS" stream.264 >headers.txt || fail "$name: header listing failed"
  msg=$(check_slices <headers.txt) || fail "$name: $msg"
  # Statistics lines of P and B pictures (verbose form): L0 is the fourth
  # value from the end.
  msg=$(awk '/^[0-9]+\( [PB] \)/ && NF > 15 && $(NF - 3) < 1 { print "no list-0 reference: " $0 }' enc.log)
  [ -z "$msg" ] || fail "$name: $msg"
  cd ..
}

mvc=(-p 3DVCoding=0 -p ProfileIDC=118)
ippp=(-p IntraPeriod=0)

run mvc_scene_orders scene2 texture 0 0 "${mvc[@]}" "${ippp[@]}"
run mvc_interview_first scene2 texture 1 10 "${mvc[@]}" "${ippp[@]}" -p SymbolMode=1
run td2_scene_orders scene2 both 0 0 "${ippp[@]}"
run td2_interview_last scene2 both 01 01 "${ippp[@]}" -p SymbolMode=1
run td2_interview_first_b scene2 both 1 10 "${ippp[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=2
run td3_interview_first scene3 both 10 10 "${ippp[@]}"

# View 1 from view 0 only (every picture an anchor) against view 1 intra.
view1_bits() { awk '/View 1 Total-bits/ { print $5; exit }' "$1"; }
mkdir iv intra && cp scene2/* iv/ && cp scene2/* intra/ || exit 1
(cd iv && set_views 0 0) && (cd intra && set_views 0 0 none) || exit 1
for d in iv intra; do
  (cd $d && "$QUILLPACK" -d encoder_texture.cfg "${mvc[@]}" -p "FramesToBeEncoded=$FRAMES" -p IntraPeriod=1 \
      -p ReconFile1=rec_texture.yuv -p OutputFile=stream.264 >enc.log 2>&1) || fail "$d: encoder exit $?"
done
iv_bits=$(view1_bits iv/enc.log) intra_bits=$(view1_bits intra/enc.log)
if [ -z "$iv_bits" ] || [ -z "$intra_bits" ]; then
  fail "view 1 bit counts missing (inter-view '$iv_bits', intra '$intra_bits')"
elif [ $((2 * iv_bits)) -ge "$intra_bits" ]; then
  fail "view 1 costs $iv_bits bits with inter-view prediction, $intra_bits intra: not under half"
fi

[ "$failures" -eq 0 ] && echo "inter-view reference lists ok"
[ "$failures" -eq 0 ]
