// Layouts of the array allocators, their byte counts and their fatal paths.
#include <gtest/gtest.h>

#include <cstdlib>

#include "memalloc.h"

using namespace quill;

namespace {

// The allocators' byte counts include the pointer tables, so the expected values below add one of
// these per table entry.
constexpr int64 kPtr = static_cast<int64>(sizeof(void *));

// The count takes one byte per sample: with 8-byte pointers it is 2 * (3 + 8) = 22. Rows follow
// each other directly, so a[1] starts 3 samples after a[0].
TEST(CoreMemalloc, Plain2DIsOneZeroBlockWithRowsApart) {
  imgpel **a = nullptr;
  EXPECT_EQ(get_mem2Dpel(&a, 2, 3), 2 * (3 + kPtr));
  EXPECT_EQ(a[1] - a[0], 3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(a[r][c], 0);
  free_mem2Dpel(a);
}

TEST(CoreMemalloc, Plain4DLevelsPointIntoOneBlock) {
  int ****a = nullptr;
  const int64 bytes = get_mem4Dint(&a, 2, 3, 4, 5);
  // data + level tables of 2, 6 and 24 entries
  EXPECT_EQ(bytes, 120 * static_cast<int64>(sizeof(int)) + (2 + 6 + 24) * kPtr);
  // The 2 * 3 * 4 * 5 = 120 values are contiguous, so the last is 119 past the first, and one step
  // of the first index skips 3 * 4 * 5 = 60.
  EXPECT_EQ(&a[1][2][3][4] - &a[0][0][0][0], 119);
  EXPECT_EQ(&a[1][0][0][0] - &a[0][0][0][0], 60);
  a[1][2][3][4] = 7;
  EXPECT_EQ(a[0][0][0][0], 0);
  free_mem4Dint(a);

  MotionVector *****mv = nullptr;
  get_mem5Dmv(&mv, 2, 2, 2, 2, 2);
  // Five dimensions of 2 hold 32 vectors, so the last is 31 past the first.
  EXPECT_EQ(&mv[1][1][1][1][1] - &mv[0][0][0][0][0], 31);
  EXPECT_EQ(mv[1][1][1][1][1].mv_x, 0);
  free_mem5Dmv(mv);
}

// The padding is added on both sides: 4 + 2 * 2 = 8 rows and 8 + 2 * 3 = 14 columns. The returned
// pointers are moved past it, so negative indices are valid and the free must get the same padding
// to find the start of the block.
TEST(CoreMemalloc, Padded2DIndexRange) {
  imgpel **a = nullptr;
  EXPECT_EQ(get_mem2DpelWithPad(&a, 4, 8, 2, 3), 8 * (14 + kPtr));
  // rows -2..5 and columns -3..10 lie in one block of 8 x 14 samples
  EXPECT_EQ(&a[5][10] - &a[-2][-3], 8 * 14 - 1);
  for (int r = -2; r < 6; ++r)
    for (int c = -3; c < 11; ++c) {
      // Reading 0 before writing 1 also shows that no two index pairs share a sample.
      EXPECT_EQ(a[r][c], 0);
      a[r][c] = 1;
    }
  free_mem2DpelWithPad(a, 2, 3);

  int **b = nullptr;
  get_mem2DintWithPad(&b, 3, 4, 18, 32);
  // These are opposite corners: rows run from -18 to 3 + 18 - 1 = 20 and columns from -32 to 4 +
  // 32 - 1 = 35.
  b[-18][-32] = b[20][35] = 5;
  free_mem2DintWithPad(b, 18, 32);
}

// A padded plane has 8 * 14 = 112 samples, and the three planes lie back to back, so the last
// sample is 335 past the first.
TEST(CoreMemalloc, Padded3DPlanesEachKeepTheirPadding) {
  imgpel ***a = nullptr;
  get_mem3DpelWithPad(&a, 3, 4, 8, 2, 3);
  const ptrdiff_t plane = (4 + 2 * 2) * (8 + 2 * 3);
  EXPECT_EQ(&a[1][-2][-3] - &a[0][-2][-3], plane);
  EXPECT_EQ(&a[2][5][10] - &a[0][-2][-3], 3 * plane - 1);
  free_mem3DpelWithPad(a, 2, 3);
}

TEST(CoreMemalloc, SeparatePlanesCanBeFreedAlone) {
  imgpel ****a = nullptr;
  get_mem4DpelWithPadSeparately(&a, 1, 3, 4, 8, 2, 3);
  a[0][2][-2][-3] = a[0][2][5][10] = 9;
  // A plane freed (and cleared) by its owner is passed over by the free.
  free_mem2DpelWithPad(a[0][1], 2, 3);
  // Without this null the free below would meet a stale pointer and free the plane a second time.
  a[0][1] = nullptr;
  free_mem4DpelWithPadSeparately(a, 3, 2, 3);

  imgpel *****b = nullptr;
  get_mem5DpelWithPadSeparately(&b, 2, 2, 2, 4, 4, 1, 1);
  b[1][1][1][-1][-1] = b[1][1][1][4][4] = 1;
  // The first number is the count of all planes, 2 * 2 * 2 = 8, just as the four-dimensional free
  // above takes 1 * 3 = 3.
  free_mem5DpelWithPadSeparately(b, 8, 1, 1);
}

// The offset shifts the middle index without adding entries: 60 entries with offset 8 run from -8
// to 51. The free takes the same offset to undo the shift.
TEST(CoreMemalloc, OffsetIndexRanges) {
  double ***a = nullptr;
  const int64 bytes = get_mem3Dodouble(&a, 10, 60, 3, 8);
  EXPECT_EQ(bytes, ((3 * static_cast<int64>(sizeof(double)) + kPtr) * 60 + kPtr) * 10);
  for (int i = 0; i < 10; ++i)
    for (int j = -8; j <= 51; ++j)
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a[i][j][k], 0.0);
        a[i][j][k] = 1.0;
      }
  free_mem3Dodouble(a, 10, 60, 8);

