// Quadratic rate model of one layer: sequence and GOP budgets, per-picture
// targets and virtual-buffer levels, the bookkeeping after a picture, and the
// sliding-window refit of the rate model and the activity predictor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "ratectl.h"
#include "seq_structure.h"
#include "clip.h"

namespace quill::pack {

namespace {

// Adapters from the typed routines to the layer's routine slots.
template <int (*F)(VideoState *, InputConfig *, RcQuadraticState *, RcGenericState *, int)>
int update_qp_slot(VideoState *v, InputConfig *i, void *q, void *g, int top_field) {
  // The casts are unchecked: the two void pointers must be the quadratic and generic states of the
  // layer, in this order.
  return F(v, i, static_cast<RcQuadraticState *>(q), static_cast<RcGenericState *>(g), top_field);
}
void record_bits_slot(VideoState *v, InputConfig *i, void *q, void *g, int bits) {
  rc_record_picture_bits_quadratic(v, i, static_cast<RcQuadraticState *>(q), static_cast<RcGenericState *>(g), bits);
}
void init_picture_slot(VideoState *v, InputConfig *i, void *q, void *g, int field_pic, int top_field,
                       int target_computation, float mult) {
  rc_init_picture_quadratic(v, i, static_cast<RcQuadraticState *>(q), static_cast<RcGenericState *>(g), field_pic,
                            top_field, target_computation, mult);
}

// Indexed directly by RCUpdateMode, so the order of the entries matters. rc_init_seq_quadratic
// checks the range first.
constexpr RcUpdateQpFn kUpdateQp[4] = {update_qp_slot<rc_update_qp_mode0>, update_qp_slot<rc_update_qp_mode1>,
                                       update_qp_slot<rc_update_qp_mode2>, update_qp_slot<rc_update_qp_mode3>};

// Rounds halves upward for both signs: 2.5 gives 3 and -2.5 gives -2.
int rint_floor(double x) { return static_cast<int>(std::floor(x + 0.5)); }

bool frame_level(const VideoState *p_Vid) { return p_Vid->rc_basic_unit == p_Vid->FrameSizeInMbs; }

// Adaptive coding can code a picture both ways, so activities measured in the field pass live in
// the FC arrays and do not overwrite those of the frame pass.
bool field_mad_arrays(const InputConfig *p_Inp, const RcGenericState *p_gen) {
  return (p_Inp->PicInterlace == 2 || p_Inp->MbInterlace != 0) && p_gen->field_control == 1;
}

// The level is not checked; b_level keeps it in 0 to 4, and loops over levels must stay below 5.
double b_slice_ratio(const InputConfig *p_Inp, int level) {
  const double r[5] = {p_Inp->RCBSliceBitRatio0, p_Inp->RCBSliceBitRatio1, p_Inp->RCBSliceBitRatio2,
                       p_Inp->RCBSliceBitRatio3, p_Inp->RCBSliceBitRatio4};
  return r[level];
}

// Hierarchy level of a B picture for the per-level budgets.
int b_level(const VideoState *p_Vid, const InputConfig *p_Inp) {
  // Without hierarchy or a frame entry, B pictures share slot 0. Otherwise entry level 1 maps to
  // slot 0, and deeper levels are held at slot 4.
  if (!p_Inp->HierarchicalCoding || p_Vid->current_frame_entry == nullptr) return 0;
  return std::clamp(p_Vid->current_frame_entry->level - 1, 0, 4);
}

// Running average of a complexity over n coded pictures.
double running_average(double avg, double value, int n) {
  // Early on the new value carries the larger weight: avg 100 and value 200 give 175 for n = 4.
  // From 8 pictures on the average turns slow, and the same pair gives 112.5. With n = 0 the
  // average is returned unchanged.
  if (n == 1) return value;
  if (n >= 2 && n <= 7) return (value * (n - 1) + avg) / n;
  if (n >= 8) return (7 * avg + value) / 8;
  return avg;
}

// The mode-3 budget per picture type over the whole sequence.
void init_type_budgets(VideoState *, InputConfig *p_Inp, RcGenericState *gen, int np) {
  const int g = p_Inp->NumberBFrames + 1;
  int I;
  if (p_Inp->IntraPeriod == 0) I = p_Inp->IDRPeriod;
  else if (p_Inp->IDRPeriod == 0) I = p_Inp->IntraPeriod;
  else I = std::min(p_Inp->IntraPeriod, p_Inp->IDRPeriod);
  int count[5] = {0, 0, 0, 0, 0};
  int levels = 0;
  if (p_Inp->NumberBFrames == 0) {
    // The ratios are cleared in the configuration itself, so later readers see zero B budgets as
    // well.
    p_Inp->RCBSliceBitRatio0 = p_Inp->RCBSliceBitRatio1 = p_Inp->RCBSliceBitRatio2 = 0;
    p_Inp->RCBSliceBitRatio3 = p_Inp->RCBSliceBitRatio4 = 0;
  } else {
    const int B = p_Inp->NumberBFrames;
    switch (p_Inp->HierarchicalCoding) {
      case 1:
        levels = 2;
        count[0] = B / 2;
        count[1] = B - count[0];
        break;
      case 2:
        while ((1 << levels) < g) ++levels;
        // The per-level budgets need a dyadic unit of at most five levels.
        if ((1 << levels) != g || levels > 5)
          error_exit("RCUpdateMode=3 with HierarchicalCoding 2 needs NumberBFrames + 1 to be a power of two "
                     "from 2 to 32",
                     400);
        // Each level holds twice as many pictures as the one before: 7 B pictures split into 1, 2
        // and 4.
        for (int l = 0; l < levels; ++l) count[l] = 1 << l;
        break;
      case 3:
        std::fprintf(stderr, "\n RCUpdateMode=3 and HierarchicalCoding == 3 are currently not supported");
        std::fflush(stderr);
        std::exit(1);
      default:
        levels = 1;
        count[0] = B;
        break;
    }
  }
  gen->level_count = levels;
  const float numer = static_cast<float>(std::max(I, 1) * g) * static_cast<float>(p_Inp->Bitrate) /
                      static_cast<float>(p_Inp->FrameRate);
  float denom = 1.0f;
  // The budget is counted in units of one P picture: a group weighs 1 plus its B pictures times
  // their ratios.
  for (int l = 0; l < levels; ++l) denom += static_cast<float>(count[l] * b_slice_ratio(p_Inp, l));
  if (I >= 1) denom = static_cast<float>(I * denom + p_Inp->RCISliceBitRatio - 1);
  gen->p_slice_bits = rint_floor(numer / denom);
  gen->i_slice_bits = I > 0 ? rint_floor(gen->p_slice_bits * p_Inp->RCISliceBitRatio) : 0;
  // Levels beyond level_count have a count of 0, so they add nothing to later sums.
  for (int l = 0; l < 5; ++l) {
    gen->b_slice_bits[l] = rint_floor(b_slice_ratio(p_Inp, l) * gen->p_slice_bits);
    gen->b_count_by_level[l] = count[l] * np;
  }
  gen->i_slices_left = I > 0 ? p_Inp->FramesToBeEncoded / I : 0;
  gen->p_slices_left = p_Inp->FramesToBeEncoded / g - gen->i_slices_left;
}

// Target bits from the GOP budget share and the buffer level (modes 0 to 2).
int budget_target(const RcQuadraticState *q, const RcGenericState *gen) {
  // A picture type weighs its complexity times the pictures left. With 400000 bits left, weight_p
  // 2, 4 P pictures, weight_b 1 and 8 B pictures the share is 16, and t1 is 50000.
  const double share = q->weight_p * q->p_left + q->weight_b * q->b_left;
  // Without pictures left (or weights) the whole remaining budget is the share.
  const int t1 = share > 0 ? rint_floor(gen->bits_left * q->weight_p / share) : static_cast<int>(gen->bits_left);
  // The second estimate comes from the buffer: the average picture size, less part of the excess
  // over the target level. With 40000 bits per picture, weight 0.25 and a buffer 40000 above its
  // target it is 30000. The max keeps a very full buffer from making it negative.
  const int t2 = std::max(0, rint_floor(static_cast<double>(q->bits_per_second) / q->frames_per_second -
                                        q->buffer_weight * (gen->buffer_fullness - q->target_level)));
  // Blends both estimates: with t1 = 50000, t2 = 30000 and a mix of 0.9 the target is 48000.
  return rint_floor(q->target_mix * (t1 - t2) + t2);
}

// Target bits of one picture type from the sequence budgets (mode 3).
int type_target(const VideoState *p_Vid, const InputConfig *p_Inp, const RcGenericState *gen) {
  int bits;
  if (p_Vid->type == B_SLICE) bits = gen->b_slice_bits[b_level(p_Vid, p_Inp)];
  else if (p_Vid->type == I_SLICE) bits = gen->i_slice_bits;
  else bits = gen->p_slice_bits;
  // The planned cost of the pictures still to come, summed in 64 bits because counts times sizes
  // can pass the int range. The target scales the planned size by bits left over this cost: if
  // half as much again is left, a 20000-bit picture gets 30000.
  int64_t denom = static_cast<int64_t>(gen->i_slices_left) * gen->i_slice_bits +
                  static_cast<int64_t>(gen->p_slices_left) * gen->p_slice_bits;
  if (p_Inp->HierarchicalCoding) {
    for (int l = 0; l < gen->level_count; ++l)
      denom += static_cast<int64_t>(gen->b_count_by_level[l]) * gen->b_slice_bits[l];
  } else {
    denom += static_cast<int64_t>(gen->b_count_by_level[0]) * gen->b_slice_bits[0];
  }
  // Nothing left in the budgets: the picture keeps its own share.
  int target = denom > 0 ? rint_floor(static_cast<float>(static_cast<int64_t>(bits) * gen->bits_left) /
                                      static_cast<double>(denom))
                         : bits;
  if (p_Vid->type == B_SLICE) target = rint_floor(target / p_Inp->RCBoverPRatio);
  else if (p_Vid->type == I_SLICE) target = rint_floor(target / (p_Inp->RCIoverPRatio * 4.0));
  return target;
}

// Shifts a history by one (entry 20 is never written) and refreshes its
// working copy from it.
void shift_history(double *h, double *copy) {
  // Runs from the old end down so that no sample is overwritten before it has moved. Entry 0 keeps
  // its old value, and the caller must write the new sample there.
  for (int i = RC_MODEL_HISTORY - 2; i > 0; --i) {
    h[i] = h[i - 1];
    if (copy != nullptr) copy[i] = h[i];
  }
}

// Sliding window from the change of activity, at most one more than last time.
int model_window(double prev_mad, double cur_mad, int upper, int last_window) {
  // The more the activity changed, the fewer old samples are used: 4 against 5 allows 16, a
  // halving allows 10. The callers' upper limit is the number of samples that exist. As the window
  // starts at 0 and grows by at most one per call, it also recovers slowly after a sudden change.
  int w = cur_mad > prev_mad ? static_cast<int>(20.0 * prev_mad / cur_mad) : static_cast<int>(20.0 * cur_mad / prev_mad);
  w = std::max(w, 1);
  w = std::min(w, upper);
  return std::min({w, last_window + 1, 20});
}

// Rejects every sample but the newest whose error exceeds the RMS error
// (every inexact sample when the window holds two).
template <typename Error>
void reject_outliers(int w, bool *reject, Error error) {
  double e[RC_MODEL_HISTORY];
  double energy = 0;
  for (int i = 0; i < w; ++i) {
    e[i] = error(i);
    energy += e[i] * e[i];
  }
  // Errors of 1, 1 and 4 have an RMS of about 2.45, so the third sample is dropped. Entry 0 is
  // left untouched, which keeps the newest sample in the fit.
  const double threshold = w == 2 ? 0.0 : std::sqrt(energy / w);
  for (int i = 1; i < w; ++i) reject[i] = std::fabs(e[i]) > threshold;
}

// Adds one pair of reference and measured activity and refits the predictor. The histories must be
// shifted before entry 0 is written, or the last sample would be lost.
void refit_activity(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *q, RcGenericState *gen) {
  const bool frame = frame_level(p_Vid);
  const int n = frame ? q->coded_p_count : q->coded_p_count * q->bu_per_picture + q->coded_bu;
  shift_history(q->p_mad_hist, q->mad_hist);
  shift_history(q->ref_mad_hist, nullptr);
  q->p_mad_hist[0] = q->mad_hist[0] = q->cur_mad;
  if (frame) {
    // After the shift, entry 1 is the activity of the previous picture, which is the reference for
    // the new one.
    q->ref_mad_hist[0] = q->mad_hist[1];
  } else {
    const double *prev = field_mad_arrays(p_Inp, gen) ? q->FCBUPFMAD : q->BUPFMAD;
    // The counter has already been lowered for the coded unit: with 11 units and 8 left the index
    // is 2. The clamp keeps the read inside the picture.
    const int k = std::clamp(q->bu_per_picture - 1 - q->NumberofBasicUnit, 0, q->bu_per_picture - 1);
    q->ref_mad_hist[0] = prev[k];
  }
  q->mad_c1 = q->p_mad_c1;
  q->mad_c2 = q->p_mad_c2;
  // The limit is n - 1 because the first sample has no predecessor to form a pair with.
  const int w = model_window(q->prev_mad, q->cur_mad, n - 1, q->mad_window);
  q->mad_window = w;
  // Must follow the window computation, here and in updateRCModel, since both compare the new
  // activity with the old one.
  q->prev_mad = q->cur_mad;
  bool reject[RC_MODEL_HISTORY] = {};
  // The first fit supplies the errors for the outlier test, and the second uses the samples that
  // pass it.
  rc_fit_mad_model(q, w, reject);
  reject_outliers(w, reject, [&](int i) { return q->mad_c1 * q->ref_mad_hist[i] + q->mad_c2 - q->mad_hist[i]; });
  rc_fit_mad_model(q, w, reject);
}

}  // namespace

// One test shared by the QP rules and the bookkeeping, so that a picture which got its QP as a P
// picture also feeds the P model.
bool rc_picture_is_p_like(const VideoState *p_Vid, const InputConfig *p_Inp) {
  return p_Vid->type == P_SLICE || (p_Inp->RCUpdateMode == 1 && p_Vid->frame_index != 0);
}

// The caller owns the result and releases it with rc_free_quadratic. Memory from calloc starts the
// histories, counters and activity arrays at zero.
RcQuadraticState *rc_alloc_quadratic(VideoState *p_Vid, InputConfig *p_Inp) {
  auto *q = static_cast<RcQuadraticState *>(std::calloc(1, sizeof(RcQuadraticState)));
  if (q == nullptr) alloc_failure_exit("rc_alloc_quadratic: (*p_quad)");
  // Both max calls matter: one avoids a division by zero, the other an empty array.
  const size_t n = static_cast<size_t>(std::max(1, p_Vid->FrameSizeInMbs / std::max(1, p_Inp->BasicUnit)));
  auto alloc = [n](const char *what) {
    auto *a = static_cast<double *>(std::calloc(n, sizeof(double)));
    if (a == nullptr) alloc_failure_exit(what);
    return a;
  };
  q->BUPFMAD = alloc("rc_alloc_quadratic: lprc->BUPFMAD");
  q->BUCFMAD = alloc("rc_alloc_quadratic: lprc->BUCFMAD");
  q->FCBUCFMAD = alloc("rc_alloc_quadratic: lprc->FCBUCFMAD");
  q->FCBUPFMAD = alloc("rc_alloc_quadratic: lprc->FCBUPFMAD");
  // Starts at 1 rather than 0 because model_window divides by one of these two values.
  q->prev_mad = q->cur_mad = 1.0;
  // Leaves the target clip open at the top until the first finished picture sets a real bound.
  q->upper_bound1 = q->upper_bound2 = 2147483647;
  const int qp = p_Inp->QPISlice + p_Vid->bitdepth_luma_qp_scale;
  q->avg_frame_qp = q->qp = q->field_qp_buf = q->frame_qp_buf = q->avg_p_qp = q->gop_initial_qp = qp;
  return q;
}

// Accepts an already freed state, as the caller's pointer is cleared at the end.
void rc_free_quadratic(RcQuadraticState **p_quad) {
  RcQuadraticState *q = *p_quad;
  if (q == nullptr) return;
  std::free(q->BUPFMAD);
  std::free(q->BUCFMAD);
  std::free(q->FCBUCFMAD);
  std::free(q->FCBUPFMAD);
  std::free(q);
  *p_quad = nullptr;
}

void rc_init_seq_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *q, RcGenericState *gen) {
  // A mode outside 0 to 3 leaves the QP slot as it was.
  if (p_Inp->RCUpdateMode >= 0 && p_Inp->RCUpdateMode <= 3) p_Vid->rc_update_qp = kUpdateQp[p_Inp->RCUpdateMode];
  p_Vid->rc_record_picture_bits = record_bits_slot;
  p_Vid->rc_update_after_picture = rc_update_after_picture_quadratic;
  p_Vid->rc_init_picture = init_picture_slot;

  q->bits_per_second = q->prev_bits_per_second = static_cast<float>(p_Inp->Bitrate);
  q->frames_per_second = p_Vid->frame_rate;
  const int mbs = p_Vid->FrameSizeInMbs;
  // A basic unit cannot exceed the picture. The clamp is written back to the configuration, where
  // the picture setup reads it again.
  if (p_Inp->BasicUnit > mbs) p_Inp->BasicUnit = mbs;
  q->bu_per_picture = p_Inp->BasicUnit < mbs ? mbs / p_Inp->BasicUnit : 1;

  gen->buffer_fullness = 0;
  q->gop_target_level = 0;
  q->rq_window = q->mad_window = 0;
  gen->coded_b_count = q->coded_p_count = gen->gop_count = 0;
  gen->bits_left = 0;
  if (p_Inp->NumberBFrames == 0) {
    q->buffer_weight = 0.5;
    q->target_mix = 0.5;
  } else {
    q->buffer_weight = 0.25;
    q->target_mix = 0.9;
  }
  q->prev_header_bits = 0;
  // With x2 at 0, model_qp_frame uses its linear branch until a fit has found a quadratic term.
  q->p_x1 = q->bits_per_second;
  q->p_x2 = 0;
  // Slope 1 and offset 0 predict that the activity stays as it was.
  q->p_mad_c1 = 1.0;
  q->p_mad_c2 = 0;
  std::fill(q->p_qstep_hist, q->p_qstep_hist + RC_MODEL_HISTORY, 0.0);
  std::fill(q->p_rate_hist, q->p_rate_hist + RC_MODEL_HISTORY, 0.0);
  std::fill(q->p_mad_hist, q->p_mad_hist + RC_MODEL_HISTORY, 0.0);
  q->max_qp_change = p_Inp->RCMaxQPChange;
  q->bu_header_avg1 = q->bu_header_avg3 = 0;
  // Pictures cut into few units may move faster: 8 units allow a step of 2, 9 units a step of 1.
  q->bu_qp_step = q->bu_per_picture < 9 ? 2 : 1;
  q->mbs_per_row = p_Vid->PicWidthInMbs;
  gen->field_control = 0;

  // An InitialQP of 0 asks for a choice by bits per picture sample. Width 352, size 101376, 30
  // frames per second and 1000000 bit/s give about 0.33, which lies between 0.2 and 0.6, so the QP
  // is 25.
  if (p_Inp->InitialQP == 0) {
    const float bpp = q->bits_per_second / (q->frames_per_second * static_cast<float>(p_Vid->size));
    float l1 = 0.6f, l2 = 1.4f, l3 = 2.4f;
    if (p_Vid->width == 176) {
      l1 = 0.1f, l2 = 0.3f, l3 = 0.6f;
    } else if (p_Vid->width == 352) {
      l1 = 0.2f, l2 = 0.6f, l3 = 1.2f;
    }
    if (bpp <= l1) p_Inp->InitialQP = 35;
    else if (bpp <= l2) p_Inp->InitialQP = 25;
    else if (bpp <= l3) p_Inp->InitialQP = 20;
    else p_Inp->InitialQP = 10;
  }
  // InitialQP itself holds no offset; the GOP setup adds this one, so the sequence setup has to
  // run first.
  q->qp_offset = p_Vid->bitdepth_luma_qp_scale;
}

