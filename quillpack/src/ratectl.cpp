// Rate control: allocation, the sequence/GOP/frame/field start operations, the
// macroblock hooks (activity, QP, bit accounting), the pass backups and the
// conversion between QP and quantiser step. The model itself is in
// rc_quadratic.cpp, the QP decisions in rc_qp_decision.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "parset.h"
#include "ratectl.h"
#include "seq_structure.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Modes 0 to 3 have a rate model. For other modes rc_allocate_all allocates no state, so the entry
// points below must leave early.
bool rc_mode_active(const InputConfig *p_Inp) { return p_Inp->RCUpdateMode >= 0 && p_Inp->RCUpdateMode <= 3; }

// Multi-pass picture decisions and adaptive frame/field coding keep a saved
// and a best copy of the state.
bool rc_needs_backups(const InputConfig *p_Inp) {
  return p_Inp->RDPictureDecision == 1 || p_Inp->MbInterlace == 2 || p_Inp->PicInterlace == 2;
}

// With no active SPS the picture counts as frames only, so callers need no null test of their own.
bool frames_only(const VideoState *p_Vid) {
  return p_Vid->active_sps == nullptr || p_Vid->active_sps->frame_mbs_only_flag != 0;
}

// The generic and quadratic states describe the same moment of coding, so they are copied
// together. Copying one alone would pair bit counts with a model from another pass.
void copy_pair(VideoState *p_Vid, InputConfig *p_Inp, RcGenericState *gen_dst, RcQuadraticState *quad_dst,
               const RcGenericState *gen_src, const RcQuadraticState *quad_src) {
  copy_rc_generic(p_Vid, gen_dst, gen_src);
  copy_rc_quadratic(p_Vid, p_Inp, quad_dst, quad_src);
}

// The picture QP from the decision routine, without the bit-depth offset, into
// the layer state and the frame's schedule entry.
void take_picture_qp(VideoState *p_Vid, InputConfig *p_Inp, int top_field) {
  // The decision routine works on a QP scale raised by qp_offset, while p_Vid->qp is kept without
  // it: a result of 40 with an offset of 12 is stored as 28.
  const int qp = p_Vid->rc_update_qp(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, top_field) -
                 p_Vid->rc_quadratic->qp_offset;
  p_Vid->qp = qp;
  if (p_Vid->current_frame_entry != nullptr) p_Vid->current_frame_entry->qp = qp;
}

}  // namespace

RcGenericState *rc_alloc_generic(VideoState *p_Vid) {
  auto *gen = static_cast<RcGenericState *>(std::calloc(1, sizeof(RcGenericState)));
  if (gen == nullptr) alloc_failure_exit("rc_alloc_generic: rc_alloc_generic");
  // At least one element is requested, because calloc may return null for a zero size and that
  // would be taken for an allocation failure.
  gen->MADofMB = static_cast<int *>(std::calloc(std::max(1, p_Vid->FrameSizeInMbs), sizeof(int)));
  if (gen->MADofMB == nullptr) alloc_failure_exit("rc_alloc_generic: (*p_quad)->MADofMB");
  gen->frame_chosen = 1;
  return gen;
}

// The caller's pointer is cleared, so a second call, or a call for a backup that was not
// allocated, does nothing.
void rc_free_generic(RcGenericState **p_gen) {
  if (*p_gen == nullptr) return;
  std::free((*p_gen)->MADofMB);
  std::free(*p_gen);
  *p_gen = nullptr;
}

void rc_allocate_all(VideoState *p_Vid, InputConfig *p_Inp) {
  // The hooks are set before the mode test, so macroblock coding can call them without a rate
  // model. They test the mode or the state pointer themselves.
  p_Vid->rc_mb = {rc_macroblock_qp, rc_account_macroblock_bits, rc_add_header_bits, store_mb_mad};
  if (!rc_mode_active(p_Inp)) return;
  p_Vid->rc_generic = rc_alloc_generic(p_Vid);
  p_Vid->rc_quadratic = rc_alloc_quadratic(p_Vid, p_Inp);
  if (rc_needs_backups(p_Inp)) {
    p_Vid->rc_generic_saved = rc_alloc_generic(p_Vid);
    p_Vid->rc_quadratic_saved = rc_alloc_quadratic(p_Vid, p_Inp);
    p_Vid->rc_generic_best = rc_alloc_generic(p_Vid);
    p_Vid->rc_quadratic_best = rc_alloc_quadratic(p_Vid, p_Inp);
  }
}

