// coded_block_pattern, transform_size_8x8_flag of inter macroblocks,
// mb_qp_delta and the residual (H.264 7.3.5.3): the level/run lists of the
// slice's coefficient stores go to the CABAC residual writer or are coded as
// CAVLC blocks (H.264 9.2).
#include <cstdio>
#include <cstdlib>

#include "bitstream.h"
#include "cabac.h"
#include "cavlc.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "luma_compensation.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "neighbour.h"
#include "parset.h"
#include "slice.h"

namespace quill::pack {

namespace {

void set_trace(const Macroblock *mb, SyntaxElement *se, const char *fmt, int a = 0, int b = 0, int c = 0, int d = 0, int e = 0,
               int f = 0) {
#if TRACE
  if (trace_on(mb->p_Vid)) std::snprintf(se->tracestring, TRACESTRING_SIZE, fmt, a, b, c, d, e, f);
#else
  (void)se;
  (void)fmt;
  (void)a;
  (void)b;
  (void)c;
  (void)d;
  (void)e;
  (void)f;
#endif
}

// Description of one CAVLC block kind.
struct CavlcKind {
  const char *name;
  int plane;       // list plane (AC lists 4 x plane + b8), or the DC entry
  bool dc;
  int max_coeff;   // 0: the chroma DC count of the format
  // The category selects the data partition through partition_of, so with data partitioning these
  // two decide whether a block travels with the intra or the inter residual.
  int cat_intra, cat_inter;
  int counter;     // 0 luma, 1 chroma, 2 Cb, 3 Cr
  int row_base;    // nz_coeff rows of the plane; -1 none, -2 packed chroma position
};

// The kind argument of the CAVLC writers is an index into this table, and the callers use literal
// numbers: 0 to 2 luma, 3 to 5 Cb, 6 and 7 chroma DC and AC, 8 to 10 Cr. Changing the order means
// changing kDcKind, kAcKind, kKind and the checks in writeCoeff4x4_CAVLC too.
constexpr CavlcKind kKinds[11] = {
    {"Luma", 0, false, 16, SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 0, 0},
    {"Lum16DC", 0, true, 16, SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 0, 0},
    {"Lum16AC", 0, false, 15, SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 0, 0},
    {"CB", 1, false, 16, SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 2, 4},
    {"CB_16DC", 1, true, 16, SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 2, 4},
    {"CB_16AC", 1, false, 15, SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 2, 4},
    {"ChrDC", 1, true, 0, SE_CHR_DC_INTRA, SE_CHR_DC_INTER, 1, -1},
    {"ChrAC", 0, false, 15, SE_CHR_AC_INTRA, SE_CHR_AC_INTER, 1, -2},
    {"CR", 2, false, 16, SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 3, 8},
    {"CR_16DC", 2, true, 16, SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 3, 8},
    {"CR_16AC", 2, false, 15, SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 3, 8},
};

// Suffix-length thresholds of the level VLC (H.264 9.2.2.1).
constexpr int kIncVlc[7] = {0, 3, 6, 12, 24, 48, 32768};

void add_to_counter(Macroblock *mb, int counter, int bits) {
  MbBitCounts &b = mb->bit_counts;
  switch (counter) {
    case 0: b.luma_coeff_bits += bits; break;
    case 1: b.chroma_coeff_bits += bits; break;
    case 2: b.cb_coeff_bits += bits; break;
    default: b.cr_coeff_bits += bits; break;
  }
}

// Counter 1 belongs to the ordinary chroma residual, so planes 1 and 2, coded like luma, go to
// counters 2 and 3.
int plane_counter(int plane) { return plane == 0 ? 0 : plane == 1 ? 2 : 3; }

[[noreturn]] void invalid_block_type() { error_exit("writeCoeff4x4_CAVLC: Invalid block type", 600); }

// Returns whether the neighbour is available and puts its coefficient count in n. For an
// unavailable neighbour n is left untouched, so callers start it at 0.
int nz_neighbour(Macroblock *mb, const PixelPos &pix, int row_offset, int col_offset, int *n) {
  if (!pix.available) return 0;
  VideoState *p_Vid = mb->p_Vid;
  Slice *s = mb->p_Slice;
  // With three data partitions the inter residual may be lost while the intra part arrives. Under
  // constrained intra prediction an intra macroblock must therefore not depend on inter counts:
  // such a neighbour stays available but counts as 0.
  if (mb->is_intra && s->active_pps != nullptr && s->active_pps->constrained_intra_pred_flag &&
      s->partition_mode != 0 && s->max_part_nr == 3 && p_Vid->intra_block != nullptr &&
      p_Vid->intra_block[pix.mb_addr] == 0) {
    *n = 0;
    return 1;
  }
  *n = p_Vid->nz_coeff[pix.mb_addr][pix.x + col_offset][pix.y + row_offset];
  return 1;
}

// With both neighbours the mean is rounded up: 3 and 4 give 4. With one, its count is used as it
// is.
int combine_nc(int has_a, int na, int has_b, int nb) {
  if (has_a && has_b) return (na + nb + 1) >> 1;
  if (has_a) return na;
  if (has_b) return nb;
  return 0;
}

// One level/run list into the CABAC residual writer, pair by pair until the
// terminating level 0 (at most max_pairs pairs).
int write_cabac_list(Macroblock *mb, const int32_t (*list)[65], int max_pairs, int block_type, int first_cat,
                     int later_cat, const char *what) {
  Slice *s = mb->p_Slice;
  int bits = 0;
  // max_pairs is the largest number of coefficients plus one, for the closing element. A list with
  // two levels sends three elements, the third with level 0.
  for (int k = 0; k < max_pairs; ++k) {
    SyntaxElement se;
    se.type = k == 0 ? first_cat : later_cat;
    // The last slot is forced to 0, so a completely filled list still ends with the closing
    // element.
    se.value1 = k < max_pairs - 1 ? list[0][k] : 0;
    se.value2 = list[1][k];
    se.context = block_type;
#if TRACE
    if (trace_on(mb->p_Vid)) std::snprintf(se.tracestring, TRACESTRING_SIZE, "%s sng(%2d) level =%3d run =%2d", what, k, se.value1, se.value2);
#else
    (void)what;
#endif
    write_residual_block_cabac(mb, &se, partition_of(s, se.type));
    bits += se.len;
    if (se.value1 == 0) break;
  }
  return bits;
}

// The bits of a level/run list as write_cabac_list writes it, for a trial
// coding: the same coefficients and terminating element, counted.
int trial_cabac_list_bits(Macroblock *mb, const int32_t (*list)[65], int max_pairs, int block_type, int first_cat,
                          int later_cat) {
  // Rebuilds the coefficients in scan order, as each run counts the zeros in front of its level.
  // Levels 5 and -1 with runs 1 and 2 land at positions 1 and 4, and count is 2. Runs and levels
  // together must stay within 64 positions.
  int coeff[64] = {};
  int pos = 0, count = 0, k = 0;
  for (; k < max_pairs - 1 && list[0][k] != 0; ++k) {
    pos += list[1][k];
    coeff[pos++] = list[0][k];
    ++count;
  }
  SyntaxElement se;
  // The closing element has the category that write_cabac_list would give it, which is the first
  // category only when the list is empty.
  se.type = k == 0 ? first_cat : later_cat;
  se.value1 = 0;
  se.value2 = list[1][k];
  se.context = block_type;
  return residual_block_trial_bits_cabac(mb, se, partition_of(mb->p_Slice, se.type), coeff, count);
}

}  // namespace

// Codes coded_block_pattern for CAVLC. H.264 orders the patterns by how common they are,
// separately for intra and inter, so is_intra must be right before the call: the same value gets a
// different code in each table.
void write_mapped_ue_partition(Macroblock *mb, SyntaxElement *se, DataPartition *part) {
  CbpMapFn map = mb->is_intra ? mb->p_Slice->writers.cbp_map_intra : mb->p_Slice->writers.cbp_map_inter;
  map(se->value1, 0, &se->len, &se->inf);
  build_exp_golomb_pattern(se);
  put_bits(se, part->bitstream);
#if TRACE
  if (part->bitstream->trace_enabled) trace_vlc_element(se, part->bitstream->trace);
#endif
  part->bitstream->write_flag = 1;
}

// Writes what stands between the prediction data and the residual, in stream order: cbp, the
// transform size flag, then the QP delta. Returns the total bits and also books each part in
// bit_counts.
int write_cbp_and_dquant(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  const int mode = currMB->mb_mode;
  int bits = 0;
  bool sub8 = false;
  if (mode == MB_P8x8)
    for (const B8Info &b : currMB->b8_info) sub8 |= b.mode >= 5 && b.mode <= 7;
  const int t8 = currMB->p_Inp->Transform8x8Mode;
  // Intra 16x16 carries its cbp inside mb_type, so no separate element is sent.
  if (mode != MB_I16x16) {
    SyntaxElement se;
    se.type = SE_CBP;
    se.value1 = currMB->cbp;
    set_trace(currMB, &se, "CBP (%2d,%2d) = %3d", currMB->mb_col, currMB->mb_row, currMB->cbp);
    s->writers.write_cbp(currMB, &se, partition_of(s, SE_CBP));
    currMB->bit_counts.cbp_bits = static_cast<uint16_t>(currMB->bit_counts.cbp_bits + se.len);
    bits += se.len;
    const bool direct_inference = s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag;
    const bool luma_coded = (currMB->cbp & 15) || (s->plane_cbp[0] & 15) || (s->plane_cbp[1] & 15);
    const bool inter_ok = (mode >= MB_16x16 && mode <= MB_8x16) ||
                          (s->slice_type == B_SLICE && mode == MB_SKIP_DIRECT && direct_inference) ||
                          currMB->no_small_partitions;
    // The flag is sent only when a decoder cannot know the transform size: 8x8 is enabled, luma is
    // coded and no partition is too small for it. Intra 4x4 and 8x8 are left out because their
    // flag comes earlier in the stream, ahead of the prediction modes.
    const bool flag_due = (inter_ok && mode != MB_I4x4 && mode != MB_I8x8 && luma_coded && t8) ||
                          alc_transform_flag_without_luma(s->symbol_mode == 1, currMB->p_Vid->yuv_format,
                                                          currMB->alc_flag != 0, currMB->cbp, t8 != 0, sub8);
    if (flag_due) {
      SyntaxElement tf;
      tf.type = SE_HEADER;
      tf.value1 = currMB->luma_transform_size_8x8_flag;
      set_trace(currMB, &tf, "transform_size_8x8_flag = %3d", tf.value1);
      // Goes to the partition of the cbp, although the element's own type is the header one.
      s->writers.write_transform_8x8_flag(currMB, &tf, partition_of(s, SE_CBP));
      currMB->bit_counts.mb_type_bits = static_cast<uint16_t>(currMB->bit_counts.mb_type_bits + tf.len);
      bits += tf.len;
    }
  }
  // Intra 16x16 has a DC block even with cbp 0, so it needs its QP in any case. For other modes
  // without coefficients no delta is sent.
  if (currMB->cbp != 0 || mode == MB_I16x16) {
    SyntaxElement se;
    se.type = SE_DELTA_QUANT;
    // Relative to last_qp from begin_macroblock: qp 30 after 28 sends 2.
    se.value1 = currMB->qp - currMB->last_qp;
    set_trace(currMB, &se, "Delta QP (%2d,%2d) = %3d", currMB->mb_col, currMB->mb_row, se.value1);
    s->writers.write_mb_qp_delta(currMB, &se, partition_of(s, SE_DELTA_QUANT));
    currMB->bit_counts.delta_qp_bits = static_cast<uint16_t>(currMB->bit_counts.delta_qp_bits + se.len);
    bits += se.len;
  }
  return bits;
}

namespace {
// In joint 4:4:4 coding the planes are written one after another and each clears only its own four
// rows, so counts of planes already written survive. Otherwise the reset covers the macroblock,
// which is why it has to happen before the chroma blocks store their counts.
void clear_plane_counts(Macroblock *mb, int plane) {
  VideoState *p_Vid = mb->p_Vid;
  if (mb->p_Slice->joint_444) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) p_Vid->nz_coeff[mb->mb_addr][i][4 * plane + j] = 0;
  } else {
    clear_mb_nonzero_counts(p_Vid, mb->mb_addr);
  }
}
}  // namespace

