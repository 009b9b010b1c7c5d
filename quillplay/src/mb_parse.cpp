// Macroblock parsing of I, P and B slices (H.264 7.3.4, 7.3.5 with the 3D
// macroblock flags), the per-slice routine installation, and the hand-off of
// a parsed macroblock to reconstruction.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bit_reader.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "parset_read.h"
#include "recon_mb.h"

namespace quill::play {

const int assignSE2partition[2][SE_MAX_ELEMENTS] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0},
};

namespace {

bool is_cabac(const Slice *s) { return s->active_pps->entropy_coding_mode_flag != 0; }

DataPartition *partition(Slice *s, int category) { return &s->partArr[assignSE2partition[s->dp_mode][category]]; }

// Reads one macroblock header element of the category through its CABAC
// reader, or as ue(v) in CAVLC slices and in a damaged partition (which is
// read so for every element, also for those that only CABAC codes).
template <CabacElementReader kCabac>
int read_header(Macroblock *mb, int category, SyntaxElement *se) {
  DataPartition *dP = partition(mb->slice, category);
  se->type = category;
  if (reads_cabac(mb->slice, dP)) {
    kCabac(mb, se, dP->de_cabac);
  } else {
    se->value1 = read_ue("macroblock header element", dP->bitstream);
    se->value2 = 0;
  }
  return se->value1;
}

int read_flag_bit(Macroblock *mb, int category) {
  SyntaxElement se{};
  se.len = 1;
  read_fixed_length_element(&se, partition(mb->slice, category)->bitstream);
  return se.inf;
}

void set_field_map(Macroblock *mb) {
  StorablePicture *pic = mb->slice->dec_picture;
  if (pic != nullptr && pic->mb_field != nullptr) pic->mb_field[mb->mb_addr] = static_cast<byte>(mb->mb_field);
  if (mb->mb_field && mb->slice->mb_aff_frame_flag)
    mb->blk_row_aff = (mb->mb_addr % 2 == 0) ? mb->blk_row / 2 : (mb->blk_row - 4) / 2;
  Slice *s = mb->slice;
  if (s->siblock != nullptr) s->siblock[mb->mb_row][mb->mb_col] = 0;
}

void set_list_offset(Macroblock *mb) {
  mb->field_list_offset = static_cast<int16_t>(mb->mb_field ? (mb->mb_addr % 2 == 0 ? 2 : 4) : 0);
}

// Non-NxN macroblocks predict later 4x4 modes as DC.
void fill_dc_modes(Macroblock *mb) {
  Slice *s = mb->slice;
  if (s->ipredmode == nullptr) return;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) s->ipredmode[mb->blk_row + j][mb->blk_col + i] = 2;
}

void clear_counts(Macroblock *mb) {
  if (!is_cabac(mb->slice)) std::memset(&mb->p_Vid->cur_buf->nz_coeff[mb->mb_addr][0][0][0], 0, 48);
}

void init_parse(Macroblock *mb) {
  Slice *s = mb->slice;
  if (mb->mb_addr % 2 == 0 || !s->mb_aff_frame_flag) mb->mb_field = 0;
  else mb->mb_field = s->mb_data[mb->mb_addr - 1].mb_field;
  set_macroblock_qp(mb, s->qp);
  mb->error_flag = 1;
  mb->partition_lost_flag = 0;
}

int read_disp_flag(Macroblock *mb) {
  SyntaxElement se{};
  cabac_neighbour_availability(mb);
  read_header<read_mb_disp_flag_cabac>(mb, SE_MBTYPE, &se);
  mb->disp_flag = se.value1 == 0;
  return mb->disp_flag;
}

bool depth_intra_skip_enabled(const Macroblock *mb) {
  const VideoState *p_Vid = mb->p_Vid;
  return mb->slice->is_depth && p_Vid->active_3dv_ext != nullptr && p_Vid->active_3dv_ext->depth_intra_skip_prediction;
}

