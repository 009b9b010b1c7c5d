// CABAC syntax-element readers of the macroblock layer: binarisations of
// H.264 9.3.2 with the context increments of 9.3.3.1, placed in the slice's
// context sets, and the 3D extension's own macroblock flags.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "bit_reader.h"
#include "cabac_decode.h"
#include "coeff_dest.h"
#include "dequant.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "mb_layer.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// Significance and last contexts of 8x8 blocks by scan position (H.264 Table 9-43).
constexpr uint8_t kSig8x8Frame[63] = {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
                                      3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
                                      14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12};
constexpr uint8_t kSig8x8Field[63] = {0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
                                      11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
                                      10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14};
constexpr uint8_t kLast8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                  3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// Per block type: number of coefficients, whether its scan starts at the
// second position (AC), and its rows in the residual context arrays.
struct BlockTypeInfo {
  uint8_t num_coeff;
  uint8_t ac;
  uint8_t cbf_row;
  uint8_t map_row;
  uint8_t level_row;
};
constexpr BlockTypeInfo kBlockTypes[NUM_BLOCK_TYPES] = {
    {16, 0, 0, 0, 0},    {15, 1, 1, 1, 1},    {64, 0, 2, 2, 2},    {32, 0, 3, 3, 3},    {32, 0, 3, 4, 3},
    {16, 0, 4, 5, 4},    {4, 0, 5, 6, 5},     {15, 1, 6, 7, 6},    {8, 0, 5, 6, 5},     {16, 0, 5, 6, 5},
    {16, 0, 10, 10, 10}, {15, 1, 11, 11, 11}, {64, 0, 12, 12, 12}, {32, 0, 13, 13, 13}, {32, 0, 13, 14, 13},
    {16, 0, 14, 15, 14}, {16, 0, 16, 16, 16}, {15, 1, 17, 17, 17}, {64, 0, 18, 18, 18}, {32, 0, 19, 19, 19},
    {32, 0, 19, 20, 19}, {16, 0, 20, 21, 20},
};

// Unary element readers stop here: far beyond every valid value, so that
// damaged data ends in a range error instead of an endless loop.
constexpr int kMaxUnaryBins = 64;

Slice *slice_of(const Macroblock *mb) { return mb->slice; }

bool skipped_mb(const Macroblock *n) { return n->skipped != 0; }

// A neighbouring 4x4 block: its macroblock (nullptr when unavailable) and its
// position there and in the picture's motion field, in 4x4 blocks.
struct NeighbourBlock {
  const Macroblock *mb;
  int x, y;
  int pos_x, pos_y;
};

// The 4x4 block left of (kLeft) or above block (bx, by) of the current
// macroblock, in a component of size[0] x size[1] samples. In frames and
// fields the neighbour is the current macroblock or its neighbour A or B at the
// same row or column; MBAFF frames need the pair locator.
template <bool kMbaff, bool kLeft>
NeighbourBlock neighbour_block(Macroblock *mb, int bx, int by, const int size[2]) {
  if constexpr (kMbaff) {
    NeighbourPos p;
    locate_neighbour_mbaff(mb, kLeft ? 4 * bx - 1 : 4 * bx, kLeft ? 4 * by : 4 * by - 1, size, &p);
    if (!p.available) return {nullptr, 0, 0, 0, 0};
    return {&mb->slice->mb_data[p.mb_addr], p.x >> 2, p.y >> 2, p.pos_x >> 2, p.pos_y >> 2};
  } else if constexpr (kLeft) {
    if (bx > 0) return {mb, bx - 1, by, mb->blk_col + bx - 1, mb->blk_row + by};
    return {mb->neighbour_a, (size[0] >> 2) - 1, by, mb->blk_col - 1, mb->blk_row + by};
  } else {
    if (by > 0) return {mb, bx, by - 1, mb->blk_col + bx, mb->blk_row + by - 1};
    return {mb->neighbour_b, bx, (size[1] >> 2) - 1, mb->blk_col + bx, mb->blk_row - 1};
  }
}

int unary_tail(ArithDecoder *dep, ContextModel *ctx, int limit) {
  int k = 0;
  while (k < limit && decode_bin(dep, ctx)) ++k;
  return k;
}

// The I-slice mb_type bins after bin 0 = 1 (H.264 Table 9-36), contexts
// luma, chroma, chroma2, mode bit 1, mode bit 0 at the given entries.
int read_i16_suffix(ArithDecoder *dep, ContextModel *row, int e_luma, int e_chroma, int e_chroma2, int e_mode1_nc,
                    int e_mode1_c, int e_mode0) {
  if (decode_terminate_bin(dep)) return 25;
  const int luma = decode_bin(dep, &row[e_luma]);
  int chroma = decode_bin(dep, &row[e_chroma]);
  if (chroma) chroma += decode_bin(dep, &row[e_chroma2]);
  const int m1 = decode_bin(dep, &row[chroma ? e_mode1_c : e_mode1_nc]);
  const int m0 = decode_bin(dep, &row[e_mode0]);
  return 1 + 12 * luma + 4 * chroma + 2 * m1 + m0;
}

int read_i_type(Macroblock *mb, ArithDecoder *dep, MotionInfoContexts *mc) {
  const Macroblock *a = mb->neighbour_a, *b = mb->neighbour_b;
  const int ca = a != nullptr && a->mb_type != I4MB && a->mb_type != I8MB;
  const int cb = b != nullptr && b->mb_type != I4MB && b->mb_type != I8MB;
  if (!decode_bin(dep, &mc->mb_type_ctx[0][ca + cb])) return 0;
  return read_i16_suffix(dep, mc->mb_type_ctx[0], 4, 5, 6, 7, 7, 8);
}

// Intra suffix in P and B slices (rows 1, first bin given by the caller).
int read_inter_slice_intra_suffix(ArithDecoder *dep, MotionInfoContexts *mc, ContextModel *first) {
  if (!decode_bin(dep, first)) return 0;
  return read_i16_suffix(dep, mc->mb_type_ctx[1], 8, 9, 9, 10, 10, 10);
}

}  // namespace

// ---- Element dispatch ---------------------------------------------------------

int more_slice_data_cabac(Slice *currSlice, int eos_bit_wanted) {
  if (!eos_bit_wanted) return 0;
  return decode_terminate_bin(currSlice->partArr[0].de_cabac);
}

void cabac_neighbour_availability(Macroblock *currMB) {
  // In frames and fields these are the neighbours A and B that
  // check_neighbour_availability set; MBAFF pairs choose by their field modes.
  if (!currMB->slice->mb_aff_frame_flag) return;
  const int *size = currMB->p_Vid->mb_size[0];
  NeighbourPos left, up;
  locate_neighbour(currMB, -1, 0, size, &left);
  locate_neighbour(currMB, 0, -1, size, &up);
  Macroblock *mbs = currMB->slice->mb_data;
  currMB->neighbour_a = left.available ? &mbs[left.mb_addr] : nullptr;
  currMB->neighbour_b = up.available ? &mbs[up.mb_addr] : nullptr;
}

