// The SATD values of the current macroblock's blocks at the vectors already
// measured, and the one-list SATD kernel that reads them.
#include "me_satd_cache.h"

#include <cstring>

#include "global.h"
#include "motion_search.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// The slot of a vector: its quarter-sample phases and the low bit of each
// whole-sample coordinate, so that the points of one refinement do not meet.
inline int slot_of(int vx, int vy) { return (vx & 7) | ((vy & 7) << 3); }

}  // namespace

void init_satd_cache(SatdCache *cache, int refs) {
  cache->refs = refs > 0 ? refs : 0;
  cache->tables.assign((size_t)(2 * cache->refs), SatdCacheTable{});
}

SatdCacheTable *satd_cache_table(SatdCache *cache, const StorablePicture *ref, const MotionSearchBlock *blk) {
  if (cache == nullptr || blk->ref_idx < 0 || blk->ref_idx >= cache->refs || blk->list < 0 || blk->list > 1)
    return nullptr;
  SatdCacheTable &t = cache->tables[(size_t)(blk->list * cache->refs + blk->ref_idx)];
  const void *source = blk->p_Vid->source_plane;
  const int mb_x = blk->sample_x - 4 * blk->block_x, mb_y = blk->sample_y - 4 * blk->block_y;
  if (t.epoch != cache->epoch || t.planes != ref->current_phase_planes || t.source != source || t.mb_x != mb_x ||
      t.mb_y != mb_y) {
    t.epoch = cache->epoch;
    t.planes = ref->current_phase_planes;
    t.source = source;
    t.mb_x = mb_x;
    t.mb_y = mb_y;
    if (++cache->counter == 0) {
      // The stamps wrapped: no old key may match a new stamp.
      for (SatdCacheTable &u : cache->tables) {
        std::memset(u.block4, 0, sizeof(u.block4));
        std::memset(u.block8, 0, sizeof(u.block8));
      }
      cache->counter = 1;
    }
    t.stamp = cache->counter;
  }
  return &t;
}

namespace {

// The sum over the Cols x Rows blocks of N x N samples, row of blocks by row
// of blocks; each block not in the table is measured from its own reference
// line (the margins clamp them apart) and entered. The shape is a constant
// of each form, so that the walk over a block of one or two SATD blocks is
// straight code.
template <int N, int Cols, int Rows>
distblk cached_sum(SatdCacheTable *t, const StorablePicture *ref, const MotionSearchBlock *blk, distblk budget,
                   MotionVector cand) {
  constexpr int per_row = 16 / N, width = N * Cols;
  const SatdRowsFn satd = N == 8 ? blk->p_Vid->distortion_kernels.satd_8x8_rows : blk->p_Vid->distortion_kernels.satd_4x4_rows;
  const int vx = cand.mv_x - blk->qpel_x, vy = cand.mv_y - blk->qpel_y;
  const uint64_t key = (uint64_t)t->stamp << 32 | (uint64_t)(uint16_t)vx << 16 | (uint16_t)vy;
  const int slot = slot_of(vx, vy);
  const int threshold = (int)(budget >> 5);
  const int pitch = ref->padded_width;
  SatdCacheBlock *row = (N == 8 ? t->block8 : t->block4) + (blk->block_y * 4 / N) * per_row + blk->block_x * 4 / N;
  const imgpel *src = blk->source_block[0];
  int sum = 0;
  for (int by = 0; by < Rows; ++by, src += N * width, row += per_row) {
    for (int k = 0; k < Cols; ++k) {
      SatdCacheBlock &b = row[k];
      if (b.key[slot] != key) {
        b.value[slot] = satd(src + N * k, width, luma_ref_line(ref, cand.mv_y + 4 * N * by, cand.mv_x + 4 * N * k), pitch);
        b.key[slot] = key;
      }
      sum += b.value[slot];
    }
    if (sum > threshold) return budget;
  }
  return (distblk)sum << 5;
}

template <int N, int Cols, int Rows>
distblk satd_uni_cached_shaped(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  SatdCacheTable *t = blk->satd_table;
  if (t == nullptr) return me_satd_uni(ref, blk, budget, cand);
  return cached_sum<N, Cols, Rows>(t, ref, blk, budget, cand);
}

// The forms by block shape: [columns][rows] of SATD blocks as log2, 4x4
// blocks (1, 2 or 4 per side) and 8x8 blocks (1 or 2).
constexpr MeUniDistortionFn kShaped4[3][3] = {
    {satd_uni_cached_shaped<4, 1, 1>, satd_uni_cached_shaped<4, 1, 2>, satd_uni_cached_shaped<4, 1, 4>},
    {satd_uni_cached_shaped<4, 2, 1>, satd_uni_cached_shaped<4, 2, 2>, satd_uni_cached_shaped<4, 2, 4>},
    {satd_uni_cached_shaped<4, 4, 1>, satd_uni_cached_shaped<4, 4, 2>, satd_uni_cached_shaped<4, 4, 4>}};
constexpr MeUniDistortionFn kShaped8[2][2] = {
    {satd_uni_cached_shaped<8, 1, 1>, satd_uni_cached_shaped<8, 1, 2>},
    {satd_uni_cached_shaped<8, 2, 1>, satd_uni_cached_shaped<8, 2, 2>}};

int log2_of_count(int count) { return count == 1 ? 0 : count == 2 ? 1 : count == 4 ? 2 : -1; }

}  // namespace

MeUniDistortionFn satd_uni_cached_for_shape(const MotionSearchBlock *blk) {
  const int n = blk->use_satd_8x8 ? 8 : 4;
  if (blk->width % n != 0 || blk->height % n != 0) return nullptr;
  const int c = log2_of_count(blk->width / n), r = log2_of_count(blk->height / n);
  if (c < 0 || r < 0 || (n == 8 && (c > 1 || r > 1))) return nullptr;
  return n == 8 ? kShaped8[c][r] : kShaped4[c][r];
}

distblk me_satd_uni_cached(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand) {
  const MeUniDistortionFn shaped = blk->satd_table != nullptr ? satd_uni_cached_for_shape(blk) : nullptr;
  return shaped != nullptr ? shaped(ref, blk, budget, cand) : me_satd_uni(ref, blk, budget, cand);
}

}  // namespace quill::pack
