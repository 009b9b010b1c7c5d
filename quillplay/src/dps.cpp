// Depth parameter sets and the activation of the parameter sets a slice names.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acquisition.h"
#include "bit_reader.h"
#include "depth_ranges.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"
#include "picture.h"

namespace quill::play {

DepParamSet *AllocDPS() {
  auto *dps = static_cast<DepParamSet *>(std::calloc(1, sizeof(DepParamSet)));
  if (!dps) alloc_failure_exit("AllocDPS: DPS");
  get_mem_acquisition_info(&dps->acquisition_info);
  init_acquisition_info(dps->acquisition_info);
  return dps;
}

void free_dps(DepParamSet *dps) {
  if (!dps) return;
  free_acquisition_info(dps->acquisition_info);
  std::free(dps);
}

namespace {

void refuse_dps(const char *why, int value) {
  std::printf("Depth parameter set refused: %s (%d)\n", why, value);
}

// The acquisition values of a valid depth parameter set slot, or null.
AcquisitionInfo *slot_values(VideoState *p_Vid, int id) {
  if (id < 0 || id >= MAXDPS || !p_Vid->DepParSet[id] || !p_Vid->DepParSet[id]->Valid) return nullptr;
  return p_Vid->DepParSet[id]->acquisition_info;
}

}  // namespace

int interpret_dps(VideoState *p_Vid, Bitstream *s, DepParamSet *dps) {
  dps->Valid = 0;
  AcquisitionInfo *acq = dps->acquisition_info;
  // Slot 0 holds the values of the depth subset sequence parameter set: every
  // depth parameter set falls back on it.
  const AcquisitionInfo *R = slot_values(p_Vid, 0);
  if (!R) {
    refuse_dps("no depth values of a subset sequence parameter set", 0);
    return s->bit_offset;
  }
  int id = read_ue("DPS: dep_parameter_set_id", s);
  if (id < 0 || id >= MAXDPS) {
    refuse_dps("dep_parameter_set_id out of range", id);
    return s->bit_offset;
  }
  dps->dep_parameter_set_id = id;
  acq->pred_direction = read_u(2, "DPS: pre_direcion", s);
  const AcquisitionInfo *ref0 = acq, *ref1 = acq;
  if (acq->pred_direction == 0 || acq->pred_direction == 1) {
    acq->ref_dps_id0 = read_ue("DPS: ref_element_id0", s);
    ref0 = slot_values(p_Vid, acq->ref_dps_id0);
    if (!ref0) {
      refuse_dps("ref_element_id0 names no depth parameter set", acq->ref_dps_id0);
      return s->bit_offset;
    }
    acq->pred_weight0 = 64;
    if (acq->pred_direction == 0) {
      acq->ref_dps_id1 = read_ue("DPS: ref_element_id1", s);
      ref1 = slot_values(p_Vid, acq->ref_dps_id1);
      if (!ref1) {
        refuse_dps("ref_element_id1 names no depth parameter set", acq->ref_dps_id1);
        return s->bit_offset;
      }
      acq->pred_weight0 = read_u(6, "DPS: pred_weight0", s);
    }
  } else if (acq->pred_direction != 2) {
    refuse_dps("pre_direcion", acq->pred_direction);
    return s->bit_offset;
  }
  int nv = read_ue("DPS: num_views_minus1", s);
  if (nv < 0 || nv >= ACQ_MAX_VIEWS) {
    refuse_dps("num_views_minus1 out of range", nv);
    return s->bit_offset;
  }
  dps->num_views_minus1 = nv;
  acq->num_views = nv + 1;
  if (!read_depth_ranges(acq, R, ref0, ref1, s)) {
    refuse_dps("damaged depth ranges", id);
    return s->bit_offset;
  }
  int vsp_param_flag = read_flag("DPS: vsp_param_flag", s);
  if (vsp_param_flag) {
    acq->disp_param_flag = read_flag("DPS: disp_param_flag", s);
    if (acq->disp_param_flag) {
      if (!read_disparity_parameters(acq, ref0, ref1, s)) {
        refuse_dps("damaged disparity parameters", id);
        return s->bit_offset;
      }
    } else {
      for (int i = 0; i < ACQ_MAX_VIEWS; ++i)
        for (int j = 0; j < ACQ_MAX_VIEWS; ++j) {
          acq->disparity_scale[i][j] = R->disparity_scale[i][j];
          acq->disparity_offset[i][j] = R->disparity_offset[i][j];
        }
    }
  }
  if (s->error_flag) {
    refuse_dps("the data ends inside the set", id);
    return s->bit_offset;
  }
  dps->Valid = 1;
  return s->bit_offset;
}

void process_dps(VideoState *p_Vid, NalUnit *nalu) {
  std::vector<byte> data(static_cast<size_t>(nalu->len > 1 ? nalu->len : 1));
  Bitstream bs{};
  bs.streamBuffer = data.data();
  load_rbsp(&bs, nalu);
  DpsHolder dps(AllocDPS());
  interpret_dps(p_Vid, &bs, dps.get());
  if (!dps->Valid) return;
  const int id = dps->dep_parameter_set_id;
  if (p_Vid->active_dps == p_Vid->DepParSet[id]) p_Vid->active_dps = nullptr;
  free_dps(p_Vid->DepParSet[id]);
  p_Vid->DepParSet[id] = dps.release();
}

bool dps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu) {
  std::vector<byte> data(static_cast<size_t>(nalu->len > 1 ? nalu->len : 1));
  Bitstream bs{};
  bs.streamBuffer = data.data();
  load_rbsp(&bs, nalu);
  // dep_parameter_set_id opens the set.
  const int id = read_ue("DPS: dep_parameter_set_id", &bs);
  if (bs.error_flag || id < 0 || id >= MAXDPS) return false;
  const DepParamSet *slot = p_Vid->DepParSet[id];
  if (slot == nullptr) return false;
  for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i)
    if (p_Vid->ppSliceList[i]->active_dps == slot) return true;
  return false;
}

