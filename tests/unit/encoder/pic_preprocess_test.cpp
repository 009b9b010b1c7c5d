// Pre-processing of a layer's source picture: the joint view filter of the
// depth views and the 3:2 pulldown merge of a second field's source.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "global.h"
#include "memalloc.h"
#include "source_input.h"

using namespace quill;
using namespace quill::pack;

namespace {

constexpr int W = 8, H = 4;

struct TestPlane {
  ImageBuffer img;
  explicit TestPlane(imgpel fill) {
    img.format.yuv_format = YUV400;
    img.format.width[0] = W;
    img.format.height[0] = H;
    get_mem2Dpel(&img.frm_data[0], H, W);
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) img.frm_data[0][i][j] = fill;
  }
  ~TestPlane() { free_mem2Dpel(img.frm_data[0]); }
  imgpel at(int i, int j) const { return img.frm_data[0][i][j]; }
};

// A depth layer of two views, 8x4 luma only.
struct DepthLayer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  TestPlane read{100}, source{0}, view1{104}, second{7};
  DepthLayer() {
    VideoState *v = vid.get();
    v->p_Inp = inp.get();
    v->is_depth = 1;
    v->width = W;
    v->height = H;
    inp->NumberOfViews = 2;
    inp->ViewCodingOrder[0] = 0;
    inp->ViewCodingOrder[1] = 1;
    inp->ProcessInput = 1;
    inp->PreJVFMode = 1;
    inp->ThresholdForPreJVF = 7;
    for (int k = 0; k < 2; ++k) v->coded_z_near[k] = 1.0, v->coded_z_far[k] = 4.0;
    v->read_picture = read.img;
    v->source_picture = source.img;
    v->view_pictures[1] = view1.img;
    v->second_field_read = second.img;
  }
  imgpel source_at(int i, int j) const { return vid->source_picture.frm_data[0][i][j]; }
};

}  // namespace

TEST(PicPreprocess, FirstDepthViewFiltersEveryViewAndLaterViewsTakeTheirCopy) {
  DepthLayer l;
  l.vid->current_view_id = 0;
  process_input_picture(l.vid.get(), l.inp.get());
  // 100 and 104 agree within the threshold: both move to one value between
  // them, except column 0, which receives nothing from the other view.
  const imgpel merged = l.source_at(0, 1);
  EXPECT_GT(merged, 100);
  EXPECT_LT(merged, 104);
  EXPECT_EQ(l.view1.at(2, 5), merged);
  EXPECT_EQ(l.source_at(1, 0), 100);
  EXPECT_EQ(l.view1.at(1, 0), 104);
  EXPECT_EQ(l.read.at(0, 1), 100);  // the read picture is left as read

  l.vid->current_view_id = 1;
  process_input_picture(l.vid.get(), l.inp.get());
  EXPECT_EQ(l.source_at(3, 7), merged);
  EXPECT_EQ(l.source_at(3, 0), 104);
}

TEST(PicPreprocess, PulldownTakesTheOddRowsOfTheSecondFieldsSource) {
  for (int mode : {0, 2}) {
    DepthLayer l;
    l.inp->ProcessInput = mode;
    l.inp->Enable32Pulldown = 1;
    TestPlane second_made{0};
    l.vid->second_field_picture = second_made.img;
    process_input_picture(l.vid.get(), l.inp.get());
    for (int i = 0; i < H; ++i) EXPECT_EQ(l.source_at(i, 3), i % 2 ? 7 : 100) << mode << " row " << i;
  }
}
