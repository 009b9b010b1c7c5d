#!/bin/bash
# Seed corpora of the libFuzzer entry points, made at run time (the repository
# keeps only tests/fuzz/regressions): one directory per entry point under OUT.
#
#   tests/fuzz/seeds.sh OUT QUILLPACK QUILLSCENE [E2E_WORK]
#
# decoder: streams of small encodes (16x16 and 32x32, two or three pictures)
# of every structure and tool (quillpack: frames, fields, MBAFF, 4:0:0,
# weighted prediction, POC type 2, data partitions, SP and SI, slice groups,
# MVC, texture plus depth; x264: Baseline, Main with a B pyramid, High 8x8,
# interlaced, 4:2:2 and 4:4:4), the streams the end-to-end tests left in
# E2E_WORK when given, damaged forms of some (cut inside a slice and after a
# top field, a first IDR without its first slices), and the inputs in
# tests/fuzz/regressions that once found faults. Each stream is a seed twice:
# with ConcealMode 0 and with 2 (the first byte chooses the run's keys).
# encoder_config, view_file, camera_files, tiff: the files in cfg/ and two
# small TIFF files written by ffmpeg, and their inputs in tests/fuzz/regressions.
set -u
out=${1:?OUT} pack=$(realpath "${2:?QUILLPACK}") scene=$(realpath "${3:?QUILLSCENE}") e2e=${4:-}
here=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out" && cd "$out" || exit 1
for d in decoder encoder_config view_file camera_files tiff; do mkdir -p "seed_$d"; done
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# A seed file: the key byte (octal escape for printf), then the file.
seed() {  # dir name keybyte file
  { printf "$3"; cat "$4"; } >"$1/$2"
}

# ---- decoder: encodes ----------------------------------------------------------
# Small pictures (16x16 to 32x32, two or three of them) keep an execution of
# the entry point short: the fuzzer's rate counts for more than picture size.
if command -v ffmpeg >/dev/null 2>&1; then
  for size in 16x16 32x32; do
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -vf "scroll=h=0.05:v=0.08" -frames:v 3 \
      -pix_fmt yuv420p "$work/p$size.yuv"
  done
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=32x32:rate=50" -vf "scroll=h=0.05:v=0.08,interlace" \
    -frames:v 3 -pix_fmt yuv420p "$work/i.yuv"
