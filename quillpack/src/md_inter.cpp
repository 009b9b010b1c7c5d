// Inter candidates of the P-slice mode decision. The partition searches leave
// their best vector per reference in the slice's all_mv; the candidate takes
// the cheapest list-0 reference per partition (search cost plus reference
// index cost), writes that motion into the picture's motion field so that the
// next partition, the vector-difference writer and the deblocking filter see
// it, predicts every block from its reference and codes the residual with the
// inter quantiser.
#include "md_inter.h"

#include <algorithm>
#include <cstring>

#include "check.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "md_restrict_refs.h"
#include "mb_coding.h"
#include "mc_predict.h"
#include "me_satd_cache.h"
#include "parset.h"
#include "md_joint_planes.h"
#include "md_support.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "rdopt.h"
#include "residual.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

using residual_detail::copy_samples;
using residual_detail::luma_target;

namespace {

// Partitions of modes 0-3: count, and origin and size in 4x4 blocks.
struct PartitionShape {
  int count, w4, h4;
};
constexpr PartitionShape kShape[4] = {{1, 4, 4}, {1, 4, 4}, {2, 4, 2}, {2, 2, 4}};

void partition_origin(int mode, int part, int *bx, int *by) {
  *bx = mode == 3 ? 2 * part : 0;
  *by = mode == 2 ? 2 * part : 0;
}

// The 8x8 blocks covered by a partition.
void for_partition_b8(int mode, int part, int8_t choice[4], int8_t ref) {
  for (int b8 = 0; b8 < 4; ++b8) {
    const bool in = mode == 2 ? (b8 >> 1) == part : mode == 3 ? (b8 & 1) == part : true;
    if (in) choice[b8] = ref;
  }
}

void write_partition_motion(Macroblock *mb, int mode, int bx, int by, int w4, int h4, int ref) {
  Slice *s = mb->p_Slice;
  PicMotionRecord **field = mb->p_Vid->enc_motion_field;
  for (int j = by; j < by + h4; ++j)
    for (int i = bx; i < bx + w4; ++i) {
      PicMotionRecord &m = field[mb->block_row + j][mb->block_col + i];
      m.mv[0] = s->all_mv[0][std::min(ref, s->max_ref_entries - 1)][mode][j][i];
      m.ref_idx[0] = static_cast<int8_t>(ref);
      m.ref_pic_id[0] = picture_id(ref < s->listXsize[mb->field_list_offset] ? s->listX[mb->field_list_offset][ref] : nullptr);
      m.mv[1] = MotionVector{0, 0};
      m.ref_idx[1] = -1;
      m.ref_pic_id[1] = kNoPicture;
    }
}

// P skip motion. With depth-based prediction: the base view's motion at the
// macroblock's disparity, else the depth-based predictor of reference 0.
// Otherwise H.264 8.4.1.1: reference 0 and a zero vector when A or B is
// unavailable or either has reference 0 with a zero vector, else the 16x16
// predictor of reference 0.
MotionVector skip_motion(Macroblock *mb, int *ref) {
  *ref = 0;
  // A compensated skip of a depth-predicted slice takes the predictor of the
  // compensation reference.
  if (mb->p_Slice->depth_based_mvp_flag && mb->alc_flag && mb->p_Slice->alc_ref_idx >= 0) {
    skip_motion_for_ref(mb);
    *ref = mb->interview_ref_idx[0];
    return mb->interview_mv[0];
  }
  if (mb->p_Slice->depth_based_mvp_flag) {
    inter_view_skip_candidate(mb);
    *ref = mb->interview_ref_idx[0];
    return mb->interview_mv[0];
  }
  return p_skip_vector(mb);
}

// Coded-block bits of the four 4x4 blocks of 8x8 block b8.
constexpr int64_t kB8CodedBits[4] = {0x33, 0x33 << 2, 0x33 << 8, 0x33 << 10};

// Drops the residual of 8x8 block b8 of a plane: the prediction becomes its
// reconstruction and its coefficients are cleared.
void discard_8x8_residual(Macroblock *mb, int plane, int b8, int *cbp, int64_t *coded) {
  Slice *s = mb->p_Slice;
  *cbp &= ~(1 << b8);
  *coded &= ~kB8CodedBits[b8];
  for (int k = 0; k < 4; ++k) s->ac_coeff_store[4 * plane + b8][k][0][0] = 0;
  const int x = 8 * (b8 & 1), y = 8 * (b8 >> 1);
  copy_samples(luma_target(mb) + mb->sample_y + y, mb->sample_x + x, s->mb_prediction[plane] + y, x, 8, 8);
  // An SP block without levels is the prediction re-quantised at QS.
  if (s->slice_type == SP_SLICE && plane == 0)
    for (int b4 = 0; b4 < 4; ++b4) quantise_sp_prediction4x4(mb, 0, x + 4 * (b4 & 1), y + 4 * (b4 >> 1));
}

// Luminance compensation measures each block's template on the
// reconstruction above and left of the block, as the decoder does, so a
// compensated macroblock (4x4 transform) is predicted and coded 8x8 block by
// 8x8 block: the 16x16 partition by whole 8x8 blocks, the other partitions
// by 4x4 blocks, each predicted once the one before is reconstructed. One
// square block at (x, y) of size `size` with list-0 `mode` and `ref`: its
// prediction and the residual it leaves.
void predict_alc_block(Macroblock *mb, int x, int y, int size, int mode, int8_t ref) {
  Slice *s = mb->p_Slice;
  imgpel **src = mb->p_Vid->source_plane + mb->source_y;
  int modes[2] = {mode, 0};
  const int8_t refs[2] = {ref, 0};
  predict_luma_block(mb, x, y, size, size, 0, modes, refs, 0);
  for (int j = y; j < y + size; ++j)
    for (int i = x; i < x + size; ++i) s->mb_residual_org[0][j][i] = src[j][mb->sample_x + i] - s->mb_prediction[0][j][i];
}

// Drops the residual of 8x8 block b8 of a compensated macroblock predicted
// 4x4 by 4x4: the blocks after the first took their templates from
// reconstructions that held the residual, so each is predicted again, in
// coding order, and that prediction becomes its reconstruction.
void discard_8x8_residual_alc(Macroblock *mb, int b8, int mode, int8_t ref, int *cbp, int64_t *coded) {
  Slice *s = mb->p_Slice;
  *cbp &= ~(1 << b8);
  *coded &= ~kB8CodedBits[b8];
  for (int k = 0; k < 4; ++k) s->ac_coeff_store[b8][k][0][0] = 0;
  int modes[2] = {mode, 0};
  const int8_t refs[2] = {ref, 0};
  for (int b4 = 0; b4 < 4; ++b4) {
    const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
    predict_luma_block(mb, x, y, 4, 4, 0, modes, refs, 0);
    copy_samples(luma_target(mb) + mb->sample_y + y, mb->sample_x + x, s->mb_prediction[0] + y, x, 4, 4);
  }
}

// Codes 8x8 block b8 of a compensated macroblock into cbp and coded, as one
// predicted 8x8 block (`whole`) or 4x4 by 4x4. A block whose few small levels
// cost more to send than they save is dropped before the next block takes
// its templates.
void code_alc_8x8(Macroblock *mb, int b8, int mode, int8_t ref, bool whole, int *cbp, int64_t *coded) {
  const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
  if (whole) predict_alc_block(mb, x0, y0, 8, mode, ref);
  int cost = 0;
  for (int b4 = 0; b4 < 4; ++b4) {
    const int x = x0 + 4 * (b4 & 1), y = y0 + 4 * (b4 >> 1);
    if (!whole) predict_alc_block(mb, x, y, 4, mode, ref);
    if (residual_coders(mb).luma4x4(mb, 0, x, y, &cost, 0)) {
      *cbp |= 1 << b8;
      *coded |= int64_t{1} << (4 * (y >> 2) + (x >> 2));
    }
  }
  if (transform_bypass(mb) || cost > 4 || !(*cbp & (1 << b8))) return;
  if (whole) discard_8x8_residual(mb, 0, b8, cbp, coded);
  else discard_8x8_residual_alc(mb, b8, mode, ref, cbp, coded);
}

void code_alc_luma(Macroblock *mb, int mode, const int8_t *choice) {
  Slice *s = mb->p_Slice;
  QUILL_CHECK(mode == MB_16x16 || mode == MB_16x8 || mode == MB_8x16 || mode == MB_P8x8);
  const P8x8Motion *p8 = mode == MB_P8x8 ? &s->p_RDO->p8x8[s->p_RDO->p8x8_in_use] : nullptr;
  for (int b8 = 0; b8 < 4; ++b8)
    code_alc_8x8(mb, b8, p8 ? p8->mode[b8] : mode, p8 ? p8->ref[0][b8] : choice[b8], mode == MB_16x16, &mb->cbp,
                 &mb->coded_blocks);
}

}  // namespace

