// Dequantisation tables: scaling-list choice with fall-back and the level
// scale factors LevelScale = weightScale * normAdjust (H.264 clause 8.5.9).
#include "dequant.h"
#include "decoder_records.h"
#include "h264_tables.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// The default lists (raster order) and normAdjust come from the shared tables.
using h264::kDefault4x4Intra;
using h264::kDefault4x4Inter;
using h264::kDefault8x8Intra;
using h264::kDefault8x8Inter;

int norm4x4(int m, int pos) { return h264::kNormAdjust4x4[m][h264::class_4x4(pos / 4, pos % 4)]; }

int norm8x8(int m, int pos) { return h264::kNormAdjust8x8[m][h264::class_8x8(pos / 8, pos % 8)]; }

constexpr int kFlat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                              16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                              16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                              16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Fall-back rule A/B target: the list a missing list i takes over.
inline int fallback_index(int i) { return i < 6 ? i - 1 : i - 2; }

}  // namespace

// Intra for 0-2 and 6, 8, 10; Inter otherwise.
const int *default_scaling_list(int i) {
  if (i < 6) return i < 3 ? kDefault4x4Intra.v : kDefault4x4Inter.v;
  return (i % 2 == 0) ? kDefault8x8Intra.v : kDefault8x8Inter.v;
}

void build_dequant_tables(Slice *currSlice) {
  const SeqParamSet *sps = currSlice->active_sps;
  const PicParamSet *pps = currSlice->active_pps;
  const int **lists = currSlice->scaling_lists;
  if (!sps->seq_scaling_matrix_present_flag && !pps->pic_scaling_matrix_present_flag) {
    for (int i = 0; i < 12; ++i) lists[i] = kFlat16;
  } else {
    const int n = sps->chroma_format_idc == 3 ? 12 : 8;
    if (sps->seq_scaling_matrix_present_flag) {
      for (int i = 0; i < n; ++i) {
        if (!sps->seq_scaling_list_present_flag[i]) {
          // Fall-back rule A.
          lists[i] = (i == 0 || i == 3 || i == 6 || i == 7) ? default_scaling_list(i) : lists[fallback_index(i)];
        } else if (sps->UseDefaultScalingMatrixFlag[i]) {
          lists[i] = default_scaling_list(i);
        } else {
          lists[i] = i < 6 ? sps->ScalingList4x4[i] : sps->ScalingList8x8[i - 6];
        }
      }
    }
    if (pps->pic_scaling_matrix_present_flag) {
      for (int i = 0; i < n; ++i) {
        if (!pps->pic_scaling_list_present_flag[i]) {
          if (i == 0 || i == 3 || i == 6 || i == 7) {
            // Fall-back rule B keeps the sequence-level choice.
            if (!sps->seq_scaling_matrix_present_flag) lists[i] = default_scaling_list(i);
          } else {
            lists[i] = lists[fallback_index(i)];
          }
        } else if (pps->UseDefaultScalingMatrixFlag[i]) {
          lists[i] = default_scaling_list(i);
        } else {
          lists[i] = i < 6 ? pps->ScalingList4x4[i] : pps->ScalingList8x8[i - 6];
        }
      }
    }
  }
  // The lists are chosen by colour component (iYCbCr of H.264 8.5.9): a
  // separately coded colour plane is read as plane 0 but takes the lists of
  // its colour_plane_id (1 the Cb lists, 2 the Cr lists).
  const bool separate = sps->separate_colour_plane_flag != 0;
  auto colour = [&](int p) { return separate ? static_cast<int>(currSlice->colour_plane_id) : p; };
  for (int k = 0; k < 6; ++k)
    for (int p = 0; p < 3; ++p)
      for (int pos = 0; pos < 16; ++pos) {
        currSlice->dequant_4x4_intra[p][k][pos] = norm4x4(k, pos) * lists[colour(p)][pos];
        currSlice->dequant_4x4_inter[p][k][pos] = norm4x4(k, pos) * lists[3 + colour(p)][pos];
      }
  if (!pps->transform_8x8_mode_flag) return;
  const int planes = sps->chroma_format_idc == 3 ? 3 : 1;
  for (int k = 0; k < 6; ++k)
    for (int p = 0; p < planes; ++p)
      for (int pos = 0; pos < 64; ++pos) {
        currSlice->dequant_8x8_intra[p][k][pos] = norm8x8(k, pos) * lists[6 + 2 * colour(p)][pos];
        currSlice->dequant_8x8_inter[p][k][pos] = norm8x8(k, pos) * lists[7 + 2 * colour(p)][pos];
      }
}

}  // namespace quill::play
