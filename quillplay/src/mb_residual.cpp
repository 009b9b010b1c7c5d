// Macroblock residual readers: coded_block_pattern, transform_size_8x8_flag,
// mb_qp_delta and the residual of every block (H.264 7.3.5, 7.3.5.3), left
// dequantised in the slice's coefficient arrays, for both entropy modes and
// every chroma layout.
#include <cstdio>

#include "bit_reader.h"
#include "coeff_dest.h"
#include "dequant.h"
#include "error_exit.h"
#include "h264_tables.h"
#include "luma_compensation.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon.h"
#include "recon_mb.h"
#include "transform.h"

namespace quill::play {

namespace {

// Chroma DC position (column, row) of list index k for 4:2:2 (H.264 8.5.11.1).
constexpr int kChromaDc422[8][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}};

// True for field pictures as well as for field macroblocks inside a frame picture. Callers also
// use the result as index 0 or 1 into the coefficient place tables, so it must stay a plain bool.
bool field_scan(const Macroblock *mb) { return mb->slice->structure != FRAME || mb->mb_field; }

// qp_rem is QP % 6 and must lie in 0 to 5. The QP / 6 part is not in the table and travels
// separately, as qp_per, to the dequantising step.
const int *scale4(const Macroblock *mb, int plane, int qp_rem) {
  const Slice *s = mb->slice;
  return mb->intra ? s->dequant_4x4_intra[plane][qp_rem] : s->dequant_4x4_inter[plane][qp_rem];
}
const int *scale8(const Macroblock *mb, int plane, int qp_rem) {
  const Slice *s = mb->slice;
  return mb->intra ? s->dequant_8x8_intra[plane][qp_rem] : s->dequant_8x8_inter[plane][qp_rem];
}

// The slice's data partitioning mode decides which partition holds a syntax category, so the
// lookup is made for each category rather than once per slice.
DataPartition *partition(Slice *s, int category) { return &s->partArr[assignSE2partition[s->dp_mode][category]]; }

[[noreturn]] void damaged(const char *what, int value) {
  error_exitf(500, "residual: %s %d is out of range", what, value);
}

// Reads one CABAC block, its levels written through dest. Returns the number
// of non-zero levels.
int cabac_block(Macroblock *mb, int category, int type, const CoeffDest &dest) {
  return read_residual_block_cabac(mb, partition(mb->slice, category)->de_cabac, type, dest);
}

// Levels kept as read, by coefficient index, into out (the DC blocks).
CoeffDest raw_levels(int *out) { return CoeffDest{out, kPlacesInOrder.data(), nullptr, 0, 0, 0}; }

// Fixed by the entry point that was called and passed down unchanged, so the readers do not work
// out entropy mode or chroma layout again.
struct Flow {
  bool cabac;
  int chroma;  // 0 none, 1 4:2:0, 2 4:2:2, 3 4:4:4 joint planes
};

// Reads the 16 DC levels of an Intra16x16 plane. It must run before read_luma_like for the same
// plane, because the DC levels precede the AC levels in the stream.
void read_i16_dc(Macroblock *mb, const Flow &f, int plane) {
  Slice *s = mb->slice;
  const auto &scan = field_scan(mb) ? h264::kScan4x4Field : h264::kScan4x4Frame;
  int levels[16] = {0};
  if (f.cabac) {
    static constexpr int kTypes[3] = {LUMA_16DC, CB_16DC, CR_16DC};
    cabac_block(mb, SE_LUM_DC_INTRA, kTypes[plane], raw_levels(levels));
  } else {
    static constexpr int kKinds[3] = {LUMA_INTRA16x16DC, CB_INTRA16x16DC, CR_INTRA16x16DC};
    read_dc_cavlc(mb, kKinds[plane], levels, 16);
  }
  int **cof = s->cof[plane];
  // Each DC level goes to the top left corner of its own 4x4 block: pos holds column then row, so
  // a level at column 1, row 0 lands in cof[0][4].
  for (int i = 0; i < 16; ++i) cof[4 * scan.pos[i][1]][4 * scan.pos[i][0]] = levels[i];
  // Lossless macroblocks carry the residual itself, so the levels stay as read. Otherwise the DC
  // transform also scales them: QP 28 gives a shift part of 4 and table row 4.
  if (!mb->is_lossless) {
    const int qp = mb->qp_with_offset[plane];
    itrans_intra16x16_dc(cof, qp / 6, s->dequant_4x4_intra[plane][qp % 6][0]);
  }
}

// Reads one plane coded in the luma manner: luma itself, or Cb and Cr in 4:4:4, which reuse the
// same cbp. The transform size flag must be final by now, since it selects both the syntax and the
// destination array.
void read_luma_like(Macroblock *mb, const Flow &f, int plane, int cbp) {
  Slice *s = mb->slice;
  const int qp = mb->qp_with_offset[plane];
  const int qp_per = qp / 6, qp_rem = qp % 6;
  if (mb->luma_transform_size_8x8_flag) {
    if (!f.cabac) {
      read_comp_coeff_8x8_cavlc(plane, mb, scale8(mb, plane, qp_rem), qp_per, cbp, nullptr);
      return;
    }
    static constexpr int kTypes[3] = {LUMA_8x8, CB_8x8, CR_8x8};
    // A null scale table keeps lossless levels undequantised. Otherwise 32 and 6 are the rounding
    // term and the shift, 32 being half of 1 << 6; the 4x4 case below uses 8 and 4 in the same
    // way.
    CoeffDest dest{nullptr, kPlaces8x8[field_scan(mb)].data(), mb->is_lossless ? nullptr : scale8(mb, plane, qp_rem),
                   qp_per, 32, 6};
    const int dc_cat = mb->intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER;
    // Only the low four bits of cbp concern luma, one for each 8x8 quadrant. The 8x8 coefficients
    // go to mb_rres, while 4x4 coefficients go to cof.
    mb->cbp_blk[plane] |=
        read_residual_blocks_cabac(mb, partition(s, dc_cat)->de_cabac, kTypes[plane], cbp & 15, dest, s->mb_rres[plane]);
    return;
  }
  const int *sc = scale4(mb, plane, qp_rem);
  if (!f.cabac) {
    read_comp_coeff_4x4_cavlc(plane, mb, sc, qp_per, cbp, nullptr);
    return;
  }
  // With Intra16x16 the DC values are already in cof. Starting the place table one entry later
  // puts the first AC level at scan index 1, so it cannot overwrite them.
  const bool i16 = mb->mb_type == I16MB;
  static constexpr int kTypes[3][2] = {{LUMA_4x4, LUMA_16AC}, {CB_4x4, CB_16AC}, {CR_4x4, CR_16AC}};
  const int type = kTypes[plane][i16 ? 1 : 0];
  // AC blocks' coefficient 0 is scan index 1.
  CoeffDest dest{nullptr, kPlaces4x4[field_scan(mb)].data() + (i16 ? 1 : 0), mb->is_lossless ? nullptr : sc, qp_per,
                 8, 4};
  const int dc_cat = mb->intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER;
  mb->cbp_blk[plane] |= read_residual_blocks_cabac(mb, partition(s, dc_cat)->de_cabac, type, cbp & 15, dest, s->cof[plane]);
}

// Reads the DC levels of both chroma planes first and the AC levels of both after that, as the
// stream orders them. smb marks SP and SI macroblocks whose 4:2:0 DC levels must be kept raw.
void read_chroma(Macroblock *mb, const Flow &f, int cbp, bool smb) {
  Slice *s = mb->slice;
  VideoState *p_Vid = mb->p_Vid;
  const bool is422 = f.chroma == 2;
  const int ndc = is422 ? 8 : 4;
  byte *counts = &p_Vid->cur_buf->nz_coeff[mb->mb_addr][0][0][0];
  // The chroma part of cbp is cbp / 16: 0 means no chroma, 1 (16 to 31) DC only, and 2 (32 to 47)
  // DC and AC.
  if (cbp > 15) {
    int dcs[2][8] = {{0}};
    if (f.cabac) {
      mb->sub_x = mb->sub_y = 0;
      read_chroma_dc_cabac(mb, partition(s, mb->intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER)->de_cabac, is422, dcs);
    } else {
      read_chroma_dc_cavlc(mb, dcs);
    }
    for (int uv = 0; uv < 2; ++uv) {
      mb->chroma_comp = uv;
      const int *dc = dcs[uv];
      // DC flags start at bit 16: Cb takes bits 16 to 19 and Cr 20 to 23 in 4:2:0, or 16 to 23 and
      // 24 to 31 in 4:2:2. The AC flags are later merged into the same ranges.
      for (int k = 0; k < ndc; ++k)
        if (dc[k] != 0) mb->cbp_blk[0] |= 1ull << (16 + ndc * uv + k);
      int **cof = s->cof[uv + 1];
      const int qpc = mb->qp_with_offset[uv + 1];
      if (!is422) {
        int out[4];
        if (mb->is_lossless || smb) {
          for (int k = 0; k < 4; ++k) out[k] = dc[k];
        } else {
          hadamard_2x2(dc, out);
          const int sc = scale4(mb, uv + 1, qpc % 6)[0];
          // The DC scale uses table entry 0 and a shift of 5 with no rounding term, unlike the AC
          // coefficients, which round with 8 and shift by 4.
          for (int k = 0; k < 4; ++k) out[k] = dequant_value(out[k], sc, qpc / 6, 0, 5);
        }
        cof[0][0] = out[0];
        cof[0][4] = out[1];
        cof[4][0] = out[2];
        cof[4][4] = out[3];
      } else {
        // The shared 2x4 inverse transform takes its input column by column
        // (c[column][row]) and writes its output row by row (r[row][column]).
        int c[2][4] = {{0}}, r[4][2] = {{0}};
        for (int k = 0; k < 8; ++k) c[kChromaDc422[k][0]][kChromaDc422[k][1]] = dc[k];
        if (mb->is_lossless) {
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 2; ++x) r[y][x] = c[x][y];
        } else {
          int *src[2] = {c[0], c[1]}, *dst[4] = {r[0], r[1], r[2], r[3]};
          inverse_dc_2x4(src, dst);
          // 4:2:2 chroma DC is scaled at a QP three higher than its AC. With qpc 28, DC uses 31,
          // which is remainder 1 and shift part 5, while AC uses remainder 4 and shift part 4.
          const int qpdc = qpc + 3;
          const int sc = scale4(mb, uv + 1, qpdc % 6)[0];
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 2; ++x) r[y][x] = dequant_value(r[y][x], sc, qpdc / 6, 32, 6);
        }
        // One DC value per 4x4 block corner. List index 3, for instance, sits at column 0, row 2,
        // and in a lossless macroblock goes unchanged to cof[8][0].
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 2; ++x) cof[4 * y][4 * x] = r[y][x];
      }
    }
  }
  const int rows = is422 ? 4 : 2;
  // Without AC levels, CAVLC still needs the chroma coefficient counts zeroed, because later
  // blocks choose their code tables from neighbouring counts. Entries 16 to 23 are cleared for
  // 4:2:0, and 16 to 31 for 4:2:2.
  if (cbp <= 31) {
    if (!f.cabac)
      for (int j = 4; j < 4 + rows; ++j)
        for (int i = 0; i < 4; ++i) counts[4 * j + i] = 0;
    return;
  }
  const ScanPlace *ac_scan = kPlaces4x4[field_scan(mb)].data() + 1;  // coefficient 0 is scan index 1
  const int ac_cat = mb->intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
  for (int uv = 0; uv < 2; ++uv) {
    mb->chroma_comp = uv;
    const int qpc = mb->qp_with_offset[uv + 1];
    CoeffDest dest{nullptr, ac_scan, mb->is_lossless ? nullptr : scale4(mb, uv + 1, qpc % 6), qpc / 6, 8, 4};
    int **cof = s->cof[uv + 1];
    // The first flag bit of the plane: 16 for Cb, then 20 for Cr in 4:2:0 or 24 in 4:2:2.
    const int first_bit = 16 + 4 * uv * (rows / 2);
    if (!f.cabac) {
      mb->cbp_blk[0] |= uint64_t(read_chroma_ac_cavlc(mb, uv, rows, dest, cof)) << first_bit;
      continue;
    }
    // Stands in for cbp in the shared block reader, with one bit for each group of four blocks: 1
    // for 4:2:0 and 3 for 4:2:2.
    const int quadrant_rows = (1 << (rows / 2)) - 1;
    mb->cbp_blk[0] |= read_residual_blocks_cabac(mb, partition(s, ac_cat)->de_cabac, CHROMA_AC, quadrant_rows, dest, cof)
                      << first_bit;
  }
}

