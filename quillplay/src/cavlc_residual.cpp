// CAVLC residual blocks (H.264 7.3.5.3.2, 9.2): nC prediction from the
// neighbours' coefficient counts, one 4x4 block's levels and runs, and the
// placement of a component's blocks in scan order, dequantised.
#include <cstdio>
#include <type_traits>

#include "bit_reader.h"
#include "cavlc_read.h"
#include "coeff_dest.h"
#include "dequant.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// Coefficient count storage of macroblock addr: 48 bytes, 12 rows of 4.
byte *counts_of(const Macroblock *mb, int addr) { return &mb->p_Vid->cur_buf->nz_coeff[addr][0][0][0]; }

// Reads neighbours' counts for the current macroblock: -1 where the
// neighbour does not count. With constrained intra prediction and data
// partitioning an inter neighbour of an intra block counts as 0.
struct NeighbourCounts {
  const Slice *s;
  byte ****all;
  bool constrained;
  explicit NeighbourCounts(const Macroblock *mb)
      : s(mb->slice), all(mb->p_Vid->cur_buf->nz_coeff),
        constrained(mb->intra && s->active_pps->constrained_intra_pred_flag && s->dp_mode != 0) {}
  // p's count and the counts after it (four a row), or null where the
  // neighbour does not count; fixed() is then its value.
  const byte *counts_at(const NeighbourPos &p, int plane_row, int column) const {
    if (!p.available || (constrained && !s->intra_block[p.mb_addr])) return nullptr;
    return &(&all[p.mb_addr][0][0][0])[4 * (p.y + plane_row) + p.x + column];
  }
  static int fixed(const NeighbourPos &p) { return p.available ? 0 : -1; }
  int operator()(const NeighbourPos &p, int plane_row, int column) const {
    const byte *c = counts_at(p, plane_row, column);
    return c != nullptr ? *c : fixed(p);
  }
};

int combine(int a, int b) {
  if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
  return (a > 0 ? a : 0) + (b > 0 ? b : 0);
}

// The counts that nC reads outside the macroblock for one plane or chroma
// component: left[r] of the block left of block row r, up[c] of the block
// above block column c (-1 where the neighbour does not count). They are
// located once per macroblock and component; the blocks inside read their
// neighbours' counts from the macroblock's own.
struct EdgeCounts {
  int left[4], up[4];
};

// size: the component's macroblock size; plane_row: its first count row;
// column: its first count column (2 for Cr of 4:2:0 and 4:2:2).
EdgeCounts edge_counts(Macroblock *mb, const int *size, int plane_row, int column) {
  EdgeCounts e;
  const int rows = size[1] >> 2, cols = size[0] >> 2;
  const NeighbourCounts count(mb);
  if (!mb->slice->mb_aff_frame_flag) {
    // Every left block lies in A's right column and every upper block in B's
    // bottom row, at the current block's row or column: each neighbour is
    // judged once and its counts read as a column or a row.
    const NeighbourPos a{mb->avail_a, mb->addr_a, static_cast<int16_t>(cols - 1), 0, 0, 0};
    const NeighbourPos b{mb->avail_b, mb->addr_b, 0, static_cast<int16_t>(rows - 1), 0, 0};
    const byte *left = count.counts_at(a, plane_row, column), *up = count.counts_at(b, plane_row, column);
    const int fixed_a = NeighbourCounts::fixed(a), fixed_b = NeighbourCounts::fixed(b);
    for (int r = 0; r < rows; ++r) e.left[r] = left != nullptr ? left[4 * r] : fixed_a;
    for (int c = 0; c < cols; ++c) e.up[c] = up != nullptr ? up[c] : fixed_b;
    return e;
  }
  NeighbourPos p{mb->avail_a, mb->addr_a, static_cast<int16_t>(cols - 1), 0, 0, 0};
  for (int r = 0; r < rows; ++r) {
    locate_4x4_neighbour_xy(mb, -1, 4 * r, size, &p);
    e.left[r] = count(p, plane_row, column);
  }
  p = {mb->avail_b, mb->addr_b, 0, static_cast<int16_t>(rows - 1), 0, 0};
  for (int c = 0; c < cols; ++c) {
    locate_4x4_neighbour_xy(mb, 4 * c, -1, size, &p);
    e.up[c] = count(p, plane_row, column);
  }
  return e;
}

