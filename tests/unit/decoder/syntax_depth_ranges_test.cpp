// Depth ranges and disparity parameters, coded directly and predicted from
// reference sets.
#include <gtest/gtest.h>

#include <cmath>

#include "acquisition.h"
#include "bit_reader.h"
#include "depth_ranges.h"
#include "syntax_bits.h"

using namespace quill;
using namespace quill::play;

using syntax_test::BitWriter;
using syntax_test::TestStream;

namespace {

// Owns one acquisition record for the length of a test. With the default direction of 2 the tests
// code values directly; with 0 or 1 they are predicted from reference records, pred_weight0 being
// reference 0's share out of 64.
struct Info {
  AcquisitionInfo *a = nullptr;
  explicit Info(int views, int direction = 2, int weight = 64) {
    get_mem_acquisition_info(&a);
    init_acquisition_info(a);
    a->num_views = views;
    a->pred_direction = direction;
    a->pred_weight0 = weight;
  }
  ~Info() { free_acquisition_info(a); }
  // The destructor frees the record, so a copy would free it twice.
  Info(const Info &) = delete;
  Info &operator=(const Info &) = delete;
};

TEST(SyntaxDepthRanges, SingleViewReadsNoEqualFlag) {
  Info i(1);
  BitWriter w;
  // The 5-bit field holds the mantissa length minus one, and the exponent has a bias of 31: 32
  // gives 2^1, and mantissa 8 of 16 gives 1.5. The sign bit makes it -3.0.
  w.u(5, 3).flag(1).u(7, 32).u(4, 8);  // mantissa length 4, -1.5 * 2^1
  TestStream s(w.bits);
  ASSERT_EQ(read_acquisition_element(i.a->depth_near, i.a, i.a->depth_near, i.a->depth_near, &s.bs), 1);
  // The position must match the 17 bits written; a reader that expected the equal flag for one
  // view would be off by a bit.
  EXPECT_EQ(s.bs.bit_offset, static_cast<int>(w.bits.size()));
  EXPECT_DOUBLE_EQ(i.a->depth_near->rec_value[0], -3.0);
}

TEST(SyntaxDepthRanges, EqualElementGivesEveryViewTheValue) {
  Info i(3);
  BitWriter w;
  // The leading 1 is the equal flag, sent because there are several views. Length 2, exponent 31
  // (2^0) and mantissa 1 of 4 give 1 + 1/4.
  w.flag(1).u(5, 1).flag(0).u(7, 31).u(2, 1);  // 1.25
  TestStream s(w.bits);
  ASSERT_EQ(read_acquisition_element(i.a->depth_far, i.a, i.a->depth_far, i.a->depth_far, &s.bs), 1);
  EXPECT_EQ(s.bs.bit_offset, static_cast<int>(w.bits.size()));
  for (int v = 0; v < 3; ++v) EXPECT_DOUBLE_EQ(i.a->depth_far->rec_value[v], 1.25) << v;
}

TEST(SyntaxDepthRanges, PredictedMantissas) {
  // Reference 1 gets only a mantissa because that is the only part blended from both references;
  // sign and exponent are taken from reference 0. Its exponent of 33 stands for 2^2.
  Info ref0(1), ref1(1);
  ref0.a->depth_near->sign[0] = 1;
  ref0.a->depth_near->exponent[0] = 33;
  ref0.a->depth_near->mantissa[0] = 100;
  ref0.a->depth_near->mantissa_length = 8;
  ref1.a->depth_near->mantissa[0] = 51;
  {
    // Skipped with weight 64: reference 0's sign, exponent and mantissa.
    Info i(1, 1, 64);
    // The single bit is the skip flag: nothing else is coded for the view.
    TestStream s("1");
    ASSERT_EQ(read_acquisition_element(i.a->depth_near, i.a, ref0.a->depth_near, ref1.a->depth_near, &s.bs), 1);
    EXPECT_EQ(i.a->depth_near->sign[0], 1);
    EXPECT_EQ(i.a->depth_near->exponent[0], 33);
    EXPECT_EQ(i.a->depth_near->mantissa[0], 100);
    EXPECT_DOUBLE_EQ(i.a->depth_near->rec_value[0], -4.0 * (1.0 + 100.0 / 256.0));
  }
  {
    // Weight 32: (32 * 100 + 32 * 51 + 32) >> 6 = 76, plus a difference of 0.
    Info i(1, 0, 32);
    BitWriter w;
    w.flag(0).flag(0).flag(1).se(0);  // not skipped, sign 0, exponent skipped, mantissa_diff 0
    TestStream s(w.bits);
    ASSERT_EQ(read_acquisition_element(i.a->depth_near, i.a, ref0.a->depth_near, ref1.a->depth_near, &s.bs), 1);
    // The mantissa is blended, the skipped exponent comes from reference 0, and the sign is the
    // coded 0 although reference 0 has 1.
    EXPECT_EQ(i.a->depth_near->mantissa[0], 76);
    EXPECT_EQ(i.a->depth_near->exponent[0], 33);
    EXPECT_EQ(i.a->depth_near->sign[0], 0);
  }
}

TEST(SyntaxDepthRanges, DamagedElementsAreRefused) {
  Info many(17);
  TestStream s("1111111111111111");
  EXPECT_EQ(read_acquisition_element(many.a->depth_near, many.a, many.a->depth_near, many.a->depth_near, &s.bs), 0);
  Info reserved(1);
  BitWriter w;
  // A mantissa length of 1 makes the element complete at 14 bits, so it is refused for its
  // exponent and not for missing data.
  w.u(5, 0).flag(0).u(7, 127).u(1, 0);  // the top exponent is reserved
  TestStream r(w.bits);
  EXPECT_EQ(read_acquisition_element(reserved.a->depth_near, reserved.a, reserved.a->depth_near,
                                     reserved.a->depth_near, &r.bs),
            0);
}

TEST(SyntaxDepthRanges, AbsentRangeIsCopiedFromTheFallback) {
  Info fallback(2), i(2);
  fallback.a->depth_far->update_flag = 1;
  // No sign, exponent or mantissa is set to match 77, so the value can only arrive by copying
  // rec_value itself, not by computing it again.
  fallback.a->depth_far->rec_value[1] = 77.0;
  BitWriter w;
  w.flag(0).flag(0);  // neither range present
  TestStream s(w.bits);
  ASSERT_EQ(read_depth_ranges(i.a, fallback.a, i.a, i.a, &s.bs), 1);
  EXPECT_EQ(i.a->depth_far->update_flag, 1);
  EXPECT_DOUBLE_EQ(i.a->depth_far->rec_value[1], 77.0);
}

TEST(SyntaxDepthRanges, DisparityParameters) {
  Info i(2);
  BitWriter w;
  // The second scale and offset are coded as sums with the first ones: 12 - 5 gives scale 7, and 4
  // - (-2) gives offset 6.
  w.se(5).se(-2).se(12).se(4);
  TestStream s(w.bits);
  ASSERT_EQ(read_disparity_parameters(i.a, i.a, i.a, &s.bs), 1);
  EXPECT_EQ(i.a->disparity_scale[0][1], 5);
  EXPECT_EQ(i.a->disparity_offset[0][1], -2);
  EXPECT_EQ(i.a->disparity_scale[1][0], 7);
  EXPECT_EQ(i.a->disparity_offset[1][0], 6);
  // Predicted with weight 64 from a reference holding those values: zero differences reproduce them.
  Info p(2, 1, 64);
  BitWriter z;
  z.se(0).se(0).se(0).se(0);
  TestStream t(z.bits);
  // Weight 64 leaves reference 1 a share of 0, so the record can be passed as its own second
  // reference. The differences are added to the values of i, and zeros keep them unchanged.
  ASSERT_EQ(read_disparity_parameters(p.a, i.a, p.a, &t.bs), 1);
  EXPECT_EQ(p.a->disparity_scale[0][1], 5);
  EXPECT_EQ(p.a->disparity_scale[1][0], 7);
  EXPECT_EQ(p.a->disparity_offset[1][0], 6);
}

}  // namespace
