// Activation of the parameter sets a slice names (H.264 7.4.1.2.1): the
// sequence set's sizes and bit depths, the layer buffers they need, and the
// depth parameter set with the ranges it brings.
#include <cstdio>

#include "depth_ranges.h"
#include "dpb_buffer.h"
#include "decoder_records.h"
#include "layer_buffers.h"
#include "parset_read.h"
#include "picture.h"

namespace quill::play {

namespace {

void finish_current_picture(VideoState *p_Vid) {
  if (p_Vid->dec_picture && p_Vid->finish_picture) p_Vid->finish_picture(p_Vid);
}

void set_frame_formats(const SeqParamSet *sps, VideoState *p_Vid) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  if (!p_Inp) return;
  static const int kSubWidthC[4] = {1, 2, 2, 1}, kSubHeightC[4] = {1, 2, 1, 1};
  const int cf = sps->chroma_format_idc;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (sps->frame_cropping_flag) {
    crop_left = sps->frame_crop_left_offset;
    crop_right = sps->frame_crop_right_offset;
    crop_top = sps->frame_crop_top_offset;
    crop_bottom = sps->frame_crop_bottom_offset;
  }
  const int unit_x = kSubWidthC[cf], unit_y = kSubHeightC[cf] * (2 - sps->frame_mbs_only_flag);
  FrameFormat *src = &p_Inp->source;
  src->width[0] = p_Vid->width - unit_x * (crop_left + crop_right);
  src->height[0] = p_Vid->height - unit_y * (crop_top + crop_bottom);
  if (cf != 0) {
    src->width[1] = p_Vid->width_cr - (crop_left + crop_right);
    src->height[1] = p_Vid->height_cr - (2 - sps->frame_mbs_only_flag) * (crop_top + crop_bottom);
  } else {
    const int write_uv = sps->is_depth ? p_Inp->write_uv_depth : p_Inp->write_uv_texture;
    src->width[1] = write_uv ? src->width[0] / 2 : 0;
    src->height[1] = write_uv ? src->height[0] / 2 : 0;
  }
  src->width[2] = src->width[1];
  src->height[2] = src->height[1];
  src->yuv_format = cf;
  src->pic_unit_size_on_disk = (p_Vid->bitdepth_luma > 8 || p_Vid->bitdepth_chroma > 8) ? 16 : 8;
}

// Whether the buffer set b was made for the frame size and sample planes of
// sps: the height in macroblocks doubles without frame_mbs_only_flag, and the
// chroma planes follow the chroma format.
bool layer_buffers_fit(const LayerBuffers &b, const SeqParamSet *sps) {
  const int yuv = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
  const int planes = sps->separate_colour_plane_flag ? 3 : 1;
  return b.allocated && b.width_mbs == sps->pic_width_in_mbs_minus1 + 1 &&
         b.height_mbs == (2 - sps->frame_mbs_only_flag) * (sps->pic_height_in_map_units_minus1 + 1) &&
         b.yuv_format == yuv && b.planes == planes;
}

// Whether activating sps rebuilds the buffers of its layer: they follow the
// frame size and sample planes; the texture buffers also the buffer size and
// the profile family.
bool layer_buffers_need_rebuild(const VideoState *p_Vid, const SeqParamSet *sps) {
  if (sps->is_depth) return !layer_buffers_fit(p_Vid->layer_buf[LAYER_DEPTH], sps);
  return !layer_buffers_fit(p_Vid->layer_buf[LAYER_TEXTURE], sps) ||
         sps->level_dpb_size != p_Vid->last_max_dpb_size ||
         (sps->profile_idc != p_Vid->last_profile_idc && sps->profile_idc < 118 && p_Vid->last_profile_idc < 118);
}

}  // namespace

