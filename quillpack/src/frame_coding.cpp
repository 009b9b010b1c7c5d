// Picture preparation, one frame pass (reconstruction set-up, the slice loop
// over all slice groups, deblocking) and the per-picture values the slices read.
#include "frame_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cabac.h"
#include "mv_limits.h"
#include "deblock.h"
#include "dpb.h"
#include "fmo.h"
#include "global.h"
#include "wp_tables.h"
#include "input_config.h"
#include "intra_refresh.h"
#include "macroblock.h"
#include "neighbour.h"
#include "parset.h"
#include "picture_distortion.h"
#include "quant.h"
#include "seq_structure.h"
#include "slice.h"
#include "slice_coding.h"
#include "stats.h"
#include "storable_picture.h"
#include "bitstream.h"

namespace quill::pack {

namespace {

// Deblocking keys by picture type (P, B, I, SP, SI), reference then non-reference.
struct DeblockKeys {
  int InputConfig::*disable[2];
  int InputConfig::*alpha[2];
  int InputConfig::*beta[2];
};
constexpr DeblockKeys kDeblockKeys[5] = {
    {{&InputConfig::DFDisableRefPSlice, &InputConfig::DFDisableNRefPSlice},
     {&InputConfig::DFAlphaRefPSlice, &InputConfig::DFAlphaNRefPSlice},
     {&InputConfig::DFBetaRefPSlice, &InputConfig::DFBetaNRefPSlice}},
    {{&InputConfig::DFDisableRefBSlice, &InputConfig::DFDisableNRefBSlice},
     {&InputConfig::DFAlphaRefBSlice, &InputConfig::DFAlphaNRefBSlice},
     {&InputConfig::DFBetaRefBSlice, &InputConfig::DFBetaNRefBSlice}},
    {{&InputConfig::DFDisableRefISlice, &InputConfig::DFDisableNRefISlice},
     {&InputConfig::DFAlphaRefISlice, &InputConfig::DFAlphaNRefISlice},
     {&InputConfig::DFBetaRefISlice, &InputConfig::DFBetaNRefISlice}},
    {{&InputConfig::DFDisableRefSPSlice, &InputConfig::DFDisableNRefSPSlice},
     {&InputConfig::DFAlphaRefSPSlice, &InputConfig::DFAlphaNRefSPSlice},
     {&InputConfig::DFBetaRefSPSlice, &InputConfig::DFBetaNRefSPSlice}},
    {{&InputConfig::DFDisableRefSISlice, &InputConfig::DFDisableNRefSISlice},
     {&InputConfig::DFAlphaRefSISlice, &InputConfig::DFAlphaNRefSISlice},
     {&InputConfig::DFBetaRefSISlice, &InputConfig::DFBetaNRefSISlice}},
};

int InputConfig::*const kChangeQP[5] = {&InputConfig::ChangeQPP, &InputConfig::ChangeQPB, &InputConfig::ChangeQPI,
                                         &InputConfig::ChangeQPSP, &InputConfig::ChangeQPSI};

void clear_slice_membership(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Inp->SeparateColourPlane) {
    for (Macroblock *plane : p_Vid->mb_data_JV)
      if (plane)
        for (int i = 0; i < p_Vid->FrameSizeInMbs; ++i) plane[i].slice_number = -1;
  } else if (p_Vid->mb_data) {
    for (int i = 0; i < p_Vid->FrameSizeInMbs; ++i) p_Vid->mb_data[i].slice_number = -1;
  }
}

// Rows y .. y + 2 * rows - 1 of a field pair lie stacked (top-field
// macroblock above the bottom-field one) while the picture is coded; they go
// back to frame order, the top field's rows at even frame rows.
// The rows of a field pair between the stacked order (top field macroblock
// above the bottom one) and frame order (`to_frame`), or back.
void interleave_rows(imgpel **plane, int y, int x, int rows, int width, imgpel *work, bool to_frame = true) {
  for (int i = 0; i < 2 * rows; ++i) std::memcpy(work + i * width, plane[y + i] + x, (size_t)width);
  for (int i = 0; i < rows; ++i) {
    const int top = to_frame ? y + 2 * i : y + i, bottom = to_frame ? y + 2 * i + 1 : y + rows + i;
    const int from_top = to_frame ? i : 2 * i, from_bottom = to_frame ? rows + i : 2 * i + 1;
    std::memcpy(plane[top] + x, work + from_top * width, (size_t)width);
    std::memcpy(plane[bottom] + x, work + from_bottom * width, (size_t)width);
  }
}

// The field pairs of an MBAFF frame's reconstruction stacked again.
void stack_field_mb_pairs(VideoState *p_Vid) {
  StorablePicture *r = p_Vid->current_recon;
  imgpel work[32 * 16];
  for (int addr = 0; addr < p_Vid->PicSizeInMbs; addr += 2) {
    if (!p_Vid->mb_data[addr].mb_field) continue;
    int16_t col = 0, row = 0;
    p_Vid->get_mb_position(p_Vid->PicPos, addr, &col, &row);
    interleave_rows(r->luma_plane, 16 * row, 16 * col, 16, 16, work, false);
    if (p_Vid->yuv_format != YUV400)
      for (int c = 0; c < 2; ++c)
        interleave_rows(r->chroma_planes[c], p_Vid->mb_cr_size_y * row, p_Vid->mb_cr_size_x * col,
                        p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x, work, false);
  }
}

// After the slices (and the deblocking) of an MBAFF frame: the field pairs'
// samples in frame order, and the picture's per-block field map.
// With separately coded colour planes, the current plane's pairs (each plane
// chooses its own field pairs).
void interleave_field_mb_pairs(VideoState *p_Vid) {
  StorablePicture *r = p_Vid->current_recon;
  const bool separate = p_Vid->p_Inp->SeparateColourPlane != 0;
  byte **field_map = separate ? r->mb_field_plane[p_Vid->colour_plane_id] : r->mb_field;
  imgpel work[32 * 16];
  for (int addr = 0; addr < p_Vid->PicSizeInMbs; ++addr) {
    const bool field = p_Vid->mb_data[addr].mb_field != 0;
    int16_t col = 0, row = 0;
    p_Vid->get_mb_position(p_Vid->PicPos, addr, &col, &row);
    if (field_map)
      for (int j = 0; j < 4; ++j) std::memset(&field_map[4 * row + j][4 * col], field ? 1 : 0, 4);
    if (!field || (addr & 1)) continue;
    interleave_rows(r->current_plane, 16 * row, 16 * col, 16, 16, work);
    if (p_Vid->yuv_format != YUV400 && !separate)
      for (int c = 0; c < 2; ++c)
        interleave_rows(r->chroma_planes[c], p_Vid->mb_cr_size_y * row, p_Vid->mb_cr_size_x * col,
                        p_Vid->mb_cr_size_y, p_Vid->mb_cr_size_x, work);
  }
}

float plane_sse_sum(const VideoState *p_Vid) {
  const float *v = p_Vid->p_Dist->metric[SSE].value;
  return v[0] + v[1] + v[2];
}

// Squared error of the reconstruction against the frame source, Y + Cb + Cr;
// an MBAFF frame is measured with its field pairs in frame order.
float recon_sse(VideoState *p_Vid) {
  if (p_Vid->mbaff_frame_flag) interleave_field_mb_pairs(p_Vid);
  picture_sse(p_Vid, &p_Vid->source_picture);
  if (p_Vid->mbaff_frame_flag) stack_field_mb_pairs(p_Vid);
  return plane_sse_sum(p_Vid);
}

}  // namespace

