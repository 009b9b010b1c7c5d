// The frame-and-view loop. Each entry of the view coding order names a texture view
// (v >= 0) or a depth view (-(v + 1)); the entry selects its layer's records and the
// view component's entry of that layer's coding schedule.
#include "coding_loop.h"

#include <algorithm>

#include "error_exit.h"
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "picture_driver.h"
#include "poc.h"
#include "ratectl.h"
#include "seq_structure.h"

namespace quill::pack {

namespace {

struct Layer {
  VideoState *vid;
  InputConfig *inp;
};

// What a view component's set-up carries on to the next one: frame_num, the
// memory of the order count derivation (type 1) and the last IDR picture. A
// component whose source ran out is not coded and leaves all of it as it was;
// otherwise the next view of the frame, with the frame_num put back, took the
// step back for a wrap and moved the order counts of every later picture on.
struct PictureStartState {
  int32_t frame_num, frame_num_offset, prev_frame_num_offset, prev_frame_num, last_idr_index, last_idr_frame_no;
};

PictureStartState save_picture_start(const VideoState *v) {
  return {v->frame_num, v->FrameNumOffset, v->prevFrameNumOffset, v->prevFrameNum, v->last_idr_index,
          v->last_idr_frame_no};
}

void restore_picture_start(VideoState *v, const PictureStartState &st) {
  v->frame_num = st.frame_num;
  v->FrameNumOffset = st.frame_num_offset;
  v->prevFrameNumOffset = st.prev_frame_num_offset;
  v->prevFrameNum = st.prev_frame_num;
  v->last_idr_index = st.last_idr_index;
  v->last_idr_frame_no = st.last_idr_frame_no;
}

// After a view component, the per-view slice-written flags cross to the other layer.
void copy_view_slice_written(VideoState *from, VideoState *to, int views) {
  if (!to) return;
  for (int v = 0; v < std::min(views, MAX_VIEWS); ++v) {
    to->view_slice_written[v][0] = from->view_slice_written[v][0];
    to->view_slice_written[v][1] = from->view_slice_written[v][1];
  }
}

// anchor_frame_num after a frame: 0 after an IDR frame, the layer's frame_num after a
// frame that meets the anchor condition.
void update_anchor_frame_num(VideoState *tex, InputConfig *tex_inp, VideoState *dep) {
  const FrameEntry *e = tex->current_frame_entry;
  if (!e) return;
  if (e->idr_flag) {
    tex->anchor_frame_num = 0;
    if (dep) dep->anchor_frame_num = 0;
    return;
  }
  bool anchor = false;
  if (tex_inp->NumberBFrames > 0 && tex_inp->HierarchicalCoding) anchor = e->temporal_level == 0;
  else if (tex_inp->NumberBFrames == 0) anchor = e->anchor_pic_flag != 0;
  if (anchor) {
    tex->anchor_frame_num = tex->frame_num;
    if (dep) dep->anchor_frame_num = dep->frame_num;
  }
}

}  // namespace

void setup_frame_params(VideoState *p_Vid, InputConfig *p_Inp, int i) {
  FrameEntry *entry = p_Vid->current_frame_entry;
  if (p_Inp->ExplicitSeqCoding && p_Vid->expSeq) {
    ExplicitSeqInfo *seq = p_Vid->expSeq;
    ReadExplicitSeqFile(seq, seq->file, i);
    fill_entry_from_explicit(&seq->info[i % seq->frame_count], p_Inp, entry, p_Vid->seq_structure->slices_per_picture);
  }
  p_Vid->frame_no = entry->frame_no;
  p_Vid->source_frame_index = entry->frame_no * (p_Inp->FrameSkip + 1);
  set_slice_type_qp_range(p_Vid, p_Inp, entry->type == SI_SLICE ? SP_SLICE : entry->type);
  p_Vid->nal_reference_idc = entry->nal_ref_idc;
  // An IDR picture restarts frame_num before its order count is derived, so that the
  // type-1 derivation (and the pictures after it) see the frame_num a decoder sees.
  if (entry->idr_flag) p_Vid->frame_num = 0;
  if (p_Vid->pic_order_cnt_type == 1) compute_poc_type1(p_Vid, p_Inp, entry);
  else compute_poc(p_Vid, p_Inp, entry);
  p_Vid->poc = p_Vid->framepoc;
  if (entry->idr_flag) {
    p_Vid->last_idr_index = i;
    p_Vid->last_idr_frame_no = entry->frame_no;
  }
  if (p_Inp->RateControlEnable && p_Vid->type == I_SLICE) rc_init_gop_dispatch(p_Vid, p_Inp);
  p_Vid->sub_seq_flag = (p_Vid->frame_index - p_Vid->last_idr_index) % (p_Inp->NumFramesInELayerSubSeq + 1) == 0;
}

void reset_redundant_state(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Inp->NumberBFrames)
    refuse_keys("UseRedundantPicture, NumberBFrames", "B frame not supported when redundant picture used!", 100);
  if (p_Inp->PicInterlace)
    refuse_keys("UseRedundantPicture, PicInterlace", "Interlace not supported when redundant picture used!", 100);
  if (p_Inp->NumberReferenceFrames < p_Inp->PrimaryGOPLength) {
    refuse_keys("NumberReferenceFrames, PrimaryGOPLength", "NumberReferenceFrames must be no less than PrimaryGOPLength",
                100);
  }
  if (p_Inp->PrimaryGOPLength < (1 << p_Inp->NumRedundantHierarchy)) {
    refuse_keys("PrimaryGOPLength, NumRedundantHierarchy",
                "PrimaryGOPLength must be greater than 2^NumRedundantHeirarchy", 100);
  }
  if (p_Inp->Verbose != 1)
    refuse_keys("UseRedundantPicture, Verbose", "Redundant slices not supported when Verbose != 1", 100);
  p_Vid->redundant_follows = 0;
  p_Vid->coding_redundant = 0;
  p_Vid->redundant_pic_cnt = 0;
  p_Vid->key_frame_count = p_Vid->frame_index == 0 ? -1 : p_Vid->frame_index % p_Inp->PrimaryGOPLength;
}