void activate_sps(VideoState *p_Vid, SeqParamSet *sps) {
  if (p_Vid->active_sps != sps) {
    finish_current_picture(p_Vid);
    p_Vid->active_sps = sps;
    p_Vid->profile_idc = sps->profile_idc;
    p_Vid->separate_colour_plane_flag = sps->separate_colour_plane_flag;
    const int yuv = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    p_Vid->yuv_format = yuv;
    p_Vid->bitdepth_luma = static_cast<short>(sps->bit_depth_luma_minus8 + 8);
    p_Vid->bitdepth_scale[0] = 1 << sps->bit_depth_luma_minus8;
    if (sps->chroma_format_idc != 0) {
      p_Vid->bitdepth_chroma = static_cast<short>(sps->bit_depth_chroma_minus8 + 8);
      p_Vid->bitdepth_scale[1] = 1 << sps->bit_depth_chroma_minus8;
    } else {
      p_Vid->bitdepth_chroma = 0;
      p_Vid->bitdepth_scale[1] = 0;
    }
    // Vertical vector range in quarter samples (Table A-1 MaxVmvR); levels 6
    // to 6.2 allow 8192 luma rows.
    p_Vid->max_vmv_r = sps->level_idc <= 10   ? 256
                       : sps->level_idc <= 20 ? 512
                       : sps->level_idc <= 30 ? 1024
                       : sps->level_idc < 60  ? 2048
                                              : 32768;
    p_Vid->MaxFrameNum = 1u << (sps->log2_max_frame_num_minus4 + 4);
    p_Vid->PicWidthInMbs = static_cast<unsigned>(sps->pic_width_in_mbs_minus1 + 1);
    p_Vid->PicHeightInMapUnits = static_cast<unsigned>(sps->pic_height_in_map_units_minus1 + 1);
    p_Vid->FrameHeightInMbs = static_cast<unsigned>(2 - sps->frame_mbs_only_flag) * p_Vid->PicHeightInMapUnits;
    p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
    p_Vid->width = static_cast<int>(p_Vid->PicWidthInMbs * 16);
    p_Vid->height = static_cast<int>(p_Vid->FrameHeightInMbs * 16);
    switch (sps->chroma_format_idc) {
      case 1: p_Vid->width_cr = p_Vid->width / 2; p_Vid->height_cr = p_Vid->height / 2; break;
      case 2: p_Vid->width_cr = p_Vid->width / 2; p_Vid->height_cr = p_Vid->height; break;
      case 3: p_Vid->width_cr = p_Vid->width; p_Vid->height_cr = p_Vid->height; break;
      default: p_Vid->width_cr = p_Vid->height_cr = 0; break;
    }
    set_coding_par(p_Vid, p_Vid->bitdepth_luma, p_Vid->bitdepth_chroma ? p_Vid->bitdepth_chroma : 8, yuv);
    // Buffers of the layer: rebuilt when the geometry or buffer size changes.
    const int dpb_size = sps->level_dpb_size;
    if (!sps->is_depth) {
      if (layer_buffers_need_rebuild(p_Vid, sps)) {
        init_global_buffers(p_Vid);
        if (!p_Vid->no_output_of_prior_pics_flag && p_Vid->flush_dpb) {
          for (int l = 0; l < NUM_LAYERS; ++l)
            if (p_Vid->p_Dpb_layer[l]) p_Vid->flush_dpb(p_Vid->p_Dpb_layer[l], -1);
        }
        p_Vid->last_max_dpb_size = dpb_size;
      }
      p_Vid->last_profile_idc = sps->profile_idc;
    } else if (layer_buffers_need_rebuild(p_Vid, sps)) {
      init_global_buffers_depth(p_Vid);
    }
    select_layer_buffers(p_Vid, sps->is_depth);
  }
  set_frame_formats(sps, p_Vid);
}

