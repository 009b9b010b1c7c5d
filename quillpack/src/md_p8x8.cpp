// The 8x8-partitioned candidate (P8x8 in P slices, B_8x8 in B slices). Each
// 8x8 block in turn tries the enabled sub-partitions (B slices first direct,
// then 8x8, 8x4, 4x8, 4x4; with the 8x8 transform only direct and 8x8, and
// direct only when direct motion is inferred per 8x8 block): the
// sub-partition search leaves each reference's best vectors and cost per
// list, the block takes the cheapest reference per list and, in B slices, the
// cheapest of list 0, list 1 and their bi-predictive pair; a direct block
// costs the distortion of its direct prediction. The block's motion goes into
// the picture's motion field before the next block is searched, so that the
// next block predicts its vectors from it. The whole macroblock is then coded
// and judged like every other candidate.
//
// Which sub-partition a block keeps: the rate-distortion decisions code the
// block with every candidate (prediction, residual, reconstruction) and keep
// the lowest D + lambda x R, R being the block's sub_mb_type, reference
// indices, vector differences, its coded_block_pattern bin (CABAC) and its
// coefficients, written into the coding state of the macroblock so far;
// SubMBCodingState says which state each later candidate of a block is
// measured from (2 the state before the block, 1 the state at the start of
// the macroblock, 0 the state the previous candidate's trial left). The
// low-complexity decision keeps the lowest motion cost plus the cost of the
// sub_mb_type, without coding.
#include <algorithm>
#include <cstring>

#include "bitstream.h"
#include "cabac.h"
#include "errdo.h"
#include "md_distortion.h"
#include "md_joint_planes.h"

#include "global.h"
#include "macroblock.h"
#include "md_restrict_refs.h"
#include "mode_mv_range.h"
#include "mb_coding.h"
#include "mc_predict.h"
#include "md_inter.h"
#include "md_support.h"
#include "motion_search.h"
#include "parset.h"
#include "rdopt.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// ue(v) length of a value: the cost of a sub_mb_type.
int ue_bits(int v) {
  int len = 0, info = 0;
  ue_code_of(v, 0, &len, &info);
  return len;
}

bool list_used(int pdir, int list) { return pdir == 2 || pdir == list; }

// The motion array that a block with bi-predictive motion set `set` is predicted from.
MotionVector *****block_motion_source(Slice *s, int set) {
  return set > 0 ? s->bipred_motion_sets[set - 1] : s->all_mv;
}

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
        // The prediction and the vector-difference writer read the vector of
        // the block's sub-partition and reference, from its motion set.
        if (used) block_motion_source(s, m.set[b8])[l][ref][m.mode[b8]][j][i] = m.mv[l][j][i];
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
// motion cost (without the sub_mb_type bits); DISTBLK_MAX when it cannot be
// coded. A direct block costs its prediction error measured for the 4x4
// transform, and *direct8 (when given) gets it measured for the 8x8 transform.
distblk sub_partition_candidate(Macroblock *mb, int mode, int b8, int *lambda, P8x8Motion *cand,
                                distblk *direct8 = nullptr) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const bool b = s->slice_type == B_SLICE;
  const int r0 = 2 * (b8 >> 1), c0 = 2 * (b8 & 1);
  cand->mode[b8] = static_cast<int8_t>(mode);
  cand->set[b8] = 0;
  if (mode == 0) {
    if (!direct_block_usable(mb, b8)) {
      if (direct8 != nullptr) *direct8 = DISTBLK_MAX;
      return DISTBLK_MAX;
    }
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
    if (direct8 != nullptr) *direct8 = cost8;
    return cost4;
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
      const distblk c = p_Vid->p_ME->block_motion_cost[mode][l][r][b8] + partition_ref_cost(mb, ref_index_lambda(mb, lambda), r, list);
      if (c < best[l]) {
        best[l] = c;
        best_ref[l] = r;
      }
    }
  }
  // B blocks may also take the motion sets of the iterative search of the
  // 8x8 sub-partition (BiPredSearch8x8).
  const PartitionPrediction pred = choose_partition_prediction(mb, mode, b8, best_ref, best, lambda);
  const int pdir = pred.pdir, set = pred.set;
  const distblk chosen = pred.cost;
  if (chosen >= UNSEARCHED_COST) return DISTBLK_MAX;
  if (set) best_ref[0] = best_ref[1] = 0;
  cand->pdir[b8] = static_cast<int8_t>(pdir);
  cand->set[b8] = static_cast<int8_t>(set);
  MotionVector *****motion = block_motion_source(s, set);
  for (int l = 0; l < 2; ++l) {
    const bool used = list_used(pdir, l);
    cand->ref[l][b8] = static_cast<int8_t>(used ? best_ref[l] : -1);
    for (int j = r0; j < r0 + 2; ++j)
      for (int i = c0; i < c0 + 2; ++i)
        cand->mv[l][j][i] = used ? motion[l][best_ref[l]][mode][j][i] : MotionVector{0, 0};
  }
  return chosen;
}

