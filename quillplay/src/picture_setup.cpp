// Start and end of a decoded picture: the new-picture test (H.264 7.4.1.2.4
// with the view values), picture set-up with frame_num gaps and recovery
// points, and picture completion with storage in the layer's buffer; also
// padding and the output frame numbering.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "deblock_filter.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "nonlinear_depth.h"
#include "conceal_macroblocks.h"
#include "parset_read.h"
#include "picture.h"
#include "picture_order.h"
#include "sei_read.h"
#include "slice_header.h"
#include "timing.h"

namespace quill::play {

void run_init_deblocking(VideoState *p_Vid, int mbaff_frame_flag) { init_deblocking(p_Vid, mbaff_frame_flag); }

namespace {


// Offsets of a model without points: the identity table.
const byte kNoModel[2] = {0, 0};

void save_header_record(VideoState *p_Vid, Slice *s, int voidx) {
  SliceHeaderRecord *r = view_header_record(p_Vid, voidx, layer_of(s));
  if (r == nullptr) return;
  r->colour_plane_id = static_cast<byte>(s->colour_plane_id);
  r->start_mb_nr = s->start_mb_nr;
  r->slice_group_change_cycle = s->slice_group_change_cycle;
  r->disable_deblocking_filter_idc = static_cast<byte>(s->DFDisableIdc);
  r->slice_alpha_c0_offset = static_cast<byte>(s->DFAlphaC0Offset);
  r->slice_beta_offset = static_cast<byte>(s->DFBetaOffset);
  r->frame_num = static_cast<int>(s->frame_num);
  r->field_pic_flag = static_cast<byte>(s->field_pic_flag);
  r->bottom_field_flag = s->bottom_field_flag;
  r->structure = s->structure;
  r->mb_aff_frame_flag = s->mb_aff_frame_flag;
  r->idr_pic_id = s->idr_pic_id;
  r->pic_order_cnt_lsb = static_cast<int>(s->pic_order_cnt_lsb);
  r->delta_pic_order_cnt_bottom = s->delta_pic_order_cnt_bottom;
  r->delta_pic_order_cnt[0] = s->delta_pic_order_cnt[0];
  r->delta_pic_order_cnt[1] = s->delta_pic_order_cnt[1];
  r->redundant_pic_cnt = s->redundant_pic_cnt;
  r->redundant_slice_ref_idx = s->redundant_slice_ref_idx;
  r->direct_spatial_mv_pred_flag = static_cast<byte>(s->direct_spatial_mv_pred_flag);
  r->num_ref_idx_active[0] = static_cast<byte>(s->num_ref_idx_active[0]);
  r->num_ref_idx_active[1] = static_cast<byte>(s->num_ref_idx_active[1]);
  r->cabac_init_idc = static_cast<byte>(s->model_number);
  r->sp_for_switch_flag = static_cast<byte>(s->sp_switch);
  r->slice_qs_delta = static_cast<byte>(s->slice_qs_delta);
  r->qs = static_cast<byte>(s->qs);
  r->no_output_of_prior_pics_flag = s->no_output_of_prior_pics_flag;
  r->long_term_reference_flag = s->long_term_reference_flag;
  r->adaptive_ref_pic_buffering_flag = s->adaptive_ref_pic_buffering_flag;
  free_dec_ref_pic_marking(&r->dec_ref_pic_marking_buffer);
  DecRefPicMarking **tail = &r->dec_ref_pic_marking_buffer;
  for (const DecRefPicMarking *m = s->dec_ref_pic_marking_buffer; m != nullptr; m = m->Next) {
    auto *c = static_cast<DecRefPicMarking *>(std::calloc(1, sizeof(DecRefPicMarking)));
    if (c == nullptr) alloc_failure_exit("init_picture: dec_ref_pic_marking_buffer");
    *c = *m;
    c->Next = nullptr;
    *tail = c;
    tail = &c->Next;
  }
  r->luma_log2_weight_denom = s->luma_log2_weight_denom;
  r->chroma_log2_weight_denom = s->chroma_log2_weight_denom;
  r->wp_round_luma = s->wp_round_luma;
  r->wp_round_chroma = s->wp_round_chroma;
  for (int l = 0; l < 2; ++l) {
    const int n = s->num_ref_idx_active[l] < 32 ? s->num_ref_idx_active[l] : 32;
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) {
        r->wp_weight[l][i][c] = s->wp_weight[l][i][c];
        r->wp_offset[l][i][c] = s->wp_offset[l][i][c];
      }
    r->ref_pic_list_reordering_flag[l] = s->ref_pic_list_reordering_flag[l];
    const int m = s->num_ref_idx_active[l] + 1 < MAX_LIST_SIZE ? s->num_ref_idx_active[l] + 1 : MAX_LIST_SIZE;
    for (int i = 0; i < m; ++i) {
      if (s->modification_of_pic_nums_idc[l]) r->modification_of_pic_nums_idc[l][i] = s->modification_of_pic_nums_idc[l][i];
      if (s->abs_diff_pic_num_minus1[l]) r->abs_diff_pic_num_minus1[l][i] = s->abs_diff_pic_num_minus1[l][i];
      if (s->long_term_pic_idx[l]) r->long_term_pic_idx[l][i] = s->long_term_pic_idx[l][i];
    }
    for (int i = 0; i < 3 && s->abs_diff_view_idx_minus1[l]; ++i)
      r->abs_diff_view_idx_minus1[l][i] = s->abs_diff_view_idx_minus1[l][i];
  }
}

void reset_macroblock_maps(VideoState *p_Vid, const Slice *s) {
  LayerBuffers *b = p_Vid->cur_buf;
  if (b == nullptr || !b->allocated) return;
  const int size = static_cast<int>(p_Vid->PicSizeInMbs);
  if (!s->active_pps->entropy_coding_mode_flag && b->nz_coeff != nullptr)
    std::memset(&b->nz_coeff[0][0][0][0], -1, static_cast<size_t>(size) * 48);
  const int rows = 4 * static_cast<int>(p_Vid->PicHeightInMbs), cols = 4 * static_cast<int>(p_Vid->PicWidthInMbs);
  byte **modes[3] = {b->ipredmode, b->ipredmode_JV[0], b->ipredmode_JV[1]};
  for (byte **m : modes)
    if (m != nullptr)
      for (int y = 0; y < rows; ++y) std::memset(m[y], 2, static_cast<size_t>(cols));  // DC prediction
  if (s->active_pps->constrained_intra_pred_flag) {
    char *blocks[4] = {b->intra_block, b->intra_block_JV[0], b->intra_block_JV[1], b->intra_block_JV[2]};
    for (char *ib : blocks)
      if (ib != nullptr) std::memset(ib, 1, static_cast<size_t>(size));
  }
}

}  // namespace