SliceEntryList *slice_list_of_structure(const FrameEntry *e, int structure) {
  if (!e) return nullptr;
  return structure == BOTTOM_FIELD ? e->bottom_slices : structure == TOP_FIELD ? e->top_slices : e->frame_slices;
}

// Sequence values the reconstruction writer and the buffer read from each picture.
void copy_sps_info_to_picture(VideoState *p_Vid, StorablePicture *p) {
  const SeqParamSet *sps = p_Vid->active_sps;
  p->chroma_format_idc = p_Vid->yuv_format;
  p->force_yuv400 = p_Vid->force_yuv400;
  p->chroma_mask_mv_x = p_Vid->chroma_mask_mv_x;
  p->chroma_mask_mv_y = p_Vid->chroma_mask_mv_y;
  p->chroma_shift_x = p_Vid->chroma_shift_x;
  p->chroma_shift_y = p_Vid->chroma_shift_y;
  if (!sps) return;
  p->chroma_format_idc = sps->chroma_format_idc;
  p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
  p->frame_cropping_flag = sps->frame_cropping_flag;
  p->frame_crop_left_offset = sps->frame_cropping_flag ? (int)sps->frame_crop_left_offset : 0;
  p->frame_crop_right_offset = sps->frame_cropping_flag ? (int)sps->frame_crop_right_offset : 0;
  p->frame_crop_top_offset = sps->frame_cropping_flag ? (int)sps->frame_crop_top_offset : 0;
  p->frame_crop_bottom_offset = sps->frame_cropping_flag ? (int)sps->frame_crop_bottom_offset : 0;
}