// ---- Macroblock-level elements --------------------------------------------------

void read_mb_skip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && !skipped_mb(a)) + (b != nullptr && !skipped_mb(b));
  const int bin = decode_bin(dep, &slice_of(currMB)->mot_ctx->mb_type_ctx[1][inc]);
  se->value1 = bin ? 0 : 1;
  if (bin) slice_of(currMB)->last_qp_delta = 0;
}

void read_mb_skip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && !skipped_mb(a)) + (b != nullptr && !skipped_mb(b));
  const int bin = decode_bin(dep, &slice_of(currMB)->mot_ctx->mb_type_ctx[2][7 + inc]);
  se->value1 = se->value2 = bin ? 0 : 1;
  if (bin) slice_of(currMB)->last_qp_delta = 0;
}

void read_mb_field_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *mbs = currMB->slice->mb_data;
  const int a = currMB->avail_a && mbs[currMB->addr_a].mb_field;
  const int b = currMB->avail_b && mbs[currMB->addr_b].mb_field;
  se->value1 = decode_bin(dep, &slice_of(currMB)->mot_ctx->field_flag_ctx[a + b]);
}

void read_mb_type_i_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  MotionInfoContexts *mc = slice_of(currMB)->mot_ctx;
  if (slice_of(currMB)->slice_type == SI_SLICE) {
    const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
    const int inc = (a != nullptr && a->mb_type != SI4MB) + (b != nullptr && b->mb_type != SI4MB);
    if (!decode_bin(dep, &mc->mb_type_ctx[1][inc])) {
      se->value1 = 0;
      return;
    }
    se->value1 = 1 + read_i_type(currMB, dep, mc);
    return;
  }
  se->value1 = read_i_type(currMB, dep, mc);
}

void read_mb_type_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  MotionInfoContexts *mc = slice_of(currMB)->mot_ctx;
  ContextModel *row = mc->mb_type_ctx[1];
  if (decode_bin(dep, &row[4])) {
    se->value1 = 6 + read_inter_slice_intra_suffix(dep, mc, &row[7]);
    return;
  }
  if (decode_bin(dep, &row[5])) se->value1 = decode_bin(dep, &row[7]) ? 2 : 3;
  else se->value1 = decode_bin(dep, &row[6]) ? 4 : 1;
}

void read_mb_type_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  MotionInfoContexts *mc = slice_of(currMB)->mot_ctx;
  ContextModel *row = mc->mb_type_ctx[2];
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->mb_type != 0) + (b != nullptr && b->mb_type != 0);
  if (!decode_bin(dep, &row[inc])) {
    se->value1 = 0;
    return;
  }
  if (!decode_bin(dep, &row[4])) {
    se->value1 = 1 + decode_bin(dep, &row[6]);
    return;
  }
  const int b2 = decode_bin(dep, &row[5]);
  const int b3 = decode_bin(dep, &row[6]);
  const int b4 = decode_bin(dep, &row[6]);
  const int b5 = decode_bin(dep, &row[6]);
  if (!b2) {
    se->value1 = 3 + (b3 << 2 | b4 << 1 | b5);  // 110xxx: 3..10
    return;
  }
  const int bits = b3 << 2 | b4 << 1 | b5;
  if (bits == 7) se->value1 = 22;  // 111111: B_8x8
  else if (bits == 6) se->value1 = 11;  // 111110
  else if (bits == 5) se->value1 = 23 + read_inter_slice_intra_suffix(dep, mc, &row[6]);  // 111101: intra
  else se->value1 = 12 + (bits << 1 | decode_bin(dep, &row[6]));  // 1110xxx: 12..19, 11110x: 20..21
}

void read_sub_mb_type_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  ContextModel *row = slice_of(currMB)->mot_ctx->sub_mb_type_ctx[0];
  if (decode_bin(dep, &row[1])) se->value1 = 0;
  else if (!decode_bin(dep, &row[3])) se->value1 = 1;
  else se->value1 = decode_bin(dep, &row[4]) ? 2 : 3;
}

void read_sub_mb_type_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  ContextModel *row = slice_of(currMB)->mot_ctx->sub_mb_type_ctx[1];
  if (!decode_bin(dep, &row[0])) {
    se->value1 = 0;
    return;
  }
  if (!decode_bin(dep, &row[1])) {
    se->value1 = 1 + decode_bin(dep, &row[3]);
    return;
  }
  if (!decode_bin(dep, &row[2])) {
    const int b3 = decode_bin(dep, &row[3]);
    se->value1 = 3 + (b3 << 1 | decode_bin(dep, &row[3]));
    return;
  }
  if (!decode_bin(dep, &row[3])) {
    const int b4 = decode_bin(dep, &row[3]);
    se->value1 = 7 + (b4 << 1 | decode_bin(dep, &row[3]));
    return;
  }
  se->value1 = 11 + decode_bin(dep, &row[3]);
}

void read_transform_size_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->luma_transform_size_8x8_flag) + (b != nullptr && b->luma_transform_size_8x8_flag);
  se->value1 = decode_bin(dep, &slice_of(currMB)->tex_ctx->transform_size_ctx[inc]);
}

namespace {

// condTerm of a luma bin of coded_block_pattern for the 8x8 block b8n of a
// neighbouring macroblock: 1 when it has no coded luma.
int cbp_luma_cond(const Macroblock *m, int b8n) {
  if (m == nullptr || m->mb_type == IPCM) return 0;
  if (m->skipped) return 1;
  return ((m->cbp >> b8n) & 1) == 0;
}

// The macroblock left of (kLeft) or above the 8x8 block at sample (x, y) that
// lies outside the current macroblock, and the 8x8 block there.
template <bool kMbaff, bool kLeft>
int cbp_edge_cond(Macroblock *mb, int x, int y) {
  if constexpr (kMbaff) {
    NeighbourPos p;
    locate_neighbour_mbaff(mb, kLeft ? x - 1 : x, kLeft ? y : y - 1, mb->p_Vid->mb_size[0], &p);
    if (!p.available) return 0;
    return cbp_luma_cond(&mb->slice->mb_data[p.mb_addr], 2 * (p.y >> 3) + (p.x >> 3));
  } else if constexpr (kLeft) {
    return cbp_luma_cond(mb->neighbour_a, (y >> 2) + 1);  // block 1 or 3 of A
  } else {
    return cbp_luma_cond(mb->neighbour_b, (x >> 3) + 2);  // block 2 or 3 of B
  }
}

}  // namespace

