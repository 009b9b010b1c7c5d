// Layer records, picture parameters and global buffers of an encoder layer.
#include "image_state.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>

#include "acquisition.h"
#include "check.h"
#include "cabac.h"
#include "chroma_fetch.h"
#include "errdo.h"
#include "metrics.h"
#include "motion_search.h"
#include "parset.h"
#include "ratectl.h"
#include "report.h"
#include "resample.h"
#include "storable_picture.h"
#include "wp_estimation.h"
#include "dpb.h"
#include "macroblock.h"
#include "error_flush.h"
#include "memalloc.h"
#include "quant.h"
#include "sei.h"
#include "seq_structure.h"
#include "slice_coding.h"
#include "source_input.h"
#include "stats.h"

namespace quill::pack {

namespace {

// Zero-initialised record or the program ends with the allocation text.
template <typename T> T *new_record(const char *where) {
  // The empty parentheses matter: they value-initialise T, so a plain struct starts zeroed, where
  // a bare new T would leave its members indeterminate. The nothrow form returns null on failure,
  // which is what makes the check below work.
  T *p = new (std::nothrow) T();
  if (!p)
    alloc_failure_exit(where);
  return p;
}

// Chroma plane width and height per chroma format, in sixteenths of luma.
constexpr int kChromaWidthTab[5] = {0, 8, 8, 16, 16};
// Both tables are indexed by the chroma format, plus one when ForceYUV400 is set. Index 0 gives no
// chroma, index 1 halves both directions, index 2 halves the width alone, and the last two entries
// keep the full size.
constexpr int kChromaHeightTab[5] = {0, 8, 16, 16, 16};

// Frame coding only unless the layer may code fields or field pairs.
int frame_mbs_only(const InputConfig *p_Inp) { return !(p_Inp->PicInterlace || p_Inp->MbInterlace); }

}  // namespace

// ---- records -----------------------------------------------------------------

void alloc_encoder(EncoderHandle **handle) {
  // calloc leaves the fields that are not assigned below at zero or null. The handle holds two
  // complete layers, each with its own state record and its own configuration record.
  EncoderHandle *h = static_cast<EncoderHandle *>(std::calloc(1, sizeof(EncoderHandle)));
  if (!h)
    alloc_failure_exit("alloc_encoder: encoder handle");
  alloc_video_params(&h->p_Vid);
  alloc_params(&h->p_Inp);
  alloc_video_params(&h->p_VidDepth);
  alloc_params(&h->p_InpDepth);
  // The back pointers let code that has just one layer reach the whole encoder. The p_Inp pointer
  // inside each layer is not set here, and init_img reads it, so it has to be linked between the
  // two calls.
  h->p_Vid->handle = h;
  h->p_VidDepth->handle = h;
  // The hook pairs the exit function with this handle as its argument. It is filled in last, when
  // the handle already points at both layers' records.
  h->exit_hook = FatalExitHook{finish_or_flush_for_exit, h};
  *handle = h;
}

// Builds one layer's state together with the records it owns. All of them come from new, so
// release_img_buffers returns them with delete. The zeroed start matters later, because the
// release functions test buffer pointers for null to tell what was allocated.
void alloc_video_params(VideoState **out) {
  VideoState *p_Vid = new_record<VideoState>("alloc_video_params: p_Vid");
  p_Vid->p_Dist = new_record<DistortionStats>("alloc_video_params: p_Dist");
  p_Vid->p_Dist_recompute = new_record<DistortionStats>("alloc_video_params: p_Dist_recompute");
  p_Vid->p_Stats = new_record<CodingStats>("alloc_video_params: p_Stats");
  p_Vid->p_Dpb = new_record<DecodedPictureBuffer>("alloc_video_params: p_Dpb");
  p_Vid->write_frame_stats = write_frame_stats;
  p_Vid->p_Quant = new_record<QuantState>("alloc_video_params: p_Quant");
  p_Vid->p_QScale = new_record<ScalingListSet>("alloc_video_params: p_QScale");
  p_Vid->p_SEI = new_record<SeiState>("alloc_video_params: p_SEI");
  for (int v = 0; v < MAX_VIEWS; ++v) {
    p_Vid->view_slice_written[v][0] = p_Vid->view_slice_written[v][1] = 0;
    // A zeroed record would hold 0 here, so the -1 has to be stored explicitly for each view.
    p_Vid->recon_view_files[v] = -1;
  }
  *out = p_Vid;
}

void alloc_params(InputConfig **out) {
  InputConfig *p_Inp = new_record<InputConfig>("alloc_params: p_Inp");
  p_Inp->run_length_minus1 = nullptr;
  p_Inp->top_left = nullptr;
  p_Inp->bottom_right = nullptr;
  p_Inp->slice_group_id = nullptr;
  *out = p_Inp;
}

Picture *malloc_picture() {
  Picture *pic = static_cast<Picture *>(std::calloc(1, sizeof(Picture)));
  if (!pic)
    alloc_failure_exit("malloc_picture: pic");
  return pic;
}

// Accepts null, which lets free_global_buffers pass frame_pic_si without a test. The slices go
// first because they are reached through the picture that is freed right after. The record came
// from calloc, so it goes back with free.
void free_picture(Picture *pic) {
  if (!pic)
    return;
  release_picture_slices(pic);
  std::free(pic);
}

// ---- picture parameters --------------------------------------------------------

namespace {

// ---- The steps of init_img, in their order ----

// The coding counters of a layer that starts coding.
void reset_coding_counters(VideoState *p_Vid) {
  p_Vid->picture_number = -1;
  p_Vid->last_idr_index = 0;
  p_Vid->last_idr_frame_no = 0;
}

// The sample format, the sample ranges and QP scales of luma and chroma, the macroblock component sizes and the largest macroblock size in bits.
void derive_sample_format(VideoState *p_Vid, const InputConfig *p_Inp) {
  p_Vid->yuv_format = p_Inp->output.yuv_format;
  p_Vid->force_yuv400 = p_Inp->ForceYUV400;
  // True just for 4:4:4 with the three planes coded together. It also decides below whether the
  // 8x8 rounding offsets get tables for chroma.
  p_Vid->P444_joined = (p_Vid->yuv_format == YUV444 && !p_Inp->SeparateColourPlane);

  // Luma sample range.
  const int d = p_Inp->OutputBitDepthLuma;
  // The values down to the squared maximum follow from the depth d, which must be at least 8 or
  // the shift by d - 8 is undefined. For 8 bits the scale is 1 and both QP terms are 0. For 10
  // bits the scale is 4, the lambda term 4, the QP term 12, the DC value 512 and the maximum 1023.
  p_Vid->bitdepth_luma = static_cast<int16_t>(d);
  p_Vid->bitdepth_scale[0] = 1 << (d - 8);
  p_Vid->bitdepth_lambda_scale = 2 * d - 16;
  p_Vid->bitdepth_luma_qp_scale = 6 * d - 48;
  p_Vid->dc_pred_value_comp[0] = static_cast<imgpel>(1 << (d - 1));
  p_Vid->dc_pred_value_comp[2] = p_Vid->dc_pred_value_comp[0];
  p_Vid->max_imgpel_value_comp[0] = (1 << d) - 1;
  p_Vid->max_imgpel_value_comp_sq[0] = p_Vid->max_imgpel_value_comp[0] * p_Vid->max_imgpel_value_comp[0];

  p_Vid->mb_size[0][0] = p_Vid->mb_size[0][1] = 16;
  p_Vid->rc_min_qp_p = p_Inp->RCMinQPPSlice;
  p_Vid->rc_max_qp_p = p_Inp->RCMaxQPPSlice;

  // An active sequence parameter set takes precedence, and the configuration stands in until there
  // is one. The reference count and the chroma QP offsets below are chosen by the same rule.
  const int profile = p_Vid->active_sps ? static_cast<int>(p_Vid->active_sps->profile_idc) : p_Inp->ProfileIDC;
  p_Vid->baseline_like_profile = (profile == 66 || profile == 77 || profile == 88);

  // Chroma.
  if (p_Vid->yuv_format != YUV400) {
    const int c = p_Inp->OutputBitDepthChroma;
    p_Vid->bitdepth_chroma = static_cast<int16_t>(c);
    p_Vid->bitdepth_scale[1] = 1 << (c - 8);
    p_Vid->dc_pred_value_comp[1] = p_Vid->dc_pred_value_comp[2] = static_cast<imgpel>(1 << (c - 1));
    p_Vid->max_imgpel_value_comp[1] = p_Vid->max_imgpel_value_comp[2] = (1 << c) - 1;
    p_Vid->max_imgpel_value_comp_sq[1] = p_Vid->max_imgpel_value_comp_sq[2] =
        p_Vid->max_imgpel_value_comp[1] * p_Vid->max_imgpel_value_comp[1];
    // Two chroma planes hold 2, 4 or 8 blocks of 8x8 for formats 1, 2 and 3 (4:2:0, 4:2:2 and
    // 4:4:4), which is 1 shifted by the format. The next line doubles this to 4, 8 or 16. Clearing
    // bit 0 would turn the result for format 0 into zero.
    p_Vid->num_blk8x8_uv = (1 << p_Vid->yuv_format) & ~1;
    p_Vid->num_cdc_coeff = 2 * p_Vid->num_blk8x8_uv;
    // The two conditions together give chroma macroblocks of 8x8 for 4:2:0, 8 wide by 16 high for
    // 4:2:2 and 16x16 for 4:4:4.
    p_Vid->mb_cr_size_x = (p_Vid->yuv_format == YUV420 || p_Vid->yuv_format == YUV422) ? 8 : 16;
    p_Vid->mb_cr_size_y = (p_Vid->yuv_format == YUV422 || p_Vid->yuv_format == YUV444) ? 16 : 8;
    p_Vid->bitdepth_chroma_qp_scale = 6 * c - 48;
    if (const PicParamSet *pps = p_Vid->active_pps) {
      p_Vid->chroma_qp_offset[0] = pps->cb_qp_index_offset;
      p_Vid->chroma_qp_offset[1] = pps->cr_qp_index_offset;
    } else {
      p_Vid->chroma_qp_offset[0] = p_Inp->CbQPOffset;
      p_Vid->chroma_qp_offset[1] = p_Inp->CrQPOffset;
    }
  } else {
    // Without chroma the sizes, counts and ranges are cleared explicitly, so later sums such as
    // mb_bits_limit and the nz_coeff dimensions simply lose their chroma part and need no format
    // test.
    p_Vid->bitdepth_chroma = 0;
    p_Vid->bitdepth_scale[1] = 0;
    p_Vid->max_imgpel_value_comp[1] = p_Vid->max_imgpel_value_comp[2] = 0;
    p_Vid->max_imgpel_value_comp_sq[1] = p_Vid->max_imgpel_value_comp_sq[2] = 0;
    p_Vid->num_blk8x8_uv = p_Vid->num_cdc_coeff = 0;
    p_Vid->mb_cr_size_x = p_Vid->mb_cr_size_y = 0;
    p_Vid->bitdepth_chroma_qp_scale = 0;
    p_Vid->chroma_qp_offset[0] = p_Vid->chroma_qp_offset[1] = 0;
  }
  // The first index is the colour component, the second is 0 for width and 1 for height. Both
  // chroma components share one size, which is 0 by 0 for 4:0:0.
  p_Vid->mb_size[1][0] = p_Vid->mb_size[2][0] = p_Vid->mb_cr_size_x;
  p_Vid->mb_size[1][1] = p_Vid->mb_size[2][1] = p_Vid->mb_cr_size_y;

  // Raw luma bits plus raw chroma bits plus 128. With 8-bit 4:2:0 that is 8 * 256 = 2048 for luma,
  // 2 * 8 * 8 * 8 = 1024 for chroma, and 3200 in total.
  p_Vid->mb_bits_limit =
      p_Vid->bitdepth_luma * 256 + 2 * p_Vid->mb_cr_size_x * p_Vid->mb_cr_size_y * p_Vid->bitdepth_chroma + 128;
}

// The reference counts (frames, doubled when fields may be coded, plus the inter-view ones), the frame distance and rate.
void derive_reference_counts(VideoState *p_Vid, const InputConfig *p_Inp) {
  p_Vid->num_ref_frames =
      p_Vid->active_sps ? static_cast<int>(p_Vid->active_sps->num_ref_frames) : p_Inp->NumberReferenceFrames;
  const int fields_possible =
      p_Vid->active_sps ? !p_Vid->active_sps->frame_mbs_only_flag : !frame_mbs_only(p_Inp);
  // A reference frame can also serve as two separate fields, hence the factor 2. Four reference
  // frames give 4 entries with frame coding and 8 when fields are possible. Two views then add 4
  // more, for 12.
  p_Vid->max_num_references = p_Vid->num_ref_frames * (fields_possible ? 2 : 1);
  if (p_Inp->NumberOfViews > 1)
    p_Vid->max_num_references += 2 * p_Inp->NumberOfViews;
  p_Vid->frame_distance = p_Inp->jumpd + 1;
  p_Vid->last_intra_index = p_Vid->last_intra_frame_no = 0;
  p_Vid->last_pic_was_reference = 0;
  p_Vid->total_ref_frames_count = 0;
  p_Vid->frame_rate = static_cast<float>(p_Inp->output.frame_rate);
}

// Depends on yuv_format and P444_joined, so derive_sample_format must have run. Without
// AdaptiveRounding the pointers stay null, and release_img_buffers tests for that.
void alloc_adaptive_rounding_offsets(VideoState *p_Vid, const InputConfig *p_Inp) {
  if (p_Inp->AdaptiveRounding) {
    // The 4x4 offsets cover three components whenever chroma exists. The 8x8 offsets do so just
    // for jointly coded 4:4:4, since chroma uses the 8x8 transform there and not in the subsampled
    // formats.
    get_mem4Dint(&p_Vid->ar_offsets_4x4, p_Vid->yuv_format != YUV400 ? 3 : 1, 17, 16, 16);
    get_mem4Dint(&p_Vid->ar_offsets_8x8, p_Vid->P444_joined ? 3 : 1, 17, 16, 16);
  }
}

// The coded, padded and original picture sizes of luma and chroma, in samples, blocks and macroblocks.
void derive_coded_sizes(VideoState *p_Vid, const InputConfig *p_Inp) {
  // The auto-crop amounts extend the picture and must be known before init_img runs. An output of
  // 1920x1080 with 8 cropped lines is coded as 1920x1088, which is 120 by 68 macroblocks.
  p_Vid->width = p_Inp->OutputWidth + p_Vid->auto_crop_right;
  p_Vid->height = p_Inp->OutputHeight + p_Vid->auto_crop_bottom;
  p_Vid->width_blk = p_Vid->width / 4;
  p_Vid->height_blk = p_Vid->height / 4;
  // 64 extra columns are 32 on each side, and 36 extra lines are 18 above and 18 below. These
  // match the paddings 32 and 18 that init_global_buffers passes for sub_sample_work, so the
  // numbers have to change together.
  p_Vid->width_padded = p_Vid->width + 64;
  p_Vid->height_padded = p_Vid->height + 36;

  // A 4:0:0 coding with ForceYUV400 keeps 4:2:0-sized chroma planes.
  const int tab = p_Vid->yuv_format + (p_Inp->ForceYUV400 ? 1 : 0);
  // For 1920x1088 in 4:2:0 this gives 1920 * 8 / 16 = 960 by 1088 * 8 / 16 = 544. The
  // multiplication comes first so that the integer division does not lose the fraction.
  p_Vid->width_cr = p_Vid->width * kChromaWidthTab[tab] / 16;
  p_Vid->height_cr = p_Vid->height * kChromaHeightTab[tab] / 16;
  p_Vid->original_width = p_Inp->OriginalWidth;
  p_Vid->original_height = p_Inp->OriginalHeight;
  p_Vid->original_width_cr = p_Inp->OriginalWidth * kChromaWidthTab[tab] / 16;
  p_Vid->original_height_cr = p_Inp->OriginalHeight * kChromaHeightTab[tab] / 16;

  p_Vid->height_cr_frame = p_Vid->height_cr;
  p_Vid->size = p_Vid->width * p_Vid->height;
  p_Vid->size_cr = p_Vid->width_cr * p_Vid->height_cr;
  p_Vid->PicWidthInMbs = p_Vid->width / 16;
  p_Vid->FrameHeightInMbs = p_Vid->height / 16;
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  // When fields are possible a map unit spans two macroblock rows, so 68 rows become 34 units.
  // With frame coding alone the two counts are equal.
  p_Vid->PicHeightInMapUnits = frame_mbs_only(p_Inp) ? p_Vid->FrameHeightInMbs : p_Vid->FrameHeightInMbs / 2;
}

// Per-picture buffers of macroblocks and blocks.
void alloc_macroblock_buffers(VideoState *p_Vid, const InputConfig *p_Inp) {
  // One choice per 8x8 block for every candidate mode of the mode decision.
  p_Vid->block8x8info = static_cast<B8Info(*)[4]>(std::calloc(MAX_MODE_STATS, sizeof(B8Info[4])));
  if (!p_Vid->block8x8info)
    alloc_failure_exit("init_img: p_Vid->block8x8info");
  // At least one element is requested, because calloc may return null for a size of zero and the
  // checks below would then report a failed allocation.
  const size_t mbs = static_cast<size_t>(p_Vid->FrameSizeInMbs > 0 ? p_Vid->FrameSizeInMbs : 1);
  // Separately coded planes get one macroblock array each, and mb_data owns nothing in that case.
  // free_global_buffers relies on this and frees mb_data just when SeparateColourPlane is off, so
  // the flag must keep its value in between.
  if (p_Inp->SeparateColourPlane) {
    for (int k = 0; k < 3; ++k) {
      p_Vid->mb_data_JV[k] = static_cast<Macroblock *>(std::calloc(mbs, sizeof(Macroblock)));
      if (!p_Vid->mb_data_JV[k])
        alloc_failure_exit("init_img: p_Vid->mb_data_JV");
    }
    p_Vid->mb_data = nullptr;
  } else {
    p_Vid->mb_data = static_cast<Macroblock *>(std::calloc(mbs, sizeof(Macroblock)));
    if (!p_Vid->mb_data)
      alloc_failure_exit("init_img: p_Vid->mb_data");
  }
  // This array and the cost array below exist for their own options alone. Otherwise the pointers
  // stay null, which std::free accepts at release.
  if (p_Inp->UseConstrainedIntraPred) {
    p_Vid->intra_block = static_cast<int16_t *>(std::calloc(mbs, sizeof(int16_t)));
    if (!p_Vid->intra_block)
      alloc_failure_exit("init_img: p_Vid->intra_block");
  }
  if (p_Inp->CtxAdptLagrangeMult == 1) {
    p_Vid->mb16x16_cost_frame = static_cast<double *>(std::calloc(mbs, sizeof(double)));
    if (!p_Vid->mb16x16_cost_frame)
      alloc_failure_exit("init p_Vid->mb16x16_cost_frame");
  }
  get_mem2D(reinterpret_cast<byte ***>(&p_Vid->ipredmode), p_Vid->height_blk, p_Vid->width_blk);
  get_mem2D(reinterpret_cast<byte ***>(&p_Vid->ipredmode8x8), p_Vid->height_blk, p_Vid->width_blk);
  const size_t blocks = static_cast<size_t>(p_Vid->height_blk) * static_cast<size_t>(p_Vid->width_blk);
  if (blocks > 0) {
    // A single memset covers all rows, which relies on get_mem2D placing them in one contiguous
    // block. It sets each byte to -1 as the starting value. The test on blocks keeps an empty
    // array from being dereferenced.
    std::memset(&p_Vid->ipredmode[0][0], -1, blocks);
    std::memset(&p_Vid->ipredmode8x8[0][0], -1, blocks);
  }
  // The last dimension holds 4 luma columns followed by the chroma ones: 4 in total for 4:0:0, 6
  // for 4:2:0, 8 for 4:2:2 and 12 for 4:4:4. num_blk8x8_uv must therefore be final by now.
  get_mem3Dint(&p_Vid->nz_coeff, p_Vid->FrameSizeInMbs, 4, 4 + p_Vid->num_blk8x8_uv);
}

void alloc_lambda_tables(VideoState *p_Vid, const InputConfig *p_Inp) {
  // Lagrangian tables over QP -bitdepth_luma_qp_scale .. 51.
  const int qp_off = p_Vid->bitdepth_luma_qp_scale;
  // 8-bit luma has offset 0 and 52 entries, for QP 0 to 51. 10-bit luma has offset 12 and 64
  // entries, for QP -12 to 51. free_global_buffers recomputes both numbers from
  // bitdepth_luma_qp_scale, so that field must not change while the tables exist.
  const int qp_count = 52 + qp_off;
  get_mem2Dodouble(&p_Vid->mode_lambda_table, 10, qp_count, qp_off);
  get_mem3Dodouble(&p_Vid->me_lambda_table, 10, qp_count, 3, qp_off);
  get_mem3Doint(&p_Vid->me_lambda_fp_table, 10, qp_count, 3, qp_off);
  if (p_Inp->CtxAdptLagrangeMult == 1)
    get_mem2Dodouble(&p_Vid->me_lambda_log2_table, 10, qp_count, qp_off);
}

void alloc_weight_tables(VideoState *p_Vid, const InputConfig *p_Inp) {
  // Weighted-prediction tables, one entry per slice of the picture.
  if ((p_Inp->RDPictureDecision && p_Inp->GenerateMultiplePPS) || p_Inp->WeightedPrediction ||
      p_Inp->WeightedBiprediction || p_Inp->DepthRangeBasedWP) {
    int m = 1;
    // With a fixed number of macroblocks per slice, the slice count is the picture size divided by
    // it and rounded up: 1620 macroblocks in slices of 500 give (1620 + 499) / 500 = 4. In the
    // other cases one entry is kept.
    if (p_Inp->SliceMode == 1 && p_Inp->SliceArgument > 0)
      m = (p_Vid->FrameSizeInMbs + p_Inp->SliceArgument - 1) / p_Inp->SliceArgument;
    const int refs = p_Inp->NumberReferenceFrames;
    p_Vid->wp_slice_count = m;
    get_mem4Dshort(&p_Vid->wp_weight, 3, 2, refs, m);
    get_mem4Dshort(&p_Vid->wp_offset, 3, 2, refs, m);
  } else {
    // Both pointers are set or cleared together. release_img_buffers tests wp_weight alone and
    // then frees the two of them.
    p_Vid->wp_weight = p_Vid->wp_offset = nullptr;
    p_Vid->wp_slice_count = 0;
  }
}

void scale_deblocking_offsets(InputConfig *p_Inp) {
  // Deblocking offsets are coded halved: keep them doubled, or all zero when
  // the configuration gives no deblocking parameters.
  int *const alpha_beta[] = {
      &p_Inp->DFAlphaNRefPSlice,  &p_Inp->DFAlphaRefPSlice,  &p_Inp->DFAlphaNRefBSlice,  &p_Inp->DFAlphaRefBSlice,
      &p_Inp->DFAlphaNRefISlice,  &p_Inp->DFAlphaRefISlice,  &p_Inp->DFAlphaNRefSPSlice, &p_Inp->DFAlphaRefSPSlice,
      &p_Inp->DFAlphaNRefSISlice, &p_Inp->DFAlphaRefSISlice, &p_Inp->DFBetaNRefPSlice,   &p_Inp->DFBetaRefPSlice,
      &p_Inp->DFBetaNRefBSlice,   &p_Inp->DFBetaRefBSlice,   &p_Inp->DFBetaNRefISlice,   &p_Inp->DFBetaRefISlice,
      &p_Inp->DFBetaNRefSPSlice,  &p_Inp->DFBetaRefSPSlice,  &p_Inp->DFBetaNRefSISlice,  &p_Inp->DFBetaRefSISlice};
  int *const disable[] = {&p_Inp->DFDisableNRefPSlice,  &p_Inp->DFDisableRefPSlice,  &p_Inp->DFDisableNRefBSlice,
                          &p_Inp->DFDisableRefBSlice,   &p_Inp->DFDisableNRefISlice,  &p_Inp->DFDisableRefISlice,
                          &p_Inp->DFDisableNRefSPSlice, &p_Inp->DFDisableRefSPSlice,  &p_Inp->DFDisableNRefSISlice,
                          &p_Inp->DFDisableRefSISlice};
  // The values are changed in place in the configuration, so this step may run just once for each
  // configuration: an offset of 3 becomes 6, and a second pass would make it 12. The disable flags
  // are left as configured in this branch.
  if (p_Inp->DFParametersFlag) {
    for (int *v : alpha_beta)
      *v *= 2;
  } else {
    // Clearing the disable flags along with the offsets means that deblocking stays on with
    // neutral strength when no parameters are given.
    for (int *v : alpha_beta)
      *v = 0;
    for (int *v : disable)
      *v = 0;
  }
}

// The colour-plane buffers, the picture passes and the frame number and picture order ranges.
void derive_buffer_format_and_numbering(VideoState *p_Vid, const InputConfig *p_Inp) {
  // Separately coded planes are each stored like a monochrome picture, so their buffers use format
  // 0 even though the sequence is 4:4:4.
  p_Vid->buffer_yuv_format = p_Inp->SeparateColourPlane ? 0 : p_Vid->yuv_format;
  p_Vid->colour_plane_id = 0;
  // This count sizes the frame_pic array in init_global_buffers and bounds the loop that frees it,
  // so it must stay unchanged between the two.
  p_Vid->frame_picture_count = p_Inp->RDPictureDecision ? MAX_FRAME_PASSES : 1;
  // The coded field holds the logarithm minus 4, so a stored 0 means a range of 16 and a stored 4
  // means 256. The same holds for the picture order count below.
  p_Vid->max_frame_num = 1 << (p_Vid->log2_max_frame_num_minus4 + 4);
  p_Vid->max_pic_order_cnt_lsb = 1 << (p_Vid->log2_max_pic_order_cnt_lsb_minus4 + 4);
  for (int v = 0; v < MAX_VIEWS; ++v) p_Vid->prev_frame_no_poc2[v] = p_Vid->consecutive_non_ref[v] = 0;
}

}  // namespace

// Derives a layer's parameters and allocates the buffers that depend on them. The order matters:
// the sample format feeds the rounding, size, macroblock and lambda steps, and the coded sizes
// feed the buffers, the weight tables and the intra refresh. It must run before
// init_global_buffers, which reads these results.
void init_img(VideoState *p_Vid) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  reset_coding_counters(p_Vid);
  derive_sample_format(p_Vid, p_Inp);
  derive_reference_counts(p_Vid, p_Inp);
  alloc_adaptive_rounding_offsets(p_Vid, p_Inp);
  derive_coded_sizes(p_Vid, p_Inp);
  alloc_macroblock_buffers(p_Vid, p_Inp);
  alloc_lambda_tables(p_Vid, p_Inp);
  alloc_weight_tables(p_Vid, p_Inp);
  RandomIntraInit(p_Vid, p_Vid->PicWidthInMbs, p_Vid->FrameHeightInMbs, p_Inp->RandomIntraMBRefresh);
  InitSEIMessages(p_Vid, p_Inp);
  AllocateFrameMemory(p_Vid, p_Inp, &p_Inp->source);
  scale_deblocking_offsets(p_Inp);
  derive_buffer_format_and_numbering(p_Vid, p_Inp);
  alloc_context_model_tables(p_Vid, p_Inp);
}

