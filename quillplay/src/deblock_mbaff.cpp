// Deblocking routines of MBAFF frames (H.264 8.7 with MbaffFrameFlag 1).
// Internal edges are those of frames; the macroblock edges find MbP and its
// samples through the MBAFF neighbour derivation, which while deblock_mode is
// set treats every macroblock as available and, in mode 2, resolves row 0 of
// a frame macroblock to the last row of the upper pair's bottom macroblock.
// Field macroblocks still occupy 16 consecutive rows here: the pairs are put
// into frame row order after deblocking.
#include <algorithm>
#include <cstring>

#include "deblock_filter.h"
#include "deblock_mb.h"
#include "dpb_buffer.h"
#include "decoder_records.h"
#include "mb_layer.h"

namespace quill::play {

namespace {

constexpr int kExtraEdge = 4;  // edge index of the extra top edge

Macroblock *neighbour_mb(const Macroblock *q, const NeighbourPos &n) { return &q->slice->mb_data[n.mb_addr]; }

bool coded(const Macroblock *mb, int blk) { return (mb->cbp_blk[0] >> blk) & 1; }

// Strength index of chroma line i along an edge of `lines` chroma samples.
int chroma_strength_index(int i, int lines, const Macroblock *q, const Macroblock *p) {
  if (lines == 16) return i;
  return (q->mb_field && !p->mb_field) ? 2 * i : ((i >> 1) << 2) + (i & 1);
}

// Whether line y's p sample n lies in the row of the current macroblock's
// line y, left of it, in the macroblock of line 0 (*addr, set at line 0).
bool in_rows(const NeighbourPos &n, int y, int x0, int y0, int *addr) {
  if (y == 0) *addr = n.mb_addr;
  return n.mb_addr == *addr && n.pos_y == y0 + y && n.pos_x == x0 - 1;
}

// The strength of line y of the left macroblock edge, whose p samples n gives.
int left_line_strength(const Macroblock *q, const NeighbourPos &n, int y, int mvlimit, PicMotionRecord **motion) {
  const Macroblock *p = neighbour_mb(q, n);
  if (sp_or_si(q) || sp_or_si(p) || is_intra_mb(q) || is_intra_mb(p)) return 4;  // vertical edges keep 4 in any mode
  if (coded(q, 4 * (y >> 2)) || coded(p, 4 * (n.y >> 2) + (n.x >> 2))) return 2;
  if (p->mb_field != q->mb_field) return 1;
  return motion_strength(motion[q->blk_row + (y >> 2)][q->blk_col], motion[n.pos_y >> 2][n.pos_x >> 2], mvlimit);
}

// The left macroblock edge, line by line: each line has its own MbP. Sets
// st->left_in_rows[0] and st->left_mb.
void left_strengths(MbStrengths *st, Macroblock *q, int mvlimit, StorablePicture *pic) {
  PicMotionRecord **motion = pic->mv_info;
  uint8_t *s = st->bs[0][0];
  bool uniform = true;
  NeighbourPos column[16];
  locate_left_column_mbaff(q, q->p_Vid->mb_size[0], 16, column);
  // A line's strength follows from its 4x4 block and that of its p samples:
  // one of the left pair's eight block rows (whose row in the picture picks
  // the macroblock too; the column is the pair's last) by one of q's four.
  // Each such pair of blocks is worked out once.
  const int pair_rows = 4 * (q->mb_row - (q->mb_addr & 1));  // the pairs' first 4x4 block row
  uint8_t memo[32];
  std::memset(memo, 0xff, sizeof memo);
  for (int y = 0; y < 16; ++y) {
    const NeighbourPos &n = column[y];
    uniform = in_rows(n, y, q->luma_x, q->luma_y, &st->left_mb) && uniform;
    const int key = 4 * ((n.pos_y >> 2) - pair_rows) + (y >> 2);
    if (static_cast<unsigned>(key) >= sizeof memo) {
      s[y] = uint8_t(left_line_strength(q, n, y, mvlimit, motion));  // not met: the pairs share their rows
      continue;
    }
    if (memo[key] == 0xff) memo[key] = uint8_t(left_line_strength(q, n, y, mvlimit, motion));
    s[y] = memo[key];
  }
  q->mixed_mode_edge_flag = neighbour_mb(q, column[15])->mb_field != q->mb_field;
  st->left_in_rows[0] = uniform;
}

// Upper neighbour of the top edge (edge 0, deblock_mode 1) or the extra edge (deblock_mode 2).
NeighbourPos upper_neighbour(Macroblock *q, int edge, const int size[2]) {
  NeighbourPos n{};
  locate_neighbour_mbaff(q, 0, edge == kExtraEdge ? 0 : -1, size, &n);
  return n;
}

// The top macroblock edge (edge 0) or the extra one (kExtraEdge).
void top_strengths(uint8_t s[16], Macroblock *q, int edge, int mvlimit, StorablePicture *pic) {
  const NeighbourPos n = upper_neighbour(q, edge, q->p_Vid->mb_size[0]);
  const Macroblock *p = neighbour_mb(q, n);
  const bool mixed = p->mb_field != q->mb_field;
  if (edge == 0) q->mixed_mode_edge_flag = mixed;
  if (sp_or_si(q) || sp_or_si(p) || is_intra_mb(q) || is_intra_mb(p)) {
    // 4 only between two frame macroblocks; 3 when a field macroblock takes part.
    std::memset(s, (!p->mb_field && !q->mb_field) ? 4 : 3, 16);
    return;
  }
  PicMotionRecord **motion = pic->mv_info;
  for (int i = 0; i < 4; ++i) {
    int bs;
    if (coded(q, i) || coded(p, 4 * (n.y >> 2) + i)) bs = 2;
    else if (mixed) bs = 1;
    else
      bs = motion_strength(motion[q->blk_row][q->blk_col + i], motion[n.pos_y >> 2][(n.pos_x >> 2) + i],
                           mvlimit);
    std::memset(s + 4 * i, bs, 4);
  }
}

int plane_qp(const Macroblock *mb, int pl) { return pl == 0 ? mb->qp : mb->chroma_qp[pl - 1]; }

// Places line i's strength where the edge kernels read it along `lines` lines.
void put_line_strength(uint8_t s16[16], int lines, int i, int bs) {
  s16[lines == 16 ? i : ((i >> 1) << 2) + (i & 1)] = uint8_t(bs);
}

// The edge kernel of the plane type on one edge of the given rows.
template <bool kChroma>
void edge_kernel(VideoState *v, imgpel **rows, int x, int y, bool vertical, const uint8_t s16[16], int lines,
                 const EdgeThresholds &t, int pl) {
  const int scale = deblock_bit_scale(v, pl), maxv = v->max_pel_value_comp[pl];
  if constexpr (kChroma) v->deblock_kernels.chroma_edge(rows, x, y, vertical, s16, lines, t, scale, maxv);
  else v->deblock_kernels.luma_edge(rows, x, y, vertical, s16, t, scale, maxv);
}

// Vertical macroblock edge row by row; each row has its own MbP. An edge whose
// p samples all lie in one macroblock, in the rows of the current one, goes to
// the frame edge kernels (MbP is the same and the lines are the frame's).
// Otherwise the four samples on each side of every line are gathered into a
// block where the lines lie in order, the edge kernel filters the lines of
// each MbP with that macroblock's thresholds (at most the two of the left
// pair), and the samples go back: the lines share no sample, so the result is
// that of filtering them one by one.
template <bool kChroma>
void filter_left_edge(int pl, imgpel **rows, const MbStrengths &st, Macroblock *q) {
  const uint8_t *s = st.bs[0][0];
  if (st.left_in_rows[kChroma ? 1 : 0]) {
    const Macroblock *p = &q->slice->mb_data[st.left_mb];
    if constexpr (kChroma) frame_chroma_edge_with(rows, s, q, p, 0, pl - 1, true);
    else frame_luma_edge_with(pl, rows, s, q, p, 0, true);
    return;
  }
  VideoState *v = q->p_Vid;
  const int *size = v->mb_size[kChroma ? 1 : 0];
  const int lines = size[1];
  const int x0 = kChroma ? q->chroma_x : q->luma_x, y0 = kChroma ? q->chroma_y : q->luma_y;
  imgpel block[16][16];
  imgpel *block_rows[16];
  int p_addr[16];
  imgpel *p_at[16];
  NeighbourPos column[16];
  locate_left_column_mbaff(q, size, lines, column);
  for (int y = 0; y < lines; ++y) {
    const NeighbourPos &n = column[y];
    p_addr[y] = n.mb_addr;
    p_at[y] = &rows[n.pos_y][n.pos_x - 3];
    block_rows[y] = block[y];
    std::memcpy(block[y], p_at[y], 4);
    std::memcpy(block[y] + 4, &rows[y0 + y][x0], 4);
  }
  bool filtered = false;
  for (int first = 0; first < lines; ++first) {
    const int addr = p_addr[first];
    if (first > 0 && std::find(p_addr, p_addr + first, addr) != p_addr + first) continue;  // done with its MbP
    const Macroblock *p = &q->slice->mb_data[addr];
    uint8_t s16[16] = {};
    bool any = false;
    for (int y = first; y < lines; ++y) {
      if (p_addr[y] != addr) continue;
      const int bs = s[kChroma ? chroma_strength_index(y, lines, q, p) : y];
      put_line_strength(s16, lines, y, bs);
      any |= bs != 0;
    }
    if (!any) continue;
    const EdgeThresholds t = edge_thresholds((plane_qp(p, pl) + plane_qp(q, pl) + 1) >> 1, q->deblock_alpha_offset,
                                             q->deblock_beta_offset, deblock_bit_scale(v, pl));
    if (t.alpha == 0 || t.beta == 0) continue;
    edge_kernel<kChroma>(v, block_rows, 4, 0, true, s16, lines, t, pl);
    filtered = true;
  }
  if (!filtered) return;
  for (int y = 0; y < lines; ++y) {
    std::memcpy(p_at[y], block[y], 4);
    std::memcpy(&rows[y0 + y][x0], block[y] + 4, 4);
  }
}

// Top or extra macroblock edge column by column with one MbP. Samples of a
// frame macroblock facing a field macroblock step over the other field's rows;
// an edge between two macroblocks in frame order is a frame edge.
template <bool kChroma>
void filter_top_edge(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, bool extra) {
  VideoState *v = q->p_Vid;
  const int *size = v->mb_size[kChroma ? 1 : 0];
  const int width = size[0];
  const NeighbourPos n = upper_neighbour(q, extra ? kExtraEdge : 0, size);
  const Macroblock *p = neighbour_mb(q, n);
  const int q_step = (p->mb_field && !q->mb_field) ? 2 : 1;
  const int p_step = (q->mb_field && !p->mb_field) ? 2 : 1;
  const int x0 = kChroma ? q->chroma_x : q->luma_x;
  const int y0 = (kChroma ? q->chroma_y : q->luma_y) + (extra ? 1 : 0);
  if (!extra && p_step == 1 && q_step == 1 && n.pos_y == y0 - 1 && n.pos_x == x0) {
    // Both sides in frame order, the upper one right above: a frame edge.
    if constexpr (kChroma) frame_chroma_edge_with(rows, s, q, p, 0, pl - 1, false);
    else frame_luma_edge_with(pl, rows, s, q, p, 0, false);
    return;
  }
  const EdgeThresholds t = edge_thresholds((plane_qp(p, pl) + plane_qp(q, pl) + 1) >> 1, q->deblock_alpha_offset,
                                           q->deblock_beta_offset, deblock_bit_scale(v, pl));
  if (t.alpha == 0 || t.beta == 0) return;
  // One MbP for the whole edge: the edge kernel filters it through the rows of
  // its lines, p3..p0 above (stepping over the other field's rows where the
  // sides differ) and q0..q3 below; chroma reads p1..q1 only.
  constexpr int kReach = kChroma ? 2 : 4;
  imgpel *line_rows[8] = {};
  for (int k = 0; k < kReach; ++k) {
    line_rows[3 - k] = &rows[n.pos_y - k * p_step][n.pos_x];
    line_rows[4 + k] = &rows[y0 + k * q_step][x0];
  }
  uint8_t s16[16] = {};
  for (int x = 0; x < width; ++x) put_line_strength(s16, width, x, s[kChroma ? chroma_strength_index(x, width, q, p) : x]);
  edge_kernel<kChroma>(v, line_rows, 0, 4, false, s16, width, t, pl);
}

bool any_strength(const uint8_t s[16]) {
  uint64_t halves[2];
  std::memcpy(halves, s, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The left macroblock of q where the left pair has q's field mode (the
// macroblock at q's place in it, every line's p samples in q's rows), else
// null. Depth slices keep the line by line rules, which their own rules for
// that edge do not enter.
Macroblock *left_in_same_mode(Macroblock *q) {
  if (!q->avail_a || (q->slice != nullptr && q->slice->is_depth)) return nullptr;
  Macroblock *a = &q->slice->mb_data[q->addr_a];
  return (a->mb_field != 0) == (q->mb_field != 0) ? a + (q->mb_addr & 1) : nullptr;
}

// The macroblock above a frame macroblock q where it is a frame macroblock
// too (the pair's top one, or the bottom one of a frame pair above), its last
// rows right above q's; else null (depth slices as for the left edge).
Macroblock *up_in_frame_rows(Macroblock *q) {
  if (q->mb_field || (q->slice != nullptr && q->slice->is_depth)) return nullptr;
  if (q->mb_addr & 1) return &q->slice->mb_data[q->mb_addr - 1];
  if (!q->avail_b) return nullptr;
  Macroblock *b = &q->slice->mb_data[q->addr_b];
  return b->mb_field ? nullptr : b + 1;
}

// Inner edges are those of frames; the macroblock edges follow the pairs.
// A macroblock edge whose every line has one MbP in q's rows (or right above
// them), with both sides in one mode, has the frame rules of its four
// segments; the others are derived line by line. The extra top edge of a
// frame macroblock under a field pair is taken while deblock_mode is 2, where
// row 0 resolves to the bottom field macroblock.
void strengths(MbStrengths *st, Macroblock *q, const unsigned need[2], int mvlimit, StorablePicture *pic) {
  Macroblock *left = (need[0] & 1) ? left_in_same_mode(q) : nullptr;
  Macroblock *up = (need[1] & 1) ? up_in_frame_rows(q) : nullptr;
  const unsigned frame_rules[2] = {left != nullptr ? need[0] : need[0] & ~1u, up != nullptr ? need[1] : need[1] & ~1u};
  frame_mb_strengths_beside(st, q, left != nullptr ? left : q, up != nullptr ? up : q, frame_rules, mvlimit, pic);
  st->left_in_rows[0] = st->left_in_rows[1] = false;
  if (left != nullptr) {
    st->left_mb = left->mb_addr;
    st->left_in_rows[0] = true;
    st->left_in_rows[1] = q->p_Vid->yuv_format == 1 || q->p_Vid->yuv_format == 2;
    q->mixed_mode_edge_flag = 0;
  } else if (need[0] & 1) {
    left_strengths(st, q, mvlimit, pic);
    const int cfi = q->p_Vid->yuv_format;
    // The luma lines lie in one macroblock's rows exactly where the left pair
    // has the current pair's field mode (else they meet both of its
    // macroblocks), and then so do the chroma lines.
    st->left_in_rows[1] = st->left_in_rows[0] && (cfi == 1 || cfi == 2);
    st->active[0] |= unsigned(any_strength(st->bs[0][0]));
  }
  if (up != nullptr) {
    q->mixed_mode_edge_flag = 0;
  } else if (need[1] & 1) {
    top_strengths(st->bs[1][0], q, 0, mvlimit, pic);
    st->active[1] |= unsigned(any_strength(st->bs[1][0]));
    if (!q->mb_field && q->mixed_mode_edge_flag) {
      q->deblock_mode = 2;
      top_strengths(st->extra, q, kExtraEdge, mvlimit, pic);
      q->deblock_mode = 1;
    }
  }
}

// The top edge, then the extra one where the frame macroblock is under a field pair.
template <bool kChroma>
void filter_top_edges(int pl, imgpel **rows, const MbStrengths &st, Macroblock *q) {
  filter_top_edge<kChroma>(pl, rows, st.bs[1][0], q, false);
  if (!q->mb_field && q->mixed_mode_edge_flag) {
    q->deblock_mode = 2;
    filter_top_edge<kChroma>(pl, rows, st.extra, q, true);
    q->deblock_mode = 1;
  }
}

void luma_left(int pl, imgpel **rows, const MbStrengths &st, Macroblock *q) { filter_left_edge<false>(pl, rows, st, q); }
void luma_top(int pl, imgpel **rows, const MbStrengths &st, Macroblock *q) { filter_top_edges<false>(pl, rows, st, q); }
void chroma_left(imgpel **const uv[2], const MbStrengths &st, Macroblock *q) {
  for (int c = 0; c < 2; ++c) filter_left_edge<true>(c + 1, uv[c], st, q);
}
void chroma_top(imgpel **const uv[2], const MbStrengths &st, Macroblock *q) {
  for (int c = 0; c < 2; ++c) filter_top_edges<true>(c + 1, uv[c], st, q);
}

}  // namespace

DeblockRoutines mbaff_deblock_routines() {
  return DeblockRoutines{strengths, luma_left, luma_top, chroma_left, chroma_top, true};
}

}  // namespace quill::play
