// The Slice record's life: allocation with its partitions and bit buffers,
// set-up of its values and lists, with the routine tables taken from the
// layers that own them, the slice start and finish with the NAL units of its
// partitions, and release.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "check.h"
#include "cabac.h"
#include "direct_mv.h"
#include "dpb.h"
#include "error_exit.h"
#include "epzs.h"
#include "global.h"
#include "input_config.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "md_distortion.h"
#include "memalloc.h"
#include "motion_search.h"
#include "nal_output.h"
#include "parset.h"
#include "quantise.h"
#include "slice.h"
#include "slice_header.h"
#include "dmvp.h"
#include "slice_header_pred.h"
#include "rdopt.h"
#include "residual.h"
#include "seq_records.h"
#include "slice_coding.h"
#include "md_trial_record.h"
#include "stats.h"
#include "storable_picture.h"
#include "wp_estimation.h"
#include "wp_tables.h"

namespace quill::pack {

namespace {

// Byte bound of the stream buffer of each partition.
int stream_buffer_size(const VideoState *p_Vid, const InputConfig *p_Inp) {
  const int c = p_Inp->SeparateColourPlane ? 0 : 512;
  const int b = (256 * p_Vid->bitdepth_luma + c * p_Vid->bitdepth_chroma + 128) >> 3;
  switch (p_Inp->SliceMode) {
    case 1: return b * p_Inp->SliceArgument + 500;
    // A slice of at most SliceArgument bytes still holds the macroblock pair
    // that overflows it (written, then taken back) and its header: room for
    // two pairs beyond the limit.
    case 2: return std::max(2 * p_Inp->SliceArgument, p_Inp->SliceArgument + 4 * b + 500);
    default: return b * p_Vid->FrameSizeInMbs + 500;
  }
}

// The configured reference counts of P list 0 and of B lists 0 and 1 (0:
// every reference), counted in fields for a field slice. They cap the counts
// set so far (the PPS defaults, the redundant-picture and switching limits);
// the initial lists are cut to them, and the inter-view references of later
// views follow.
void limit_active_references(Slice *s) {
  const InputConfig *p_Inp = s->p_Inp;
  const int f = s->structure == FRAME ? 1 : 2;
  auto limit = [&](int list, int refs) {
    if (refs > 0) s->num_ref_idx_active[list] = static_cast<uint8_t>(std::min<int>(s->num_ref_idx_active[list], f * refs));
  };
  if (s->slice_type == P_SLICE || s->slice_type == SP_SLICE) {
    limit(0, p_Inp->PList0References);
  } else if (s->slice_type == B_SLICE) {
    limit(0, p_Inp->BList0References);
    limit(1, p_Inp->BList1References);
  }
}

// The reference lists of a slice: the initial lists of its type, the
// inter-view entries of non-base views, the list modification (by the view's
// order string with several views, by ReferenceReorder otherwise) and the
// MBAFF field lists. The active counts follow the built lists.
void build_slice_ref_lists(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = s->p_Inp;
  DecodedPictureBuffer *p_Dpb = s->p_Dpb;
  const int type = s->slice_type;
  const bool intra = type == I_SLICE || type == SI_SLICE;
  rebuild_short_term_index(p_Dpb);
  rebuild_long_term_index(p_Dpb);
  check_ref_frame_count(p_Dpb);
  refresh_pic_nums(s);
  // Redundant pictures: the primary picture predicts from at most
  // NumRefPrimary frames, its redundant copy from the one frame at the
  // redundant reference distance (placed first by the list command below).
  if (p_Inp->UseRedundantPicture && !intra)
    s->num_ref_idx_active[0] = static_cast<uint8_t>(
        p_Vid->coding_redundant ? 1 : std::max(1, std::min(p_Vid->frame_index, p_Inp->NumRefPrimary)));
  // Streams that switch into each other at SP pictures predict from the
  // previous picture only: after a switch the older ones differ.
  if ((p_Inp->SP_output || p_Inp->SP2_FRAMES) && (type == P_SLICE || type == SP_SLICE)) s->num_ref_idx_active[0] = 1;
  limit_active_references(s);
  if (intra)
    init_lists_intra(s);
  else if (type == B_SLICE)
    build_ref_lists_b(s);
  else
    build_ref_lists_p(s);
  const int vidx = get_view_order_index(p_Inp, s->view_id);
  if (p_Inp->NumberOfViews > 1 && vidx != 0) append_interview_refs(s);
  // Open GOP: a picture after the layer's last intra picture in output order
  // predicts from nothing before it, so that decoding can start at that
  // intra picture; each list ends at its first entry older than the intra
  // picture (keeping at least one entry).
  if (p_Inp->EnableOpenGOP && !intra && s->this_poc > p_Vid->last_i_poc)
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < s->listXsize[l]; ++i)
        if (s->listX[l][i] != nullptr && s->listX[l][i]->poc < p_Vid->last_i_poc) {
          s->listXsize[l] = static_cast<uint8_t>(std::max(1, i));
          break;
        }
  s->num_ref_idx_active[0] = s->listXsize[0];
  s->num_ref_idx_active[1] = s->listXsize[1];
  init_list_modification(s);
  // With reference duplication a pass other than the plain one orders its
  // lists by the duplicated orders.
  const bool duplicated = p_Inp->WPMCPrecision && (type == P_SLICE || type == B_SLICE) &&
                          wpx_current_mode(p_Vid) != kWpxPlainMode;
  if (p_Inp->NumberOfViews > 1)
    modify_ref_lists(s);
  else if (p_Inp->UseRedundantPicture && p_Vid->coding_redundant && !intra) {
    point_list0_at_redundant_reference(s, p_Vid->redundant_ref_distance);
    // The configuration checks keep that picture a short-term reference; a
    // run that lost it stops here rather than predicting from nothing.
    if (s->listXsize[0] == 0 || s->listX[0][0] == nullptr)
      error_exitf(500, "UseRedundantPicture: the redundant picture's reference, %d frames back, is no short-term "
                  "reference", p_Vid->redundant_ref_distance);
  }
  else if (duplicated)
    reorder_lists_default(s);
  else if (!intra)
    reorder_by_setting(s);
  if (s->mb_aff_frame_flag) build_mbaff_field_lists(s);
  if (type == B_SLICE) compute_direct_scale_factors(s, s->listX);
  // Every entry predicts from its plane of the colour being coded.
  for (int l = 0; l < (s->mb_aff_frame_flag ? 6 : 2); ++l)
    for (int j = 0; s->listX[l] != nullptr && j < s->listXsize[l]; ++j)
      if (StorablePicture *r = s->listX[l][j]) {
        if (r->colour_planes[s->colour_plane_id] != nullptr) r->current_plane = r->colour_planes[s->colour_plane_id];
        if (r->colour_phase_planes[s->colour_plane_id] != nullptr)
          r->current_phase_planes = r->colour_phase_planes[s->colour_plane_id];
      }
  if (intra) s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 0;
  p_Vid->active_refs_l0 = s->num_ref_idx_active[0];
  p_Vid->active_refs_l1 = s->num_ref_idx_active[1];
}

// Motion vectors of the searches, [2 lists][references][block modes][4][4].
void alloc_slice_motion(Slice *s) {
  int n = 1;
  for (int l = 0; l < 6; ++l) n = n > s->listXsize[l] ? n : s->listXsize[l];
  s->max_ref_entries = static_cast<int16_t>(n);
  get_mem5Dmv(&s->all_mv, 2, n, 11, 4, 4);
  if (s->slice_type == B_SLICE) {
    alloc_bipred_motion_sets(s, n);
    alloc_direct_motion(s);
    select_direct_motion(s, 1);
  }
  init_slice_bipred_flags(s);
}

}  // namespace