// ---- activation ------------------------------------------------------------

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
      const bool rebuild = !p_Vid->layer_buf[LAYER_TEXTURE].allocated ||
                           sps->pic_width_in_mbs_minus1 != p_Vid->last_pic_width_in_mbs_minus1 ||
                           sps->pic_height_in_map_units_minus1 != p_Vid->last_pic_height_in_map_units_minus1 ||
                           dpb_size != p_Vid->last_max_dpb_size ||
                           (sps->profile_idc != p_Vid->last_profile_idc && sps->profile_idc < 118 &&
                            p_Vid->last_profile_idc < 118);
      if (rebuild) {
        init_global_buffers(p_Vid);
        if (!p_Vid->no_output_of_prior_pics_flag && p_Vid->flush_dpb) {
          for (int l = 0; l < NUM_LAYERS; ++l)
            if (p_Vid->p_Dpb_layer[l]) p_Vid->flush_dpb(p_Vid->p_Dpb_layer[l], -1);
        }
        p_Vid->last_pic_width_in_mbs_minus1 = sps->pic_width_in_mbs_minus1;
        p_Vid->last_pic_height_in_map_units_minus1 = sps->pic_height_in_map_units_minus1;
        p_Vid->last_max_dpb_size = dpb_size;
      }
      p_Vid->last_profile_idc = sps->profile_idc;
    } else if (!p_Vid->layer_buf[LAYER_DEPTH].allocated) {
      init_global_buffers_depth(p_Vid);
    }
    select_layer_buffers(p_Vid, sps->is_depth);
  }
  set_frame_formats(sps, p_Vid);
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
    p_Vid->active_subset_sps = sub;
    Sps3dvExtension *ext = p_Vid->Sps3dvExt[sps_id];
    p_Vid->active_3dv_ext = (ext && ext->Valid) ? ext : nullptr;
    if (p_Vid->active_3dv_ext != nullptr && p_Vid->active_3dv_ext->depth_info_present_flag)
      p_Vid->depth_3dv_ext = p_Vid->active_3dv_ext;
    sps = &sub->sps;
  }
  if (sps->pic_order_cnt_type < 0 || sps->pic_order_cnt_type > 2) {
    std::printf("invalid sps->pic_order_cnt_type = %d\n", sps->pic_order_cnt_type);
    error_exit("pic_order_cnt_type != 1", -1000);
  }
  if (sps->pic_order_cnt_type == 1 && sps->num_ref_frames_in_pic_order_cnt_cycle >= MAX_POC_CYCLE)
    error_exit("num_ref_frames_in_pic_order_cnt_cycle too large", -1011);
  activate_sps(p_Vid, sps);
  if (pps != p_Vid->active_pps) {
    finish_current_picture(p_Vid);
    p_Vid->active_pps = pps;
  }
  currSlice->active_sps = sps;
  currSlice->active_pps = pps;
  // The slice's routines follow from these sets in install_slice_routines.
  return 1;
}

void activate_dps(VideoState *p_Vid, DepParamSet *dps) {
  p_Vid->active_dps = dps;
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
  if (depth_acquisition_idx(p_Vid) == 1) return;
  if (!currSlice->depth_range_based_wp && !currSlice->depth_based_mvp_flag) return;
  const int id = currSlice->dep_parameter_set_id;
  if (id == 0) {
    if (p_Vid->active_dps) p_Vid->active_dps = nullptr;
    return;
  }
  DepParamSet *dps = (id > 0 && id < MAXDPS) ? p_Vid->DepParSet[id] : nullptr;
  if (!dps || !dps->Valid) {
    std::printf("Trying to use an invalid (uninitialized) Depth Range Parameter Set with ID %d, expect the "
                "unexpected...\n",
                id);
    return;
  }
  if (dps != p_Vid->active_dps) activate_dps(p_Vid, dps);
  currSlice->active_dps = dps;
}

}  // namespace quill::play
