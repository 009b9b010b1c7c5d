// The view-synthesis reference picture of a slice: its record (flag, view,
// time, depth range, left neighbour, the other layer's picture of the view)
// and the neighbouring views chosen among those decoded in the access unit by
// the sign and size of their disparity offsets; made once per view and layer.
#include "acquisition.h"
#include "dpb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

class DpbViewSynthesis : public DpbFixture {
 protected:
  int three_views[3] = {0, 1, 2};
  int counts[3] = {0, 0, 0};
  int *refs[3] = {nullptr, nullptr, nullptr};
  AcquisitionInfo acq{};
  DepParamSet dps{};
  Slice s{};

  void SetUp() override {
    DpbFixture::SetUp();
    subset.Valid = 1;
    subset.num_views_minus1 = 2;
    subset.view_id = three_views;
    subset.num_anchor_refs_l0 = subset.num_anchor_refs_l1 = counts;
    subset.num_non_anchor_refs_l0 = subset.num_non_anchor_refs_l1 = counts;
    subset.anchor_ref_l0 = subset.anchor_ref_l1 = refs;
    subset.non_anchor_ref_l0 = subset.non_anchor_ref_l1 = refs;
    vid->active_subset_sps = &subset;
    // Seen from view 1, view 0 lies left (positive offset) and view 2 right;
    // seen from view 2, view 0 lies left nearer than view 1.
    acq.disparity_offset[1][0] = 5;
    acq.disparity_offset[1][2] = -7;
    acq.disparity_offset[2][0] = 12;
    acq.disparity_offset[2][1] = 20;
    dps.acquisition_info = &acq;
    s.p_Vid = vid;
    s.active_dps = &dps;
    s.frame_num = 3;
    s.ThisPOC = 6;
    set_up_buffer(8, 4);
    for (double &z : vid->z_near) z = 1.5;
  }
  // Views decoded in this access unit (texture and depth).
  void decoded(std::initializer_list<int> views) {
    for (int v : views) {
      store(frame(3, 6, true, v));
      vid->view_decoded[LAYER_TEXTURE][v] = vid->view_decoded[LAYER_DEPTH][v] = 1;
    }
  }
};

}  // namespace

TEST_F(DpbViewSynthesis, NeighboursOnBothSidesAndTheRecord) {
  decoded({0, 2});
  s.view_id = 1;
  ASSERT_EQ(create_view_synthesis_picture(&s), 1);
  StorablePicture *p = vid->vsp_picture[LAYER_TEXTURE][1];
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(is_vsp_picture(p));
  EXPECT_EQ(p->view_id, 1);
  EXPECT_EQ(p->frame_num, 3u);
  EXPECT_EQ(p->poc, 6);
  EXPECT_EQ(p->frame_poc, 6);
  EXPECT_EQ(p->inter_view_flag, 1);
  EXPECT_EQ(p->coded_as_frame, 1);
  EXPECT_EQ(p->z_near, 1.5);
  EXPECT_EQ(p->left_view_id, 0);
  EXPECT_EQ(p->partner, nullptr);  // no depth picture of the view made yet
  ASSERT_NE(vid->vsp_ref_left, nullptr);
  ASSERT_NE(vid->vsp_ref_right, nullptr);
  EXPECT_EQ(vid->vsp_ref_left->view_id, 0);
  EXPECT_EQ(vid->vsp_ref_right->view_id, 2);
  EXPECT_EQ(vid->vsp_marked[LAYER_TEXTURE][1], 1);
  // An ordinary picture is no view-synthesis picture.
  EXPECT_FALSE(is_vsp_picture(vid->vsp_ref_left));
  // The depth slice of the view links the two records; the record is made
  // once per view and layer and reused.
  s.is_depth = 1;
  create_view_synthesis_picture(&s);
  StorablePicture *d = vid->vsp_picture[LAYER_DEPTH][1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->partner, p);
  EXPECT_EQ(d->is_depth, LAYER_DEPTH);
  s.is_depth = 0;
  s.ThisPOC = 8;
  create_view_synthesis_picture(&s);
  EXPECT_EQ(vid->vsp_picture[LAYER_TEXTURE][1], p);
  EXPECT_EQ(p->poc, 8);
  EXPECT_EQ(vid->vsp_ref_left, nullptr);  // no neighbour of that instant
}

TEST_F(DpbViewSynthesis, OneSideOnlyUsesItForBoth) {
  decoded({0});
  s.view_id = 2;
  create_view_synthesis_picture(&s);
  ASSERT_NE(vid->vsp_ref_left, nullptr);
  EXPECT_EQ(vid->vsp_ref_left->view_id, 0);
  EXPECT_EQ(vid->vsp_ref_right, vid->vsp_ref_left);
  EXPECT_EQ(vid->vsp_picture[LAYER_TEXTURE][2]->left_view_id, 0);
  // View 1, decoded later, lies farther left than view 0: view 0 stays.
  decoded({1});
  create_view_synthesis_picture(&s);
  EXPECT_EQ(vid->vsp_ref_left->view_id, 0);
  // A texture slice ignores a neighbour whose depth is not decoded yet.
  vid->view_decoded[LAYER_DEPTH][0] = 0;
  create_view_synthesis_picture(&s);
  EXPECT_EQ(vid->vsp_ref_left->view_id, 1);
}
