// Inter candidates of the B-slice mode decision: direct 16x16 (B skip when
// nothing is coded) and 16x16, 16x8, 8x16 predicted from list 0, list 1 or
// both. The partition searches leave each list's best vector per reference in
// all_mv; a partition takes the cheapest of the best list-0 reference, the
// best list-1 reference and their bi-predictive pair, and its motion goes into
// the picture's motion field for both lists at once so that the next
// partition's predictors, the vector-difference writer and the deblocking
// filter see it. With BiPredMotionEstimation a partition whose references
// are 0 in both lists may also take one of the two bi-predictive motion sets
// that the iterative search of both vectors left.
#include <cstring>

#include "global.h"
#include "macroblock.h"
#include "mc_predict.h"
#include "md_inter.h"
#include "mb_coding.h"
#include "md_support.h"
#include "motion_search.h"
#include "rdopt.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

struct PartitionShape {
  int count, w4, h4;
};
constexpr PartitionShape kShape[4] = {{1, 4, 4}, {1, 4, 4}, {2, 4, 2}, {2, 2, 4}};

void partition_origin(int mode, int part, int *bx, int *by) {
  *bx = mode == 3 ? 2 * part : 0;
  *by = mode == 2 ? 2 * part : 0;
}

bool list_used(int pdir, int list) { return pdir == 2 || pdir == list; }

void set_record(Macroblock *mb, PicMotionRecord &m, int list, bool used, MotionVector v, int ref) {
  Slice *s = mb->p_Slice;
  m.mv[list] = used ? v : MotionVector{0, 0};
  m.ref_idx[list] = static_cast<int8_t>(used ? ref : -1);
  m.ref_pic_id[list] = picture_id(used ? s->listX[list + mb->field_list_offset][ref] : nullptr);
}

// Motion of one partition of mode 1-3 into the motion field, both lists.
void write_partition_motion_b(Macroblock *mb, int mode, int part) {
  Slice *s = mb->p_Slice;
  const PartitionShape &shape = kShape[mode];
  int bx, by;
  partition_origin(mode, part, &bx, &by);
  const int b8 = 2 * (by >> 1) + (bx >> 1);
  const int pdir = mb->inter_pdir_choice[mode][b8];
  const int refs[2] = {mb->inter_ref_choice[mode][b8], mb->inter_ref_choice_l1[mode][b8]};
  const int set = mb->inter_bipred_choice[mode][b8];
  MotionVector *****motion = set ? s->bipred_motion_sets[set - 1] : s->all_mv;
  for (int j = by; j < by + shape.h4; ++j)
    for (int i = bx; i < bx + shape.w4; ++i) {
      PicMotionRecord &m = mb->p_Vid->enc_motion_field[mb->block_row + j][mb->block_col + i];
      for (int l = 0; l < 2; ++l) {
        const bool used = list_used(pdir, l);
        set_record(mb, m, l, used, used ? motion[l][refs[l]][mode][j][i] : MotionVector{0, 0}, refs[l]);
      }
    }
}

// Direct motion of the sixteen 4x4 blocks into the motion field.
void write_direct_motion(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int row = mb->block_row + j, col = mb->block_col + i;
      const int pdir = s->direct_pdir[row][col];
      PicMotionRecord &m = mb->p_Vid->enc_motion_field[row][col];
      for (int l = 0; l < 2; ++l) {
        const int ref = s->direct_ref_idx[l][row][col];
        const bool used = list_used(pdir, l) && ref >= 0;
        set_record(mb, m, l, used, used ? s->all_mv[l][ref][0][j][i] : MotionVector{0, 0}, ref);
      }
    }
}