// The intra part of I, P and B parsing after mb_type has been mapped.
void parse_intra_tail(Macroblock *mb) {
  Slice *s = mb->slice;
  if (s->depth_partial_sample && mb->mb_type == I16MB && is_cabac(s)) read_mb_table_16x16_cabac(mb, partition(s, SE_MBTYPE));
  mb->all_partitions_8x8 = 1;
  if (mb->mb_type == I4MB && s->active_pps->transform_8x8_mode_flag) {
    SyntaxElement se{};
    DataPartition *dP = partition(s, SE_HEADER);
    if (reads_cabac(s, dP)) read_transform_size_flag_cabac(mb, &se, dP->de_cabac);
    else se.value1 = read_flag_bit(mb, SE_HEADER);
    mb->luma_transform_size_8x8_flag = se.value1;
    if (se.value1) {
      mb->mb_type = I8MB;
      for (int k = 0; k < 4; ++k) {
        mb->sub_mode[k] = I8MB;
        mb->part_dir[k] = PRED_INTRA;
      }
    }
  }
  reset_mb_motion(mb);
  if (mb->mb_type == IPCM) {
    s->last_qp_delta = 0;  // the next mb_qp_delta context sees no delta before it
    fill_dc_modes(mb);
    if (s->dp_mode != 0 && s->dpB_NotPresent) conceal_pcm_samples(mb);
    else read_pcm_samples(s, partition(s, SE_LUM_DC_INTRA));
    return;
  }
  if (mb->mb_type != I4MB && mb->mb_type != I8MB && mb->mb_type != SI4MB) fill_dc_modes(mb);
  read_intra_pred_modes(mb);
  if (s->depth_partial_sample && is_cabac(s)) {
    if (mb->mb_type == I4MB) read_mb_table_4x4_cabac(mb, partition(s, SE_MBTYPE));
    else if (mb->mb_type == I8MB) read_mb_table_8x8_cabac(mb, partition(s, SE_MBTYPE));
  }
  s->read_mb_coefficients(mb);
}

void update_no_small_partitions(Macroblock *mb, int k) {
  const int direct_8x8 = mb->slice->active_sps->direct_8x8_inference_flag;
  if (!((mb->sub_mode[k] == 0 && direct_8x8) || mb->sub_mode[k] == SMB8x8)) mb->all_partitions_8x8 = 0;
}

void read_sub_types(Macroblock *mb, bool b_slice) {
  for (int k = 0; k < 4; ++k) {
    SyntaxElement se{};
    if (b_slice) read_header<read_sub_mb_type_b_cabac>(mb, SE_MBTYPE, &se);
    else read_header<read_sub_mb_type_p_cabac>(mb, SE_MBTYPE, &se);
    const int limit = b_slice ? 12 : 3;
    if (se.value1 < 0 || se.value1 > limit) {
      error_exitf(500, "sub_mb_type %d is out of range", se.value1);
    }
    set_sub_mb_mode(mb, se.value1, k);
    update_no_small_partitions(mb, k);
  }
}

// The texture's motion for an inside-view macroblock; damaged texture data
// goes to the error path.
void inherit_texture_motion(Macroblock *mb) {
  reset_mb_motion(mb);
  switch (mb->slice->inherit_texture_motion(mb)) {
    case TextureInheritance::done:
      return;
    case TextureInheritance::size_mismatch:
      error_exit("the texture picture does not match the depth picture's size for motion inheritance", 500);
    case TextureInheritance::inconsistent_references:
      error_exit("ErrorRef", -1);
  }
}

// Field flag of a skipped top macroblock in CAVLC MBAFF (see the P parser).
void infer_cavlc_skip_field(Macroblock *mb) {
  Slice *s = mb->slice;
  const int W2 = 2 * static_cast<int>(mb->p_Vid->PicWidthInMbs);
  const int left = mb->mb_addr - 2, up = mb->mb_addr - W2;
  if (mb->mb_addr % W2 != 0 && mb_is_available(left, mb)) mb->mb_field = s->mb_data[left].mb_field;
  else if (mb_is_available(up, mb)) mb->mb_field = s->mb_data[up].mb_field;
  else mb->mb_field = 0;
}

// Constrained intra prediction: an inter-predicted macroblock (also one that
// inherits its texture's motion) is no intra neighbour; every macroblock of
// the picture starts as one.
void note_inter_macroblock(Macroblock *mb) {
  Slice *s = mb->slice;
  if (s->active_pps->constrained_intra_pred_flag && s->intra_block != nullptr) s->intra_block[mb->mb_addr] = 0;
}