// Writes one luma-type plane with CABAC and returns its bits. The 16x16 branch books the bits
// itself; in the other branch coeffs_cabac has already booked them per block, so adding them here
// would count them twice.
int write_mb_coeffs_cabac(Macroblock *currMB, int plane) {
  Slice *s = currMB->p_Slice;
  clear_plane_counts(currMB, plane);
  int bits = 0;
  if (currMB->mb_mode == MB_I16x16) {
    static constexpr int kDcType[3] = {LUMA_16DC, CB_16DC, CR_16DC};
    static constexpr int kAcType[3] = {LUMA_16AC, CB_16AC, CR_16AC};
    // Used here as the intra flag of the current block rather than of the slice.
    currMB->is_intra_slice = 1;
    currMB->block_offset_x = currMB->block_offset_y = 0;
    // The DC list is written even when it is empty; 17 is 16 coefficients plus the closing
    // element. The AC lists below take 16, as they hold 15 coefficients each.
    bits += write_cabac_list(currMB, s->dc_coeff_store[plane], 17, kDcType[plane], SE_LUM_DC_INTRA,
                             SE_LUM_DC_INTRA, "16x16 DC");
    if (currMB->cbp & 15) {
      for (int b8 = 0; b8 < 4; ++b8)
        for (int b4 = 0; b4 < 4; ++b4) {
          // Sample offset of the 4x4 block inside the macroblock: b8 3 with b4 1 gives x = 8 + 4 =
          // 12 and y = 8 + 0 = 8.
          currMB->block_offset_x = static_cast<int16_t>(8 * (b8 & 1) + 4 * (b4 & 1));
          currMB->block_offset_y = static_cast<int16_t>(8 * (b8 >> 1) + 4 * (b4 >> 1));
          bits += write_cabac_list(currMB, s->ac_coeff_store[4 * plane + b8][b4], 16, kAcType[plane],
                                   SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, "16x16 AC");
        }
    }
    add_to_counter(currMB, plane_counter(plane), bits);
    return bits;
  }
  for (int b8 = 0; b8 < 4; ++b8)
    if ((currMB->cbp >> b8) & 1)
      bits += write_coeffs_b8(currMB, plane, b8, currMB->b8_info[b8].mode, currMB->luma_transform_size_8x8_flag);
  return bits;
}