// Residual of 8x8 block b8 of a plane with the macroblock's transform size;
// returns its coefficient cost. A block whose few small levels cost more to
// send than they save is dropped (lossless coding keeps every residual, and
// so does a switching SP picture, whose target needs every level).
int code_inter_block_residual(Macroblock *mb, int plane, int b8, int *cbp, int64_t *coded) {
  const bool keep_all = transform_bypass(mb) || mb->p_Slice->sp_switching;
  int cost = 0;
  if (mb->luma_transform_size_8x8_flag) {
    if (residual_coders(mb).luma8x8(mb, plane, b8, &cost, 0)) {
      *cbp |= 1 << b8;
      *coded |= kB8CodedBits[b8];
    }
  } else {
    for (int b4 = 0; b4 < 4; ++b4) {
      const int x = 8 * (b8 & 1) + 4 * (b4 & 1), y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
      if (residual_coders(mb).luma4x4(mb, plane, x, y, &cost, 0)) {
        *cbp |= 1 << b8;
        *coded |= int64_t{1} << (4 * (y >> 2) + (x >> 2));
      }
    }
  }
  if (!keep_all && cost <= 4 && (*cbp & (1 << b8))) {
    discard_8x8_residual(mb, plane, b8, cbp, coded);
    cost = 0;
  }
  return cost;
}