// Header of a P or B macroblock up to and including mb_type; false when skipped.
bool parse_inter_header(Macroblock *mb, bool b_slice) {
  Slice *s = mb->slice;
  const bool mbaff = s->mb_aff_frame_flag != 0;
  const bool top = mb->mb_addr % 2 == 0;
  SyntaxElement se{};
  if (is_cabac(s)) {
    if (mbaff && (top || (s->mb_data[mb->mb_addr - 1].mb_type == 0 && s->mb_data[mb->mb_addr - 1].skipped)))
      infer_skip_field_flag(mb);
    cabac_neighbour_availability(mb);
    auto read_skip = [&]() {
      if (b_slice) read_header<read_mb_skip_flag_b_cabac>(mb, SE_MBTYPE, &se);
      else read_header<read_mb_skip_flag_p_cabac>(mb, SE_MBTYPE, &se);
      mb->mb_type = static_cast<int16_t>(se.value1);
      if (b_slice) mb->cbp = se.value2;
      mb->skipped = se.value1 == 0;
    };
    auto read_vsskip = [&]() {
      if (b_slice) read_header<read_mb_vsskip_flag_b_cabac>(mb, SE_MBTYPE, &se);
      else read_header<read_mb_vsskip_flag_p_cabac>(mb, SE_MBTYPE, &se);
      mb->mb_type = static_cast<int16_t>(se.value1);
      if (b_slice) mb->cbp = se.value2;
      mb->vsskip_flag = se.value1 == 0;
    };
    if (both_neighbours_flagged(mb)) {
      if (s->vsp_ref_flag) read_vsskip();
      if (!mb->vsskip_flag) read_skip();
    } else {
      read_skip();
      if (!mb->skipped && s->vsp_ref_flag) read_vsskip();
    }
    if (!partition(s, SE_MBTYPE)->bitstream->error_flag) mb->error_flag = 0;
    const bool this_skipped = mb->skipped || mb->vsskip_flag;
    if (mbaff) {
      if (top) {
        if (!this_skipped) {
          read_header<read_mb_field_flag_cabac>(mb, SE_HEADER, &se);
          mb->mb_field = se.value1;
        } else if (b_slice) {
          look_ahead_field_flag_b_cabac(mb);
        } else {
          look_ahead_field_flag_p_cabac(mb);
        }
      } else if (s->mb_data[mb->mb_addr - 1].skipped && !this_skipped) {
        read_header<read_mb_field_flag_cabac>(mb, SE_HEADER, &se);
        mb->mb_field = se.value1;
      }
      set_list_offset(mb);
      cabac_neighbour_availability(mb);
    }
    if (b_slice && mb->mb_type == 0 && mb->cbp == 0) s->cod_counter = 0;
    if (!b_slice && s->alc_flag && mb->mb_type == 0 && !mb->vsskip_flag) {
      read_header<read_alc_skip_flag_cabac>(mb, SE_MBTYPE, &se);
      mb->ALC_flag = se.value1;
    }
    if (mb->mb_type != 0) {
      if (s->is_depth && s->texture_motion_allowed) {
        read_header<read_inside_view_mvp_flag_cabac>(mb, SE_MBTYPE, &se);
        mb->inside_view_mvp_flag = se.value1;
      }
      if (mb->inside_view_mvp_flag) {
        inherit_texture_motion(mb);
      } else {
        if (depth_intra_skip_enabled(mb)) read_disp_flag(mb);
        if (!mb->disp_flag) {
          if (b_slice) read_header<read_mb_type_b_cabac>(mb, SE_MBTYPE, &se);
          else read_header<read_mb_type_p_cabac>(mb, SE_MBTYPE, &se);
          mb->mb_type = static_cast<int16_t>(se.value1);
          if (b_slice && mb->mb_type == 0 && s->vsp_ref_flag) {
            read_header<read_mb_direct_type_flag_cabac>(mb, SE_MBTYPE, &se);
            mb->direct_type_flag = static_cast<uint8_t>(se.value1);
          }
        }
        if (!partition(s, SE_MBTYPE)->bitstream->error_flag) mb->error_flag = 0;
      }
    }
    return mb->mb_type != 0 || (b_slice && mb->cbp != 0 && !mb->skipped);
  }
  // CAVLC
  if (s->cod_counter == -1) {
    const int run = read_ue("mb_skip_run", partition(s, SE_MBTYPE)->bitstream);
    if (run < 0 || run > static_cast<int>(mb->p_Vid->PicSizeInMbs)) {
      error_exitf(500, "mb_skip_run %d is out of range", run);
    }
    s->cod_counter = run;
  }
  if (s->cod_counter == 0) {
    if (mbaff && (top || s->mb_data[mb->mb_addr - 1].skipped)) mb->mb_field = read_flag_bit(mb, SE_MBTYPE);
    if (s->is_depth && s->texture_motion_allowed) mb->inside_view_mvp_flag = read_flag_bit(mb, SE_MBTYPE);
    if (mb->inside_view_mvp_flag) {
      inherit_texture_motion(mb);
    } else {
      // CAVLC carries mb_disp_flag in I slices only: P and B macroblocks go
      // straight on to mb_type.
      const int type = read_ue("mb_type", partition(s, SE_MBTYPE)->bitstream);
      mb->mb_type = static_cast<int16_t>(type + (b_slice ? 0 : 1));
      if (type < 0 || type > 48) {
        error_exitf(500, "mb_type %d is out of range", type);
      }
    }
    if (!partition(s, SE_MBTYPE)->bitstream->error_flag) mb->error_flag = 0;
    s->cod_counter = -1;
    mb->skipped = 0;
    set_list_offset(mb);
    return true;
  }
  --s->cod_counter;
  mb->mb_type = 0;
  mb->error_flag = 0;
  mb->skipped = 1;
  mb->cbp = 0;
  if (mbaff && top) {
    if (s->cod_counter == 0) {
      Bitstream *bs = partition(s, SE_MBTYPE)->bitstream;
      mb->mb_field = read_flag_bit(mb, SE_MBTYPE);
      --bs->bit_offset;
    } else {
      infer_cavlc_skip_field(mb);
    }
  }
  set_list_offset(mb);
  return false;
}