Slice *malloc_slice(VideoState *p_Vid, InputConfig *p_Inp) {
  Slice *s = new (std::nothrow) Slice;
  if (s == nullptr) alloc_failure_exit("malloc_slice: currSlice structure");
  s->p_Vid = p_Vid;
  s->p_Inp = p_Inp;
  s->symbol_mode = static_cast<uint8_t>(p_Inp->SymbolMode);
  const bool idr = p_Vid->current_picture != nullptr && p_Vid->current_picture->idr_flag;
  s->max_part_nr = (p_Inp->PartitionMode != 0 && !idr) ? 3 : 1;
  s->data_partitioned = !idr && p_Inp->PartitionMode == 1;
  if (s->symbol_mode == 1) {
    s->motion_contexts = create_contexts_MotionInfo();
    s->texture_contexts = create_contexts_TextureInfo();
  }
  s->partArr = new (std::nothrow) DataPartition[s->max_part_nr];
  if (s->partArr == nullptr) alloc_failure_exit("malloc_slice: partArr");
  const int size = stream_buffer_size(p_Vid, p_Inp);
  for (int i = 0; i < s->max_part_nr; ++i) {
    DataPartition &d = s->partArr[i];
    d.p_Slice = s;
    d.p_Vid = p_Vid;
    d.p_Inp = p_Inp;
    d.bitstream = new (std::nothrow) Bitstream;
    if (d.bitstream == nullptr) alloc_failure_exit("malloc_slice: Bitstream");
    d.bitstream->streamBuffer = new (std::nothrow) byte[size]();
    if (d.bitstream->streamBuffer == nullptr) alloc_failure_exit("malloc_slice: StreamBuffer");
    d.bitstream->buffer_size = size;
    d.bitstream->trace = run_trace(p_Vid);
    d.arith_encoder = arienco_create_encoding_environment();
    d.arith_encoder_saved = arienco_create_encoding_environment();
    d.arith_encoder->owner = p_Vid;
    d.arith_encoder_saved->owner = p_Vid;
  }
  return s;
}