void code_inter_plane_residual(Macroblock *mb, int plane, int *cbp, int64_t *coded) {
  const bool keep_all = transform_bypass(mb) || mb->p_Slice->sp_switching;
  int total = 0;
  for (int b8 = 0; b8 < 4; ++b8) total += code_inter_block_residual(mb, plane, b8, cbp, coded);
  // The residual of a plane with little left in total is dropped as well.
  if (!keep_all && total <= 5 && (*cbp & 15)) {
    for (int b8 = 0; b8 < 4; ++b8)
      if (*cbp & (1 << b8)) discard_8x8_residual(mb, plane, b8, cbp, coded);
  }
}

int code_p8x8_block(Macroblock *mb, const P8x8Motion &m, int b8, int *cbp, int64_t *coded, bool predicted) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
  if (mb->alc_flag) {
    code_alc_8x8(mb, b8, m.mode[b8], m.ref[0][b8], false, cbp, coded);
    return 0;
  }
  int modes[2] = {m.mode[b8], m.mode[b8]};
  const int8_t refs[2] = {m.ref[0][b8], m.ref[1][b8]};
  if (!predicted)
    for (int b4 = 0; b4 < 4; ++b4)
      predict_luma_block(mb, x0 + 4 * (b4 & 1), y0 + 4 * (b4 >> 1), 4, 4, m.pdir[b8], modes, refs, m.set[b8]);
  imgpel **src = p_Vid->source_plane + mb->source_y;
  for (int y = y0; y < y0 + 8; ++y)
    for (int x = x0; x < x0 + 8; ++x) s->mb_residual_org[0][y][x] = src[y][mb->sample_x + x] - s->mb_prediction[0][y][x];
  return code_inter_block_residual(mb, 0, b8, cbp, coded);
}

