// Slice set-up and decoding: reference lists with their checks, the
// inter-view reference positions and redundancy history, weighted-prediction
// tables (explicit, implicit H.264 8.4.2.3.1 and depth-range based), and the
// macroblock loop that hands each macroblock to the macroblock layer.
#include <cstdlib>
#include <cstring>

#include "acquisition.h"
#include "bit_reader.h"
#include "cabac_decode.h"
#include "deblock_mb.h"
#include "depth_range_weight.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"
#include "recon_mb.h"
#include "clip.h"

namespace quill::play {


namespace {

// Inter-view reference of the slice in a list: first entry of another
// texture view with the slice's picture order count.
int find_interview_entry(const Slice *s, int list) {
  for (int i = 0; i < s->listXsize[list]; ++i) {
    const StorablePicture *p = s->listX[list][i];
    if (p != nullptr && p->poc == s->ThisPOC && !p->is_depth && p->view_id != s->view_id) return i;
  }
  return -1;
}

void implicit_pair_weights(Slice *s, int l0, int l1, int curr_poc) {
  const int n0 = s->listXsize[l0] < 32 ? s->listXsize[l0] : 32;
  const int n1 = s->listXsize[l1] < 32 ? s->listXsize[l1] : 32;
  const int pps_idc = s->active_pps->weighted_bipred_idc;
  for (int c = 0; c < n0; ++c) {
    for (int i = 0; i < n1; ++i) {
      for (int comp = 0; comp < 3; ++comp) {
        if (pps_idc == 1 || (pps_idc == 0 && s->is_depth && s->depth_range_based_wp)) {
          // Field lists pair the field entries 2k and 2k + 1 of frame entry k.
          const int c0 = l0 < 2 ? c : c >> 1, i1 = l0 < 2 ? i : i >> 1;
          s->wbp_weight[l0][c][i][comp] = s->wp_weight[0][c0][comp];
          s->wbp_weight[l1][c][i][comp] = s->wp_weight[1][i1][comp];
          continue;
        }
        const StorablePicture *r0 = s->listX[l0][c], *r1 = s->listX[l1][i];
        if (r0 == nullptr || r1 == nullptr) continue;
        const int td = clip3(-128, 127, r1->poc - r0->poc);
        int w0 = 32, w1 = 32;
        if (td != 0 && !r0->is_long_term && !r1->is_long_term) {
          const int tb = clip3(-128, 127, curr_poc - r0->poc);
          const int tx = (16384 + std::abs(td / 2)) / td;
          const int scale = clip3(-1024, 1023, (tb * tx + 32) >> 6);
          w1 = scale >> 2;
          w0 = 64 - w1;
          if (w1 < -64 || w1 > 128) {
            w0 = w1 = 32;
            s->wp_offset[l0][c][comp] = s->wp_offset[l1][i][comp] = 0;
          }
        }
        s->wbp_weight[l0][c][i][comp] = w0;
        s->wbp_weight[l1][c][i][comp] = w1;
      }
    }
  }
}

}  // namespace

// ---- Entry points into the macroblock layer ---------------------------------

void macroblock_layer_install(Slice *currSlice) { install_slice_routines(currSlice); }

void macroblock_layer_start_picture(VideoState *p_Vid, Slice *currSlice) {
  install_neighbour_locators(p_Vid, currSlice->mb_aff_frame_flag);
  // The macroblock records need no reset: a record left from an earlier
  // picture carries the number of an earlier slice (slice_serial), so it never
  // counts as decoded in a slice of this picture.
}

void macroblock_layer_finish_picture(VideoState *p_Vid) {
  if (p_Vid->separate_colour_plane_flag) merge_colour_plane_pictures(p_Vid);
}

void macroblock_layer_start_cabac(Slice *currSlice) {
  if (currSlice->active_pps != nullptr && currSlice->active_pps->entropy_coding_mode_flag) {
    DataPartition *dp = &currSlice->partArr[0];
    Bitstream *bs = dp->bitstream;
    const int first_byte = (bs->bit_offset + 7) / 8;
    arith_decoder_start(dp->de_cabac, bs->streamBuffer, first_byte, &bs->cabac_read_pos, bs->byte_length);
  }
}

// ---- Slice set-up ---------------------------------------------------------------

void init_slice(VideoState *p_Vid, Slice *s) {
  s->dec_picture = p_Vid->dec_picture;
  // The picture was set up for its first slice's macroblock pairs: a slice
  // that reads them otherwise (its set sent again with other contents in
  // between) would lay its macroblocks out in another order than the
  // picture's deblocking and concealment read them.
  if (s->dec_picture != nullptr && (s->mb_aff_frame_flag != 0) != (s->dec_picture->mbaff_frame_flag != 0))
    error_exit("slice with macroblock pairs in a picture without them, or without them in a picture with them", 500);
  refresh_pic_numbers(s);
  s->init_ref_lists(s);
  if (s->svc_extension_flag == -1) check_ref_lists(s);
  else prepare_slice_ref_lists(s, s->ThisPOC);
  for (auto &t : s->tmp_list) {
    std::free(t);
    t = nullptr;
  }
  if (s->structure == FRAME) build_mbaff_field_lists(s);
  if (!(s->redundant_pic_cnt != 0 && static_cast<int>(s->frame_num) == p_Vid->previous_frame_num)) {
    for (int i = 16; i > 0; --i) s->ref_flag[i] = s->ref_flag[i - 1];
  }
  s->ref_flag[0] = s->redundant_pic_cnt == 0 ? p_Vid->Is_primary_correct : p_Vid->Is_redundant_correct;
  s->inter_view_ref_idx[0] = s->inter_view_ref_idx[1] = -1;
  if (!s->is_depth) {
    s->inter_view_ref_idx[0] = find_interview_entry(s, 0);
    if (s->slice_type == B_SLICE) s->inter_view_ref_idx[1] = find_interview_entry(s, 1);
  }
  s->inter_view_ref_present = s->inter_view_ref_idx[0] >= 0 || s->inter_view_ref_idx[1] >= 0;
  // A 3D-AVC texture slice whose lists hold such a picture carries the
  // view-synthesis skip and direct flags (mb_vsskip_flag, mb_direct_type_flag);
  // the MVC form of a texture view has none.
  const bool avc_3d_texture = !s->is_depth && s->svc_extension_flag == 1 && s->nal_unit_type == NALU_TYPE_SLC_3D;
  s->vsp_ref_flag = avc_3d_texture && s->inter_view_ref_present ? 1 : 0;
  s->vsp_list_idx[0] = s->vsp_ref_flag ? s->inter_view_ref_idx[0] : -1;
  s->vsp_list_idx[1] = s->vsp_ref_flag ? s->inter_view_ref_idx[1] : -1;
  const int voidx = get_view_order_index(p_Vid, s->view_id);
  s->alc_interview_found = 0;
  s->alc_interview_idx = s->alc_spare_idx = -1;
  // Luminance compensation: P texture slices of later views, predicting from
  // the first list-0 picture of the same instant in another view.
  if (!s->is_depth && p_Vid->active_subset_sps != nullptr && voidx >= 1 && s->slice_type == P_SLICE) {
    s->alc_flag = p_Vid->active_3dv_ext != nullptr ? p_Vid->active_3dv_ext->enable_alc_encoder_flag : 0;
    s->alc_interview_idx = find_interview_entry(s, 0);
    s->alc_interview_found = s->alc_interview_idx >= 0;
  } else {
    s->alc_flag = 0;
  }
  s->alc_ref_idx = s->alc_flag ? s->alc_interview_idx : -1;
  if (s->depth_based_mvp_flag) {
    const DepParamSet *dps = s->active_dps;
    if (dps != nullptr && dps->acquisition_info != nullptr && voidx >= 0 && voidx < ACQ_MAX_VIEWS)
      s->dmvp_disparity = std::abs(dps->acquisition_info->disparity_offset[voidx][0]);
  }
  prepare_inter_prediction(s, p_Vid->max_vmv_r);
  prepare_colocated(s);
}

// ---- Weighted prediction --------------------------------------------------------

void derive_depth_range_weights(const int defaults[3], Slice *s, int ***W, int ***O) {
  const StorablePicture *cur = s->dec_picture;
  const int L = s->luma_log2_weight_denom;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < s->listXsize[l] && i < 32; ++i)
      for (int c = 0; c < 3; ++c) {
        W[l][i][c] = defaults[c];
        O[l][i][c] = 0;
      }
  if (cur == nullptr) return;
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < s->listXsize[l] && i < 32; ++i) {
      const StorablePicture *ref = s->listX[l][i];
      if (ref == nullptr) continue;
      // Unusable depth ranges keep the default weight.
      DepthRangeWeight w;
      if (!depth_range_weight(cur->z_near, cur->z_far, ref->z_near, ref->z_far, L, &w)) continue;
      W[l][i][0] = w.weight;
      O[l][i][0] = w.offset;
    }
  }
}