void rc_init_gop_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *q, RcGenericState *gen, int np,
                           int nb) {
  if (p_Inp->RCUpdateMode == 3) init_type_budgets(p_Vid, p_Inp, gen, np);
  const double bps = q->bits_per_second, fps = q->frames_per_second;
  // Both bounds start from the bits carried over from the last GOP, so they must be taken before
  // the new budget is added below.
  q->lower_bound = static_cast<int>(static_cast<double>(gen->bits_left) + bps / fps);
  q->upper_bound1 = static_cast<int>(static_cast<double>(gen->bits_left) + 2.048 * bps);
  // The 1 stands for the picture that opens the GOP. With 14 P pictures, no B pictures and 40000
  // bits each, 600000 bits are added, and an overdraft of 20000 reduces that to 580000.
  gen->bits_left += static_cast<int64_t>(std::floor((1 + np + nb) * bps / fps + 0.5));
  q->p_left = np;
  q->b_left = nb;
  q->gop_overdue = 0;
  gen->no_granular_field =
      (p_Inp->PicInterlace == 0 && p_Inp->MbInterlace != 0 && p_Inp->BasicUnit == p_Vid->FrameSizeInMbs) ? 0 : 1;
  q->p_total = np;
  gen->gop_count += 1;

  if (gen->gop_count == 1) {
    q->gop_initial_qp = p_Inp->InitialQP + q->qp_offset;
    q->curr_last_qp = q->gop_initial_qp - 1;
    q->last_gop_qp = q->avg_frame_qp = q->qp = q->field_qp_buf = q->frame_qp_buf = q->avg_p_qp = q->gop_initial_qp;
  } else {
    // With adaptive coding the last P picture is still parked in its buffer, because no later P
    // picture settled it. It has to join the sum before the average is taken.
    if (p_Inp->PicInterlace == 2 || p_Inp->MbInterlace != 0) {
      const int buf = gen->frame_chosen == 1 ? q->frame_qp_buf : q->field_qp_buf;
      q->p_qp_sum += buf;
      q->last_p_qp = buf;
    }
    // A GOP without P pictures has no average; start from the last GOP's QP.
    q->avg_p_qp = q->p_in_gop > 0 ? rint_floor(static_cast<double>(q->p_qp_sum) / q->p_in_gop) : q->last_gop_qp;
    // Longer GOPs start at a lower QP: 15 pictures lower it by 1, and 30 or more by 2.
    const int d = std::min(2, rint_floor((np + nb + 1) / 15.0));
    q->avg_p_qp -= d;
    if (q->avg_p_qp > q->last_p_qp - 2) q->avg_p_qp -= 1;
    // Limits the jump between GOPs. An average of 30 in a 30-picture GOP drops to 28, then to 27
    // if the last P QP was 29, and comes back to 28 if the last GOP started at 30.
    q->avg_p_qp = clip3(q->last_gop_qp - 2, q->last_gop_qp + 2, q->avg_p_qp);
    q->avg_p_qp = clip3(p_Vid->rc_min_qp + q->qp_offset, p_Vid->rc_max_qp + q->qp_offset, q->avg_p_qp);
    q->gop_initial_qp = q->p_model_qp = q->avg_frame_qp = q->avg_p_qp;
    q->last_gop_qp = q->gop_initial_qp;
    q->prev_last_qp = q->curr_last_qp;
    q->curr_last_qp = q->gop_initial_qp - 1;
  }
  // Cleared last, because the average above still needs the counts of the finished GOP.
  q->p_qp_sum = q->p_in_gop = q->b_in_gop = 0;
}