template <bool kMbaff>
void read_cbp_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  Slice *s = slice_of(currMB);
  TextureInfoContexts *tc = s->tex_ctx;
  // condTerms of the 8x8 blocks beside the macroblock: left of blocks 0 and
  // 2, above blocks 0 and 1. Inside it the neighbour is a block decoded before.
  int left[2], up[2];
  for (int k = 0; k < 2; ++k) {
    left[k] = cbp_edge_cond<kMbaff, true>(currMB, 0, 8 * k);
    up[k] = cbp_edge_cond<kMbaff, false>(currMB, 8 * k, 0);
  }
  ArithLocal e(dep);
  ContextModel *luma = tc->cbp_ctx[0];
  const int b0 = decode_bin_on(e, &luma[left[0] + 2 * up[0]]);
  const int b1 = decode_bin_on(e, &luma[(1 - b0) + 2 * up[1]]);
  const int b2 = decode_bin_on(e, &luma[left[1] + 2 * (1 - b0)]);
  const int b3 = decode_bin_on(e, &luma[(1 - b2) + 2 * (1 - b1)]);
  int cbp = b0 | b1 << 1 | b2 << 2 | b3 << 3;
  const int fmt = currMB->p_Vid->yuv_format;
  if (fmt == 1 || fmt == 2) {
    const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
    auto cond = [](const Macroblock *m, int bin) {
      if (m == nullptr) return 0;
      if (m->mb_type == IPCM) return 1;
      const int chroma = m->cbp >> 4;
      return static_cast<int>(bin == 0 ? chroma != 0 : chroma == 2);
    };
    if (decode_bin_on(e, &tc->cbp_ctx[1][cond(a, 0) + 2 * cond(b, 0)])) {
      const int two = decode_bin_on(e, &tc->cbp_ctx[2][cond(a, 1) + 2 * cond(b, 1)]);
      cbp += two ? 32 : 16;
    }
  }
  e.store(dep);
  se->value1 = cbp;
  if (cbp == 0) s->last_qp_delta = 0;
}

void read_mb_qp_delta_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  Slice *s = slice_of(currMB);
  ContextModel *ctx = s->mot_ctx->qp_delta_ctx;
  int k = 0;
  if (decode_bin(dep, &ctx[s->last_qp_delta != 0 ? 1 : 0])) {
    k = 1;
    if (decode_bin(dep, &ctx[2])) k = 2 + unary_tail(dep, &ctx[3], kMaxUnaryBins);
  }
  se->value1 = (k + 1) / 2 * ((k & 1) ? 1 : -1);
  s->last_qp_delta = se->value1;
}

void read_intra_pred_mode_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  ContextModel *ctx = slice_of(currMB)->tex_ctx->intra_pred_ctx;
  if (decode_bin(dep, &ctx[0])) {
    se->value1 = -1;
    return;
  }
  int v = decode_bin(dep, &ctx[1]);
  v |= decode_bin(dep, &ctx[1]) << 1;
  v |= decode_bin(dep, &ctx[1]) << 2;
  se->value1 = v;
}

void read_chroma_pred_mode_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  ContextModel *ctx = slice_of(currMB)->tex_ctx->chroma_pred_ctx;
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  auto cond = [](const Macroblock *m) { return m != nullptr && m->mb_type != IPCM && m->chroma_pred_mode != 0; };
  int v = 0;
  if (decode_bin(dep, &ctx[cond(a) + cond(b)])) {
    v = 1;
    if (decode_bin(dep, &ctx[3])) v += 1 + decode_bin(dep, &ctx[3]);
  }
  se->value1 = v;
}

template <bool kMbaff>
void read_ref_idx_value_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  Slice *s = slice_of(currMB);
  const int list = se->value2;
  const int *size = currMB->p_Vid->mb_size[0];
  PicMotionRecord **motion = current_motion(currMB);
  const bool b_slice = s->slice_type == B_SLICE;
  const int bx = currMB->sub_x >> 2, by = currMB->sub_y >> 2;
  const NeighbourBlock nb[2] = {neighbour_block<kMbaff, true>(currMB, bx, by, size),
                                neighbour_block<kMbaff, false>(currMB, bx, by, size)};
  int cond[2];
  for (int n = 0; n < 2; ++n) {
    const NeighbourBlock &p = nb[n];
    cond[n] = 0;
    const Macroblock *m = p.mb;
    if (m == nullptr) continue;
    const int b8 = 2 * (p.y >> 1) + (p.x >> 1);
    // Skipped, direct and intra partitions count as reference index 0. The
    // direct 8x8 blocks of a B_8x8 already hold their derived indices, which
    // may point in one direction only, so the block kind decides, not part_dir.
    if (m->mb_type == IPCM || (b_slice && m->mb_type == 0)) continue;
    if (b_slice && m->mb_type == P8x8 && m->sub_mode[b8] == 0) continue;
    const int ref = motion[p.pos_y][p.pos_x].ref_idx[list];
    const int threshold = (kMbaff && !currMB->mb_field && m->mb_field) ? 1 : 0;
    cond[n] = ref > threshold;
  }
  ContextModel *ctx = s->mot_ctx->ref_idx_ctx[0];
  int v = 0;
  if (decode_bin(dep, &ctx[cond[0] + 2 * cond[1]])) {
    v = 1;
    if (decode_bin(dep, &ctx[4])) v = 2 + unary_tail(dep, &ctx[5], kMaxUnaryBins);
  }
  se->value1 = v;
}

unsigned int read_exp_golomb_bypass(ArithDecoder *dep, int k) {
  unsigned int value = 0;
  // Past 2^31 the value is out of every range; stop counting.
  while (k < 31 && decode_bypass_bin(dep)) {
    value += 1u << k;
    ++k;
  }
  while (k-- > 0) value += static_cast<unsigned>(decode_bypass_bin(dep)) << k;
  return value;
}

template <bool kMbaff>
void read_mvd_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  Slice *s = slice_of(currMB);
  const int list = se->value2 & 1;
  const int comp = se->value2 >> 1;
  const int *size = currMB->p_Vid->mb_size[0];
  const int bx = currMB->sub_x >> 2, by = currMB->sub_y >> 2;
  const NeighbourBlock nb[2] = {neighbour_block<kMbaff, true>(currMB, bx, by, size),
                                neighbour_block<kMbaff, false>(currMB, bx, by, size)};
  int sum = 0;
  for (int n = 0; n < 2; ++n) {
    const Macroblock *m = nb[n].mb;
    if (m == nullptr) continue;
    // The left neighbour's block lies in its right column, the upper one's in its bottom row.
    int v = m == currMB ? s->abs_mvd[list][nb[n].y][nb[n].x][comp]
                        : (n == 0 ? m->mvd_right[list][nb[n].y][comp] : m->mvd_bottom[list][nb[n].x][comp]);
    // Vertical magnitudes of MBAFF neighbours count in the current macroblock's rows.
    if (kMbaff && comp == 1) {
      if (!currMB->mb_field && m->mb_field) v *= 2;
      else if (currMB->mb_field && !m->mb_field) v /= 2;
    }
    sum += v;
  }
  const int inc = sum < 3 ? 0 : (sum <= 32 ? 2 : 3);
  MotionInfoContexts *mc = s->mot_ctx;
  se->context = inc;
  if (!decode_bin(dep, &mc->mvd_ctx[0][5 * comp + inc])) {
    se->value1 = 0;
    return;
  }
  int k = 1;
  while (k < 9 && decode_bin(dep, &mc->mvd_ctx[1][5 * comp + (k < 4 ? k - 1 : 3)])) ++k;
  unsigned int mag = static_cast<unsigned>(k);
  if (k == 9) mag += read_exp_golomb_bypass(dep, 3);
  if (mag > 0x7FFFFFFFu) mag = 0x7FFFFFFFu;
  se->value1 = decode_bypass_bin(dep) ? -static_cast<int>(mag) : static_cast<int>(mag);
}