// ---- global buffers ------------------------------------------------------------

int64 alloc_picture_planes(VideoState *p_Vid, ImageBuffer *img) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  PictureFormat &f = img->format;
  // Starting from the output format carries over the fields that are not replaced below. The sizes
  // are then overwritten with the coded ones, which include the auto-crop area, so init_img must
  // have derived them already.
  f = p_Inp->output;
  f.width[0] = p_Vid->width;
  f.height[0] = p_Vid->height;
  f.width[1] = f.width[2] = p_Vid->width_cr;
  f.height[1] = f.height[2] = p_Vid->height_cr;
  f.auto_crop_right = p_Vid->auto_crop_right;
  f.auto_crop_bottom = p_Vid->auto_crop_bottom;
  const int tab = p_Vid->yuv_format + (p_Inp->ForceYUV400 ? 1 : 0);
  // The crop is scaled like the planes themselves: 8 cropped luma lines are 4 chroma lines in
  // 4:2:0.
  f.auto_crop_right_cr = p_Vid->auto_crop_right * kChromaWidthTab[tab] / 16;
  f.auto_crop_bottom_cr = p_Vid->auto_crop_bottom * kChromaHeightTab[tab] / 16;
  f.mb_width = p_Vid->width / 16;
  f.mb_height = p_Vid->height / 16;
  f.size_cmp[0] = p_Vid->width * p_Vid->height;
  f.size_cmp[1] = f.size_cmp[2] = p_Vid->width_cr * p_Vid->height_cr;
  f.size = f.size_cmp[0] + f.size_cmp[1] + f.size_cmp[2];

  int64 bytes = 0;
  // Separately coded planes are all allocated at luma size here. Otherwise this loop makes the
  // luma plane alone, and chroma follows below at its own size.
  const int planes = p_Inp->SeparateColourPlane ? 3 : 1;
  for (int k = 0; k < planes; ++k)
    bytes += get_mem2Dpel(&img->frm_data[k], p_Vid->height, p_Vid->width);
  // ForceYUV400 is tested as well because the format is then 4:0:0 while the buffers still carry
  // chroma planes.
  if (!p_Inp->SeparateColourPlane && (p_Vid->yuv_format != YUV400 || p_Inp->ForceYUV400)) {
    // Forced 4:0:0 chroma holds the neutral chroma value in both planes (the
    // layer's chroma DC values are 0 for a 4:0:0 coding, so they are not used).
    const int c = p_Inp->OutputBitDepthChroma > 0 ? p_Inp->OutputBitDepthChroma : 8;
    const imgpel neutral = static_cast<imgpel>(1 << (c - 1));
    for (int k = 1; k < 3; ++k) {
      bytes += get_mem2Dpel(&img->frm_data[k], p_Vid->height_cr, p_Vid->width_cr);
      if (p_Inp->ForceYUV400 && p_Vid->size_cr > 0)
        std::memset(&img->frm_data[k][0][0], neutral, static_cast<size_t>(p_Vid->size_cr));
    }
  }
  // Field access needs top and bottom planes built from each frame plane. Planes that were not
  // allocated, such as chroma in 4:0:0, are skipped, which relies on their pointers being null
  // beforehand.
  if (!frame_mbs_only(p_Inp)) {
    for (int k = 0; k < 3; ++k) {
      if (img->frm_data[k])
        bytes += init_top_bot_planes(img->frm_data[k], f.height[k], &img->top_data[k], &img->bot_data[k]);
    }
  }
  return bytes;
}