void rc_init_picture_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *q, RcGenericState *gen,
                               int field_pic, int top_field, int target_computation, float mult) {
  const int mbs = p_Vid->FrameSizeInMbs;
  const int unit = p_Inp->MbInterlace != 0 ? p_Vid->rc_basic_unit : p_Inp->BasicUnit;
  q->bu_per_picture = mbs / std::max(1, unit);
  p_Vid->rc_coded_mbs = 0;
  const bool frame = frame_level(p_Vid);
  const bool p_like = rc_picture_is_p_like(p_Vid, p_Inp);
  const bool b_pic = p_Vid->type == B_SLICE;
  const int mode = p_Inp->RCUpdateMode;

  if (p_Inp->ChannelType == 1) {
    if (q->coded_p_count == 58) q->bits_per_second *= 1.5f;
    else if (q->coded_p_count == 59) q->prev_bits_per_second = q->bits_per_second;
  }

  // Targets are set once per picture, for a frame or a top field. The bottom field lives on what
  // the top field leaves over.
  if ((field_pic || top_field) && target_computation) {
    // After a rate change the pictures left in the GOP get the difference: going from 1000000 to
    // 1500000 bit/s with 6 pictures left at 30 frames per second adds 100000 bits.
    if (q->bits_per_second != q->prev_bits_per_second && (p_like || b_pic))
      gen->bits_left += static_cast<int64_t>(std::floor(static_cast<float>(
          (q->bits_per_second - q->prev_bits_per_second) * static_cast<float>(q->p_left + q->b_left) /
          q->frames_per_second) + 0.5));
    if (p_like) {
      if (!frame && q->coded_p_count > 0) {
        // The basic-unit activities of the last P picture become the reference.
        const bool fields = field_mad_arrays(p_Inp, gen);
        // Must happen before this picture is coded, since its own measurements overwrite the
        // current array unit by unit.
        std::copy(fields ? q->FCBUCFMAD : q->BUCFMAD, (fields ? q->FCBUCFMAD : q->BUCFMAD) + q->bu_per_picture,
                  fields ? q->FCBUPFMAD : q->BUPFMAD);
      }
      // The level falls linearly from the buffer level after the first P
      // picture of the GOP to the GOP target level.
      const auto start_level = [&](int divisor) {
        q->target_level = static_cast<double>(gen->buffer_fullness);
        // With a fullness of 90000, a target of 0 and divisor 9 the step is 10000, and the level
        // starts at 80000. A GOP with a single P picture makes the divisor 0, which gives a flat
        // level.
        q->level_step = divisor > 0 ? (gen->buffer_fullness - q->gop_target_level) / divisor : 0.0;
        q->target_level -= q->level_step;
      };
      if (frame || gen->gop_count == 1) {
        if (q->p_in_gop == 1) start_level(q->p_total - 1);
        else if (q->p_in_gop > 1) q->target_level -= q->level_step;
      } else {
        // Later GOPs at basic-unit level start the descent with their first P picture, so it is
        // spread over p_total steps instead of p_total - 1.
        if (q->p_in_gop == 0) start_level(q->p_total);
        else q->target_level -= q->level_step;
      }
      q->avg_weight_p = running_average(q->avg_weight_p, q->weight_p, q->coded_p_count);
      const int B = p_Inp->NumberBFrames;
      // Raises the level by what a P picture is expected to cost above the average picture. With
      // equal weights the term is 0; with weights 2 and 1, one B picture and 40000 bits per
      // picture it is about 13333.
      if (B > 0)
        q->target_level += q->avg_weight_p * (B + 1) * q->bits_per_second /
                               ((q->avg_weight_p + q->avg_weight_b * B) * q->frames_per_second) -
                           q->bits_per_second / q->frames_per_second;
    } else if (b_pic) {
      if (gen->coded_b_count == 1 && q->coded_p_count == 1) q->avg_weight_p = q->weight_p;
      q->avg_weight_b = running_average(q->avg_weight_b, q->weight_b, gen->coded_b_count);
    }

    if (p_Vid->type == P_SLICE || (p_Vid->frame_index != 0 && (mode == 1 || mode == 3))) {
      // The first P picture of the sequence gets no new target here, as no complexity has been
      // measured yet.
      if ((frame || mode == 3) && q->coded_p_count > 0)
        q->target_bits = mode == 3 ? type_target(p_Vid, p_Inp, gen) : budget_target(q, gen);
      else if (!frame && mode != 3 && ((gen->gop_count == 1 && q->coded_p_count > 0) || gen->gop_count > 1))
        q->target_bits = budget_target(q, gen);
      q->target_bits = static_cast<int>(mult * static_cast<float>(q->target_bits));
      if (!(mode == 3 && p_Vid->type != P_SLICE)) q->target_bits = clip3(q->lower_bound, q->upper_bound2, q->target_bits);
      // Kept apart because target_bits is overwritten when the budget is split between the two
      // fields.
      if (top_field || (field_pic && (p_Inp->PicInterlace == 2 || p_Inp->MbInterlace != 0)))
        q->field_target_bits = q->target_bits;
    }
  }

  if (field_pic || top_field) {
    gen->header_bits = gen->texture_bits = 0;
    if (!frame) {
      q->bu_qp_sum = 0;
      gen->bu_header_bits = gen->bu_texture_bits = 0;
      gen->bu_mad_sum = 0;
      // A field holds half of the units, and common_bu_p_rule recognises the first unit by
      // comparing with the same number.
      q->NumberofBasicUnit = gen->field_control == 1 ? q->bu_per_picture / 2 : q->bu_per_picture;
    }
  }
  if (p_like && !frame && gen->field_control == 1) {
    if (top_field) {
      q->top_field_bits = 0;
      // The top field gets 60 percent and the bottom field the rest after the real cost of the top
      // one. Of 50000 bits the top field gets 30000; if it uses 34000, the bottom field has 16000.
      q->target_bits = static_cast<int>(q->field_target_bits * 0.6);
    } else {
      q->target_bits = q->field_target_bits - q->top_field_bits;
      gen->bu_header_bits = gen->bu_texture_bits = 0;
      gen->bu_mad_sum = 0;
      q->NumberofBasicUnit = q->bu_per_picture / 2;
    }
  }
}