// Direct motion is usable when every block has a direction and each 8x8 block
// has one direction, one reference pair and one vector per list: it is then
// predicted per 8x8 block like the partitions' (direct motion without 8x8
// inference can differ per 4x4 block, which this prediction cannot follow).
bool direct_motion_usable(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int r0 = mb->block_row + 2 * (b8 >> 1), c0 = mb->block_col + 2 * (b8 & 1);
    const int pdir = s->direct_pdir[r0][c0];
    if (pdir < 0) return false;
    mb->inter_pdir_choice[0][b8] = static_cast<int8_t>(pdir);
    mb->inter_ref_choice[0][b8] = s->direct_ref_idx[0][r0][c0];
    mb->inter_ref_choice_l1[0][b8] = s->direct_ref_idx[1][r0][c0];
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i)
        if (s->direct_pdir[r0 + j][c0 + i] != pdir || s->direct_ref_idx[0][r0 + j][c0 + i] != s->direct_ref_idx[0][r0][c0] ||
            s->direct_ref_idx[1][r0 + j][c0 + i] != s->direct_ref_idx[1][r0][c0])
          return false;
    for (int l = 0; l < 2; ++l) {
      const int ref = s->direct_ref_idx[l][r0][c0];
      if (!list_used(pdir, l) || ref < 0 || ref >= s->max_ref_entries) continue;
      MotionVector **v = s->all_mv[l][ref][0];
      const int y = 2 * (b8 >> 1), x = 2 * (b8 & 1);
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
          if (v[y + j][x + i].mv_x != v[y][x].mv_x || v[y + j][x + i].mv_y != v[y][x].mv_y) return false;
    }
  }
  return true;
}

void set_partition_choice(Macroblock *mb, int mode, int part, int pdir, int ref0, int ref1, int set) {
  for (int b8 = 0; b8 < 4; ++b8) {
    const bool in = mode == 2 ? (b8 >> 1) == part : mode == 3 ? (b8 & 1) == part : true;
    if (!in) continue;
    mb->inter_pdir_choice[mode][b8] = static_cast<int8_t>(pdir);
    mb->inter_ref_choice[mode][b8] = static_cast<int8_t>(list_used(pdir, 0) ? ref0 : -1);
    mb->inter_ref_choice_l1[mode][b8] = static_cast<int8_t>(list_used(pdir, 1) ? ref1 : -1);
    mb->inter_bipred_choice[mode][b8] = static_cast<int8_t>(set);
  }
}

}  // namespace

distblk inter_candidate_motion_b(Macroblock *mb, int mode, const int lambda_mf[3]) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  if (mode == 0) {
    std::memset(mb->inter_bipred_choice[0], 0, 4);
    s->direct_motion(mb);
    if (!direct_motion_usable(mb)) {
      std::memset(mb->inter_pdir_choice[0], -1, 4);
      return DISTBLK_MAX;
    }
    write_direct_motion(mb);
    return 0;
  }
  distblk total = 0;
  int lambda[3] = {lambda_mf[0], lambda_mf[1], lambda_mf[2]};
  const PartitionShape &shape = kShape[mode];
  for (int part = 0; part < shape.count; ++part) {
    partition_motion_search(mb, mode, part, lambda);
    int best_ref[2] = {0, 0};
    distblk best[2] = {DISTBLK_MAX, DISTBLK_MAX};
    for (int l = 0; l < 2; ++l)
      for (int r = 0; r < s->listXsize[l + mb->field_list_offset] && r < p_Vid->p_ME->ref_count_max; ++r) {
        const distblk c = p_Vid->p_ME->block_motion_cost[mode][l][r][part] + ref_index_cost(p_Vid, s, ref_index_lambda(mb, lambda), r, l + mb->field_list_offset);
        if (c < best[l]) {
          best[l] = c;
          best_ref[l] = r;
        }
      }
    const PartitionPrediction pred = choose_partition_prediction(mb, mode, part, best_ref, best, lambda);
    const int pdir = pred.pdir, set = pred.set;
    const distblk chosen = pred.cost;
    if (mode == MB_16x16) {
      mb->b16x16_refs[0] = static_cast<int8_t>(best_ref[0]);
      mb->b16x16_refs[1] = static_cast<int8_t>(best_ref[1]);
      mb->b16x16_both_searched = best[0] < UNSEARCHED_COST && best[1] < UNSEARCHED_COST;
    }
    if (set) best_ref[0] = best_ref[1] = 0;
    set_partition_choice(mb, mode, part, pdir, best_ref[0], best_ref[1], set);
    write_partition_motion_b(mb, mode, part);
    total = chosen >= DISTBLK_MAX || total >= DISTBLK_MAX ? DISTBLK_MAX : total + chosen;
  }
  return total;
}

