// Deblocking of a decoded picture macroblock by macroblock: which edges of a
// macroblock are filtered, their boundary strengths and the hand-off to the
// luma and chroma sample filters.
#include "deblock_mb.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "deblock.h"
#include "dpb.h"
#include "global.h"
#include "macroblock.h"
#include "parset.h"
#include "recon_mb.h"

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
// list entry of its ref_idx (taken from its own slice's lists when it was decoded).
PictureId ref_of(const PicMotionRecord &rec, int list) {
  return rec.ref_idx[list] < 0 ? kNoPicture : rec.ref_pic_id[list];
}

// The byte compare of a record's motion fields (vectors, pictures, indices)
// reads no padding.
constexpr size_t kMotionBytes = offsetof(PicMotionRecord, field);
static_assert(kMotionBytes ==
              sizeof(PicMotionRecord::ref_pic_id) + sizeof(PicMotionRecord::mv) + sizeof(PicMotionRecord::ref_idx));

bool mv_differs(MotionVector a, MotionVector b, int mvlimit) {
  return std::abs(a.mv_x - b.mv_x) >= 4 || std::abs(a.mv_y - b.mv_y) >= mvlimit;
}

}  // namespace

int motion_strength(const PicMotionRecord &mq, const PicMotionRecord &mp, int mvlimit) {
  // Most neighbouring blocks share their motion: same pictures, same vectors.
  if (std::memcmp(&mq, &mp, kMotionBytes) == 0) return 0;
  const PictureId q0 = ref_of(mq, 0), q1 = ref_of(mq, 1);
  const PictureId p0 = ref_of(mp, 0), p1 = ref_of(mp, 1);
  const MotionVector z{0, 0};
  const MotionVector vq0 = q0 ? mq.mv[0] : z, vq1 = q1 ? mq.mv[1] : z;
  const MotionVector vp0 = p0 ? mp.mv[0] : z, vp1 = p1 ? mp.mv[1] : z;
  if (!((q0 == p0 && q1 == p1) || (q0 == p1 && q1 == p0))) return 1;
  if (q0 != q1) {
    if (q0 == p0) return (mv_differs(vq0, vp0, mvlimit) || mv_differs(vq1, vp1, mvlimit)) ? 1 : 0;
    return (mv_differs(vq0, vp1, mvlimit) || mv_differs(vq1, vp0, mvlimit)) ? 1 : 0;
  }
  // Both lists of each block use the same picture: both pairings must fail.
  return ((mv_differs(vq0, vp0, mvlimit) || mv_differs(vq1, vp1, mvlimit)) &&
          (mv_differs(vq0, vp1, mvlimit) || mv_differs(vq1, vp0, mvlimit)))
             ? 1
             : 0;
}

namespace {

void edge_strength(uint8_t s[16], Macroblock *q, int edge, int mvlimit, StorablePicture *pic, bool vertical) {
  Macroblock *p = edge_neighbour(q, edge, vertical);
  const bool field_pic = pic->structure != FRAME;
  const bool mb_edge = edge == 0;
  const int edge_intra = (!vertical && field_pic) ? 3 : 4;
  if (sp_or_si(q)) {
    std::memset(s, mb_edge ? edge_intra : 3, 16);
    return;
  }
  if (q->slice && q->slice->is_depth && depth_strength(s, q, p, mb_edge && !(!vertical && field_pic), vertical))
    return;
  if (is_intra_mb(q)) {
    std::memset(s, mb_edge ? edge_intra : 3, 16);
    return;
  }
  if (mb_edge && is_intra_mb(p)) {
    std::memset(s, edge_intra, 16);
    return;
  }
  PicMotionRecord **motion = pic->mv_info;
  const bool same_partition = !mb_edge && (q->mb_type == P16x16 || (vertical ? q->mb_type == P16x8 : q->mb_type == P8x16));
  for (int i = 0; i < 4; ++i) {
    // Q block and P block of the four positions i*4 .. i*4+3 along the edge.
    const int qx = vertical ? edge : i, qy = vertical ? i : edge;
    const int px = vertical ? (edge == 0 ? 3 : edge - 1) : i, py = vertical ? i : (edge == 0 ? 3 : edge - 1);
    const int bq = qy * 4 + qx, bp = py * 4 + px;
    int bs;
    if (((q->cbp_blk[0] >> bq) & 1) || ((p->cbp_blk[0] >> bp) & 1)) {
      bs = 2;
    } else if (same_partition) {
      bs = 0;
    } else {
      const PicMotionRecord &mq = motion[q->blk_row + qy][q->blk_col + qx];
      const PicMotionRecord &mp = motion[p->blk_row + py][p->blk_col + px];
      // Most neighbouring blocks share pictures, vectors and indices: a byte
      // compare of those fields settles them without the full rules.
      bs = std::memcmp(&mq, &mp, offsetof(PicMotionRecord, field)) == 0 ? 0 : motion_strength(mq, mp, mvlimit);
    }
    std::memset(s + 4 * i, bs, 4);
  }
}

// ---- Sample filters of one edge --------------------------------------------------

void luma_filter(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, StorablePicture *, bool vertical) {
  Macroblock *p = edge_neighbour(q, edge, vertical);
  const int qp_p = pl == 0 ? p->qp : p->chroma_qp[pl - 1], qp_q = pl == 0 ? q->qp : q->chroma_qp[pl - 1];
  const int x = q->luma_x + (vertical ? 4 * edge : 0), y = q->luma_y + (vertical ? 0 : 4 * edge);
  VideoState *v = q->p_Vid;
  const int scale = v->bitdepth_scale[pl ? 1 : 0] > 0 ? v->bitdepth_scale[pl ? 1 : 0] : 1;
  const EdgeThresholds t =
      edge_thresholds((qp_p + qp_q + 1) >> 1, q->deblock_alpha_offset, q->deblock_beta_offset, scale);
  if (t.alpha != 0 && t.beta != 0)
    v->deblock_kernels.luma_edge(rows, x, y, vertical, s, t, scale, v->max_pel_value_comp[pl]);
}
}  // namespace

