// Deblocking filter of reconstructed pictures (H.264 clause 8.7). Boundary
// strengths follow the standard except in depth pictures, where edges next to
// DC-predicted intra macroblocks and between depth intra skip macroblocks are
// filtered weakly or not at all. The frame set evaluates one strength per
// 4-sample segment; the MBAFF set, where neighbours change from sample to
// sample, works per sample.
#include "deblock.h"

#include <cstdlib>

#include "check.h"
#include "deblock_samples.h"
#include "global.h"
#include "macroblock.h"
#include "neighbour.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"
#include "clip.h"

namespace quill::pack {

namespace {

// Chroma edge position by direction (0 vertical, 1 horizontal), luma edge and
// chroma format; -4: no chroma edge there.
constexpr int CHROMA_EDGE[2][4][4] = {{{-4, 0, 0, 0}, {-4, -4, -4, 4}, {-4, 4, 4, 8}, {-4, -4, -4, 12}},
                                      {{-4, 0, 0, 0}, {-4, -4, 4, 4}, {-4, 4, 8, 8}, {-4, -4, 12, 12}}};
// Chroma samples along a chroma edge by chroma format: vertical, horizontal.
constexpr int CHROMA_EDGE_SAMPLES[2][4] = {{0, 8, 16, 16}, {0, 8, 8, 16}};

// Macroblock width and height in luma samples, as the neighbour functions expect them; the chroma
// filters pass the chroma size in its place.
constexpr int LUMA_MB[2] = {16, 16};

// MB_DEPTH_INTRA_SKIP is not in this list; mb_level_strength settles it earlier with the depth
// rules.
inline bool deblock_intra(int mode) { return mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_I8x8 || mode == MB_IPCM; }
// Steps back to the macroblock with address 0, so that a neighbour's address can be used as an
// index. This holds as long as mb is an element of the picture's array stored at its own address.
inline Macroblock *mb_array(Macroblock *mb) { return mb - mb->mb_addr; }

// The map has one entry for each 4x4 block of the picture, rows first. With step 2 one entry of
// each 8x8 block is looked at, 4 instead of 16. Mode 2 is DC prediction in H.264 for both block
// sizes.
bool any_ipredmode_dc(const Macroblock *mb, int8_t **map, int step) {
  for (int r = 0; r < 4; r += step)
    for (int c = 0; c < 4; c += step)
      if (map[mb->block_row + r][mb->block_col + c] == 2) return true;
  return false;
}

bool is_dc4(const VideoState *v, const Macroblock *mb) { return mb->mb_mode == MB_I4x4 && any_ipredmode_dc(mb, v->ipredmode, 1); }
bool is_dc8(const VideoState *v, const Macroblock *mb) { return mb->mb_mode == MB_I8x8 && any_ipredmode_dc(mb, v->ipredmode8x8, 2); }
bool is_dc16(const Macroblock *mb) { return mb->mb_mode == MB_I16x16 && mb->i16_pred_mode == 2; }

// Strength decided for the whole edge by the macroblock kinds, or -1 when
// the blocks have to be compared.
int mb_level_strength(const VideoState *p_Vid, const Macroblock *MbQ, const Macroblock *MbP, bool outer, bool vertical) {
  // A macroblock without a slice falls back to the picture's type.
  const int st = MbQ->p_Slice ? MbQ->p_Slice->slice_type : p_Vid->type;
  if (st == SP_SLICE || st == SI_SLICE) return outer ? 4 : 3;
  if (p_Vid->is_depth) {
    // On an inner edge MbP is MbQ itself, so a DC macroblock gets 0 on all its inner edges.
    // Between two macroblocks the edge gets 0 when both are DC of the same block size, and 1 on an
    // outer edge when one side is DC or the sizes differ.
    const bool q16 = is_dc16(MbQ), p16 = is_dc16(MbP), q8 = is_dc8(p_Vid, MbQ), p8 = is_dc8(p_Vid, MbP);
    const bool q4 = is_dc4(p_Vid, MbQ), p4 = is_dc4(p_Vid, MbP);
    if ((q16 && p16) || (q8 && p8) || (q4 && p4)) return 0;
    if (q16 || p16 || q8 || p8 || q4 || p4) return outer ? 1 : 0;
    const bool qs = MbQ->mb_mode == MB_DEPTH_INTRA_SKIP, ps = MbP->mb_mode == MB_DEPTH_INTRA_SKIP;
    // In the 16x16 mode numbering 1 predicts horizontally and 0 vertically. Both sides then
    // predict across the edge in the same direction, and it stays unfiltered.
    const int same_dir_mode = vertical ? 1 : 0;
    if (qs && ps && MbQ->i16_pred_mode == same_dir_mode && MbP->i16_pred_mode == same_dir_mode) return 0;
    if (qs && ps) return outer ? 2 : 0;
    if (qs || ps) return outer ? 4 : 3;
  }
  // Comes after the depth rules, which would otherwise not be reached for DC macroblocks.
  if (deblock_intra(MbQ->mb_mode) || deblock_intra(MbP->mb_mode)) return outer ? 4 : 3;
  return -1;
}

PicMotionRecord **motion_of(const VideoState *p_Vid) {
  // The separate motion field takes precedence over that of the reconstructed picture. With
  // neither, the result is null and the callers give 0 to blocks without coefficients.
  if (p_Vid->enc_motion_field) return p_Vid->enc_motion_field;
  return p_Vid->current_recon ? p_Vid->current_recon->motion_field : nullptr;
}

// 1 when the motion of two 4x4 blocks differs enough to filter (H.264 8.7.2.1).
int motion_strength(const PicMotionRecord &q, const PicMotionRecord &p, int mvlimit) {
  // Compares pictures, not reference indices: different indices may name the same picture. An
  // unused list becomes kNoPicture.
  auto ref = [](const PicMotionRecord &m, int l) { return m.ref_idx[l] >= 0 ? m.ref_pic_id[l] : kNoPicture; };
  auto differ = [mvlimit](const MotionVector &a, const MotionVector &b) {
    // Vectors are in quarter samples, so 4 is one whole sample. mvlimit is the vertical limit,
    // which deblock_macroblock lowers to 2 for field coding.
    return std::abs(a.mv_x - b.mv_x) >= 4 || std::abs(a.mv_y - b.mv_y) >= mvlimit;
  };
  const PictureId q0 = ref(q, 0), q1 = ref(q, 1), p0 = ref(p, 0), p1 = ref(p, 1);
  // The two blocks must use the same pair of pictures, in whichever list each stands.
  if (!((q0 == p0 && q1 == p1) || (q0 == p1 && q1 == p0))) return 1;
  // Both lists name one picture, so either pairing of the vectors is valid and the edge is
  // filtered just when both fail. Vectors 0 and 8 against 8 and 0 differ when taken straight but
  // match crossed: strength 0.
  if (q0 == q1) {
    const bool straight = differ(q.mv[0], p.mv[0]) || differ(q.mv[1], p.mv[1]);
    const bool crossed = differ(q.mv[0], p.mv[1]) || differ(q.mv[1], p.mv[0]);
    return straight && crossed;
  }
  // The vectors of a list unused on both sides are compared as well, so they need equal values,
  // such as zero, in both blocks.
  if (q0 == p0) return differ(q.mv[0], p.mv[0]) || differ(q.mv[1], p.mv[1]);
  return differ(q.mv[0], p.mv[1]) || differ(q.mv[1], p.mv[0]);
}

// ---- frame set ----------------------------------------------------------------

void strength_frame(byte *S, Macroblock *MbQ, int edge, int mvlimit, bool vertical) {
  VideoState *p_Vid = MbQ->p_Vid;
  PixelPos pix;
  // edge is a luma position, 0, 4, 8 or 12. One lookup at the edge's first sample is enough to
  // find MbP, since in the frame set the whole edge borders one macroblock.
  neighbour_loc_frame(MbQ, vertical ? edge - 1 : 0, vertical ? 0 : edge - 1, LUMA_MB, &pix);
  Macroblock *MbP = edge ? MbQ : &mb_array(MbQ)[pix.mb_addr];
  // The top edge of a macroblock in a field picture is not treated as outer, which limits its
  // intra strength to 3.
  const bool outer = edge == 0 && (vertical || p_Vid->structure == FRAME);
  const int level = mb_level_strength(p_Vid, MbQ, MbP, outer, vertical);
  if (level >= 0) {
    for (int i = 0; i < 16; ++i) S[i] = (byte)level;
    return;
  }
  // Such an edge lies inside one partition, so its motion is the same on both sides. A 16x8
  // partition spans the full width and has no vertical edge inside the macroblock; 8x16 has no
  // horizontal one.
  const bool inner_of_partition = edge != 0 && (MbQ->mb_mode == MB_16x16 || MbQ->mb_mode == (vertical ? MB_16x8 : MB_8x16));
  PicMotionRecord **motion = motion_of(p_Vid);
  for (int k = 0; k < 4; ++k) {
    // Blocks are numbered in raster order, 4 to a row. For edge 8 and k = 1 the vertical case
    // gives 4 + 2 = 6 and the horizontal case 8 + 1 = 9.
    const int blkQ = vertical ? 4 * k + edge / 4 : edge + k;
    neighbour_loc_frame(MbQ, vertical ? edge - 1 : 4 * k, vertical ? 4 * k : edge - 1, LUMA_MB, &pix);
    const int blkP = (pix.y / 4) * 4 + pix.x / 4;
    int value;
    // Coefficients on either side give 2 and come before the motion test, which can give at most
    // 1.
    if (((MbQ->coded_blocks >> blkQ) & 1) || ((MbP->coded_blocks >> blkP) & 1)) {
      value = 2;
    } else if (inner_of_partition || !motion) {
      value = 0;
    } else {
      const PicMotionRecord &q = motion[MbQ->block_row + blkQ / 4][MbQ->block_col + blkQ % 4];
      const PicMotionRecord &p = motion[pix.pos_y / 4][pix.pos_x / 4];
      value = motion_strength(q, p, mvlimit);
    }
    // One value covers the four samples of a segment; luma_filter_frame relies on this when it
    // reads the first entry of each four.
    S[4 * k] = S[4 * k + 1] = S[4 * k + 2] = S[4 * k + 3] = (byte)value;
  }
}

void edge_strength_ver_frame(byte S[16], Macroblock *MbQ, int edge, int mvlimit) { strength_frame(S, MbQ, edge, mvlimit, true); }
void edge_strength_hor_frame(byte S[16], Macroblock *MbQ, int edge, int mvlimit) { strength_frame(S, MbQ, edge, mvlimit, false); }

// Thresholds of an edge between MbP (QP qpP) and MbQ; false when the edge
// cannot be filtered at all.
bool thresholds(const VideoState *p_Vid, const Macroblock *MbQ, int qpP, int qpQ, bool luma_scale, EdgeThresholds *t) {
  *t = edge_thresholds((qpP + qpQ + 1) >> 1, MbQ->df_alpha_offset, MbQ->df_beta_offset,
                       p_Vid->bitdepth_scale[luma_scale ? 0 : 1]);
  // An edge is dropped here when both thresholds are zero; with one of them zero it still goes to
  // the line filter.
  return t->alpha != 0 || t->beta != 0;
}

// Planes 1 and 2 take the chroma QPs. This matters when joined 4:4:4 chroma goes through the luma
// filter.
inline int plane_qp(const Macroblock *mb, int pl) { return pl == 0 ? mb->qp : mb->qp_chroma[pl - 1]; }

// Reads n samples on each side of the edge from (x, y) stepping (dx, dy) into
// the Q side and (-dxp, -dyp) into the P side, filters them and writes back.
template <int N, typename Filter>
void filter_samples(imgpel **img, int xq, int yq, int dxq, int dyq, int xp, int yp, int dxp, int dyp, Filter filter) {
  // Index 0 is the sample next to the edge on each side, and higher indices move away from it.
  int p[N], q[N];
  for (int k = 0; k < N; ++k) {
    q[k] = img[yq + k * dyq][xq + k * dxq];
    p[k] = img[yp - k * dyp][xp - k * dxp];
  }
  filter(p, q);
  // The outermost sample on each side is read for the decision but not written. Luma with N = 4
  // changes up to three samples a side, chroma with N = 2 changes one.
  for (int k = 0; k < N - 1; ++k) {
    img[yq + k * dyq][xq + k * dxq] = (imgpel)q[k];
    img[yp - k * dyp][xp - k * dxp] = (imgpel)p[k];
  }
}

void luma_filter_frame(int pl, imgpel **img, const byte *S, Macroblock *MbQ, int edge, bool vertical) {
  VideoState *p_Vid = MbQ->p_Vid;
  PixelPos pixP, pixQ;
  neighbour_loc_frame(MbQ, vertical ? edge - 1 : 0, vertical ? 0 : edge - 1, LUMA_MB, &pixP);
  // With idc 0 the edge is filtered even if the neighbour counts as unavailable; for other values
  // an unavailable neighbour ends it here.
  if (!(pixP.available || MbQ->df_disable_idc == 0)) return;
  neighbour_loc_frame(MbQ, vertical ? edge : 0, vertical ? 0 : edge, LUMA_MB, &pixQ);
  Macroblock *MbP = &mb_array(MbQ)[pixP.mb_addr];
  EdgeThresholds t;
  // One threshold pair serves the whole edge, because both QPs are constant along it. QPs 28 and
  // 31 average to (28 + 31 + 1) >> 1 = 30; the offsets come from MbQ alone.
  if (!thresholds(p_Vid, MbQ, plane_qp(MbP, pl), plane_qp(MbQ, pl), pl == 0, &t)) return;
  const int scale = p_Vid->bitdepth_scale[pl == 0 ? 0 : 1];
  const int max_value = p_Vid->max_imgpel_value_comp[pl];
  for (int i = 0; i < 16; ++i) {
    const int bS = S[i & ~3];
    if (bS == 0) continue;
    auto f = [&](int *p, int *q) { filter_luma_line(p, q, bS, t, scale, max_value); };
    if (vertical)
      filter_samples<4>(img, pixQ.pos_x, pixQ.pos_y + i, 1, 0, pixP.pos_x, pixP.pos_y + i, 1, 0, f);
    else
      filter_samples<4>(img, pixQ.pos_x + i, pixQ.pos_y, 0, 1, pixP.pos_x + i, pixP.pos_y, 0, 1, f);
  }
}

void luma_edge_filter_ver_frame(int pl, imgpel **img, const byte S[16], Macroblock *MbQ, int edge, int) {
  luma_filter_frame(pl, img, S, MbQ, edge, true);
}
void luma_edge_filter_hor_frame(int pl, imgpel **img, const byte S[16], Macroblock *MbQ, int edge, int) {
  luma_filter_frame(pl, img, S, MbQ, edge, false);
}

inline int chroma_bs(const byte *S, int i, int count, bool field_q_frame_p) {
  // Maps a chroma sample to one of the 16 luma strengths. With 16 chroma samples along the edge
  // the two match one to one.
  if (count == 16) return S[i];
  if (field_q_frame_p) return S[2 * i];
  // Two chroma samples share each segment of four: i = 0 to 7 read entries 0, 1, 4, 5, 8, 9, 12
  // and 13.
  return S[((i >> 1) << 2) + (i & 1)];
}

void chroma_filter_frame(imgpel **img, const byte *S, Macroblock *MbQ, int edge_cr, int uv, bool vertical) {
  VideoState *p_Vid = MbQ->p_Vid;
  const int cr_size[2] = {p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y};
  PixelPos pixP, pixQ;
  neighbour_loc_frame(MbQ, vertical ? edge_cr - 1 : 0, vertical ? 0 : edge_cr - 1, cr_size, &pixP);
  // The same availability rule as for luma, so that both are filtered or left alone together.
  if (!(pixP.available || MbQ->df_disable_idc == 0)) return;
  neighbour_loc_frame(MbQ, vertical ? edge_cr : 0, vertical ? 0 : edge_cr, cr_size, &pixQ);
  Macroblock *MbP = &mb_array(MbQ)[pixP.mb_addr];
  EdgeThresholds t;
  if (!thresholds(p_Vid, MbQ, MbP->qp_chroma[uv], MbQ->qp_chroma[uv], false, &t)) return;
  const int scale = p_Vid->bitdepth_scale[1];
  const int max_value = p_Vid->max_imgpel_value_comp[uv + 1];
  // In 4:2:2 a chroma block is 8 wide and 16 high, so a vertical edge has 16 samples and a
  // horizontal one 8.
  const int count = CHROMA_EDGE_SAMPLES[vertical ? 0 : 1][p_Vid->yuv_format];
  for (int i = 0; i < count; ++i) {
    const int bS = chroma_bs(S, i, count, false);
    if (bS == 0) continue;
    auto f = [&](int *p, int *q) { filter_chroma_line(p, q, bS, t, scale, max_value); };
    if (vertical)
      filter_samples<2>(img, pixQ.pos_x, pixQ.pos_y + i, 1, 0, pixP.pos_x, pixP.pos_y + i, 1, 0, f);
    else
      filter_samples<2>(img, pixQ.pos_x + i, pixQ.pos_y, 0, 1, pixP.pos_x + i, pixP.pos_y, 0, 1, f);
  }
}

void chroma_edge_filter_ver_frame(imgpel **img, const byte S[16], Macroblock *MbQ, int edge_cr, int, int uv) {
  chroma_filter_frame(img, S, MbQ, edge_cr, uv, true);
}
void chroma_edge_filter_hor_frame(imgpel **img, const byte S[16], Macroblock *MbQ, int edge_cr, int, int uv) {
  chroma_filter_frame(img, S, MbQ, edge_cr, uv, false);
}

// ---- MBAFF set ----------------------------------------------------------------

void strength_mbaff(byte *S, Macroblock *MbQ, int edge, int mvlimit, bool vertical) {
  VideoState *p_Vid = MbQ->p_Vid;
  PicMotionRecord **motion = motion_of(p_Vid);
  // Edge 16 stands for the extra top edge and works on row 1 of MbQ, so its P side is requested at
  // row 0.
  const int yQ = edge == 16 ? 1 : edge;
  int16_t mb_x = 0, mb_y = 0;
  // The position is in macroblocks; it is multiplied by 4 below to reach the 4x4 blocks of the
  // motion field.
  p_Vid->get_mb_position(p_Vid->PicPos, MbQ->mb_addr, &mb_x, &mb_y);
  for (int i = 0; i < 16; ++i) {
    PixelPos pixP;
    // Located anew for each sample, because a left edge between a frame and a field pair can
    // change its neighbour on the way down.
    p_Vid->locate_neighbour(MbQ, vertical ? edge - 1 : i, vertical ? i : yQ - 1, LUMA_MB, &pixP);
    Macroblock *MbP = &mb_array(MbQ)[pixP.mb_addr];
    const int blkQ = vertical ? (i / 4) * 4 + edge / 4 : (edge == 16 ? 0 : edge) + i / 4;
    const int blkP = (pixP.y / 4) * 4 + pixP.x / 4;
    // Left in p_Vid after the loop with the value of the last sample. deblock_macroblock reads it
    // after edge 0 to decide on the extra top edge, so the two have to stay in this order.
    p_Vid->mixedModeEdgeFlag = (byte)(MbQ->mb_field != MbP->mb_field);
    const bool outer =
        (vertical && edge == 0) ||
        (!vertical && edge == 0 &&
         (p_Vid->mbaff_frame_flag ? (!MbQ->mb_field && !MbP->mb_field) : p_Vid->structure == FRAME));
    // The starting value is the intra and SP/SI strength; the branch below replaces it for the
    // other macroblocks. Between a field and a frame macroblock it gives 1 without looking at the
    // vectors, whose vertical units differ there.
    int value = outer ? 4 : 3;
    if (p_Vid->type != SP_SLICE && p_Vid->type != SI_SLICE && !deblock_intra(MbQ->mb_mode) &&
        !deblock_intra(MbP->mb_mode)) {
      if (((MbQ->coded_blocks >> blkQ) & 1) || ((MbP->coded_blocks >> blkP) & 1))
        value = 2;
      else if (p_Vid->mixedModeEdgeFlag)
        value = 1;
      else if (!motion)
        value = 0;
      else
        value = motion_strength(motion[4 * mb_y + blkQ / 4][4 * mb_x + blkQ % 4], motion[pixP.pos_y / 4][pixP.pos_x / 4],
                                mvlimit);
    }
    S[i] = (byte)value;
  }
}

void edge_strength_ver_mbaff(byte S[16], Macroblock *MbQ, int edge, int mvlimit) { strength_mbaff(S, MbQ, edge, mvlimit, true); }
void edge_strength_hor_mbaff(byte S[16], Macroblock *MbQ, int edge, int mvlimit) { strength_mbaff(S, MbQ, edge, mvlimit, false); }

// One sample line of the MBAFF set: P and Q located per line; horizontal
// edges between field and frame macroblocks step two rows on one side.
template <int N, typename Filter>
bool mbaff_line(Macroblock *MbQ, imgpel **img, const int size[2], int i, int edge, bool vertical,
                Macroblock **MbP_out, Filter filter_with) {
  VideoState *p_Vid = MbQ->p_Vid;
  // The extra top edge (16) of a frame macroblock under a field pair filters
  // its second row with the last row of the pair's bottom macroblock.
  const int yQ = edge == 16 ? 1 : edge;
  PixelPos pixP, pixQ;
  p_Vid->locate_neighbour(MbQ, vertical ? edge - 1 : i, vertical ? i : yQ - 1, size, &pixP);
  // False means that this line was left alone, and MbP_out is not set in that case.
  if (!(pixP.available || MbQ->df_disable_idc == 0)) return false;
  p_Vid->locate_neighbour(MbQ, vertical ? edge : i, vertical ? i : yQ, size, &pixQ);
  Macroblock *MbP = &mb_array(MbQ)[pixP.mb_addr];
  *MbP_out = MbP;
  if (vertical) {
    filter_samples<N>(img, pixQ.pos_x, pixQ.pos_y, 1, 0, pixP.pos_x, pixP.pos_y, 1, 0, filter_with(MbP));
  } else {
    // Where a frame macroblock meets a field one, the frame side steps two rows at a time and so
    // touches rows of one parity, while the field side steps one. At most one of the two
    // increments is 2.
    const int incQ = (MbP->mb_field && !MbQ->mb_field) ? 2 : 1;
    const int incP = (MbQ->mb_field && !MbP->mb_field) ? 2 : 1;
    filter_samples<N>(img, pixQ.pos_x, pixQ.pos_y, 0, incQ, pixP.pos_x, pixP.pos_y, 0, incP, filter_with(MbP));
  }
  return true;
}

void luma_filter_mbaff(int pl, imgpel **img, const byte *S, Macroblock *MbQ, int edge, bool vertical) {
  VideoState *p_Vid = MbQ->p_Vid;
  const int scale = p_Vid->bitdepth_scale[pl == 0 ? 0 : 1];
  const int max_value = p_Vid->max_imgpel_value_comp[pl];
  for (int i = 0; i < 16; ++i) {
    const int bS = S[i];
    if (bS == 0) continue;
    Macroblock *MbP = nullptr;
    mbaff_line<4>(MbQ, img, LUMA_MB, i, edge, vertical, &MbP, [&](Macroblock *P) {
      // P is captured by value because the returned filter outlives the call whose parameter it
      // is. The thresholds are worked out for each line, as the neighbour and its QP may change
      // along the edge.
      return [&, P](int *p, int *q) {
        EdgeThresholds t;
        if (thresholds(p_Vid, MbQ, plane_qp(P, pl), plane_qp(MbQ, pl), pl == 0, &t))
          filter_luma_line(p, q, bS, t, scale, max_value);
      };
    });
  }
}

void luma_edge_filter_ver_mbaff(int pl, imgpel **img, const byte S[16], Macroblock *MbQ, int edge, int) {
  luma_filter_mbaff(pl, img, S, MbQ, edge, true);
}
void luma_edge_filter_hor_mbaff(int pl, imgpel **img, const byte S[16], Macroblock *MbQ, int edge, int) {
  luma_filter_mbaff(pl, img, S, MbQ, edge, false);
}

void chroma_filter_mbaff(imgpel **img, const byte *S, Macroblock *MbQ, int edge_cr, int uv, bool vertical) {
  VideoState *p_Vid = MbQ->p_Vid;
  const int cr_size[2] = {p_Vid->mb_cr_size_x, p_Vid->mb_cr_size_y};
  const int scale = p_Vid->bitdepth_scale[1];
  const int max_value = p_Vid->max_imgpel_value_comp[uv + 1];
  const int count = CHROMA_EDGE_SAMPLES[vertical ? 0 : 1][p_Vid->yuv_format];
  for (int i = 0; i < count; ++i) {
    Macroblock *MbP = nullptr;
    mbaff_line<2>(MbQ, img, cr_size, i, edge_cr, vertical, &MbP, [&](Macroblock *P) {
      return [&, P](int *p, int *q) {
        // The strength can be looked up only once P is known, since a field macroblock next to a
        // frame one spreads its 8 chroma samples evenly over the 16 entries: 0, 2, 4 and so on.
        const int bS = chroma_bs(S, i, count, MbQ->mb_field && !P->mb_field);
        EdgeThresholds t;
        if (bS && thresholds(p_Vid, MbQ, P->qp_chroma[uv], MbQ->qp_chroma[uv], false, &t))
          filter_chroma_line(p, q, bS, t, scale, max_value);
      };
    });
  }
}

void chroma_edge_filter_ver_mbaff(imgpel **img, const byte S[16], Macroblock *MbQ, int edge_cr, int, int uv) {
  chroma_filter_mbaff(img, S, MbQ, edge_cr, uv, true);
}
void chroma_edge_filter_hor_mbaff(imgpel **img, const byte S[16], Macroblock *MbQ, int edge_cr, int, int uv) {
  chroma_filter_mbaff(img, S, MbQ, edge_cr, uv, false);
}

// Filters one edge position of every plane the picture has.
void filter_edge(VideoState *p_Vid, Macroblock *MbQ, imgpel **luma, imgpel ***chroma, const byte *S, int dir,
                 int edge_index, int edge_pos, bool luma_edge) {
  // False for the inner edges 1 and 3 of a macroblock with the 8x8 transform, whose chroma may
  // still have an edge to filter.
  if (luma_edge) {
    LumaEdgeFilterFn lf = dir == 0 ? p_Vid->luma_edge_filter_ver : p_Vid->luma_edge_filter_hor;
    lf(0, luma, S, MbQ, edge_pos, 0);
    // Joined 4:4:4 chroma has the size of luma and goes through the luma filter with the same
    // strengths, as planes 1 and 2.
    if (p_Vid->P444_joined && chroma) {
      lf(1, chroma[0], S, MbQ, edge_pos, 0);
      lf(2, chroma[1], S, MbQ, edge_pos, 0);
    }
  }
  if ((p_Vid->yuv_format == YUV420 || p_Vid->yuv_format == YUV422) && chroma) {
    // In 4:2:0 luma edge 8 maps to chroma edge 4, and luma edges 4 and 12 give -4, no chroma edge.
    // In 4:2:2 the horizontal edges map to chroma rows 0, 4, 8 and 12. The extra edge 16 is passed
    // on unchanged.
    const int edge_cr = edge_pos == 16 ? 16 : CHROMA_EDGE[dir][edge_index][p_Vid->yuv_format];
    if (edge_cr >= 0) {
      ChromaEdgeFilterFn cf = dir == 0 ? p_Vid->chroma_edge_filter_ver : p_Vid->chroma_edge_filter_hor;
      cf(chroma[0], S, MbQ, edge_cr, 0, 0);
      cf(chroma[1], S, MbQ, edge_cr, 0, 1);
    }
  }
}

}  // namespace

// deblock_macroblock and filter_edge call through these pointers, so the strength and filter
// routines have to come from the same set.
void install_frame_deblocking(VideoState *p_Vid) {
  p_Vid->edge_strength_ver = edge_strength_ver_frame;
  p_Vid->edge_strength_hor = edge_strength_hor_frame;
  p_Vid->luma_edge_filter_hor = luma_edge_filter_hor_frame;
  p_Vid->luma_edge_filter_ver = luma_edge_filter_ver_frame;
  p_Vid->chroma_edge_filter_ver = chroma_edge_filter_ver_frame;
  p_Vid->chroma_edge_filter_hor = chroma_edge_filter_hor_frame;
}

void install_mbaff_deblocking(VideoState *p_Vid) {
  p_Vid->edge_strength_ver = edge_strength_ver_mbaff;
  p_Vid->edge_strength_hor = edge_strength_hor_mbaff;
  p_Vid->luma_edge_filter_hor = luma_edge_filter_hor_mbaff;
  p_Vid->luma_edge_filter_ver = luma_edge_filter_ver_mbaff;
  p_Vid->chroma_edge_filter_ver = chroma_edge_filter_ver_mbaff;
  p_Vid->chroma_edge_filter_hor = chroma_edge_filter_hor_mbaff;
}

void select_deblocking_routines(VideoState *p_Vid) {
  if (p_Vid->mbaff_frame_flag)
    install_mbaff_deblocking(p_Vid);
  else
    install_frame_deblocking(p_Vid);
  for (int i = 0; i < p_Vid->PicSizeInMbs; ++i) {
    Macroblock &mb = p_Vid->mb_data[i];
    // H.264 takes the QP of a PCM macroblock as 0 for filtering. It is set for the whole picture
    // up front, because a macroblock's QP is also read from its neighbours' edges.
    if (mb.mb_mode == MB_IPCM) mb.qp = mb.qp_chroma[0] = mb.qp_chroma[1] = 0;
  }
}

void deblock_picture(VideoState *p_Vid, imgpel **luma, imgpel ***chroma) {
  select_deblocking_routines(p_Vid);
  // Address order matters: each macroblock filters samples that earlier ones have already changed,
  // and a decoder repeats the same order.
  for (int i = 0; i < p_Vid->PicSizeInMbs; ++i) deblock_macroblock(p_Vid, luma, chroma, i);
}

void deblock_macroblock(VideoState *p_Vid, imgpel **luma, imgpel ***chroma, int mb_addr) {
  Macroblock *MbQ = &p_Vid->mb_data[mb_addr];
  const bool mbaff = p_Vid->mbaff_frame_flag != 0;
  // The vertical vector limit in quarter samples: in fields the rows lie twice as far apart, so 2
  // there equals 4 in a frame.
  const int mvlimit = (p_Vid->structure != FRAME || (mbaff && MbQ->mb_field)) ? 2 : 4;
  // Only the MBAFF strengths set this flag, so the reset keeps a value from an earlier macroblock
  // out of the extra-edge test.
  p_Vid->mixedModeEdgeFlag = 0;
  if (MbQ->df_disable_idc == 1) {
    MbQ->in_deblocking = 0;
    return;
  }
  MbQ->in_deblocking = 1;
  if (MbQ->mb_mode == MB_I8x8) QUILL_CHECK(MbQ->luma_transform_size_8x8_flag);
  // With the 8x8 transform edges 1 and 3 run through the middle of a transform block and get no
  // luma filtering.
  const bool filter_non8x8[4] = {true, !MbQ->luma_transform_size_8x8_flag, true, !MbQ->luma_transform_size_8x8_flag};

  int16_t mb_x = 0, mb_y = 0;
  mb_pixel_pos(p_Vid, mb_addr, LUMA_MB, &mb_x, &mb_y);
  // The left and top borders of the picture have no neighbour to filter against.
  bool edge_filter[2] = {mb_x != 0, mb_y != 0};
  // The bottom field macroblock of the first pair starts at row 16 but holds the first rows of its
  // field, so its top edge is a picture border as well.
  if (mbaff && mb_y == 16 && MbQ->mb_field) edge_filter[1] = false;
  // Value 2 keeps filtering inside the slice, so an outer edge also needs an available neighbour.
  if (MbQ->df_disable_idc == 2) {
    edge_filter[0] = edge_filter[0] && MbQ->mb_avail_a;
    // The bottom macroblock of a frame pair always filters against its top partner.
    const bool bottom_of_frame_pair = mbaff && (mb_addr & 1) && !MbQ->mb_field;
    edge_filter[1] = edge_filter[1] && (MbQ->mb_avail_b || bottom_of_frame_pair);
  }
  check_neighbour_availability(MbQ);

  const int mode = MbQ->mb_mode;
  const int st = MbQ->p_Slice ? MbQ->p_Slice->slice_type : p_Vid->type;
  // Separately coded colour planes are filtered as monochrome pictures.
  const int cfi = p_Vid->p_Inp->SeparateColourPlane ? 0
                  : p_Vid->active_sps                 ? (int)p_Vid->active_sps->chroma_format_idc
                                                      : p_Vid->yuv_format;
  const bool direct8x8 = p_Vid->active_sps && p_Vid->active_sps->direct_8x8_inference_flag;
  // Both skip modes share the shortcuts below; which one applies depends on the slice type.
  const bool skip_like = mode == MB_SKIP_DIRECT || mode == MB_VSSKIP;
  byte S[16];
  for (int dir = 0; dir < 2; ++dir) {
    EdgeStrengthFn strength = dir == 0 ? p_Vid->edge_strength_ver : p_Vid->edge_strength_hor;
    for (int edge = 0; edge < 4; ++edge) {
      // Edges without coefficients or motion differences are left out in P and
      // B slices only: SP and SI slices filter every edge (strength 3 inside).
      if (MbQ->cbp == 0 && (st == P_SLICE || st == B_SLICE)) {
        // Neither luma nor chroma has an edge here. In 4:2:2 the horizontal edges 1 and 3 stay in,
        // because chroma has edges at rows 4 and 12.
        if (!filter_non8x8[edge] && (dir == 0 ? cfi != 3 : cfi == 1)) continue;
        // Inner edges without a change of motion. A P skip or 16x16 macroblock has one motion
        // throughout, and a 16x8 one has no partition border across its width.
        if (edge > 0) {
          if ((skip_like && st == P_SLICE) || mode == MB_16x16 || mode == (dir == 0 ? MB_16x8 : MB_8x16))
            continue;
          // Motion changes at the middle edge 2 at most, so 1 and 3 go. This holds for 8x16 on
          // vertical edges, and for B skip when direct motion is kept for each 8x8 block.
          if ((edge & 1) && (mode == (dir == 0 ? MB_8x16 : MB_16x8) || (skip_like && st == B_SLICE && direct8x8)))
            continue;
        }
      }
      // Has to precede the strength call, which would use the address of a neighbour that may not
      // exist.
      if (edge == 0 && !edge_filter[dir]) continue;
      strength(S, MbQ, 4 * edge, mvlimit);
      bool any = false;
      // An edge with no strength at all skips the filters and their neighbour lookups.
      for (byte v : S) any = any || v != 0;
      if (any) filter_edge(p_Vid, MbQ, luma, chroma, S, dir, edge, 4 * edge, filter_non8x8[edge]);
      if (dir == 1 && edge == 0 && mbaff && !MbQ->mb_field && p_Vid->mixedModeEdgeFlag) {
        // Extra top edge of a frame macroblock under a field pair: its second field row.
        MbQ->in_deblocking = 2;
        // Reuses S, whose edge 0 values have been applied by now. Edge 16 does not count as outer,
        // so intra macroblocks get 3 here. in_deblocking is 2 just for these two calls and returns
        // to 1 for the edges that follow.
        strength(S, MbQ, 16, mvlimit);
        filter_edge(p_Vid, MbQ, luma, chroma, S, dir, 0, 16, true);
        MbQ->in_deblocking = 1;
      }
    }
  }
  MbQ->in_deblocking = 0;
}

}  // namespace quill::pack