void fill_wp_params(Slice *s) {
  const PicParamSet *pps = s->active_pps;
  static const int kDefaults[3] = {32, 32, 32};
  if (s->slice_type == B_SLICE) {
    if (s->depth_range_based_wp) {
      s->luma_log2_weight_denom = s->chroma_log2_weight_denom = 5;
      s->wp_round_luma = s->wp_round_chroma = 16;
      derive_depth_range_weights(kDefaults, s, s->wp_weight, s->wp_offset);
    }
    if (pps->weighted_bipred_idc == 2) {
      s->luma_log2_weight_denom = s->chroma_log2_weight_denom = 5;
      s->wp_round_luma = s->wp_round_chroma = 16;
      for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 32; ++i)
          for (int c = 0; c < 3; ++c) {
            s->wp_weight[l][i][c] = 32;
            s->wp_offset[l][i][c] = 0;
          }
    }
    // The pair weights of the decoder are made for its first B slice: a
    // stream without one does not pay for them.
    VideoState *p_Vid = s->p_Vid;
    if (p_Vid->wbp_weight == nullptr) get_mem4Dint(&p_Vid->wbp_weight, kWpBiLists, kWpRefs, kWpRefs, kWpComps);
    s->wbp_weight = p_Vid->wbp_weight;
    const StorablePicture *cur = s->dec_picture;
    implicit_pair_weights(s, 0, 1, s->ThisPOC);
    if (s->mb_aff_frame_flag && cur != nullptr) {
      implicit_pair_weights(s, 2, 3, cur->top_poc);
      implicit_pair_weights(s, 4, 5, cur->bottom_poc);
    }
  } else if (s->slice_type == P_SLICE && s->depth_range_based_wp) {
    s->luma_log2_weight_denom = s->chroma_log2_weight_denom = 5;
    s->wp_round_luma = s->wp_round_chroma = 16;
    derive_depth_range_weights(kDefaults, s, s->wp_weight, s->wp_offset);
  }
}

