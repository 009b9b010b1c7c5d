// NAL unit dispatch and slice reading: reads NAL units until a complete slice
// header is at hand, dispatching parameter sets, SEI and other units on the
// way, and decides the slice's layer, view, anchor and inter-view values and
// whether it starts a new picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bit_reader.h"
#include "cabac_decode.h"
#include "dequant.h"
#include "error_exit.h"
#include "fmo_map.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"
#include "recon_mb.h"
#include "sei_read.h"
#include "slice_header.h"

namespace quill::play {

namespace {

// Copies the NAL unit payload (after the header byte) into a partition's
// bitstream, whose buffer grows to the unit.
void load_partition(DataPartition *dp, const NalUnit *nalu) {
  Bitstream *bs = dp->bitstream;
  int n = nalu->len > 1 ? nalu->len - 1 : 0;
  if (n > MAX_CODED_FRAME_SIZE) n = MAX_CODED_FRAME_SIZE;
  reserve_partition_buffer(bs, n);
  if (n > 0) std::memcpy(bs->streamBuffer, nalu->buf + 1, static_cast<size_t>(n));
  const int len = n > 0 ? sodb_length(bs->streamBuffer, n) : 0;
  bs->byte_length = len;
  bs->cabac_code_len = len;
  bs->bit_offset = 0;
  bs->cabac_read_pos = 0;
  bs->error_flag = 0;
}

void reset_extension(Slice *s) {
  s->svc_extension_flag = -1;
  s->is_depth = 0;
}

bool silent(const VideoState *p_Vid) { return p_Vid->p_Inp->silent != 0; }

// View values of a slice without header extension (a base-view slice).
void base_view_values(VideoState *p_Vid, Slice *s) {
  if (p_Vid->active_subset_sps == nullptr) {
    for (SubsetSeqParamSet *sub : p_Vid->SubsetSeqParSet) {
      if (sub != nullptr && sub->Valid && sub->num_views_minus1 >= 0) {
        activate_subset_sps(p_Vid, sub);
        break;
      }
    }
    const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
    s->view_id = (sub != nullptr && sub->view_id != nullptr) ? sub->view_id[0] : 0;
    if (s->prefix_present) {
      s->inter_view_flag = s->NaluHeaderMVCExt.inter_view_flag;
      s->anchor_pic_flag = s->NaluHeaderMVCExt.anchor_pic_flag;
      s->temporal_id = s->NaluHeaderMVCExt.temporal_id;
    } else {
      s->inter_view_flag = 1;
      s->anchor_pic_flag = s->idr_flag;
      s->temporal_id = 0;
    }
    return;
  }
  if (s->prefix_present) {
    s->view_id = s->NaluHeaderMVCExt.view_id;
    s->inter_view_flag = s->NaluHeaderMVCExt.inter_view_flag;
    s->anchor_pic_flag = s->NaluHeaderMVCExt.anchor_pic_flag;
    s->temporal_id = s->NaluHeaderMVCExt.temporal_id;
  } else {
    const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
    s->view_id = sub->view_id != nullptr ? sub->view_id[0] : 0;
    s->inter_view_flag = 1;
    s->anchor_pic_flag = s->idr_flag;
    s->temporal_id = 0;
  }
}

bool new_picture_test(VideoState *p_Vid, Slice *s, NalUnit *nalu) {
  // The slice's number is taken as it joins its picture, not when it is
  // decoded: a picture finished before its slices are decoded (the stream
  // ends, or an error stops it) then counts no macroblock of an earlier
  // picture as its own, as a number left in the slice record would.
  if (++p_Vid->slices_started == 0) ++p_Vid->slices_started;
  s->slice_serial = p_Vid->slices_started;
  bool fresh = false;
  if (is_new_picture(p_Vid->dec_picture, s, p_Vid->old_slice)) {
    if (p_Vid->iSliceNumOfCurrPic == 0) init_picture(s, p_Vid, p_Vid->p_Inp);
    check_zero_byte_vcl(p_Vid, nalu);
    fresh = true;
  }
  copy_slice_to_old(s, p_Vid->old_slice);
  return fresh;
}

// Decoding starts at the first IDR picture or at the first slice after a
// recovery point SEI message (a partition A as well as a whole slice); slices
// before it are skipped. Returns whether decoding has started.
bool decoding_started(VideoState *p_Vid, bool idr) {
  if ((p_Vid->recovery_point || idr) && !p_Vid->recovery_point_found) {
    if (!idr) std::printf("Warning: Decoding does not start with an IDR picture.\n");
    p_Vid->non_conforming_stream = idr ? 0 : 1;
    p_Vid->recovery_point_found = 1;
  }
  return p_Vid->recovery_point_found != 0;
}

// The sets a slice names, activated, and what the slice takes from them; a
// partitioned slice is bound as any other (its record may last have held a
// 4:4:4 slice). False, and counted, when a set is missing.
bool use_slice_sets(VideoState *p_Vid, Slice *s) {
  if (!use_parameter_sets(s)) {
    ++p_Vid->slices_without_sets;
    return false;
  }
  s->active_sps = p_Vid->active_sps;
  s->active_pps = p_Vid->active_pps;
  s->transform_8x8_mode = s->active_pps->transform_8x8_mode_flag;
  s->is_not_independent = s->active_sps->chroma_format_idc == 3 && !s->active_sps->separate_colour_plane_flag;
  return true;
}

// A slice whose sets would rebuild the layer's buffers while slices of the
// current picture are collected (not yet decoded, they hold those buffers)
// ends that picture: the unit, its type as read, is read again once the
// picture is decoded.
bool hold_back_slice(VideoState *p_Vid, const Slice *s, NalUnit *nalu) {
  if (p_Vid->iSliceNumOfCurrPic == 0 || !slice_rebuilds_layer_buffers(s)) return false;
  nalu->nal_unit_type = nalu->buf[0] & 0x1f;
  p_Vid->unit_pending = 1;
  return true;
}

// Partition A with the partitions B and C that follow it. Returns 0 when the
// slice is refused, else the read_new_slice result.
int read_partitions(VideoState *p_Vid, Slice *s, NalUnit *nalu) {
  s->idr_flag = 0;
  s->dpB_NotPresent = s->dpC_NotPresent = 1;
  s->nal_reference_idc = nalu->nal_reference_idc;
  s->nal_unit_type = nalu->nal_unit_type;
  s->dp_mode = 1;
  s->max_part_nr = 3;
  s->p_Dpb = p_Vid->p_Dpb_layer[LAYER_TEXTURE];
  if (!decoding_started(p_Vid, false)) return 0;
  load_partition(&s->partArr[0], nalu);
  if (read_slice_header_first(s) < 0) return 0;
  if (hold_back_slice(p_Vid, s, nalu)) return SLICE_PARAMETER_SET;
  if (!use_slice_sets(p_Vid, s)) return 0;
  if (read_slice_header_rest(s) < 0) return 0;
  base_view_values(p_Vid, s);
  init_slice_groups(p_Vid, s);
  build_dequant_tables(s);
  const int result = new_picture_test(p_Vid, s, nalu) ? SLICE_NEW_PICTURE : SLICE_CONTINUE;
  // The reference lists are built by the slice set-up, once the picture
  // before this one is in the buffer; built here they would miss it.
  macroblock_layer_install(s);
  s->current_mb_nr = s->start_mb_nr * (1 + s->mb_aff_frame_flag);
  const int slice_id = read_ue("NALU: DP_A slice_id", s->partArr[0].bitstream);
  if (s->active_pps->entropy_coding_mode_flag) error_exit("received data partition with CABAC, this is not allowed", 500);
  p_Vid->recovery_point = 0;

  if (read_nal_unit(p_Vid, nalu) == 0) return result;
  if (nalu->nal_unit_type == NALU_TYPE_DPB) {
    load_partition(&s->partArr[1], nalu);
    Bitstream *b = s->partArr[1].bitstream;
    const int id = read_ue("NALU: DP_B slice_id", b);
    s->dpB_NotPresent = 0;
    if (id != slice_id || nalu->lost_packet_count) {
      std::printf("Waning: got a data partition B which does not match DP_A (DP loss!)\n");
      s->dpB_NotPresent = s->dpC_NotPresent = 1;
    } else {
      if (s->active_pps->redundant_pic_cnt_present_flag) read_ue("NALU: DP_B redudant_pic_cnt", b);
      if (read_nal_unit(p_Vid, nalu) == 0) return result;
    }
  }
  if (nalu->nal_unit_type == NALU_TYPE_DPC) {
    load_partition(&s->partArr[2], nalu);
    Bitstream *c = s->partArr[2].bitstream;
    const int id = read_ue("NALU: DP_C slice_id", c);
    s->dpC_NotPresent = 0;
    if (id != slice_id || nalu->lost_packet_count) {
      std::printf("Warning: got a data partition C which does not match DP_A(DP loss!)\n");
      s->dpC_NotPresent = 1;
    }
    if (s->active_pps->redundant_pic_cnt_present_flag) read_ue("NALU:SLICE_C redudand_pic_cnt", c);
  }
  if (nalu->nal_unit_type != NALU_TYPE_DPB && nalu->nal_unit_type != NALU_TYPE_DPC) p_Vid->unit_pending = 1;
  return result;
}

// Slice types 1, 5 and 21. Returns 0 to go on reading (slice skipped), else
// the result of read_new_slice.
int read_slice_unit(VideoState *p_Vid, Slice *s, NalUnit *nalu) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  if (nalu->nal_unit_type == NALU_TYPE_SLC_3D && p_Inp->DecodeAllLayers == 0) {
    if (!silent(p_Vid)) std::printf("Found 3dv extension NALU (%d). Ignoring.\n", nalu->nal_unit_type);
    return 0;
  }
  s->nal_unit_type = nalu->nal_unit_type;
  s->p_Dpb = p_Vid->p_Dpb_layer[s->is_depth ? LAYER_DEPTH : LAYER_TEXTURE];
  if (!decoding_started(p_Vid, nalu->nal_unit_type == NALU_TYPE_IDR)) return 0;