  int ***b = nullptr;
  get_mem3Doint(&b, 2, 5, 3, 2);
  b[1][-2][2] = b[1][2][0] = 4;
  free_mem3Doint(b, 2, 5, 2);

  double **c = nullptr;
  get_mem2Dodouble(&c, 10, 64, 12);
  // With offset 12 the 64 columns run from -12 to 51, 63 apart from end to end, and the next row
  // starts 64 further on.
  EXPECT_EQ(&c[0][51] - &c[0][-12], 63);
  EXPECT_EQ(&c[1][-12] - &c[0][-12], 64);
  free_mem2Dodouble(c, 12);
}

// The field views are 3 + 3 row pointers into the frame and copy no samples: top takes rows 0, 2,
// 4 and bottom rows 1, 3, 5. They are freed before the frame that owns the rows.
TEST(CoreMemalloc, TopBottomFieldViews) {
  imgpel **frame = nullptr;
  get_mem2Dpel(&frame, 6, 4);
  imgpel **top = nullptr, **bot = nullptr;
  EXPECT_EQ(init_top_bot_planes(frame, 6, &top, &bot), 6 * kPtr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(top[i], frame[2 * i]);
    EXPECT_EQ(bot[i], frame[2 * i + 1]);
  }
  free_top_bot_planes(top, bot);
  free_mem2Dpel(frame);
}

using CoreMemallocDeathTest = ::testing::Test;

TEST_F(CoreMemallocDeathTest, FreeingAnAbsentArrayNamesTheRoutine) {
  EXPECT_EXIT(free_mem2Dpel(nullptr), ::testing::ExitedWithCode(100),
              "free_mem2Dpel: trying to free unused memory");
  EXPECT_EXIT(free_mem3Dint(nullptr), ::testing::ExitedWithCode(100),
              "free_mem3Dint: trying to free unused memory");
  EXPECT_EXIT(free_mem4D(nullptr), ::testing::ExitedWithCode(100), "free_mem4D: trying to free unused memory");
  EXPECT_EXIT(free_mem2DpelWithPad(nullptr, 1, 1), ::testing::ExitedWithCode(100),
              "free_mem2DpelWithPad: trying to free unused memory");
  EXPECT_EXIT(free_mem3Dodouble(nullptr, 1, 1, 0), ::testing::ExitedWithCode(100),
              "free_mem3Dodouble: trying to free unused memory");
  // A row table whose data block is gone.
  int **table = static_cast<int **>(std::calloc(2, sizeof(int *)));
  // The table pointer is valid but its first row is null, so the check must look at the data block
  // too. The exit happens in a child process, which leaves this table to be freed here.
  EXPECT_EXIT(free_mem2Dint(table), ::testing::ExitedWithCode(100), "free_mem2Dint: trying to free unused memory");
  std::free(table);
}

// A failed allocation ends the program with code 100 and names the item, so callers get no null
// array back to test for.
TEST_F(CoreMemallocDeathTest, AllocationFailureNamesTheItem) {
  EXPECT_EXIT(alloc_failure_exit("init_img: p_Vid->mb_data"), ::testing::ExitedWithCode(100),
              "Could not allocate memory: init_img: p_Vid->mb_data");
  // A request that cannot be met ends with the allocator's own text.
  imgpel **a = nullptr;
  EXPECT_EXIT(get_mem2Dpel(&a, -1, 4), ::testing::ExitedWithCode(100),
              "Could not allocate memory: get_mem2Dpel: array2D");
  imgpel ****b = nullptr;
  EXPECT_EXIT(get_mem4DpelWithPadSeparately(&b, 1, -2, 4, 4, 0, 0), ::testing::ExitedWithCode(100),
              "Could not allocate memory: get_mem4DpelWithPadSeparately: array4D");
}

}  // namespace