// CAVLC counterpart of write_mb_coeffs_cabac. The block writer books the bits under its kind, so
// they are only summed here. Blocks whose cbp bit is clear are skipped and keep the count of 0 set
// at the start, which later neighbours read.
int write_mb_coeffs_cavlc(Macroblock *currMB, int plane) {
  Slice *s = currMB->p_Slice;
  clear_plane_counts(currMB, plane);
  int bits = 0;
  if (currMB->mb_mode == MB_I16x16) {
    static constexpr int kDcKind[3] = {1, 4, 9};
    static constexpr int kAcKind[3] = {2, 5, 10};
    bits += s->writers.write_coeff4x4_cavlc(currMB, kDcKind[plane], 0, 0, 0);
    if (currMB->cbp & 15)
      for (int b8 = 0; b8 < 4; ++b8)
        for (int b4 = 0; b4 < 4; ++b4) bits += s->writers.write_coeff4x4_cavlc(currMB, kAcKind[plane], b8, b4, 0);
    return bits;
  }
  for (int b8 = 0; b8 < 4; ++b8)
    if ((currMB->cbp >> b8) & 1)
      bits += write_coeffs_b8(currMB, plane, b8, currMB->b8_info[b8].mode, currMB->luma_transform_size_8x8_flag);
  return bits;
}