// ---- New-picture test ---------------------------------------------------------

void init_old_slice(OldSlice *old) {
  old->field_pic_flag = 0;
  old->pps_id = INT_MAX;
  old->frame_num = INT_MAX;
  old->nal_ref_idc = INT_MAX;
  old->idr_flag = 0;
  old->pic_order_cnt_lsb = -1;
  old->delta_pic_order_cnt_bottom = INT_MAX;
  old->delta_pic_order_cnt[0] = INT_MAX;
  old->delta_pic_order_cnt[1] = INT_MAX;
  old->is_depth = 0;
  old->sps = nullptr;
  old->bottom_field_flag = 0;
  old->idr_pic_id = 0;
  old->view_id = -1;
  old->inter_view_flag = 0;
  old->anchor_pic_flag = 0;
}

void copy_slice_to_old(const Slice *s, OldSlice *old) {
  old->pps_id = s->pic_parameter_set_id;
  old->frame_num = static_cast<int>(s->frame_num);
  old->field_pic_flag = static_cast<int>(s->field_pic_flag);
  if (s->field_pic_flag) old->bottom_field_flag = s->bottom_field_flag;
  old->nal_ref_idc = s->nal_reference_idc;
  old->idr_flag = static_cast<byte>(s->idr_flag);
  if (s->idr_flag) old->idr_pic_id = s->idr_pic_id;
  const SeqParamSet *sps = s->active_sps;
  if (sps != nullptr && sps->pic_order_cnt_type == 0) {
    old->pic_order_cnt_lsb = static_cast<int>(s->pic_order_cnt_lsb);
    old->delta_pic_order_cnt_bottom = s->delta_pic_order_cnt_bottom;
  }
  if (sps != nullptr && sps->pic_order_cnt_type == 1) {
    old->delta_pic_order_cnt[0] = s->delta_pic_order_cnt[0];
    old->delta_pic_order_cnt[1] = s->delta_pic_order_cnt[1];
  }
  old->view_id = s->view_id;
  old->inter_view_flag = s->inter_view_flag;
  old->anchor_pic_flag = s->anchor_pic_flag;
  old->is_depth = s->is_depth;
  old->sps = s->active_sps;
}