// The sub-partition modes block b8 tries, in their order: direct (B slices,
// when `direct`), then 8x8 and, with the 4x4 transform, 8x4, 4x8 and 4x4,
// each only when enabled. Returns the count.
int sub_mode_list(const MbDecisionParams *params, bool direct, int transform_8x8, int modes[5]) {
  int n = 0;
  if (direct) modes[n++] = 0;
  for (int mode = MB_SUB_8x8; mode <= (transform_8x8 ? MB_SUB_8x8 : MB_SUB_4x4); ++mode)
    if (params->mode_enabled[mode]) modes[n++] = mode;
  return n;
}

// Whether direct blocks are tried; their motion comes from the direct
// derivation of the whole macroblock, made here.
bool prepare_direct_blocks(Macroblock *mb, const MbDecisionParams *params, int transform_8x8) {
  Slice *s = mb->p_Slice;
  const bool direct_8x8 = s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag;
  const bool direct = s->slice_type == B_SLICE && params->mode_enabled[0] && (!transform_8x8 || direct_8x8);
  if (direct) s->direct_motion(mb);
  return direct;
}

// The CAVLC coefficient counts of 8x8 block b8's luma 4x4 blocks, which the
// coefficient writer leaves for the counts of the next blocks.
struct BlockCounts {
  int n[4];
};
BlockCounts block_counts(const Macroblock *mb, int b8) {
  BlockCounts c{};
  int ***nz = mb->p_Vid->nz_coeff;
  if (nz == nullptr) return c;
  for (int k = 0; k < 4; ++k) c.n[k] = nz[mb->mb_addr][2 * (b8 & 1) + (k & 1)][2 * (b8 >> 1) + (k >> 1)];
  return c;
}
void put_block_counts(Macroblock *mb, int b8, const BlockCounts &c) {
  int ***nz = mb->p_Vid->nz_coeff;
  if (nz == nullptr) return;
  for (int k = 0; k < 4; ++k) nz[mb->mb_addr][2 * (b8 & 1) + (k & 1)][2 * (b8 >> 1) + (k >> 1)] = c.n[k];
}

// The rate-distortion cost of 8x8 block b8 coded with the block's motion in
// `m`: the block is predicted, its residual coded and reconstructed, and its
// syntax written into the current coding state (the caller restores it).
// `decided_cbp` holds the coded_block_pattern bits of the blocks before it;
// *block_cbp receives the block's bit. Returns D alone once D reaches `bound`.
// A direct block's prediction is the one its direct cost formed just before.
distblk rd_cost_8x8_partition(Macroblock *mb, const P8x8Motion &m, int b8, int lambda, distblk bound,
                              int decided_cbp, int *block_cbp) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int mode = m.mode[b8], pdir = m.pdir[b8];
  const int t8 = mb->luma_transform_size_8x8_flag;
  mb->b8_info[b8] = B8Info{m.mode[b8], m.pdir[b8], {m.ref[0][b8], m.ref[1][b8]}, m.set[b8]};
  *block_cbp = 0;
  // A bi-predicted block whose explicit weight pair overflows cannot be coded.
  if (pdir == 2) {
    B8Info alone[4] = {};
    alone[b8] = mb->b8_info[b8];
    if (!bipred_weights_fit(mb, alone)) return kNoCost;
  }
  write_b8_motion(mb, m, b8);
  int cbp = 0;
  int64_t coded = 0;
  code_p8x8_block(mb, m, b8, &cbp, &coded, mode == 0 && s->slice_type == B_SLICE);
  const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
  distblk d = expects_losses(p_Vid) ? expected_block_distortion(mb, b8, bound) : luma_block_distortion(mb, x, y, 8);
  if (s->joint_444) d += joint_planes_inter_block(mb, m, b8, &cbp);
  *block_cbp = cbp & (1 << b8);
  if (d >= bound) return d;
  int rate = 0;
  const int type = sub_mb_mode_to_type(s, mode, pdir);
  if (s->symbol_mode == 1) {
    SyntaxElement se;
    se.type = SE_HEADER;
    se.value1 = type;
    s->writers.write_sub_mb_type(&se, partition_of(s, SE_HEADER));
    rate += se.len;
  } else {
    rate += ue_bits(type);
  }
  if (!(mode == 0 && s->slice_type == B_SLICE)) {
    const int bx = 2 * (b8 & 1), by = 2 * (b8 >> 1);
    for (int l = 0; l < 2; ++l)
      if (list_used(pdir, l)) rate += write_partition_ref_idx(mb, bx, by, l, m.ref[l][b8]);
    for (int l = 0; l < 2; ++l)
      if (list_used(pdir, l)) rate += write_partition_mvd(mb, bx, by, bx + 2, by + 2, m.ref[l][b8], l, mode, m.set[b8]);
  }
  if (s->symbol_mode == 1) rate += write_cbp_bit_cabac_bits(mb, b8, *block_cbp != 0, decided_cbp | *block_cbp);
  if (*block_cbp) {
    s->counted_residual = 1;
    rate += write_coeffs_b8(mb, 0, b8, mode, t8);
    if (s->joint_444)
      for (int p = 1; p <= 2; ++p) rate += write_coeffs_b8(mb, p, b8, mode, t8);
    s->counted_residual = 0;
  }
  return d + static_cast<distblk>(lambda) * rate;
}

}  // namespace