// Writes one 8x8 block as a single list or as four 4x4 lists. Only CABAC has a real 8x8 block;
// CAVLC sends four lists whatever the transform size, so with an 8x8 transform the coefficients
// must already be spread over the four stores.
int write_coeffs_b8(Macroblock *currMB, int plane, int b8, int mode, int transform_8x8) {
  Slice *s = currMB->p_Slice;
  // Intra 4x4 blocks are recorded with their macroblock mode or the intra block mode.
  const int intra = mode == MB_IBLOCK || mode == MB_I8x8 || mode == MB_I4x4;
  int bits = 0;
  if (s->symbol_mode == 1) {
    if (transform_8x8) return write_coeffs_8x8_cabac(currMB, plane, b8, intra);
    for (int b4 = 0; b4 < 4; ++b4) bits += write_coeffs_4x4_cabac(currMB, plane, b8, b4, intra);
    return bits;
  }
  static constexpr int kKind[3] = {0, 3, 8};
  for (int b4 = 0; b4 < 4; ++b4) bits += s->writers.write_coeff4x4_cavlc(currMB, kKind[plane], b8, b4, 0);
  return bits;
}

namespace {

// A luma-type 4x4 or 8x8 block of plane `plane` written (trial false) or counted.
int coeffs_cabac(Macroblock *currMB, int plane, int b8, int b4, int intra, bool is8x8, bool trial) {
  static constexpr int kType4x4[3] = {LUMA_4x4, CB_4x4, CR_4x4}, kType8x8[3] = {LUMA_8x8, CB_8x8, CR_8x8};
  static constexpr const char *kName4x4[3] = {"Luma4x4", "Cb4x4  ", "Cr4x4  "};
  static constexpr const char *kName8x8[3] = {"Luma8x8", "Cb8x8  ", "Cr8x8  "};
  currMB->block_offset_x = static_cast<int16_t>(8 * (b8 & 1) + (is8x8 ? 0 : 4 * (b4 & 1)));
  currMB->block_offset_y = static_cast<int16_t>(8 * (b8 >> 1) + (is8x8 ? 0 : 4 * (b4 >> 1)));
  // Written before the list is coded, because the entropy coder gets only the macroblock and the
  // element and reads the block's position and intra flag from the record.
  currMB->is_intra_slice = static_cast<uint8_t>(intra);
  // An 8x8 block keeps its single list in slot 0 of its four.
  const int32_t(*list)[65] = currMB->p_Slice->ac_coeff_store[4 * plane + b8][is8x8 ? 0 : b4];
  const int max_pairs = is8x8 ? 65 : 17, type = is8x8 ? kType8x8[plane] : kType4x4[plane];
  // The first element goes under the DC category and the later ones under AC, matching the
  // first_cat and later_cat of the list writer.
  const int first_cat = intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER, later_cat = intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER;
  const int bits = trial ? trial_cabac_list_bits(currMB, list, max_pairs, type, first_cat, later_cat)
                         : write_cabac_list(currMB, list, max_pairs, type, first_cat, later_cat,
                                            is8x8 ? kName8x8[plane] : kName4x4[plane]);
  // Trial bits are booked like written ones, so a caller that only compares costs has to allow for
  // the changed bit_counts.
  add_to_counter(currMB, plane_counter(plane), bits);
  return bits;
}

}  // namespace

