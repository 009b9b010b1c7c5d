// The cached one-list SATD gives the plain kernel's result in every sequence
// of searches of a macroblock: the partitions share their 4x4 and 8x8 blocks,
// and a table never answers for another reference, source or macroblock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mc_fixture.h"
#include "me_satd_cache.h"
#include "motion_search.h"
#include "slice.h"

using namespace quill;
using namespace quill::pack;
using namespace mc_test;

namespace {

// A layer of 48x32 samples with a motion-search state whose cache has two
// reference indices, and a 16x16 source macroblock at (16, 16).
struct CacheBench {
  McLayer layer{YUV420, 48, 32};
  MotionSearchState me;
  SatdCache cache;
  Slice slice;
  std::vector<imgpel> source = std::vector<imgpel>(48 * 32);
  std::vector<imgpel *> source_rows = std::vector<imgpel *>(32);
  CacheBench() {
    init_satd_cache(&cache, 2);
    me.satd_cache = &cache;
    layer.vid->p_ME = &me;
    for (int y = 0; y < 32; ++y) {
      source_rows[y] = source.data() + 48 * y;
      for (int x = 0; x < 48; ++x) source_rows[y][x] = pattern_sample(3, x, y);
    }
    layer.vid->source_plane = source_rows.data();
  }
  ~CacheBench() { layer.vid->p_ME = nullptr; }
  // The search block of a partition at 4x4 position (bx, by) of the macroblock.
  MotionSearchBlock block(int w, int h, int bx, int by, int ref_idx, bool satd8) {
    MotionSearchBlock blk;
    blk.p_Vid = layer.vid.get();
    blk.p_Slice = &slice;
    blk.width = static_cast<int16_t>(w);
    blk.height = static_cast<int16_t>(h);
    blk.block_x = static_cast<int16_t>(bx);
    blk.block_y = static_cast<int16_t>(by);
    blk.sample_x = static_cast<int16_t>(16 + 4 * bx);
    blk.sample_y = static_cast<int16_t>(16 + 4 * by);
    blk.qpel_x = static_cast<int16_t>(4 * blk.sample_x);
    blk.qpel_y = static_cast<int16_t>(4 * blk.sample_y);
    blk.ref_idx = static_cast<int8_t>(ref_idx);
    blk.use_satd_8x8 = satd8;
    blk.source_block[0] = blk.source_storage[0];
    load_source_block(layer.vid.get(), &blk);
    return blk;
  }
};

struct Partition {
  int w, h, bx, by;
};
// Every partition of the macroblock, larger first as the decision searches them.
constexpr Partition kPartitions[] = {{16, 16, 0, 0}, {16, 8, 0, 0}, {16, 8, 0, 2}, {8, 16, 0, 0}, {8, 16, 2, 0},
                                     {8, 8, 0, 0},   {8, 8, 2, 0},  {8, 8, 0, 2},  {8, 8, 2, 2},  {8, 4, 2, 0},
                                     {8, 4, 2, 1},   {4, 8, 0, 2},  {4, 8, 1, 2},  {4, 4, 2, 2},  {4, 4, 3, 3}};

TEST(MeSatdCache, EverySequenceOfPartitionSearchesGivesThePlainKernelsResult) {
  CacheBench b;
  StorablePicture *refs[2] = {b.layer.pattern_picture(77), b.layer.pattern_picture(78)};
  // Vectors near each other (as a refinement visits them), one far outside
  // the picture (the margins clamp the blocks apart) and one that meets a
  // nearer vector's slot.
  const MotionVector vectors[] = {{0, 0}, {1, 0}, {-1, 2}, {3, 3}, {-4, 1}, {-900, 700}, {8, 0}, {0, 0}};
  for (const int satd8 : {0, 1})
    for (int pass = 0; pass < 2; ++pass) {
      satd_cache_next_macroblock(&b.cache);
      for (const Partition &p : kPartitions) {
        if (satd8 && (p.w < 8 || p.h < 8)) continue;
        for (int r = 0; r < 2; ++r)
          for (const MotionVector v : vectors) {
            MotionSearchBlock blk = b.block(p.w, p.h, p.bx, p.by, r, satd8);
            blk.satd_table = satd_cache_table(&b.cache, refs[r], &blk);
            ASSERT_NE(blk.satd_table, nullptr);
            const MotionVector cand{static_cast<int16_t>(blk.qpel_x + v.mv_x), static_cast<int16_t>(blk.qpel_y + v.mv_y)};
            const distblk want = me_satd_uni(refs[r], &blk, DISTBLK_MAX, cand);
            const std::string at = std::to_string(p.w) + "x" + std::to_string(p.h) + " at " + std::to_string(p.bx) + "," +
                                   std::to_string(p.by) + " ref " + std::to_string(r) + " vector " +
                                   std::to_string(v.mv_x) + "," + std::to_string(v.mv_y);
            ASSERT_EQ(me_satd_uni_cached(refs[r], &blk, DISTBLK_MAX, cand), want) << at;
            // A budget that stops the sum part way is returned as it is.
            const distblk budget = (want >> 6) << 5;
            ASSERT_EQ(me_satd_uni_cached(refs[r], &blk, budget, cand), me_satd_uni(refs[r], &blk, budget, cand)) << at;
          }
      }
    }
  for (StorablePicture *p : refs) release_storable_picture(b.layer.vid.get(), p);
}

// A table answers only for the reference planes, source plane, macroblock and
// decision it was filled in: another picture at the same index, another
// macroblock, another source plane, and the same planes rewritten for the next
// macroblock decision are all measured afresh; a reference index beyond the
// cache's has no table.
TEST(MeSatdCache, ATableNeverAnswersForAnotherReferenceSourceOrDecision) {
  CacheBench b;
  StorablePicture *first = b.layer.pattern_picture(77), *second = b.layer.pattern_picture(91);
  MotionSearchBlock blk = b.block(8, 8, 0, 0, 0, false);
  const MotionVector cand{static_cast<int16_t>(blk.qpel_x + 2), static_cast<int16_t>(blk.qpel_y - 1)};
  // Each search takes its table before its kernels run.
  auto same_as_plain = [&](StorablePicture *ref, MotionSearchBlock &k, const char *what) {
    k.satd_table = satd_cache_table(&b.cache, ref, &k);
    EXPECT_EQ(me_satd_uni_cached(ref, &k, DISTBLK_MAX, cand), me_satd_uni(ref, &k, DISTBLK_MAX, cand)) << what;
  };
  same_as_plain(first, blk, "first reference");
  same_as_plain(second, blk, "another picture at the same reference index");
  // The next macroblock to the right, its vector the same.
  MotionSearchBlock next = b.block(8, 8, 0, 0, 0, false);
  next.sample_x = static_cast<int16_t>(next.sample_x + 16);
  next.qpel_x = static_cast<int16_t>(4 * next.sample_x);
  load_source_block(b.layer.vid.get(), &next);
  const MotionVector moved{static_cast<int16_t>(next.qpel_x + 2), static_cast<int16_t>(next.qpel_y - 1)};
  next.satd_table = satd_cache_table(&b.cache, second, &next);
  EXPECT_EQ(me_satd_uni_cached(second, &next, DISTBLK_MAX, moved), me_satd_uni(second, &next, DISTBLK_MAX, moved));
  // Another source plane (a separately coded colour plane) at the same place.
  std::vector<imgpel> other(48 * 32, 9);
  std::vector<imgpel *> other_rows(32);
  for (int y = 0; y < 32; ++y) other_rows[y] = other.data() + 48 * y;
  imgpel **saved = b.layer.vid->source_plane;
  b.layer.vid->source_plane = other_rows.data();
  MotionSearchBlock flat = b.block(8, 8, 0, 0, 0, false);
  same_as_plain(second, flat, "another source plane");
  b.layer.vid->source_plane = saved;
  // The same planes with new samples in the next decision.
  same_as_plain(second, blk, "before the rewrite");
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) second->luma_plane[y][x] = pattern_sample(5, x, y);
  second->subpel_ready = 0;
  make_subpel_planes(b.layer.vid.get(), second);
  satd_cache_next_macroblock(&b.cache);
  same_as_plain(second, blk, "rewritten planes in the next decision");
  MotionSearchBlock beyond = b.block(8, 8, 0, 0, 2, false);
  EXPECT_EQ(satd_cache_table(&b.cache, second, &beyond), nullptr);
  release_storable_picture(b.layer.vid.get(), first);
  release_storable_picture(b.layer.vid.get(), second);
}

}  // namespace