// ---- Residual elements -------------------------------------------------------------

namespace {

// Base type (0..9) of a residual block type: the 4:4:4 Cb and Cr types
// 10..15 and 16..21 repeat the luma types 0..5.
constexpr int base_of(int type) { return type >= 16 ? type - 16 : (type >= 10 ? type - 10 : type); }

// Calls f with the base type as a constant, so that each base type has its own
// instance of the readers below.
template <class F>
inline int with_base(int base, F f) {
  switch (base) {
    case LUMA_16DC: return f(std::integral_constant<int, LUMA_16DC>{});
    case LUMA_16AC: return f(std::integral_constant<int, LUMA_16AC>{});
    case LUMA_8x8: return f(std::integral_constant<int, LUMA_8x8>{});
    case LUMA_8x4: return f(std::integral_constant<int, LUMA_8x4>{});
    case LUMA_4x8: return f(std::integral_constant<int, LUMA_4x8>{});
    case LUMA_4x4: return f(std::integral_constant<int, LUMA_4x4>{});
    case CHROMA_DC: return f(std::integral_constant<int, CHROMA_DC>{});
    case CHROMA_AC: return f(std::integral_constant<int, CHROMA_AC>{});
    case CHROMA_DC_2x4: return f(std::integral_constant<int, CHROMA_DC_2x4>{});
    default: return f(std::integral_constant<int, CHROMA_DC_4x4>{});
  }
}

// Where the coded_block_flag of a block type lives in its plane's coded-block
// mask: DC blocks at one bit (chroma DC at 17 + component), 4x4-sized blocks at
// 1 + bx + 4 by (chroma AC from 19, Cr 16 bits on); and the bits that a coded
// block sets (an 8x8 block its four 4x4 blocks, 8x4 and 4x8 two).
enum class CbfLayout : uint8_t { kDc, kChromaDc, kLuma, kChromaAc, k8x8 };
struct CbfKind {
  uint8_t plane;
  CbfLayout layout;
  uint8_t first_bit;
  uint8_t set_mask;
};
constexpr CbfKind kLumaCbfKinds[6] = {{0, CbfLayout::kDc, 0, 1},    {0, CbfLayout::kLuma, 1, 1},
                                      {0, CbfLayout::k8x8, 1, 0x33}, {0, CbfLayout::kLuma, 1, 0x3},
                                      {0, CbfLayout::kLuma, 1, 0x11}, {0, CbfLayout::kLuma, 1, 1}};
constexpr std::array<CbfKind, NUM_BLOCK_TYPES> make_cbf_kinds() {
  std::array<CbfKind, NUM_BLOCK_TYPES> k{};
  for (int plane = 0; plane < 3; ++plane)
    for (int t = 0; t < 6; ++t) {
      CbfKind &c = k[static_cast<size_t>((plane == 0 ? 0 : 4 + 6 * plane) + t)];
      c = kLumaCbfKinds[t];
      c.plane = static_cast<uint8_t>(plane);
    }
  k[CHROMA_DC] = k[CHROMA_DC_2x4] = k[CHROMA_DC_4x4] = {0, CbfLayout::kChromaDc, 17, 1};
  k[CHROMA_AC] = {0, CbfLayout::kChromaAc, 19, 1};
  return k;
}
constexpr std::array<CbfKind, NUM_BLOCK_TYPES> kCbfKinds = make_cbf_kinds();

// The block's bit in the mask for 4x4 position (bx, by).
inline int cbf_bit(const CbfKind &k, int bx, int by, int comp) {
  switch (k.layout) {
    case CbfLayout::kDc: return k.first_bit;
    case CbfLayout::kChromaDc: return k.first_bit + comp;
    case CbfLayout::kChromaAc: return k.first_bit + 16 * comp + bx + 4 * by;
    default: return k.first_bit + bx + 4 * by;
  }
}

bool is_dc(const CbfKind &k) { return k.layout == CbfLayout::kDc || k.layout == CbfLayout::kChromaDc; }

// 4:4:4 with joint planes: 8x8 blocks carry their own flag (else it is inferred
// as 1) and keep their flags in masks of their own.
bool joint_444(const Macroblock *mb) {
  return mb->slice->active_sps->chroma_format_idc == 3 && !mb->p_Vid->separate_colour_plane_flag;
}

// What every coded_block_flag of one block type in one macroblock reads,
// gathered once for the blocks of the type: the flag's context row, whether
// the flag is coded at all (an 8x8 block's is inferred outside joint 4:4:4),
// whether the 8x8 masks keep it, and outside MBAFF frames the edge masks of
// neighbours A and B that prepare_cabac_residual set.
struct FlagSite {
  CbfKind k;
  ContextModel *ctx;
  bool coded_flag, keep_8x8, mbaff;
  uint64_t a, b;
  int chroma_up_shift;
};

[[gnu::always_inline]] inline FlagSite flag_site(const Macroblock *mb, int type) {
  const Slice *s = mb->slice;
  FlagSite f;
  f.k = kCbfKinds[static_cast<size_t>(type)];
  f.ctx = s->tex_ctx->coded_block_ctx[kBlockTypes[type].cbf_row];
  const bool is8x8 = f.k.layout == CbfLayout::k8x8;
  f.coded_flag = !is8x8 || joint_444(mb);
  f.keep_8x8 = is8x8 && s->active_sps->chroma_format_idc == 3;
  f.mbaff = s->cbf_by_locator;
  f.a = is8x8 ? s->cbf_left_8x8[f.k.plane] : s->cbf_left[f.k.plane];
  f.b = is8x8 ? s->cbf_up_8x8[f.k.plane] : s->cbf_up[f.k.plane];
  f.chroma_up_shift = s->cbf_chroma_up_shift;
  return f;
}

// ctxIdxInc outside MBAFF frames: the left block lies in the current macroblock
// or in A at the same row, the upper one in the current macroblock or in B at
// the same column, so both flags are bits of the current masks or of the edge
// masks. kLayout is the site's layout, a constant of the block reader.
template <CbfLayout kLayout>
inline int cbf_increment_frame(const Macroblock *mb, const FlagSite &f, int bx, int by, int bit) {
  if constexpr (kLayout == CbfLayout::kDc || kLayout == CbfLayout::kChromaDc) {
    return static_cast<int>(((f.a >> bit) & 1) + 2 * ((f.b >> bit) & 1));
  } else {
    const uint64_t own = kLayout == CbfLayout::k8x8 ? mb->cbp_bits_8x8[f.k.plane] : mb->cbp_bits[f.k.plane];
    // A's right column: 3 blocks right in luma, 1 in chroma; B's bottom row.
    constexpr bool kChroma = kLayout == CbfLayout::kChromaAc;
    const uint64_t left = bx ? own >> (bit - 1) : f.a >> (bit + (kChroma ? 1 : 3));
    const uint64_t up = by ? own >> (bit - 4) : f.b >> (bit + (kChroma ? f.chroma_up_shift : 12));
    return static_cast<int>((left & 1) + 2 * (up & 1));
  }
}

// ctxIdxInc in MBAFF frames beside a left pair of the other field mode: the
// neighbouring blocks by the pair locator.
int cbf_increment_mbaff(Macroblock *mb, const CbfKind &k, int bx, int by, int bit) {
  const Slice *s = mb->slice;
  const bool dc = is_dc(k);
  const bool is8x8 = k.layout == CbfLayout::k8x8;
  const int *size = k.layout == CbfLayout::kChromaAc ? mb->p_Vid->mb_size[1] : mb->p_Vid->mb_size[0];
  const int unavailable_value = mb->intra ? 1 : 0;
  const bool dp_constrained = s->dp_mode != 0 && s->active_pps->constrained_intra_pred_flag && mb->intra;
  const NeighbourBlock nb[2] = {
      dc ? NeighbourBlock{mb->neighbour_a, 0, 0, 0, 0} : neighbour_block<true, true>(mb, bx, by, size),
      dc ? NeighbourBlock{mb->neighbour_b, 0, 0, 0, 0} : neighbour_block<true, false>(mb, bx, by, size)};
  int cond[2];
  for (int n = 0; n < 2; ++n) {
    const Macroblock *m = nb[n].mb;
    const int nb_bit = dc ? bit : cbf_bit(k, nb[n].x, nb[n].y, mb->chroma_comp);
    if (m == nullptr) cond[n] = unavailable_value;
    else if (m->mb_type == IPCM) cond[n] = 1;
    else if (dp_constrained && !m->intra) cond[n] = 0;
    else cond[n] = static_cast<int>(((is8x8 ? m->cbp_bits_8x8[k.plane] : m->cbp_bits[k.plane]) >> nb_bit) & 1);
  }
  return cond[0] + 2 * cond[1];
}

// coded_block_flag of the block at 4x4 position (bx, by) of site f on engine
// e; a coded block is marked in the masks that later flags read. kLayout is
// f.k.layout.
template <CbfLayout kLayout, class Engine>
[[gnu::always_inline]] inline int decode_coded_block_flag(Engine &e, Macroblock *mb, const FlagSite &f, int bx, int by) {
  CbfKind k = f.k;
  k.layout = kLayout;
  const int bit = cbf_bit(k, bx, by, mb->chroma_comp);
  int coded = 1;
  if (f.coded_flag) {
    const int inc = f.mbaff ? cbf_increment_mbaff(mb, k, bx, by, bit) : cbf_increment_frame<kLayout>(mb, f, bx, by, bit);
    coded = decode_bin_on(e, &f.ctx[inc]);
  }
  if (coded) {
    const uint64_t bits = uint64_t{k.set_mask} << bit;
    mb->cbp_bits[k.plane] |= bits;
    if (kLayout == CbfLayout::k8x8 && f.keep_8x8) mb->cbp_bits_8x8[k.plane] |= bits;
  }
  return coded;
}

// The layout of a block type's flags by its base type.
template <int kBase>
inline constexpr CbfLayout kBaseLayout = kCbfKinds[kBase].layout;

}  // namespace