void rc_free_all(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!rc_mode_active(p_Inp)) return;
  rc_free_generic(&p_Vid->rc_generic);
  rc_free_quadratic(&p_Vid->rc_quadratic);
  rc_free_generic(&p_Vid->rc_generic_saved);
  rc_free_quadratic(&p_Vid->rc_quadratic_saved);
  rc_free_generic(&p_Vid->rc_generic_best);
  rc_free_quadratic(&p_Vid->rc_quadratic_best);
}

void rc_init_sequence_dispatch(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!rc_mode_active(p_Inp) || p_Vid->rc_quadratic == nullptr) return;
  rc_init_seq_quadratic(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic);
}

void rc_init_gop_dispatch(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!rc_mode_active(p_Inp) || p_Vid->rc_quadratic == nullptr) return;
  const int F = p_Inp->FramesToBeEncoded, B = p_Inp->NumberBFrames, c = p_Vid->frame_index;
  const int P = p_Inp->IDRPeriod;
  // A per-sequence budget is opened once, at frame index 0. Otherwise each IDR frame opens a new
  // one.
  const bool per_sequence = p_Inp->RCUpdateMode == 1 || p_Inp->RCUpdateMode == 3 || P == 0;
  int np, nb;
  if (per_sequence) {
    if (c != 0) return;
    // This is F / (B + 1) rounded up: 9 frames with 2 B frames between references give np = 3 and
    // nb = 6.
    np = (F + B) / (B + 1);
    nb = np * B;
  } else {
    if (p_Vid->current_frame_entry == nullptr || !p_Vid->current_frame_entry->idr_flag) return;
    // The last GOP of the sequence is shorter.
    const int n = (F / P <= c / P) ? F - c : P;
    // The IDR frame itself is left out of both counts, hence the final - 1 in nb. With P = 12 and
    // B = 2, the first GOP gives np = 10 / 3 + 1 = 4 and nb = 7, and a later full one gives np =
    // 11 / 3 = 3 and nb = 8.
    np = c == 0 ? (n - 2) / (B + 1) + 1 : (n - 1) / (B + 1);
    nb = n - np - 1;
  }
  rc_init_gop_quadratic(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, np, nb);
}

void rc_init_frame_dispatch(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!rc_mode_active(p_Inp) || p_Vid->rc_quadratic == nullptr) return;
  // The unit is doubled only while it is smaller than the picture. rc_macroblock_qp counts against
  // the doubled value, so with BasicUnit 11 it chooses a new QP every 22 macroblocks.
  const bool doubled = p_Inp->MbInterlace != 0 && p_Inp->BasicUnit < p_Vid->FrameSizeInMbs &&
                       (p_Vid->type == P_SLICE || (p_Inp->RCUpdateMode == 1 && p_Vid->frame_index != 0));
  p_Vid->rc_basic_unit = doubled ? 2 * p_Inp->BasicUnit : p_Inp->BasicUnit;
  // The copy must be taken before rc_init_picture changes the state, since rc_start_frame_pass
  // returns to this point for every further pass.
  if (p_Inp->RDPictureDecision == 1 && p_Vid->rc_generic_saved != nullptr)
    copy_pair(p_Vid, p_Inp, p_Vid->rc_generic_saved, p_Vid->rc_quadratic_saved, p_Vid->rc_generic,
              p_Vid->rc_quadratic);
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, 1, 0, 1, 1.0f);
  if (frames_only(p_Vid)) p_Vid->rc_generic->top_field_flag = 0;
  take_picture_qp(p_Vid, p_Inp, 0);
}

