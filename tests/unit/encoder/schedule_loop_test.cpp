// The frame-and-view loop, observed per coded view component: the picture driver is
// replaced by a recorder, so the test sees in coding order which layer and view is
// coded with which slice type, nal_ref_idc, QP, frame_num and order count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "coding_loop.h"
#include "global.h"
#include "input_config.h"
#include "picture_driver.h"
#include "poc.h"
#include "seq_structure.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct Coded {
  int frame, depth, view;
  char type;
  int nal_ref_idc, qp, frame_num, poc;
  bool operator==(const Coded &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Coded &c) {
  return os << "{" << c.frame << "," << (c.depth ? "D" : "T") << c.view << "," << c.type << "," << c.nal_ref_idc
            << ",qp" << c.qp << ",fn" << c.frame_num << ",poc" << c.poc << "}";
}

std::vector<Coded> coded;
std::vector<int> poc_deltas;  // delta_pic_order_cnt[0] per coded component

}  // namespace

// Stands in for the picture driver (the link takes this definition instead of the
// library's): records the view component and "codes" it at its QP.
int quill::pack::encode_view_frame(VideoState *p_Vid, InputConfig *) {
  coded.push_back({p_Vid->frame_index, p_Vid->is_depth, p_Vid->current_view_id, "PBISs"[p_Vid->type],
                   p_Vid->nal_reference_idc, p_Vid->qp, p_Vid->frame_num, p_Vid->toppoc});
  poc_deltas.push_back(p_Vid->delta_pic_order_cnt[0]);
  p_Vid->picture_average_qp = p_Vid->qp;
  return 1;
}

namespace {

struct Layer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  Layer(int views, int frames, bool depth) {
    InputConfig &i = *inp;
    i.FramesToBeEncoded = frames;
    i.FrmStructBufferLength = 16;
    i.QPISlice = 28;
    i.QPPSlice = 30;
    i.QPBSlice = 32;
    i.NumberReferenceFrames = 2;
    i.NumberOfViews = views;
    for (int v = 0; v < views; ++v) i.ViewCodingOrder[v] = v;
    for (int v = 1; v < views; ++v) {
      i.QPOffset[v] = 2;
      i.num_anchor_refs_l0[v] = i.num_non_anchor_refs_l0[v] = 1;
      i.anchor_ref_l0[v][0] = i.non_anchor_ref_l0[v][0] = v - 1;
    }
    vid->p_Inp = inp.get();
    vid->is_depth = depth;
    vid->max_frame_num = 16;
    vid->FrameSizeInMbs = 1;
  }
  void start() {
    int64_t bytes = 0;
    init_poc(vid.get());
    vid->seq_structure = init_seq_structure(vid.get(), inp.get(), &bytes);
    build_view_order(vid.get(), inp.get());
  }
  ~Layer() {
    free_seq_structure(vid->seq_structure);
    std::free(vid->view_component_order);
  }
};

TEST(CodingLoop, TwoViewTexturePlusDepthInJointOrder) {
  coded.clear();
  Layer tex(2, 2, false), dep(2, 2, true);
  tex.inp->ThreeDVCoding = 1;
  std::snprintf(tex.inp->ThreeDVCodingOrder, sizeof tex.inp->ThreeDVCodingOrder, "T0D0T1D1");
  tex.vid->p_OtherVid = dep.vid.get();
  tex.vid->p_OtherInp = dep.inp.get();
  dep.vid->p_OtherVid = tex.vid.get();
  dep.vid->p_OtherInp = tex.inp.get();
  tex.start();
  dep.start();
  run_coding_loop(tex.vid.get(), tex.inp.get(), dep.vid.get(), dep.inp.get());
  const std::vector<Coded> expected = {
      {0, 0, 0, 'I', 3, 28, 0, 0}, {0, 1, 0, 'I', 3, 28, 0, 0}, {0, 0, 1, 'P', 2, 30, 0, 0}, {0, 1, 1, 'P', 2, 30, 0, 0},
      {1, 0, 0, 'P', 2, 30, 1, 2}, {1, 1, 0, 'P', 2, 30, 1, 2}, {1, 0, 1, 'P', 2, 32, 1, 2}, {1, 1, 1, 'P', 2, 32, 1, 2},
  };
  EXPECT_EQ(coded, expected);
}

TEST(CodingLoop, SingleViewWithNonReferenceB) {
  coded.clear();
  Layer tex(1, 5, false);
  tex.inp->NumberBFrames = 1;
  tex.start();
  run_coding_loop(tex.vid.get(), tex.inp.get(), nullptr, nullptr);
  // frame_num advances only after reference pictures; order counts follow display order.
  const std::vector<Coded> expected = {
      {0, 0, 0, 'I', 3, 28, 0, 0}, {1, 0, 0, 'P', 2, 30, 1, 4}, {2, 0, 0, 'B', 0, 32, 2, 2},
      {3, 0, 0, 'P', 2, 30, 2, 8}, {4, 0, 0, 'B', 0, 32, 3, 6},
  };
  EXPECT_EQ(coded, expected);
}

TEST(CodingLoop, ThreeViewsTextureOnlyFollowTheTextureOrder) {
  coded.clear();
  Layer tex(3, 1, false);
  tex.start();
  run_coding_loop(tex.vid.get(), tex.inp.get(), nullptr, nullptr);
  ASSERT_EQ(coded.size(), 3u);
  for (int v = 0; v < 3; ++v) EXPECT_EQ(coded[v].view, v);
  EXPECT_EQ(coded[2].qp, 28 + 2);  // the base view's coded QP plus the view's offset
}

TEST(CodingLoop, OrderCountType1RestartsAtEveryIdr) {
  // With pic_order_cnt_type 1 an IDR picture's order count is derived after frame_num
  // restarts, so every reference frame in display order carries a zero delta, the value
  // that a decoder's derivation needs to reproduce the order counts.
  coded.clear();
  poc_deltas.clear();
  Layer tex(1, 6, false);
  tex.inp->PicOrderCntType = 1;
  tex.inp->IDRPeriod = 3;
  tex.start();
  tex.vid->pic_order_cnt_type = 1;
  run_coding_loop(tex.vid.get(), tex.inp.get(), nullptr, nullptr);
  ASSERT_EQ(coded.size(), 6u);
  EXPECT_EQ(coded[3].type, 'I');
  EXPECT_EQ(coded[3].frame_num, 0);
  EXPECT_EQ(coded[4].frame_num, 1);
  EXPECT_EQ(poc_deltas, (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

}  // namespace
