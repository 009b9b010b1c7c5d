// Slice-group maps and the walk to the next macroblock of a group.
#include <gtest/gtest.h>

#include <vector>

#include "fmo_map.h"
#include "decoder_records.h"
#include "parset_read.h"

using namespace quill;
using namespace quill::play;

namespace {

struct Maps {
  VideoState vid{};
  SeqParamSet sps{};
  PicParamSet pps{};
  Slice slice{};
  Maps(int w, int h, int groups, int type) {
    sps.pic_width_in_mbs_minus1 = w - 1;
    sps.pic_height_in_map_units_minus1 = h - 1;
    sps.frame_mbs_only_flag = 1;
    pps.num_slice_groups_minus1 = groups - 1;
    pps.slice_group_map_type = type;
    vid.active_sps = &sps;
    vid.active_pps = &pps;
    vid.PicSizeInMbs = static_cast<unsigned>(w * h);
  }
  ~Maps() { free_slice_groups(&vid); }
  std::vector<int> units() {
    init_slice_groups(&vid, &slice);
    int n = (sps.pic_width_in_mbs_minus1 + 1) * (sps.pic_height_in_map_units_minus1 + 1);
    return std::vector<int>(vid.MapUnitToSliceGroupMap, vid.MapUnitToSliceGroupMap + n);
  }
};

TEST(SyntaxSliceGroups, MapTypes) {
  {
    Maps m(4, 2, 2, 1);  // dispersed
    EXPECT_EQ(m.units(), (std::vector<int>{0, 1, 0, 1, 1, 0, 1, 0}));
  }
  {
    Maps m(4, 2, 2, 0);  // interleaved runs of 3 and 2
    m.pps.run_length_minus1[0] = 2;
    m.pps.run_length_minus1[1] = 1;
    EXPECT_EQ(m.units(), (std::vector<int>{0, 0, 0, 1, 1, 0, 0, 0}));
  }
  {
    Maps m(4, 3, 2, 2);  // foreground rectangle (1,0)-(2,1) and the left-over group
    m.pps.top_left[0] = 1;
    m.pps.bottom_right[0] = 6;
    EXPECT_EQ(m.units(), (std::vector<int>{1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
  }
  {
    Maps m(3, 3, 2, 3);  // box-out from the centre, clockwise, 1 unit
    m.pps.slice_group_change_rate_minus1 = 0;
    m.slice.slice_group_change_cycle = 1;
    EXPECT_EQ(m.units(), (std::vector<int>{1, 1, 1, 1, 0, 1, 1, 1, 1}));
    m.slice.slice_group_change_cycle = 3;  // the spiral goes on to the left, then up
    EXPECT_EQ(m.units(), (std::vector<int>{0, 1, 1, 0, 0, 1, 1, 1, 1}));
  }
  {
    Maps m(4, 3, 2, 4);  // raster scan: 6 units in group 0
    m.pps.slice_group_change_rate_minus1 = 1;
    m.slice.slice_group_change_cycle = 3;
    EXPECT_EQ(m.units(), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    m.pps.slice_group_change_direction_flag = 1;
    EXPECT_EQ(m.units(), (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  }
  {
    Maps m(3, 2, 2, 5);  // wipe: counted column by column
    m.slice.slice_group_change_cycle = 3;
    EXPECT_EQ(m.units(), (std::vector<int>{0, 0, 1, 0, 1, 1}));
  }
  {
    Maps m(2, 2, 3, 6);  // explicit
    byte ids[4] = {2, 0, 1, 2};
    m.pps.pic_size_in_map_units_minus1 = 3;
    m.pps.slice_group_id = ids;
    EXPECT_EQ(m.units(), (std::vector<int>{2, 0, 1, 2}));
    m.pps.slice_group_id = nullptr;
  }
}

TEST(SyntaxSliceGroups, MacroblocksOfFieldsAndFrames) {
  Maps m(2, 2, 2, 4);  // map units: 0 0 / 1 1 with change cycle 2
  m.sps.frame_mbs_only_flag = 0;
  m.slice.slice_group_change_cycle = 2;
  // A frame without MBAFF: macroblock rows 2k and 2k + 1 share map unit row k.
  m.vid.PicSizeInMbs = 8;
  m.units();
  EXPECT_EQ(std::vector<int>(m.vid.MbToSliceGroupMap, m.vid.MbToSliceGroupMap + 8),
            (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
  // A field picture maps macroblock i to map unit i.
  m.slice.field_pic_flag = 1;
  m.vid.PicSizeInMbs = 4;
  m.units();
  EXPECT_EQ(std::vector<int>(m.vid.MbToSliceGroupMap, m.vid.MbToSliceGroupMap + 4), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(next_mb_in_slice_group(&m.vid, 0), 1);
  EXPECT_EQ(next_mb_in_slice_group(&m.vid, 1), -1);
  EXPECT_EQ(next_mb_in_slice_group(&m.vid, 3), -1);
}

TEST(SyntaxSliceGroupsDeathTest, BadMaps) {
  auto rectangle = [] {
    Maps m(4, 3, 2, 2);
    m.pps.top_left[0] = 2;
    m.pps.bottom_right[0] = 13;  // past the 12 map units
    m.units();
  };
  EXPECT_EXIT(rectangle(), testing::ExitedWithCode(244), "outside the picture");
  auto explicit_size = [] {
    Maps m(2, 2, 2, 6);
    m.pps.pic_size_in_map_units_minus1 = 2;
    m.units();
  };
  EXPECT_EXIT(explicit_size(), testing::ExitedWithCode(244), "wrong pps->pic_size_in_map_units_minus1");
  auto type7 = [] {
    Maps m(2, 2, 2, 7);
    m.units();
  };
  EXPECT_EXIT(type7(), testing::ExitedWithCode(255), "");
}

}  // namespace