void release_slice(Slice *currSlice) {
  if (currSlice == nullptr) return;
  free_rdopt(currSlice);
  release_ref_lists(currSlice);
  release_ref_pic_list_reordering_buffer(currSlice);
  release_interview_reordering_buffer(currSlice);
  if (currSlice->all_mv != nullptr) free_mem5Dmv(currSlice->all_mv);
  free_bipred_motion_sets(currSlice);
  free_direct_motion(currSlice);
  epzs_free_slice_data(currSlice);
  free_slice_wp_tables(currSlice);
  if (currSlice->partArr != nullptr) {
    for (int i = 0; i < currSlice->max_part_nr; ++i) {
      DataPartition &d = currSlice->partArr[i];
      if (d.bitstream != nullptr) delete[] d.bitstream->streamBuffer;
      delete d.bitstream;
      if (d.arith_encoder) arienco_delete_encoding_environment(d.arith_encoder);
      if (d.arith_encoder_saved) arienco_delete_encoding_environment(d.arith_encoder_saved);
      if (d.nal_unit) FreeNALU(d.nal_unit);
    }
    delete[] currSlice->partArr;
  }
  if (currSlice->motion_contexts) free_contexts_MotionInfo(currSlice->motion_contexts);
  if (currSlice->texture_contexts) free_contexts_TextureInfo(currSlice->texture_contexts);
  delete[] currSlice->ac_coeff_store;
  delete[] currSlice->dc_coeff_store;
  free_rdoq_trial_record(currSlice);
  for (auto &kind : currSlice->pair_trials)
    for (MbTrialRecord *&t : kind) delete_trial_record(t);
  delete currSlice;
}

void release_picture_slices(Picture *pic) {
  if (pic == nullptr) return;
  for (int i = 0; i < pic->no_slices; ++i) {
    Slice *s = pic->slices[i];
    if (s == nullptr || s->partArr == nullptr) continue;
    for (int p = 0; p < s->max_part_nr; ++p)
      if (s->partArr[p].bitstream != nullptr && s->partArr[p].bitstream->write_flag && s->partArr[p].nal_unit) {
        FreeNALU(s->partArr[p].nal_unit);
        s->partArr[p].nal_unit = nullptr;
      }
  }
  for (int i = 0; i < pic->no_slices; ++i) {
    release_slice(pic->slices[i]);
    pic->slices[i] = nullptr;
  }
}