void write_p8x8_motion(Macroblock *mb, const P8x8Motion &m) {
  for (int b8 = 0; b8 < 4; ++b8) write_b8_motion(mb, m, b8);
}

bool p8x8_candidate_motion(Macroblock *mb, const MbDecisionParams *params, int transform_8x8, P8x8Motion *out,
                           distblk *cost_out, DirectCostSums *direct) {
  Slice *s = mb->p_Slice;
  const int t8 = mb->p_Inp->Transform8x8Mode;
  const int16_t *e = params->mode_enabled;
  int lambda[3];
  scale_motion_lambdas(mb, params, lambda);
  int modes[5];
  const int count = sub_mode_list(params, prepare_direct_blocks(mb, params, transform_8x8), transform_8x8, modes);
  distblk total = 0;
  bool usable = true;
  if (transform_8x8) direct->measured8 = direct->measured8 || (count > 0 && modes[0] == 0);
  for (int b8 = 0; b8 < 4; ++b8) {
    distblk best = kNoCost;
    bool tried = false;
    P8x8Motion cand = *out;
    for (int k = 0; k < count; ++k) {
      const int mode = modes[k];
      tried = true;
      distblk d8 = DISTBLK_MAX;
      distblk cost = sub_partition_candidate(mb, mode, b8, lambda, &cand, &d8);
      if (mode == 0) {
        // The direct sums of the macroblock; one unusable block makes them unusable.
        const distblk d4 = cost;
        if (d4 >= DISTBLK_MAX || direct->cost4 >= DISTBLK_MAX) {
          direct->cost4 = DISTBLK_MAX;
          if (transform_8x8) direct->cost8 = DISTBLK_MAX;
        } else {
          direct->cost4 += d4;
          if (transform_8x8) direct->cost8 = direct->cost8 >= DISTBLK_MAX || d8 >= DISTBLK_MAX ? DISTBLK_MAX : direct->cost8 + d8;
        }
        ++direct->blocks;
        // With the 8x8 transform a direct block weighs its 8x8 measure, or
        // the 4x4 one where that is not above it and the small
        // sub-partitions may be coded; Transform8x8Mode 2 codes none.
        if (transform_8x8)
          cost = t8 == 2 ? DISTBLK_MAX
                 : t8 == 1 && d8 >= d4 && e[MB_SUB_8x4] && e[MB_SUB_4x8] && e[MB_SUB_4x4] ? d4
                                                                                        : d8;
      }
      if (cost >= DISTBLK_MAX) continue;
      // The sub_mb_type rate: the quarter-sample lambda times its ue(v)
      // length, less one. (The sub_mb_type is sent whatever the size of the
      // block's reference list: its rate counts with a one-picture list too.)
      const int type = sub_mb_mode_to_type(s, mode, cand.pdir[b8]);
      cost += static_cast<distblk>(params->me_lambda_fp[2]) * ue_bits(type) - 1;
      if (cost < best) {
        best = cost;
        *out = cand;
      }
    }
    // A block without an enabled sub-partition, or with no usable one,
    // leaves the candidate unusable; the later blocks are still decided.
    if (!tried || best >= DISTBLK_MAX) {
      usable = false;
      continue;
    }
    total += best;
    // The chosen motion of the block, for the vector predictors of the next.
    write_b8_motion(mb, *out, b8);
  }
  *cost_out = usable ? total : kNoCost;
  return usable;
}