  if (s->svc_extension_flag == 1) s->idr_flag = s->NaluHeader3DAVCExt.non_idr_flag == 0;
  else if (s->svc_extension_flag == 0) s->idr_flag = s->NaluHeaderMVCExt.non_idr_flag == 0;
  else s->idr_flag = nalu->nal_unit_type == NALU_TYPE_IDR;
  s->nal_reference_idc = nalu->nal_reference_idc;
  s->dp_mode = 0;
  s->max_part_nr = 1;
  if (s->svc_extension_flag == -1) load_partition(&s->partArr[0], nalu);

  const int layer = s->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  int header_voidx = 0;
  if (p_Vid->slice_header_prediction) {
    // A slice without an extension header is of the base view: the
    // extension header of the unit before says nothing of it.
    const int vid = s->svc_extension_flag == 1 ? s->NaluHeader3DAVCExt.view_id : s->NaluHeaderMVCExt.view_id;
    header_voidx = s->svc_extension_flag == -1 ? 0 : get_view_order_index(p_Vid, vid);
    if (header_voidx < 0) header_voidx = 0;
    s->header_prediction_available =
        !(header_voidx == 0 && layer == LAYER_TEXTURE) && p_Vid->header_received[header_voidx][1 - layer];
  } else {
    s->header_prediction_available = 0;
  }

