#!/usr/bin/env bash
# Bits and PSNR of each 3D coding tool against the run without it, at equal QP.
#
# Builds Release, codes three views of texture plus depth (3D-AVC texture and depth at profile 139, depth
# before texture in views 1 and 2, IPPP) of the sample scene and of the ffmpeg scene of
# scripts/make-3d-scene.sh, once per tool, checks that quillplay decodes every layer and view to the
# reconstruction, and prints a markdown table: total bits of both layers, the change against the tools-off
# run of the same QP, and the mean Y PSNR of texture and of depth over all views.
#   bench/tools-3d.sh [frames]
# A benchmark that prints figures, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-8}
work=${BENCH_WORK:-build/bench-tools-3d}
rm -rf "$work" && mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target quillpack quillplay quill-scene >/dev/null
pack=$PWD/build/quillpack play=$PWD/build/quillplay cfg=$PWD/cfg/decoder.cfg scenetool=$PWD/build/quill-scene
mkdir "$work/sample" && (cd "$work/sample" && "$scenetool" --views 3 --frames "$frames" --out . >/dev/null)
scenes=(sample)
if scripts/make-3d-scene.sh "$PWD/build/quill-scene" "$work/own" "$frames"; then scenes+=(own); fi
# Depth-range weighting runs on copies whose depth views 1 and 2 have ranges
# of their own (scripts/depth-ranges-scene.sh).
for scene in "${scenes[@]}"; do
  if scripts/depth-ranges-scene.sh "$work/$scene" "$work/${scene}_ranges"; then scenes+=("${scene}_ranges"); fi
done

base=(-p "FramesToBeEncoded=$frames" -p ReconFile1=rec_texture.yuv -p OutputFile=stream.264 -p ProfileIDC=139
      -p CompatibilityCategory=1 -p 3DVCodingOrder=T0D0D1T1D2T2 -p IntraPeriod=0
      -depp "FramesToBeEncoded=$frames" -depp ReconFile1=rec_depth.yuv -depp ProfileIDC=139)

# run SCENE NAME OPTIONS...: prints "bits texture_psnr depth_psnr" of the run.
run() {
  local scene=$1 name=$2 dir
  shift 2
  dir=$work/$scene/$name
  mkdir -p "$dir" && cp "$work/$scene"/*.yuv "$work/$scene"/*.cfg "$work/$scene"/*.txt "$dir/"
  (cd "$dir" && "$pack" -d encoder_texture.cfg -depd encoder_depth.cfg "${base[@]}" "$@" >enc.log 2>&1)
  (cd "$dir" && "$play" -d "$cfg" -p OutputFileForTexture=dec_texture.yuv -p OutputFileForDepth=dec_depth.yuv \
    -i stream.264 -mpr 1 >dec.log 2>&1)
  for rec in "$dir"/rec_*.yuv; do
    cmp -s "$rec" "$dir/dec_${rec#"$dir"/rec_}" || { echo "$scene/$name: decoded $(basename "$rec") differs" >&2; exit 1; }
  done
  local bits
  bits=$(grep -E '^ Total bits +:' "$dir/enc.log" | awk '{s += $4} END {print s}')
  # The first Y line of each layer's final report is the mean over its views.
  grep -E '^ Y \{ PSNR' "$dir/enc.log" | awk -v b="$bits" '{gsub(/[{},]/, " "); p[NR] = $8} END {print b, p[1], p[2]}'
}

qp() { echo -p "QPISlice=$1" -p "QPPSlice=$1" -depp "QPISlice=$1" -depp "QPPSlice=$1"; }
shp=(-p SliceHeaderPred=1 -p PredSliceHeaderSrc=2 -p PredRefListsSrc=2 -p PredWeightTableSrc=2
     -p PredDecRefPicMarkingSrc=2)
# name|QP|options
rows=(
  "SliceHeaderPred (sources 2)|28|${shp[*]}"
  "AdaptiveLuminanceCompensation|28|-p AdaptiveLuminanceCompensation=1"
  "DepthBasedMVP|28|-p DepthBasedMVP=1"
  "ViewSynRDO (depth)|28|-depp ViewSynRDO=1"
  "PreJVFMode 1 (threshold 200)|28|-depp ProcessInput=1 -depp PreJVFMode=1 -depp ThresholdForPreJVF=200"
  "PreJVFMode 2|28|-depp ProcessInput=1 -depp PreJVFMode=2"
  "InLoopJVF 1 (threshold 200)|28|-depp InLoopJVF=1 -depp ThresholdForInLoopJVF=200"
  "InLoopJVF 2|46|-depp InLoopJVF=2"
  "NonlinearDepth (model 10;20;10)|28|-depp NonlinearDepth=1 -depp NonlinearDepthModel=10;20;10"
  "IVMP (view 0 only: texture first)|28|-depp IVMP=1"
  "DISP (CAVLC: I slices only)|28|-depp DISP=1"
  "CABAC depth (the PSIP baseline)|28|-depp SymbolMode=1"
  "PSIP (CABAC depth)|28|-depp SymbolMode=1 -depp PSIP=1"
  "all of them|28|${shp[*]} -p AdaptiveLuminanceCompensation=1 -p DepthBasedMVP=1 -depp ViewSynRDO=1 -depp ProcessInput=1 -depp PreJVFMode=2 -depp InLoopJVF=1 -depp ThresholdForInLoopJVF=200 -depp NonlinearDepth=1 -depp NonlinearDepthModel=10;20;10 -depp IVMP=1 -depp DISP=1 -depp SymbolMode=1 -depp PSIP=1"
)

ranged_rows=(
  "DepthRangeBasedWP (IPPP)|28|-depp DepthRangeBasedWP=1 -depp WPMethod=2"
)

echo "| scene | tool | QP | bits | bits vs off | texture Y PSNR (dB) | depth Y PSNR (dB) |"
echo "|---|---|---|---|---|---|---|"
for scene in "${scenes[@]}"; do
  declare -A off=()
  scene_rows=("${rows[@]}")
  case $scene in *_ranges) scene_rows=("${ranged_rows[@]}") ;; esac
  for row in "${scene_rows[@]}"; do
    IFS='|' read -r name q opts <<<"$row"
    if [ -z "${off[$q]:-}" ]; then
      # shellcheck disable=SC2046
      off[$q]=$(run "$scene" "off_qp$q" $(qp "$q"))
      read -r b t d <<<"${off[$q]}"
      echo "| $scene | tools off | $q | $b | | $t | $d |"
    fi
    # shellcheck disable=SC2046,SC2086
    read -r b t d <<<"$(run "$scene" "$(echo "$name" | tr -c 'A-Za-z0-9\n' _)" $(qp "$q") $opts)"
    read -r b0 _ _ <<<"${off[$q]}"
    echo "| $scene | $name | $q | $b | $(awk -v a="$b" -v o="$b0" 'BEGIN {printf "%+.2f %%", 100 * (a - o) / o}') | $t | $d |"
  done
  unset off
done
