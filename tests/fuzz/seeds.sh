#!/bin/bash
# Seed corpora of the libFuzzer entry points, made at run time (nothing is
# kept in the repository): one directory per entry point under OUT.
#
#   tests/fuzz/seeds.sh OUT QUILLPACK QUILLSCENE [E2E_WORK]
#
# decoder: streams of small encodes of every structure and tool (quillpack:
# frames, fields, MBAFF, data partitions, slice groups, MVC, texture plus
# depth; x264: Baseline, Main with a B pyramid, High 8x8, interlaced, 4:2:2
# and 4:4:4), the streams the end-to-end tests left in E2E_WORK when given,
# and damaged forms of some (cut inside a slice and after a top field, a
# first IDR without its first slices). Each stream is a seed twice: with
# ConcealMode 0 and with 2 (the first byte chooses the run's keys).
# encoder_config, view_file, camera_files, tiff: the files in cfg/ and two
# small TIFF files written by ffmpeg.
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
if command -v ffmpeg >/dev/null 2>&1; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=64x48:rate=25" -vf "scroll=h=0.01:v=0.02" -frames:v 6 \
    -pix_fmt yuv420p "$work/p.yuv"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=64x48:rate=50" -vf "scroll=h=0.01:v=0.02,interlace" \
    -frames:v 6 -pix_fmt yuv420p "$work/i.yuv"
fi
if [ -s "$work/p.yuv" ]; then
  runs=(
    "frame_cavlc|p.yuv|"
    "frame_cabac_b|p.yuv|-p SymbolMode=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
    "frame_high_8x8|p.yuv|-p ProfileIDC=100 -p SymbolMode=1 -p Transform8x8Mode=1"
    "partitions|p.yuv|-p ProfileIDC=88 -p PartitionMode=1"
    "slice_groups|p.yuv|-p ProfileIDC=66 -p slice_group_map_type=1 -p num_slice_groups_minus1=1"
    "slices|p.yuv|-p SliceMode=1 -p SliceArgument=3"
    "fields|i.yuv|-p ProfileIDC=100 -p PicInterlace=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"
    "mbaff|i.yuv|-p ProfileIDC=100 -p MbInterlace=2 -p SymbolMode=1"
    "adaptive|i.yuv|-p ProfileIDC=100 -p PicInterlace=2 -p NumberBFrames=1 -p NumberReferenceFrames=2"
  )
  for run in "${runs[@]}"; do
    IFS='|' read -r name src opts <<<"$run"
    # shellcheck disable=SC2086
    (cd "$work" && "$pack" -d "$here/cfg/encoder_texture.cfg" -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=77 \
      -p SourceWidth=64 -p SourceHeight=48 -p InputFile="$src" -p FramesToBeEncoded=6 -p IntraPeriod=0 -p ReconFile1=rec.yuv \
      -p OutputFile="$name.264" -p StatsFile=stats.dat $opts >/dev/null 2>&1)
  done
fi
# Two views and texture plus depth of the scene generator.
for views in 2 3; do
  d="$work/scene$views"
  mkdir -p "$d"
  (cd "$d" && "$scene" --width 32 --height 32 --views $views --frames 3 --out . >/dev/null 2>&1 &&
    "$pack" -d encoder_texture.cfg >/dev/null 2>&1 && mv stream.264 "../scene$views.264")
done
(cd "$work" && "$pack" -d "$here/cfg/encoder_texture.cfg" -p 3DVCoding=0 -p ProfileIDC=118 -p NumberOfViews=2 \
  -p SourceWidth=32 -p SourceHeight=32 -p InputFile=scene2/texture_v0.yuv -p FramesToBeEncoded=3 \
  -p ThreeDVConfigFile=scene2/views_texture.cfg -p ReconFile1=rec.yuv -p OutputFile=mvc.264 \
  -p StatsFile=stats.dat >/dev/null 2>&1)
if command -v x264 >/dev/null 2>&1 && [ -s "$work/p.yuv" ]; then
  x264s=(
    "x264_baseline|p.yuv|--profile baseline --ref 3"
    "x264_main_pyramid|p.yuv|--profile main --bframes 3 --b-pyramid normal --ref 4"
    "x264_high|p.yuv|--profile high --8x8dct --weightp 2 --slices 2"
    "x264_interlaced|i.yuv|--profile high --tff --bframes 2"
  )
  for run in "${x264s[@]}"; do
    IFS='|' read -r name src opts <<<"$run"
    # shellcheck disable=SC2086
    x264 --quiet --input-res 64x48 --frames 6 --threads 1 $opts -o "$work/$name.264" "$work/$src" >/dev/null 2>&1
  done
  for csp in i422 i444; do
    ffmpeg -nostdin -v error -y -f rawvideo -s 64x48 -pix_fmt yuv420p -i "$work/p.yuv" -pix_fmt "yuv${csp#i}p" \
      -f rawvideo "$work/$csp.yuv" &&
      x264 --quiet --input-res 64x48 --input-csp "$csp" --output-csp "$csp" --profile high444 --frames 6 \
        --threads 1 -o "$work/x264_$csp.264" "$work/$csp.yuv" >/dev/null 2>&1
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
