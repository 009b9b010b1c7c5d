#!/usr/bin/env bash
# quillplay's command line, configuration, reports and byte-stream faults:
# messages on the right stream and the exit status the shell sees.
set -u
: "${QUILLPLAY:?}" "${QUILL_WORK:?}"
rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK" && cd "$QUILL_WORK" || exit 1

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# run NAME EXPECTED_STATUS ARGS...: runs quillplay, keeps out.txt / err.txt
run() {
  local name=$1 want=$2
  shift 2
  "$QUILLPLAY" "$@" >out.txt 2>err.txt
  local got=$?
  [ "$got" = "$want" ] || fail "$name: status $got, expected $want (stderr: $(head -c 300 err.txt))"
}
expect_in() {  # expect_in NAME FILE TEXT
  grep -qF -- "$3" "$2" || fail "$1: '$3' not in $2"
}
bytes() { printf "$1" >"$2"; }

# Usage, version and command-line errors.
run "help" 0 -h
expect_in "help" err.txt "quillplay [-h] [-d defdec_texture.cfg -depd defdec_depth.cfg]"
expect_in "help" err.txt "   -depd, -depf, -depp : the encoder's depth-layer options."
[ -s out.txt ] && fail "help: usage must go to the error stream"
run "help after -d" 0 -d x.cfg -h
run "version" 0 -v
grep -qE '^Kestrel [0-9.]+: compiled ' out.txt || fail "version: line missing ($(cat out.txt))"
run "unknown option" 44 -d null -x
expect_in "unknown option" err.txt "Error in command line, ac 3, around string '-x', missing -f or -p parameters?"
run "value missing" 44 -d null -i
expect_in "value missing" err.txt "Error in command line, ac 3, around string '-i'"
run "depth option" 44 -d null -depf x.cfg
expect_in "depth option" err.txt "-depf is an option of the encoder's depth layer"
run "limit" 144 -d null -p POCScale=11
expect_in "limit" err.txt "Error in input parameter POCScale. Check configuration file. Value should be in [1, 10] range."
run "lower bound" 144 -d null -p DecFrmNum=-1
expect_in "lower bound" err.txt "Error in input parameter DecFrmNum. Check configuration file. Value should not be smaller than 0."
run "-n not a number" 244 -d null -n abc
expect_in "-n not a number" err.txt "init_conf: error reading from config file"
run "missing -f file" 44 -d null -f nothere.cfg
expect_in "missing -f file" err.txt "Cannot open configuration file nothere.cfg: No such file or directory."
printf 'Silent 1 0\n' >bad.cfg
run "equals expected" 44 -d null -f bad.cfg
expect_in "equals expected" err.txt "Parsing error in bad.cfg, line 1: Silent has no '=' after it"

# Without arguments and without decoder.cfg the built-in input name applies.
run "built-in input" 244
expect_in "built-in input" err.txt "Cannot open Annex B ByteStream file 'test.264'"

# A stream of one access unit delimiter decodes to no picture: banner, final
# report, status 0, one log.dec header and one record per run, one
# dataDec.txt line per run (an empty stream is refused: config_errors.sh).
bytes '\x00\x00\x00\x01\x09\xf0' aud.264
run "aud stream" 0 -d null -i aud.264 -p DisplayDecParams=0
expect_in "aud stream" out.txt "----------------------------- Kestrel "
expect_in "aud stream" out.txt " Input H.264 bitstream                  : aud.264 "
expect_in "aud stream" out.txt "  Frame          POC  Pic#   QP    SnrY     SnrU     SnrV   Y:U:V Time(ms)"
expect_in "aud stream" out.txt "-------------------- Average SNR all frames ------------------------------"
expect_in "aud stream" out.txt " Total decoding time : 0.000 sec (0.000 fps)[0 frm/0 ms]"
expect_in "aud stream" out.txt " Output status file                     : log.dec "
run "aud stream, silent" 0 -d null -i aud.264 -s
expect_in "silent" out.txt "----------------------- Decoding Completed -------------------------------"
grep -q "Average SNR" out.txt && fail "silent: average report printed"
grep -q "POC must" out.txt && fail "silent: column header printed"
[ "$(grep -c 'Decoder statistics' log.dec)" = 1 ] || fail "log.dec: header not written exactly once"
[ "$(grep -c '^|1.0/' log.dec)" = 2 ] || fail "log.dec: expected two records"
grep -qE '^\|1\.0/LOW_PROFILE\| .{5} \| .{5} \|             aud\.264\|  0 \|   0x0   \| 400 \|0\.0000\|' log.dec \
  || fail "log.dec: record layout ($(tail -1 log.dec))"
[ "$(wc -l <dataDec.txt)" = 2 ] || fail "dataDec.txt: expected two lines"
[ "$(head -1 dataDec.txt)" = "  0  0  0 0.00 0.00 0.00 0.00 0.00 0.00     0 0.00 0.00 0.00     0 0.00 0.00 0.00 0.00 0.00 0.00     0 0.000" ] \
  || fail "dataDec.txt: line layout ($(head -1 dataDec.txt))"
# Without a default file the key table's defaults hold: the parameters are listed.
run "table defaults" 0 -d null -i aud.264
expect_in "table defaults" out.txt "Parameter DisplayDecParams = 1"
expect_in "table defaults" out.txt "Parameter POCScale = 2"
expect_in "table defaults" out.txt "Parameter IntraProfileDeblocking = 1"