bool slice_rebuilds_layer_buffers(const Slice *currSlice) {
  const VideoState *p_Vid = currSlice->p_Vid;
  const int pps_id = currSlice->pic_parameter_set_id;
  if (pps_id < 0 || pps_id >= MAXPPS) return false;
  const PicParamSet *pps = p_Vid->PicParSet[pps_id];
  if (pps == nullptr || !pps->Valid) return false;
  const int sps_id = pps->seq_parameter_set_id;
  if (sps_id < 0 || sps_id >= MAXSPS) return false;
  const SeqParamSet *sps = nullptr;
  if (currSlice->svc_extension_flag == -1) {
    sps = p_Vid->SeqParSet[sps_id];
  } else if (const SubsetSeqParamSet *sub = p_Vid->SubsetSeqParSet[sps_id]; sub != nullptr && sub->Valid) {
    sps = &sub->sps;
  }
  return sps != nullptr && sps->Valid && sps != p_Vid->active_sps && layer_buffers_need_rebuild(p_Vid, sps);
}

int use_parameter_sets(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  const int pps_id = currSlice->pic_parameter_set_id;
  if (pps_id < 0 || pps_id >= MAXPPS) return 0;
  PicParamSet *pps = p_Vid->PicParSet[pps_id];
  // A slice that names a set never received is refused: decoding it with
  // zeroed values would only produce garbage.
  if (!pps || !pps->Valid) {
    std::printf("Trying to use an invalid (uninitialized) Picture Parameter Set with ID %d, expect the unexpected...\n",
                pps_id);
    return 0;
  }
  const int sps_id = pps->seq_parameter_set_id;
  SeqParamSet *sps = nullptr;
  SubsetSeqParamSet *subset = nullptr;
  if (currSlice->svc_extension_flag == -1) {
    sps = p_Vid->SeqParSet[sps_id];
    if (!sps || !sps->Valid) {
      std::printf("PicParset %d references an invalid (uninitialized) Sequence Parameter Set with ID %d, expect the "
                  "unexpected...\n",
                  pps_id, sps_id);
      return 0;
    }
  } else {
    SubsetSeqParamSet *sub = p_Vid->SubsetSeqParSet[sps_id];
    if (!sub || !sub->Valid) {
      std::printf("PicParset %d references an invalid (uninitialized) Subset Sequence Parameter Set with ID %d, expect "
                  "the unexpected...\n",
                  pps_id, sps_id);
      return 0;
    }
    subset = sub;
    sps = &sub->sps;
  }
  if (const long long area = 256LL * (sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1) *
                             (2 - sps->frame_mbs_only_flag);
      p_Vid->p_Inp->max_picture_area > 0 && area > p_Vid->p_Inp->max_picture_area) {
    std::printf("Sequence parameter set %d: %lld luma samples per frame, more than the %d allowed\n", sps_id, area,
                p_Vid->p_Inp->max_picture_area);
    return 0;
  }
  if (sps->pic_order_cnt_type < 0 || sps->pic_order_cnt_type > 2) {
    std::printf("invalid sps->pic_order_cnt_type = %d\n", sps->pic_order_cnt_type);
    error_exit("pic_order_cnt_type != 1", -1000);
  }
  if (sps->pic_order_cnt_type == 1 && sps->num_ref_frames_in_pic_order_cnt_cycle >= MAX_POC_CYCLE)
    error_exit("num_ref_frames_in_pic_order_cnt_cycle too large", -1011);
  currSlice->active_subset_sps = subset;
  currSlice->active_sps = sps;
  currSlice->active_pps = pps;
  // The depth parameter set is named further on in the header.
  if (subset != nullptr) activate_subset_sps(p_Vid, subset);
  activate_sps(p_Vid, sps);
  activate_pps(p_Vid, pps);
  // The slice's routines follow from these sets in install_slice_routines.
  return 1;
}

void activate_subset_sps(VideoState *p_Vid, SubsetSeqParamSet *sub) {
  // Derived again each time: a subset set stored anew keeps its slot, and its
  // extension may have changed with it.
  p_Vid->active_subset_sps = sub;
  const int id = sub->sps.seq_parameter_set_id;
  Sps3dvExtension *ext = id >= 0 && id < MAXSPS ? p_Vid->Sps3dvExt[id] : nullptr;
  p_Vid->active_3dv_ext = (ext && ext->Valid) ? ext : nullptr;
  if (p_Vid->active_3dv_ext != nullptr && p_Vid->active_3dv_ext->depth_info_present_flag)
    p_Vid->depth_3dv_ext = p_Vid->active_3dv_ext;
}

