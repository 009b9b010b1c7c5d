// CAVLC residual blocks (H.264 7.3.5.3.2, 9.2): nC prediction from the
// neighbours' coefficient counts, one 4x4 block's levels and runs, and the
// placement of a component's blocks in scan order, dequantised.
#include <cstdio>

#include "bit_reader.h"
#include "coeff_dest.h"
#include "dequant.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// Coefficient count storage of macroblock addr: 48 bytes, 12 rows of 4.
byte *counts_of(const Macroblock *mb, int addr) { return &mb->p_Vid->cur_buf->nz_coeff[addr][0][0][0]; }

[[noreturn]] void damaged(const char *what, int value) {
  error_exitf(500, "CAVLC residual: %s %d is out of range", what, value);
}

// The neighbour's count, or -1 when it does not count.
int neighbour_count(Macroblock *mb, const NeighbourPos &p, int plane_row_offset) {
  if (!p.available) return -1;
  Slice *s = mb->slice;
  if (mb->intra && s->active_pps->constrained_intra_pred_flag && s->dp_mode != 0 && !s->intra_block[p.mb_addr])
    return 0;
  return counts_of(mb, p.mb_addr)[4 * (p.y + plane_row_offset) + p.x];
}

// Block (x, y) in 4x4 units of the current macroblock, or the 4x4 block that
// holds the sample at offset (xN, yN) outside it. A neighbour inside the
// macroblock is the macroblock itself in every frame and field layout.
void locate_block(Macroblock *mb, int xN, int yN, const int *size, NeighbourPos *p) {
  if (xN >= 0 && yN >= 0) {
    p->available = 1;
    p->mb_addr = mb->mb_addr;
    p->x = static_cast<int16_t>(xN >> 2);
    p->y = static_cast<int16_t>(yN >> 2);
    return;
  }
  locate_4x4_neighbour_xy(mb, xN, yN, size, p);
}

int combine(int a, int b) {
  if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
  return (a > 0 ? a : 0) + (b > 0 ? b : 0);
}

}  // namespace

namespace {

// nC of block (x, y) (pixels) of a plane whose counts start at count row plane_row.
int predict_plane_count(Macroblock *currMB, int plane_row, int x, int y) {
  const int *size = currMB->p_Vid->mb_size[0];
  NeighbourPos left, up;
  locate_block(currMB, x - 1, y, size, &left);
  locate_block(currMB, x, y - 1, size, &up);
  return combine(neighbour_count(currMB, left, plane_row), neighbour_count(currMB, up, plane_row));
}

// Per block kind: data-partition categories (intra, inter), coefficients
// (0: the chroma DC count of the format) and the first count row of its plane
// (-1 for the chroma kinds, whose nC is predicted apart).
struct CavlcKindInfo {
  uint8_t category_intra, category_inter, max_coeff;
  int8_t plane_row;
};
constexpr CavlcKindInfo kCavlcKinds[11] = {
    {SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 16, 0}, {SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 16, 0},
    {SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 15, 0}, {SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 16, 4},
    {SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 16, 4}, {SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 15, 4},
    {SE_CHR_DC_INTRA, SE_CHR_DC_INTER, 0, -1}, {SE_CHR_AC_INTRA, SE_CHR_AC_INTER, 15, -1},
    {SE_LUM_AC_INTRA, SE_LUM_AC_INTER, 16, 8}, {SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, 16, 8},
    {SE_LUM_AC_INTRA, SE_LUM_AC_INTRA, 15, 8},
};

}  // namespace

int predict_total_coeff_chroma(Macroblock *currMB, int i, int y) {
  VideoState *p_Vid = currMB->p_Vid;
  if (p_Vid->yuv_format == 3) return 0;
  const int *size = p_Vid->mb_size[1];
  NeighbourPos left, up;
  locate_block(currMB, ((i & 1) << 2) - 1, y, size, &left);
  locate_block(currMB, (i & 1) << 2, y - 1, size, &up);
  // Chroma counts live in rows 4.. of the luma plane, Cr two columns right.
  if (left.available) left.x = static_cast<int16_t>(left.x + 2 * (i >> 1));
  if (up.available) up.x = static_cast<int16_t>(up.x + 2 * (i >> 1));
  return combine(neighbour_count(currMB, left, 4), neighbour_count(currMB, up, 4));
}