void init_slice(VideoState *p_Vid, Slice **currSlice, int start_mb_addr) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  Picture *pic = p_Vid->current_picture;
  QUILL_CHECK(pic != NULL);
  p_Vid->current_mb_addr = start_mb_addr;
  if (pic->no_slices + 1 >= MAXSLICEPERPICTURE + 1)
    error_exitf(-1,
                "Too many slices per picture: one needs more than %d (SliceMode %d, SliceArgument %d); raise "
                "SliceArgument, or use fewer slice groups.",
                MAXSLICEPERPICTURE, p_Inp->SliceMode, p_Inp->SliceArgument);
  Slice *s = malloc_slice(p_Vid, p_Inp);
  pic->slices[pic->no_slices++] = s;
  p_Vid->current_slice = s;
  *currSlice = s;
  s->active_pps = p_Vid->active_pps;
  s->active_sps = p_Vid->active_sps;
  s->active_dps = p_Vid->active_dps;
  s->p_Dpb = p_Vid->p_Dpb;
  s->qp = p_Vid->qp;
  s->slice_type = p_Vid->type;
  s->slice_id = p_Vid->current_slice_nr;
  s->idr_flag = pic->idr_flag;
  s->frame_num = p_Vid->frame_num;
  s->max_frame_num = p_Vid->max_frame_num;
  s->this_poc = p_Vid->poc;
  s->picture_poc = p_Vid->structure == 2 ? p_Vid->bottompoc : p_Vid->structure == 1 ? p_Vid->toppoc : p_Vid->framepoc;
  s->framepoc = p_Vid->framepoc;
  s->current_poc = s->picture_poc;
  s->start_mb_nr = start_mb_addr;
  s->colour_plane_id = p_Vid->colour_plane_id;
  s->si_slice = s->slice_type == SI_SLICE;
  // A switching SP picture reproduces the levels read from its input file.
  s->sp_switching = s->slice_type == SP_SLICE && p_Vid->sp2_frame_indicator;
  s->joint_444 = p_Vid->P444_joined;
  s->disable_thresholding = p_Inp->DisableThresholding;
  s->transform_8x8_mode = p_Inp->Transform8x8Mode;
  s->use_rdoquant = p_Inp->UseRDOQuant;
  s->rdoq_qp_num = p_Inp->RDOQ_QP_Num;
  init_rdoq_qp_offsets(s);
  alloc_rdoq_trial_record(s);
  s->width_blk4 = p_Vid->width / 4;
  s->height_blk4 = p_Vid->height / 4;
  s->structure = p_Vid->structure;
  s->mb_aff_frame_flag = p_Vid->mbaff_frame_flag;
  if (s->mb_aff_frame_flag && p_Inp->MbInterlace == 2 && s->pair_trials[0][0] == nullptr)
    for (auto &kind : s->pair_trials)
      for (MbTrialRecord *&t : kind) t = new_trial_record("init_slice: pair_trials");
  s->partition_mode = static_cast<int16_t>(p_Inp->PartitionMode);
  s->pic_size_in_mbs = p_Vid->PicSizeInMbs;
  s->num_blk8x8_uv = p_Vid->num_blk8x8_uv;
  s->nal_reference_idc = p_Vid->nal_reference_idc;
  s->bitdepth_luma = p_Vid->bitdepth_luma;
  s->bitdepth_chroma = p_Vid->bitdepth_chroma;
  if (s->active_pps != nullptr) {
    s->num_ref_idx_active[0] = static_cast<uint8_t>(s->active_pps->num_ref_idx_l0_default_active_minus1 + 1);
    s->num_ref_idx_active[1] = static_cast<uint8_t>(s->active_pps->num_ref_idx_l1_default_active_minus1 + 1);
  }
  if (s->slice_type == I_SLICE || s->slice_type == SI_SLICE) {
    s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 0;
  }
  // The header writes a weight table and the prediction weights exactly when
  // this mode says so; it must follow the PPS the decoder reads.
  if (s->active_pps != nullptr) {
    if (s->slice_type == P_SLICE || s->slice_type == SP_SLICE)
      s->weighted_prediction_mode = s->active_pps->weighted_pred_flag;
    else if (s->slice_type == B_SLICE)
      s->weighted_prediction_mode = s->active_pps->weighted_bipred_idc;
  }
  s->direct_spatial_mv_pred_flag = p_Vid->direct_spatial_mv_pred_flag;
  // A pass that codes with deblocking off says so in every slice header.
  s->disable_deblocking_filter_idc = p_Vid->deblock_off_pass ? 1 : p_Vid->df_disable_idc;
  s->slice_alpha_c0_offset = p_Vid->df_alpha_offset;
  s->slice_beta_offset = p_Vid->df_beta_offset;
  s->view_id = p_Vid->current_view_id;
  s->is_depth = p_Vid->is_depth;
  // Depth slices of the 3D profile without a weight table carry the flag
  // that derives the weights from the depth ranges in both programs.
  s->depth_range_based_wp = p_Vid->is_depth && p_Inp->DepthRangeBasedWP && s->slice_type != I_SLICE &&
                            s->slice_type != SI_SLICE && s->weighted_prediction_mode == 0 &&
                            s->active_sps != nullptr && s->active_sps->profile_idc == ThreeDV_EXTEND_HIGH;
  s->disp_enabled = p_Vid->is_depth && p_Inp->DISP;
  s->psip_enabled = p_Vid->is_depth && p_Inp->PSIP;
  // The decoder reads mb_inside_view_mvp_flag only in non-anchor P and B depth slices.
  const bool anchor = p_Vid->current_frame_entry != nullptr && p_Vid->current_frame_entry->anchor_pic_flag;
  s->inside_view_mvp_enabled = p_Vid->is_depth && p_Inp->IVMP && p_Vid->texture_recon != nullptr &&
                               !p_Vid->texture_recon->is_depth && !anchor && s->slice_type != I_SLICE &&
                               s->slice_type != SI_SLICE;
  for (int i = 0; i < s->max_part_nr; ++i) {
    Bitstream *bs = s->partArr[i].bitstream;
    bs->bits_to_go = 8;
    bs->byte_pos = 0;
    bs->byte_buf = 0;
  }
  // The search, the vector predictors, the writers and the deblocking filter
  // share the reconstructed picture's motion field.
  // With separately coded colour planes each plane has a motion field of its own.
  if (StorablePicture *r = p_Vid->current_recon)
    p_Vid->enc_motion_field = p_Inp->SeparateColourPlane ? r->motion_field_planes[s->colour_plane_id] : r->motion_field;
  else
    p_Vid->enc_motion_field = nullptr;
  build_slice_ref_lists(s);
  choose_marking_commands(s);
  // Luminance compensation: P texture slices of non-base views; its
  // reference is the first list-0 picture of the same instant in another
  // texture view (the decoder finds the same index).
  s->alc_enabled = p_Inp->AdaptiveLuminanceCompensation == 1 && !s->is_depth && s->slice_type == P_SLICE &&
                   get_view_order_index(p_Inp, p_Vid->current_view_id) >= 1;
  s->alc_ref_idx = -1;
  for (int i = 0; s->alc_enabled && i < s->listXsize[0]; ++i) {
    const StorablePicture *ref = s->listX[0][i];
    if (ref != nullptr && ref->poc == s->this_poc && !ref->is_depth && ref->view_id != s->view_id) {
      s->alc_ref_idx = i;
      break;
    }
  }
  // The first texture picture of the same instant in another view, per list.
  // In 3D-AVC texture slices it brings the view-synthesis skip and direct
  // flags into the macroblock layer (the MVC form of a texture view has none).
  s->interview_list_pos[0] = s->interview_list_pos[1] = -1;
  const int lists = s->slice_type == B_SLICE ? 2 : s->slice_type == I_SLICE || s->slice_type == SI_SLICE ? 0 : 1;
  for (int l = 0; l < lists && !s->is_depth; ++l)
    for (int i = 0; i < s->listXsize[l]; ++i) {
      const StorablePicture *ref = s->listX[l][i];
      if (ref != nullptr && ref->poc == s->this_poc && !ref->is_depth && ref->view_id != s->view_id) {
        s->interview_list_pos[l] = i;
        break;
      }
    }
  const bool avc_3d_texture = !s->is_depth && s->view_id != 0 && p_Inp->CompatibilityCategory != 0 &&
                              s->partition_mode == 0;
  s->same_time_interview_ref =
      avc_3d_texture && (s->interview_list_pos[0] >= 0 || s->interview_list_pos[1] >= 0) ? 1 : 0;
  for (int l = 0; l < 2; ++l) s->same_time_interview_idx[l] = s->same_time_interview_ref ? s->interview_list_pos[l] : -1;
  setup_depth_based_mvp(s);
  if (s->slice_type != I_SLICE && s->slice_type != SI_SLICE) alloc_slice_motion(s);
  install_motion_search_routines(s);
  // With the lists final the weights of the slice are estimated.
  prepare_slice_weights(s);
  // The routine tables of the slice, from the layers that own them; the
  // reference-index writers depend on the built list lengths.
  s->writers = slice_syntax_writers(*s);
  s->quant = quant_routines(*s);
  install_residual_routines(s);
  s->ac_coeff_store = new (std::nothrow) int32_t[12][4][2][65]();
  s->dc_coeff_store = new (std::nothrow) int32_t[3][2][65]();
  if (s->ac_coeff_store == nullptr || s->dc_coeff_store == nullptr) alloc_failure_exit("init_slice: coefficient stores");
  init_rdopt(s);  // its buffers, and the intra and mode-decision tables
  if (s->p_RDO != nullptr)
    s->p_RDO->vs_scale = view_synthesis_scale(p_Vid, p_Inp, get_view_order_index(p_Inp, p_Vid->current_view_id));
}