int write_coeffs_4x4_cabac(Macroblock *currMB, int plane, int b8, int b4, int intra) {
  return coeffs_cabac(currMB, plane, b8, b4, intra, false, false);
}
int write_coeffs_8x8_cabac(Macroblock *currMB, int plane, int b8, int intra) {
  return coeffs_cabac(currMB, plane, b8, 0, intra, true, false);
}
// Runs the same path as write_coeffs_4x4_cabac, including its changes to block offsets and
// is_intra_slice; only the list coding is replaced by counting.
int trial_coeffs_4x4_cabac(Macroblock *currMB, int plane, int b8, int b4, int intra) {
  return coeffs_cabac(currMB, plane, b8, b4, intra, false, true);
}
int trial_coeffs_8x8_cabac(Macroblock *currMB, int plane, int b8, int intra) {
  return coeffs_cabac(currMB, plane, b8, 0, intra, true, true);
}

// Writes the chroma residual of the formats with subsampled chroma. The upper part of cbp decides:
// 0 nothing, 1 DC only, 2 DC and AC. A cbp of 47 is 2 * 16 + 15, so both are sent. DC of both
// components precedes all AC, as the stream order demands.
int write_chroma_coeffs(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const int cbp = currMB->cbp;
  const bool intra = mb_mode_is_intra(currMB->mb_mode);
  const int dc_count = p_Vid->num_cdc_coeff;
  const bool is422 = p_Vid->yuv_format == 2;
  int bits = 0;
  if (cbp > 15) {
    for (int c = 0; c < 2; ++c) {
      if (s->symbol_mode == 1) {
        currMB->is_intra_slice = static_cast<uint8_t>(intra);
        p_Vid->current_chroma_component = c;
        const int b = write_cabac_list(currMB, s->dc_coeff_store[1 + c], dc_count + 1,
                                       is422 ? CHROMA_DC_2x4 : CHROMA_DC, intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER,
                                       intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER, "DC Chroma");
        // Booked here for CABAC only; the CAVLC block writer does it itself.
        currMB->bit_counts.chroma_coeff_bits += b;
        bits += b;
      } else {
        bits += s->writers.write_coeff4x4_cavlc(currMB, 6, 0, 0, c);
      }
    }
  }
  if ((cbp >> 4) == 2) {
    // The number of 8x8 blocks per component: 1 in 4:2:0 and 2 in 4:2:2.
    const int per_component = p_Vid->num_blk8x8_uv / 2;
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < per_component; ++k) {
        // Chroma lists follow the four luma ones: in 4:2:0 Cb is 4 and Cr 5, in 4:2:2 Cb is 4 and
        // 5 and Cr 6 and 7.
        const int b8 = 4 + c * per_component + k;
        for (int b4 = 0; b4 < 4; ++b4) {
          const int col = b4 & 1, row = 2 * k + (b4 >> 1);
          if (s->symbol_mode == 1) {
            currMB->is_intra_slice = static_cast<uint8_t>(intra);
            p_Vid->current_chroma_component = c;
            currMB->block_offset_x = static_cast<int16_t>(4 * col);
            currMB->block_offset_y = static_cast<int16_t>(4 * row);
            const int b = write_cabac_list(currMB, s->ac_coeff_store[b8][b4], 16, CHROMA_AC,
                                           intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER,
                                           intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER, "AC Chroma");
            currMB->bit_counts.chroma_coeff_bits += b;
            bits += b;
          } else {
            // Packs the position in nz_coeff into one number, column * 16 + row. The components
            // lie side by side, two columns each, below the four luma rows. Cr with col 1 and row
            // 1 gives 3 * 16 + 5 = 53, which is unpacked as column 3, row 5.
            bits += s->writers.write_coeff4x4_cavlc(currMB, 7, b8, b4, (col + 2 * c) * 16 + row + 4);
          }
        }
      }
  }
  return bits;
}