void rc_start_top_field(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Vid->rc_quadratic == nullptr) return;
  // A preceding frame start may have doubled the unit, so the field goes back to the configured
  // size. The bottom field does not set it and relies on this value.
  p_Vid->rc_basic_unit = p_Inp->BasicUnit;
  p_Vid->rc_generic->top_field_flag = 1;
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, 0, 1, p_Inp->PicInterlace == 1,
                         1.0f);
  take_picture_qp(p_Vid, p_Inp, 1);
}

void rc_start_bottom_field(VideoState *p_Vid, InputConfig *p_Inp, int top_field_bits) {
  if (p_Vid->rc_quadratic == nullptr) return;
  // The top field's bit count has to be in place before the picture start and the QP decision
  // below, which receive this state.
  p_Vid->rc_quadratic->top_field_bits = top_field_bits;
  p_Vid->rc_generic->top_field_flag = 0;
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, 0, 0, 0, 1.0f);
  take_picture_qp(p_Vid, p_Inp, 0);
}

// Rewinds to the state saved by rc_init_frame_dispatch and starts the picture again with another
// multiplier. The saved copy is only read, so this can be repeated.
void rc_start_frame_pass(VideoState *p_Vid, InputConfig *p_Inp, float mult) {
  if (p_Vid->rc_quadratic == nullptr || p_Vid->rc_generic_saved == nullptr) return;
  copy_pair(p_Vid, p_Inp, p_Vid->rc_generic, p_Vid->rc_quadratic, p_Vid->rc_generic_saved, p_Vid->rc_quadratic_saved);
  p_Vid->rc_init_picture(p_Vid, p_Inp, p_Vid->rc_quadratic, p_Vid->rc_generic, 1, 0, 1, mult);
  take_picture_qp(p_Vid, p_Inp, 0);
}

void rc_store_backup(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!rc_mode_active(p_Inp) || p_Vid->rc_generic_best == nullptr) return;
  copy_pair(p_Vid, p_Inp, p_Vid->rc_generic_best, p_Vid->rc_quadratic_best, p_Vid->rc_generic, p_Vid->rc_quadratic);
}

// Overwrites the working state with the best copy, so rc_store_backup must have filled that copy
// first. Without backups both calls do nothing.
void rc_load_backup(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!rc_mode_active(p_Inp) || p_Vid->rc_generic_best == nullptr) return;
  copy_pair(p_Vid, p_Inp, p_Vid->rc_generic, p_Vid->rc_quadratic, p_Vid->rc_generic_best, p_Vid->rc_quadratic_best);
}