void rc_record_picture_bits_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *q,
                                      RcGenericState *gen, int bits) {
  const int mode = p_Inp->RCUpdateMode;
  // In mode 1 pictures after the first count as P whatever their type, so the budgets must be
  // lowered on the P side.
  const bool updated = mode == 1 ? rc_picture_is_p_like(p_Vid, p_Inp) : p_Vid->type == P_SLICE;
  const bool b_pic = p_Vid->type == B_SLICE;
  const bool p_update = updated && (gen->no_granular_field == 0 || gen->field_control == 0);
  int c = 0;
  // Complexity is bits times QP: 20000 bits at QP 30 give 600000. At basic-unit level a P picture
  // uses the average QP of its units instead.
  if (frame_level(p_Vid)) c = rint_floor(static_cast<double>(static_cast<int64_t>(bits) * q->qp));
  else if (p_update) c = rint_floor(static_cast<double>(bits) * q->bu_qp_sum / q->bu_per_picture);
  else if (!updated && b_pic) c = rint_floor(static_cast<double>(static_cast<int64_t>(bits) * q->qp));

  if (updated) {
    if (p_update) {
      q->weight_p = c;
      q->p_left -= 1;
      q->coded_p_count += 1;
      q->p_in_gop += 1;
      if (mode == 3) gen->p_slices_left -= 1;
    } else {
      // This call books nothing but clears the flag, so following calls in the GOP update the
      // counters in field mode too.
      gen->no_granular_field = 0;
    }
  } else if (b_pic && mode != 1) {
    q->weight_b = static_cast<float>(c) / 1.3636f;
    q->b_left -= 1;
    q->b_in_gop += 1;
    gen->coded_b_count += 1;
    if (mode == 3) gen->b_count_by_level[b_level(p_Vid, p_Inp)] -= 1;
  }
  if (mode == 3 && p_Vid->type == I_SLICE && p_Vid->frame_index != 0) gen->i_slices_left -= 1;
}