// nC of block (bx, by) of a component whose own counts start at own (four a row).
int block_nc(const byte *own, const EdgeCounts &e, int bx, int by) {
  const int a = bx > 0 ? own[4 * by + bx - 1] : e.left[by];
  const int b = by > 0 ? own[4 * (by - 1) + bx] : e.up[bx];
  return combine(a, b);
}

[[noreturn]] void damaged(const char *what, int value) {
  error_exitf(500, "residual: %s %d is out of range", what, value);
}

int token_table_of(int nc) { return nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3)); }

}  // namespace

namespace {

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

// The partition's bitstream that carries blocks of this kind.
Bitstream *kind_bitstream(const Macroblock *mb, const CavlcKindInfo &kind) {
  const Slice *s = mb->slice;
  const int category = mb->intra ? kind.category_intra : kind.category_inter;
  return s->partArr[assignSE2partition[s->dp_mode][category]].bitstream;
}

int level_limit_of(const Macroblock *mb) {
  return coeff_level_limit(mb->p_Vid->bitdepth_luma, mb->p_Vid->bitdepth_chroma);
}

// Chroma AC counts live in rows 4.. of the luma plane, Cr two columns right.
EdgeCounts chroma_edge_counts(Macroblock *mb, int uv) { return edge_counts(mb, mb->p_Vid->mb_size[1], 4, 2 * uv); }

}  // namespace

int predict_total_coeff_chroma(Macroblock *currMB, int i, int y) {
  if (currMB->p_Vid->yuv_format == 3) return 0;
  const byte *own = counts_of(currMB, currMB->mb_addr) + 4 * 4 + 2 * (i >> 1);
  return block_nc(own, chroma_edge_counts(currMB, i >> 1), i & 1, y >> 2);
}

void readCoeff4x4_CAVLC(Macroblock *currMB, int block_kind, int i, int j, int levels[16], int runs[16],
                        int *count) {
  if (block_kind < 0 || block_kind > CR_INTRA16x16AC) error_exit("readCoeff4x4_CAVLC: invalid block type", 600);
  VideoState *p_Vid = currMB->p_Vid;
  const CavlcKindInfo &kind = kCavlcKinds[block_kind];
  Bitstream *bs = kind_bitstream(currMB, kind);
  const int limit = level_limit_of(currMB);
  uint8_t positions[16];
  // Its callers take the runs: the zeros below each level.
  auto to_runs = [&](int n) {
    for (int k = 0, next = 0; k < n; next = positions[k] + 1, ++k) runs[k] = positions[k] - next;
  };
  if (block_kind == CHROMA_DC_KIND) {
    *count = read_cavlc_block(bs, p_Vid->yuv_format == 2 ? 5 : 4, p_Vid->num_cdc_coeff, limit, levels, positions);
    to_runs(*count);
    return;
  }
  // This block's count (DC blocks share block 0 of their plane).
  const int row = block_kind == CHROMA_AC_KIND ? j : kind.plane_row + j;
  if (i < 0 || i > 3 || row < 0 || row > 11) error_exit("readCoeff4x4_CAVLC: invalid block type", 600);
  byte *counts = counts_of(currMB, currMB->mb_addr);
  byte *slot = &counts[4 * row + i];
  *slot = 0;
  const int nc = block_kind == CHROMA_AC_KIND
                     ? predict_total_coeff_chroma(currMB, i, 4 * (j - 4))
                     : block_nc(counts + 4 * kind.plane_row,
                                edge_counts(currMB, p_Vid->mb_size[0], kind.plane_row, 0), i, j);
  *count = read_cavlc_block(bs, token_table_of(nc), kind.max_coeff, limit, levels, positions);
  to_runs(*count);
  *slot = static_cast<byte>(*count);
}