// Returns the QP for the next macroblock: the picture QP where no basic-unit control applies,
// otherwise rc_bu_qp, which is renewed at basic-unit boundaries. A negative prev_mb means there is
// no predecessor.
int rc_macroblock_qp(Macroblock *currMB, int prev_mb) {
  VideoState *p_Vid = currMB->p_Vid;
  InputConfig *p_Inp = currMB->p_Inp;
  const Macroblock *prev = prev_mb >= 0 ? &p_Vid->mb_data[prev_mb] : nullptr;
  int mb_qp = p_Vid->qp;
  // A field-coded top macroblock of an MBAFF pair continues from its predecessor.
  if (prev != nullptr && p_Inp->MbInterlace == 2 && (currMB->mb_addr & 1) == 0 && currMB->mb_field)
    mb_qp = prev->qp;
  // When one unit covers the whole picture there is no boundary inside it at which to change the
  // QP.
  if (p_Inp->BasicUnit == p_Vid->FrameSizeInMbs) return mb_qp;
  const int type = p_Vid->type;
  if (((type == I_SLICE || type == B_SLICE) && p_Inp->RCUpdateMode != 1) || p_Vid->frame_index == 0) return mb_qp;
  if (type != P_SLICE && p_Inp->RCUpdateMode != 1) return mb_qp;
  if (p_Vid->mbaff_final_coding || p_Vid->mbaff_bottom_mb) return mb_qp;

  if (prev != nullptr && prev->cbp != 1) mb_qp = prev->qp;
  // Without a rate model (RCUpdateMode 4) no basic unit chooses a QP and the
  // macroblocks keep the picture's scheduled one. The basic-unit QP is set at
  // the picture's first coded macroblock as the model counts them, a count
  // only the model starts again: it stayed at its first value (0), and the
  // macroblocks' mb_qp_delta left the range.
  if (!rc_mode_active(p_Inp)) return std::clamp(mb_qp, -p_Vid->bitdepth_luma_qp_scale, 51);
  // The test for a nonzero count matters because 0 % n is also 0. With a unit of 22 the branch
  // runs at 22, 44 and so on, not at the picture start, where no unit has been coded yet.
  if (p_Vid->rc_quadratic != nullptr && p_Vid->rc_coded_mbs > 0 &&
      p_Vid->rc_basic_unit > 0 && p_Vid->rc_coded_mbs % p_Vid->rc_basic_unit == 0) {
    // A basic unit has just ended: refit, then choose the QP of the next one.
    RcGenericState *gen = p_Vid->rc_generic;
    // The refit has to come first, so that the QP decision below uses the results of the unit just
    // finished.
    updateRCModel(p_Vid, p_Inp, p_Vid->rc_quadratic, gen);
    if (frames_only(p_Vid) || p_Inp->MbInterlace != 0 || (p_Inp->PicInterlace != 0 && gen->no_granular_field == 0))
      p_Vid->rc_bu_qp = p_Vid->rc_update_qp(p_Vid, p_Inp, p_Vid->rc_quadratic, gen, gen->top_field_flag) -
                        p_Vid->rc_quadratic->qp_offset;
  }
  // The first basic unit starts at the picture's first coded macroblock,
  // which slice groups can put after address 0 (and address 0 then in the
  // middle of the picture).
  if (p_Vid->rc_coded_mbs == 0) p_Vid->rc_bu_qp = mb_qp;
  // In the middle of a unit mb_qp is ignored and the stored unit QP is returned. The lower bound
  // is negative for higher bit depths because the QP excludes the offset: a scale of 12 allows -12
  // to 51.
  return std::clamp(p_Vid->rc_bu_qp, -p_Vid->bitdepth_luma_qp_scale, 51);
}

void rc_account_macroblock_bits(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  const MbBitCounts &b = currMB->bit_counts;
  // The per-macroblock sums are stored even without a rate model. Only the running totals further
  // down need one.
  p_Vid->rc_mb_header_bits = b.mb_type_bits + b.motion_bits + b.cbp_bits + b.delta_qp_bits;
  p_Vid->rc_mb_texture_bits = b.luma_coeff_bits + b.chroma_coeff_bits;
  if (!rc_mode_active(currMB->p_Inp) || p_Vid->rc_generic == nullptr) return;
  RcGenericState *gen = p_Vid->rc_generic;
  gen->header_bits += p_Vid->rc_mb_header_bits;
  gen->texture_bits += p_Vid->rc_mb_texture_bits;
  // Unit totals are kept only when the picture holds more than one unit.
  if (p_Vid->rc_basic_unit < p_Vid->FrameSizeInMbs) {
    gen->bu_header_bits += p_Vid->rc_mb_header_bits;
    gen->bu_texture_bits += p_Vid->rc_mb_texture_bits;
  }
}

void rc_add_header_bits(VideoState *p_Vid, InputConfig *, int bits) {
  RcGenericState *gen = p_Vid->rc_generic;
  if (gen == nullptr) return;
  gen->header_bits += bits;
  if (p_Vid->rc_basic_unit < p_Vid->FrameSizeInMbs) gen->bu_header_bits += bits;
}

void copy_rc_generic(VideoState *p_Vid, RcGenericState *dst, const RcGenericState *src) {
  // The struct assignment also overwrites the array pointer, so the destination's own is put back
  // afterwards. Otherwise both states would share one array, which rc_free_all would free twice.
  int *mad = dst->MADofMB;
  *dst = *src;
  dst->MADofMB = mad;
  std::memcpy(mad, src->MADofMB, sizeof(int) * static_cast<size_t>(std::max(1, p_Vid->FrameSizeInMbs)));
}