int is_new_picture(const StorablePicture *dec_picture, const Slice *s, const OldSlice *old) {
  int r = dec_picture == nullptr;
  r |= old->pps_id != s->pic_parameter_set_id;
  r |= old->frame_num != static_cast<int>(s->frame_num);
  r |= old->field_pic_flag != static_cast<int>(s->field_pic_flag);
  if (s->field_pic_flag && old->field_pic_flag) r |= old->bottom_field_flag != s->bottom_field_flag;
  r |= (old->nal_ref_idc != s->nal_reference_idc) && (old->nal_ref_idc == 0 || s->nal_reference_idc == 0);
  r |= old->idr_flag != s->idr_flag;
  if (s->idr_flag && old->idr_flag) r |= old->idr_pic_id != s->idr_pic_id;
  const SeqParamSet *sps = s->active_sps;
  const PicParamSet *pps = s->active_pps;
  if (sps != nullptr && sps->pic_order_cnt_type == 0) {
    r |= old->pic_order_cnt_lsb != static_cast<int>(s->pic_order_cnt_lsb);
    if (pps != nullptr && pps->bottom_field_pic_order_in_frame_present_flag && !s->field_pic_flag)
      r |= old->delta_pic_order_cnt_bottom != s->delta_pic_order_cnt_bottom;
  }
  if (sps != nullptr && sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    r |= old->delta_pic_order_cnt[0] != s->delta_pic_order_cnt[0];
    if (pps != nullptr && pps->bottom_field_pic_order_in_frame_present_flag && !s->field_pic_flag)
      r |= old->delta_pic_order_cnt[1] != s->delta_pic_order_cnt[1];
  }
  r |= old->view_id != s->view_id;
  r |= old->inter_view_flag != s->inter_view_flag;
  r |= old->anchor_pic_flag != s->anchor_pic_flag;
  // One picture parameter set id names a sequence set in base-view slices
  // and a subset set in the others: a slice read with another sequence set
  // than the slice before belongs to another picture, even where the values
  // above agree (damaged input), and slices of one picture are decoded with
  // one set.
  r |= old->sps != s->active_sps;
  return r;
}

// ---- Picture set-up -------------------------------------------------------------