// Follows the stream order strictly: cbp, transform size flag, QP delta, then the luma and chroma
// residual. Each read moves the bitstream on, so swapping or skipping a step would misread
// everything after it.
void read_mb_coefficients(Macroblock *mb, const Flow &f) {
  Slice *s = mb->slice;
  VideoState *p_Vid = mb->p_Vid;
  const PicParamSet *pps = s->active_pps;
  const SeqParamSet *sps = s->active_sps;
  const bool smb = (s->slice_type == SP_SLICE && !mb->intra) || (s->slice_type == SI_SLICE && mb->mb_type == SI4MB);
  SyntaxElement se{};
  byte *counts = &p_Vid->cur_buf->nz_coeff[mb->mb_addr][0][0][0];
  bool skip_dc = false;
  if (f.cabac) prepare_cabac_residual(mb);
  // Intra16x16 carries its cbp within mb_type, so mb->cbp is already set and no cbp is read. Its
  // QP delta is present even when cbp is 0, because the DC levels are still coded.
  if (mb->mb_type == I16MB) {
    read_mb_qp_delta(SE_DELTA_QUANT, assignSE2partition[s->dp_mode], mb, &se);
    if (s->dp_mode != 0) {
      if (s->dpB_NotPresent) mb->error_flag = mb->partition_lost_flag = 1;
      check_partition_loss_neighbours(mb);
      // Clearing cbp drops the AC and chroma residual, but Intra16x16 DC does not depend on cbp,
      // so skip_dc has to suppress it separately, for every plane.
      if (mb->partition_lost_flag) {
        mb->cbp = 0;
        skip_dc = true;
      }
    }
    if (!skip_dc) read_i16_dc(mb, f, 0);
  } else {
    DataPartition *dP = partition(s, SE_CBP);
    se.type = SE_CBP;
    if (reads_cabac(s, dP)) {
      s->read_cbp_cabac(mb, &se, dP->de_cabac);
    } else {
      // The CAVLC code number maps to a different cbp for intra and inter prediction, hence the
      // two tables.
      const bool intra_map = mb->mb_type == I4MB || mb->mb_type == SI4MB || mb->mb_type == I8MB;
      se.value1 = read_coded_block_pattern(dP->bitstream, s->cbp_codes[intra_map ? 0 : 1]);
    }
    // The largest legal value is 47, that is 15 for all luma quadrants plus 2 * 16 for chroma DC
    // and AC. The check comes before the value steers any residual reading.
    if (se.value1 < 0 || se.value1 > 47) damaged("coded_block_pattern", se.value1);
    mb->cbp = se.value1;
    const bool need_8x8_flag =
        pps->transform_8x8_mode_flag && mb->mb_type != I8MB && mb->mb_type != I4MB && (mb->cbp & 15) &&
        ((mb->mb_type >= 1 && mb->mb_type <= 3) ||
         (mb->mb_type == 0 && s->slice_type == B_SLICE && sps->direct_8x8_inference_flag) || mb->all_partitions_8x8);
    // True when any 8x8 partition is split into smaller blocks.
    bool small = false;
    if (mb->mb_type == P8x8)
      for (int k = 0; k < 4; ++k) small = small || (mb->sub_mode[k] >= SMB8x4 && mb->sub_mode[k] <= SMB4x4);
    const bool alc_rule = alc_transform_flag_without_luma(f.cabac, f.chroma, mb->ALC_flag != 0, mb->cbp,
                                                          pps->transform_8x8_mode_flag != 0, small);
    if (need_8x8_flag || alc_rule) {
      DataPartition *tp = partition(s, SE_HEADER);
      SyntaxElement t{};
      t.type = SE_HEADER;
      if (reads_cabac(s, tp)) {
        read_transform_size_flag_cabac(mb, &t, tp->de_cabac);
      } else {
        t.len = 1;
        read_fixed_length_element(&t, tp->bitstream);
      }
      // When the flag is not in the stream, the field keeps the value it had on entry, and
      // read_luma_like acts on that.
      mb->luma_transform_size_8x8_flag = t.value1;
    }
    // A macroblock without residual has no QP delta in the stream, so reading one here would
    // consume bits of the next element.
    if (mb->cbp != 0) {
      read_mb_qp_delta(SE_DELTA_QUANT, assignSE2partition[s->dp_mode], mb, &se);
      if (s->dp_mode != 0) {
        // Inter residual depends on partition C and intra residual on partition B. A loss zeroes
        // cbp, so the code below takes its no-residual path.
        if (!mb->intra && s->dpC_NotPresent) mb->partition_lost_flag = 1;
        if (mb->intra && s->dpB_NotPresent) mb->error_flag = mb->partition_lost_flag = 1;
        check_partition_loss_neighbours(mb);
        if (mb->partition_lost_flag) mb->cbp = 0;
      }
    }
  }
  // The macroblock's QPs stand as set: at the start of its parsing, and again
  // by mb_qp_delta where one was read.
  const int cbp = mb->cbp;
  // A cbp with chroma bits only, such as 16, still enters the luma reader, with no quadrant
  // marked. For cbp 0, CAVLC counts are zeroed so that neighbours do not see stale values.
  if (cbp != 0) read_luma_like(mb, f, 0, cbp);
  else if (!f.cabac)
    for (int k = 0; k < 16; ++k) counts[k] = 0;
  if (f.chroma == 3) {
    for (int plane = 1; plane <= 2; ++plane) {
      // In 4:4:4 each plane is complete, DC then AC, before the next begins, so this DC read
      // cannot be moved up beside the luma one.
      if (mb->mb_type == I16MB && !skip_dc) read_i16_dc(mb, f, plane);
      if (cbp != 0) read_luma_like(mb, f, plane, cbp);
      else if (!f.cabac)
        for (int k = 0; k < 16; ++k) counts[16 * plane + k] = 0;
    }
  } else if (f.chroma == 1 || f.chroma == 2) {
    read_chroma(mb, f, cbp, smb);
  }
}

}  // namespace