# decoder.cfg in the working directory; "-i", "-s", "-n" and "-mpr" hold wherever
# they stand among "-p" and "-f"; a later key of the same name overrides them.
cat >decoder.cfg <<'CFG'
InputFile = "fromcfg.264"   # comment
DisplayDecParams = 0
CFG
run "decoder.cfg" 244
expect_in "decoder.cfg" err.txt "Cannot open Annex B ByteStream file 'fromcfg.264'"
expect_in "decoder.cfg" out.txt "Parsing Configfile decoder.cfg"
run "-i then -p" 0 -i aud.264 -p Silent=1
run "-i then -p output name" 0 -d decoder.cfg -i aud.264 -p OutputFileForTexture=x.yuv
printf 'POCScale = 2\n' >other.cfg
run "-s -n then -f" 0 -s -n 1 -i aud.264 -f other.cfg
expect_in "-s -n then -f" out.txt "Parsing Configfile other.cfg"
grep -q "POC must = frame# or field#" out.txt && fail "-s then -f: -s was reset"
run "-i then InputFile" 244 -i aud.264 -p InputFile=later.264
expect_in "-i then InputFile" err.txt "'later.264'"
run "-p then -i" 0 -p Silent=1 -i aud.264
run "-p three arguments" 0 -p Silent = 1 -i aud.264
expect_in "-p three arguments" out.txt "Parsing command line string 'Silent = 1'"
run "display parameters" 0 -p DisplayDecParams=1 -i aud.264
expect_in "display parameters" out.txt "*               Decoder Parameters                   *"
expect_in "display parameters" out.txt "Parameter DecFrmNum = 0"
rm decoder.cfg
run "-depd as -d" 0 -depd null -i aud.264

# Reference list: comment lines, blank lines and trailing comments give only names.
printf '# texture references\n\n   view0.yuv   # first\n\tview1.yuv extra words\n#view2.yuv\nview2.yuv\n' >refs.txt
run "reference list" 0 -d null -p TextConfigFile=refs.txt -p DisplayDecParams=0 -i aud.264
[ "$(grep -c ' Input reference file                   : ' out.txt)" = 3 ] || fail "reference list: expected 3 names"
expect_in "reference list" out.txt " Input reference file                   : view1.yuv "

# A long -i name is cut to fit its field.
long=$(printf 'a%.0s' $(seq 1 400))
run "long input name" 244 -d null -i "$long"
expect_in "long input name" err.txt "Cannot open Annex B ByteStream file '$(printf 'a%.0s' $(seq 1 254))'"

# Byte-stream faults.
bytes '\x67\x42\x00\x00\x01\x68' nostart.264
run "no start code" 89 -d null -i nostart.264
expect_in "no start code" out.txt "GetAnnexbNALU: no Start Code at the beginning of the NALU, return -1"
expect_in "no start code" err.txt "Error while getting the NALU in file format Annex B, exit"
bytes '\x00\x00\x00\x01\x87\x80' forbidden.264
run "forbidden bit" 91 -d null -i forbidden.264
expect_in "forbidden bit" err.txt "Found NALU with forbidden_bit set, bit error?"
bytes '\x00\x00\x00\x01\x67\x00\x00\x02' emul.264
run "emulation prevention" 90 -d null -i emul.264
expect_in "emulation prevention" err.txt "Invalid startcode emulation prevention found."
bytes '\x00\x00\x00\x00' zeros.264
run "only zeros" 89 -d null -i zeros.264
expect_in "only zeros" out.txt "GetAnnexbNALU can't read start code"
bytes '\x00\x00\x00\x01\x09\xf0\x00\x00\x00\x01' dangling.264
run "start code at the end" 89 -d null -i dangling.264

# RTP packet files: length, time stamp, 12-byte header, NAL unit.
bytes '\x0e\x00\x00\x00\x00\x00\x00\x00\x80\x69\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x09\xf0' good.rtp
run "rtp" 0 -d null -p FileFormat=1 -i good.rtp
bytes '\x0e\x00\x00\x00\x00\x00\x00\x00\x40\x69\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x09\xf0' version.rtp
run "rtp version" 68 -d null -p FileFormat=1 -i version.rtp
expect_in "rtp version" out.txt "DecomposeRTPpacket, RTP header consistency problem, header follows"
expect_in "rtp version" out.txt "Version (V): 1"
bytes '\x0e\x00\x00\x00\x00\x00\x00\x00\x82\x69\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x09\xf0' csrc.rtp
run "rtp csrc" 68 -d null -p FileFormat=1 -i csrc.rtp
expect_in "rtp csrc" out.txt "CSRC count (CC): 2"
expect_in "rtp csrc" out.txt "Errors reported by DecomposePacket(), exit"
bytes '\xff\xff\x00\x00\x00\x00\x00\x00\x80' huge.rtp
run "rtp oversized length" 255 -d null -p FileFormat=1 -i huge.rtp
expect_in "rtp oversized length" out.txt "RTPReadPacket: File corruption, packet length 65535 outside 13..65508, exit"
run "rtp missing file" 244 -d null -p FileFormat=1 -i none.rtp
expect_in "rtp missing file" err.txt "Cannot open RTP file 'none.rtp'"

[ "$fails" = 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "all decoder command-line checks passed"
