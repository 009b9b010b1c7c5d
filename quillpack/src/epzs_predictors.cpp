// EPZS predictor builders: zero and spatial neighbours, the spatial memory of
// earlier results, co-located (temporal) motion, window offsets and the
// results of larger block types; and the stop criterion from the costs
// remembered for neighbouring blocks.
#include <algorithm>

#include "epzs.h"
#include "global.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// The factor is fixed point with 256 as 1.0, and adding 128 rounds to the nearest value. With f =
// 128 a component of 10 gives 1408 >> 8 = 5. Halves round upwards: 5 becomes 3 and -5 becomes -2.
MotionVector scale_mv(MotionVector v, int f) {
  return {(int16_t)((v.mv_x * f + 128) >> 8), (int16_t)((v.mv_y * f + 128) >> 8)};
}

// Appends v; it counts only when non-zero (a zero vector is overwritten next).
void add_nonzero(EpzsPoint *points, int *prednum, MotionVector v) {
  // The write comes before the test, so the array needs one free slot past the current count even
  // when the vector turns out to be zero.
  points[*prednum].mv = v;
  if (v.mv_x != 0 || v.mv_y != 0) ++*prednum;
}

// Neighbour availability of a block for the temporal predictors: left, up,
// right, down.
struct BlockAvailable {
  bool left, up, right, down;
};

// Left and up come from the neighbour records, right and down from the block's place in the
// picture. Right can be missing only in the last macroblock column, down only in the last row. An
// 8-high block at block_y 2 ends at 2 * 4 + 8 = 16, so in the last row it has nothing below.
BlockAvailable epzs_neighbour_availability(const Macroblock *currMB, const MotionSearchBlock *blk,
                                           const StorablePicture *ref) {
  const int mbx = currMB->mb_col, mby = currMB->mb_row;
  const bool last_col = mbx >= ref->plane_width / 16 - 1;
  const bool last_row = mby >= ref->plane_height / 16 - 1;
  BlockAvailable a{};
  if (blk->block_y == 0 || blk->block_x >= 2)
    a.right = !(blk->block_x * 4 + blk->width == 16 && last_col);
  else if (blk->block_y == 2)
    a.right = !(blk->width == 16 && last_col);
  else
    a.right = !(blk->block_x * 4 + blk->width == 8 && last_col);
  a.down = !(blk->block_y * 4 + blk->height == 16 && last_row);
  a.left = blk->neighbours[0].available != 0;
  a.up = blk->neighbours[1].available != 0;
  return a;
}

}  // namespace

// Always fills five fixed slots, the zero vector and then one per neighbour, without removing
// zeros or duplicates. The return value, 0 to 3, tells how many neighbour groups lack a usable
// reference.
int epzs_spatial_predictors(EpzsState *p_EPZS, MotionSearchBlock *blk, int list, int ref_list_offset, int ref_idx,
                            PicMotionRecord **motion) {
  EpzsPoint *pts = p_EPZS->predictors->points;
  const int *F = p_EPZS->mv_scale[list + ref_list_offset][ref_idx];
  const Slice *s = blk->p_Slice;
  const bool mbaff = s != nullptr && s->mb_aff_frame_flag;
  const bool field_mb = ref_list_offset != 0;
  MotionVector fallback[4] = {{12, 0}, {0, 12}, {-12, 0}, {0, -12}};
  if (mbaff && !field_mb) fallback[3] = {12, 0};
  int refs[4];
  pts[0].mv = {0, 0};
  for (int k = 0; k < 4; ++k) {
    const PixelPos &nb = blk->neighbours[k];
    // Without a motion field every neighbour counts as missing: all four slots get fallback
    // vectors and the result is 3.
    if (!nb.available || motion == nullptr) {
      refs[k] = -1;
      pts[k + 1].mv = fallback[k];
      continue;
    }
    const PicMotionRecord &m = motion[nb.pos_y][nb.pos_x];
    int r = m.ref_idx[list];
    bool to_frame = false, to_field = false;
    if (mbaff && r >= 0) {
      if (!field_mb && m.field) {
        r >>= 1;
        to_frame = true;
      } else if (field_mb && !m.field) {
        r <<= 1;
        to_field = true;
      }
    }
    refs[k] = r;
    // The neighbour exists but has no reference in this list. It gives a zero vector instead of a
    // fallback, yet still counts as missing in the result.
    if (r < 0) {
      pts[k + 1].mv = {0, 0};
      continue;
    }
    MotionVector v = scale_mv(m.mv[list], F[std::min(r, 31)]);
    if (to_frame) v.mv_y = (int16_t)((v.mv_y + 1) >> 1);
    if (to_field) v.mv_y = (int16_t)(v.mv_y * 2);
    pts[k + 1].mv = v;
  }
  // The third and fourth neighbours form one group, which is missing only when both are.
  return (refs[0] == -1) + (refs[1] == -1) + (refs[2] == -1 && refs[3] == -1);
}