void inter_common_tail(Macroblock *mb, bool b_slice) {
  Slice *s = mb->slice;
  // A field macroblock of an MBAFF frame works with doubled list sizes; the
  // slice loop halves them again after every field macroblock, a depth intra
  // skip one included.
  if (s->mb_aff_frame_flag && mb->mb_field) {
    s->num_ref_idx_active[0] <<= 1;
    s->num_ref_idx_active[1] <<= 1;
  }
  // A depth intra skip macroblock is coded too: the picture's field map
  // (from which an MBAFF frame restores its row order and the deblocking
  // filter its edges) records it like any other.
  set_field_map(mb);
  if (mb->disp_flag) {
    s->read_depth_intra_mode(mb);
    reset_mb_motion(mb);
    fill_dc_modes(mb);
    return;
  }
  if (!mb->inside_view_mvp_flag) s->map_mb_type(mb);
  if (!b_slice && s->alc_flag && mb->mb_type != 0) {
    mb->alc_allowed = !mb->inside_view_mvp_flag && mb->mb_type >= 1 && mb->mb_type <= 8;
    if (mb->alc_allowed) {
      SyntaxElement se{};
      read_header<read_alc_flag_cabac>(mb, SE_MBTYPE, &se);
      mb->ALC_flag = se.value1;
    }
  }
  mb->all_partitions_8x8 = 1;
  if (b_slice && mb->mb_type != P8x8)
    mb->all_partitions_8x8 = (mb->mb_type != 0 || s->active_sps->direct_8x8_inference_flag) ? 1 : 0;
  if (mb->inside_view_mvp_flag) {
    if (mb->mb_type == P8x8)
      for (int k = 0; k < 4; ++k) update_no_small_partitions(mb, k);
    note_inter_macroblock(mb);
    fill_dc_modes(mb);
    s->read_mb_coefficients(mb);
    return;
  }
  if (mb->mb_type == P8x8) {
    read_sub_types(mb, b_slice);
    bool any_intra = false;
    for (int k = 0; k < 4; ++k) any_intra = any_intra || mb->sub_mode[k] == IBLOCK;
    if (any_intra) error_exit("intra sub-macroblock in an inter macroblock", 500);
    note_inter_macroblock(mb);
    reset_mb_motion(mb);
    fill_dc_modes(mb);
    s->read_mb_motion(mb);
    s->read_mb_coefficients(mb);
    return;
  }
  if (mb->intra) {
    parse_intra_tail(mb);
    return;
  }
  note_inter_macroblock(mb);
  fill_dc_modes(mb);
  if (mb->mb_type != 0) reset_mb_motion(mb);
  if (mb->mb_type == 0) {
    if (b_slice) {
      if (s->cod_counter >= 0) {
        mb->cbp = 0;
        clear_counts(mb);
        if (is_cabac(s)) s->cod_counter = -1;
        return;
      }
      s->read_mb_coefficients(mb);  // B_Direct_16x16
      return;
    }
    if (mb->vsskip_flag || mb->direct_type_flag) set_vsskip_motion(mb);
    else if (!s->is_depth && s->depth_based_mvp_flag) {
      if (mb->ALC_flag) p_skip_motion_alc(mb);
      else p_skip_motion_depth_based(mb);
    } else {
      p_skip_motion(mb);
    }
    return;
  }
  s->read_mb_motion(mb);
  s->read_mb_coefficients(mb);
}

}  // namespace