// Releases whatever the buffer holds and nulls the pointers, so an ImageBuffer that was not
// allocated, or was already released, passes through without effect. The field planes go before
// the frame plane they were built from.
void free_picture_planes(VideoState *, ImageBuffer *img) {
  for (int k = 0; k < 3; ++k) {
    if (img->top_data[k]) {
      free_top_bot_planes(img->top_data[k], img->bot_data[k]);
      img->top_data[k] = img->bot_data[k] = nullptr;
    }
    if (img->frm_data[k]) {
      free_mem2Dpel(img->frm_data[k]);
      img->frm_data[k] = nullptr;
    }
  }
}

namespace {

// Pointer array of n null entries, or the program ends with the allocation text.
template <typename T> T **null_pointer_array(int n, const char *where) {
  // A request for zero entries still allocates one, so a null result can mean nothing but a failed
  // allocation.
  T **p = static_cast<T **>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T *)));
  if (!p)
    alloc_failure_exit(where);
  return p;
}

void free_planes_if_present(imgpel **(&planes)[3]) {
  for (imgpel **&plane : planes) {
    if (plane) {
      free_mem2Dpel(plane);
      plane = nullptr;
    }
  }
}

// Source-picture planes of the views after the base view: only the depth
// layer filters its views jointly before coding.
int64 alloc_other_view_planes(VideoState *p_Vid, InputConfig *p_Inp) {
  QUILL_CHECK(p_Vid->is_depth);
  int64 bytes = 0;
  // Counting starts at 1 because the base view uses read_picture and source_picture. The second
  // bound keeps the index inside view_pictures if more views are configured than the array holds.
  for (int v = 1; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v)
    bytes += alloc_picture_planes(p_Vid, &p_Vid->view_pictures[v]);
  return bytes;
}