// Predicts the coefficient count of the 4x4 block in column i, row j from its left and upper
// neighbours. plane_kind is the first kind of the plane (0, 3 or 8) and selects its rows in
// nz_coeff; any other value ends in the error exit.
int predict_luma_coeff_count(Macroblock *currMB, int plane_kind, int i, int j) {
  int row_offset;
  switch (plane_kind) {
    case 0: row_offset = 0; break;
    case 3: row_offset = 4; break;
    case 8: row_offset = 8; break;
    default: invalid_block_type();
  }
  const int size[2] = {16, 16};
  PixelPos a, b;
  neighbour_loc_4x4(currMB, 4 * i - 1, 4 * j, size, &a);
  neighbour_loc_4x4(currMB, 4 * i, 4 * j - 1, size, &b);
  int na = 0, nb = 0;
  const int has_a = nz_neighbour(currMB, a, row_offset, 0, &na);
  const int has_b = nz_neighbour(currMB, b, row_offset, 0, &nb);
  return combine_nc(has_a, na, has_b, nb);
}

// Here i and j are places in nz_coeff, not in the chroma block: columns 0 and 1 are Cb, 2 and 3
// Cr, and rows start at 4. For i 3 and j 5 the neighbours are found at samples (3, 4) and (4, 3),
// and column offset 2 leads back to Cr.
int predict_chroma_coeff_count(Macroblock *currMB, int i, int j) {
  VideoState *p_Vid = currMB->p_Vid;
  if (p_Vid->yuv_format == 3) return 0;
  const int size[2] = {p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y};
  PixelPos a, b;
  neighbour_loc_4x4(currMB, (i & 1) ? 3 : -1, 4 * (j - 4), size, &a);
  neighbour_loc_4x4(currMB, 4 * (i & 1), 4 * (j - 4) - 1, size, &b);
  int na = 0, nb = 0;
  const int has_a = nz_neighbour(currMB, a, 4, i & ~1, &na);
  const int has_b = nz_neighbour(currMB, b, 4, i & ~1, &nb);
  return combine_nc(has_a, na, has_b, nb);
}