// ---- Parsers ------------------------------------------------------------------

void parse_macroblock_i(Macroblock *mb) {
  Slice *s = mb->slice;
  init_parse(mb);
  const bool mbaff = s->mb_aff_frame_flag != 0;
  const bool top = mb->mb_addr % 2 == 0;
  if (depth_intra_skip_enabled(mb)) {
    if (mbaff && (top || s->mb_data[mb->mb_addr - 1].disp_flag)) infer_skip_field_flag(mb);
    read_disp_flag(mb);
  }
  if (mbaff && top) {
    SyntaxElement se{};
    if (is_cabac(s)) {
      read_header<read_mb_field_flag_cabac>(mb, SE_HEADER, &se);
      mb->mb_field = se.value1;
    } else {
      mb->mb_field = read_flag_bit(mb, SE_HEADER);
    }
  }
  if (is_cabac(s)) cabac_neighbour_availability(mb);
  set_list_offset(mb);
  if (mb->disp_flag) {
    set_field_map(mb);
    // No residual: CAVLC neighbours count no coefficients here.
    clear_counts(mb);
    s->read_depth_intra_mode(mb);
    reset_mb_motion(mb);
    fill_dc_modes(mb);
    mb->error_flag = 0;
    return;
  }
  SyntaxElement se{};
  read_header<read_mb_type_i_cabac>(mb, SE_MBTYPE, &se);
  mb->mb_type = static_cast<int16_t>(se.value1 < 0 || se.value1 > 26 ? 27 : se.value1);
  if (!partition(s, SE_MBTYPE)->bitstream->error_flag) mb->error_flag = 0;
  set_field_map(mb);
  s->map_mb_type(mb);
  parse_intra_tail(mb);
}

void parse_macroblock_p(Macroblock *mb) {
  init_parse(mb);
  parse_inter_header(mb, false);
  inter_common_tail(mb, false);
}

void parse_macroblock_b(Macroblock *mb) {
  init_parse(mb);
  parse_inter_header(mb, true);
  inter_common_tail(mb, true);
}

// ---- Routine installation -------------------------------------------------------