  if (read_slice_header_first(s) < 0) return 0;
  if (hold_back_slice(p_Vid, s, nalu)) return SLICE_PARAMETER_SET;
  if (!use_slice_sets(p_Vid, s)) return 0;
  if (read_slice_header_rest(s) < 0) return 0;
  use_depth_parameter_set(s);
  if (s->depth_range_based_wp || s->depth_based_mvp_flag) s->active_dps = p_Vid->active_dps;

  if (p_Vid->slice_header_prediction) {
    p_Vid->header_received[header_voidx][layer] = 1;
    if (header_voidx == 0 && layer == LAYER_TEXTURE) {
      for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
        if (v != 0) p_Vid->header_received[v][0] = 0;
        p_Vid->header_received[v][1] = 0;
        for (int l = 0; l < NUM_LAYERS; ++l)
          if (p_Vid->header_record[v][l] != nullptr)
            free_dec_ref_pic_marking(&p_Vid->header_record[v][l]->dec_ref_pic_marking_buffer);
      }
    }
  }

  if (s->svc_extension_flag == 0) {
    s->view_id = s->NaluHeaderMVCExt.view_id;
    s->inter_view_flag = s->NaluHeaderMVCExt.inter_view_flag;
    s->anchor_pic_flag = s->NaluHeaderMVCExt.anchor_pic_flag;
    s->temporal_id = s->NaluHeaderMVCExt.temporal_id;
  } else if (s->svc_extension_flag == 1 && nalu->nal_unit_type == NALU_TYPE_SLC_3D) {
    s->view_id = s->NaluHeader3DAVCExt.view_id;
    s->inter_view_flag = s->NaluHeader3DAVCExt.inter_view_flag;
    s->anchor_pic_flag = s->NaluHeader3DAVCExt.anchor_pic_flag;
    s->temporal_id = s->NaluHeader3DAVCExt.temporal_id;
  } else {
    base_view_values(p_Vid, s);
  }

  build_dequant_tables(s);
  // A redundant slice standing in for a lost primary one gives the picture its type.
  if (s->redundant_pic_cnt != 0 && !p_Vid->Is_primary_correct && p_Vid->Is_redundant_correct &&
      p_Vid->dec_picture != nullptr)
    p_Vid->dec_picture->slice_type = p_Vid->type;