// The other layer's picture of the same view component, when that layer has
// coded it already: the two pictures point at each other.
void link_depth_picture(VideoState *p_Vid, StorablePicture *r) {
  p_Vid->texture_recon = nullptr;
  r->other_layer_picture = nullptr;
  VideoState *other = p_Vid->p_OtherVid;
  if (!other || !other->p_Dpb || !other->p_Dpb->fs) return;
  const DecodedPictureBuffer *dpb = other->p_Dpb;
  for (unsigned i = 0; i < dpb->stores_in_use; ++i) {
    StorablePicture *f = dpb->fs[i]->frame;
    if (!f || f->view_id != r->view_id || f->frame_num != r->frame_num || f->poc != p_Vid->framepoc) continue;
    r->other_layer_picture = f;
    if (!f->other_layer_picture) f->other_layer_picture = r;
    if (p_Vid->is_depth) p_Vid->texture_recon = f;
    return;
  }
}

void init_picture_3dv_info(VideoState *p_Vid, InputConfig *p_Inp, StorablePicture *r) {
  const int v = std::max(0, get_view_order_index(p_Inp, p_Vid->current_view_id));
  r->view_id = p_Vid->current_view_id;
  r->is_depth = p_Vid->is_depth;
  // Order of the reference groups in the lists of this picture: the base
  // view has temporal references only; another view takes its anchor or
  // non-anchor string from the view file.
  const char *order = "0";
  if (v > 0 && v < MAX_VIEWS) {
    const FrameEntry *e = p_Vid->current_frame_entry;
    order = e && e->anchor_pic_flag ? p_Inp->ReorderAtAnchor[v] : p_Inp->ReorderAtNonAnchor[v];
  }
  std::snprintf(p_Vid->ref_list_order, sizeof p_Vid->ref_list_order, "%.4s", order);
  if (v < MAX_VIEWS) {
    r->z_near = p_Vid->coded_z_near[v];
    r->z_far = p_Vid->coded_z_far[v];
  }
  if (p_Vid->is_depth) {
    r->nonlinear_depth_segments = p_Vid->nonlinear_model_count;
    std::copy(p_Vid->nonlinear_model, p_Vid->nonlinear_model + NONLINEAR_MODEL_SIZE, r->nonlinear_depth_table);
  } else {
    r->nonlinear_depth_segments = 0;
    r->nonlinear_depth_table[0] = r->nonlinear_depth_table[1] = 0;
  }
  r->resample_output = p_Vid->resample_output;
  r->resampler = p_Vid->resample_output ? p_Vid->output_resize : nullptr;
  link_depth_picture(p_Vid, r);
}

// A new reconstruction of the current structure in slot, made current.
void init_recon_picture(VideoState *p_Vid, InputConfig *p_Inp, StorablePicture **slot) {
  StorablePicture *r =
      alloc_storable_picture(p_Vid, p_Vid->structure, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr);
  *slot = r;
  p_Vid->poc = p_Vid->framepoc;
  r->poc = p_Vid->framepoc;
  r->poc_top = p_Vid->toppoc;
  r->poc_bottom = p_Vid->bottompoc;
  r->poc_frame = p_Vid->framepoc;
  r->frame_num = r->pic_num = p_Vid->frame_num;
  r->coded_as_frame = 1;
  p_Vid->mbaff_frame_flag = p_Inp->MbInterlace != 0;
  r->mbaff_frame_flag = p_Vid->mbaff_frame_flag;
  install_neighbour_routines(p_Vid, p_Vid->mbaff_frame_flag);
  p_Vid->current_recon = r;
  copy_sps_info_to_picture(p_Vid, r);
  init_picture_3dv_info(p_Vid, p_Inp, r);
}

