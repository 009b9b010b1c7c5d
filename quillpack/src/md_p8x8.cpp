// The P8x8 candidate of P slices. Each 8x8 block in turn tries the enabled
// sub-partitions (8x8, 8x4, 4x8, 4x4; with the 8x8 transform only 8x8): the
// sub-partition search leaves each reference's best vectors and cost, the
// block takes the cheapest reference per sub-partition and the cheapest
// sub-partition by motion cost plus the cost of its sub_mb_type, and its
// motion goes into the picture's motion field before the next block is
// searched, so that the next block predicts its vectors from it. The whole
// macroblock is then coded and judged like every other candidate.
#include <algorithm>

#include "bitstream.h"

#include "global.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "mc_predict.h"
#include "md_inter.h"
#include "md_support.h"
#include "motion_search.h"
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

}  // namespace

void write_p8x8_motion(Macroblock *mb, const P8x8Motion &m) {
  Slice *s = mb->p_Slice;
  PicMotionRecord **field = mb->p_Vid->enc_motion_field;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int b8 = 2 * (j >> 1) + (i >> 1), ref = m.ref[b8];
      PicMotionRecord &r = field[mb->block_row + j][mb->block_col + i];
      r.mv[0] = m.mv[j][i];
      r.ref_idx[0] = static_cast<int8_t>(ref);
      r.ref_pic[0] = s->listX[0][ref];
      r.mv[1] = MotionVector{0, 0};
      r.ref_idx[1] = -1;
      r.ref_pic[1] = nullptr;
      // The prediction reads the vector of the block's sub-partition and reference.
      s->all_mv[0][ref][m.mode[b8]][j][i] = m.mv[j][i];
    }
}

bool p8x8_candidate_motion(Macroblock *mb, const MbDecisionParams *params, int transform_8x8, P8x8Motion *out,
                           distblk *cost_out) {
  distblk total = 0;
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  int lambda[3];
  scale_motion_lambdas(mb, params, lambda);
  const int refs = std::min<int>(s->listXsize[0], p_Vid->p_ME->ref_count_max);
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk best = kNoCost;
    for (int mode = MB_SUB_8x8; mode <= (transform_8x8 ? MB_SUB_8x8 : MB_SUB_4x4); ++mode) {
      if (!params->mode_enabled[mode]) continue;
      sub_partition_motion_search(mb, mode, b8, lambda);
      int best_ref = 0;
      distblk cost = DISTBLK_MAX;
      for (int r = 0; r < refs; ++r) {
        const distblk c = p_Vid->p_ME->block_motion_cost[mode][0][r][b8] + ref_index_cost(p_Vid, s, lambda[0], r, 0);
        if (c < cost) {
          cost = c;
          best_ref = r;
        }
      }
      cost += static_cast<distblk>(lambda[2]) * ue_bits(sub_mb_mode_to_type(s, mode, 0));
      if (cost < best) {
        best = cost;
        out->mode[b8] = static_cast<int8_t>(mode);
        out->ref[b8] = static_cast<int8_t>(best_ref);
        for (int j = 2 * (b8 >> 1); j < 2 * (b8 >> 1) + 2; ++j)
          for (int i = 2 * (b8 & 1); i < 2 * (b8 & 1) + 2; ++i) out->mv[j][i] = s->all_mv[0][best_ref][mode][j][i];
      }
    }
    if (best == kNoCost) return false;
    total += best;
    // The chosen motion of the block, for the vector predictors of the next.
    PicMotionRecord **field = p_Vid->enc_motion_field;
    for (int j = 2 * (b8 >> 1); j < 2 * (b8 >> 1) + 2; ++j)
      for (int i = 2 * (b8 & 1); i < 2 * (b8 & 1) + 2; ++i) {
        PicMotionRecord &r = field[mb->block_row + j][mb->block_col + i];
        r.mv[0] = out->mv[j][i];
        r.ref_idx[0] = out->ref[b8];
        r.ref_pic[0] = s->listX[0][out->ref[b8]];
      }
  }
  if (cost_out) *cost_out = total;
  return true;
}

void predict_p8x8(Macroblock *mb, const P8x8Motion &m) {
  write_p8x8_motion(mb, m);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int b8 = 2 * (j >> 1) + (i >> 1);
      int modes[2] = {m.mode[b8], 0};
      const int8_t refs[2] = {m.ref[b8], 0};
      predict_luma_block(mb, 4 * i, 4 * j, 4, 4, 0, modes, refs, 0);
    }
  predict_chroma_by_b8(mb, [&](int b8) { return B8Motion{0, m.mode[b8], 0, m.ref[b8], 0}; });
}