namespace {

// The more_slice_data slot of CAVLC slices: 1 once the slice data has ended.
// Partition 0 carries the macroblock types in every partition mode.
int more_slice_data_cavlc(Slice *currSlice) {
  const Bitstream *bs = currSlice->partArr[0].bitstream;
  return more_rbsp_data(bs->streamBuffer, bs->bit_offset, bs->byte_length) ? 0 : 1;
}

// Routines for the slots a slice cannot use: a call means the slice data asks
// for something its slice type, entropy mode or chroma format does not have.
[[noreturn]] void refuse_slot(const Slice *s, const char *slot) {
  error_exitf(500, "the slice cannot use %s (slice type %d, entropy_coding_mode_flag %d, "
                "chroma_format_idc %d)", slot, s->slice_type,
                s->active_pps != nullptr ? s->active_pps->entropy_coding_mode_flag : -1,
                s->active_sps != nullptr ? s->active_sps->chroma_format_idc : -1);
}
void refuse_read_mb_coefficients(Macroblock *mb) { refuse_slot(mb->slice, "read_mb_coefficients"); }
int refuse_reconstruct_mb_component(Macroblock *mb, int, imgpel **, StorablePicture *) {
  refuse_slot(mb->slice, "reconstruct_mb_component");
}
int refuse_more_slice_data(Slice *s) { refuse_slot(s, "more_slice_data"); }
void refuse_read_mb_motion(Macroblock *mb) { refuse_slot(mb->slice, "read_mb_motion"); }
void refuse_parse_macroblock(Macroblock *mb) { refuse_slot(mb->slice, "parse_macroblock"); }
void refuse_map_mb_type(Macroblock *mb) { refuse_slot(mb->slice, "map_mb_type"); }
void refuse_init_ref_lists(Slice *s) { refuse_slot(s, "init_ref_lists"); }
void refuse_derive_direct_motion(Macroblock *mb) { refuse_slot(mb->slice, "derive_direct_motion"); }
void refuse_read_cbp_cabac(Macroblock *mb, SyntaxElement *, ArithDecoder *) { refuse_slot(mb->slice, "read_cbp_cabac"); }
void refuse_read_mvd_cabac(Macroblock *mb, SyntaxElement *, ArithDecoder *) { refuse_slot(mb->slice, "read_mvd_cabac"); }
void refuse_read_ref_idx_cabac(Macroblock *mb, SyntaxElement *, ArithDecoder *) {
  refuse_slot(mb->slice, "read_ref_idx_cabac");
}
// Entropy slots of CABAC alone, refused in slices of another entropy mode.
void refuse_cabac_neighbour_readers(Slice *s) {
  s->read_cbp_cabac = refuse_read_cbp_cabac;
  s->read_mvd_cabac = refuse_read_mvd_cabac;
  s->read_ref_idx_cabac = refuse_read_ref_idx_cabac;
}
int8_t refuse_read_ref_idx(Macroblock *mb, SyntaxElement *, DataPartition *, int8_t, int) {
  refuse_slot(mb->slice, "read_ref_idx");
}

// The slots chosen by slice type: the P/SP, B and I/SI rows, and a row that
// refuses every macroblock of a slice type outside them.
void install_slice_type_routines(Slice *s) {
  const bool base = s->view_id == 0;
  auto &ref_idx = s->read_ref_idx;
  switch (s->slice_type) {
    case P_SLICE:
    case SP_SLICE:
      s->reconstruct_mb_component = s->slice_type == SP_SLICE ? reconstruct_mb_sp : reconstruct_mb_p;
      s->parse_macroblock = parse_macroblock_p;
      s->read_mb_motion = read_mb_motion_p;
      s->map_mb_type = map_mb_type_p;
      s->derive_direct_motion = refuse_derive_direct_motion;
      s->init_ref_lists = base ? init_lists_for_p : init_lists_for_p_view;
      ref_idx[REF_IDX_ZERO] = read_ref_idx_zero;
      ref_idx[REF_IDX_BIT] = read_ref_idx_bit;
      ref_idx[REF_IDX_TE] = read_ref_idx_te;
      ref_idx[REF_IDX_CABAC] = read_ref_idx_cabac_element;
      ref_idx[REF_IDX_ALC] = read_ref_idx_alc;  // ALC is signalled in P slices only
      return;
    case B_SLICE:
      s->reconstruct_mb_component = reconstruct_mb_b;
      s->parse_macroblock = parse_macroblock_b;
      s->read_mb_motion = read_mb_motion_b;
      s->map_mb_type = map_mb_type_b;
      select_direct_function(s);
      s->init_ref_lists = base ? init_lists_for_b : init_lists_for_b_view;
      ref_idx[REF_IDX_ZERO] = read_ref_idx_zero;
      ref_idx[REF_IDX_BIT] = read_ref_idx_bit;
      ref_idx[REF_IDX_TE] = read_ref_idx_te;
      ref_idx[REF_IDX_CABAC] = read_ref_idx_cabac_element;
      ref_idx[REF_IDX_ALC] = refuse_read_ref_idx;
      return;
    case I_SLICE:
    case SI_SLICE:
      s->reconstruct_mb_component = reconstruct_mb_i;
      s->parse_macroblock = parse_macroblock_i;
      s->read_mb_motion = refuse_read_mb_motion;
      s->map_mb_type = s->slice_type == I_SLICE ? map_mb_type_i : map_mb_type_si;
      s->derive_direct_motion = refuse_derive_direct_motion;
      s->init_ref_lists = base ? init_lists_for_i : init_lists_for_i_view;
      for (auto &r : ref_idx) r = refuse_read_ref_idx;
      return;
    default:
      std::printf("Unsupported slice type\n");
      s->reconstruct_mb_component = refuse_reconstruct_mb_component;
      s->parse_macroblock = refuse_parse_macroblock;
      s->read_mb_motion = refuse_read_mb_motion;
      s->map_mb_type = refuse_map_mb_type;
      s->derive_direct_motion = refuse_derive_direct_motion;
      s->init_ref_lists = refuse_init_ref_lists;
      for (auto &r : ref_idx) r = refuse_read_ref_idx;
      return;
  }
}

// Residual readers by entropy mode and chroma format (4:0:0, 4:2:0, 4:2:2,
// 4:4:4 with joint planes; independently coded planes read as 4:2:0).
constexpr void (*kCoefficientReaders[2][4])(Macroblock *) = {
    {read_mb_coefficients_cavlc_400, read_mb_coefficients_cavlc_420, read_mb_coefficients_cavlc_422,
     read_mb_coefficients_cavlc_444},
    {read_mb_coefficients_cabac_400, read_mb_coefficients_cabac_420, read_mb_coefficients_cabac_422,
     read_mb_coefficients_cabac_444},
};

// The slots chosen by entropy mode and chroma format.
void install_entropy_routines(Slice *s) {
  const SeqParamSet *sps = s->active_sps;
  const int fmt = sps->chroma_format_idc;
  const int coded_fmt = fmt == 3 && sps->separate_colour_plane_flag ? 1 : fmt;
  s->cbp_codes[0] = cbp_code_table(fmt, true);
  s->cbp_codes[1] = cbp_code_table(fmt, false);
  switch (s->active_pps->entropy_coding_mode_flag) {
    case 0:
      s->read_mb_coefficients = kCoefficientReaders[0][coded_fmt];
      s->more_slice_data = more_slice_data_cavlc;
      refuse_cabac_neighbour_readers(s);
      return;
    case 1:
      s->read_mb_coefficients = kCoefficientReaders[1][coded_fmt];
      s->more_slice_data = refuse_more_slice_data;  // CABAC slices end on end_of_slice_flag
      install_cabac_neighbour_readers(s);
      return;
    default:
      std::printf("Unsupported entropy coding mode\n");
      s->read_mb_coefficients = refuse_read_mb_coefficients;
      s->more_slice_data = refuse_more_slice_data;
      refuse_cabac_neighbour_readers(s);
      return;
  }
}

}  // namespace