int start_slice(Slice *currSlice, CodingStats *stats) {
  VideoState *p_Vid = currSlice->p_Vid;
  RTPAdvanceTimestamp(p_Vid, currSlice->frame_no);
  // The initialisation model is chosen before the header writes it as cabac_init_idc.
  if (currSlice->symbol_mode == 1) select_context_model(currSlice);
  int bits = 0;
  choose_slice_header_sources(currSlice, p_Vid);
  const int parts = (currSlice->partition_mode != 0 && !currSlice->idr_flag) ? currSlice->max_part_nr : 1;
  for (int i = 0; i < parts; ++i) {
    DataPartition &d = currSlice->partArr[i];
    Bitstream *bs = d.bitstream;
    bs->write_flag = 0;
    bits += i == 0 ? write_slice_header(currSlice) : write_partition_slice_id(currSlice, i);
    if (i == 0) record_slice_header(currSlice, p_Vid);
    if (currSlice->symbol_mode == 1) {
      if (bs->bits_to_go < 8) {
        bits += bs->bits_to_go;
        align_with_ones(p_Vid, bs, stats);
      }
      arienco_begin_encoding(d.arith_encoder, bs->streamBuffer, &bs->byte_pos);
      arienco_clear_bin_count(d.arith_encoder);
    }
  }
  if (currSlice->symbol_mode == 1) {
    init_cabac_contexts(currSlice);
  } else if (p_Vid->nz_coeff != nullptr) {
    for (int mb = 0; mb < currSlice->pic_size_in_mbs; ++mb) clear_mb_nonzero_counts(p_Vid, mb);
  }
  return bits;
}