constexpr int JVF_WORK_BYTES = 1024;

int64 alloc_jvf_planes(VideoState *p_Vid, InputConfig *p_Inp) {
  int64 bytes = 0;
  // Unlike the source planes above, these include view 0. Each view gets two luma-sized planes,
  // each with its own small zeroed work area.
  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v) {
    for (int k = 0; k < 2; ++k) {
      bytes += get_mem2Dpel(&p_Vid->jvf_planes[v][k], p_Vid->height, p_Vid->width);
      p_Vid->jvf_work[v][k] = static_cast<byte *>(std::calloc(JVF_WORK_BYTES, 1));
      if (!p_Vid->jvf_work[v][k])
        alloc_failure_exit("init_global_buffers: p_Vid->jvf_work");
      bytes += JVF_WORK_BYTES;
    }
  }
  return bytes;
}

void free_jvf_planes(VideoState *p_Vid) {
  // Covers all MAX_VIEWS entries and not just the configured views, so the release does not depend
  // on the view count. Unused entries are null.
  for (int v = 0; v < MAX_VIEWS; ++v) {
    for (int k = 0; k < 2; ++k) {
      if (p_Vid->jvf_planes[v][k]) {
        free_mem2Dpel(p_Vid->jvf_planes[v][k]);
        p_Vid->jvf_planes[v][k] = nullptr;
      }
      std::free(p_Vid->jvf_work[v][k]);
      p_Vid->jvf_work[v][k] = nullptr;
    }
  }
}

}  // namespace

