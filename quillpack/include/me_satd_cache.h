#pragma once
// The SATD values of the current macroblock's 4x4 and 8x8 blocks at the
// vectors already measured, per list and reference index. The partitions of a
// macroblock share their blocks: the 8x8 SATD of a 16x8 candidate is that of
// its two 8x8 blocks, which the 8x16, 8x8 and 16x16 searches also visit at the
// same vectors, and the 4x4 SATD of 8x4, 4x8 and 4x4 likewise. The cached
// kernel sums the stored values and measures only the blocks it has not seen:
// its result is the plain kernel's, budget included (the sum only grows).
#include <cstdint>
#include <vector>

#include "motion_search.h"
#include "types.h"

namespace quill::pack {

struct MotionSearchBlock;
struct StorablePicture;

// Direct-mapped entries of one block of the macroblock: the key is the
// table's stamp and the vector, so a new stamp empties every entry at once.
constexpr int kSatdCacheSlots = 64;
struct SatdCacheBlock {
  uint64_t key[kSatdCacheSlots];
  int32_t value[kSatdCacheSlots];
};

// The entries of one list and reference index, valid for one macroblock
// decision (epoch), one reference plane set, one source plane and one
// macroblock origin; any other use starts it afresh.
struct SatdCacheTable {
  uint32_t epoch = 0, stamp = 0;
  const void *planes = nullptr;
  const void *source = nullptr;
  int mb_x = -1, mb_y = -1;
  SatdCacheBlock block4[16] = {}, block8[4] = {};
};

struct SatdCache {
  uint32_t epoch = 1, counter = 0;
  int refs = 0;  // reference indices per list
  std::vector<SatdCacheTable> tables;  // [list][reference index]
};

// A cache for `refs` reference indices per list.
void init_satd_cache(SatdCache *cache, int refs);
// The macroblock decision that begins: every table starts afresh.
inline void satd_cache_next_macroblock(SatdCache *cache) { ++cache->epoch; }
// The table of the search of `blk` (its list, reference index, position and
// source) against `ref`, started afresh unless it holds this decision's
// values of the same planes, source plane and macroblock; null where the
// reference index has none. A search sets it once, before its kernels run.
SatdCacheTable *satd_cache_table(SatdCache *cache, const StorablePicture *ref, const MotionSearchBlock *blk);
// The unweighted one-list SATD of the block at `cand` (me_satd_uni's
// result), from the search's table where it has one and the block divides
// into its 4x4 or 8x8 blocks.
distblk me_satd_uni_cached(StorablePicture *ref, MotionSearchBlock *blk, distblk budget, MotionVector cand);
// The form of me_satd_uni_cached bound to the shape of `blk` (its width,
// height and SATD block size), with the same results; null where the block
// does not divide into its SATD blocks.
MeUniDistortionFn satd_uni_cached_for_shape(const MotionSearchBlock *blk);

}  // namespace quill::pack
