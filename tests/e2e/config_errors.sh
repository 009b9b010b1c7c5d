#!/usr/bin/env bash
# Configuration and command-line failures of both programs: every one ends
# with a non-zero status and a message that names its cause (the key, the
# file and line or the option, the file that cannot be used), and an unknown
# key name comes with the nearest key of the table. A failure that went on
# with defaults, or a message that hid its cause, would cost a user a run.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1
"$QUILLSCENE" --views 2 --frames 2 --out . >/dev/null || { echo "quill-scene failed"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# check NAME PROGRAM STATUS TEXT ARGS...: PROGRAM (pack or play) ends with
# STATUS (as the shell sees it) and prints TEXT on the error stream.
check() {
  local name=$1 program=$2 want=$3 text=$4
  shift 4
  local binary=$QUILLPACK
  [ "$program" = play ] && binary=$QUILLPLAY
  "$binary" "$@" >"$name.out" 2>"$name.err"
  local got=$?
  [ "$got" = "$want" ] || fail "$name: status $got, expected $want ($(tail -n 1 "$name.err"))"
  grep -qF -- "$text" "$name.err" || fail "$name: '$text' not on the error stream ($(tail -n 1 "$name.err"))"
}

# Files the failures use: a directory, a file beyond the size limit, files
# with an unknown key, a key without "=" and a number with letters after it.
mkdir adir
head -c 100001 /dev/zero | tr '\0' ' ' >big.cfg
printf 'FramesToBeEncoded = 1\n\nQPISlise = 30\n' >unknown.cfg
printf 'FramesToBeEncoded = 1\nQPISlice 30\n' >noequals.cfg
printf '# one frame\nFramesToBeEncoded = 1abc\n' >trailing.cfg
printf 'Silent = 1\nOutputFileForTextur = x.yuv\n' >dec_unknown.cfg
: >empty.264
cp texture_v0.yuv clip.y4m

T=(-d encoder_texture.cfg -depd encoder_depth.cfg -p FramesToBeEncoded=1)
ONE=(-d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100 -p FramesToBeEncoded=1)

# --- quillpack: keys and values the reader refuses (status 300)
check pack_unknown_p pack 44 "Parsing error on the command line (-p): unknown key 'HierarchyCoding'; did you mean 'HierarchicalCoding'?" \
  "${T[@]}" -p HierarchyCoding=2
check pack_unknown_file pack 44 "Parsing error in unknown.cfg, line 3: unknown key 'QPISlise'; did you mean 'QPISlice'?" \
  "${T[@]}" -f unknown.cfg
check pack_unknown_depp pack 44 "Parsing error on the command line (-depp): unknown key 'QPISlise'; did you mean 'QPISlice'?" \
  "${T[@]}" -depp QPISlise=30
check pack_other_layer pack 44 "ViewSynRDO is a key of the depth layer only: set it with -depp" "${T[@]}" -p ViewSynRDO=1
check pack_no_equals_p pack 44 "QPISlice has no '=' after it (write -p QPISlice=value)" "${T[@]}" -p QPISlice
check pack_no_equals_file pack 44 "Parsing error in noequals.cfg, line 2: QPISlice has no '=' after it" "${T[@]}" -f noequals.cfg
check pack_trailing_p pack 44 "the value '30abc' of QPISlice has 'abc' after its number" "${T[@]}" -p QPISlice=30abc
check pack_trailing_file pack 44 "Parsing error in trailing.cfg, line 2: the value '1abc' of FramesToBeEncoded" \
  "${T[@]}" -f trailing.cfg
check pack_joined_group pack 44 "the value '30QPPSlice' of QPISlice has 'QPPSlice' after its number" \
  "${T[@]}" -p QPISlice=30 QPPSlice=31
check pack_empty_group pack 44 "-p needs a setting after it" "${T[@]}" -p
# --- quillpack: configuration files that cannot be used
check pack_default_missing pack 44 "Cannot open configuration file nothere.cfg: No such file or directory" -d nothere.cfg
check pack_default_directory pack 44 "Configuration file adir is a directory, not a file." -d adir
check pack_default_too_large pack 44 "Configuration file big.cfg is too large: 100001 bytes" -d big.cfg
sed 's/^ReorderAtAnchor .*/ReorderAtAnchor 1x/' views_texture.cfg >views_bad_order.cfg
check pack_views_order pack 100 "ReorderAtAnchor 1x of view 1 in the 3DV view file views_bad_order.cfg (3DVConfigFile): each character names" \
  "${T[@]}" -p 3DVConfigFile=views_bad_order.cfg
check pack_views_file pack 100 "Cannot open the 3DV view file 'noviews.cfg' (3DVConfigFile of the texture layer" \
  "${T[@]}" -p 3DVConfigFile=noviews.cfg
# --- quillpack: refusals that name their keys
check pack_depth_refusal pack 144 "Depth layer (-depd, -depf, -depp): Error in input parameter NumberReferenceFrames" \
  "${T[@]}" -depp NumberReferenceFrames=17
check pack_original_size pack 244 "OriginalWidth x OriginalHeight 100 x 144, SourceWidth x SourceHeight 176 x 144" \
  "${T[@]}" -p OriginalWidth=100
check pack_enhanced_gop pack 244 "NumFramesInELayerSubSeq = 1 is not supported by this encoder" \
  "${T[@]}" -p NumFramesInELayerSubSeq=1
check pack_slice_count pack 244 "SliceMode = 1 with SliceArgument = 1 gives 396 slices per picture" \
  "${ONE[@]}" -p SliceMode=1 -p SliceArgument=1 -p SourceWidth=352 -p SourceHeight=288 -p OriginalWidth=352 -p OriginalHeight=288
check pack_y4m pack 244 "The source file 'clip.y4m' of view 0 (InputFile) is a YUV4MPEG2 file" "${ONE[@]}" -p InputFile=clip.y4m
check pack_output_file pack 255 "Fatal: cannot open Annex B bytestream file 'adir/x/s.264' (OutputFile: No such file" \
  "${ONE[@]}" -p OutputFile=adir/x/s.264
# A refusal whose words are fixed keeps them and ends with the keys that lead to it, also
# after a line feed the text ends with, and when a later layer (the coding order) refuses.
check pack_fixed_text_keys pack 244 "MB AFF is not compatible with non-rd-optimized coding. [keys: MbInterlace, RDOptimization]" \
  "${ONE[@]}" -p MbInterlace=2 -p RDOptimization=0
check pack_fixed_text_feed pack 24 "temporal direct needs at least 2 ref frames [keys: DirectModeType, NumberReferenceFrames, NumberBFrames]" \
  "${ONE[@]}" -p NumberBFrames=1 -p NumberReferenceFrames=1 -p DirectModeType=0
check pack_mvc_compatible pack 244 "3DV is disabled, please enable MVC-compatible [keys: CompatibilityCategory, 3DVCoding]" \
  "${ONE[@]}" -p CompatibilityCategory=1
check pack_coding_order_format pack 200 "The format of joint coding order is invalid. [keys: 3DVCodingOrder]" \
  "${T[@]}" -p 3DVCodingOrder=T0X0
check pack_coding_order_base pack 244 "3DVCodingOrder must begin with T0" "${T[@]}" -p 3DVCodingOrder=D0T0D1T1
# Views after the base view need the subset sequence sets of a multiview profile.
check pack_views_profile pack 244 "NumberOfViews = 2 needs a multiview profile (ProfileIDC 118, 128, 138 or 139), not 244. [keys: ProfileIDC, NumberOfViews]" \
  "${T[@]}" -p ProfileIDC=244
# A crossed QP range of the rate control would clip to one end or the other.
check pack_crossed_qp_range pack 244 "The minimum QP (40) is above the maximum QP (20). [keys: RCMinQPBSlice, RCMaxQPBSlice]" \
  "${ONE[@]}" -p RCMinQPBSlice=40 -p RCMaxQPBSlice=20
# Files a key names whose contents cannot be used: the refusal names the key.
printf 'INTRA4X4_LUMA_WRONG = 16 16\n' >bad_qmatrix.cfg
printf 'OffsetMatrixName = 1\n' >bad_qoffset.cfg
printf 'tone_map_id = x\n' >bad_tone.cfg
check pack_qmatrix_file pack 44 "Parameter Name 'INTRA4X4_LUMA_WRONG' not recognized. [keys: QmatrixFile]" \
  "${ONE[@]}" -p ScalingMatrixPresentFlag=1 -p QmatrixFile=bad_qmatrix.cfg
check pack_qoffset_file pack 44 "not recognized. [keys: QOffsetMatrixFile]" \
  "${ONE[@]}" -p OffsetMatrixPresentFlag=1 -p QOffsetMatrixFile=bad_qoffset.cfg
check pack_tone_mapping_file pack 244 "error parsing tone mapping config file [keys: ToneMappingFile]" \
  "${ONE[@]}" -p ToneMappingSEIPresentFlag=1 -p ToneMappingFile=bad_tone.cfg
check pack_redundant_verbose pack 100 "Redundant slices not supported when Verbose != 1 [keys: UseRedundantPicture, Verbose]" \
  "${ONE[@]}" -p ProfileIDC=66 -p UseRedundantPicture=1 -p NumberReferenceFrames=2 -p PrimaryGOPLength=2 -p Verbose=2

# --- quillplay: keys and values the reader refuses
check play_unknown_p play 44 "Parsing error on the command line (-p): unknown key 'OutputFileForTextur'; did you mean 'OutputFileForTexture'?" \
  -d null -p OutputFileForTextur=x.yuv
check play_unknown_file play 44 "Parsing error in dec_unknown.cfg, line 2: unknown key 'OutputFileForTextur'" -d dec_unknown.cfg
check play_no_equals play 44 "Silent has no '=' after it (write -p Silent=value)" -d null -p Silent
check play_trailing play 44 "the value '1x' of Silent has 'x' after its number" -d null -p Silent=1x
check play_depth_option play 44 "-depp is an option of the encoder's depth layer" -d null -depp Silent=1
# --- quillplay: files that cannot be used
check play_default_missing play 44 "Cannot open configuration file nothere.cfg: No such file or directory" -d nothere.cfg
check play_default_directory play 44 "Configuration file adir is a directory, not a file." -d adir
check play_default_too_large play 44 "Configuration file big.cfg is too large: 100001 bytes" -d big.cfg
check play_empty_stream play 244 "The stream 'empty.264' (InputFile, -i) is empty" -d null -i empty.264
check play_directory_stream play 244 "The stream 'adir' (InputFile, -i) is a directory, not a file." -d null -i adir

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "every configuration failure ends non-zero and names its cause"
