// The 8x8-partitioned candidate (P8x8 in P slices, B_8x8 in B slices). Each
// 8x8 block in turn tries the enabled sub-partitions (B slices first direct,
// then 8x8, 8x4, 4x8, 4x4; with the 8x8 transform only direct and 8x8, and
// direct only when direct motion is inferred per 8x8 block): the
// sub-partition search leaves each reference's best vectors and cost per
// list, the block takes the cheapest reference per list and, in B slices, the
// cheapest of list 0, list 1 and their bi-predictive pair; a direct block
// costs the distortion of its direct prediction. The block keeps the cheapest
// sub-partition by motion cost plus the cost of its sub_mb_type, and its
// motion goes into the picture's motion field before the next block is
// searched, so that the next block predicts its vectors from it. The whole
// macroblock is then coded and judged like every other candidate.
#include <algorithm>

#include "bitstream.h"

#include "global.h"
#include "macroblock.h"
#include "md_restrict_refs.h"
#include "mb_coding.h"
#include "mc_predict.h"
#include "md_inter.h"
#include "md_support.h"
#include "motion_search.h"
#include "parset.h"
#include "rdopt.h"
#include "slice.h"
#include "storable_picture.h"

namespace {

// ue(v) length of a value: the cost of a sub_mb_type.
int ue_bits(int v) {
  int len = 0, info = 0;
  ue_code_of(v, 0, &len, &info);
  return len;
}

bool list_used(int pdir, int list) { return pdir == 2 || pdir == list; }

// The motion of 8x8 block b8 into the motion field, both lists.
void write_b8_motion(Macroblock *mb, const P8x8Motion &m, int b8) {
  Slice *s = mb->p_Slice;
  PicMotionRecord **field = mb->p_Vid->enc_motion_field;
  for (int j = 2 * (b8 >> 1); j < 2 * (b8 >> 1) + 2; ++j)
    for (int i = 2 * (b8 & 1); i < 2 * (b8 & 1) + 2; ++i) {
      PicMotionRecord &r = field[mb->block_row + j][mb->block_col + i];
      for (int l = 0; l < 2; ++l) {
        const int ref = m.ref[l][b8];
        const bool used = list_used(m.pdir[b8], l) && ref >= 0;
        r.mv[l] = used ? m.mv[l][j][i] : MotionVector{0, 0};
        r.ref_idx[l] = static_cast<int8_t>(used ? ref : -1);
        r.ref_pic_id[l] = picture_id(used ? s->listX[l + mb->field_list_offset][ref] : nullptr);
        // The prediction reads the vector of the block's sub-partition and reference.
        if (used) s->all_mv[l][ref][m.mode[b8]][j][i] = m.mv[l][j][i];
      }
    }
}

// Direct prediction of 8x8 block b8 is usable: one direction and one
// reference pair over its four 4x4 blocks.
bool direct_block_usable(const Macroblock *mb, int b8) {
  const Slice *s = mb->p_Slice;
  const int r0 = mb->block_row + 2 * (b8 >> 1), c0 = mb->block_col + 2 * (b8 & 1);
  const int pdir = s->direct_pdir[r0][c0];
  if (pdir < 0) return false;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i)
      if (s->direct_pdir[r0 + j][c0 + i] != pdir || s->direct_ref_idx[0][r0 + j][c0 + i] != s->direct_ref_idx[0][r0][c0] ||
          s->direct_ref_idx[1][r0 + j][c0 + i] != s->direct_ref_idx[1][r0][c0])
        return false;
  return true;
}