void create_slice_nal_units(Slice *currSlice, int bottom_field) {
  (void)bottom_field;
  VideoState *p_Vid = currSlice->p_Vid;
  InputConfig *p_Inp = currSlice->p_Inp;
  for (int i = 0; i < currSlice->max_part_nr; ++i) {
    DataPartition &d = currSlice->partArr[i];
    if (!d.bitstream->write_flag) continue;
    NalUnit *n = AllocNALU(d.bitstream->buffer_size);
    d.nal_unit = n;
    n->startcodeprefix_len = (i == 0 && currSlice->start_mb_nr == 0) ? 4 : 3;
    n->forbidden_bit = 0;
    const bool several = p_Inp->NumberOfViews > 1;
    const bool base_texture = !currSlice->is_depth && currSlice->view_id == 0;
    // The texture layer's CompatibilityCategory chooses the header extension
    // of type-21 units (0 MVC, 1 3D-AVC) in both layers.
    const InputConfig *texture_inp = currSlice->is_depth && p_Vid->p_OtherInp ? p_Vid->p_OtherInp : p_Inp;
    const int compatibility = texture_inp->CompatibilityCategory ? 1 : 0;
    const int ref_idc = currSlice->nal_reference_idc ? NALU_PRIORITY_HIGH : NALU_PRIORITY_DISPOSABLE;
    if (base_texture && currSlice->idr_flag) {
      n->nal_unit_type = NALU_TYPE_IDR;
      n->nal_reference_idc = NALU_PRIORITY_HIGHEST;
    } else if (currSlice->partition_mode != 0) {
      n->nal_unit_type = NALU_TYPE_DPA + i;
      n->nal_reference_idc = ref_idc;
    } else if (several || (p_Vid->p_OtherVid != nullptr)) {
      n->nal_unit_type = currSlice->is_depth ? NALU_TYPE_SLC_3D
                         : base_texture       ? NALU_TYPE_SLICE
                         : compatibility      ? NALU_TYPE_SLC_3D
                                              : NALU_TYPE_SLC_EXT;
      n->nal_reference_idc = ref_idc;
    } else {
      n->nal_unit_type = NALU_TYPE_SLICE;
      n->nal_reference_idc = ref_idc;
    }
    if (several) {
      n->non_idr_flag = currSlice->idr_flag ? 0 : 1;
      n->priority_id = currSlice->view_id != 0 ? 1 : 0;
      n->view_id = currSlice->view_id;
      n->temporal_id = p_Vid->temporal_level;
      const FrameEntry *e = p_Vid->current_frame_entry;
      n->anchor_pic_flag = e ? e->anchor_pic_flag : 0;
      n->inter_view_flag = e ? e->inter_view_flag : 0;
      n->reserved_one_bit = 1;
      n->svc_extension_flag = compatibility;
      n->depth_flag = currSlice->is_depth ? 1 : 0;
    }
  }
}