void prepare_cabac_residual(Macroblock *mb) {
  Slice *s = mb->slice;
  const VideoState *p_Vid = mb->p_Vid;
  s->residual_field = (s->structure != FRAME || mb->mb_field) ? 1 : 0;
  s->residual_level_limit = coeff_level_limit(p_Vid->bitdepth_luma, p_Vid->bitdepth_chroma);
  // The edge masks serve the frame form of the flag's context. In MBAFF
  // frames it holds too but beside a left pair of the other field mode: the
  // upper block of a block in row 0 lies in the last row of B (the macroblock
  // above by the pair rules), and a left pair of the macroblock's own mode
  // holds the left block in A's last column at the same row. Beside a pair
  // of the other mode the pair locator finds each block.
  s->cbf_by_locator = s->mb_aff_frame_flag && mb->avail_a &&
                      (s->mb_data[mb->addr_a].mb_field != 0) != (mb->mb_field != 0);
  if (s->cbf_by_locator) return;
  const uint64_t unavailable = mb->intra ? ~uint64_t{0} : 0;
  const bool constrained = s->dp_mode != 0 && s->active_pps->constrained_intra_pred_flag && mb->intra;
  const int planes = mb->p_Vid->yuv_format == 3 ? 3 : 1;
  auto edge = [&](const Macroblock *m, uint64_t *bits, uint64_t *bits_8x8) {
    // An unavailable neighbour counts as the current macroblock's kind says, an
    // I_PCM one as coded, an inter one as uncoded to a constrained intra block.
    const bool fixed = m == nullptr || m->mb_type == IPCM || (constrained && !m->intra);
    const uint64_t as = m == nullptr ? unavailable : (m->mb_type == IPCM ? ~uint64_t{0} : 0);
    for (int p = 0; p < planes; ++p) {
      bits[p] = fixed ? as : m->cbp_bits[p];
      bits_8x8[p] = fixed ? as : m->cbp_bits_8x8[p];
    }
  };
  edge(mb->neighbour_a, s->cbf_left, s->cbf_left_8x8);
  edge(mb->neighbour_b, s->cbf_up, s->cbf_up_8x8);
  s->cbf_chroma_up_shift = 4 * ((mb->p_Vid->mb_size[1][1] >> 2) - 1);
}

void read_coded_block_flag(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const FlagSite f = flag_site(currMB, se->context);
  const int bx = currMB->sub_x >> 2, by = currMB->sub_y >> 2;
  se->value1 = with_base(base_of(se->context), [&](auto base) {
    return decode_coded_block_flag<kBaseLayout<decltype(base)::value>>(*dep, currMB, f, bx, by);
  });
}

void install_cabac_neighbour_readers(Slice *currSlice) {
  if (currSlice->mb_aff_frame_flag) {
    currSlice->read_cbp_cabac = read_cbp_cabac<true>;
    currSlice->read_mvd_cabac = read_mvd_cabac<true>;
    currSlice->read_ref_idx_cabac = read_ref_idx_value_cabac<true>;
  } else {
    currSlice->read_cbp_cabac = read_cbp_cabac<false>;
    currSlice->read_mvd_cabac = read_mvd_cabac<false>;
    currSlice->read_ref_idx_cabac = read_ref_idx_value_cabac<false>;
  }
}

template void read_cbp_cabac<false>(Macroblock *, SyntaxElement *, ArithDecoder *);
template void read_cbp_cabac<true>(Macroblock *, SyntaxElement *, ArithDecoder *);
template void read_mvd_cabac<false>(Macroblock *, SyntaxElement *, ArithDecoder *);
template void read_mvd_cabac<true>(Macroblock *, SyntaxElement *, ArithDecoder *);
template void read_ref_idx_value_cabac<false>(Macroblock *, SyntaxElement *, ArithDecoder *);
template void read_ref_idx_value_cabac<true>(Macroblock *, SyntaxElement *, ArithDecoder *);