  const int result = new_picture_test(p_Vid, s, nalu) ? SLICE_NEW_PICTURE : SLICE_CONTINUE;
  macroblock_layer_install(s);
  s->current_mb_nr = s->start_mb_nr * (1 + s->mb_aff_frame_flag);
  macroblock_layer_start_cabac(s);
  p_Vid->recovery_point = 0;
  return result;
}

}  // namespace

int read_new_slice(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  InputConfig *p_Inp = p_Vid->p_Inp;
  NalUnit *nalu = p_Vid->nalu;
  reset_extension(currSlice);
  // A prefix unit belongs to the base-view slice right after it: one read for
  // an earlier slice of this record says nothing of the next.
  currSlice->prefix_present = 0;
  for (;;) {
    if (p_Vid->unit_pending) p_Vid->unit_pending = 0;
    else if (read_nal_unit(p_Vid, nalu) == 0) return SLICE_EOS;
    int type = nalu->nal_unit_type;
    if (p_Inp->DecodeAllLayers == 1 && (type == NALU_TYPE_PREFIX || type == NALU_TYPE_SLC_EXT || type == NALU_TYPE_SLC_3D)) {
      load_partition(&currSlice->partArr[0], nalu);
      Bitstream *bs = currSlice->partArr[0].bitstream;
      currSlice->svc_extension_flag = read_u(1, "svc_extension_flag", bs);
      if (currSlice->svc_extension_flag == 1) {
        if (type == NALU_TYPE_SLC_3D) read_nalu_3davc_extension(&currSlice->NaluHeader3DAVCExt, bs);
      } else {
        read_nalu_mvc_extension(&currSlice->NaluHeaderMVCExt, bs);
        currSlice->prefix_present = type == NALU_TYPE_PREFIX;
        if (type == NALU_TYPE_SLC_EXT) type = currSlice->NaluHeaderMVCExt.non_idr_flag == 0 ? NALU_TYPE_IDR : NALU_TYPE_SLICE;
      }
      nalu->nal_unit_type = type;
      if (type == NALU_TYPE_SLC_3D)
        currSlice->is_depth = currSlice->svc_extension_flag == 1 ? currSlice->NaluHeader3DAVCExt.depth_flag : 1;
      else
        currSlice->is_depth = 0;
    }
    switch (type) {
      case NALU_TYPE_SLICE:
      case NALU_TYPE_IDR:
      case NALU_TYPE_SLC_3D: {
        const int r = read_slice_unit(p_Vid, currSlice, nalu);
        if (r != 0) return r;
        break;
      }
      case NALU_TYPE_DPA: {
        const int r = read_partitions(p_Vid, currSlice, nalu);
        if (r != 0) return r;
        break;
      }
      case NALU_TYPE_DPB:
        if (!silent(p_Vid)) std::printf("found data partition B without matching DP A, discarding\n");
        break;
      case NALU_TYPE_DPC:
        if (!silent(p_Vid)) std::printf("found data partition C without matching DP A, discarding\n");
        break;
      case NALU_TYPE_SEI: interpret_sei_message(nalu->buf, nalu->len, p_Vid, currSlice); break;
      // A parameter set that changes what the collected slices were read
      // with ends the picture: the unit is held back until the picture is
      // decoded, then stored and activated for the next one.
      case NALU_TYPE_SPS:
        if (p_Vid->iSliceNumOfCurrPic > 0 && sps_unit_replaces_set(p_Vid, nalu)) {
          p_Vid->unit_pending = 1;
          return SLICE_PARAMETER_SET;
        }
        process_sps(p_Vid, nalu);
        break;
      case NALU_TYPE_PPS:
        if (p_Vid->iSliceNumOfCurrPic > 0 && pps_unit_replaces_set_in_use(p_Vid, nalu)) {
          p_Vid->unit_pending = 1;
          return SLICE_PARAMETER_SET;
        }
        process_pps(p_Vid, nalu);
        break;
      case NALU_TYPE_AUD:
      case NALU_TYPE_EOSEQ:
      case NALU_TYPE_EOSTREAM:
      case NALU_TYPE_VDRD: break;
      case NALU_TYPE_FILL:
        if (!silent(p_Vid)) {
          std::printf("read_new_slice: Found NALU_TYPE_FILL, len %d\n", nalu->len);
          std::printf("Skipping these filling bits, proceeding w/ next NALU\n");
        }
        break;
      case NALU_TYPE_PREFIX: break;
      case NALU_TYPE_SUB_SPS:
        // Storing a subset set frees the arrays of its slot and may replace
        // depth parameter set 0: while collected slices hold either, it waits.
        if (p_Inp->DecodeAllLayers == 1 && p_Vid->iSliceNumOfCurrPic > 0 &&
            subset_sps_unit_replaces_set_in_use(p_Vid, nalu)) {
          p_Vid->unit_pending = 1;
          return SLICE_PARAMETER_SET;
        }
        if (p_Inp->DecodeAllLayers == 1) process_subset_sps(p_Vid, nalu);
        else if (!silent(p_Vid)) std::printf("Found Subsequence SPS NALU. Ignoring.\n");
        break;
      case NALU_TYPE_DPS:
        // A set with the id of one that collected slices hold (the next
        // access unit's, sent at its start) waits until they are decoded.
        if (p_Vid->iSliceNumOfCurrPic > 0 && dps_unit_replaces_set_in_use(p_Vid, nalu)) {
          p_Vid->unit_pending = 1;
          return SLICE_PARAMETER_SET;
        }
        std::printf("Found NALU_TYPE_DPS\n");
        process_dps(p_Vid, nalu);
        break;
      case NALU_TYPE_SLC_EXT:
        if (p_Inp->DecodeAllLayers == 0 && !silent(p_Vid)) std::printf("Found SVC extension NALU (%d). Ignoring.\n", type);
        break;
      default:
        if (!silent(p_Vid)) std::printf("Found NALU type %d, len %d undefined, ignore NALU, moving on\n", type, nalu->len);
        break;
    }
    reset_extension(currSlice);
  }
}