void code_inter_luma_residual(Macroblock *mb) {
  int cbp = mb->cbp;
  code_inter_plane_residual(mb, 0, &cbp, &mb->coded_blocks);
  mb->cbp = cbp;
}

int inter_candidates_ready(const Slice *s) {
  const bool p = s->slice_type == P_SLICE || s->slice_type == SP_SLICE;
  const bool b = s->slice_type == B_SLICE && s->listXsize[1] > 0 && s->direct_pdir != nullptr &&
                 s->direct_ref_idx != nullptr && s->direct_motion != nullptr;
  return (p || b) && s->all_mv != nullptr && s->listXsize[0] > 0 && s->p_Vid->enc_motion_field != nullptr &&
         s->p_Vid->p_ME != nullptr;
}

void init_inter_macroblock(Macroblock *mb) {
  // The SATD values of the previous macroblock's blocks are not this one's.
  if (mb->p_Vid->p_ME->satd_cache) satd_cache_next_macroblock(mb->p_Vid->p_ME->satd_cache);
  mb->p_Slice->search.begin_macroblock(mb);
}

distblk inter_candidate_motion(Macroblock *mb, int mode, const int lambda_mf[3]) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  int8_t *choice = mb->inter_ref_choice[mode];
  // P candidates predict from list 0 alone, with the searched motion.
  std::memset(mb->inter_pdir_choice[mode], 0, 4);
  std::memset(mb->inter_ref_choice_l1[mode], -1, 4);
  std::memset(mb->inter_bipred_choice[mode], 0, 4);
  if (mode == 0) {
    int ref = 0;
    const MotionVector v = skip_motion(mb, &ref);
    // A reference taken over from the base view that this slice's list does
    // not hold leaves the macroblock without a skip mode (the range test of
    // the decision refuses it).
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) s->all_mv[0][std::min(ref, s->max_ref_entries - 1)][0][j][i] = v;
    std::memset(choice, ref, 4);
    write_partition_motion(mb, 0, 0, 0, 4, 4, ref);
    return 0;
  }
  distblk total = 0;
  int lambda[3] = {lambda_mf[0], lambda_mf[1], lambda_mf[2]};
  const PartitionShape &shape = kShape[mode];
  for (int part = 0; part < shape.count; ++part) {
    partition_motion_search(mb, mode, part, lambda);
    int best_ref = 0;
    distblk best = DISTBLK_MAX;
    const int list = mb->field_list_offset;
    const bool restricted = restricted_refs_active(mb);
    for (int r = 0; r < s->listXsize[list] && r < p_Vid->p_ME->ref_count_max; ++r) {
      if (r > 0 && restricted && !ref_area_is_reliable(mb, part, 0, r, mode)) {
        ++p_Vid->tool_use.restricted_references;
        continue;
      }
      const distblk c = p_Vid->p_ME->block_motion_cost[mode][0][r][part] + partition_ref_cost(mb, ref_index_lambda(mb, lambda), r, list);
      if (c < best) {
        best = c;
        best_ref = r;
      }
    }
    if (mb->alc_flag) {  // the only reference searched
      best_ref = s->alc_ref_idx;
      best = p_Vid->p_ME->block_motion_cost[mode][0][best_ref][part];
    }
    for_partition_b8(mode, part, choice, static_cast<int8_t>(best_ref));
    int bx, by;
    partition_origin(mode, part, &bx, &by);
    write_partition_motion(mb, mode, bx, by, shape.w4, shape.h4, best_ref);
    total = best >= DISTBLK_MAX || total >= DISTBLK_MAX ? DISTBLK_MAX : total + best;
  }
  return total;
}