void install_slice_routines(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  install_slice_type_routines(currSlice);
  install_entropy_routines(currSlice);
  currSlice->predict_chroma_intra =
      currSlice->mb_aff_frame_flag ? intra_chroma_prediction_mbaff : intra_chroma_prediction;
  init_mv_prediction_functions(currSlice);
  currSlice->read_depth_intra_mode = parse_depth_intra_mode;
  const bool reduced = p_Vid->depth_reduced_resolution != 0;
  currSlice->inherit_texture_motion = reduced ? inherit_texture_motion_scaled : inherit_texture_motion_full;
  currSlice->last_qp_delta = 0;
  currSlice->coeff_ctr = -1;
}

namespace {

// The rows of cof and mb_rres that a macroblock's residual may leave non-zero
// (Slice::coeff_rows_dirty): the halves of every luma-like plane with coded
// 8x8 blocks, the chroma planes with coded chroma; all for Intra_16x16 (a DC
// in every block), PCM samples and SP/SI slices (whose transform requantises
// the prediction into cof). The levels of 4x4 blocks and of chroma stand in
// cof, those of 8x8 blocks in mb_rres, where their transform leaves its
// output; the 4x4 transform writes no work rows, and lossless blocks
// (DPCM, their residual rows) write both.
uint16_t coefficient_rows_written(const Macroblock *mb) {
  const Slice *s = mb->slice;
  if (mb->mb_type == IPCM || mb->mb_type == I16MB || s->slice_type == SP_SLICE || s->slice_type == SI_SLICE)
    return kCoeffRowsAll;
  const int cbp = mb->cbp;
  const unsigned luma = ((cbp & 3) ? 1u : 0u) | ((cbp & 12) ? 2u : 0u);
  // Joint 4:4:4 codes Cb and Cr like luma, under the same pattern.
  const unsigned luma_like = s->is_not_independent ? luma * 0x15u : luma;
  const unsigned chroma = (!s->is_not_independent && (cbp >> 4)) ? 0x3Cu : 0u;
  if (mb->is_lossless) return static_cast<uint16_t>((luma_like | chroma) * (1u | (1u << kCoeffRowsRres)));
  const unsigned luma_rows = mb->luma_transform_size_8x8_flag ? luma_like << kCoeffRowsRres : luma_like;
  return static_cast<uint16_t>(luma_rows | chroma);
}

}  // namespace