void mark_reference_entries(Slice *s, VideoState *p_Vid) {
  StorablePicture *none = p_Vid->no_reference_picture[s->is_depth ? LAYER_DEPTH : LAYER_TEXTURE];
  const int lists = s->mb_aff_frame_flag ? 6 : (s->slice_type == B_SLICE ? 2 : 1);
  for (int l = 0; l < lists; ++l) {
    for (int i = 0; i < s->listXsize[l] && i < MAX_LIST_SIZE; ++i) {
      StorablePicture *ref = s->listX[l][i];
      if (ref != nullptr) ref->no_ref = s->ThisPOC < p_Vid->recovery_poc && ref == none;
    }
  }
}

// ---- Decoding -------------------------------------------------------------------

void decode_slice_macroblocks(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  s->cod_counter = -1;
  // A slice of a separately coded colour plane decodes into that plane's
  // picture and macroblock arrays.
  if (p_Vid->separate_colour_plane_flag) select_decoding_plane(p_Vid, s->colour_plane_id, nullptr);
  if (p_Vid->cur_buf != nullptr) {
    s->mb_data = p_Vid->cur_buf->mb_data;
    s->siblock = p_Vid->cur_buf->siblock;
    s->ipredmode = p_Vid->cur_buf->ipredmode;
    s->intra_block = p_Vid->cur_buf->intra_block;
  }
  s->dec_picture = p_Vid->dec_picture;
  if (s->slice_type == B_SLICE) compute_direct_distance_scale(s, s->listX);
  if (s->slice_type != I_SLICE && s->slice_type != SI_SLICE) mark_reference_entries(s, p_Vid);
  prepare_macroblock_qps(s);
  const Sps3dvExtension *ext = p_Vid->active_3dv_ext;
  s->texture_motion_allowed = ext != nullptr && ext->inside_view_mvp && !s->anchor_pic_flag &&
                              s->slice_type != I_SLICE && s->is_depth && p_Vid->paired_texture_picture != nullptr;
  s->depth_partial_sample = s->is_depth && ext != nullptr && ext->PSIP;
  if (s->parse_macroblock != nullptr) {
    for (;;) {
      Macroblock *mb = begin_macroblock(s);
      s->parse_macroblock(mb);
      decode_macroblock(mb, s->dec_picture);
      if (p_Vid->row_deblocking.active) deblock_behind_decoding(p_Vid, s->dec_picture, mb->mb_addr);
      if (s->mb_aff_frame_flag && mb->mb_field) {
        s->num_ref_idx_active[0] >>= 1;
        s->num_ref_idx_active[1] >>= 1;
      }
      if (end_macroblock(s, !s->mb_aff_frame_flag || (s->current_mb_nr & 1))) break;
    }
    return;
  }
  // A slice without a macroblock parser: its macroblocks count as passed over so
  // that the picture completes and flows through the buffers.
  const int first = s->start_mb_nr * (1 + s->mb_aff_frame_flag);
  const int end = s->end_mb_nr_plus1 * (1 + s->mb_aff_frame_flag);
  s->num_dec_mb = end > first ? end - first : 0;
}