void set_chroma_padding(VideoState *p_Vid) {
  struct ChromaPadding {
    int pad, step, mask_x, mask_y, shift_x, shift_y;
  };
  // 4:2:0, 4:2:2, and every other format. Chroma vectors have eighth-sample
  // precision along a subsampled direction and quarter-sample precision along a
  // full-resolution one: 4:2:2 chroma is half width and full height.
  constexpr ChromaPadding kPadding[3] = {{16, 9, 7, 7, 3, 3}, {16, 18, 7, 3, 3, 2}, {32, 18, 3, 3, 2, 2}};
  // The mask takes the fractional part of a chroma vector and the shift its whole part. In 4:2:0 a
  // component of 13 gives 13 & 7 = 5 eighths and 13 >> 3 = 1 sample. Vertically in 4:2:2 it gives
  // 13 & 3 = 1 quarter and 13 >> 2 = 3 samples.
  const ChromaPadding &c = kPadding[p_Vid->yuv_format == YUV420 ? 0 : p_Vid->yuv_format == YUV422 ? 1 : 2];
  p_Vid->pad_size_uv_x = p_Vid->pad_size_uv_y = c.pad;
  p_Vid->chroma_step = c.step;
  p_Vid->chroma_mask_mv_x = c.mask_x;
  p_Vid->chroma_mask_mv_y = c.mask_y;
  p_Vid->chroma_shift_x = c.shift_x;
  p_Vid->chroma_shift_y = c.shift_y;
  // The excess over quarter-sample precision: 1 along a subsampled direction, 0 along a
  // full-resolution one.
  p_Vid->shift_cr_x = c.shift_x - 2;
  p_Vid->shift_cr_y = c.shift_y - 2;
}

