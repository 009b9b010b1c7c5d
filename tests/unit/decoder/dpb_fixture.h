#pragma once
// A decoder state with one active sequence parameter set of 16x16 pictures and
// the two buffers, enough to store, mark, output and list pictures without a
// bitstream. Written pictures are recorded through the output frame records
// (no files are written).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "dpb_buffer.h"
#include "decoder_records.h"
#include "parset_read.h"
#include "nonlinear_depth.h"
#include "picture.h"
#include "slice_header.h"

using namespace quill;
using namespace quill::play;

class DpbFixture : public ::testing::Test {
 protected:
  VideoState *vid = nullptr;
  InputConfig inp{};
  SeqParamSet sps{};
  SubsetSeqParamSet subset{};
  int view_ids[2] = {0, 1};
  int zero_counts[2] = {0, 0};
  int ref_view0[1] = {0};
  int *ref_table[2] = {nullptr, ref_view0};
  int one_ref[2] = {0, 1};
  Slice *slice_list[1] = {nullptr};

  void SetUp() override {
    vid = static_cast<VideoState *>(std::calloc(1, sizeof(VideoState)));
    vid->p_Inp = &inp;
    install_picture_sink(vid);
    inp.write_uv_output = 1;  // pack each written picture into an output record; no file names, no files
    inp.poc_scale = 2;
    vid->out_frame_list[0] = static_cast<OutputFrame *>(std::calloc(1, sizeof(OutputFrame)));
    vid->out_frame_list[1] = static_cast<OutputFrame *>(std::calloc(1, sizeof(OutputFrame)));
    for (auto &l : vid->p_out)
      for (int &fd : l) fd = -1;
    for (auto &l : vid->p_ref)
      for (int &fd : l) fd = -1;
    vid->ppSliceList = slice_list;
    sps.Valid = 1;
    sps.profile_idc = 100;
    sps.level_idc = 30;
    sps.chroma_format_idc = 1;
    sps.frame_mbs_only_flag = 1;
    sps.num_ref_frames = 4;
    sps.level_dpb_size = 16;
    vid->active_sps = &sps;
    vid->SeqParSet[0] = &sps;
    vid->profile_idc = 100;
    vid->width = vid->height = 16;
    vid->width_cr = vid->height_cr = 8;
    vid->PicWidthInMbs = 1;
    vid->FrameHeightInMbs = 1;
    vid->iLumaPadX = 32;
    vid->iLumaPadY = 12;
    vid->iChromaPadX = 16;
    vid->iChromaPadY = 8;
    vid->MaxFrameNum = 16;
    vid->recovery_point_found = 1;
    alloc_dpb_records(vid);
  }

  void TearDown() override {
    free_unpaired_field_store(vid);
    free_concealment_state(vid);
    vid->SeqParSet[0] = nullptr;
    free_dpb_records(vid);
    free_output_frame_list(vid->out_frame_list[0]);
    free_output_frame_list(vid->out_frame_list[1]);
    std::free(vid);
  }

  DecodedPictureBuffer *dpb() { return vid->p_Dpb_layer[LAYER_TEXTURE]; }

  // Buffer of `frames` stores: the VUI's max_dec_frame_buffering sets it.
  void set_up_buffer(int frames, int num_ref_frames) {
    sps.num_ref_frames = num_ref_frames;
    sps.vui_parameters_present_flag = 1;
    sps.vui_seq_parameters.bitstream_restriction_flag = 1;
    sps.vui_seq_parameters.max_dec_frame_buffering = frames;
    init_dpb(vid, dpb());
  }

  // Two views 0 and 1 in the active subset set; view 1 predicts from view 0.
  void use_two_views(int profile_idc) {
    subset.Valid = 1;
    subset.num_views_minus1 = 1;
    subset.view_id = view_ids;
    subset.num_anchor_refs_l0 = one_ref;
    subset.anchor_ref_l0 = ref_table;
    subset.num_anchor_refs_l1 = zero_counts;
    subset.anchor_ref_l1 = ref_table;
    subset.num_non_anchor_refs_l0 = one_ref;
    subset.non_anchor_ref_l0 = ref_table;
    subset.num_non_anchor_refs_l1 = zero_counts;
    subset.non_anchor_ref_l1 = ref_table;
    vid->active_subset_sps = &subset;
    vid->profile_idc = profile_idc;
    sps.profile_idc = profile_idc;
  }

  StorablePicture *frame(int frame_num, int poc, bool reference, int view_id = 0) {
    StorablePicture *p = alloc_storable_picture(vid, FRAME, 16, 16, 8, 8);
    p->frame_num = static_cast<unsigned>(frame_num);
    p->pic_num = frame_num;
    p->poc = p->frame_poc = p->top_poc = poc;
    p->bottom_poc = poc + 1;
    p->used_for_reference = reference;
    p->view_id = view_id;
    p->chroma_format_idc = 1;
    p->frame_mbs_only_flag = sps.frame_mbs_only_flag;
    return p;
  }

  StorablePicture *field(int structure, int frame_num, int poc, bool reference, int view_id = 0) {
    StorablePicture *p = alloc_storable_picture(vid, structure, 16, 16, 8, 8);
    p->frame_num = static_cast<unsigned>(frame_num);
    p->pic_num = frame_num;
    p->poc = poc;
    p->used_for_reference = reference;
    p->view_id = view_id;
    p->chroma_format_idc = 1;
    return p;
  }

  void store(StorablePicture *p) { dpb_store_picture(dpb(), p); }

  // (view, poc) of every written picture, in output order.
  std::vector<std::pair<int, int>> written() const {
    std::vector<std::pair<int, int>> out;
    for (const OutputFrame *f = vid->out_frame_list[0]; f != nullptr; f = f->next)
      if (f->state == 1) out.emplace_back(f->view_id, f->poc);
    return out;
  }

  // Frame stores of a view that are short-term references, by frame_num.
  std::vector<int> short_term_frame_nums(int view_id) {
    dpb_refresh_ref_list(dpb(), view_id);
    std::vector<int> v;
    for (unsigned int i = 0; i < dpb()->ref_count; ++i) v.push_back(static_cast<int>(dpb()->fs_ref[i]->frame_num));
    return v;
  }
};

// A marking operation list built from (operation, value) pairs: the value is
// difference_of_pic_nums_minus1 for 1 and 3, long_term_pic_num for 2,
// max_long_term_frame_idx_plus1 for 4, long_term_frame_idx for 6 (and, as a
// second value, for 3).
struct MarkingOp {
  int op;
  int value;
  int long_term_frame_idx;
};

inline DecRefPicMarking *marking_list(std::initializer_list<MarkingOp> ops) {
  DecRefPicMarking *head = nullptr, **tail = &head;
  for (const MarkingOp &o : ops) {
    auto *m = static_cast<DecRefPicMarking *>(std::calloc(1, sizeof(DecRefPicMarking)));
    m->memory_management_control_operation = o.op;
    m->difference_of_pic_nums_minus1 = o.value;
    m->long_term_pic_num = o.value;
    m->max_long_term_frame_idx_plus1 = o.value;
    m->long_term_frame_idx = o.op == 6 ? o.value : o.long_term_frame_idx;
    *tail = m;
    tail = &m->Next;
  }
  return head;
}