void schedule_redundant_picture(VideoState *p_Vid, InputConfig *p_Inp) {
  const int a = p_Inp->PrimaryGOPLength, k = p_Vid->key_frame_count, n = p_Inp->NumRedundantHierarchy;
  auto schedule = [&](int distance) {
    p_Vid->coding_redundant = 0;
    p_Vid->redundant_follows = 1;
    p_Vid->redundant_ref_distance = distance;
  };
  // Each level of the redundant hierarchy covers the odd multiples of a / 2^level.
  auto at_level = [&](int level) {
    for (int m = 1; m < (1 << level); m += 2) {
      if (level == 4 && m == 15) break;  // 15a/16 has no redundant picture
      if (k == ((m * a) >> level)) return true;
    }
    return false;
  };
  if (k == 0) schedule(a);
  for (int level = 1; level <= 4; ++level) {
    if (n > level - 1 && at_level(level)) schedule(a >> level);
  }
}

int code_redundant_picture(VideoState *p_Vid, InputConfig *p_Inp) {
  p_Vid->redundant_follows = 0;
  p_Vid->coding_redundant = 1;
  p_Vid->redundant_pic_cnt = 1;
  const bool idr = p_Vid->current_picture && p_Vid->current_picture->idr_flag;
  if (!idr && p_Vid->type == I_SLICE) set_slice_type_qp_range(p_Vid, p_Inp, P_SLICE);
  return encode_view_frame(p_Vid, p_Inp);
}