void finish_slice(Macroblock *currMB, int picture_complete, CodingStats *stats) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = s->p_Vid;
  const int bits_before = currMB->bit_counts.stuffing_bits;
  if (s->symbol_mode == 1) write_terminating_bit(s, 1);
  create_slice_nal_units(s, p_Vid->structure == 2);
  for (int i = 0; i < s->max_part_nr; ++i) {
    DataPartition &d = s->partArr[i];
    Bitstream *bs = d.bitstream;
    if (!bs->write_flag || d.nal_unit == nullptr) continue;
    if (s->symbol_mode == 0) {
      write_rbsp_trailing_bits(bs);
    } else {
      arienco_finish_encoding(currMB, d.arith_encoder);
      arienco_add_bins_to_picture(p_Vid, d.arith_encoder);
      bs->bits_to_go = 8;
      bs->byte_buf = 0;
    }
    d.nal_unit->len = insert_emulation_prevention(d.nal_unit->buf, bs->streamBuffer, bs->byte_pos);
    if (s->symbol_mode == 1) {
      p_Vid->picture_bytes += d.nal_unit->len + 1;
      if (picture_complete && i == s->max_part_nr - 1) add_cabac_zero_words(p_Vid, d.nal_unit, stats);
    }
  }
  if (s->symbol_mode == 1) store_best_context_model(s);
  if (stats != nullptr) stats->stuffing_bits[s->slice_type] += currMB->bit_counts.stuffing_bits - bits_before;
  if (StorablePicture *rec = p_Vid->current_recon) {
    rec->active_list_size[0] = s->listXsize[0];
    rec->active_list_size[1] = s->listXsize[1];
    rec->is_depth = p_Vid->is_depth;
    rec->mb_summary_filled = rec->structure == FRAME;
  }
}

}  // namespace quill::pack