void epzs_spatial_memory_predictors(EpzsState *p_EPZS, MotionSearchBlock *blk, int list, int *prednum,
                                    int img_width) {
  EpzsPoint *pts = p_EPZS->predictors->points;
  const int t = blk->block_type, w = blk->width / 4, h = blk->height / 4;
  const int x = blk->block_col, y = blk->block_y;
  const int r = blk->ref_idx;
  if (x > 0) add_nonzero(pts, prednum, *p_EPZS->spatial_cell(list, r, t, y, x - w));
  // The memory holds four rows of cells. At the top of a macroblock the row above is found at the
  // bottom of that buffer: h = 1 reads row 3 and h = 2 reads row 2. Further down, y = 2 with h = 2
  // reads row 0.
  const int a = y == 0 ? 4 - h : y - h;
  add_nonzero(pts, prednum, *p_EPZS->spatial_cell(list, r, t, a, x));
  if (x + w < img_width) add_nonzero(pts, prednum, *p_EPZS->spatial_cell(list, r, t, a, x + w));
}

void epzs_temporal_predictors(Macroblock *currMB, StorablePicture *ref, EpzsState *p_EPZS, MotionSearchBlock *blk,
                              int *prednum, distblk stop, distblk min_cost) {
  EpzsColocated *col = p_EPZS->colocated;
  if (col == nullptr) return;
  const int list = blk->list, off = currMB->field_list_offset;
  const std::vector<MotionVector> &C =
      off == 0 ? col->frame_mv[list] : off == 2 ? col->top_mv[list] : col->bottom_mv[list];
  if (C.empty()) return;
  const int stride = col->width / 4;
  const int rows = (int)(C.size() / stride);
  const int F = p_EPZS->mv_scale[list + off][blk->ref_idx][0];
  const int x = blk->block_col, y = blk->block_row, w = blk->width / 4, h = blk->height / 4;
  EpzsPoint *pts = p_EPZS->predictors->points;
  auto add = [&](int j, int i) {
    if (j < 0 || j >= rows || i < 0 || i >= stride) return;  // outside the co-located field
    add_nonzero(pts, prednum, scale_mv(C[(size_t)j * stride + i], F));
  };
  add(y, x);
  // The surrounding positions are tried only while the best cost is still above the stop
  // threshold, and only for the first two references. The block's own position has already been
  // added in any case.
  if (stop < min_cost && blk->ref_idx < 2) {
    const BlockAvailable a = epzs_neighbour_availability(currMB, blk, ref);
    if (a.left) {
      add(y, x - 1);
      if (a.up) add(y - 1, x - 1);
      if (a.down) add(y + h, x - 1);
    }
    if (a.up) add(y - 1, x);
    if (a.right) {
      add(y, x + w);
      if (a.up) add(y - 1, x + w);
      if (a.down) add(y + h, x + w);
    }
    if (a.down) add(y + h, x);
  }
}

// Appends every window point, zero vectors included, so the caller must have room for point_count
// more entries.
void epzs_add_window_predictors(MotionVector centre, EpzsPattern *predictors, int *prednum, EpzsPattern *window) {
  EpzsPoint *pts = predictors->points;
  for (int i = 0; i < window->point_count; ++i) {
    const MotionVector d = window->points[i].mv;
    pts[(*prednum)++].mv = {(int16_t)(centre.mv_x + d.mv_x), (int16_t)(centre.mv_y + d.mv_y)};
  }
}

