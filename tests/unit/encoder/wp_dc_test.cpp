// DC-based weighted-prediction estimates on flat pictures of known level and
// the implicit weights from POC distances.
#include <gtest/gtest.h>

#include <vector>

#include "mc_fixture.h"
#include "slice.h"
#include "wp_dc.h"

using namespace mc_test;

namespace {

struct WpBench {
  McLayer layer{YUV420, 32, 24};
  Slice slice;
  std::vector<imgpel> src;
  std::vector<imgpel *> rows;
  StorablePicture *refs[2];
  StorablePicture *list0[2];
  std::vector<int16_t> w = std::vector<int16_t>(6 * 32 * 3), o = std::vector<int16_t>(6 * 32 * 3);
  WpBench(int source_level, int ref0_level, int ref1_level) {
    VideoState *v = layer.vid.get();
    v->bitdepth_luma = v->bitdepth_chroma = 8;
    src.assign(32 * 24, (imgpel)source_level);
    for (int y = 0; y < 24; ++y) rows.push_back(src.data() + 32 * y);
    v->source_planes[0] = rows.data();
    const int levels[2] = {ref0_level, ref1_level};
    for (int k = 0; k < 2; ++k) {
      const int l = levels[k];
      refs[k] = layer.picture([l](int, int) { return (imgpel)l; }, [](int, int, int) { return imgpel(128); }, false);
      list0[k] = refs[k];
    }
    slice.p_Vid = v;
    slice.p_Inp = layer.inp.get();
    slice.listX[0] = list0;
    slice.listXsize[0] = 2;
    slice.wp_weight = reinterpret_cast<int16_t(*)[32][3]>(w.data());
    slice.wp_offset = reinterpret_cast<int16_t(*)[32][3]>(o.data());
  }
  ~WpBench() {
    for (StorablePicture *r : refs) release_storable_picture(layer.vid.get(), r);
  }
};

TEST(WpDc, WeightsAndOffsetsFromTheDcOfKnownPictures) {
  // Source 100 against references 50 and 0 (black).
  WpBench b(100, 50, 0);
  estimate_wp_dc_p(&b.slice, 0);
  EXPECT_EQ(b.slice.luma_log_weight_denom, 5);
  EXPECT_EQ(b.slice.wp_weight[0][0][0], 64);
  EXPECT_EQ(b.slice.wp_offset[0][0][0], 0);
  EXPECT_EQ(b.slice.wp_weight[0][1][0], 32);  // DC 0: the default weight, no division
  EXPECT_EQ(b.slice.wp_weight[0][0][1], 32);  // chroma stays default without ChromaWeightSupport
  estimate_wp_dc_p(&b.slice, 1);
  EXPECT_EQ(b.slice.wp_weight[0][0][0], 32);
  EXPECT_EQ(b.slice.wp_offset[0][0][0], 50);
  EXPECT_EQ(b.slice.wp_offset[0][1][0], 100);
  // Weights clip to 127 and offsets to the 8-bit range.
  WpBench far(255, 1, 250);
  estimate_wp_dc_p(&far.slice, 0);
  EXPECT_EQ(far.slice.wp_weight[0][0][0], 127);
  estimate_wp_dc_p(&far.slice, 1);
  EXPECT_EQ(far.slice.wp_offset[0][0][0], 127);
  EXPECT_EQ(far.slice.wp_offset[0][1][0], 5);
}

TEST(WpDc, ImplicitWeightsFollowPocDistances) {
  WpBench b(100, 100, 100);
  StorablePicture *l1[1] = {b.refs[1]};
  b.slice.listX[1] = l1;
  b.slice.listXsize[0] = 1;
  b.slice.listXsize[1] = 1;
  b.refs[0]->poc = 0;
  b.refs[1]->poc = 4;
  static int16_t implicit[2][32][32][3];
  struct Case {
    int poc, w0, w1;
    bool long_term;
  };
  for (const Case c : {Case{2, 32, 32, false}, Case{1, 48, 16, false}, Case{3, 16, 48, false}, Case{1, 32, 32, true}}) {
    b.slice.current_poc = c.poc;
    b.refs[1]->marked_long_term = c.long_term;
    compute_implicit_weights(&b.slice, implicit);
    EXPECT_EQ(implicit[0][0][0][0], c.w0) << c.poc;
    EXPECT_EQ(implicit[1][0][0][2], c.w1) << c.poc;
  }
}

}  // namespace