bool is_p_skip_motion(Macroblock *mb) {
  const PicMotionRecord &m = mb->p_Vid->enc_motion_field[mb->block_row][mb->block_col];
  int ref = 0;
  const MotionVector v = skip_motion(mb, &ref);
  return m.ref_idx[0] == ref && m.mv[0].mv_x == v.mv_x && m.mv[0].mv_y == v.mv_y;
}

void set_modes_and_refs_inter(Macroblock *mb, int mode) {
  if (set_modes_inherited(mb, mode)) return;
  if (mode == MB_P8x8) {
    set_modes_and_refs_p8x8(mb);
    return;
  }
  if (mode > MB_8x16) {
    set_modes_and_refs_intra(mb, mode);
    return;
  }
  mb->mb_mode = static_cast<int16_t>(mode);
  mb->is_intra = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    B8Info &b = mb->b8_info[b8];
    b.mode = static_cast<int8_t>(mode);
    b.pred_dir = mb->inter_pdir_choice[mode][b8];
    b.ref_idx[0] = mb->inter_ref_choice[mode][b8];
    b.ref_idx[1] = mb->inter_ref_choice_l1[mode][b8];
    b.bipred_set = mb->inter_bipred_choice[mode][b8];
  }
}

bool set_modes_inherited(Macroblock *mb, int mode) {
  if (!mb->inside_view_mvp) return false;
  mb->mb_mode = static_cast<int16_t>(mode);
  mb->is_intra = 0;
  return true;
}

void predict_inter_candidate_p(Macroblock *mb, int mode) {
  Slice *s = mb->p_Slice;
  const int8_t *choice = mb->inter_ref_choice[mode];
  // The candidate's motion goes back into the motion field: an earlier
  // candidate's search may have overwritten it.
  const PartitionShape &shape = kShape[mode];
  for (int part = 0; part < shape.count; ++part) {
    int bx, by;
    partition_origin(mode, part, &bx, &by);
    const int ref = choice[2 * (by >> 1) + (bx >> 1)];
    write_partition_motion(mb, mode, bx, by, shape.w4, shape.h4, ref);
    int modes[2] = {mode, 0};
    const int8_t refs[2] = {static_cast<int8_t>(ref), 0};
    // A compensated macroblock predicts its luma block by block when it is
    // coded; its skip is compensated only when it refers to the compensation
    // reference.
    if (!mb->alc_flag) {
      predict_luma_block(mb, 4 * bx, 4 * by, 4 * shape.w4, 4 * shape.h4, 0, modes, refs, 0);
    } else if (mode == 0) {
      mb->alc_flag = ref == s->alc_ref_idx ? 1 : 0;
      predict_luma_block(mb, 0, 0, 16, 16, 0, modes, refs, 0);
      mb->alc_flag = 1;
    }
  }
  predict_chroma_by_b8(mb, [&](int b8) { return B8Motion{0, mode, 0, choice[b8], 0}; });
}

void write_candidate_motion_p(Macroblock *mb, int mode) {
  const int8_t *choice = mb->inter_ref_choice[mode];
  const PartitionShape &shape = kShape[mode];
  for (int part = 0; part < shape.count; ++part) {
    int bx, by;
    partition_origin(mode, part, &bx, &by);
    write_partition_motion(mb, mode, bx, by, shape.w4, shape.h4, choice[2 * (by >> 1) + (bx >> 1)]);
  }
}

