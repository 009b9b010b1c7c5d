// Restricted references: which reference samples a partition's motion reaches
// (the interpolation support of each sub-sample position, clipped into the
// picture), and how the refresh ages move after each reference picture.
#include <gtest/gtest.h>

#include <vector>

#include "mb_fixture.h"
#include "md_restrict_refs.h"

using namespace quill;
using namespace quill::pack;

namespace {

// A 32x32 picture (2x2 macroblocks) whose samples are all 5 pictures old
// but one, at (fresh_y, fresh_x), refreshed in the last picture (age 1);
// macroblock 0 with the same list-0 vector of reference `ref` on all 16
// 4x4 blocks of mode 1.
struct AgeFixture {
  MbLayer l{2, 2};
  std::vector<byte> ages = std::vector<byte>(32 * 32, 5);
  std::vector<byte *> age_rows;
  Slice slice{};
  MotionVector mv[4][4] = {};
  MotionVector *mv_rows[4];
  MotionVector **modes[8] = {};
  MotionVector ***refs[2] = {};
  MotionVector ****lists[1];

  AgeFixture() {
    for (int y = 0; y < 32; ++y) age_rows.push_back(&ages[32 * y]);
    l.vid.refresh_age_map = age_rows.data();
    l.one_slice();
    for (int r = 0; r < 4; ++r) mv_rows[r] = mv[r];
    modes[1] = mv_rows;
    refs[0] = refs[1] = modes;
    lists[0] = refs;
    slice.all_mv = lists;
    l.mbs[0].p_Slice = &slice;
  }
  ~AgeFixture() { l.vid.refresh_age_map = nullptr; }
  bool reliable(int fresh_y, int fresh_x, int mv_x, int mv_y, int ref) {
    ages.assign(ages.size(), 5);
    ages[32 * fresh_y + fresh_x] = 1;
    for (auto &row : mv)
      for (MotionVector &v : row) v = MotionVector{static_cast<int16_t>(mv_x), static_cast<int16_t>(mv_y)};
    return ref_area_is_reliable(&l.mbs[0], 0, 0, ref, 1);
  }
};

TEST(RestrictedRefs, ReachOfEachSubSamplePosition) {
  struct Case {
    const char *name;
    int fresh_y, fresh_x, mv_x, mv_y, ref;
    bool reliable;
  };
  // The block covers rows and columns 0..15 plus the vector.
  const Case cases[] = {
      {"integer vector inside", 20, 8, 0, 0, 1, true},
      {"integer vector onto the sample", 20, 8, 0, 4 * 5, 1, false},
      {"reference 0 reaches a sample refreshed in the last picture", 20, 8, 0, 4 * 5, 0, true},
      {"vertical half sample: rows up to 17 + 3", 20, 8, 0, 4 * 2 + 2, 1, false},
      {"vertical half sample: rows up to 16 + 3", 20, 8, 0, 4 * 1 + 2, 1, true},
      {"horizontal quarter sample: columns up to 15 + 3", 8, 18, 1, 0, 1, false},
      {"horizontal support stays in its rows", 18, 18, 1, 0, 1, true},
      {"diagonal quarter (1, 3): no 6x6 corner", 18, 18, 1, 3, 1, true},
      {"diagonal quarter (1, 3): the row below", 16, 10, 1, 3, 1, false},
      {"centre half sample (2, 3): the 6x6 square", 18, 18, 2, 3, 1, false},
      {"far outside the picture: clipped to column 0", 5, 0, -4 * 100, 0, 1, false},
  };
  for (const Case &c : cases) {
    AgeFixture f;
    EXPECT_EQ(f.reliable(c.fresh_y, c.fresh_x, c.mv_x, c.mv_y, c.ref), c.reliable) << c.name;
  }
}

TEST(RestrictedRefs, AgesAfterEachReferencePicture) {
  MbLayer l(2, 1);
  std::vector<byte> ages(32 * 16, 0), marks(4 * 2, 0);
  std::vector<byte *> age_rows, mark_rows;
  for (int y = 0; y < 16; ++y) age_rows.push_back(&ages[32 * y]);
  for (int y = 0; y < 2; ++y) mark_rows.push_back(&marks[4 * y]);
  l.vid.refresh_age_map = age_rows.data();
  l.vid.intra_refresh_map = mark_rows.data();
  l.inp->NumberReferenceFrames = 2;
  l.one_slice();
  l.vid.type = I_SLICE;
  update_refresh_age_map(&l.vid, l.inp.get());
  EXPECT_EQ(ages[0], 1);
  EXPECT_EQ(ages[32 * 15 + 31], 1);
  // The second macroblock is refreshed in each of three P pictures.
  l.vid.type = P_SLICE;
  Slice slice{};
  slice.slice_type = P_SLICE;
  l.mbs[1].p_Slice = &slice;
  l.mbs[1].block_col = 4;
  for (int picture = 0; picture < 3; ++picture) {
    update_intra_refresh_flags(&l.mbs[1], true);
    update_refresh_age_map(&l.vid, l.inp.get());
  }
  EXPECT_EQ(ages[0], 3) << "ages stop at NumberReferenceFrames + 1";
  EXPECT_EQ(ages[32 * 15 + 15], 3);
  EXPECT_EQ(ages[16], 1);
  EXPECT_EQ(ages[32 * 15 + 31], 1);
  update_intra_refresh_flags(&l.mbs[1], false);
  update_refresh_age_map(&l.vid, l.inp.get());
  EXPECT_EQ(ages[16], 2);
  l.vid.refresh_age_map = l.vid.intra_refresh_map = nullptr;
}

}  // namespace