int inter_candidate_usable_b(const Macroblock *mb, int mode) { return mb->inter_pdir_choice[mode][0] >= 0; }

int b16x16_direction_count(const Macroblock *mb, int mode) {
  const Slice *s = mb->p_Slice;
  if (mode != MB_16x16 || s->slice_type != B_SLICE || mb->inside_view_mvp) return 1;
  const bool sets = get_mode_flag(mb->p_Vid, MB_16x16) && s->bipred_motion_sets[0] != nullptr &&
                    s->bipred_motion_sets[1] != nullptr;
  return sets ? 5 : 3;
}

bool b16x16_direction(Macroblock *mb, int direction) {
  static constexpr int kPdir[5] = {0, 1, 2, 2, 2};
  const bool bi = direction >= 2;
  if (bi && !mb->b16x16_both_searched) return false;
  const int set = direction >= 3 ? direction - 2 : 0;
  const int ref0 = set ? 0 : mb->b16x16_refs[0], ref1 = set ? 0 : mb->b16x16_refs[1];
  set_partition_choice(mb, MB_16x16, 0, kPdir[direction], ref0, ref1, set);
  return true;
}

void write_candidate_motion_b(Macroblock *mb, int mode) {
  if (mode == 0) {
    write_direct_motion(mb);
  } else {
    for (int part = 0; part < kShape[mode].count; ++part) write_partition_motion_b(mb, mode, part);
  }
}

void predict_inter_candidate_b(Macroblock *mb, int mode) {
  write_candidate_motion_b(mb, mode);
  // Luma per 8x8 block: every candidate here has one direction and one
  // reference pair per 8x8 block.
  for (int b8 = 0; b8 < 4; ++b8) {
    int modes[2] = {mode, mode};
    const int8_t refs[2] = {mb->inter_ref_choice[mode][b8], mb->inter_ref_choice_l1[mode][b8]};
    predict_luma_block(mb, 8 * (b8 & 1), 8 * (b8 >> 1), 8, 8, mb->inter_pdir_choice[mode][b8], modes, refs,
                       mb->inter_bipred_choice[mode][b8]);
  }
  predict_chroma_by_b8(mb, [&](int b8) {
    return B8Motion{mb->inter_pdir_choice[mode][b8], mode, mode, mb->inter_ref_choice[mode][b8],
                    mb->inter_ref_choice_l1[mode][b8], mb->inter_bipred_choice[mode][b8]};
  });
}

void store_mb_motion_inter_b(Macroblock *mb) {
  if (mb->inside_view_mvp) {
    store_inherited_motion(mb);
    return;
  }
  const int mode = mb->mb_mode;
  if (mode == MB_P8x8 && mb->p_Vid->enc_motion_field != nullptr) {
    const RdoBuffers *rdo = mb->p_Slice->p_RDO;
    write_p8x8_motion(mb, rdo->p8x8[rdo->p8x8_in_use]);
    return;
  }
  if (mode > MB_8x16 || mb->p_Vid->enc_motion_field == nullptr) {
    store_mb_motion_b(mb);
    return;
  }
  for (int b8 = 0; b8 < 4; ++b8) {
    const B8Info &b = mb->b8_info[b8];
    mb->inter_pdir_choice[mode][b8] = b.pred_dir;
    mb->inter_ref_choice[mode][b8] = b.ref_idx[0];
    mb->inter_ref_choice_l1[mode][b8] = b.ref_idx[1];
    mb->inter_bipred_choice[mode][b8] = b.bipred_set;
  }
  if (mode == 0)
    write_direct_motion(mb);
  else
    for (int part = 0; part < kShape[mode].count; ++part) write_partition_motion_b(mb, mode, part);
}

}  // namespace quill::pack