void code_inter_candidate(Macroblock *mb, int mode) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  RdoBuffers *rdo = s->p_RDO;
  // An inheriting depth macroblock predicts from the texture's motion.
  const bool inherited = mb->inside_view_mvp != 0;
  if (inherited) predict_inherited(mb);
  const bool p8x8 = mode == MB_P8x8 && !inherited;
  // P8x8 and the inherited motion keep their own records.
  const int8_t *choice = p8x8 || inherited ? nullptr : mb->inter_ref_choice[mode];
  const bool b_slice = s->slice_type == B_SLICE;
  // The whole-macroblock partitions and direct keep their prediction from the
  // trial with the other transform size (luminance compensation, which
  // predicts block by block from the reconstruction, and SP slices form it anew).
  const bool keepable = !p8x8 && !inherited && !mb->alc_flag && s->slice_type != SP_SLICE;
  const bool kept = keepable && rdo->candidate_prediction == kPredictionFormed;
  if (b_slice && !p8x8 && !inherited) {
    if (kept) write_candidate_motion_b(mb, mode);
    else predict_inter_candidate_b(mb, mode);
  }
  if (p8x8) predict_p8x8(mb, rdo->p8x8[rdo->p8x8_in_use]);
  if (!b_slice && !p8x8 && !inherited) {
    if (kept) write_candidate_motion_p(mb, mode);
    else predict_inter_candidate_p(mb, mode);
  }
  if (keepable && rdo->candidate_prediction == kPredictionToForm) rdo->candidate_prediction = kPredictionFormed;
  const bool chroma = p_Vid->yuv_format != 0 && !mb->p_Inp->SeparateColourPlane;
  const int cw = p_Vid->mb_cr_size_x, ch = p_Vid->mb_cr_size_y;
  mb->coded_blocks = 0;
  mb->cbp = 0;
  StorablePicture *rec = p_Vid->current_recon;
  if (mode == 0 && s->slice_type == SP_SLICE) {
    // P skip of an SP slice: the prediction re-quantised at QS.
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) quantise_sp_prediction4x4(mb, 0, x, y);
    if (chroma)
      for (int c = 0; c < 2; ++c) quantise_sp_prediction_chroma(mb, c);
    return;
  }
  if ((mode == 0 && !b_slice) || s->no_residual_trial) {
    // P skip, and B direct in its trial without residual: the prediction is
    // the reconstruction (direct 16x16 otherwise codes a residual).
    copy_samples(luma_target(mb) + mb->sample_y, mb->sample_x, s->mb_prediction[0], 0, 16, 16);
    if (chroma)
      for (int c = 0; c < 2; ++c)
        copy_samples(rec->chroma_planes[c] + mb->chroma_y, mb->chroma_x, s->mb_prediction[1 + c], 0, cw, ch);
    return;
  }
  if (mb->alc_flag) {
    code_alc_luma(mb, mode, choice);
  } else {
    imgpel **src = p_Vid->source_plane + mb->source_y;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) s->mb_residual_org[0][y][x] = src[y][mb->sample_x + x] - s->mb_prediction[0][y][x];
    code_inter_luma_residual(mb);
  }
  if (!chroma) return;
  if (s->joint_444) {
    joint_planes_inter_residual(mb);
    return;
  }
  int chroma_cbp = 0;
  for (int c = 0; c < 2; ++c) {
    imgpel **csrc = p_Vid->source_planes[1 + c] + mb->source_chroma_y;
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x)
        s->mb_residual_org[1 + c][y][x] = csrc[y][mb->chroma_x + x] - s->mb_prediction[1 + c][y][x];
    chroma_cbp = residual_coders(mb).chroma(mb, c, chroma_cbp);
  }
  mb->cbp |= chroma_cbp << 4;
}

void store_mb_motion_inter_p(Macroblock *mb) {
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
    store_mb_motion_p(mb);
    return;
  }
  const PartitionShape &shape = kShape[mode];
  for (int part = 0; part < shape.count; ++part) {
    int bx, by;
    partition_origin(mode, part, &bx, &by);
    write_partition_motion(mb, mode, bx, by, shape.w4, shape.h4, mb->b8_info[2 * (by >> 1) + (bx >> 1)].ref_idx[0]);
  }
}

}  // namespace quill::pack