int read_dc_cavlc(Macroblock *currMB, int block_kind, int *out, int capacity) {
  // The Intra_16x16 DC blocks; the chroma DC blocks are read together by
  // read_chroma_dc_cavlc.
  if (block_kind != LUMA_INTRA16x16DC && block_kind != CB_INTRA16x16DC && block_kind != CR_INTRA16x16DC)
    error_exit("read_dc_cavlc: not an Intra_16x16 DC block kind", 600);
  VideoState *p_Vid = currMB->p_Vid;
  const CavlcKindInfo &kind = kCavlcKinds[block_kind];
  Bitstream *bs = kind_bitstream(currMB, kind);
  const int limit = level_limit_of(currMB);
  int levels[16];
  uint8_t positions[16];
  // A DC block predicts nC as block 0 of its plane and stands there as its
  // count until the AC blocks are read.
  byte *counts = counts_of(currMB, currMB->mb_addr) + 4 * kind.plane_row;
  const int nc = block_nc(counts, edge_counts(currMB, p_Vid->mb_size[0], kind.plane_row, 0), 0, 0);
  const int n = read_cavlc_block(bs, token_table_of(nc), kind.max_coeff, limit, levels, positions);
  counts[0] = static_cast<byte>(n);
  for (int k = 0; k < n; ++k) {
    if (positions[k] >= capacity) damaged("DC coefficient index", positions[k]);
    out[positions[k]] = levels[k];
  }
  return n;
}

void read_chroma_dc_cavlc(Macroblock *currMB, int (*dc)[8]) {
  const CavlcKindInfo &kind = kCavlcKinds[CHROMA_DC_KIND];
  Bitstream *bs = kind_bitstream(currMB, kind);
  const VideoState *p_Vid = currMB->p_Vid;
  const int limit = level_limit_of(currMB);
  // Cb's block and then Cr's on one bit window; the coeff_token and
  // total_zeros tables of the chroma format are constants of each form.
  cavlc::TokenWindow w(bs->streamBuffer, bs->byte_length, bs->bit_offset);
  const auto both = [&](auto table, int max_coeff) {
    for (int uv = 0; uv < 2; ++uv) {
      int *out = dc[uv];
      cavlc::read_block_tokens(w, bs, decltype(table)::value, max_coeff, limit,
                               [&](int, int at, int level) { out[at] = level; });
    }
  };
  if (p_Vid->yuv_format == 2) both(std::integral_constant<int, 5>{}, 8);
  else both(std::integral_constant<int, 4>{}, 4);
  bs->bit_offset = static_cast<int32_t>(w.position());
}

int read_chroma_ac_cavlc(Macroblock *currMB, int uv, int rows, const CoeffDest &dest, int **cof) {
  const CavlcKindInfo &kind = kCavlcKinds[CHROMA_AC_KIND];
  Bitstream *bs = kind_bitstream(currMB, kind);
  const int limit = level_limit_of(currMB);
  byte *own = counts_of(currMB, currMB->mb_addr) + 4 * 4 + 2 * uv;
  const EdgeCounts e = chroma_edge_counts(currMB, uv);
  CoeffDest d = dest;
  int coded = 0;
  // The component's blocks follow one another in the data: one bit window
  // reads them all, and each level goes to its place as its index is known.
  cavlc::TokenWindow w(bs->streamBuffer, bs->byte_length, bs->bit_offset);
  // Blocks in pairs of rows, each pair in raster order; a block's left and
  // upper neighbours inside the macroblock come before it.
  for (int b8 = 0; b8 < rows / 2; ++b8)
    for (int b4 = 0; b4 < 4; ++b4) {
      const int bx = b4 & 1, by = 2 * b8 + (b4 >> 1);
      d.block = &cof[4 * by][4 * bx];
      const int n = cavlc::read_block_tokens<true>(w, bs, token_table_of(block_nc(own, e, bx, by)), kind.max_coeff,
                                                   limit, [&](int, int at, int level) { put_level(d, at, level); });
      own[4 * by + bx] = static_cast<byte>(n);
      if (n > 0) coded |= 1 << (4 * b8 + b4);
    }
  bs->bit_offset = static_cast<int32_t>(w.position());
  return coded;
}