// Allocates the layer's working buffers from the sizes init_img derived. The returned byte count
// is a partial figure: the pointer arrays, the Picture records and the rate control state, for
// example, are not added to it.
int64 init_global_buffers(VideoState *p_Vid, InputConfig *p_Inp) {
  int64 bytes = 0;

  // These two arrays start with null entries and no pictures are created for them here.
  // free_global_buffers releases the arrays alone, not any pictures their entries may point at.
  p_Vid->enc_frame_picture =
      null_pointer_array<StorablePicture>(MAX_FRAME_PASSES, "init_global_buffers: *p_Vid->enc_frame_picture");
  p_Vid->enc_field_picture = null_pointer_array<StorablePicture>(2, "init_global_buffers: *p_Vid->enc_field_picture");

  p_Vid->frame_pic = null_pointer_array<Picture>(p_Vid->frame_picture_count, "init_global_buffers: *p_Vid->frame_pic");
  for (int i = 0; i < p_Vid->frame_picture_count; ++i)
    p_Vid->frame_pic[i] = malloc_picture();

  // The SP/SI switching pass keeps its own container and integer planes.
  if (p_Inp->SI_FRAMES || p_Inp->SPPicturePeriodicity) {
    p_Vid->frame_pic_si = malloc_picture();
    bytes += get_mem2Dint(&p_Vid->lrec, p_Vid->height, p_Vid->width);
    // Both chroma planes are given the full luma size, which is large enough for every chroma
    // format.
    bytes += get_mem3Dint(&p_Vid->lrec_uv, 2, p_Vid->height, p_Vid->width);
    const int mbs = (p_Vid->height / 16) * (p_Vid->width / 16);
    // Two mode entries per macroblock, each started at -1. The array form of new has to be matched
    // by delete[] in free_global_buffers, and nothrow is needed for the null check.
    p_Vid->sp_intra16_modes = new (std::nothrow) int8_t[mbs][2];
    if (p_Vid->sp_intra16_modes == nullptr) alloc_failure_exit("init_img: sp_intra16_modes");
    std::memset(p_Vid->sp_intra16_modes, -1, sizeof(int8_t[2]) * mbs);
    bytes += 2 * mbs;
  }

  // Field containers depend on PicInterlace alone. Macroblock-level interlace does not create
  // them, although it does cause the field planes and field work buffers to be allocated.
  if (p_Inp->PicInterlace) {
    p_Vid->field_pic = null_pointer_array<Picture>(2, "init_global_buffers: *p_Vid->field_pic");
    for (int i = 0; i < 2; ++i)
      p_Vid->field_pic[i] = malloc_picture();
  }

  bytes += alloc_picture_planes(p_Vid, &p_Vid->read_picture);
  bytes += alloc_picture_planes(p_Vid, &p_Vid->source_picture);
  if (p_Inp->Enable32Pulldown) {
    bytes += alloc_picture_planes(p_Vid, &p_Vid->second_field_read);
    bytes += alloc_picture_planes(p_Vid, &p_Vid->second_field_picture);
  }
  if (p_Inp->ProcessInput == 3) {
    bytes += alloc_picture_planes(p_Vid, &p_Vid->blend_picture);
    bytes += alloc_picture_planes(p_Vid, &p_Vid->blend_weights);
    bytes += alloc_picture_planes(p_Vid, &p_Vid->second_field_blend_picture);
    bytes += alloc_picture_planes(p_Vid, &p_Vid->second_field_blend_weights);
  }

  const bool several_views = p_Inp->NumberOfViews > 1;
  // This pre-filtering case needs the source planes of the other views as well as the work planes
  // below. The in-loop variant needs just the work planes.
  if (p_Vid->is_depth && p_Inp->PreJVFMode && several_views)
    bytes += alloc_other_view_planes(p_Vid, p_Inp);
  if (p_Vid->is_depth && (p_Inp->InLoopJVF || p_Inp->PreJVFMode) && several_views)
    bytes += alloc_jvf_planes(p_Vid, p_Inp);

  // Macroblock position table of the layer: (column, row) of every address.
  int16_t **&pos = p_Vid->PicPos;
  // The table has one entry more than the picture has macroblocks. With 120 by 68 macroblocks,
  // address 121 maps to (1, 1), and the extra address 8160 maps to (0, 68), just below the
  // picture. The loop runs at least once, so PicWidthInMbs must not be zero.
  bytes += get_mem2Dshort(&pos, p_Vid->FrameSizeInMbs + 1, 2);
  for (int a = 0; a <= p_Vid->FrameSizeInMbs; ++a) {
    pos[a][0] = static_cast<int16_t>(a % p_Vid->PicWidthInMbs);
    pos[a][1] = static_cast<int16_t>(a / p_Vid->PicWidthInMbs);
  }

  if (p_Inp->RDOptimization == 3)
    bytes += alloc_errdo_state(p_Vid, p_Inp);

  if (p_Inp->RestrictRefFrames) {
    // The first map has one entry per luma sample and the second one per 8x8 block, so 1920x1088
    // needs 240 by 136 entries in the second.
    bytes += get_mem2D(&p_Vid->refresh_age_map, p_Vid->height, p_Vid->width);
    bytes += get_mem2D(&p_Vid->intra_refresh_map, p_Vid->height / 8, p_Vid->width / 8);
  }

  if (!frame_mbs_only(p_Inp)) {
    bytes += get_mem2Dpel(&p_Vid->field_luma_work, p_Vid->height, p_Vid->width);
    if (p_Vid->yuv_format != YUV400)
      bytes += get_mem3Dpel(&p_Vid->field_chroma_work, 2, p_Vid->height_cr, p_Vid->width_cr);
  }

  if (!p_Inp->IntraProfile)
    bytes += alloc_search_method_state(p_Vid, p_Inp);

  // Rate control reports no size, so its memory is missing from the total. The same flag guards
  // rc_free_all, so it must not change during the layer's life.
  if (p_Inp->RateControlEnable)
    rc_allocate_all(p_Vid, p_Inp);

  // Redundant pictures keep the primary picture's samples.
  if (p_Inp->UseRedundantPicture) {
    bytes += get_mem2Dpel(&p_Vid->redundant_planes[0], p_Vid->height, p_Vid->width);
    bytes += get_mem2Dpel(&p_Vid->redundant_planes[1], p_Vid->height_cr, p_Vid->width_cr);
    bytes += get_mem2Dpel(&p_Vid->redundant_planes[2], p_Vid->height_cr, p_Vid->width_cr);
  }

  // The paddings 18 and 32 must be repeated exactly when this plane is freed.
  bytes += get_mem2DintWithPad(&p_Vid->sub_sample_work, p_Vid->height, p_Vid->width, 18, 32);

  // 4:4:4 planes, joint or coded separately, are interpolated like luma from padded planes.
  if (p_Inp->ChromaMCBuffer || p_Vid->yuv_format == YUV444)
    set_chroma_padding(p_Vid);

  // Line widths of the padded sub-sample planes.
  p_Vid->padded_size_x = p_Vid->width + 2 * 32;
  // The reduced widths are the steps to the next line after 8 or 4 samples have been read. For a
  // width of 1920 the padded line is 1984, and the steps are 1976 and 1980.
  p_Vid->padded_size_x_m8x8 = p_Vid->padded_size_x - 8;
  p_Vid->padded_size_x_m4x4 = p_Vid->padded_size_x - 4;
  // This reads the chroma padding, so set_chroma_padding has to come first. In 4:2:0 a chroma
  // width of 960 with 16 samples on each side gives 992, then 984 for the step after 8 samples,
  // and 1984 and 3968 for two and four lines.
  p_Vid->cr_padded_size_x = p_Vid->width_cr + 2 * p_Vid->pad_size_uv_x;
  p_Vid->cr_padded_size_x_m8 = p_Vid->cr_padded_size_x - 8;
  p_Vid->cr_padded_size_x2 = 2 * p_Vid->cr_padded_size_x;
  p_Vid->cr_padded_size_x4 = 4 * p_Vid->cr_padded_size_x;

  if (p_Inp->DistortionYUVtoRGB)
    bytes += alloc_rgb_planes(p_Vid);
  if (p_Inp->WPMCPrecision)
    wpxInitWPXObject(p_Vid);

  // The coding schedule and the view coding order.
  p_Vid->seq_structure = init_seq_structure(p_Vid, p_Inp, &bytes);
  build_view_order(p_Vid, p_Inp);

  if (p_Vid->is_depth) {
    bytes += get_mem_acquisition_info(&p_Vid->ThreeDV_acquisition_info);
    init_acquisition_info(p_Vid->ThreeDV_acquisition_info);
  } else {
    p_Vid->ThreeDV_acquisition_info = nullptr;
  }

  // Disparity of every pair of views for every depth sample value.
  if (p_Vid->is_depth && p_Vid->p_OtherInp && p_Vid->p_OtherInp->ThreeDVCoding) {
    const int views = p_Inp->NumberOfViews > 0 ? p_Inp->NumberOfViews : 1;
    // One entry for each possible sample value, so 8-bit depth has 256. With two views each table
    // then holds 2 * 2 * 2 * 256 = 2048 values. Both dimensions are stored in the layer so that
    // users of the table know its extent.
    const int entries = 1 << p_Inp->SourceBitDepthLuma;
    p_Vid->disparity_views = views;
    p_Vid->disparity_entries = entries;
    bytes += get_mem4Dint(&p_Vid->disparity_lut, views, views, 2, entries);
    bytes += get_mem4Ddouble(&p_Vid->disparity_lut_real, views, views, 2, entries);
  }

  p_Vid->resample_output = (p_Vid->width != p_Inp->OriginalWidth || p_Vid->height != p_Inp->OriginalHeight);
  // Compares the sizes of the two layers, so the other layer must already have derived its own
  // width and height when the depth layer gets here.
  if (p_Vid->is_depth && p_Vid->p_OtherVid)
    p_Vid->resample_depth_to_texture =
        (p_Vid->width != p_Vid->p_OtherVid->width || p_Vid->height != p_Vid->p_OtherVid->height);
  return bytes;
}