void activate_pps(VideoState *p_Vid, PicParamSet *pps) {
  if (pps == p_Vid->active_pps) return;
  finish_current_picture(p_Vid);
  p_Vid->active_pps = pps;
}

void activate_slice_sets(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  // A header read with other contents of its sequence set (one sent again
  // with the same id between the slice and its decoding) can name fields or
  // macroblock pairs that the set's frame-only buffers have no rows for.
  const SeqParamSet *sps = currSlice->active_sps;
  if (sps->frame_mbs_only_flag && (currSlice->field_pic_flag || currSlice->mb_aff_frame_flag))
    error_exit("slice with fields or macroblock pairs under a sequence parameter set of frames only", 500);
  // A base-view slice leaves the subset set of the other views active.
  if (currSlice->active_subset_sps != nullptr) activate_subset_sps(p_Vid, currSlice->active_subset_sps);
  activate_sps(p_Vid, currSlice->active_sps);
  activate_pps(p_Vid, currSlice->active_pps);
  if (currSlice->depth_based_mvp_flag || currSlice->depth_range_based_wp) activate_dps(p_Vid, currSlice->active_dps);
}

void activate_dps(VideoState *p_Vid, DepParamSet *dps) {
  if (dps == p_Vid->active_dps) return;
  p_Vid->active_dps = dps;
  // No set (id 0): the ranges of the set before stay.
  if (dps == nullptr) return;
  load_depth_ranges(p_Vid);
  // The stored components of the access unit take the new ranges once the
  // picture's order count is known (spread_depth_ranges).
  p_Vid->depth_ranges_changed = 1;
}

void spread_depth_ranges(VideoState *p_Vid, int poc) {
  if (!p_Vid->depth_ranges_changed) return;
  p_Vid->depth_ranges_changed = 0;
  for (DecodedPictureBuffer *dpb : p_Vid->p_Dpb_layer) {
    if (dpb == nullptr || dpb->fs == nullptr) continue;
    for (unsigned int i = 0; i < dpb->used_size; ++i) {
      FrameStore *fs = dpb->fs[i];
      if (fs == nullptr || !fs->is_used || fs->frame == nullptr || fs->poc != poc) continue;
      const int v = get_view_order_index(p_Vid, fs->view_id);
      if (v < 0 || v >= MAX_NUM_VIEWS) continue;
      fs->frame->z_near = p_Vid->z_near[v];
      fs->frame->z_far = p_Vid->z_far[v];
    }
  }
}

const Sps3dvExtension *depth_3dv_extension(const VideoState *p_Vid) {
  const Sps3dvExtension *ext = p_Vid->active_3dv_ext;
  return ext != nullptr && ext->depth_info_present_flag ? ext : p_Vid->depth_3dv_ext;
}

int depth_acquisition_idx(const VideoState *p_Vid) {
  const Sps3dvExtension *ext = depth_3dv_extension(p_Vid);
  return ext != nullptr ? ext->acquisition_idx : 0;
}

void use_depth_parameter_set(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  // Slice records are used again for later slices: a slice that names no set
  // must not keep the one of the slice read into its record before, which a
  // set of the same id may since have replaced.
  currSlice->active_dps = nullptr;
  if (depth_acquisition_idx(p_Vid) == 1) return;
  if (!currSlice->depth_range_based_wp && !currSlice->depth_based_mvp_flag) return;
  const int id = currSlice->dep_parameter_set_id;
  if (id == 0) {
    activate_dps(p_Vid, nullptr);
    return;
  }
  DepParamSet *dps = (id > 0 && id < MAXDPS) ? p_Vid->DepParSet[id] : nullptr;
  if (!dps || !dps->Valid) {
    std::printf("Trying to use an invalid (uninitialized) Depth Range Parameter Set with ID %d, expect the "
                "unexpected...\n",
                id);
    return;
  }
  activate_dps(p_Vid, dps);
  currSlice->active_dps = dps;
}

}  // namespace quill::play
