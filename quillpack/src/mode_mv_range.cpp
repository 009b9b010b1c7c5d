// Motion-vector range test of a candidate mode, run by the mode decision for
// every inter mode it evaluates.
#include "mode_mv_range.h"

#include "mv_limits.h"
#include "global.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "parset.h"
#include "slice.h"

namespace quill::pack {

namespace {

constexpr int MODE_P8x8 = 8;
constexpr int MODE_VSP_SKIP = 15;
constexpr int VSP_BLOCK_MODE = 10;  // where view synthesis keeps its vectors

bool carries_no_motion(int mode) {
  return mode == 9 || mode == 10 || mode == 12 || mode == 13 || mode == 14 || mode == 16;
}

// Block-mode slot of the motion-search results for one 8x8 block.
int block_mode_slot(const Macroblock *currMB, const B8Info &b) {
  if (currMB->inside_view_mvp)
    return IVMP_MOTION_SLOT;
  return b.mode == MODE_VSP_SKIP ? VSP_BLOCK_MODE : b.mode;
}

bool vectors_in_range(const Macroblock *currMB, const B8Info *blocks) {
  const Slice *s = currMB->p_Slice;
  if (!s->all_mv)
    return true;
  for (int k = 0; k < 4; ++k) {
    const B8Info &b = blocks[k];
    if (b.pred_dir < 0)
      continue;
    const int row = (k >> 1) * 2, col = (k & 1) * 2;  // top-left 4x4 block of the 8x8 block
    for (int list = 0; list < 2; ++list) {
      const bool used = b.pred_dir == 2 || b.pred_dir == list;
      if (!used || b.ref_idx[list] < 0)
        continue;
      // Skip and direct motion taken over from another view may name an
      // index that this slice's list does not hold.
      if (b.ref_idx[list] >= s->listXsize[list + currMB->field_list_offset])
        return false;
      const MotionVector &mv = s->all_mv[list][b.ref_idx[list]][block_mode_slot(currMB, b)][row][col];
      const int16_t v[2] = {mv.mv_x, mv.mv_y};
      if (mv_out_of_range(currMB->p_Vid, v))
        return false;
    }
  }
  return true;
}


bool direct_possible(const Macroblock *currMB) {
  int8_t **pdir = currMB->p_Slice->direct_pdir;
  if (!pdir)
    return true;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      if (pdir[currMB->block_row + j][currMB->block_col + i] < 0)
        return false;
  return true;
}

}  // namespace

// Explicit weighted bi-prediction: the two weights of a reference pair must
// sum to a value that fits the prediction's signed 8-bit weight.
bool bipred_weights_fit(const Macroblock *currMB, const B8Info *blocks) {
  const Slice *s = currMB->p_Slice;
  if (!(s->weighted_prediction_mode == 1 || s->weighted_prediction_switch) || !s->wbp_weight)
    return true;
  const int components = (s->active_sps && s->active_sps->chroma_format_idc != 0) ? 3 : 1;
  for (int k = 0; k < 4; ++k) {
    const B8Info &b = blocks[k];
    if (b.pred_dir != 2)
      continue;
    for (int c = 0; c < components; ++c) {
      const int sum = s->wbp_weight[0][b.ref_idx[0]][b.ref_idx[1]][c] + s->wbp_weight[1][b.ref_idx[0]][b.ref_idx[1]][c];
      if (sum < -128 || sum > 127)
        return false;
    }
  }
  return true;
}

int mode_mvs_in_range(Macroblock *currMB, B8Info (*block8x8info)[4], int mode) {
  const B8Info *blocks = block8x8info[mode];

  // With the 8x8 transform a split macroblock keeps only direct and 8x8 sub-blocks.
  if (mode == MODE_P8x8 && currMB->luma_transform_size_8x8_flag)
    for (int k = 0; k < 4; ++k)
      if (blocks[k].mode != 0 && blocks[k].mode != 4)
        return 0;

  if (!carries_no_motion(mode) && !vectors_in_range(currMB, blocks))
    return 0;

  if (currMB->p_Slice->slice_type != B_SLICE)
    return 1;

  // B_8x8 has bi-predicted blocks like the whole-macroblock partitions: a
  // weight pair that does not fit cannot be coded there either.
  if ((mode <= MODE_P8x8 || mode == MODE_VSP_SKIP) && !bipred_weights_fit(currMB, blocks))
    return 0;

  if (mode != 0 && mode != MODE_VSP_SKIP)
    return 1;
  return direct_possible(currMB) ? 1 : 0;
}

}  // namespace quill::pack