void init_picture(Slice *s, VideoState *p_Vid, InputConfig *p_Inp) {
  int voidx = get_view_order_index(p_Vid, s->view_id);
  if (voidx < 0) voidx = 0;  // a view outside the list is treated as the base index
  set_picture_dimensions(p_Vid, s);
  p_Vid->picture_started = 1;
  if (p_Vid->dec_picture != nullptr) exit_picture(p_Vid, &p_Vid->dec_picture);
  // A picture that could not be finished (macroblocks missing) is dropped.
  drop_open_picture(p_Vid);
  const SeqParamSet *sps = p_Vid->active_sps;
  QUILL_CHECK(sps != nullptr);
  // The buffer of the slice's layer is set up on the first picture of its
  // layer and again when the picture size changes.
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const int layer = layer_of(s);
  StorablePicture *none = p_Vid->no_reference_picture[layer];
  if (!p_Dpb->init_done || none == nullptr || none->size_x != p_Vid->width || none->size_y != p_Vid->height) {
    if (p_Dpb->init_done) dpb_flush(p_Dpb, -1);
    init_dpb(p_Vid, p_Dpb);
  } else if (layer == LAYER_TEXTURE) {
    // A multiview or 3D sequence needs room for every view: the buffer grows
    // (keeping its pictures) when such a profile follows a base profile. A
    // single-view sequence set activated at an IDR picture brings its own
    // number of reference frames and buffer size (the buffer never shrinks).
    const int pr = p_Vid->profile_idc;
    if (is_multiview_profile(pr) ||
        (s->idr_flag && !is_multiview_profile(sps->profile_idc) &&
         (p_Dpb->num_ref_frames != sps->num_ref_frames ||
          static_cast<unsigned>(dpb_size_for_level(sps)) > p_Dpb->size)))
      re_init_dpb(p_Vid, p_Dpb);
  }
  const unsigned int max_frame_num = p_Vid->MaxFrameNum != 0 ? p_Vid->MaxFrameNum : 16;
  int &layer_pre_frame_num = p_Vid->pre_frame_num_of[layer][voidx];
  p_Vid->pre_frame_num = s->idr_flag ? static_cast<int>(s->frame_num) : layer_pre_frame_num;
  if (p_Vid->recovery_point)
    p_Vid->recovery_frame_num = static_cast<int>((static_cast<unsigned>(p_Vid->recovery_frame_cnt) + s->frame_num) % max_frame_num);
  if (s->idr_flag) p_Vid->recovery_frame_num = static_cast<int>(s->frame_num);
  if (!p_Vid->recovery_point && s->frame_num != static_cast<unsigned>(p_Vid->pre_frame_num) &&
      s->frame_num != (static_cast<unsigned>(p_Vid->pre_frame_num) + 1) % max_frame_num) {
    // The gap and concealment loops count frame numbers modulo MaxFrameNum
    // towards frame_num: one at or past it would never be reached.
    if (s->frame_num >= max_frame_num) error_exit("frame_num is not below MaxFrameNum", 500);
    if (!sps->gaps_in_frame_num_value_allowed_flag) {
      if (p_Inp->conceal_mode == 0) error_exit("An unintentional loss of pictures occurs! Exit\n", 100);
      if (s->frame_num < (static_cast<unsigned>(p_Vid->pre_frame_num) + 1) % max_frame_num) {
        p_Vid->conceal_mode = 1;
        p_Vid->idr_concealment_flag = 1;
        conceal_lost_frames(p_Dpb, s);
        p_Vid->conceal_mode = p_Inp->conceal_mode;
      } else {
        p_Vid->conceal_mode = p_Inp->conceal_mode;
        p_Vid->idr_concealment_flag = 0;
        conceal_lost_frames(p_Dpb, s);
      }
    }
    // Gaps the sequence allows get their gap frames whatever the concealment.
    if (sps->gaps_in_frame_num_value_allowed_flag) insert_gap_frames(p_Vid, s);
  }
  if (s->nal_reference_idc) p_Vid->pre_frame_num = static_cast<int>(s->frame_num);
  layer_pre_frame_num = p_Vid->pre_frame_num;

  decode_picture_order_count(p_Vid, s);
  if (p_Vid->recovery_frame_num == static_cast<int>(s->frame_num) && p_Vid->recovery_poc == 0x7fffffff)
    p_Vid->recovery_poc = s->framepoc;
  if (s->nal_reference_idc) p_Vid->last_ref_pic_poc = s->framepoc;
  if (s->structure == FRAME || s->structure == TOP_FIELD) get_time_ticks(&p_Vid->picture_start);

  StorablePicture *p = alloc_decoded_picture(p_Vid, s->structure, p_Vid->width, p_Vid->height, p_Vid->width_cr,
                                              p_Vid->height_cr);
  p_Vid->dec_picture = p;
  p->top_poc = s->toppoc;
  p->bottom_poc = s->bottompoc;
  p->frame_poc = s->framepoc;
  p->qp = s->qp;
  p->slice_qp_delta = s->slice_qp_delta;
  p->chroma_qp_offset[0] = s->active_pps->chroma_qp_index_offset;
  p->chroma_qp_offset[1] = s->active_pps->second_chroma_qp_index_offset;
  p->coding_type = s->structure == FRAME ? (s->mb_aff_frame_flag ? 3 : 0) : 1;
  p->sps = p_Vid->active_sps;
  p->is_depth = s->is_depth;
  p->view_id = s->view_id;
  p->inter_view_flag = s->inter_view_flag;
  p->anchor_pic_flag = s->anchor_pic_flag;
  p->p_out = &p_Vid->p_out[layer][voidx];
  if (s->is_depth) {
    // Output maps depth back through the sequence's model, then the view's.
    p->depth_lut_size = p_Vid->nonlinear_depth_count;
    build_nonlinear_lut(p->depth_lut, p_Vid->nonlinear_depth_count, p_Vid->nonlinear_depth_table, 0);
    const bool view_model = p_Vid->view_depth_table_flag[voidx] && p_Vid->view_depth_table[voidx] != nullptr;
    p->view_depth_lut_size = view_model ? p_Vid->view_depth_count[voidx] : 0;
    if (view_model) build_nonlinear_lut(p->view_depth_lut, p->view_depth_lut_size, p_Vid->view_depth_table[voidx], 0);
    else build_nonlinear_lut(p->view_depth_lut, 0, kNoModel, 0);
    p->reduced_resolution = p_Vid->depth_reduced_resolution;
    p->resize_params = p_Vid->depth_to_texture_resizer;
  }
  if (p_Vid->slice_header_prediction) save_header_record(p_Vid, s, voidx);

  switch (s->structure) {
    case FRAME: p->poc = s->framepoc; break;
    case TOP_FIELD:
      p->poc = s->toppoc;
      p_Vid->number *= 2;
      break;
    case BOTTOM_FIELD:
      p->poc = s->bottompoc;
      p_Vid->number = p_Vid->number * 2 + 1;
      break;
    default: error_exit("p_Vid->structure not initialized", 235);
  }
  if (p_Vid->type > SI_SLICE) p_Vid->type = P_SLICE;
  reset_macroblock_maps(p_Vid, s);

  p->slice_type = p_Vid->type;
  p->used_for_reference = s->nal_reference_idc != 0;
  p->idr_flag = s->idr_flag;
  p->no_output_of_prior_pics_flag = s->no_output_of_prior_pics_flag;
  p->long_term_reference_flag = s->long_term_reference_flag;
  p->adaptive_ref_pic_buffering_flag = s->adaptive_ref_pic_buffering_flag;
  p->marking_operations = s->dec_ref_pic_marking_buffer;
  s->dec_ref_pic_marking_buffer = nullptr;
  p->mbaff_frame_flag = s->mb_aff_frame_flag;
  p->pic_num = static_cast<int>(s->frame_num);
  p->frame_num = s->frame_num;
  p->is_recovery_frame = s->frame_num == static_cast<unsigned>(p_Vid->recovery_frame_num);
  p->coded_as_frame = s->structure == FRAME;
  p->chroma_format_idc = sps->chroma_format_idc;
  p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
  p->frame_cropping_flag = sps->frame_cropping_flag;
  if (p->frame_cropping_flag) {
    p->frame_crop_left_offset = sps->frame_crop_left_offset;
    p->frame_crop_right_offset = sps->frame_crop_right_offset;
    p->frame_crop_top_offset = sps->frame_crop_top_offset;
    p->frame_crop_bottom_offset = sps->frame_crop_bottom_offset;
  }
  macroblock_layer_start_picture(p_Vid, s);
  ToneMappingState *tm = p_Vid->seiToneMapping;
  if (tm != nullptr && tm->tone_mapping_present) {
    const size_t n = size_t{1} << (tm->coded_data_bit_depth < 13 ? tm->coded_data_bit_depth : 12);
    p->tone_mapping_lut = static_cast<byte *>(std::malloc(n));
    if (p->tone_mapping_lut == nullptr) alloc_failure_exit("init_picture: tone_mapping_lut");
    std::memcpy(p->tone_mapping_lut, tm->lut, n < TONE_MAP_LUT_SIZE ? n : TONE_MAP_LUT_SIZE);
    p->tone_mapping_present = 1;
    p->tone_map_model_id = tm->tone_map_model_id;
    p->tone_map_bit_depth = tm->sei_bit_depth;
    update_tone_mapping(tm);
  }
  if (p_Vid->separate_colour_plane_flag) {
    p_Vid->dec_picture_JV[0] = p;
    for (int pl = 1; pl < 3; ++pl) {
      p_Vid->dec_picture_JV[pl] = alloc_storable_picture(p_Vid, s->structure, p_Vid->width, p_Vid->height,
                                                         p_Vid->width_cr, p_Vid->height_cr);
      copy_dec_picture_JV(p_Vid, p_Vid->dec_picture_JV[pl], p);
    }
  }
}