void luma_filter_ver(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, StorablePicture *p) {
  luma_filter(pl, rows, s, q, edge, p, true);
}
void luma_filter_hor(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, StorablePicture *p) {
  luma_filter(pl, rows, s, q, edge, p, false);
}

namespace {

// Chroma sample offset of edge `edge` (the chroma position, not the luma edge index).
void chroma_filter(imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, int uv, StorablePicture *pic,
                   bool vertical) {
  // edge is the chroma sample position; the neighbour is the other macroblock only at position 0.
  Macroblock *p = edge_neighbour(q, edge, vertical);
  VideoState *v = q->p_Vid;
  const int cfi = pic->chroma_format_idc;
  const int lines = vertical ? (cfi == 1 ? 8 : 16) : (cfi == 3 ? 16 : 8);
  const int x = q->chroma_x + (vertical ? edge : 0), y = q->chroma_y + (vertical ? 0 : edge);
  const int scale = v->bitdepth_scale[1] > 0 ? v->bitdepth_scale[1] : 1;
  const EdgeThresholds t = edge_thresholds((p->chroma_qp[uv] + q->chroma_qp[uv] + 1) >> 1, q->deblock_alpha_offset,
                                           q->deblock_beta_offset, scale);
  if (t.alpha != 0 && t.beta != 0)
    v->deblock_kernels.chroma_edge(rows, x, y, vertical, s, lines, t, scale, v->max_pel_value_comp[uv + 1]);
}
}  // namespace

void chroma_filter_ver(imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, int uv, StorablePicture *p) {
  chroma_filter(rows, s, q, edge, uv, p, true);
}
void chroma_filter_hor(imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, int uv, StorablePicture *p) {
  chroma_filter(rows, s, q, edge, uv, p, false);
}

namespace {

// Chroma edge position by direction, edge and chroma_format_idc; -4 none.
constexpr int kChromaEdge[2][4][4] = {{{-4, 0, 0, 0}, {-4, -4, -4, 4}, {-4, 4, 4, 8}, {-4, -4, -4, 12}},
                                      {{-4, 0, 0, 0}, {-4, -4, 4, 4}, {-4, 4, 8, 8}, {-4, -4, 12, 12}}};

}  // namespace

void edge_strength_ver(uint8_t s[16], Macroblock *q, int edge, int mvlimit, StorablePicture *p) {
  edge_strength(s, q, edge, mvlimit, p, true);
}
void edge_strength_hor(uint8_t s[16], Macroblock *q, int edge, int mvlimit, StorablePicture *p) {
  edge_strength(s, q, edge, mvlimit, p, false);
}

void init_deblocking(VideoState *v, int mbaff_frame_flag) {
  v->deblock_routines = mbaff_frame_flag ? mbaff_deblock_routines()
                                : DeblockRoutines{edge_strength_ver, edge_strength_hor, luma_filter_ver,
                                                  luma_filter_hor,   chroma_filter_ver, chroma_filter_hor};
}