// Releases the buffers of init_global_buffers and also several that init_img made, such as the
// macroblock records, prediction modes and lambda tables. The rounding and weight tables are left
// to release_img_buffers, which must come later because it deletes p_Vid itself and the p_Quant
// record used here. Pointers are nulled after release.
void free_global_buffers(VideoState *p_Vid, InputConfig *p_Inp) {
  std::free(p_Vid->enc_frame_picture);
  std::free(p_Vid->enc_field_picture);
  p_Vid->enc_frame_picture = p_Vid->enc_field_picture = nullptr;

  if (p_Vid->frame_pic) {
    for (int i = 0; i < p_Vid->frame_picture_count; ++i)
      free_picture(p_Vid->frame_pic[i]);
    std::free(p_Vid->frame_pic);
    p_Vid->frame_pic = nullptr;
  }
  if (p_Vid->field_pic) {
    for (int i = 0; i < 2; ++i)
      free_picture(p_Vid->field_pic[i]);
    std::free(p_Vid->field_pic);
    p_Vid->field_pic = nullptr;
  }

  free_picture(p_Vid->frame_pic_si);
  p_Vid->frame_pic_si = nullptr;
  if (p_Vid->lrec) {
    free_mem2Dint(p_Vid->lrec);
    p_Vid->lrec = nullptr;
  }
  delete[] p_Vid->sp_intra16_modes;
  p_Vid->sp_intra16_modes = nullptr;
  if (p_Vid->lrec_uv) {
    free_mem3Dint(p_Vid->lrec_uv);
    p_Vid->lrec_uv = nullptr;
  }

  // The list names every optional buffer whatever the configuration. free_picture_planes skips the
  // ones without planes, so the conditions used at allocation need not be repeated.
  for (ImageBuffer *img : {&p_Vid->read_picture, &p_Vid->source_picture, &p_Vid->second_field_read,
                           &p_Vid->second_field_picture, &p_Vid->blend_picture, &p_Vid->blend_weights,
                           &p_Vid->second_field_blend_picture, &p_Vid->second_field_blend_weights})
    free_picture_planes(p_Vid, img);

  if (p_Vid->ThreeDV_acquisition_info) {
    free_acquisition_info(p_Vid->ThreeDV_acquisition_info);
    p_Vid->ThreeDV_acquisition_info = nullptr;
  }

  int16_t **&pos = p_Vid->PicPos;
  if (pos) {
    free_mem2Dshort(pos);
    pos = nullptr;
  }

  if (p_Vid->disparity_lut) {
    free_mem4Dint(p_Vid->disparity_lut);
    p_Vid->disparity_lut = nullptr;
  }
  if (p_Vid->disparity_lut_real) {
    free_mem4Ddouble(p_Vid->disparity_lut_real);
    p_Vid->disparity_lut_real = nullptr;
  }

  free_QMatrix(p_Vid->p_Quant);
  free_QOffsets(p_Vid->p_Quant, p_Inp);

  wpxFreeWPXObject(p_Vid);

  if (p_Vid->sub_sample_work) {
    free_mem2DintWithPad(p_Vid->sub_sample_work, 18, 32);
    p_Vid->sub_sample_work = nullptr;
  }
  // std::ref is needed so that the assignment of null reaches the members. A plain list would hold
  // copies of the two pointers, and the members would be left dangling.
  for (byte **&map : {std::ref(p_Vid->refresh_age_map), std::ref(p_Vid->intra_refresh_map)}) {
    if (map) {
      free_mem2D(map);
      map = nullptr;
    }
  }
  if (p_Vid->ipredmode) {
    free_mem2D(reinterpret_cast<byte **>(p_Vid->ipredmode));
    p_Vid->ipredmode = nullptr;
  }
  if (p_Vid->ipredmode8x8) {
    free_mem2D(reinterpret_cast<byte **>(p_Vid->ipredmode8x8));
    p_Vid->ipredmode8x8 = nullptr;
  }
  std::free(p_Vid->block8x8info);
  p_Vid->block8x8info = nullptr;
  // With separately coded colour planes mb_data points at one of the planes' records.
  if (!p_Inp->SeparateColourPlane) std::free(p_Vid->mb_data);
  p_Vid->mb_data = nullptr;
  for (int k = 0; k < 3; ++k) {
    std::free(p_Vid->mb_data_JV[k]);
    p_Vid->mb_data_JV[k] = nullptr;
  }
  std::free(p_Vid->intra_block);
  p_Vid->intra_block = nullptr;
  std::free(p_Vid->mb16x16_cost_frame);
  p_Vid->mb16x16_cost_frame = nullptr;

  free_errdo_state(p_Vid);

  if (p_Vid->field_luma_work) {
    free_mem2Dpel(p_Vid->field_luma_work);
    p_Vid->field_luma_work = nullptr;
  }
  if (p_Vid->field_chroma_work) {
    free_mem3Dpel(p_Vid->field_chroma_work);
    p_Vid->field_chroma_work = nullptr;
  }
  if (p_Vid->nz_coeff) {
    free_mem3Dint(p_Vid->nz_coeff);
    p_Vid->nz_coeff = nullptr;
  }

  // The tables were allocated with their index shifted by this offset, so the same values must be
  // passed back to find the start of each block.
  const int qp_off = p_Vid->bitdepth_luma_qp_scale;
  const int qp_count = 52 + qp_off;
  if (p_Vid->mode_lambda_table) {
    free_mem2Dodouble(p_Vid->mode_lambda_table, qp_off);
    p_Vid->mode_lambda_table = nullptr;
  }
  if (p_Vid->me_lambda_table) {
    free_mem3Dodouble(p_Vid->me_lambda_table, 10, qp_count, qp_off);
    p_Vid->me_lambda_table = nullptr;
  }
  if (p_Vid->me_lambda_fp_table) {
    free_mem3Doint(p_Vid->me_lambda_fp_table, 10, qp_count, qp_off);
    p_Vid->me_lambda_fp_table = nullptr;
  }
  if (p_Vid->me_lambda_log2_table) {
    free_mem2Dodouble(p_Vid->me_lambda_log2_table, qp_off);
    p_Vid->me_lambda_log2_table = nullptr;
  }

  free_search_method_state(p_Vid, p_Inp);
  if (p_Inp->RateControlEnable)
    rc_free_all(p_Vid, p_Inp);

  free_planes_if_present(p_Vid->redundant_planes);
  // Visits every view slot, including those that alloc_other_view_planes did not fill. Those have
  // null planes and are skipped.
  for (ImageBuffer &view : p_Vid->view_pictures)
    free_picture_planes(p_Vid, &view);
  free_jvf_planes(p_Vid);

  for (StorablePicture *&pic : p_Vid->view_recon) {
    // The pictures go through the release function with the layer and not straight to free. The
    // loop variable is a reference, so the null below is stored in the array itself.
    release_storable_picture(p_Vid, pic);
    pic = nullptr;
  }

  free_sample_resize(p_Vid->output_resize);
  free_sample_resize(p_Vid->depth_resize);
  p_Vid->output_resize = p_Vid->depth_resize = nullptr;

  free_rgb_planes(p_Vid);

  free_seq_structure(p_Vid->seq_structure);
  p_Vid->seq_structure = nullptr;
  std::free(p_Vid->view_component_order);
  p_Vid->view_component_order = nullptr;
}