// Spreads partition loss from the two neighbours, which must have been parsed already. Intra
// macroblocks under constrained intra prediction are exempt, as they do not predict from inter
// neighbours. An absent neighbour adds nothing, and a flag already set stays set.
void check_partition_loss_neighbours(Macroblock *currMB) {
  Slice *s = currMB->slice;
  if (currMB->intra && s->active_pps->constrained_intra_pred_flag) return;
  if (currMB->neighbour_a != nullptr) currMB->partition_lost_flag |= currMB->neighbour_a->partition_lost_flag;
  if (currMB->neighbour_b != nullptr) currMB->partition_lost_flag |= currMB->neighbour_b->partition_lost_flag;
}

void read_mb_coefficients_cavlc_420(Macroblock *currMB) {
  // With separately coded colour planes each plane is parsed like monochrome, so no chroma
  // residual is expected.
  read_mb_coefficients(currMB, Flow{false, currMB->p_Vid->separate_colour_plane_flag ? 0 : 1});
}
void read_mb_coefficients_cavlc_422(Macroblock *currMB) { read_mb_coefficients(currMB, Flow{false, 2}); }
void read_mb_coefficients_cavlc_444(Macroblock *currMB) { read_mb_coefficients(currMB, Flow{false, 3}); }
void read_mb_coefficients_cavlc_400(Macroblock *currMB) { read_mb_coefficients(currMB, Flow{false, 0}); }
void read_mb_coefficients_cabac_420(Macroblock *currMB) {
  read_mb_coefficients(currMB, Flow{true, currMB->p_Vid->separate_colour_plane_flag ? 0 : 1});
}
void read_mb_coefficients_cabac_422(Macroblock *currMB) { read_mb_coefficients(currMB, Flow{true, 2}); }
void read_mb_coefficients_cabac_444(Macroblock *currMB) { read_mb_coefficients(currMB, Flow{true, 3}); }
void read_mb_coefficients_cabac_400(Macroblock *currMB) { read_mb_coefficients(currMB, Flow{true, 0}); }

}  // namespace quill::play