namespace {

// With every slice of the picture filtering at most within itself
// (deblocking mode 1), each slice is deblocked as soon as it is decoded: its
// macroblocks only, wherever slice groups put them.
void deblock_slice(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  StorablePicture *p = s->dec_picture;
  if (p_Vid->deblock_mode != 1 || p == nullptr || s->mb_data == nullptr) return;
  if (!deblocking_applies(p_Vid, p)) return;
  for (unsigned a = 0; a < p_Vid->PicSizeInMbs; ++a)
    if (s->mb_data[a].slice_number == s->slice_serial) deblock_mb(p_Vid, p, static_cast<int>(a));
}

}  // namespace

void decode_slice(Slice *s, int current_header) {
  if (s->active_pps->entropy_coding_mode_flag)
    init_cabac_contexts(s->mot_ctx, s->tex_ctx, s->qp, s->slice_type == I_SLICE || s->slice_type == SI_SLICE,
                        s->model_number);
  const PicParamSet *pps = s->active_pps;
  const bool depth_wp = s->is_depth && s->depth_range_based_wp;
  if (((pps->weighted_bipred_idc != 0 || depth_wp) && s->slice_type == B_SLICE) ||
      ((pps->weighted_pred_flag || depth_wp) && s->slice_type != I_SLICE))
    fill_wp_params(s);
  if (current_header == SLICE_NEW_PICTURE || current_header == SLICE_CONTINUE) decode_slice_macroblocks(s);
  deblock_slice(s);
}

}  // namespace quill::play
