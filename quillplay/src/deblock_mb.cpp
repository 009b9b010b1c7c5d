// Deblocking of a decoded picture macroblock by macroblock: which edges of a
// macroblock are filtered, their boundary strengths and the hand-off to the
// luma and chroma sample filters.
#include "deblock_mb.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "deblock_filter.h"
#include "dpb_buffer.h"
#include "decoder_records.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"

namespace quill::play {

namespace {

Macroblock *mb_array(VideoState *v) { return v->cur_buf ? v->cur_buf->mb_data : nullptr; }

}  // namespace

bool is_intra_mb(const Macroblock *mb) {
  constexpr unsigned kIntraTypes =
      1u << I4MB | 1u << I16MB | 1u << I8MB | 1u << IPCM | 1u << SI4MB | 1u << DEPTH_INTRA_SKIP;
  const unsigned t = static_cast<unsigned>(mb->mb_type);
  return mb->intra || (t < 32 && ((kIntraTypes >> t) & 1));
}
int slice_type_of(const Macroblock *mb) { return mb->slice ? mb->slice->slice_type : I_SLICE; }
bool sp_or_si(const Macroblock *mb) {
  const int t = slice_type_of(mb);
  return t == SP_SLICE || t == SI_SLICE;
}

namespace {

// ---- Depth rules --------------------------------------------------------------

int intra_mode_at(const Macroblock *mb, int bx, int by) {
  VideoState *v = mb->p_Vid;
  return v->cur_buf && v->cur_buf->ipredmode ? v->cur_buf->ipredmode[mb->blk_row + by][mb->blk_col + bx] : -1;
}
bool dc16(const Macroblock *m) { return m->mb_type == I16MB && m->intra16_mode == 2; }
bool dc8(const Macroblock *m) {
  if (m->mb_type != I8MB) return false;
  for (int q = 0; q < 4; ++q)
    if (intra_mode_at(m, 2 * (q & 1), 2 * (q >> 1)) == 2) return true;
  return false;
}
bool dc4(const Macroblock *m) {
  if (m->mb_type != I4MB) return false;
  for (int b = 0; b < 16; ++b)
    if (intra_mode_at(m, b & 3, b >> 2) == 2) return true;
  return false;
}
bool dis(const Macroblock *m) { return m->mb_type == DEPTH_INTRA_SKIP; }

// Depth-slice strengths; false when none of the rules applies.
bool depth_strength(uint8_t s[16], const Macroblock *q, const Macroblock *p, bool mb_edge, bool vertical) {
  auto fill = [&](int v) { std::memset(s, v, 16); };
  if ((dc16(q) && dc16(p)) || (dc8(q) && dc8(p)) || (dc4(q) && dc4(p))) {
    fill(0);
    return true;
  }
  if (dc16(q) || dc16(p) || dc8(q) || dc8(p) || dc4(q) || dc4(p)) {
    fill(mb_edge ? 1 : 0);
    return true;
  }
  if (dis(q) && dis(p)) {
    const int mode = vertical ? 1 : 0;
    fill(q->intra16_mode == mode && p->intra16_mode == mode ? 0 : (mb_edge ? 2 : 0));
    return true;
  }
  if (dis(q) || dis(p)) {
    fill(mb_edge ? 4 : 3);
    return true;
  }
  return false;
}

// ---- Standard strengths -------------------------------------------------------------

// The macroblock on the other side of edge `edge` of q: q itself inside the
// macroblock, its left or upper neighbour on the macroblock edge (q itself on
// the picture's edge). A plane's macroblocks lie in raster order.
Macroblock *edge_neighbour(Macroblock *q, int edge, bool vertical) {
  if (edge != 0) return q;
  const int w = int(q->p_Vid->PicWidthInMbs);
  if (vertical) return q->mb_addr % w != 0 ? q - 1 : q;
  return q->mb_addr >= w ? q - w : q;
}

// The picture a block predicts from: the motion record keeps the number of the
// list entry of its ref_idx (taken from its own slice's lists when it was
// decoded). kNoPicture (0) where the list is unused, without a branch.
PictureId ref_of(const PicMotionRecord &rec, int list) {
  return PictureId(rec.ref_pic_id[list] & -PictureId(rec.ref_idx[list] >= 0));
}

// |a - b| >= 4 horizontally or >= mvlimit vertically (quarter samples), as
// unsigned range tests.
bool mv_differs(MotionVector a, MotionVector b, int mvlimit) {
  return (unsigned(a.mv_x - b.mv_x + 3) > 6u) | (unsigned(a.mv_y - b.mv_y + mvlimit - 1) > unsigned(2 * mvlimit - 2));
}

// Whether two records differ in vectors, pictures or indices: most
// neighbouring blocks share all three, and equal records have strength 0.
// Integer compares of the fields, no branches.
bool records_differ(const PicMotionRecord &a, const PicMotionRecord &b) {
  uint64_t va, vb;
  uint32_t pa, pb;
  uint16_t ia, ib;
  std::memcpy(&va, a.mv, sizeof va);
  std::memcpy(&vb, b.mv, sizeof vb);
  std::memcpy(&pa, a.ref_pic_id, sizeof pa);
  std::memcpy(&pb, b.ref_pic_id, sizeof pb);
  std::memcpy(&ia, a.ref_idx, sizeof ia);
  std::memcpy(&ib, b.ref_idx, sizeof ib);
  static_assert(sizeof(PicMotionRecord::mv) == sizeof va && sizeof(PicMotionRecord::ref_pic_id) == sizeof pa &&
                sizeof(PicMotionRecord::ref_idx) == sizeof ia);
  return ((va ^ vb) | (pa ^ pb) | (ia ^ ib)) != 0;
}

// The motion rules of two blocks whose records differ: 1 where they use
// different pictures, or a different number of them, or vectors apart by a
// sample or more (mvlimit quarter samples vertically), else 0.
[[gnu::always_inline]] inline int motion_rules(const PicMotionRecord &mq, const PicMotionRecord &mp, int mvlimit) {
  const PictureId q0 = ref_of(mq, 0), q1 = ref_of(mq, 1);
  const PictureId p0 = ref_of(mp, 0), p1 = ref_of(mp, 1);
  const bool straight = (q0 == p0) & (q1 == p1), crossed = (q0 == p1) & (q1 == p0);
  // The vectors of a pairing are compared where its pictures are the same
  // and used; a list without a picture has no vector on either side.
  const bool has0 = q0 != kNoPicture, has1 = q1 != kNoPicture;
  const bool apart_straight =
      (has0 & mv_differs(mq.mv[0], mp.mv[0], mvlimit)) | (has1 & mv_differs(mq.mv[1], mp.mv[1], mvlimit));
  const bool apart_crossed =
      (has0 & mv_differs(mq.mv[0], mp.mv[1], mvlimit)) | (has1 & mv_differs(mq.mv[1], mp.mv[0], mvlimit));
  // Two different pictures pair up one way (straight where q0 is p0); when
  // both lists of each block use the same picture, both pairings must fail.
  const bool one_picture = q0 == q1;
  const bool apart = (apart_straight | (!straight & !one_picture)) & (apart_crossed | (straight & !one_picture));
  return int(apart | (!straight & !crossed));
}

}  // namespace

int motion_strength(const PicMotionRecord &mq, const PicMotionRecord &mp, int mvlimit) {
  return records_differ(mq, mp) ? motion_rules(mq, mp, mvlimit) : 0;
}

namespace {

// Byte i is bit i of the index: four segment flags to four strength bytes.
constexpr uint32_t kSpread[16] = {0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001,
                                  0x00010100, 0x00010101, 0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                  0x01010000, 0x01010001, 0x01010100, 0x01010101};

// The 4x4 block mask (bit 4 * row + column) with rows and columns swapped.
constexpr unsigned transpose4x4(unsigned m) {
  unsigned t = (m ^ (m >> 3)) & 0x0A0A;
  m ^= t ^ (t << 3);
  t = (m ^ (m >> 6)) & 0x00CC;
  return m ^ t ^ (t << 6);
}
static_assert(transpose4x4(0x0002) == 0x0010 && transpose4x4(0x8000) == 0x8000 && transpose4x4(0x0008) == 0x1000);

// Four segment strengths (one byte each) to the 16 lines of an edge.
void expand_segments(uint32_t four, uint8_t out[16]) {
  uint64_t half[2];
  for (int h = 0; h < 2; ++h) {
    // Segments 2h and 2h + 1 to bytes 0 and 4, each then repeated over four bytes.
    const uint64_t pair = (four >> (16 * h)) & 0xffff;
    half[h] = ((pair | (pair << 24)) & 0x000000ff000000ffull) * 0x01010101u;
  }
  std::memcpy(out, half, sizeof half);
}

// The coded-block flags of the segments of every edge of one direction, edge
// major (bit 4 * edge + segment): a segment has coefficients where the block
// on either side has. mq is q's mask and mp the neighbour's, both laid out
// with the edge's rows across the direction (transposed for vertical edges).
constexpr unsigned coded_segments(unsigned mq, unsigned mp) {
  return (mq | (mq << 4) | (mp >> 12)) & 0xffff;
}

}  // namespace

unsigned motion_segments_plain(const PicMotionRecord *const q[4], const PicMotionRecord *const p[4], unsigned open,
                               int mvlimit) {
  unsigned differ = 0;
  for (int i = 0; i < 4; ++i) differ |= unsigned(records_differ(*q[i], *p[i])) << i;
  differ &= open;
  unsigned moved = 0;
  while (differ) {
    const int i = __builtin_ctz(differ);
    differ &= differ - 1;
    moved |= unsigned(motion_rules(*q[i], *p[i], mvlimit)) << i;
  }
  return moved;
}

namespace {

// Segment flags (bits 0..3) of edge e where the motion gives strength 1;
// only the segments in `open` are looked at. row and col are q's first 4x4
// block; the p side of edge 0 is the neighbour macroblock's last column or row.
template <bool kVertical>
unsigned motion_segments(const DeblockKernels &k, PicMotionRecord **motion, int row, int col, int e, unsigned open,
                         int mvlimit) {
  const PicMotionRecord *q[4], *p[4];
  for (int i = 0; i < 4; ++i) {
    q[i] = kVertical ? &motion[row + i][col + e] : &motion[row + e][col + i];
    p[i] = kVertical ? q[i] - 1 : &motion[row + e - 1][col + i];
  }
  return k.motion_segments(q, p, open, mvlimit);
}

// The strengths of the edges of one direction in need: one bS byte per
// segment (four[e]), then 16 lines per edge. Returns the edges with a
// strength above 0.
// p is the macroblock across edge 0, whose blocks lie beside q's in the
// motion rows (left of them or above).
template <bool kVertical>
unsigned direction_strengths(uint8_t bs[4][16], Macroblock *q, Macroblock *p, unsigned need, int mvlimit,
                             StorablePicture *pic) {
  const bool field_pic = pic->structure != FRAME;
  // Macroblock edges next to intra or SP/SI macroblocks: 4, horizontal edges of field pictures 3.
  const uint32_t edge_intra = (!kVertical && field_pic) ? 3 : 4;
  uint32_t four[4];
  if (sp_or_si(q) || is_intra_mb(q)) {
    four[0] = edge_intra * 0x01010101u;
    four[1] = four[2] = four[3] = 3 * 0x01010101u;
  } else {
    const unsigned mq = unsigned(q->cbp_blk[0]) & 0xffff, mp = unsigned(p->cbp_blk[0]) & 0xffff;
    const unsigned coded = kVertical ? coded_segments(transpose4x4(mq), transpose4x4(mp)) : coded_segments(mq, mp);
    // Inner edges that lie inside one partition: the motion is the same on both sides.
    const bool one_motion = q->mb_type == P16x16 || q->mb_type == (kVertical ? P16x8 : P8x16);
    const unsigned moving = need & (one_motion ? 1u : 0xfu);
    PicMotionRecord **motion = pic->mv_info;
    const DeblockKernels &kernels = q->p_Vid->deblock_kernels;
    for (int e = 0; e < 4; ++e) {
      const unsigned c = (coded >> (4 * e)) & 0xf;
      const unsigned open = ((moving >> e) & 1) ? ~c & 0xf : 0u;
      const unsigned moved =
          open ? motion_segments<kVertical>(kernels, motion, q->blk_row, q->blk_col, e, open, mvlimit) : 0u;
      four[e] = kSpread[c] * 2 + kSpread[moved];
    }
    if (sp_or_si(p) || is_intra_mb(p)) four[0] = edge_intra * 0x01010101u;
  }
  unsigned active = 0;
  for (int e = 0; e < 4; ++e) {
    expand_segments(four[e], bs[e]);
    active |= unsigned(four[e] != 0) << e;
  }
  // Depth slices: the rules of DC-predicted and depth intra skip
  // macroblocks hold over the others (not over SP/SI slices).
  if (q->slice && q->slice->is_depth && !sp_or_si(q)) {
    for (int e = 0; e < 4; ++e) {
      if (!((need >> e) & 1)) continue;
      if (depth_strength(bs[e], q, e == 0 ? p : q, e == 0 && !(!kVertical && field_pic), kVertical))
        active = (active & ~(1u << e)) | (unsigned(bs[e][0] != 0) << e);
    }
  }
  return active & need;
}

}  // namespace

void frame_mb_strengths(MbStrengths *st, Macroblock *q, const unsigned need[2], int mvlimit, StorablePicture *pic) {
  frame_mb_strengths_beside(st, q, edge_neighbour(q, 0, true), edge_neighbour(q, 0, false), need, mvlimit, pic);
}

void frame_mb_strengths_beside(MbStrengths *st, Macroblock *q, Macroblock *left, Macroblock *up,
                               const unsigned need[2], int mvlimit, StorablePicture *pic) {
  st->active[0] = direction_strengths<true>(st->bs[0], q, left, need[0], mvlimit, pic);
  st->active[1] = direction_strengths<false>(st->bs[1], q, up, need[1], mvlimit, pic);
}

// ---- Sample filters of one edge --------------------------------------------------

int deblock_bit_scale(const VideoState *v, int pl) {
  const int s = v->bitdepth_scale[pl ? 1 : 0];
  return s > 0 ? s : 1;
}

void frame_luma_edge(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, bool vertical) {
  frame_luma_edge_with(pl, rows, s, q, edge_neighbour(q, edge, vertical), edge, vertical);
}

void frame_luma_edge_with(int pl, imgpel **rows, const uint8_t s[16], const Macroblock *q, const Macroblock *p,
                          int edge, bool vertical) {
  const int qp_p = pl == 0 ? p->qp : p->chroma_qp[pl - 1], qp_q = pl == 0 ? q->qp : q->chroma_qp[pl - 1];
  const int x = q->luma_x + (vertical ? 4 * edge : 0), y = q->luma_y + (vertical ? 0 : 4 * edge);
  VideoState *v = q->p_Vid;
  const int scale = deblock_bit_scale(v, pl);
  const EdgeThresholds t =
      edge_thresholds((qp_p + qp_q + 1) >> 1, q->deblock_alpha_offset, q->deblock_beta_offset, scale);
  if (t.alpha != 0 && t.beta != 0)
    v->deblock_kernels.luma_edge(rows, x, y, vertical, s, t, scale, v->max_pel_value_comp[pl]);
}

void frame_chroma_edges(imgpel **const uv[2], const uint8_t s[16], Macroblock *q, int pos, bool vertical) {
  // pos is the chroma sample offset; the neighbour is the other macroblock only at 0.
  const Macroblock *p = edge_neighbour(q, pos, vertical);
  VideoState *v = q->p_Vid;
  const int lines = vertical ? v->mb_cr_size_y : v->mb_cr_size_x;
  const int x = q->chroma_x + (vertical ? pos : 0), y = q->chroma_y + (vertical ? 0 : pos);
  const int scale = deblock_bit_scale(v, 1);
  EdgeThresholds t[2];
  for (int c = 0; c < 2; ++c)
    t[c] = edge_thresholds((p->chroma_qp[c] + q->chroma_qp[c] + 1) >> 1, q->deblock_alpha_offset,
                           q->deblock_beta_offset, scale);
  // Both planes have the chroma bit depth.
  v->deblock_kernels.chroma_edges(uv, x, y, vertical, s, lines, t, scale, v->max_pel_value_comp[1]);
}

void frame_chroma_edge_with(imgpel **rows, const uint8_t s[16], const Macroblock *q, const Macroblock *p, int pos,
                            int uv, bool vertical) {
  VideoState *v = q->p_Vid;
  // A vertical edge runs down the macroblock's chroma height, a horizontal one across its width.
  const int lines = vertical ? v->mb_cr_size_y : v->mb_cr_size_x;
  const int x = q->chroma_x + (vertical ? pos : 0), y = q->chroma_y + (vertical ? 0 : pos);
  const int scale = deblock_bit_scale(v, 1);
  const EdgeThresholds t = edge_thresholds((p->chroma_qp[uv] + q->chroma_qp[uv] + 1) >> 1, q->deblock_alpha_offset,
                                           q->deblock_beta_offset, scale);
  if (t.alpha != 0 && t.beta != 0)
    v->deblock_kernels.chroma_edge(rows, x, y, vertical, s, lines, t, scale, v->max_pel_value_comp[uv + 1]);
}

namespace {

void frame_left_luma(int pl, imgpel **rows, const MbStrengths &st, Macroblock *q) {
  frame_luma_edge(pl, rows, st.bs[0][0], q, 0, true);
}
void frame_top_luma(int pl, imgpel **rows, const MbStrengths &st, Macroblock *q) {
  frame_luma_edge(pl, rows, st.bs[1][0], q, 0, false);
}
void frame_left_chroma(imgpel **const uv[2], const MbStrengths &st, Macroblock *q) {
  frame_chroma_edges(uv, st.bs[0][0], q, 0, true);
}
void frame_top_chroma(imgpel **const uv[2], const MbStrengths &st, Macroblock *q) {
  frame_chroma_edges(uv, st.bs[1][0], q, 0, false);
}

}  // namespace

void init_deblocking(VideoState *v, int mbaff_frame_flag) {
  v->deblock_routines = mbaff_frame_flag ? mbaff_deblock_routines()
                                         : DeblockRoutines{frame_mb_strengths, frame_left_luma, frame_top_luma,
                                                           frame_left_chroma, frame_top_chroma, false};
}

namespace {

// Which edges a macroblock filters in which planes.
struct EdgePlan {
  unsigned luma_edges;         // edges of the luma-type planes
  unsigned chroma_edges[2];    // edges of 4:2:0 and 4:2:2 chroma, by direction
  bool luma_planes;            // Cb and Cr filtered as luma (4:4:4)
  int cfi;                     // chroma_format_idc
};

// The inner edges (bits 1..3 of `edges`) of a luma-type plane: MbP is q on
// each, so one set of thresholds, that of q's QP, serves them all.
template <bool kVertical>
void inner_luma_edges(int pl, imgpel **rows, const uint8_t (*strength)[16], unsigned edges, const Macroblock *q) {
  const int qp = pl == 0 ? q->qp : q->chroma_qp[pl - 1];
  VideoState *v = q->p_Vid;
  const int scale = deblock_bit_scale(v, pl);
  const EdgeThresholds t = edge_thresholds((2 * qp + 1) >> 1, q->deblock_alpha_offset, q->deblock_beta_offset, scale);
  if (t.alpha == 0 || t.beta == 0) return;
  for (; edges != 0; edges &= edges - 1) {
    const int edge = __builtin_ctz(edges);
    const int x = q->luma_x + (kVertical ? 4 * edge : 0), y = q->luma_y + (kVertical ? 0 : 4 * edge);
    v->deblock_kernels.luma_edge(rows, x, y, kVertical, strength[edge], t, scale, v->max_pel_value_comp[pl]);
  }
}

// The edges of one direction with a strength: the macroblock edge through the
// picture's routines, the inner edges through the frame filters. Each
// direction has its own call sites, so that the calls of the routine slots
// keep one target each.
template <bool kVertical>
void filter_direction(const DeblockRoutines &r, StorablePicture *p, Macroblock *q, const MbStrengths &s,
                      const EdgePlan &plan) {
  constexpr int d = kVertical ? 0 : 1;
  const unsigned active = s.active[d];
  if (active & plan.luma_edges & 1) {
    auto luma = kVertical ? r.luma_left_edge : r.luma_top_edge;
    luma(0, p->imgY, s, q);
    if (plan.luma_planes) {
      luma(1, p->imgUV[0], s, q);
      luma(2, p->imgUV[1], s, q);
    }
  }
  if (active & plan.chroma_edges[d] & 1) {
    auto chroma = kVertical ? r.chroma_left_edge : r.chroma_top_edge;
    chroma(p->imgUV, s, q);
  }
  // The planes share no sample, so each plane's inner edges go in turn.
  if (const unsigned inner = active & plan.luma_edges & ~1u) {
    inner_luma_edges<kVertical>(0, p->imgY, s.bs[d], inner, q);
    if (plan.luma_planes) {
      inner_luma_edges<kVertical>(1, p->imgUV[0], s.bs[d], inner, q);
      inner_luma_edges<kVertical>(2, p->imgUV[1], s.bs[d], inner, q);
    }
  }
  for (unsigned edges = active & plan.chroma_edges[d] & ~1u; edges != 0; edges &= edges - 1) {
    const int edge = __builtin_ctz(edges);
    // 4:2:0 and vertical 4:2:2 edges 2 lie at offset 4; horizontal 4:2:2 edges at 4 * edge.
    const int pos = (kVertical || plan.cfi == 1) ? 2 * edge : 4 * edge;
    frame_chroma_edges(p->imgUV, s.bs[d][edge], q, pos, kVertical);
  }
}

}  // namespace

void deblock_mb(VideoState *v, StorablePicture *p, int mb_addr) {
  Macroblock *mbs = mb_array(v);
  if (mbs == nullptr) return;
  Macroblock *q = &mbs[mb_addr];
  if (q->deblock_disable == 1 || q->slice == nullptr) return;
  // A macroblock no slice of this picture decoded (lost, concealed later)
  // holds an earlier picture's record: it is not filtered.
  if (v->ppSliceList != nullptr && v->ppSliceList[0] != nullptr && !macroblock_decoded(*q, v->ppSliceList[0]->slice_serial))
    return;
  const DeblockRoutines &r = v->deblock_routines;
  q->deblock_mode = 1;
  const int w = int(v->PicWidthInMbs);
  const int mvlimit = (p->structure != FRAME || (p->mbaff_frame_flag && q->mb_field)) ? 2 : 4;
  const bool mbaff = p->mbaff_frame_flag != 0;
  bool filter_left = (mb_addr % w) != 0, filter_top = mb_addr >= w;
  if (mbaff) {
    // Pairs: the bottom frame macroblock's top edge lies inside its pair.
    const int pair = mb_addr / 2;
    const bool inner_top = mb_addr % 2 == 1 && !q->mb_field;
    filter_left = pair % w != 0;
    filter_top = inner_top || pair >= w;
    if (q->deblock_disable == 2) {
      filter_left = filter_left && mbs[2 * (pair - 1)].slice_number == q->slice_number;
      filter_top = inner_top || (filter_top && mbs[2 * (pair - w)].slice_number == q->slice_number);
    }
    check_neighbour_availability(q);  // every macroblock counts as available while deblock_mode is set
  } else if (q->deblock_disable == 2) {
    filter_left = filter_left && q[-1].slice_number == q->slice_number;
    filter_top = filter_top && q[-w].slice_number == q->slice_number;
  }
  q->mixed_mode_edge_flag = 0;
  const int cfi = p->chroma_format_idc;
  const bool sep = v->separate_colour_plane_flag != 0;
  const bool luma_planes = cfi == 3 && !sep && p->imgUV;  // Cb and Cr filtered as luma
  const bool chroma_planes = (cfi == 1 || cfi == 2) && p->imgUV;
  // Edges filtered in the luma-type planes (the 8x8 transform has no 4x4
  // edges inside its blocks) and in the chroma planes of 4:2:0 (chroma
  // offsets 0 and 4) and 4:2:2 (vertical 0 and 4, horizontal 0, 4, 8, 12).
  const unsigned luma_edges = q->luma_transform_size_8x8_flag ? 0x5u : 0xfu;
  const unsigned chroma_edges[2] = {chroma_planes ? 0x5u : 0u, chroma_planes ? (cfi == 2 ? 0xfu : 0x5u) : 0u};
  unsigned need[2] = {luma_edges | chroma_edges[0], luma_edges | chroma_edges[1]};
  if (!filter_left) need[0] &= ~1u;
  if (!filter_top) need[1] &= ~1u;
  const int st = slice_type_of(q);
  if (q->cbp == 0 && (st == P_SLICE || st == B_SLICE)) {
    // Without coefficients, inner edges inside one partition have strength 0.
    const bool infer = q->slice->active_sps && q->slice->active_sps->direct_8x8_inference_flag;
    if ((q->mb_type == PSKIP && st == P_SLICE) || q->mb_type == P16x16) need[0] &= 1u, need[1] &= 1u;
    if (q->mb_type == P16x8) need[0] &= 1u, need[1] &= ~0xau;
    if (q->mb_type == P8x16) need[1] &= 1u, need[0] &= ~0xau;
    if (q->mb_type == PSKIP && st == B_SLICE && infer) need[0] &= ~0xau, need[1] &= ~0xau;
  }
  MbStrengths s;
  r.strengths(&s, q, need, mvlimit, p);
  const EdgePlan plan{luma_edges, {chroma_edges[0], chroma_edges[1]}, luma_planes, cfi};
  filter_direction<true>(r, p, q, s, plan);
  filter_direction<false>(r, p, q, s, plan);
  q->deblock_mode = 0;
}

void deblock_mb_range(VideoState *v, StorablePicture *p, int start, int end) {
  // The routines follow the picture filtered: a damaged stream can end a
  // picture after another picture's slices set them up for the other kind.
  if (v->deblock_routines.mbaff != (p->mbaff_frame_flag != 0)) init_deblocking(v, p->mbaff_frame_flag);
  const int last = std::min(end, int(v->PicSizeInMbs));
  for (int a = start; a < last; ++a) deblock_mb(v, p, a);
}

void deblock_picture(VideoState *v, StorablePicture *p) { deblock_mb_range(v, p, 0, int(v->PicSizeInMbs)); }

bool deblocking_applies(const VideoState *v, const StorablePicture *p) {
  return (v->deblock_mask & (p->used_for_reference ? 2 : 1)) != 0;
}

void start_row_deblocking(VideoState *v, bool raster_order) { v->row_deblocking = {raster_order, 0, 0}; }

void deblock_behind_decoding(VideoState *v, StorablePicture *p, int mb_addr) {
  RowDeblocking &d = v->row_deblocking;
  if (mb_addr != d.next_mb) {
    // Out of order (a lost or repeated slice): the rest waits for the picture's end.
    d.active = false;
    return;
  }
  d.next_mb = mb_addr + 1;
  const int w = int(v->PicWidthInMbs), row = mb_addr / w;
  if (d.next_mb % w != 0 || row == 0) return;
  deblock_mb_range(v, p, (row - 1) * w, row * w);
  d.rows_done = row;
}

void finish_row_deblocking(VideoState *v, StorablePicture *p) {
  deblock_mb_range(v, p, v->row_deblocking.rows_done * int(v->PicWidthInMbs), int(v->PicSizeInMbs));
  v->row_deblocking = {false, 0, 0};
}

}  // namespace quill::play