void copy_dec_picture_JV(VideoState *, StorablePicture *dst, const StorablePicture *src) {
  dst->top_poc = src->top_poc;
  dst->bottom_poc = src->bottom_poc;
  dst->frame_poc = src->frame_poc;
  dst->qp = src->qp;
  dst->slice_qp_delta = src->slice_qp_delta;
  dst->chroma_qp_offset[0] = src->chroma_qp_offset[0];
  dst->chroma_qp_offset[1] = src->chroma_qp_offset[1];
  dst->poc = src->poc;
  dst->slice_type = src->slice_type;
  dst->used_for_reference = src->used_for_reference;
  dst->idr_flag = src->idr_flag;
  dst->no_output_of_prior_pics_flag = src->no_output_of_prior_pics_flag;
  dst->long_term_reference_flag = src->long_term_reference_flag;
  dst->adaptive_ref_pic_buffering_flag = src->adaptive_ref_pic_buffering_flag;
  dst->marking_operations = nullptr;  // the list stays with plane 0, which runs the marking
  dst->mbaff_frame_flag = src->mbaff_frame_flag;
  dst->PicWidthInMbs = src->PicWidthInMbs;
  dst->pic_num = src->pic_num;
  dst->frame_num = src->frame_num;
  dst->coded_as_frame = src->coded_as_frame;
  dst->structure = src->structure;
  dst->coding_type = src->coding_type;
  dst->is_long_term = src->is_long_term;
  dst->chroma_format_idc = src->chroma_format_idc;
  dst->frame_mbs_only_flag = src->frame_mbs_only_flag;
  dst->frame_cropping_flag = src->frame_cropping_flag;
  dst->frame_crop_left_offset = src->frame_crop_left_offset;
  dst->frame_crop_right_offset = src->frame_crop_right_offset;
  dst->frame_crop_top_offset = src->frame_crop_top_offset;
  dst->frame_crop_bottom_offset = src->frame_crop_bottom_offset;
  dst->view_id = src->view_id;
  dst->is_depth = src->is_depth;
  dst->inter_view_flag = src->inter_view_flag;
  dst->anchor_pic_flag = src->anchor_pic_flag;
  if (src->tone_mapping_lut != nullptr && src->tone_mapping_present) {
    const size_t n = size_t{1} << (src->tone_map_bit_depth < 13 ? src->tone_map_bit_depth : 12);
    dst->tone_mapping_lut = static_cast<byte *>(std::malloc(n));
    if (dst->tone_mapping_lut == nullptr) alloc_failure_exit("copy_dec_picture_JV: tone_mapping_lut");
    std::memset(dst->tone_mapping_lut, 0, n);
    dst->tone_mapping_present = 1;
  }
}

