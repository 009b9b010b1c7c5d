// Dequantisation tables: scaling-list choice with fall-back and the level
// scale factors LevelScale = weightScale * normAdjust (H.264 clause 8.5.9).
#include <cstdlib>

#include "dequant.h"
#include "global.h"
#include "memalloc.h"
#include "parset.h"

namespace {

// Lists in scan order as the standard prints them; placed in raster order below.
constexpr int kDefault4x4IntraScan[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr int kDefault4x4InterScan[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr int kDefault8x8IntraScan[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                          23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                          27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                          31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr int kDefault8x8InterScan[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                          21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                          24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                          27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

template <int N>
struct RasterList {
  int v[N];
};

template <int N>
constexpr RasterList<N> to_raster(const int (&scan_values)[N], const int (&zigzag)[N]) {
  RasterList<N> r{};
  for (int i = 0; i < N; ++i) r.v[zigzag[i]] = scan_values[i];
  return r;
}

constexpr RasterList<16> kD4Intra = to_raster(kDefault4x4IntraScan, kZigzag4x4);
constexpr RasterList<16> kD4Inter = to_raster(kDefault4x4InterScan, kZigzag4x4);
constexpr RasterList<64> kD8Intra = to_raster(kDefault8x8IntraScan, kZigzag8x8);
constexpr RasterList<64> kD8Inter = to_raster(kDefault8x8InterScan, kZigzag8x8);

// normAdjust4x4: v[m][0] for (even, even), v[m][1] for (odd, odd), v[m][2] otherwise.
constexpr int kNormAdjust4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                      {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// normAdjust8x8 classes 0..5 of clause 8.5.9.
constexpr int kNormAdjust8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                      {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

int norm4x4(int m, int pos) {
  int i = pos / 4, j = pos % 4;
  if (i % 2 == 0 && j % 2 == 0) return kNormAdjust4x4[m][0];
  if (i % 2 == 1 && j % 2 == 1) return kNormAdjust4x4[m][1];
  return kNormAdjust4x4[m][2];
}

int norm8x8(int m, int pos) {
  int i = pos / 8, j = pos % 8;
  int c;
  if (i % 4 == 0 && j % 4 == 0) c = 0;
  else if (i % 2 == 1 && j % 2 == 1) c = 1;
  else if (i % 4 == 2 && j % 4 == 2) c = 2;
  else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) c = 3;
  else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) c = 4;
  else c = 5;
  return kNormAdjust8x8[m][c];
}

void fill_qp_tables(VideoState *p_Vid, LayerBuffers *b) {
  std::free(b->qp_per_matrix);
  std::free(b->qp_rem_matrix);
  int offset = p_Vid->bitdepth_luma_qp_scale > p_Vid->bitdepth_chroma_qp_scale ? p_Vid->bitdepth_luma_qp_scale
                                                                                : p_Vid->bitdepth_chroma_qp_scale;
  if (offset < 0) offset = 0;
  const int n = offset + 52;
  b->qp_per_matrix = static_cast<int *>(std::calloc(static_cast<size_t>(n), sizeof(int)));
  if (!b->qp_per_matrix) alloc_failure_exit("init_qp_process: p_Vid->qp_per_matrix");
  b->qp_rem_matrix = static_cast<int *>(std::calloc(static_cast<size_t>(n), sizeof(int)));
  if (!b->qp_rem_matrix) alloc_failure_exit("init_qp_process: p_Vid->qp_rem_matrix");
  for (int i = 0; i < n; ++i) {
    b->qp_per_matrix[i] = i / 6;
    b->qp_rem_matrix[i] = i % 6;
  }
}

void release_qp_tables(LayerBuffers *b) {
  std::free(b->qp_per_matrix);
  std::free(b->qp_rem_matrix);
  b->qp_per_matrix = nullptr;
  b->qp_rem_matrix = nullptr;
}

constexpr int kFlat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                              16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                              16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                              16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Fall-back rule A/B target: the list a missing list i takes over.
inline int fallback_index(int i) { return i < 6 ? i - 1 : i - 2; }

}  // namespace

// Intra for 0-2 and 6, 8, 10; Inter otherwise.
const int *default_scaling_list(int i) {
  if (i < 6) return i < 3 ? kD4Intra.v : kD4Inter.v;
  return (i % 2 == 0) ? kD8Intra.v : kD8Inter.v;
}

const int *flat_scaling_list(int) { return kFlat16; }

void init_qp_process(VideoState *p_Vid) { fill_qp_tables(p_Vid, &p_Vid->layer_buf[LAYER_TEXTURE]); }
void init_qp_process_depth(VideoState *p_Vid) { fill_qp_tables(p_Vid, &p_Vid->layer_buf[LAYER_DEPTH]); }
void free_qp_tables(VideoState *p_Vid) { release_qp_tables(&p_Vid->layer_buf[LAYER_TEXTURE]); }
void free_qp_tables_depth(VideoState *p_Vid) { release_qp_tables(&p_Vid->layer_buf[LAYER_DEPTH]); }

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
  for (int k = 0; k < 6; ++k)
    for (int p = 0; p < 3; ++p)
      for (int pos = 0; pos < 16; ++pos) {
        currSlice->dequant_4x4_intra[p][k][pos] = norm4x4(k, pos) * lists[p][pos];
        currSlice->dequant_4x4_inter[p][k][pos] = norm4x4(k, pos) * lists[3 + p][pos];
      }
  if (!pps->transform_8x8_mode_flag) return;
  const int planes = sps->chroma_format_idc == 3 ? 3 : 1;
  for (int k = 0; k < 6; ++k)
    for (int p = 0; p < planes; ++p)
      for (int pos = 0; pos < 64; ++pos) {
        currSlice->dequant_8x8_intra[p][k][pos] = norm8x8(k, pos) * lists[6 + 2 * p][pos];
        currSlice->dequant_8x8_inter[p][k][pos] = norm8x8(k, pos) * lists[7 + 2 * p][pos];
      }
}