// Books a finished picture: the budget pays its full size, while the buffer and the bounds move by
// the difference to the average. With 50000 bits against an average of 40000, bits_left falls by
// 50000, the buffer rises by 10000 and the bounds fall by 10000.
void rc_update_after_picture_quadratic(VideoState *p_Vid, InputConfig *p_Inp, int bits) {
  RcQuadraticState *q = p_Vid->rc_quadratic;
  RcGenericState *gen = p_Vid->rc_generic;
  const int delta = bits - static_cast<int>(std::floor(q->bits_per_second / q->frames_per_second + 0.5f));
  gen->bits_left -= bits;
  gen->buffer_fullness += delta;
  q->lower_bound -= delta;
  q->upper_bound1 -= delta;
  q->upper_bound2 = static_cast<int>(0.9f * static_cast<float>(q->upper_bound1));
  if (rc_picture_is_p_like(p_Vid, p_Inp)) {
    updateRCModel(p_Vid, p_Inp, q, gen);
    if (p_Inp->RCUpdateMode == 3) q->prev_whole_mad = picture_mad(p_Vid);
  }
}

// Adds one sample to the rate model and refits it, from the whole picture at frame level or from
// the unit just coded. It reads qp, the bit counters and the activity sum, so it must run before
// these are reset or changed for the next unit.
void updateRCModel(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *q, RcGenericState *gen) {
  if (!rc_picture_is_p_like(p_Vid, p_Inp)) return;
  const bool frame = frame_level(p_Vid);
  int n;
  if (frame) {
    q->cur_mad = picture_mad(p_Vid);
    n = q->coded_p_count;
  } else {
    q->cur_mad = basic_unit_mad(gen->bu_mad_sum, p_Vid->rc_basic_unit);
    gen->bu_mad_sum = 0;
    q->coded_bu = q->bu_per_picture - q->NumberofBasicUnit;
    if (q->coded_bu > 0) {
      // Running mean over the units coded so far. The test above keeps the divisor from being
      // zero.
      q->bu_header_avg1 =
          rint_floor((static_cast<double>(q->coded_bu - 1) * q->bu_header_avg1 + gen->bu_header_bits) / q->coded_bu);
      // Units still to come are assumed to cost what they did in the last picture. With 4 units
      // done at 100 bits and 7 left at 210, the average over 11 units is 170. A stored average of
      // 0 means there is no earlier picture to use.
      q->bu_header_avg2 = q->bu_header_avg3 == 0
                              ? q->bu_header_avg1
                              : rint_floor((static_cast<double>(q->bu_header_avg1) * q->coded_bu +
                                            static_cast<double>(q->bu_header_avg3) * q->NumberofBasicUnit) /
                                           q->bu_per_picture);
    }
    // A counter outside this range would index past the activity array, so the sample is reported
    // and not stored.
    if (q->NumberofBasicUnit < 0 || q->NumberofBasicUnit > q->bu_per_picture - 1) {
      std::fprintf(stderr, "Write into invalid memory in updateRCModel at frame %d, p_quad->NumberofBasicUnit %d\n",
                   p_Vid->frame_no, q->NumberofBasicUnit);
    } else {
      double *cur = field_mad_arrays(p_Inp, gen) ? q->FCBUCFMAD : q->BUCFMAD;
      cur[q->bu_per_picture - 1 - q->NumberofBasicUnit] = q->cur_mad;
    }
    // When no units are left the picture is already in coded_p_count, hence the minus 1. With 11
    // units, 2 finished pictures and 4 units done there are 26 samples; at the end of that picture
    // there are 33.
    n = q->NumberofBasicUnit == 0 ? (q->coded_p_count - 1) * q->bu_per_picture + q->coded_bu
                                  : q->coded_p_count * q->bu_per_picture + q->coded_bu;
  }
  const bool refit_mad = n > 1;
  q->prev_header_bits = gen->header_bits;
  shift_history(q->p_qstep_hist, q->qstep_hist);
  shift_history(q->p_rate_hist, q->rate_hist);
  q->p_qstep_hist[0] = q->qstep_hist[0] = qp_to_qstep(q->qp);
  // Dividing by the activity makes samples from busy and flat content comparable, matching
  // model_qp_frame, which multiplies by it again.
  q->p_rate_hist[0] = q->rate_hist[0] = (frame ? gen->texture_bits : gen->bu_texture_bits) / q->cur_mad;
  q->x1 = q->p_x1;
  q->x2 = q->p_x2;

  const int w = model_window(q->prev_mad, q->cur_mad, n, q->rq_window);
  q->rq_window = w;
  bool reject[RC_MODEL_HISTORY] = {};
  // The coefficients of this fit are needed to measure the errors; the fit after the rejection
  // replaces them.
  rc_fit_rate_model(q, w, reject);
  reject_outliers(w, reject, [&](int i) {
    const double Q = q->qstep_hist[i];
    return q->x1 / Q + q->x2 / (Q * Q) - q->rate_hist[i];
  });
  rc_fit_rate_model(q, w, reject);

  if (refit_mad) {
    if (q->coded_p_count > 0) refit_activity(p_Vid, p_Inp, q, gen);
  } else {
    // The first sample has no predecessor to pair with, so it is just kept as the reference for
    // the next prediction.
    q->p_mad_hist[0] = q->cur_mad;
  }
}