void readCoeff4x4_CAVLC(Macroblock *currMB, int block_kind, int i, int j, int levels[16], int runs[16],
                        int *count) {
  if (block_kind < 0 || block_kind > CR_INTRA16x16AC) error_exit("readCoeff4x4_CAVLC: invalid block type", 600);
  Slice *s = currMB->slice;
  VideoState *p_Vid = currMB->p_Vid;
  const CavlcKindInfo &kind = kCavlcKinds[block_kind];
  const int category = currMB->intra ? kind.category_intra : kind.category_inter;
  Bitstream *bs = s->partArr[assignSE2partition[s->dp_mode][category]].bitstream;
  const int limit = coeff_level_limit(p_Vid->bitdepth_luma, p_Vid->bitdepth_chroma);
  if (block_kind == CHROMA_DC_KIND) {
    *count = read_cavlc_block(bs, p_Vid->yuv_format == 2 ? 5 : 4, p_Vid->num_cdc_coeff, limit, levels, runs);
    return;
  }
  // This block's count (DC blocks share block 0 of their plane).
  const int row = block_kind == CHROMA_AC_KIND ? j : kind.plane_row + j;
  if (i < 0 || i > 3 || row < 0 || row > 11) error_exit("readCoeff4x4_CAVLC: invalid block type", 600);
  byte *slot = &counts_of(currMB, currMB->mb_addr)[4 * row + i];
  *slot = 0;
  const int nc = block_kind == CHROMA_AC_KIND ? predict_total_coeff_chroma(currMB, i, 4 * (j - 4))
                                               : predict_plane_count(currMB, kind.plane_row, 4 * i, 4 * j);
  const int table = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
  *count = read_cavlc_block(bs, table, kind.max_coeff, limit, levels, runs);
  *slot = static_cast<byte>(*count);
}

namespace {

bool field_scan(const Macroblock *mb) { return mb->slice->structure != FRAME || mb->mb_field; }

// Reads the 4x4 coefficient lists of every coded 8x8 quadrant of one plane
// (blocks in decoding order) and hands each to `place(b8, sub, bx, by,
// levels, runs, n)`; the four total-coefficient counts of an uncoded quadrant
// are cleared. Both the 4x4 and the 8x8 transform read their lists this way.
template <typename Place>
void read_coded_4x4_lists(Macroblock *currMB, int plane, int kind, int cbp, Place place) {
  byte *counts = counts_of(currMB, currMB->mb_addr) + 16 * plane;
  int levels[16], runs[16], n;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int bx0 = 2 * (b8 & 1), by0 = 2 * (b8 >> 1);
    if (!(cbp & (1 << b8))) {
      counts[4 * by0 + bx0] = counts[4 * by0 + bx0 + 1] = counts[4 * (by0 + 1) + bx0] = counts[4 * (by0 + 1) + bx0 + 1] = 0;
      continue;
    }
    for (int sub = 0; sub < 4; ++sub) {
      const int bx = bx0 + (sub & 1), by = by0 + (sub >> 1);
      readCoeff4x4_CAVLC(currMB, kind, bx, by, levels, runs, &n);
      place(b8, sub, bx, by, levels, runs, n);
    }
  }
}

}  // namespace

void read_comp_coeff_4x4_cavlc(int plane, Macroblock *currMB, const int *scale, int qp_per, int cbp,
                               byte **nzcoeff) {
  (void)nzcoeff;
  Slice *s = currMB->slice;
  const bool i16 = currMB->mb_type == I16MB;
  static constexpr int kKinds[3][2] = {{LUMA, LUMA_INTRA16x16AC}, {CB, CB_INTRA16x16AC}, {CR, CR_INTRA16x16AC}};
  const int kind = kKinds[plane][i16 ? 1 : 0];
  // AC blocks' coefficient 0 is scan index 1.
  const int start = i16 ? 1 : 0;
  CoeffDest dest{nullptr, kPlaces4x4[field_scan(currMB)].data() + start, currMB->is_lossless ? nullptr : scale, qp_per,
                 8, 4};
  int **cof = s->cof[plane];
  read_coded_4x4_lists(currMB, plane, kind, cbp,
                       [&](int, int, int bx, int by, const int *levels, const int *runs, int n) {
                         dest.block = &cof[4 * by][4 * bx];
                         int k_pos = -1;
                         for (int k = 0; k < n; ++k) {
                           k_pos += runs[k] + 1;
                           if (k_pos + start > 15) damaged("coefficient position", k_pos + start);
                           put_level(dest, k_pos, levels[k]);
                         }
                         if (n > 0) currMB->cbp_blk[plane] |= 1ull << (4 * by + bx);
                       });
}

void read_comp_coeff_8x8_cavlc(int plane, Macroblock *currMB, const int *scale, int qp_per, int cbp,
                               byte **nzcoeff) {
  (void)nzcoeff;
  Slice *s = currMB->slice;
  static constexpr int kKinds[3] = {LUMA, CB, CR};
  CoeffDest dest{nullptr, kPlaces8x8[field_scan(currMB)].data(), currMB->is_lossless ? nullptr : scale, qp_per, 32, 6};
  int **res = s->mb_rres[plane];
  // The four 4x4 lists of an 8x8 block interleave: list `sub` holds scan
  // indices sub, sub + 4, sub + 8...
  read_coded_4x4_lists(currMB, plane, kKinds[plane], cbp,
                       [&](int b8, int sub, int, int, const int *levels, const int *runs, int n) {
                         dest.block = &res[8 * (b8 >> 1)][8 * (b8 & 1)];
                         int k_pos = -1;
                         for (int k = 0; k < n; ++k) {
                           k_pos += runs[k] + 1;
                           if (k_pos > 15) damaged("coefficient position", k_pos);
                           put_level(dest, 4 * k_pos + sub, levels[k]);
                         }
                         if (n > 0) currMB->cbp_blk[plane] |= 51ull << (4 * (2 * (b8 >> 1)) + 2 * (b8 & 1));
                       });
}

}  // namespace quill::play