// ---- Padding -------------------------------------------------------------------


// ---- Picture completion ---------------------------------------------------------

namespace {

// The 2h rows of a field pair at (x0, y0), the top field's h in the upper
// half and the bottom field's below, put into frame order (rows alternating).
// The widths of macroblocks (16, chroma 8) are fixed at compile time, so that
// each row moves in one or two instructions; 0 takes the width w.
template <int kWidth>
void pair_rows_to_frame(imgpel **rows, int x0, int y0, int w, int h) {
  const size_t n = kWidth != 0 ? size_t(kWidth) : size_t(w);
  imgpel tmp[32][16];
  for (int j = 0; j < 2 * h; ++j) std::memcpy(tmp[j], rows[y0 + j] + x0, n);
  for (int j = 0; j < h; ++j) {
    std::memcpy(rows[y0 + 2 * j] + x0, tmp[j], n);
    std::memcpy(rows[y0 + 2 * j + 1] + x0, tmp[h + j], n);
  }
}

void pair_to_frame(imgpel **rows, int x0, int y0, int w, int h) {
  if (w == 16) pair_rows_to_frame<16>(rows, x0, y0, w, h);
  else if (w == 8) pair_rows_to_frame<8>(rows, x0, y0, w, h);
  else pair_rows_to_frame<0>(rows, x0, y0, w, h);
}

}  // namespace