namespace {

// Indexed by block type, this names the larger type whose result serves as predictor: 4 looks at
// 2, 5 and 6 look at 4, and 7 looks at 5.
constexpr int kParentType[8] = {1, 1, 1, 1, 2, 4, 4, 5};

MotionVector all_mv_at(Slice *s, const MotionSearchBlock *blk, int ref, int type) {
  return s->all_mv[blk->list][ref][type][blk->block_y][blk->block_x];
}

// Reuses the vectors found for the previous reference and for reference 0, so lower references
// must be searched first. Reference 3 takes 2 and 0; reference 1 takes only 0, once.
void scaled_lower_refs(Slice *s, EpzsState *st, MotionSearchBlock *blk, EpzsPoint *points, int *prednum) {
  const int r = blk->ref_idx, t = blk->block_type;
  if (r > 0) add_nonzero(points, prednum, scale_mv(all_mv_at(s, blk, r - 1, t), st->mv_scale[blk->list][r][r - 1]));
  if (r > 1) add_nonzero(points, prednum, scale_mv(all_mv_at(s, blk, 0, t), st->mv_scale[blk->list][r][0]));
}

}  // namespace

void epzs_block_type_predictors(Slice *currSlice, MotionSearchBlock *blk, EpzsPoint *points, int *prednum) {
  if (currSlice->all_mv == nullptr) return;
  const int t = blk->block_type, r = blk->ref_idx;
  if (t != 1) {
    add_nonzero(points, prednum, all_mv_at(currSlice, blk, r, kParentType[t]));
    // Type 1 is added separately only when it was not already the parent. Type 4 thus gives types
    // 2 and 1, while type 2 gives type 1 once.
    if (kParentType[t] != 1) add_nonzero(points, prednum, all_mv_at(currSlice, blk, r, 1));
  }
  scaled_lower_refs(currSlice, currSlice->p_EPZS, blk, points, prednum);
}

void epzs_block_type_predictors_small(Slice *currSlice, MotionSearchBlock *blk, EpzsPoint *points, int *prednum) {
  if (currSlice->all_mv == nullptr) return;
  const int t = blk->block_type, r = blk->ref_idx;
  add_nonzero(points, prednum, all_mv_at(currSlice, blk, r, kParentType[t]));
  if (currSlice->structure != 0 && r > 0) scaled_lower_refs(currSlice, currSlice->p_EPZS, blk, points, prednum);
  add_nonzero(points, prednum, all_mv_at(currSlice, blk, r, 1));
}

// One row of costs serves both directions: cell[-w] already holds the left block's cost, while
// cell[0] and cell[w] still hold those from above. The block's own cost may be stored only after
// this call.
distblk epzs_stop_criterion(const EpzsState *p_EPZS, const int64_t *cell, const MotionSearchBlock *blk, distblk a) {
  const int t = blk->block_type, w = blk->width / 4;
  const distblk left = blk->neighbours[0].available ? cell[-w] : DISTBLK_MAX;
  const distblk up = blk->neighbours[1].available ? cell[0] : DISTBLK_MAX;
  const distblk ur = blk->neighbours[2].available ? cell[w] : DISTBLK_MAX;
  const distblk m = std::min({left, up, ur});
  // Without neighbours m is DISTBLK_MAX and the upper limit takes over. With a = 0 and minimum,
  // median and maximum thresholds of 32, 64 and 96, a smallest neighbour cost of 80 stays 80, and
  // the result is (9 * 80 + 2 * 64) >> 3 = 106.
  const distblk x = std::min(std::max(m, (distblk)p_EPZS->min_thres[t]), (distblk)p_EPZS->max_thres[t] + a);
  return a + ((9 * std::max((distblk)p_EPZS->med_thres[t] + a, x) + 2 * p_EPZS->med_thres[t]) >> 3);
}

}  // namespace quill::pack