namespace {
// A frame macroblock under a field pair filters its top edge a second time,
// against the pair's bottom field macroblock (edge 4: luma offset 16).
void filter_extra_top_edge(VideoState *v, StorablePicture *p, Macroblock *q, int mvlimit) {
  uint8_t strength[16];
  const int cfi = p->chroma_format_idc;
  const DeblockRoutines &r = v->deblock_routines;
  q->deblock_mode = 2;
  r.edge_strength_hor(strength, q, 4, mvlimit, p);
  r.luma_edge_filter_hor(0, p->imgY, strength, q, 4, p);
  if (cfi == 3 && !v->separate_colour_plane_flag && p->imgUV) {
    r.luma_edge_filter_hor(1, p->imgUV[0], strength, q, 4, p);
    r.luma_edge_filter_hor(2, p->imgUV[1], strength, q, 4, p);
  }
  if ((cfi == 1 || cfi == 2) && p->imgUV) {
    r.chroma_edge_filter_hor(p->imgUV[0], strength, q, 16, 0, p);
    r.chroma_edge_filter_hor(p->imgUV[1], strength, q, 16, 1, p);
  }
  q->deblock_mode = 1;
}
}  // namespace

void deblock_mb(VideoState *v, StorablePicture *p, int mb_addr) {
  Macroblock *mbs = mb_array(v);
  if (mbs == nullptr) return;
  Macroblock *q = &mbs[mb_addr];
  if (q->deblock_disable == 1 || q->slice == nullptr) return;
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
  const bool mixed_edge_not_filtered[4] = {false, q->luma_transform_size_8x8_flag != 0, false,
                                           q->luma_transform_size_8x8_flag != 0};
  const int cfi = p->chroma_format_idc;
  const int st = slice_type_of(q);
  const bool pb = st == P_SLICE || st == B_SLICE;
  const bool infer = q->slice->active_sps && q->slice->active_sps->direct_8x8_inference_flag;
  const bool sep = v->separate_colour_plane_flag != 0;
  uint8_t strength[16];
  for (int dir = 0; dir < 2; ++dir) {
    const bool vertical = dir == 0;
    for (int edge = 0; edge < 4; ++edge) {
      if (edge == 0 && !(vertical ? filter_left : filter_top)) continue;
      if (q->cbp == 0 && pb) {
        const bool marked = mixed_edge_not_filtered[edge] && (vertical ? cfi != 3 : cfi == 1);
        const bool one_partition = edge > 0 && ((q->mb_type == PSKIP && st == P_SLICE) || q->mb_type == P16x16 ||
                                                (vertical ? q->mb_type == P16x8 : q->mb_type == P8x16));
        const bool odd_edge = (edge & 1) && ((vertical ? q->mb_type == P8x16 : q->mb_type == P16x8) ||
                                             (q->mb_type == PSKIP && st == B_SLICE && infer));
        if (marked || one_partition || odd_edge) continue;
      }
      (vertical ? r.edge_strength_ver : r.edge_strength_hor)(strength, q, edge, mvlimit, p);
      uint64_t halves[2];
      std::memcpy(halves, strength, sizeof halves);
      if ((halves[0] | halves[1]) == 0) continue;
      if (!mixed_edge_not_filtered[edge]) {
        auto luma = vertical ? r.luma_edge_filter_ver : r.luma_edge_filter_hor;
        luma(0, p->imgY, strength, q, edge, p);
        if (cfi == 3 && !sep && p->imgUV) {
          luma(1, p->imgUV[0], strength, q, edge, p);
          luma(2, p->imgUV[1], strength, q, edge, p);
        }
      }
      if ((cfi == 1 || cfi == 2) && p->imgUV) {
        const int pos = kChromaEdge[dir][edge][cfi];
        if (pos >= 0) {
          auto chroma = vertical ? r.chroma_edge_filter_ver : r.chroma_edge_filter_hor;
          chroma(p->imgUV[0], strength, q, pos, 0, p);
          chroma(p->imgUV[1], strength, q, pos, 1, p);
        }
      }
      if (!vertical && edge == 0 && mbaff && !q->mb_field && q->mixed_mode_edge_flag)
        filter_extra_top_edge(v, p, q, mvlimit);
    }
  }
  q->deblock_mode = 0;
}

void deblock_mb_range(VideoState *v, StorablePicture *p, int start, int end) {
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