// One coding of the picture (frame or field) into pic.
void code_picture(VideoState *p_Vid, InputConfig *p_Inp, Picture *pic) {
  p_Vid->current_picture = pic;
  // Every coding starts with no macroblock in a slice: a neighbour is
  // available once coded in the current slice. The frame coding of a picture
  // coded as fields too (PicInterlace 2) left its slice numbers behind, and
  // with slice groups, whose map units differ between frame and field, a
  // field macroblock took a neighbour of another group, not yet coded, for
  // one of its slice.
  clear_slice_membership(p_Vid, p_Inp);
  const SliceEntryList *l = slice_list_of_structure(p_Vid->current_frame_entry, p_Vid->structure);
  pic->idr_flag = l ? (uint8_t)(l->idr_flag != 0) : 0;
  release_picture_slices(pic);  // a container reused by a later pass
  pic->no_slices = 0;
  // Each pass picks its weighting method (it follows nal_reference_idc);
  // the first pass of a picture starts from cleared region tables.
  select_wp_methods(p_Vid, p_Inp, 0);
  if (p_Vid->rd_pass_index == 0) reset_wp_tables(p_Vid, p_Inp);
  advance_intra_refresh(p_Vid);
  if (p_Inp->SeparateColourPlane) {
    // Each colour plane is coded in slices of its own (colour_plane_id), as
    // a monochrome picture into its plane of the reconstruction.
    for (int plane = 0; plane < 3; ++plane) {
      p_Vid->current_mb_addr = 0;
      p_Vid->picture_qp_sum = p_Vid->active_refs_l0 = p_Vid->active_refs_l1 = 0;
      set_coding_colour_plane(p_Vid, plane);
      code_picture_slices(p_Vid, p_Inp);
    }
    set_coding_colour_plane(p_Vid, 0);
    if (!(p_Inp->SkipDeBlockNonRef && p_Vid->nal_reference_idc == 0)) deblock_coded_picture(p_Vid, p_Inp);
    if (p_Vid->mbaff_frame_flag) {
      for (int plane = 0; plane < 3; ++plane) {
        set_coding_colour_plane(p_Vid, plane);
        interleave_field_mb_pairs(p_Vid);
      }
      set_coding_colour_plane(p_Vid, 0);
      StorablePicture *r = p_Vid->current_recon;
      for (int y = 0; r->mb_field && y < r->plane_height / 4; ++y)
        std::memcpy(r->mb_field[y], r->mb_field_plane[0][y], static_cast<size_t>(r->plane_width / 4));
    }
    // The picture's own motion field is that of the first plane.
    StorablePicture *r = p_Vid->current_recon;
    for (int y = 0; y < r->plane_height / 4; ++y)
      std::memcpy(r->motion_field[y], r->motion_field_planes[0][y], sizeof(PicMotionRecord) * (r->plane_width / 4));
  } else {
    code_picture_slices(p_Vid, p_Inp);
  }
}

void set_slice_type_qp_range(VideoState *p_Vid, InputConfig *p_Inp, int type) {
  p_Vid->type = static_cast<int16_t>(type);
  static constexpr struct { int InputConfig::*min, InputConfig::*max; } kRange[] = {
      {&InputConfig::RCMinQPPSlice, &InputConfig::RCMaxQPPSlice},
      {&InputConfig::RCMinQPBSlice, &InputConfig::RCMaxQPBSlice},
      {&InputConfig::RCMinQPISlice, &InputConfig::RCMaxQPISlice},
      {&InputConfig::RCMinQPSPSlice, &InputConfig::RCMaxQPSPSlice},
      {&InputConfig::RCMinQPSISlice, &InputConfig::RCMaxQPSISlice},
  };
  if (type >= 0 && type < 5) {
    p_Vid->rc_min_qp = p_Inp->*kRange[type].min;
    p_Vid->rc_max_qp = p_Inp->*kRange[type].max;
  }
}

void set_picture_qp(VideoState *p_Vid, InputConfig *p_Inp) {
  FrameEntry *e = p_Vid->current_frame_entry;
  if (!e) return;
  p_Vid->qp = e->qp;
  if (e->level == 0) {
    if (e->type == SP_SLICE || e->type == SI_SLICE) p_Vid->qpsp = p_Inp->QPSP2Slice;
    else if (e->type != P_SLICE && e->type != B_SLICE && p_Vid->coding_redundant)
      p_Vid->qp = std::min(p_Vid->qp + 5, 51);
  }
  if (p_Inp->ChangeQPFrame != 0 && p_Inp->ChangeQPFrame < p_Vid->frame_no) {
    const int t = e->type >= 0 && e->type < 5 ? e->type : (int)I_SLICE;
    p_Vid->qp = std::clamp(p_Vid->qp + p_Inp->*kChangeQP[t], -p_Vid->bitdepth_luma_qp_scale, 51);
    e->qp = p_Vid->qp;
  }
}