void copy_rc_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *dst, const RcQuadraticState *src) {
  // As in copy_rc_generic, each state keeps its own arrays and only their contents are copied.
  double *arrays[4] = {dst->BUPFMAD, dst->BUCFMAD, dst->FCBUPFMAD, dst->FCBUCFMAD};
  *dst = *src;
  dst->BUPFMAD = arrays[0];
  dst->BUCFMAD = arrays[1];
  dst->FCBUPFMAD = arrays[2];
  dst->FCBUCFMAD = arrays[3];
  // One entry per configured basic unit: 396 macroblocks in units of 11 give 36. The inner max
  // prevents division by zero. The arrays of both states must hold at least this many entries.
  const size_t n = static_cast<size_t>(std::max(1, p_Vid->FrameSizeInMbs / std::max(1, p_Inp->BasicUnit)));
  std::memcpy(dst->BUPFMAD, src->BUPFMAD, n * sizeof(double));
  std::memcpy(dst->BUCFMAD, src->BUCFMAD, n * sizeof(double));
  std::memcpy(dst->FCBUPFMAD, src->FCBUPFMAD, n * sizeof(double));
  std::memcpy(dst->FCBUCFMAD, src->FCBUCFMAD, n * sizeof(double));
}

void store_mb_mad(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  RcGenericState *gen = p_Vid->rc_generic;
  if (gen == nullptr) return;
  int sum = 0;
  for (const auto &row : currMB->p_Slice->diffy)
    for (int v : row) sum += std::abs(v);
  // Indexed by address rather than coding order, so picture_mad can add up the picture whatever
  // order its macroblocks were coded in.
  gen->MADofMB[currMB->mb_addr] = sum;
  if (currMB->p_Inp->BasicUnit < p_Vid->FrameSizeInMbs) gen->bu_mad_sum += sum;
}

double basic_unit_mad(int64_t mad_sum, int mbs) {
  // Turns a sum of absolute differences into a mean per luma sample, 256 to a macroblock: 5120
  // over 2 macroblocks is 10.0. A count of zero is treated as one.
  const double mad = static_cast<double>(mad_sum) / (256.0 * std::max(1, mbs));
  return std::max(mad, kMinBasicUnitMad);
}

double picture_mad(const VideoState *p_Vid) {
  // A 64-bit sum is needed for large pictures: 36864 macroblocks at 256 * 255 each come to
  // 2406481920, beyond a 32-bit int.
  int64_t sum = 0;
  for (int i = 0; i < p_Vid->FrameSizeInMbs; ++i) sum += p_Vid->rc_generic->MADofMB[i];
  return static_cast<double>(sum) / (256.0 * p_Vid->FrameSizeInMbs);
}

namespace {
// Quantiser steps for QP 0 to 5. The step doubles with every further 6 QP.
constexpr double kQstep[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
}

// For QP 28 the remainder 4 selects 1.0 and four doublings give 16. The QP must not be negative,
// as a negative remainder would index before the table, so callers pass it with the bit-depth
// offset included.
double qp_to_qstep(int qp) {
  double step = kQstep[qp % 6];
  for (int i = 0; i < qp / 6; ++i) step *= 2.0;
  return step;
}

// Finds the QP whose step is nearest, limited to 0 and 51 + qp_offset. A step of 16 is halved four
// times to 1.0, so k = 4 and r = 4 give 28.
int qstep_to_qp(double qstep, int qp_offset) {
  if (qstep < qp_to_qstep(0)) return 0;
  if (qstep > qp_to_qstep(51 + qp_offset)) return 51 + qp_offset;
  int k = 0;
  // The comparison is strict so that exactly 1.125 remains QP 5. Halved once more it would be
  // 0.5625 and come out as 6.
  while (qstep > kQstep[5]) {
    qstep /= 2.0;
    ++k;
  }
  // The bounds are the midpoints between neighbouring table steps, such as 0.65625 between 0.625
  // and 0.6875, and a tie takes the lower QP. Halving can leave a value just under 0.625, which
  // belongs to r = 0: 1.2 becomes 0.6 and gives QP 6.
  int r;
  if (qstep <= 0.65625) r = 0;
  else if (qstep <= 0.75) r = 1;
  else if (qstep <= 0.84375) r = 2;
  else if (qstep <= 0.9375) r = 3;
  else if (qstep <= 1.0625) r = 4;
  else r = 5;
  return 6 * k + r;
}

}  // namespace quill::pack