namespace {

// How the context increments of significant_coeff_flag and
// last_significant_coeff_flag follow the coefficient index: the index itself
// (4x4 and 2x4 blocks, and 4:2:0 chroma DC, whose three flags take 0, 1, 2),
// half of it up to 2 (4:2:2 chroma DC) or the 8x8 tables of the scan.
enum class MapKind { kIndex, kHalfIndex, k8x8Frame, k8x8Field };

template <MapKind kKind>
constexpr int sig_increment(int i) {
  if constexpr (kKind == MapKind::kIndex) return i;
  else if constexpr (kKind == MapKind::kHalfIndex) return i / 2 < 2 ? i / 2 : 2;
  else if constexpr (kKind == MapKind::k8x8Frame) return kSig8x8Frame[i];
  else return kSig8x8Field[i];
}
template <MapKind kKind>
constexpr int last_increment(int i) {
  if constexpr (kKind == MapKind::k8x8Frame || kKind == MapKind::k8x8Field) return kLast8x8[i];
  else return sig_increment<kKind>(i);
}

// The contexts and limits of one block category.
struct BlockContexts {
  ContextModel *sig;    // significance row, from the block's first coefficient
  ContextModel *first;  // first bin of coeff_abs_level_minus1
  ContextModel *rest;   // its further bins
};

// Significance map and levels of one coded block of kN coefficients on the
// engine e, one instance per kind of map and block size; kMaxRest is the
// highest increment of the further level bins. dep takes the engine for the
// Exp-Golomb escape of the levels.
template <MapKind kKind, int kN, int kMaxRest>
[[gnu::always_inline]] inline int read_block_as(ArithLocal &e, ArithDecoder *dep, const BlockContexts &bc, const CoeffDest &to, int max_level) {
  // The texture contexts are one flat run of records (their initialisation
  // fills them so) and the last rows lie a fixed distance after the
  // significance rows, so the loop keeps one row pointer.
  constexpr ptrdiff_t kLastRows = offsetof(TextureInfoContexts, last_significant_ctx) / sizeof(ContextModel) -
                                  offsetof(TextureInfoContexts, significant_ctx) / sizeof(ContextModel);
  ContextModel *sig = bc.sig;
  uint8_t pos[64];
  int count = 0;
  int i = 0;
  for (; i < kN - 1; ++i) {
    if (decode_bin_on(e, &sig[sig_increment<kKind>(i)])) {
      pos[count++] = static_cast<uint8_t>(i);
      if (decode_bin_on(e, &sig[kLastRows + last_increment<kKind>(i)])) break;
    }
  }
  if (i == kN - 1) pos[count++] = static_cast<uint8_t>(kN - 1);

  // A local copy of the destination: the level stores cannot change it.
  const CoeffDest dest = to;
  // c1: context of the first bin (0 after a level above 1, else 1 + levels
  // of 1 so far, at most 4); c2: levels above 1 so far.
  static constexpr uint8_t kNextC1[5] = {0, 2, 3, 4, 4};  // after a level of 1
  int c1 = 1, c2 = 0;
  for (int k = count - 1; k >= 0; --k) {
    int level = 1;
    if (!decode_bin_on(e, &bc.first[c1])) {
      c1 = kNextC1[c1];
    } else {
      ContextModel *ctx = &bc.rest[c2 < kMaxRest ? c2 : kMaxRest];
      int j = 1;
      while (j < 14 && decode_bin_on(e, ctx)) ++j;
      unsigned int mag = static_cast<unsigned>(j);
      if (j == 14) {
        e.store(dep);
        mag += read_exp_golomb_bypass(dep, 0);
        e = ArithLocal(dep);
      }
      if (mag >= static_cast<unsigned>(max_level)) {
        error_exitf(500, "residual: coefficient level %u is out of range", mag + 1);
      }
      level = static_cast<int>(mag) + 1;
      c1 = 0;
      ++c2;
    }
    const int negative = decode_bypass_bin_on(e);
    put_level(dest, pos[k], (level ^ -negative) + negative);
  }
  return count;
}

// The contexts of blocks of `type`, whose base type is kBase.
template <int kBase>
BlockContexts block_contexts(TextureInfoContexts *tc, int type, int field) {
  const BlockTypeInfo &info = kBlockTypes[type];
  return BlockContexts{tc->significant_ctx[field][info.map_row] + kBlockTypes[kBase].ac,
                       tc->abs_level_first_ctx[info.level_row], tc->abs_level_rest_ctx[info.level_row]};
}

// The significance map and levels of one coded block whose base type is kBase
// on a local copy e of the engine (the coefficient and context stores cannot
// alias it, so it stays in registers), the map kind, block size and level
// contexts' limit being the base type's constants.
template <int kBase>
[[gnu::always_inline]] inline int read_one_block(ArithLocal &e, ArithDecoder *dep, const BlockContexts &bc, int field,
                                                 const CoeffDest &dest, int max_level) {
  constexpr BlockTypeInfo kInfo = kBlockTypes[kBase];
  constexpr int kMaxRest = kBase == CHROMA_DC || kBase == CHROMA_DC_2x4 || kBase == CHROMA_DC_4x4 ? 3 : 4;
  if constexpr (kBase == LUMA_8x8)
    return field ? read_block_as<MapKind::k8x8Field, 64, kMaxRest>(e, dep, bc, dest, max_level)
                 : read_block_as<MapKind::k8x8Frame, 64, kMaxRest>(e, dep, bc, dest, max_level);
  else if constexpr (kBase == CHROMA_DC_2x4)
    return read_block_as<MapKind::kHalfIndex, 8, kMaxRest>(e, dep, bc, dest, max_level);
  else
    return read_block_as<MapKind::kIndex, kInfo.num_coeff, kMaxRest>(e, dep, bc, dest, max_level);
}

// One block of `type`: its coded_block_flag where mb is given (at mb's sub_x,
// sub_y), then its map and levels.
template <int kBase>
int read_block_on(ArithDecoder *dep, Macroblock *mb, TextureInfoContexts *tc, int type, int field,
                  const CoeffDest &dest, int max_level) {
  ArithLocal e(dep);
  int n = 0;
  if (mb == nullptr ||
      decode_coded_block_flag<kBaseLayout<kBase>>(e, mb, flag_site(mb, type), mb->sub_x >> 2, mb->sub_y >> 2))
    n = read_one_block<kBase>(e, dep, block_contexts<kBase>(tc, type, field), field, dest, max_level);
  e.store(dep);
  return n;
}

// The blocks of the 8x8 quadrants (chroma: 8x8 rows) that `quadrants` marks,
// in decoding order, on one local copy of the engine: 4x4 blocks (four a
// quadrant, two a row in chroma) or 8x8 blocks, each at its place of rows.
// What the blocks share (flag site, contexts) is gathered once. Returns the
// blocks with levels as bits 4 by + bx (chroma 2 by + bx), an 8x8 block's as
// its four 4x4 blocks.
template <int kBase>
uint64_t read_blocks_on(ArithDecoder *dep, Macroblock *mb, int type, int quadrants, CoeffDest dest, int **rows) {
  constexpr CbfLayout kLayout = kBaseLayout<kBase>;
  const Slice *s = mb->slice;
  const int field = s->residual_field, max_level = s->residual_level_limit;
  const FlagSite site = flag_site(mb, type);
  const BlockContexts bc = block_contexts<kBase>(s->tex_ctx, type, field);
  ArithLocal e(dep);
  uint64_t coded = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!((quadrants >> b8) & 1)) continue;
    if constexpr (kBase == LUMA_8x8) {
      const int bx = 2 * (b8 & 1), by = 2 * (b8 >> 1);
      dest.block = &rows[4 * by][4 * bx];
      if (decode_coded_block_flag<kLayout>(e, mb, site, bx, by) &&
          read_one_block<kBase>(e, dep, bc, field, dest, max_level))
        coded |= 0x33ull << (4 * by + bx);
    } else {
      for (int b4 = 0; b4 < 4; ++b4) {
        const bool chroma = kBase == CHROMA_AC;
        const int bx = chroma ? b4 & 1 : 2 * (b8 & 1) + (b4 & 1);
        const int by = chroma ? 2 * b8 + (b4 >> 1) : 2 * (b8 >> 1) + (b4 >> 1);
        dest.block = &rows[4 * by][4 * bx];
        if (decode_coded_block_flag<kLayout>(e, mb, site, bx, by) &&
            read_one_block<kBase>(e, dep, bc, field, dest, max_level))
          coded |= 1ull << ((chroma ? 2 : 4) * by + bx);
      }
    }
  }
  e.store(dep);
  return coded;
}