void run_coding_loop(VideoState *p_Vid, InputConfig *p_Inp, VideoState *p_VidDepth, InputConfig *p_InpDepth) {
  const int texture_views = p_Inp->NumberOfViews;
  const bool depth = p_VidDepth && p_InpDepth && p_Inp->ThreeDVCoding;
  const int depth_views = depth ? p_InpDepth->NumberOfViews : 0;
  const int32_t *order = depth_views ? p_VidDepth->view_component_order : p_Vid->view_component_order;
  const int entries = depth_views ? p_VidDepth->view_component_count : p_Vid->view_component_count;
  const int rate_control = p_Inp->RateControlEnable;
  const int frames = p_Inp->FramesToBeEncoded;
  const Layer texture{p_Vid, p_Inp};
  const Layer depth_layer{p_VidDepth, p_InpDepth};

  for (int i = 0; i < frames; ++i) {
    for (int n = 0; n < entries; ++n) {
      const int entry_value = order[n];
      const bool is_texture = entry_value >= 0;
      if (!is_texture && !depth) continue;
      const Layer &l = is_texture ? texture : depth_layer;
      VideoState *vid = l.vid;
      InputConfig *inp = l.inp;
      const int views = inp->NumberOfViews;

      const int view_id = is_texture ? entry_value : -entry_value - 1;
      vid->current_view_id = view_id;
      const int h = get_view_order_index(inp, view_id);
      if (h < 0) continue;
      SeqStructure *s = vid->seq_structure;
      if (h == 0 && i >= s->fill_mark) {
        const int first = s->fill_mark;
        fill_frame_ring(vid, inp, s, inp->FrmStructBufferLength, inp->FramesToBeEncoded);
        if (views > 1) fill_view_entries(vid, inp, s, first, s->fill_mark);
      }
      // The schedule ends before i when the source turned out shorter than
      // FramesToBeEncoded: the ring still holds the entries of earlier frames,
      // which must not be coded again.
      if (i >= s->fill_mark) continue;
      vid->frame_index = vid->picture_number = i;
      FrameEntry *entry = views > 1 ? view_entry(s, i, h, views) : frame_entry(s, i);
      vid->current_frame_entry = entry;
      vid->temporal_level = entry->temporal_level;

      int qp = entry->qp;
      if (h > 0) {
        if (h == 1) vid->base_view_qp = vid->picture_average_qp;
        qp = vid->base_view_qp + inp->QPOffset[h];
      }
      qp = std::clamp(qp, -vid->bitdepth_luma_qp_scale, 51);
      vid->qp = entry->qp = qp;
      inp->RateControlEnable = h > 0 ? 0 : rate_control;

      if (entry->frame_no >= inp->FramesToBeEncoded) continue;

      const PictureStartState saved = save_picture_start(vid);
      if ((views > 1 && vid->last_pic_was_reference == 1 && h == 0) || (views == 1 && vid->last_pic_was_reference)) {
        vid->frame_num = (vid->frame_num + 1) % vid->max_frame_num;
      }
      setup_frame_params(vid, inp, i);
      if (inp->UseRedundantPicture) {
        reset_redundant_state(vid, inp);
        schedule_redundant_picture(vid, inp);
      }
      const int coded = encode_view_frame(vid, inp);
      if (is_texture) copy_view_slice_written(p_Vid, depth ? p_VidDepth : nullptr, texture_views);
      else copy_view_slice_written(p_VidDepth, p_Vid, texture_views);
      if (!coded) {
        restore_picture_start(vid, saved);
        continue;
      }
      vid->last_pic_was_reference = vid->nal_reference_idc != 0;
      if (inp->UseRedundantPicture && vid->redundant_follows) code_redundant_picture(vid, inp);
      // Two IDR access units in a row must differ in idr_pic_id, which
      // alternates with this count once all views of the unit are coded; the
      // redundant picture of an IDR picture belongs to its access unit and
      // carries the same idr_pic_id (H.264 7.4.3).
      if (entry->idr_flag && h + 1 == views) ++vid->idr_counter;
      if (vid->type == I_SLICE && inp->EnableOpenGOP) vid->last_i_poc = vid->poc;
      if (inp->ReportFrameStats) vid->write_frame_stats(vid, inp);
    }
    update_anchor_frame_num(p_Vid, p_Inp, depth ? p_VidDepth : nullptr);
  }

  if (texture_views > 1) p_Inp->RateControlEnable = rate_control;
  if (depth && depth_views > 1) p_InpDepth->RateControlEnable = rate_control;
}

}  // namespace quill::pack
