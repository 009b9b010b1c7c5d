// Deblocking routines of MBAFF frames (H.264 8.7 with MbaffFrameFlag 1).
// Internal edges are those of frames; the macroblock edges find MbP and its
// samples through the MBAFF neighbour derivation, which while deblock_mode is
// set treats every macroblock as available and, in mode 2, resolves row 0 of
// a frame macroblock to the last row of the upper pair's bottom macroblock.
// Field macroblocks still occupy 16 consecutive rows here: the pairs are put
// into frame row order after deblocking.
#include <cstring>

#include "deblock.h"
#include "deblock_mb.h"
#include "dpb.h"
#include "global.h"
#include "macroblock.h"

namespace {

constexpr int kExtraEdge = 4;         // luma edge index of the extra top edge (offset 16)
constexpr int kExtraChromaEdge = 16;  // its chroma position

Macroblock *neighbour_mb(const Macroblock *q, const NeighbourPos &n) { return &q->slice->mb_data[n.mb_addr]; }

bool coded(const Macroblock *mb, int blk) { return (mb->cbp_blk[0] >> blk) & 1; }

int bit_scale(const VideoState *v, int pl) {
  const int s = v->bitdepth_scale[pl ? 1 : 0];
  return s > 0 ? s : 1;
}

// Strength index of chroma line i along an edge of `lines` chroma samples.
int chroma_strength_index(int i, int lines, const Macroblock *q, const Macroblock *p) {
  if (lines == 16) return i;
  return (q->mb_field && !p->mb_field) ? 2 * i : ((i >> 1) << 2) + (i & 1);
}

void strength_ver(uint8_t s[16], Macroblock *q, int edge, int mvlimit, StorablePicture *pic) {
  if (edge != 0) {
    edge_strength_ver(s, q, edge, mvlimit, pic);
    return;
  }
  PicMotionRecord **motion = pic->mv_info;
  const bool sp = sp_or_si(q);
  for (int y = 0; y < 16; ++y) {
    NeighbourPos n{};
    locate_neighbour_mbaff(q, -1, y, q->p_Vid->mb_size[0], &n);
    const Macroblock *p = neighbour_mb(q, n);
    const bool mixed = p->mb_field != q->mb_field;
    q->mixed_mode_edge_flag = mixed;
    int bs;
    if (sp || is_intra_mb(q) || is_intra_mb(p)) {
      bs = 4;  // vertical macroblock edges keep 4 whatever the field modes
    } else if (coded(q, 4 * (y >> 2)) || coded(p, 4 * (n.y >> 2) + (n.x >> 2))) {
      bs = 2;
    } else if (mixed) {
      bs = 1;
    } else {
      bs = motion_strength(motion[q->blk_row + (y >> 2)][q->blk_col], motion[n.pos_y >> 2][n.pos_x >> 2],
                           mvlimit);
    }
    s[y] = uint8_t(bs);
  }
}

// Upper neighbour of the top edge (edge 0, deblock_mode 1) or the extra edge (deblock_mode 2).
NeighbourPos upper_neighbour(Macroblock *q, int edge, const int size[2]) {
  NeighbourPos n{};
  locate_neighbour_mbaff(q, 0, edge == kExtraEdge ? 0 : -1, size, &n);
  return n;
}

void strength_hor(uint8_t s[16], Macroblock *q, int edge, int mvlimit, StorablePicture *pic) {
  if (edge != 0 && edge != kExtraEdge) {
    edge_strength_hor(s, q, edge, mvlimit, pic);
    return;
  }
  const NeighbourPos n = upper_neighbour(q, edge, q->p_Vid->mb_size[0]);
  const Macroblock *p = neighbour_mb(q, n);
  const bool mixed = p->mb_field != q->mb_field;
  if (edge == 0) q->mixed_mode_edge_flag = mixed;
  if (sp_or_si(q) || is_intra_mb(q) || is_intra_mb(p)) {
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

// Vertical macroblock edge row by row; each row has its own MbP.
template <bool kChroma>
void filter_left_edge(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q) {
  VideoState *v = q->p_Vid;
  const int *size = v->mb_size[kChroma ? 1 : 0];
  const int lines = size[1];
  const int x0 = kChroma ? q->chroma_x : q->luma_x, y0 = kChroma ? q->chroma_y : q->luma_y;
  const int scale = bit_scale(v, pl), maxv = v->max_pel_value_comp[pl];
  for (int y = 0; y < lines; ++y) {
    NeighbourPos n{};
    locate_neighbour_mbaff(q, -1, y, size, &n);
    const Macroblock *p = neighbour_mb(q, n);
    const int bs = s[kChroma ? chroma_strength_index(y, lines, q, p) : y];
    if (bs == 0) continue;
    const EdgeThresholds t = edge_thresholds((plane_qp(p, pl) + plane_qp(q, pl) + 1) >> 1, q->deblock_alpha_offset,
                                             q->deblock_beta_offset, scale);
    if (t.alpha == 0 || t.beta == 0) continue;
    imgpel *smp[8];
    for (int k = 0; k < 4; ++k) {
      smp[3 - k] = &rows[n.pos_y][n.pos_x - k];
      smp[4 + k] = &rows[y0 + y][x0 + k];
    }
    if (kChroma) filter_chroma_samples(smp, bs, t, scale, maxv);
    else filter_luma_samples(smp, bs, t, scale, maxv);
  }
}

// Top or extra macroblock edge column by column with one MbP. Samples of a
// frame macroblock facing a field macroblock step over the other field's rows.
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
  const int scale = bit_scale(v, pl), maxv = v->max_pel_value_comp[pl];
  const EdgeThresholds t = edge_thresholds((plane_qp(p, pl) + plane_qp(q, pl) + 1) >> 1, q->deblock_alpha_offset,
                                           q->deblock_beta_offset, scale);
  if (t.alpha == 0 || t.beta == 0) return;
  for (int x = 0; x < width; ++x) {
    const int bs = s[kChroma ? chroma_strength_index(x, width, q, p) : x];
    if (bs == 0) continue;
    imgpel *smp[8];
    for (int k = 0; k < 4; ++k) {
      smp[3 - k] = &rows[n.pos_y - k * p_step][n.pos_x + x];
      smp[4 + k] = &rows[y0 + k * q_step][x0 + x];
    }
    if (kChroma) filter_chroma_samples(smp, bs, t, scale, maxv);
    else filter_luma_samples(smp, bs, t, scale, maxv);
  }
}

void luma_ver(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, StorablePicture *pic) {
  if (edge != 0) luma_filter_ver(pl, rows, s, q, edge, pic);
  else filter_left_edge<false>(pl, rows, s, q);
}

void luma_hor(int pl, imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, StorablePicture *pic) {
  if (edge != 0 && edge != kExtraEdge) luma_filter_hor(pl, rows, s, q, edge, pic);
  else filter_top_edge<false>(pl, rows, s, q, edge == kExtraEdge);
}

void chroma_ver(imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, int uv, StorablePicture *pic) {
  if (edge != 0) chroma_filter_ver(rows, s, q, edge, uv, pic);
  else filter_left_edge<true>(uv + 1, rows, s, q);
}

void chroma_hor(imgpel **rows, const uint8_t s[16], Macroblock *q, int edge, int uv, StorablePicture *pic) {
  if (edge != 0 && edge != kExtraChromaEdge) chroma_filter_hor(rows, s, q, edge, uv, pic);
  else filter_top_edge<true>(uv + 1, rows, s, q, edge == kExtraChromaEdge);
}

}  // namespace

DeblockRoutines mbaff_deblock_routines() {
  return DeblockRoutines{strength_ver, strength_hor, luma_ver, luma_hor, chroma_ver, chroma_hor};
}