void mbaff_post_process(VideoState *p_Vid) {
  StorablePicture *p = p_Vid->dec_picture;
  if (p == nullptr || p->mb_field == nullptr) return;
  const int wmb = static_cast<int>(p->PicWidthInMbs);
  const int cw = p_Vid->mb_cr_size_x, ch = p_Vid->mb_cr_size_y;
  const bool chroma = p->imgUV != nullptr && cw > 0 && ch > 0 && cw <= 16 && 2 * ch <= 32;
  for (unsigned int a = 0; a + 1 < p->PicSizeInMbs; a += 2) {
    if (!p->mb_field[a]) continue;
    const int pair = static_cast<int>(a / 2);
    const int x0 = (pair % wmb) * 16, y0 = (pair / wmb) * 32;
    if (y0 + 32 > p->size_y) continue;
    pair_to_frame(p->imgY, x0, y0, 16, 16);
    if (!chroma) continue;
    for (int c = 0; c < 2; ++c) pair_to_frame(p->imgUV[c], (pair % wmb) * cw, (pair / wmb) * 2 * ch, cw, ch);
  }
}

void collect_depth_for_jvf(VideoState *p_Vid, StorablePicture *p) {
  if (!p->is_depth || p_Vid->inloop_jvf_flag == 0 || p_Vid->jvf_threshold == 0) return;
  int voidx = get_view_order_index(p_Vid, p->view_id);
  if (voidx < 0) voidx = 0;
  if (voidx == 0) {
    // An access unit whose last depth view never came is not filtered.
    for (StorablePicture *&slot : p_Vid->jvf_pictures) slot = nullptr;
    write_held_jvf_pictures(p_Vid);
  }
  p_Vid->jvf_pictures[voidx] = p;
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  const int views = sub != nullptr && sub->num_views_minus1 >= 0 ? sub->num_views_minus1 + 1 : 1;
  if (voidx == views - 1) {
    JointViewFilterDecoded(p_Vid, p_Vid->jvf_pictures);
    for (StorablePicture *&slot : p_Vid->jvf_pictures) slot = nullptr;
    write_held_jvf_pictures(p_Vid);
  }
}

void compute_output_frame_number(VideoState *p_Vid, StorablePicture *p) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int scale = p_Inp->poc_scale != 0 ? p_Inp->poc_scale : 1;
  const int n = p->frame_poc / scale;
  if (n == 0) p_Vid->frame_no_base = p_Inp->ref_poc_gap * p_Vid->number / scale;
  p_Vid->frame_no = n + p_Vid->frame_no_base;
  if (p_Vid->frame_no > p_Vid->frame_no_max) p_Vid->frame_no_max = p_Vid->frame_no;
}

namespace {

// A picture opened by a slice that was then dropped, none of its slices
// collected, ends before other parameter sets take over: its missing
// macroblocks are concealed (or, without concealment, reported) with the
// sizes it was opened with. Left open, the next slice would decode into it
// with the sizes of the new sets.
void finish_open_picture(VideoState *p_Vid) {
  if (p_Vid->dec_picture != nullptr && p_Vid->iSliceNumOfCurrPic == 0) exit_picture(p_Vid, &p_Vid->dec_picture);
}

}  // namespace

void install_picture_finish(VideoState *p_Vid) { p_Vid->finish_picture = finish_open_picture; }

void drop_open_picture(VideoState *p_Vid) {
  // With separately coded colour planes the three plane pictures are the
  // picture, plane 0 standing for it; dec_picture then only names the plane
  // being decoded and must not be released a second time.
  StorablePicture *picture = p_Vid->dec_picture_JV[0] != nullptr ? p_Vid->dec_picture_JV[0] : p_Vid->dec_picture;
  for (int pl = 1; pl < 3; ++pl) {
    release_storable_picture(p_Vid->dec_picture_JV[pl]);
    p_Vid->dec_picture_JV[pl] = nullptr;
  }
  p_Vid->dec_picture_JV[0] = nullptr;
  release_storable_picture(picture);
  p_Vid->dec_picture = nullptr;
}