// The chroma DC blocks of both components (Cb, then Cr) on one local copy of
// the engine, the flag site and contexts gathered once: each block's levels by
// coefficient index into dc[component].
template <int kBase>
void read_chroma_dc_on(ArithDecoder *dep, Macroblock *mb, int (*dc)[8]) {
  const Slice *s = mb->slice;
  const int field = s->residual_field, max_level = s->residual_level_limit;
  const FlagSite site = flag_site(mb, kBase);
  const BlockContexts bc = block_contexts<kBase>(s->tex_ctx, kBase, field);
  ArithLocal e(dep);
  for (int uv = 0; uv < 2; ++uv) {
    mb->chroma_comp = static_cast<uint8_t>(uv);
    if (decode_coded_block_flag<CbfLayout::kChromaDc>(e, mb, site, 0, 0))
      read_one_block<kBase>(e, dep, bc, field, CoeffDest{dc[uv], kPlacesInOrder.data(), nullptr, 0, 0, 0}, max_level);
  }
  e.store(dep);
}

}  // namespace

void read_chroma_dc_cabac(Macroblock *currMB, ArithDecoder *dep, bool is422, int (*dc)[8]) {
  if (is422) read_chroma_dc_on<CHROMA_DC_2x4>(dep, currMB, dc);
  else read_chroma_dc_on<CHROMA_DC>(dep, currMB, dc);
}

// Significance map and levels of one coded block (H.264 7.3.5.3.3) in one
// pass: the map gathers the significant coefficient indices, and the levels,
// read from the last one back, go straight to their places through dest.
int read_block_coefficients_cabac(ArithDecoder *dep, TextureInfoContexts *tc, int type, int field, const CoeffDest &dest,
                                  int max_level) {
  return with_base(base_of(type), [&](auto base) {
    return read_block_on<decltype(base)::value>(dep, nullptr, tc, type, field, dest, max_level);
  });
}

int read_residual_block_cabac(Macroblock *currMB, ArithDecoder *dep, int type, const CoeffDest &dest) {
  const Slice *s = currMB->slice;
  return with_base(base_of(type), [&](auto base) {
    return read_block_on<decltype(base)::value>(dep, currMB, s->tex_ctx, type, s->residual_field, dest,
                                                s->residual_level_limit);
  });
}

uint64_t read_residual_blocks_cabac(Macroblock *currMB, ArithDecoder *dep, int type, int quadrants,
                                    const CoeffDest &dest, int **rows) {
  switch (base_of(type)) {
    case LUMA_8x8: return read_blocks_on<LUMA_8x8>(dep, currMB, type, quadrants, dest, rows);
    case LUMA_16AC: return read_blocks_on<LUMA_16AC>(dep, currMB, type, quadrants, dest, rows);
    case CHROMA_AC: return read_blocks_on<CHROMA_AC>(dep, currMB, type, quadrants, dest, rows);
    default: return read_blocks_on<LUMA_4x4>(dep, currMB, type, quadrants, dest, rows);
  }
}

// ---- 3D-extension elements ----------------------------------------------------------

int both_neighbours_flagged(Macroblock *currMB) {
  currMB->skipped = 0;
  currMB->vsskip_flag = 0;
  currMB->direct_type_flag = 0;
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  return a != nullptr && b != nullptr && a->vsskip_flag == 1 && b->vsskip_flag == 1;
}

void read_mb_vsskip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->vsskip_flag == 0) + (b != nullptr && b->vsskip_flag == 0);
  const int bin = decode_bin(dep, &slice_of(currMB)->mot_ctx->mb_3dv_flag_ctx[1][inc]);
  se->value1 = bin ? 0 : 1;
  if (bin) slice_of(currMB)->last_qp_delta = 0;
}

void read_mb_vsskip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->vsskip_flag == 0) + (b != nullptr && b->vsskip_flag == 0);
  const int bin = decode_bin(dep, &slice_of(currMB)->mot_ctx->mb_3dv_flag_ctx[2][7 + inc]);
  se->value1 = se->value2 = bin ? 0 : 1;
  if (bin) slice_of(currMB)->last_qp_delta = 0;
}

void read_mb_direct_type_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  auto cond = [](const Macroblock *m) { return m != nullptr && (m->vsskip_flag || m->direct_type_flag); };
  // A direct macroblock is coded (its own mb_qp_delta may follow), so the
  // previous macroblock's QP delta keeps choosing that element's context.
  se->value1 = decode_bin(dep, &slice_of(currMB)->mot_ctx->mb_3dv_flag_ctx[2][4 + cond(a) + cond(b)]);
}

void read_inside_view_mvp_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  auto cond = [](const Macroblock *m) { return m == nullptr || m->inside_view_mvp_flag != 1; };
  const int row = slice_of(currMB)->slice_type == B_SLICE ? 1 : 0;
  se->value1 = se->value2 = decode_bin(dep, &slice_of(currMB)->mot_ctx->inside_view_mvp_ctx[row][cond(a) + cond(b)]);
  currMB->inside_view_mvp_flag = se->value1;
}