// One sub-partition candidate of block b8: its motion into `cand` and its
// motion cost (without the sub_mb_type bits); DISTBLK_MAX when it cannot be coded.
distblk sub_partition_candidate(Macroblock *mb, int mode, int b8, int transform_8x8, int *lambda,
                                P8x8Motion *cand) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const bool b = s->slice_type == B_SLICE;
  const int r0 = 2 * (b8 >> 1), c0 = 2 * (b8 & 1);
  cand->mode[b8] = static_cast<int8_t>(mode);
  if (mode == 0) {
    if (!direct_block_usable(mb, b8)) return DISTBLK_MAX;
    const int row = mb->block_row + r0, col = mb->block_col + c0;
    cand->pdir[b8] = s->direct_pdir[row][col];
    for (int l = 0; l < 2; ++l) {
      const int ref = s->direct_ref_idx[l][row][col];
      cand->ref[l][b8] = static_cast<int8_t>(list_used(cand->pdir[b8], l) ? ref : -1);
      for (int j = r0; j < r0 + 2; ++j)
        for (int i = c0; i < c0 + 2; ++i) cand->mv[l][j][i] = ref >= 0 ? s->all_mv[l][ref][0][j][i] : MotionVector{0, 0};
    }
    distblk cost8 = 0;
    const distblk cost4 = direct_8x8_cost(mb, b8, &cost8);
    return transform_8x8 ? cost8 : cost4;
  }
  sub_partition_motion_search(mb, mode, b8, lambda);
  const int lists = b ? 2 : 1;
  int best_ref[2] = {0, 0};
  distblk best[2] = {DISTBLK_MAX, DISTBLK_MAX};
  for (int l = 0; l < lists; ++l) {
    const int list = l + mb->field_list_offset;
    const int refs = std::min<int>(s->listXsize[list], p_Vid->p_ME->ref_count_max);
    for (int r = 0; r < refs; ++r) {
      if (r > 0 && l == 0 && restricted_refs_active(mb) && !ref_area_is_reliable(mb, b8, 0, r, mode)) {
        ++p_Vid->tool_use.restricted_references;
        continue;
      }
      const distblk c = p_Vid->p_ME->block_motion_cost[mode][l][r][b8] + partition_ref_cost(mb, lambda[0], r, list);
      if (c < best[l]) {
        best[l] = c;
        best_ref[l] = r;
      }
    }
  }
  int pdir = best[1] < best[0] ? 1 : 0;
  distblk chosen = best[pdir];
  if (b && best[0] < UNSEARCHED_COST && best[1] < UNSEARCHED_COST) {
    const distblk bi = bipred_partition_cost(mb, mode, b8, best_ref[0], best_ref[1], lambda);
    if (bi < chosen) {
      pdir = 2;
      chosen = bi;
    }
  }
  if (chosen >= UNSEARCHED_COST) return DISTBLK_MAX;
  cand->pdir[b8] = static_cast<int8_t>(pdir);
  for (int l = 0; l < 2; ++l) {
    const bool used = list_used(pdir, l);
    cand->ref[l][b8] = static_cast<int8_t>(used ? best_ref[l] : -1);
    for (int j = r0; j < r0 + 2; ++j)
      for (int i = c0; i < c0 + 2; ++i)
        cand->mv[l][j][i] = used ? s->all_mv[l][best_ref[l]][mode][j][i] : MotionVector{0, 0};
  }
  return chosen;
}

}  // namespace

void write_p8x8_motion(Macroblock *mb, const P8x8Motion &m) {
  for (int b8 = 0; b8 < 4; ++b8) write_b8_motion(mb, m, b8);
}

bool p8x8_candidate_motion(Macroblock *mb, const MbDecisionParams *params, int transform_8x8, P8x8Motion *out,
                           distblk *cost_out) {
  distblk total = 0;
  Slice *s = mb->p_Slice;
  const bool b = s->slice_type == B_SLICE;
  const bool direct_8x8 = s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag;
  int lambda[3];
  scale_motion_lambdas(mb, params, lambda);
  // Direct blocks take their motion from the direct derivation of the whole macroblock.
  const bool direct = b && params->mode_enabled[0] && (!transform_8x8 || direct_8x8);
  if (direct) s->direct_motion(mb);
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk best = kNoCost;
    P8x8Motion cand = *out;
    for (int mode = direct ? 0 : MB_SUB_8x8; mode <= (transform_8x8 ? MB_SUB_8x8 : MB_SUB_4x4); ++mode) {
      if (mode > 0 && mode < MB_SUB_8x8) continue;
      if (mode > 0 && !params->mode_enabled[mode]) continue;
      distblk cost = sub_partition_candidate(mb, mode, b8, transform_8x8, lambda, &cand);
      if (cost >= DISTBLK_MAX) continue;
      cost += static_cast<distblk>(lambda[2]) * ue_bits(sub_mb_mode_to_type(s, mode, cand.pdir[b8]));
      if (cost < best) {
        best = cost;
        *out = cand;
      }
    }
    if (best == kNoCost) return false;
    total += best;
    // The chosen motion of the block, for the vector predictors of the next.
    write_b8_motion(mb, *out, b8);
  }
  if (cost_out) *cost_out = total;
  return true;
}

void set_modes_and_refs_p8x8(Macroblock *mb) {
  const RdoBuffers *rdo = mb->p_Slice->p_RDO;
  const P8x8Motion &m = rdo->p8x8[rdo->p8x8_in_use];
  mb->mb_mode = MB_P8x8;
  mb->is_intra = 0;
  for (int b8 = 0; b8 < 4; ++b8) mb->b8_info[b8] = B8Info{m.mode[b8], m.pdir[b8], {m.ref[0][b8], m.ref[1][b8]}, 0};
}

void predict_p8x8(Macroblock *mb, const P8x8Motion &m) {
  write_p8x8_motion(mb, m);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int b8 = 2 * (j >> 1) + (i >> 1);
      int modes[2] = {m.mode[b8], m.mode[b8]};
      const int8_t refs[2] = {m.ref[0][b8], m.ref[1][b8]};
      predict_luma_block(mb, 4 * i, 4 * j, 4, 4, m.pdir[b8], modes, refs, 0);
    }
  predict_chroma_by_b8(mb, [&](int b8) {
    return B8Motion{m.pdir[b8], m.mode[b8], m.mode[b8], m.ref[0][b8], m.ref[1][b8], 0};
  });
}