void decode_macroblock(Macroblock *currMB, StorablePicture *dec_picture) {
  Slice *s = currMB->slice;
  s->coeff_rows_dirty = coefficient_rows_written(currMB);
  if (dec_picture == nullptr) return;
  if (!s->is_not_independent) {
    s->reconstruct_mb_component(currMB, 0, dec_picture->imgY, dec_picture);
  } else {
    imgpel **planes[3] = {dec_picture->imgY, dec_picture->imgUV ? dec_picture->imgUV[0] : nullptr,
                          dec_picture->imgUV ? dec_picture->imgUV[1] : nullptr};
    for (int p = 0; p < 3; ++p) {
      if (planes[p] == nullptr) continue;
      s->reconstruct_mb_component(currMB, p, planes[p], dec_picture);
    }
  }
}

void select_decoding_plane(VideoState *p_Vid, int plane, Slice *currSlice) {
  LayerBuffers *b = p_Vid->cur_buf;
  if (b == nullptr || plane < 0 || plane > 2) return;
  if (b->mb_data_JV[plane] != nullptr) b->mb_data = b->mb_data_JV[plane];
  if (p_Vid->dec_picture_JV[plane] != nullptr) p_Vid->dec_picture = p_Vid->dec_picture_JV[plane];
  if (b->siblock_JV[plane] != nullptr) b->siblock = b->siblock_JV[plane];
  if (b->ipredmode_JV[plane] != nullptr) b->ipredmode = b->ipredmode_JV[plane];
  if (b->intra_block_JV[plane] != nullptr) b->intra_block = b->intra_block_JV[plane];
  if (currSlice != nullptr) {
    currSlice->mb_data = b->mb_data;
    currSlice->dec_picture = p_Vid->dec_picture;
    currSlice->siblock = b->siblock;
    currSlice->ipredmode = b->ipredmode;
    currSlice->intra_block = b->intra_block;
  }
}

void merge_colour_plane_pictures(VideoState *p_Vid) {
  StorablePicture *p0 = p_Vid->dec_picture_JV[0];
  if (p0 == nullptr) return;
  p_Vid->dec_picture = p0;
  // A plane joins only a picture of its own size whose chroma planes are
  // luma-sized: damage can leave plane pictures set up under another
  // sequence set's values (4:2:0 planes of 16 rows would take 32).
  auto fits = [p0](const StorablePicture *src) {
    return src != nullptr && src->size_x == p0->size_x && src->size_y == p0->size_y;
  };
  const bool planes_fit = p0->imgUV != nullptr && p0->size_x_cr == p0->size_x && p0->size_y_cr == p0->size_y;
  // Each plane's motion and macroblock field map stay with the picture: a
  // later B picture's direct modes read the co-located blocks of its own
  // plane, intra ones included.
  if (p0->used_for_reference) {
    const int rows = p0->size_y / 4, cols = p0->size_x / 4;
    for (int p = 0; p < 3; ++p) {
      StorablePicture *src = p_Vid->dec_picture_JV[p];
      if (!fits(src) || p0->plane_mv_info[p] == nullptr || src->mv_info == nullptr) continue;
      for (int y = 0; y < rows; ++y)
        std::memcpy(p0->plane_mv_info[p][y], src->mv_info[y], static_cast<size_t>(cols) * sizeof(PicMotionRecord));
      if (p0->plane_mb_field[p] != nullptr && src->mb_field != nullptr)
        std::memcpy(p0->plane_mb_field[p], src->mb_field, p0->PicSizeInMbs);  // one flag per macroblock
    }
  }
  for (int p = 1; p <= 2; ++p) {
    StorablePicture *src = p_Vid->dec_picture_JV[p];
    if (src == nullptr) continue;
    if (planes_fit && fits(src))
      for (int y = 0; y < p0->size_y; ++y)
        std::memcpy(p0->imgUV[p - 1][y], src->imgY[y], static_cast<size_t>(p0->size_x) * sizeof(imgpel));
    release_storable_picture(src);
    p_Vid->dec_picture_JV[p] = nullptr;
  }
}

}  // namespace quill::play
