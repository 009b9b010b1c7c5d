// Depth two-region intra prediction. The block is split into a lower and an
// upper region by a threshold taken from the reconstructed boundary samples;
// each region predicts the mean of the boundary samples in it. The region map,
// which must show a single step in every row or in every column, is described
// by a direction and one step-position difference per row or column.
#include "depth_intra.h"
#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

int psip_step_pattern(int n, int k) {
  const int all = (1 << n) - 1;
  if (k == 0) return 0;
  if (k <= n) return (1 << k) - 1;
  return all - ((1 << (k - n)) - 1);
}

namespace {

constexpr int kUnusable = 32767;     // boundary too flat to split
constexpr int kNotDescribable = 32768;  // the map is not a single step per row or column

// Index of a step pattern, -1 when the bits are not one.
int pattern_index(int n, int bits) {
  for (int k = 0; k < 2 * n; ++k)
    if (psip_step_pattern(n, k) == bits) return k;
  return -1;
}

// Cost and differences of the lines (rows or columns) 0..n of the map.
int line_cost(int n, const int *bits, int *diff) {
  int index[17];
  for (int i = 0; i <= n; ++i) {
    index[i] = pattern_index(n, bits[i]);
    if (index[i] < 0) return kUnusable;
  }
  int cost = 0;
  for (int i = 1; i <= n; ++i) {
    const int d = ((index[i] - index[i - 1] + 3 * n) % (2 * n)) - n;
    diff[i] = d;
    cost += d == 0 ? 1 : d > 0 ? 2 * d : 2 * -d + 1;
  }
  return cost;
}

// The region map of the source block (1 above the threshold), bordered by
// the thresholded row above and column left, as one step pattern per line:
// the direction with the cheaper differences (rows on ties go to columns)
// into values; returns its cost + 1, or 32768 when neither direction has a
// single step in every line.
int describe_map(const Macroblock *mb, int n, int source_bx, int source_by, const imgpel *up_row,
                 const imgpel *left_column, int t, int8_t *values) {
  const VideoState *p_Vid = mb->p_Vid;
  int map[17][17] = {};
  imgpel **src = p_Vid->source_plane;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) map[i + 1][j + 1] = src[mb->source_y + source_by + i][mb->sample_x + source_bx + j] > t;
  for (int j = 0; j < n; ++j) map[0][j + 1] = up_row[j] > t;
  for (int i = 0; i < n; ++i) map[i + 1][0] = left_column[i] > t;
  int rows[17], cols[17];
  for (int i = 0; i <= n; ++i) {
    rows[i] = 0;
    for (int j = 0; j < n; ++j) rows[i] |= map[i][j + 1] << j;
  }
  for (int j = 0; j <= n; ++j) {
    cols[j] = 0;
    for (int i = 0; i < n; ++i) cols[j] |= map[i + 1][j] << i;
  }
  int dh[17] = {}, dv[17] = {};
  const int row_cost = line_cost(n, rows, dh);
  const int col_cost = line_cost(n, cols, dv);
  if (row_cost >= kUnusable && col_cost >= kUnusable) return kNotDescribable;
  const bool by_rows = row_cost < col_cost;
  values[0] = by_rows ? 0 : 1;
  for (int i = 1; i <= n; ++i) values[i] = static_cast<int8_t>(by_rows ? dh[i] : dv[i]);
  return (by_rows ? row_cost : col_cost) + 1;
}

// bx, by: the block's position in the macroblock. The values describe the
// source's region map (its contour threshold applied to the source samples);
// the prediction is formed from the values by the shared edge DC predictor,
// as the decoder forms it. A block whose boundary is too flat, or whose map
// has more than one step in some row and in some column, gets a marker of
// 32767 or more (the decisions price DC out) and zero offsets.
void predict_psip(imgpel **pred, Macroblock *mb, int n, int bx, int by, int source_bx, int source_by, int32_t *marker,
                  int8_t *values) {
  VideoState *p_Vid = mb->p_Vid;
  PixelPos left{}, above{};
  p_Vid->locate_neighbour(mb, bx - 1, by, p_Vid->mb_size[0], &left);
  p_Vid->locate_neighbour(mb, bx, by - 1, p_Vid->mb_size[0], &above);
  imgpel **luma = p_Vid->current_recon->luma_plane;
  imgpel up_row[16], left_column[16];
  for (int i = 0; i < n; ++i) {
    up_row[i] = luma[above.pos_y][above.pos_x + i];
    left_column[i] = luma[left.pos_y + i][left.pos_x];
  }
  for (int i = 0; i <= n; ++i) values[i] = 0;
  // A boundary whose range is below 4 is too flat to split.
  const EdgeDcRegions reg = edge_dc_regions(up_row, left_column, n);
  *marker = reg.range < 4 ? kUnusable
                          : describe_map(mb, n, source_bx, source_by, up_row, left_column, reg.threshold, values);
  predict_edge_dc(up_row, left_column, n, values[0], reinterpret_cast<const signed char *>(values + 1), pred, 0, 0);
}

// Position of 4x4 block k in coding order.
constexpr int kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
constexpr int kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

}  // namespace

void predict_psip_16x16(imgpel **prediction, Macroblock *mb) {
  predict_psip(prediction, mb, 16, 0, 0, 0, 0, &mb->psip_marker.mb, mb->p_Vid->psip_values16);
}

void predict_psip_8x8(imgpel **prediction, Macroblock *mb) {
  const int b8 = mb->dc_block_8x8;
  const int bx = 8 * (b8 & 1), by = 8 * (b8 >> 1);
  predict_psip(prediction, mb, 8, bx, by, bx, by, &mb->psip_marker.b8[b8], mb->p_Vid->psip_values8[b8]);
}

void predict_psip_4x4(imgpel **prediction, Macroblock *mb, int block_x, int block_y) {
  const int k = mb->dc_block_4x4;
  predict_psip(prediction, mb, 4, kBlockX[k], kBlockY[k], block_x & 15, block_y & 15, &mb->psip_marker.b4[k],
               mb->p_Vid->psip_values4[k]);
}

}  // namespace quill::pack