// Fits rate = x1 / Q + x2 / Q^2 by least squares. Multiplied by Q, this is a straight line in 1 /
// Q with intercept x1 and slope x2, which the sums below solve.
void rc_fit_rate_model(RcQuadraticState *q, int w, const bool *reject) {
  int m = 0;
  double sum_qr = 0;
  for (int i = 0; i < w; ++i) {
    if (reject[i]) continue;
    ++m;
    sum_qr += q->qstep_hist[i] * q->rate_hist[i];
  }
  q->x1 = q->x2 = 0;
  // Serves as the result when the steps do not differ, since a single step size cannot separate
  // the two terms. If no sample is left, both coefficients stay 0.
  if (m > 0) q->x1 = sum_qr / m;
  int last = -1;
  for (int i = 0; i < w; ++i)
    if (!reject[i]) last = i;
  bool varied = false;
  for (int i = 0; i < w && last >= 0; ++i)
    if (!reject[i] && q->qstep_hist[i] != q->qstep_hist[last]) varied = true;
  if (m >= 1 && varied) {
    double a01 = 0, a11 = 0, b0 = 0, b1 = 0;
    for (int i = 0; i < w; ++i) {
      if (reject[i]) continue;
      const double Q = q->qstep_hist[i], R = q->rate_hist[i];
      a01 += 1.0 / Q;
      a11 += 1.0 / (Q * Q);
      b0 += Q * R;
      b1 += R;
    }
    const double a00 = m;
    const double det = a00 * a11 - a01 * a01;
    if (std::fabs(det) > 0.000001) {
      // Samples with Q 10, rate 30 and Q 20, rate 10 give det 0.0025, x1 = 100 and x2 = 2000, and
      // 100 / 10 + 2000 / 100 is indeed 30.
      q->x1 = (b0 * a11 - b1 * a01) / det;
      q->x2 = (b1 * a00 - b0 * a01) / det;
    } else {
      // The points lie too close together in 1 / Q for a stable slope, so the mean of step times
      // rate is used alone.
      q->x1 = b0 / a00;
      q->x2 = 0;
    }
  }
  // Stored so that use_p_fits and the next update can reload them after the working values have
  // changed.
  q->p_x1 = q->x1;
  q->p_x2 = q->x2;
}