void update_intra_line(VideoState *p_Vid, InputConfig *p_Inp) {
  const FrameEntry *e = p_Vid->current_frame_entry;
  if (e && e->level != 0) return;
  p_Vid->intra_line_prev = p_Vid->intra_line;
  const int rows = p_Vid->height / 16;
  if (p_Inp->MbLineIntraUpdate > 0 && rows > 0)
    p_Vid->intra_line = (p_Vid->frame_index / p_Inp->MbLineIntraUpdate) % rows;
}

void prepare_picture(VideoState *p_Vid, InputConfig *p_Inp) {
  p_Vid->current_mb_addr = 0;
  p_Vid->current_slice_nr = 0;
  if (!p_Inp->RateControlEnable) set_picture_qp(p_Vid, p_Inp);
  update_intra_line(p_Vid, p_Inp);
  p_Vid->no_output_of_prior_pics_flag = 0;
  p_Vid->long_term_reference_flag = 0;
  free_marking_command_list(&p_Vid->dec_ref_pic_marking_buffer);
  if (p_Inp->WPIterMC) p_Vid->wp_iter_mc_pass = p_Vid->wp_mc_collected = 0;
  p_Vid->direct_spatial_mv_pred_flag = (uint8_t)p_Inp->DirectModeType;
  const int t = p_Vid->type >= 0 && p_Vid->type < 5 ? p_Vid->type : (int)I_SLICE;
  const int nref = p_Vid->nal_reference_idc > 0 ? 0 : 1;
  const DeblockKeys &k = kDeblockKeys[t];
  p_Vid->df_disable_idc = (uint8_t)(p_Inp->*k.disable[nref]);
  p_Vid->df_alpha_offset = (int8_t)(p_Inp->*k.alpha[nref]);
  p_Vid->df_beta_offset = (int8_t)(p_Inp->*k.beta[nref]);
  p_Vid->adaptive_rounding = p_Inp->AdaptiveRounding;
}

void code_frame_picture(VideoState *p_Vid, Picture *pic, ImageBuffer *source, int pass) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  p_Vid->rd_pass_index = pass;
  p_Vid->picture_qp_sum = p_Vid->active_refs_l0 = p_Vid->active_refs_l1 = 0;
  p_Vid->structure = FRAME;
  p_Vid->current_slice_info = slice_list_of_structure(p_Vid->current_frame_entry, FRAME);
  p_Vid->PicSizeInMbs = p_Vid->FrameSizeInMbs;
  set_mv_limits(p_Vid, 0);
  // A slot reused by a later trial of the same pass number holds the loser.
  release_storable_picture(p_Vid, p_Vid->enc_frame_picture[pass]);
  p_Vid->enc_frame_picture[pass] = nullptr;
  init_recon_picture(p_Vid, p_Inp, &p_Vid->enc_frame_picture[pass]);
  p_Vid->fld_flag = 0;
  code_picture(p_Vid, p_Inp, pic);
  pic->bits_per_picture = count_picture_bits(pic);
  picture_sse(p_Vid, source);
  const float *d = p_Vid->p_Dist->metric[SSE].value;
  pic->distortion_y = d[0];
  pic->distortion_u = d[1];
  pic->distortion_v = d[2];
}

void code_picture_slices(VideoState *p_Vid, InputConfig *p_Inp) {
  p_Vid->slice_group_change_cycle = 1;
  p_Vid->current_qp = p_Vid->qp;
  p_Vid->pcm_min_sample = p_Vid->baseline_like_profile ? 1 : 0;
  fmo_init(p_Vid, p_Vid->active_pps, p_Vid->active_sps);
  fmo_reset_group_cursors(p_Vid);
  if (p_Vid->p_Quant) {
    calc_quant_params_4x4(p_Vid);
    calc_offset_params_4x4(p_Vid);
    if (p_Inp->Transform8x8Mode) {
      calc_quant_params_8x8(p_Vid);
      calc_offset_params_8x8(p_Vid);
    }
  }
  reset_pic_bin_count(p_Vid);
  p_Vid->picture_bytes = 0;

  const int groups = p_Vid->active_pps ? (int)p_Vid->active_pps->num_slice_groups_minus1 + 1 : 1;
  unsigned coded = 0;
  for (int g = 0; g < groups && coded < (unsigned)p_Vid->PicSizeInMbs; ++g) {
    while (!fmo_group_exhausted(p_Vid, g)) {
      coded += (unsigned)(p_Vid->mbaff_frame_flag ? code_slice_macroblocks_mbaff(p_Vid, g, (int)coded)
                                                  : code_slice_macroblocks(p_Vid, g, (int)coded));
      fmo_advance_group_cursor(p_Vid, p_Vid->current_mb_addr);
      p_Vid->current_slice_nr++;
    }
  }
  fmo_finish_picture(p_Vid);

  // Separately coded colour planes are filtered once all three are coded. A
  // non-reference picture that later views predict from (inter_view_flag) is
  // a reference to them: it is filtered as decoders filter it.
  const bool inter_view_reference =
      p_Inp->NumberOfViews > 1 && p_Vid->current_frame_entry && p_Vid->current_frame_entry->inter_view_flag;
  if (!p_Inp->SeparateColourPlane && !(p_Inp->SkipDeBlockNonRef && p_Vid->nal_reference_idc == 0 && !inter_view_reference))
    deblock_coded_picture(p_Vid, p_Inp);
  if (p_Vid->mbaff_frame_flag && !p_Inp->SeparateColourPlane) interleave_field_mb_pairs(p_Vid);
}