// ---- Slice records ----------------------------------------------------------

Slice *malloc_slice(InputConfig *p_Inp, VideoState *p_Vid) {
  Slice *s = static_cast<Slice *>(std::calloc(1, sizeof(Slice)));
  if (s == nullptr) {
    error_exitf(100, "Memory allocation for Slice datastruct in NAL-mode %d failed",
                  p_Inp->FileFormat);
  }
  s->p_Vid = p_Vid;
  s->p_Inp = p_Inp;
  s->max_part_nr = 3;
  s->partArr = AllocPartition(3);
  // Arithmetic decoders of the partitions and the slice's context sets.
  for (int i = 0; i < 3; ++i) s->partArr[i].de_cabac = calloc_or_exit<ArithDecoder>(1, "malloc_slice: de_cabac");
  s->mot_ctx = create_contexts_MotionInfo();
  s->tex_ctx = create_contexts_TextureInfo();
  get_mem3Dint(&s->wp_weight, kWpLists, kWpRefs, kWpComps);
  get_mem3Dint(&s->wp_offset, kWpBiLists, kWpRefs, kWpComps);
  s->wbp_weight = p_Vid->wbp_weight;
  get_mem3Dpel(&s->mb_pred, 3, 16, 16);
  get_mem3Dpel(&s->mb_rec, 3, 16, 16);
  get_mem3Dint(&s->mb_rres, 3, 16, 16);
  get_mem3Dint(&s->cof, 3, 16, 16);
  s->inter_work = new (std::nothrow) InterPredWork;
  if (s->inter_work == nullptr) alloc_failure_exit("malloc_slice: inter_work");
  s->coeff_ctr = -1;
  s->inter_view_flag = 0;
  s->anchor_pic_flag = 0;
  s->view_id = -1;
  s->svc_extension_flag = -1;
  for (int &f : s->ref_flag) f = 1;
  for (int i = 0; i < 6; ++i) {
    s->listX[i] = static_cast<StorablePicture **>(std::calloc(MAX_LIST_SIZE, sizeof(StorablePicture *)));
    if (s->listX[i] == nullptr) alloc_failure_exit("malloc_slice: currSlice->listX[i]");
    s->listXsize[i] = 0;
  }
  return s;
}

void free_slice(Slice *s) {
  if (s == nullptr) return;
  if (s->partArr != nullptr)
    for (int i = 0; i < 3; ++i) std::free(s->partArr[i].de_cabac);
  free_contexts_MotionInfo(s->mot_ctx);
  free_contexts_TextureInfo(s->tex_ctx);
  FreePartition(s->partArr, 3);
  free_mem3Dint(s->wp_weight);
  free_mem3Dint(s->wp_offset);
  free_mem3Dpel(s->mb_pred);
  free_mem3Dpel(s->mb_rec);
  free_mem3Dint(s->mb_rres);
  free_mem3Dint(s->cof);
  delete s->inter_work;
  for (int i = 0; i < 6; ++i) std::free(s->listX[i]);
  std::free(s->fs_listinterview0);
  std::free(s->fs_listinterview1);
  free_slice_header_buffers(s);
  std::free(s);
}

}  // namespace quill::play