fi
if [ -s "$work/p32x32.yuv" ]; then
  runs=(
    "frame_cavlc|p16x16.yuv|16x16|"
    "frame_cabac_b|p32x32.yuv|32x32|-p SymbolMode=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
    "frame_high_8x8|p32x32.yuv|32x32|-p ProfileIDC=100 -p SymbolMode=1 -p Transform8x8Mode=1"
    "monochrome|p16x16.yuv|16x16|-p ProfileIDC=100 -p YUVFormat=0"
    "weighted|p32x32.yuv|32x32|-p WeightedPrediction=1 -p WeightedBiprediction=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
    "poc_type2|p16x16.yuv|16x16|-p PicOrderCntType=2 -p NumberReferenceFrames=2"
    "partitions|p32x32.yuv|32x32|-p ProfileIDC=88 -p PartitionMode=1"
    "sp_si|p32x32.yuv|32x32|-p ProfileIDC=88 -p SPPicturePeriodicity=2 -p SI_FRAMES=1"
    "slice_groups|p32x32.yuv|32x32|-p ProfileIDC=66 -p slice_group_map_type=1 -p num_slice_groups_minus1=1"
    "slices|p32x32.yuv|32x32|-p SliceMode=1 -p SliceArgument=1"
    "fields|i.yuv|32x32|-p ProfileIDC=100 -p PicInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
    "mbaff|i.yuv|32x32|-p ProfileIDC=100 -p MbInterlace=2 -p SymbolMode=1"
    "adaptive|i.yuv|32x32|-p ProfileIDC=100 -p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  )
  for run in "${runs[@]}"; do
    IFS='|' read -r name src size opts <<<"$run"
    # shellcheck disable=SC2086
    (cd "$work" && "$pack" -d "$here/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=77 \
      -p SourceWidth=${size%x*} -p SourceHeight=${size#*x} -p OutputWidth=${size%x*} -p OutputHeight=${size#*x} \
      -p InputFile="$src" -p FramesToBeEncoded=3 -p IntraPeriod=0 -p ReconFile1=rec.yuv -p OutputFile="$name.264" \
      -p StatsFile=stats.dat $opts >"$name.log" 2>&1) || echo "seed $name: encoder exit $?" >&2
  done
fi
# Two views (MVC) and texture plus depth (two and three views) of the scene
# generator.
for views in 2 3; do
  d="$work/scene$views"
  mkdir -p "$d"
  (cd "$d" && "$scene" --width 32 --height 32 --views $views --frames 2 --out . >/dev/null 2>&1 &&
    "$pack" -d encoder_texture.cfg >/dev/null 2>&1 && mv stream.264 "../scene$views.264") ||
    echo "seed scene$views: exit $?" >&2
done
(cd "$work/scene2" && "$pack" -d encoder_texture.cfg -p 3DVCoding=0 -p ProfileIDC=118 -p OutputFile=../mvc.264 \
  >../mvc.log 2>&1) || echo "seed mvc: encoder exit $?" >&2
if command -v x264 >/dev/null 2>&1 && [ -s "$work/p32x32.yuv" ]; then
  x264s=(
    "x264_baseline|p32x32.yuv|--profile baseline --ref 3"
    "x264_main_pyramid|p32x32.yuv|--profile main --bframes 3 --b-pyramid normal --ref 4"
    "x264_high|p32x32.yuv|--profile high --8x8dct --weightp 2 --slices 2"
    "x264_interlaced|i.yuv|--profile high --tff --bframes 2"
  )
  for run in "${x264s[@]}"; do
    IFS='|' read -r name src opts <<<"$run"
    # shellcheck disable=SC2086
    x264 --quiet --input-res 32x32 --frames 3 --threads 1 $opts -o "$work/$name.264" "$work/$src" >/dev/null 2>&1 ||
      echo "seed $name: x264 exit $?" >&2
  done
  for csp in i422 i444; do
    ffmpeg -nostdin -v error -y -f rawvideo -s 32x32 -pix_fmt yuv420p -i "$work/p32x32.yuv" -pix_fmt "yuv${csp#i}p" \
      -f rawvideo "$work/$csp.yuv" &&
      x264 --quiet --input-res 32x32 --input-csp "$csp" --output-csp "$csp" --profile high444 --frames 3 \
        --threads 1 -o "$work/x264_$csp.264" "$work/$csp.yuv" >/dev/null 2>&1 || echo "seed x264_$csp: exit $?" >&2
  done
fi

# ---- decoder: damaged forms ----------------------------------------------------
python3 - "$work" <<'PY'
import glob, os, sys
work = sys.argv[1]
def units(data):
    starts, i = [], data.find(b'\x00\x00\x01')
    while i >= 0:
        starts.append(i)
        i = data.find(b'\x00\x00\x01', i + 3)
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]
def slice_units(us):
    return [k for k, u in enumerate(us) if u[3] & 31 in (1, 5)]
for path in glob.glob(os.path.join(work, '*.264')):
    data = open(path, 'rb').read()
    us = units(data)
    sl = slice_units(us)
    base = path[:-4]
    if sl:
        last = us[sl[-1]]
        # Cut inside the last slice, and without the last slice unit.
        open(base + '_cut_in_slice.264', 'wb').write(b''.join(us[:sl[-1]]) + last[:len(last) // 2])
        open(base + '_cut_last.264', 'wb').write(b''.join(us[:sl[-1]]))
    if len(sl) > 1 and 'slices' in path:
        # The first IDR picture without its first slice.
        open(base + '_idr_head_lost.264', 'wb').write(b''.join(u for k, u in enumerate(us) if k != sl[0]))
PY

for f in "$work"/*.264; do
  [ -s "$f" ] || continue
  n=$(basename "$f" .264)
  seed seed_decoder "${n}_0" '\000' "$f"
  seed seed_decoder "${n}_6" '\006' "$f"
done
# Inputs that once found faults (tests/fuzz/regressions, named after their
# entry point; a decoder input has the key byte first).
for t in decoder encoder_config view_file camera_files tiff; do
  for f in "$here"/tests/fuzz/regressions/${t}_*; do
    [ -f "$f" ] && cp "$f" seed_$t/
  done
done
if [ -n "$e2e" ] && [ -d "$e2e" ]; then
  find "$e2e" -name '*.264' -size -200k 2>/dev/null | sort | while read -r f; do
    n=$(echo "$f" | md5sum | cut -c1-12)
    seed seed_decoder "e2e_${n}_4" '\004' "$f"
  done
fi

# ---- encoder files ---------------------------------------------------------------
seed seed_encoder_config texture '\000' "$here/cfg/encoder_texture.cfg"
seed seed_encoder_config depth '\001' "$here/cfg/encoder_depth.cfg"
# The view files, naming the files the entry point serves.
for layer in texture depth; do
  sed -e 's/^CameraParameterFile .*/CameraParameterFile cameras.txt/' -e 's/^TanslationFile .*/TanslationFile t.txt/' \
    -e 's/^ZNearFile .*/ZNearFile n.txt/' -e 's/^ZFarFile .*/ZFarFile f.txt/' -e 's/^CameraName .*[^0-9]\([0-9]\)$/CameraName cam\1/' \
    "$here/cfg/views_$layer.cfg" >"$work/views_$layer.cfg"
done
seed seed_view_file texture '\000' "$work/views_texture.cfg"
seed seed_view_file depth '\001' "$work/views_depth.cfg"
sed 's/^AcquisitionIdc .*/AcquisitionIdc 2/' "$work/views_depth.cfg" >"$work/views_depth2.cfg"
seed seed_view_file depth_per_frame '\001' "$work/views_depth2.cfg"
{ printf '\000'; sed 's/^[A-Za-z_]*\([0-9]\)$/cam\1/' "$here/cfg/cameras.txt"; } >seed_camera_files/idc0
{ printf '\002'; sed 's/^[A-Za-z_]*\([0-9]\)$/cam\1/' "$here/cfg/cameras.txt"; printf '\0000\n1\n2\n3\n\00040\n41\n42\n43\n\000400\n400\n400\n400\n'; } \
  >seed_camera_files/idc2
if command -v ffmpeg >/dev/null 2>&1; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=16x8" -frames:v 1 -pix_fmt rgb24 -compression_algo raw \
    "$work/rgb8.tif" && seed seed_tiff rgb8_420 '\001' "$work/rgb8.tif"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=16x8" -frames:v 1 -pix_fmt rgb48le -compression_algo raw \
    "$work/rgb16.tif" && seed seed_tiff rgb16_444 '\003' "$work/rgb16.tif"
fi
for d in decoder encoder_config view_file camera_files tiff; do
  echo "seeds $d: $(ls "seed_$d" | wc -l)"
done