bool p8x8_candidate_rd(Macroblock *mb, const MbDecisionParams *params, int transform_8x8, P8x8Motion *out) {
  Slice *s = mb->p_Slice;
  RdoBuffers *rdo = s->p_RDO;
  VideoState *p_Vid = mb->p_Vid;
  const int state = mb->p_Inp->SubMBCodingState;
  int lambda[3];
  scale_motion_lambdas(mb, params, lambda);
  int modes[5];
  const int count = sub_mode_list(params, prepare_direct_blocks(mb, params, transform_8x8), transform_8x8, modes);
  // The block coders read the macroblock's mode (inter rounding, writers).
  mb->mb_mode = MB_P8x8;
  mb->is_intra = 0;
  StorablePicture *rec = p_Vid->current_recon;
  int decided_cbp = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    if (state == 2) s->rd.save_coding_state(mb, rdo->cs_trial);
    const int x = mb->sample_x + 8 * (b8 & 1), y = mb->sample_y + 8 * (b8 >> 1);
    distblk best = kNoCost;
    bool stored = false;
    int best_cbp = 0;
    imgpel best_rec[8][8];
    BlockCounts best_counts{};
    P8x8Motion cand = *out;
    for (int k = 0; k < count; ++k) {
      const int mode = modes[k];
      if (sub_partition_candidate(mb, mode, b8, lambda, &cand) >= DISTBLK_MAX) continue;
      int block_cbp = 0;
      ++p_Vid->tool_use.sub_mb_trials;
      const distblk rd = rd_cost_8x8_partition(mb, cand, b8, params->mode_lambda_fp, best, decided_cbp, &block_cbp);
      if (rd < best) {
        best = rd;
        *out = cand;
        best_cbp = block_cbp;
        for (int j = 0; j < 8; ++j) std::memcpy(best_rec[j], &rec->current_plane[y + j][x], sizeof(best_rec[j]));
        best_counts = block_counts(mb, b8);
        if (b8 < 3) {
          s->rd.save_coding_state(mb, rdo->cs_after_b8);
          stored = true;
        }
      }
      // The next candidate of the block is measured from the state the key names.
      if (k + 1 < count && state == 1) {
        s->rd.restore_coding_state(mb, rdo->cs_mb_start);
        ++p_Vid->tool_use.sub_mb_start_restores;
      } else if (k + 1 < count && state == 2) {
        s->rd.restore_coding_state(mb, rdo->cs_trial);
        ++p_Vid->tool_use.sub_mb_block_restores;
      }
    }
    if (best == kNoCost) {
      s->rd.restore_coding_state(mb, rdo->cs_mb_start);
      return false;
    }
    // The block as its best candidate coded it, for the blocks after it:
    // motion, reconstruction (the templates of compensated blocks), counts
    // and coding state.
    write_b8_motion(mb, *out, b8);
    mb->b8_info[b8] = B8Info{out->mode[b8], out->pdir[b8], {out->ref[0][b8], out->ref[1][b8]}, out->set[b8]};
    for (int j = 0; j < 8; ++j) std::memcpy(&rec->current_plane[y + j][x], best_rec[j], sizeof(best_rec[j]));
    put_block_counts(mb, b8, best_counts);
    decided_cbp |= best_cbp;
    s->rd.restore_coding_state(mb, stored ? rdo->cs_after_b8 : rdo->cs_mb_start);
  }
  return true;
}

void set_modes_and_refs_p8x8(Macroblock *mb) {
  const RdoBuffers *rdo = mb->p_Slice->p_RDO;
  const P8x8Motion &m = rdo->p8x8[rdo->p8x8_in_use];
  mb->mb_mode = MB_P8x8;
  mb->is_intra = 0;
  for (int b8 = 0; b8 < 4; ++b8) mb->b8_info[b8] = B8Info{m.mode[b8], m.pdir[b8], {m.ref[0][b8], m.ref[1][b8]}, m.set[b8]};
}

void predict_p8x8(Macroblock *mb, const P8x8Motion &m) {
  write_p8x8_motion(mb, m);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int b8 = 2 * (j >> 1) + (i >> 1);
      int modes[2] = {m.mode[b8], m.mode[b8]};
      const int8_t refs[2] = {m.ref[0][b8], m.ref[1][b8]};
      predict_luma_block(mb, 4 * i, 4 * j, 4, 4, m.pdir[b8], modes, refs, m.set[b8]);
    }
  predict_chroma_by_b8(mb, [&](int b8) {
    return B8Motion{m.pdir[b8], m.mode[b8], m.mode[b8], m.ref[0][b8], m.ref[1][b8], m.set[b8]};
  });
}

}  // namespace quill::pack
