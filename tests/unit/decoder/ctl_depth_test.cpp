// Depth ranges per view from the active depth parameter set and the
// depth-to-disparity tables built from its disparity scale and offset.
#include <gtest/gtest.h>

#include <cstdlib>

#include "acquisition.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"

using namespace quill;
using namespace quill::play;

namespace {

TEST(CtlDepth, RangesAndTablesFromTheDepthParameterSet) {
  VideoState *vid = static_cast<VideoState *>(std::calloc(1, sizeof(VideoState)));
  SubsetSeqParamSet sub{};
  int ids[3] = {0, 2, 4};
  int one[3] = {1, 1, 1}, none[3] = {0, 0, 0};
  int refs0[1] = {0};
  int *ref_table[3] = {refs0, refs0, refs0};
  sub.Valid = 1;
  sub.num_views_minus1 = 2;
  sub.view_id = ids;
  sub.num_anchor_refs_l0 = sub.num_non_anchor_refs_l0 = one;
  sub.num_anchor_refs_l1 = sub.num_non_anchor_refs_l1 = none;
  sub.anchor_ref_l0 = sub.non_anchor_ref_l0 = sub.anchor_ref_l1 = sub.non_anchor_ref_l1 = ref_table;
  vid->active_subset_sps = &sub;
  for (int i = 0; i < 3; ++i) vid->view_id_list[i] = ids[i];
  vid->z_near[2] = 7.0;
  vid->bitdepth_luma = 8;
  vid->num_depth_values = 256;
  vid->disparity_precision = 0;  // shifts 7 and 8

  DepParamSet dps{};
  dps.num_views_minus1 = 1;
  get_mem_acquisition_info(&dps.acquisition_info);
  AcquisitionInfo *acq = dps.acquisition_info;
  acq->depth_near->rec_value[0] = 10.0;
  acq->depth_far->rec_value[0] = 100.0;
  acq->depth_near->rec_value[1] = 12.0;
  acq->depth_far->rec_value[1] = 120.0;
  acq->disparity_scale[1][0] = 3;
  acq->disparity_offset[1][0] = -1;
  vid->active_dps = &dps;

  EXPECT_TRUE(depth_ranges_stale(vid));
  load_depth_ranges(vid);
  EXPECT_FALSE(depth_ranges_stale(vid));
  EXPECT_DOUBLE_EQ(vid->z_near[0], 10.0);
  EXPECT_DOUBLE_EQ(vid->z_far[1], 120.0);
  EXPECT_DOUBLE_EQ(vid->z_near[2], 7.0);  // view order index 2 is not in the set
  // e = k x 3 + (-1 << 8); table 0 = (e + 64) >> 7, table 1 = (e + 128) >> 8
  EXPECT_EQ(vid->disparity_table[1][0][0][200], (600 - 256 + 64) >> 7);
  EXPECT_EQ(vid->disparity_table[1][0][1][200], (600 - 256 + 128) >> 8);
  EXPECT_EQ(vid->disparity_table[1][0][0][0], (-256 + 64) >> 7);

  StorablePicture p{};
  p.view_id = 2;  // view order index 1, non-anchor: list 0 refers to view 0
  select_disparity_tables(vid, &p);
  EXPECT_EQ(vid->disparity_table_l0, vid->disparity_table[1][0][0]);
  EXPECT_EQ(vid->disparity_table_l1, nullptr);

  free_mem4Dint(vid->disparity_table);
  free_acquisition_info(dps.acquisition_info);
  std::free(vid);
}

}  // namespace