void exit_picture(VideoState *p_Vid, StorablePicture **dec_picture) {
  StorablePicture *p = *dec_picture;
  if (p == nullptr) return;
  const bool separate_planes = p_Vid->separate_colour_plane_flag != 0;
  if (p_Vid->num_dec_mb != static_cast<int>(p_Vid->PicSizeInMbs) && !separate_planes) {
    // A picture with macroblocks missing (lost slices) or decoded twice (slices
    // of two pictures taken for one) is not stored. Without concealment that is
    // a decoding error, reported as such; with concealment decoding goes on and
    // the pictures missing from the buffer are concealed.
    if (p_Vid->p_Inp->conceal_mode == 0) {
      char text[200];
      std::snprintf(text, sizeof(text),
                    "Incomplete picture (POC %d): %d of %u macroblocks decoded (slices lost or of two pictures)",
                    p->poc, p_Vid->num_dec_mb, p_Vid->PicSizeInMbs);
      error_exit(text, 500);
    }
    // A picture short of macroblocks is completed by concealment and stored,
    // so that the pictures predicting from it keep their reference; one with
    // macroblocks decoded twice cannot be told apart and is dropped.
    Macroblock *mbs = p_Vid->cur_buf != nullptr ? p_Vid->cur_buf->mb_data : nullptr;
    const Slice *first = p_Vid->ppSliceList != nullptr ? p_Vid->ppSliceList[0] : nullptr;
    if (p_Vid->num_dec_mb > static_cast<int>(p_Vid->PicSizeInMbs) || first == nullptr || mbs == nullptr ||
        conceal_missing_macroblocks(p_Vid, p, mbs, first->slice_serial) == 0) {
      drop_open_picture(p_Vid);
      return;
    }
  }
  if (p_Vid->deblock_mode == 0 && deblocking_applies(p_Vid, p)) {
    if (!separate_planes) {
      finish_row_deblocking(p_Vid, p);
    } else {
      for (int pl = 0; pl < 3; ++pl) {
        select_decoding_plane(p_Vid, pl, nullptr);
        deblock_picture(p_Vid, p_Vid->dec_picture);
      }
    }
  }
  if (separate_planes) {
    // Each plane interleaves the rows of its own field pairs before the planes are joined.
    for (int pl = 0; pl < 3 && p->mbaff_frame_flag; ++pl) {
      select_decoding_plane(p_Vid, pl, nullptr);
      mbaff_post_process(p_Vid);
    }
    select_decoding_plane(p_Vid, 0, nullptr);
    macroblock_layer_finish_picture(p_Vid);  // joins the planes into the plane-0 picture
    p = *dec_picture;
  } else if (p->mbaff_frame_flag) {
    mbaff_post_process(p_Vid);
  }
  if (p->structure == FRAME) collect_depth_for_jvf(p_Vid, p);
  else p_Vid->number /= 2;
  if (p->used_for_reference || p->inter_view_flag) pad_picture(p_Vid, p);
  const int structure = p->structure;
  const int slice_type = p->slice_type;
  const int idr = p->idr_flag;
  const int is_ref = p->used_for_reference;
  const int poc = p->poc, pic_num = p->pic_num, qp = p->qp, yuv = p->chroma_format_idc;
  const int layer = p->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  int voidx = get_view_order_index(p_Vid, p->view_id);
  if (voidx < 0) voidx = 0;
  for (int pl = 1; pl < 3; ++pl) {
    release_storable_picture(p_Vid->dec_picture_JV[pl]);
    p_Vid->dec_picture_JV[pl] = nullptr;
  }
  p_Vid->dec_picture_JV[0] = nullptr;
  // The buffer owns the picture from here, even when storing it fails.
  *dec_picture = nullptr;
  dpb_store_picture(p_Vid->p_Dpb_layer[layer], p);
  if (p_Vid->last_has_mmco_5[layer]) p_Vid->pre_frame_num = p_Vid->pre_frame_num_of[layer][voidx] = 0;
  set_slice_type_code(p_Vid, structure, slice_type, idr, is_ref);
  if (structure == TOP_FIELD) return;
  // Silent runs print a progress line instead and add the picture's time all the same.
  print_picture_status(p_Vid, layer, voidx, structure, poc, pic_num, qp, yuv, &p_Vid->picture_start);
  if (slice_type == I_SLICE || slice_type == SI_SLICE || slice_type == P_SLICE || is_ref) {
    // One count per access unit: its base texture view picture.
    if (layer == LAYER_TEXTURE && voidx == 0) ++p_Vid->number;
  } else {
    ++p_Vid->Bframe_ctr;
  }
  ++p_Vid->snr[layer * MAX_NUM_VIEWS + voidx].frame_ctr;
  ++p_Vid->g_nFrame;
}

}  // namespace quill::play
