// Depth two-region intra prediction. The block is split into a lower and an
// upper region by a threshold taken from the reconstructed boundary samples;
// each region predicts the mean of the boundary samples in it. The region map,
// which must show a single step in every row or in every column, is described
// by a direction and one step-position difference per row or column.
#include "global.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"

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

// bx, by: the block's position in the macroblock.
void predict_psip(imgpel **pred, Macroblock *mb, int n, int bx, int by, int source_bx, int source_by, int32_t *marker,
                  int8_t *values) {
  *marker = 0;
  VideoState *p_Vid = mb->p_Vid;
  PixelPos left{}, above{};
  p_Vid->locate_neighbour(mb, bx - 1, by, p_Vid->mb_size[0], &left);
  p_Vid->locate_neighbour(mb, bx, by - 1, p_Vid->mb_size[0], &above);
  imgpel **luma = p_Vid->current_recon->luma_plane;
  int r[32];
  for (int i = 0; i < n; ++i) r[i] = luma[above.pos_y][above.pos_x + n - 1 - i];
  for (int j = 0; j < n; ++j) r[n + j] = luma[left.pos_y + j][left.pos_x];
  int mn = r[0], mx = r[0];
  for (int i = 1; i < 2 * n; ++i) {
    mn = r[i] < mn ? r[i] : mn;
    mx = r[i] > mx ? r[i] : mx;
  }
  if (mx - mn < 4) {
    *marker = kUnusable;
    return;
  }
  int t = (mx + mn) >> 1;
  int sum_up = 0, n_up = 0, sum_low = 0, n_low = 0;
  for (int i = 0; i < 2 * n; ++i) {
    if (r[i] > t) {
      sum_up += r[i];
      ++n_up;
    } else {
      sum_low += r[i];
      ++n_low;
    }
  }
  const int upper = sum_up / n_up, lower = sum_low / n_low;
  t = (upper + lower) >> 1;

  int map[17][17] = {};
  imgpel **src = p_Vid->source_plane;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int s = src[mb->source_y + source_by + i][mb->sample_x + source_bx + j];
      map[i + 1][j + 1] = s > t;
      pred[i][j] = static_cast<imgpel>(s > t ? upper : lower);
    }
  // Border row: the samples above (r[n-1-j] is above column j); border column: left of row i.
  for (int j = 0; j < n; ++j) map[0][j + 1] = r[n - 1 - j] > t;
  for (int i = 0; i < n; ++i) map[i + 1][0] = r[n + i] > t;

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
  if (row_cost >= kUnusable && col_cost >= kUnusable) {
    *marker = kNotDescribable;
    return;
  }
  const bool by_rows = row_cost < col_cost;
  *marker = (by_rows ? row_cost : col_cost) + 1;
  values[0] = by_rows ? 0 : 1;
  for (int i = 1; i <= n; ++i) values[i] = static_cast<int8_t>(by_rows ? dh[i] : dv[i]);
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
