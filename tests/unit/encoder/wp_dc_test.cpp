// Weighted-prediction estimates on flat pictures of known level: the DC
// method and its decision, the regional method, the implicit weights from
// POC distances and the fixed offsets of reference duplication.
#include <gtest/gtest.h>

#include <vector>

#include "mc_fixture.h"
#include "seq_structure.h"
#include "slice.h"
#include "wp_dc.h"
#include "wp_estimation.h"
#include "wp_region.h"
#include "wp_tables.h"

using namespace quill;
using namespace quill::pack;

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
    v->PicWidthInMbs = 2;
    v->FrameSizeInMbs = v->PicSizeInMbs = 2;  // 32 x 16 of the 32 x 24 picture in two macroblocks
    layer.inp->SliceArgument = 1;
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
    slice.wbp_weight = reinterpret_cast<int16_t(*)[32][32][3]>(wbp.data());
  }
  std::vector<int16_t> wbp = std::vector<int16_t>(6 * 32 * 32 * 3);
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

TEST(WpDc, DecisionCountsSmallOffsetsOnlyWhenTheSliceTypeTrialIsOn) {
  // Offsets of 2 (source 100, reference 98) and 3 (reference 97).
  struct Case {
    int ref_level, rdp_b_test, expected;
  };
  for (const Case c : {Case{98, 0, 1}, Case{98, 1, 0}, Case{97, 1, 1}, Case{100, 0, 0}}) {
    WpBench b(100, c.ref_level, c.ref_level);
    b.layer.inp->RDPSliceBTest = c.rdp_b_test;
    EXPECT_EQ(test_wp_dc_p(&b.slice, 1), c.expected) << c.ref_level << " " << c.rdp_b_test;
  }
  WpBench brighter(100, 50, 50);
  EXPECT_EQ(test_wp_dc_p(&brighter.slice, 0), 1);  // weight 64
  EXPECT_EQ(brighter.slice.wp_weight[0][0][0], 0);  // the slice's own tables stay untouched
}

TEST(WpRegion, FlatReferenceKeepsTheDefaultWeightAndMatchesTheMeans) {
  // A flat reference has no deviation: weight 32 and the difference of the
  // means as offset, where the DC method would scale by 2.
  WpBench b(100, 50, 80);
  WpListTables t;
  region_wp_estimate(&b.slice, 0, 0, 2, t);
  EXPECT_EQ(t.weight[0][0][0], 32);
  EXPECT_EQ(t.offset[0][0][0], 50);
  EXPECT_EQ(t.offset[0][1][0], 20);
  region_wp_estimate(&b.slice, 1, 1, 2, t);  // the second region alone, offsets mode
  EXPECT_EQ(t.offset[0][0][0], 50);
  EXPECT_EQ(t.weight[0][0][0], 32);
}

TEST(WpRegion, BiPredictiveWeightsReproduceTheSourceDc) {
  // Source 100 between references 80 (list 0) and 120 (list 1): 32/32; at
  // 90 the nearer list-0 reference weighs three times more (48/16); outside
  // the interval the default pair.
  struct Case {
    int source, w0, w1;
  };
  for (const Case c : {Case{100, 32, 32}, Case{90, 48, 16}, Case{130, 32, 32}}) {
    WpBench b(c.source, 80, 120);
    StorablePicture *l1[1] = {b.refs[1]};
    b.slice.listX[1] = l1;
    b.slice.listXsize[0] = 1;
    b.slice.listXsize[1] = 1;
    WpListTables t;
    region_bipred_weights(&b.slice, 0, 2, t);
    EXPECT_EQ(t.weight[0][0][0], c.w0) << c.source;
    EXPECT_EQ(t.weight[1][0][0], c.w1) << c.source;
  }
}

TEST(WpDuplication, FixedOffsetsOfThePassModes) {
  WpBench b(100, 90, 90);
  b.layer.inp->WPMCPrecision = 2;
  wpxInitWPXObject(b.layer.vid.get());
  wpxResetWPXObject(b.layer.vid.get(), b.layer.inp.get());
  // Pass 0 is plain weighting: every reference is estimated.
  EXPECT_EQ(wpxAdaptRefWeights(&b.slice, 0, 1), 1);
  struct Case {
    int pass, slice_type, list, ref, offset;
  };
  for (const Case c : {Case{1, P_SLICE, 0, 0, 0}, Case{1, P_SLICE, 0, 1, -1}, Case{2, P_SLICE, 0, 0, -1},
                       Case{1, B_SLICE, 1, 1, -2}, Case{2, B_SLICE, 1, 0, -2}}) {
    b.slice.slice_type = c.slice_type;
    b.slice.listXsize[1] = 2;
    b.slice.listX[1] = b.list0;
    wpx_select_pass(b.layer.vid.get(), c.pass, false);
    EXPECT_EQ(wpxAdaptRefWeights(&b.slice, c.list, c.ref), 0);
    EXPECT_EQ(b.slice.wp_offset[c.list][c.ref][0], c.offset) << c.pass << " " << c.list << " " << c.ref;
    EXPECT_EQ(b.slice.wp_offset[c.list][c.ref][1], 0);
    EXPECT_EQ(b.slice.wp_weight[c.list][c.ref][0], 32);
  }
  // An accepted test makes the pass plain weighting.
  wpx_select_pass(b.layer.vid.get(), 1, true);
  EXPECT_EQ(wpxAdaptRefWeights(&b.slice, 0, 1), 1);
  wpxFreeWPXObject(b.layer.vid.get());
}

}  // namespace