namespace {

bool field_scan(const Macroblock *mb) { return mb->slice->structure != FRAME || mb->mb_field; }

// Reads the 4x4 coefficient lists of every coded 8x8 quadrant of one plane
// (blocks in decoding order) on one bit window, each level dequantised at its
// place through dest from the rows of the plane's coefficients: a 4x4 block's
// at its coefficient index, the four lists of an 8x8 block (k8x8) interleaved,
// list `sub` holding scan indices sub, sub + 4, sub + 8... The four
// total-coefficient counts of an uncoded quadrant are cleared. Returns the
// coded blocks as bits 4 by + bx, an 8x8 block's as its four 4x4 blocks.
template <bool k8x8>
uint64_t read_plane_lists(Macroblock *currMB, int plane, int block_kind, int cbp, CoeffDest dest, int **rows) {
  byte *counts = counts_of(currMB, currMB->mb_addr) + 16 * plane;
  const CavlcKindInfo &kind = kCavlcKinds[block_kind];
  Bitstream *bs = kind_bitstream(currMB, kind);
  const int limit = level_limit_of(currMB);
  const EdgeCounts e = edge_counts(currMB, currMB->p_Vid->mb_size[0], kind.plane_row, 0);
  cavlc::TokenWindow w(bs->streamBuffer, bs->byte_length, bs->bit_offset);
  uint64_t coded = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int bx0 = 2 * (b8 & 1), by0 = 2 * (b8 >> 1);
    if (!(cbp & (1 << b8))) {
      counts[4 * by0 + bx0] = counts[4 * by0 + bx0 + 1] = counts[4 * (by0 + 1) + bx0] = counts[4 * (by0 + 1) + bx0 + 1] = 0;
      continue;
    }
    if (k8x8) dest.block = &rows[4 * by0][4 * bx0];
    for (int sub = 0; sub < 4; ++sub) {
      const int bx = bx0 + (sub & 1), by = by0 + (sub >> 1);
      if (!k8x8) dest.block = &rows[4 * by][4 * bx];
      const int n = cavlc::read_block_tokens<true>(
          w, bs, token_table_of(block_nc(counts, e, bx, by)), kind.max_coeff, limit,
          [&](int, int at, int level) { put_level(dest, k8x8 ? 4 * at + sub : at, level); });
      counts[4 * by + bx] = static_cast<byte>(n);
      if (n > 0) coded |= k8x8 ? uint64_t{0x33} << (4 * by0 + bx0) : uint64_t{1} << (4 * by + bx);
    }
  }
  bs->bit_offset = static_cast<int32_t>(w.position());
  return coded;
}

}  // namespace

void read_comp_coeff_4x4_cavlc(int plane, Macroblock *currMB, const int *scale, int qp_per, int cbp,
                               byte **nzcoeff) {
  (void)nzcoeff;
  Slice *s = currMB->slice;
  const bool i16 = currMB->mb_type == I16MB;
  static constexpr int kKinds[3][2] = {{LUMA, LUMA_INTRA16x16AC}, {CB, CB_INTRA16x16AC}, {CR, CR_INTRA16x16AC}};
  // AC blocks' coefficient 0 is scan index 1.
  const int start = i16 ? 1 : 0;
  const CoeffDest dest{nullptr, kPlaces4x4[field_scan(currMB)].data() + start, currMB->is_lossless ? nullptr : scale,
                       qp_per, 8, 4};
  currMB->cbp_blk[plane] |= read_plane_lists<false>(currMB, plane, kKinds[plane][i16 ? 1 : 0], cbp, dest, s->cof[plane]);
}

void read_comp_coeff_8x8_cavlc(int plane, Macroblock *currMB, const int *scale, int qp_per, int cbp,
                               byte **nzcoeff) {
  (void)nzcoeff;
  Slice *s = currMB->slice;
  static constexpr int kKinds[3] = {LUMA, CB, CR};
  const CoeffDest dest{nullptr, kPlaces8x8[field_scan(currMB)].data(), currMB->is_lossless ? nullptr : scale, qp_per,
                       32, 6};
  currMB->cbp_blk[plane] |= read_plane_lists<true>(currMB, plane, kKinds[plane], cbp, dest, s->mb_rres[plane]);
}

}  // namespace quill::play