// Last step in a layer's life: p_Vid is deleted at the end, so the caller's pointer is invalid
// afterwards. The configuration p_Inp is used but not freed here.
void release_img_buffers(VideoState *p_Vid, InputConfig *p_Inp) {
  free_frame_memory(p_Vid);
  // The messages are freed while p_SEI still exists. Moving this below the deletes would leave it
  // working on a record that is gone.
  FreeSEIMessages(p_Vid, p_Inp);
  free_context_model_tables(p_Vid);
  if (p_Vid->ar_offsets_4x4) {
    free_mem4Dint(p_Vid->ar_offsets_4x4);
    p_Vid->ar_offsets_4x4 = nullptr;
  }
  if (p_Vid->ar_offsets_8x8) {
    free_mem4Dint(p_Vid->ar_offsets_8x8);
    p_Vid->ar_offsets_8x8 = nullptr;
  }
  if (p_Vid->wp_weight) {
    free_mem4Dshort(p_Vid->wp_weight);
    free_mem4Dshort(p_Vid->wp_offset);
    p_Vid->wp_weight = p_Vid->wp_offset = nullptr;
  }
  // These records come from new in alloc_video_params, so delete is the matching release. It frees
  // the records alone and does not follow plain pointers inside them, so the buffers they refer to
  // have to be released beforehand.
  delete p_Vid->p_SEI;
  delete p_Vid->p_QScale;
  delete p_Vid->p_Quant;
  delete p_Vid->p_Dpb;
  delete p_Vid->p_Stats;
  delete p_Vid->p_Dist;
  delete p_Vid->p_Dist_recompute;
  // The picture table is a member of the layer, so it has to be emptied before the layer record
  // itself is deleted.
  free_picture_table(&p_Vid->pictures);
  delete p_Vid;
}

}  // namespace quill::pack