void read_mb_disp_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->disp_flag == 0) + (b != nullptr && b->disp_flag == 0);
  const int t = slice_of(currMB)->slice_type;
  const int row = t == B_SLICE ? 1 : (t == I_SLICE || t == SI_SLICE ? 2 : 0);
  const int bin = decode_bin(dep, &slice_of(currMB)->mot_ctx->disp_flag_ctx[row][inc]);
  se->value1 = bin ? 0 : 1;
  if (bin) slice_of(currMB)->last_qp_delta = 0;
}

void read_alc_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->ALC_flag == 1) + (b != nullptr && b->ALC_flag == 1);
  se->value1 = decode_bin(dep, &slice_of(currMB)->mot_ctx->alc_flag_ctx[inc]);
}

void read_alc_skip_flag_cabac(Macroblock *currMB, SyntaxElement *se, ArithDecoder *dep) {
  const Macroblock *a = currMB->neighbour_a, *b = currMB->neighbour_b;
  const int inc = (a != nullptr && a->ALC_flag == 1) + (b != nullptr && b->ALC_flag == 1);
  se->value1 = decode_bin(dep, &slice_of(currMB)->mot_ctx->alc_skip_flag_ctx[inc]);
}

namespace {

int read_table_flag(Slice *s, ArithDecoder *dep) { return decode_bin(dep, &s->tex_ctx->mb_table_ctx[0]); }

int read_table_value(Slice *s, ArithDecoder *dep) {
  ContextModel *ctx = s->tex_ctx->mb_table_ctx;
  int j = 0;
  if (decode_bin(dep, &ctx[1])) j = 1 + unary_tail(dep, &ctx[2], kMaxUnaryBins);
  return (j % 2) ? (j + 1) / 2 : -(j / 2);
}

// Flag and n values of one block at offset `at` of the edge-offset area.
void read_table_block(Slice *s, DataPartition *dP, int at, int n) {
  ArithDecoder *dep = dP->de_cabac;
  s->dc_edge_offsets[at] = static_cast<int8_t>(read_table_flag(s, dep));
  for (int i = 0; i < n; ++i) {
    const int v = read_table_value(s, dep);
    s->dc_edge_offsets[at + 1 + i] = static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
  }
}

bool both_available(Macroblock *mb, int x, int y, bool intra_test) {
  const int *size = mb->p_Vid->mb_size[0];
  NeighbourPos up, left;
  locate_neighbour(mb, x, y - 1, size, &up);
  locate_neighbour(mb, x - 1, y, size, &left);
  if (intra_test && mb->slice->active_pps->constrained_intra_pred_flag) {
    if (up.available && !mb->slice->mb_data[up.mb_addr].intra) up.available = 0;
    if (left.available && !mb->slice->mb_data[left.mb_addr].intra) left.available = 0;
  }
  return up.available && left.available;
}

}  // namespace

void read_mb_table_16x16_cabac(Macroblock *currMB, DataPartition *dP) {
  const bool both = both_available(currMB, 0, 0, true);
  currMB->dc_edge_flags[20] = both;
  if (currMB->intra16_mode == 2 && both) read_table_block(currMB->slice, dP, 0, 16);
}

void read_mb_table_8x8_cabac(Macroblock *currMB, DataPartition *dP) {
  Slice *s = currMB->slice;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
    const bool both = both_available(currMB, x, y, false);
    currMB->dc_edge_flags[16 + b8] = both;
    const int mode = s->ipredmode[currMB->blk_row + (y >> 2)][currMB->blk_col + (x >> 2)];
    if (mode == 2 && both) read_table_block(s, dP, 17 + 9 * b8, 8);
  }
}

void read_mb_table_4x4_cabac(Macroblock *currMB, DataPartition *dP) {
  Slice *s = currMB->slice;
  for (int k = 0; k < 16; ++k) {
    const int b8 = k >> 2, b4 = k & 3;
    const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
    const bool both = both_available(currMB, x, y, false);
    currMB->dc_edge_flags[k] = both;
    const int mode = s->ipredmode[currMB->blk_row + (y >> 2)][currMB->blk_col + (x >> 2)];
    if (mode == 2 && both) read_table_block(s, dP, 53 + 5 * k, 4);
  }
}

// ---- MBAFF field look-ahead -----------------------------------------------------------

namespace {

int look_ahead_field_flag(Macroblock *top, bool b_slice) {
  Slice *s = top->slice;
  DataPartition *dP = &s->partArr[assignSE2partition[s->dp_mode][SE_MBTYPE]];
  ArithDecoder *dep = dP->de_cabac;
  const int saved_nr = s->current_mb_nr;
  Macroblock *bottom = &s->mb_data[saved_nr + 1];
  // The bottom macroblock takes the slice's number for the neighbour tests
  // of its flags only: it is not decoded yet, and were the top one to fail,
  // concealment must not take it for decoded (its record still holds an
  // earlier picture's position). On every way out, a read error too, the
  // top macroblock is the current one again and the bottom one keeps its
  // number.
  struct Restore {
    Slice *s;
    Macroblock *bottom;
    int nr;
    uint32_t number;
    ~Restore() {
      s->current_mb_nr = nr;
      bottom->slice_number = number;
    }
  } restore{s, bottom, saved_nr, bottom->slice_number};
  s->current_mb_nr = saved_nr + 1;
  bottom->slice = s;
  bottom->p_Vid = top->p_Vid;
  bottom->mb_addr = saved_nr + 1;
  bottom->slice_number = top->slice_number;
  bottom->mb_field = top->mb_field;
  bottom->field_list_offset = top->field_list_offset;
  bottom->deblock_mode = 0;
  check_neighbour_availability(bottom);
  cabac_neighbour_availability(bottom);
  const ArithDecoder saved_engine = *dep;
  const int32_t saved_pos = *dep->position;
  MotionInfoContexts *mc = s->mot_ctx;
  ContextModel saved_type[3][11];
  ContextModel saved_field[4];
  std::memcpy(saved_type, mc->mb_type_ctx, sizeof(saved_type));
  std::memcpy(saved_field, mc->field_flag_ctx, sizeof(saved_field));
  const int saved_last = s->last_qp_delta;
  s->last_qp_delta = 0;
  SyntaxElement se{};
  if (b_slice) read_mb_skip_flag_b_cabac(bottom, &se, dep);
  else read_mb_skip_flag_p_cabac(bottom, &se, dep);
  const int bottom_skipped = se.value1 == 0;
  if (!bottom_skipped) {
    read_mb_field_flag_cabac(bottom, &se, dep);
    top->mb_field = se.value1;
  }
  *dep = saved_engine;
  *dep->position = saved_pos;
  std::memcpy(mc->mb_type_ctx, saved_type, sizeof(saved_type));
  std::memcpy(mc->field_flag_ctx, saved_field, sizeof(saved_field));
  s->last_qp_delta = saved_last;
  return bottom_skipped;
}

}  // namespace

int look_ahead_field_flag_p_cabac(Macroblock *currMB) { return look_ahead_field_flag(currMB, false); }
int look_ahead_field_flag_b_cabac(Macroblock *currMB) { return look_ahead_field_flag(currMB, true); }

}  // namespace quill::play