// Codes one 4x4 block in the order CAVLC demands: token with total and trailing ones, signs of
// those ones, remaining levels, total zeros, runs. It also stores the block's count for later
// predictions, so blocks must be written in decoding order. extra is the component for kind 6 and
// the packed position for kind 7.
int writeCoeff4x4_CAVLC_p444(Macroblock *currMB, int kind, int b8, int b4, int extra) {
  if (kind < 0 || kind > 10) invalid_block_type();
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  const CavlcKind &k = kKinds[kind];
  const int32_t(*list)[65];
  if (kind == 6)
    list = s->dc_coeff_store[1 + extra];
  else if (k.dc)
    list = s->dc_coeff_store[k.plane];
  else
    list = s->ac_coeff_store[(kind == 7 ? 0 : 4 * k.plane) + b8][b4];
  // Chroma DC has 4 or 8 coefficients depending on the format, hence the 0 in the table.
  const int max_coeff = k.max_coeff ? k.max_coeff : p_Vid->num_cdc_coeff;
  const bool intra = mb_mode_is_intra(currMB->mb_mode);
  const int category = intra ? k.cat_intra : k.cat_inter;
  DataPartition *part = partition_of(s, category);
  const int profile = s->active_sps != nullptr ? static_cast<int>(s->active_sps->profile_idc) : 100;

  // TotalCoeff, TrailingOnes and total_zeros of the list.
  int levels[16], runs[16];
  int total = 0, trailing = 0, total_zeros = 0;
  // Levels run from low to high frequency. Levels 3, 1, -1 with runs 0, 0, 2 give total 3,
  // trailing 2 and total_zeros 2. A larger level sets trailing back to 0, and it stops at 3 even
  // if more ones follow.
  for (int p = 0; p <= max_coeff && p < 65; ++p) {
    const int level = list[0][p];
    if (level == 0) break;
    if (total < 16) {
      levels[total] = level;
      runs[total] = list[1][p];
    }
    total_zeros += list[1][p];
    ++total;
    if (level == 1 || level == -1)
      trailing = trailing < 3 ? trailing + 1 : 3;
    else
      trailing = 0;
  }
  if (total > 16) total = 16;

  // nC and the count stored for later neighbours.
  const int bcol = 2 * (b8 & 1) + (b4 & 1), brow = 2 * (b8 >> 1) + (b4 >> 1);
  int nc = 0;
  if (kind == 7) {
    const int pc = extra / 16, pr = extra % 16;
    // Predicted from the neighbours before the block's own count is stored. Chroma DC does
    // neither: it has a fixed token table.
    nc = predict_chroma_coeff_count(currMB, pc, pr);
    p_Vid->nz_coeff[currMB->mb_addr][pc][pr] = total;
  } else if (kind != 6) {
    const int plane_kind = k.plane == 0 ? 0 : k.plane == 1 ? 3 : 8;
    // A DC block covers the whole macroblock and is predicted as if it were block 0.
    nc = predict_luma_coeff_count(currMB, plane_kind, k.dc ? 0 : bcol, k.dc ? 0 : brow);
    if (k.dc)
      p_Vid->nz_coeff[currMB->mb_addr][0][k.row_base] = total;
    else
      p_Vid->nz_coeff[currMB->mb_addr][bcol][brow + k.row_base] = total;
  }
  // Chooses the token table: counts 0 and 1, 2 and 3, 4 to 7, and 8 or more. The table number is
  // handed over in len.
  const int vlc_class = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  const int tcol = kind == 7 ? extra / 16 : bcol, trow = kind == 7 ? extra % 16 : brow;

  int bits = 0;
  SyntaxElement se;
  se.type = category;
  se.value1 = total;
  se.value2 = trailing;
  se.len = vlc_class;
#if TRACE
  if (trace_on(currMB->p_Vid)) std::snprintf(se.tracestring, TRACESTRING_SIZE, "%s # c & tr.1s(%d,%d) vlc=%d #c=%d #t1=%d", k.name, tcol, trow,
                vlc_class, total, trailing);
#endif
  bits += kind == 6 ? write_coeff_token_chroma_dc(p_Vid, &se, part) : write_coeff_token(&se, part);
  if (total > 0) {
    // Trailing-ones signs, the highest-frequency one first.
    if (trailing > 0) {
      int code = 0;
      // For levels 3, 1, -1 the loop reads -1 first and then 1, so the code is binary 10, with the
      // length of 2 in value2.
      for (int m = total - 1; m >= total - trailing; --m) {
        if (levels[m] > 1 || levels[m] < -1) {
          std::printf("ERROR: level > 1\n");
          std::exit(-1);
        }
        code = (code << 1) | (levels[m] < 0 ? 1 : 0);
      }
      SyntaxElement t;
      t.type = category;
      t.value1 = code;
      t.value2 = trailing;
#if TRACE
      if (trace_on(currMB->p_Vid)) std::snprintf(t.tracestring, TRACESTRING_SIZE, "%s trailing ones sign (%d,%d)", k.name, tcol, trow);
#endif
      bits += write_vlc_partition(&t, part);
    }
    // Levels from the last non-trailing one down to position 0.
    int suffix = (total > 10 && trailing < 3) ? 1 : 0;
    for (int m = total - 1 - trailing; m >= 0; --m) {
      const int level = levels[m];
      const int mag = level < 0 ? -level : level;
      const bool first = m == total - 1 - trailing;
      int coded = level;
      // With fewer than three trailing ones this level cannot be 1 or -1, or it would have been
      // one of them. The magnitude is therefore sent reduced by one: 3 becomes 2 and -2 becomes
      // -1.
      if (first && trailing < 3) coded = level > 0 ? level - 1 : level + 1;
      SyntaxElement l;
      l.type = category;
      l.value1 = coded;
#if TRACE
      if (trace_on(currMB->p_Vid)) std::snprintf(l.tracestring, TRACESTRING_SIZE, "%s lev (%d,%d) k=%d vlc=%d lev=%3d", k.name, tcol, trow, m,
                    suffix, level);
#endif
      const int len = suffix == 0 ? write_level_vlc0(&l, part, profile) : write_level_vlcn(&l, part, suffix, profile);
      // The level has no code in this profile. The flag tells the caller, and the returned bits
      // then contain this marker instead of a length.
      if (len == CAVLC_LEVEL_LIMIT_EXCEEDED) currMB->cavlc_level_unfit = 1;
      bits += len;
      // Larger levels move on to longer suffixes, and the last threshold keeps suffix at 6 or
      // below. A first level of 5 goes from 0 to 1 here and to 2 on the next line; a following 7
      // exceeds 6 and leads to 3.
      if (mag > kIncVlc[suffix]) ++suffix;
      if (first && mag > 3) suffix = 2;
    }
    // A full block has no room for zeros, so the number is not sent.
    if (total < max_coeff) {
      SyntaxElement z;
      z.type = category;
      z.value1 = total_zeros;
      z.len = total - 1;
#if TRACE
      if (trace_on(currMB->p_Vid)) std::snprintf(z.tracestring, TRACESTRING_SIZE, "%s totalrun (%d,%d) vlc=%d totzeros=%3d", k.name, tcol, trow,
                    total - 1, total_zeros);
#endif
      bits += kind == 6 ? write_total_zeros_chroma_dc(p_Vid, &z, part) : write_total_zeros(&z, part);
    }
    int zeros_left = total_zeros;
    // The run of the lowest coefficient is not sent, because it is whatever remains of the zeros.
    // With runs 0, 0, 2 the first pass sends 2, nothing is left and the loop ends.
    for (int m = total - 1; m > 0 && zeros_left > 0; --m) {
      SyntaxElement r;
      r.type = category;
      r.value1 = runs[m];
      // More than six zeros left share the last table.
      r.len = zeros_left - 1 < 6 ? zeros_left - 1 : 6;
#if TRACE
      if (trace_on(currMB->p_Vid)) std::snprintf(r.tracestring, TRACESTRING_SIZE, "%s run (%d,%d) k=%d vlc=%d run=%2d", k.name, tcol, trow, m,
                    r.len, runs[m]);
#endif
      bits += write_run_before(&r, part);
      zeros_left -= runs[m];
    }
  }
  add_to_counter(currMB, k.counter, bits);
  return bits;
}

// Entry for streams without separately coded Cb and Cr planes: it admits luma and ordinary chroma
// kinds and treats the luma-like Cb and Cr kinds as an error.
int writeCoeff4x4_CAVLC(Macroblock *currMB, int kind, int b8, int b4, int extra) {
  if (kind != 0 && kind != 1 && kind != 2 && kind != 6 && kind != 7) invalid_block_type();
  return writeCoeff4x4_CAVLC_p444(currMB, kind, b8, b4, extra);
}

}  // namespace quill::pack