// Fits activity = mad_c1 * reference + mad_c2 over the samples not rejected.
void rc_fit_mad_model(RcQuadraticState *q, int w, const bool *reject) {
  int m = 0;
  for (int i = 0; i < w; ++i) m += reject[i] ? 0 : 1;
  q->mad_c1 = 0;
  q->mad_c2 = 0;
  int last = -1;
  for (int i = 0; i < w; ++i)
    if (!reject[i]) last = i;
  bool varied = false;
  double a01 = 0, a11 = 0, b0 = 0, b1 = 0;
  for (int i = 0; i < w; ++i) {
    if (reject[i]) continue;
    // A reference activity of 0 (a unit of the first P picture has no earlier one,
    // a still picture predicts perfectly) takes the floor, so that the fit stays finite.
    const double ref = std::max(q->ref_mad_hist[i], kMinBasicUnitMad), mad = q->mad_hist[i];
    // Adds up the mean ratio of measured to reference activity, which stands as the slope with
    // offset 0 when the measured values are equal.
    q->mad_c1 += mad / (ref * m);
    if (mad != q->mad_hist[last]) varied = true;
    a01 += ref;
    a11 += ref * ref;
    b0 += mad;
    b1 += mad * ref;
  }
  if (m >= 1 && varied) {
    const double a00 = m;
    const double det = a00 * a11 - a01 * a01;
    if (std::fabs(det) > 0.000001) {
      // References 2 and 4 with activities 3 and 5 give det 4, and both the slope and the offset
      // become 1.
      q->mad_c2 = (b0 * a11 - b1 * a01) / det;
      q->mad_c1 = (b1 * a00 - b0 * a01) / det;
    } else {
      // Nearly equal references cannot fix both a slope and an offset, so a line through the
      // origin is used. The floor on the references keeps a01 above zero.
      q->mad_c1 = b0 / a01;
      q->mad_c2 = 0;
    }
  }
  q->p_mad_c1 = q->mad_c1;
  q->p_mad_c2 = q->mad_c2;
}

}  // namespace quill::pack