void deblock_coded_picture(VideoState *p_Vid, InputConfig *p_Inp) {
  StorablePicture *r = p_Vid->current_recon;
  const bool measure = p_Vid->structure == FRAME && p_Inp->RDPictureDeblocking && !p_Vid->deblock_off_pass;
  // The decision needs the error against the frame source before and after filtering.
  const float before = measure ? recon_sse(p_Vid) : 0;
  if (p_Inp->SeparateColourPlane) {
    // Each colour plane is filtered as luma with its own macroblocks and motion.
    for (int k = 0; k < 3; ++k) {
      set_coding_colour_plane(p_Vid, k);
      deblock_picture(p_Vid, r->colour_planes[k], nullptr);
    }
    set_coding_colour_plane(p_Vid, 0);
  } else {
    imgpel **chroma[2] = {r->chroma_planes[0], r->chroma_planes[1]};
    deblock_picture(p_Vid, r->luma_plane, p_Vid->yuv_format != YUV400 ? chroma : nullptr);
  }
  if (measure && (long double)recon_sse(p_Vid) > (long double)before) p_Vid->deblock_worse = 1;
}

int count_picture_bits(const Picture *pic) {
  int bits = 0;
  for (int i = 0; i < pic->no_slices; ++i) {
    const Slice *s = pic->slices[i];
    if (!s || !s->partArr) continue;
    for (int p = 0; p < s->max_part_nr; ++p)
      if (s->partArr[p].bitstream) bits += 8 * s->partArr[p].bitstream->byte_pos;
  }
  return bits;
}

int average_picture_qp(int qp_sum, int macroblocks) {
  if (macroblocks <= 0) return 0;
  const int magnitude = (std::abs(qp_sum) + macroblocks / 2) / macroblocks;
  return qp_sum < 0 ? -magnitude : magnitude;
}

void add_picture_statistics(CodingStats *layer, const CodingStats *pic) {
  for (int t = 0; t < NUM_SLICE_TYPES; ++t) {
    layer->mb_type_bits[t] += pic->mb_type_bits[t];
    layer->cbp_bits[t] += pic->cbp_bits[t];
    layer->luma_coeff_bits[t] += pic->luma_coeff_bits[t];
    layer->chroma_coeff_bits[t] += pic->chroma_coeff_bits[t];
    layer->cb_coeff_bits[t] += pic->cb_coeff_bits[t];
    layer->cr_coeff_bits[t] += pic->cr_coeff_bits[t];
    layer->delta_qp_bits[t] += pic->delta_qp_bits[t];
    layer->stuffing_bits[t] += pic->stuffing_bits[t];
    layer->qp_sum[t] += pic->qp_sum[t];
    layer->macroblock_count[t] += pic->macroblock_count[t];
    for (int k = 0; k < 2; ++k) layer->direct8x8_transform_count[t][k] += pic->direct8x8_transform_count[t][k];
    for (int m = 0; m < MAX_MODE_STATS; ++m) {
      layer->mode_count[t][m] += pic->mode_count[t][m];
      layer->mode_bits[t][m] += pic->mode_bits[t][m];
      for (int k = 0; k < 2; ++k) layer->mode_transform_count[t][m][k] += pic->mode_transform_count[t][m][k];
    }
  }
  for (int c = 0; c < 4; ++c) layer->intra_chroma_mode_count[c] += pic->intra_chroma_mode_count[c];
  for (int k = 0; k < 2; ++k) layer->bipred_set_blocks[k] += pic->bipred_set_blocks[k];
}

}  // namespace quill::pack
