// QP decisions of rate control, one routine per RCUpdateMode, at frame (or
// field) level and at basic-unit level inside P pictures. All QPs here carry
// the bit-depth offset.
#include <algorithm>
#include <cmath>

#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "ratectl.h"
#include "seq_structure.h"
#include "clip.h"

namespace quill::pack {

namespace {

// Carries one QP request through the helpers. An rc_update_qp_mode routine builds it on its stack,
// picks a branch by slice type, level and field, and returns the q->qp that the branch left
// behind. The pointers are borrowed, so what a helper books (last QPs, sums, unit counters) stays
// in the shared state and steers later pictures. Because of this, a QP routine must not be called
// twice for the same picture or unit just to read the QP.
struct RcContext {
  VideoState *v;
  InputConfig *inp;
  RcQuadraticState *q;
  RcGenericState *gen;
  int top_field;
};

// Without an active SPS the picture counts as frame-only, which keeps the mixed and field branches
// closed.
bool frames_only(const VideoState *v) { return v->active_sps == nullptr || v->active_sps->frame_mbs_only_flag != 0; }
bool interlace(const InputConfig *inp) { return inp->PicInterlace == 2 || inp->MbInterlace != 0; }
// Field coding is allowed, and the picture is not always coded as fields.
bool mixed(const RcContext &c) { return !frames_only(c.v) && c.inp->PicInterlace != 1; }
bool frame_level(const VideoState *v) { return v->rc_basic_unit == v->FrameSizeInMbs; }
bool first_frame(const VideoState *v) { return v->frame_index == 0; }
// True for the bottom field of a picture coded as fields. At frame level the mode routines then
// keep the QP of the first field and at most book it.
bool second_field(const RcContext &c) { return c.top_field == 0 && c.gen->field_control == 1; }

int max_qp(const RcContext &c) { return c.v->rc_max_qp + c.q->qp_offset; }
int min_qp(const RcContext &c) { return c.v->rc_min_qp + c.q->qp_offset; }
int clip_range(const RcContext &c, int qp) { return clip3(min_qp(c), max_qp(c), qp); }

int hierarchy_layer(const VideoState *v) { return v->current_frame_entry ? v->current_frame_entry->level : 0; }
int hierarchy_position(const VideoState *v) { return v->current_frame_entry ? v->current_frame_entry->index_in_gop : 0; }
int hierarchy_levels(const VideoState *v) {
  const FrameEntry *e = v->current_frame_entry;
  return (e != nullptr && e->structure != nullptr) ? e->structure->num_levels : 0;
}
bool idr_picture(const VideoState *v) { return v->current_frame_entry && v->current_frame_entry->idr_flag; }

// Rounds halves up: a sum of 205 over 8 units is 25.625 and gives 26. The count must not be zero.
int round_average(int sum, int count) { return static_cast<int>(std::floor(static_cast<double>(sum) / count + 0.5)); }

// The QP of the frame or field coding of the last adaptively coded picture.
void take_interlace_qp(RcContext &c) {
  // Shifting twice for the same picture would copy curr_last_qp into prev_last_qp and lose the
  // older QP, so the field pass leaves the pair alone.
  if (c.gen->field_control != 0) return;
  c.q->prev_last_qp = c.q->curr_last_qp;
  c.q->curr_last_qp = c.gen->frame_chosen == 1 ? c.q->frame_qp_buf : c.q->field_qp_buf;
}

// With frame-only coding the QP is final and enters the GOP sum and the history at once. Otherwise
// the choice between frame and field is still open, so the QP is parked in frame_qp_buf until
// frame_chosen tells which buffer counts.
void record_frame_p_qp(RcContext &c) {
  RcQuadraticState *q = c.q;
  if (frames_only(c.v)) {
    q->p_qp_sum += q->qp;
    q->prev_last_qp = q->curr_last_qp;
    q->curr_last_qp = q->qp;
    q->p_model_qp = q->qp;
  } else {
    q->frame_qp_buf = q->qp;
  }
}

// Field counterpart of record_frame_p_qp: pure field coding settles the QP here, while adaptive
// coding parks it in field_qp_buf.
void record_bottom_field_qp(RcContext &c) {
  RcQuadraticState *q = c.q;
  if (c.inp->PicInterlace == 1) {
    q->p_qp_sum += q->qp;
    q->prev_last_qp = q->curr_last_qp + 1;
    q->curr_last_qp = q->qp;
    q->p_model_qp = q->qp;
  } else {
    q->field_qp_buf = q->qp;
  }
}

// Settles the previous P picture of adaptive coding, whose chosen structure is known by the time
// the next one starts. Callers must run it before they read p_model_qp, because that value is the
// centre of their QP change limit.
void add_interlace_qp(RcContext &c) {
  const int buf = c.gen->frame_chosen == 1 ? c.q->frame_qp_buf : c.q->field_qp_buf;
  c.q->p_qp_sum += buf;
  c.q->p_model_qp = buf;
}

// The QP average of a finished basic-unit picture into the adaptive buffers.
void store_interlace_average(RcContext &c, int a) {
  // The header average is parked beside the QP because first_bu_qp later reads both back from the
  // structure that was chosen.
  RcQuadraticState *q = c.q;
  if (c.gen->field_control == 0) {
    q->frame_qp_buf = a;
    q->frame_header_avg = q->bu_header_avg2;
  } else {
    q->field_qp_buf = a;
    q->field_header_avg = q->bu_header_avg2;
  }
}

// Serves the units of the very first P picture, where no fitted model exists yet, so they share
// gop_initial_qp. The picture is booked once the unit counter reaches zero, and for a top field
// not at all, since the bottom field is still to come.
void first_p_bu_qp(RcContext &c) {
  RcQuadraticState *q = c.q;
  q->qp = q->gop_initial_qp;
  c.gen->bu_header_bits = c.gen->bu_texture_bits = 0;
  q->NumberofBasicUnit -= 1;
  if (c.top_field == 0 && q->NumberofBasicUnit == 0) {
    if (mixed(c) && interlace(c.inp)) {
      store_interlace_average(c, q->qp);
    } else if (frames_only(c.v) || c.inp->PicInterlace == 1) {
      q->p_qp_sum += q->qp;
      q->prev_last_qp = q->curr_last_qp;
      q->curr_last_qp = q->qp;
      q->avg_frame_qp = q->qp;
      q->bu_header_avg3 = q->bu_header_avg2;
    }
  }
  q->p_model_qp = q->qp;
  q->bu_qp_sum += q->qp;
}

// The first unit of a picture has no unit before it to follow, so it starts from the average QP of
// the last P picture. With an average of 30 and no budget left it takes 32, capped at the maximum.
void first_bu_qp(RcContext &c) {
  RcQuadraticState *q = c.q;
  if (interlace(c.inp) && c.gen->field_control == 0) {
    const bool frame = c.gen->frame_chosen == 1;
    const int buf = frame ? q->frame_qp_buf : q->field_qp_buf;
    if (q->p_in_gop > 0) q->p_qp_sum += buf;
    q->avg_frame_qp = buf;
    q->bu_header_avg3 = frame ? q->frame_header_avg : q->field_header_avg;
  }
  if (q->target_bits <= 0) {
    q->qp = std::min(q->avg_frame_qp + 2, max_qp(c));
    // A top field without budget does not mark the GOP, as the bottom field gets its own target.
    // Once set, the flag holds until rc_init_gop_quadratic clears it.
    if (c.top_field == 0 || c.gen->field_control == 0) q->gop_overdue = 1;
  } else {
    q->qp = q->avg_frame_qp;
  }
  q->bu_qp_sum += q->qp;
  q->NumberofBasicUnit -= 1;
  // The plain average is stored, not the raised QP, so the limits of the next unit are centred on
  // the last picture.
  q->p_model_qp = q->avg_frame_qp;
}

// Largest QP rise over the last picture's average: a basic unit shorter than a
// row may move less.
int bu_range(const RcContext &c) { return c.inp->BasicUnit < c.q->mbs_per_row ? 3 : 6; }

// The budget is spent, so the model is bypassed and the QP climbs by a fixed step under two caps.
// With m_qp 30, step 1, average 28 and range 3 the unit gets 31, and the following one would get
// 32 but is held at 31.
void negative_target_bu_qp(RcContext &c, int m_qp) {
  RcQuadraticState *q = c.q;
  int qp = q->gop_overdue ? m_qp + 2 : m_qp + q->bu_qp_step;
  qp = std::min(qp, max_qp(c));
  qp = std::min(qp, q->avg_frame_qp + bu_range(c));
  q->qp = qp;
  q->bu_qp_sum += qp;
  q->NumberofBasicUnit -= 1;
  if (q->NumberofBasicUnit == 0 && (c.top_field == 0 || c.gen->field_control == 0)) {
    // With field coding this point is reached in the bottom field, when bu_qp_sum covers the units
    // of both fields, so dividing by the units of the whole picture is right.
    const int a = round_average(q->bu_qp_sum, q->bu_per_picture);
    if (mixed(c) && interlace(c.inp)) {
      store_interlace_average(c, a);
    } else {
      // p_in_gop counts finished P pictures, so with IntraPeriod 10 the test holds at 8, during
      // the ninth P picture. rc_init_gop_quadratic compares its average with this QP.
      if (q->p_in_gop == c.inp->IntraPeriod - 2) q->last_p_qp = a;
      q->p_qp_sum += a;
      if (q->gop_overdue) {
        q->prev_last_qp = q->curr_last_qp + 1;
        q->curr_last_qp = a;
      } else if (q->p_in_gop == 0 && c.gen->gop_count > 1) {
        q->prev_last_qp = q->curr_last_qp;
        q->curr_last_qp = a;
      } else if (q->p_in_gop > 0) {
        q->prev_last_qp = q->curr_last_qp + 1;
        q->curr_last_qp = a;
      }
      q->avg_frame_qp = a;
      q->bu_header_avg3 = q->bu_header_avg2;
    }
  }
  // In an overdue GOP the reference stays at the average, so units settle at the average plus 2
  // instead of climbing by 2 each time.
  q->p_model_qp = q->gop_overdue ? q->avg_frame_qp : qp;
}

void predict_bu_mad(RcContext &c) {
  RcQuadraticState *q = c.q;
  const double *ref = (interlace(c.inp) && c.gen->field_control == 1) ? q->FCBUPFMAD : q->BUPFMAD;
  // Index of the unit about to be coded: with 11 units in the picture and 9 still to code it is 2.
  const int k = q->bu_per_picture - q->NumberofBasicUnit;
  // The predictions keep the floor of the measured activities, so that the
  // share of the budget below never divides by zero.
  q->cur_mad = std::max(q->mad_c1 * ref[k] + q->mad_c2, kMinBasicUnitMad);
  // Summing from the current unit onward makes its squared activity a fraction of what is left, so
  // the shares of the remaining units add up to the remaining budget.
  q->bu_mad_energy = 0;
  for (int i = k; i < q->bu_per_picture; ++i) {
    const double m = std::max(q->mad_c1 * ref[i] + q->mad_c2, kMinBasicUnitMad);
    q->bu_mad_energy += m * m;
  }
}

void model_qp_bu(RcContext &c, int m_qp) {
  RcQuadraticState *q = c.q;
  // With 6000 bits left and predicted activities 2, 1 and 1, the current unit gets 4/6 of them,
  // 4000 bits, less the expected header bits.
  int bits = static_cast<int>(q->target_bits * q->cur_mad * q->cur_mad / q->bu_mad_energy) - q->bu_header_avg2;
  // The floor keeps the bits positive, which model_qp_frame needs for its division. At 1200000
  // bit/s, 30 frames per second and 10 units it is 1000 bits.
  bits = std::max(bits, static_cast<int>(q->bits_per_second /
                                         (4.0f * q->frames_per_second * static_cast<float>(q->bu_per_picture))));
  int qp = model_qp_frame(q, bits);
  const int r = bu_range(c);
  // The order decides which limit wins: first the caps on a rise, then the floor on a fall from
  // the last unit, then the picture average and the global minimum. With m_qp 30, step 1, average
  // 28 and range 3, a model QP of 25 ends at 29.
  qp = std::min(qp, m_qp + q->bu_qp_step);
  qp = std::min(qp, q->avg_frame_qp + r);
  qp = clip3(m_qp - q->bu_qp_step, max_qp(c), qp);
  qp = std::max(qp, q->avg_frame_qp - r);
  qp = std::max(qp, min_qp(c));
  q->qp = qp;
}

void last_bu_update(RcContext &c) {
  RcQuadraticState *q = c.q;
  if (!(c.top_field == 0 || c.gen->field_control == 0)) return;
  const int a = round_average(q->bu_qp_sum, q->bu_per_picture);
  if (mixed(c) && interlace(c.inp)) {
    store_interlace_average(c, a);
    return;
  }
  if (q->p_in_gop == c.inp->IntraPeriod - 2) q->last_p_qp = a;
  q->p_qp_sum += a;
  q->prev_last_qp = q->curr_last_qp;
  q->curr_last_qp = a;
  q->avg_frame_qp = a;
  q->bu_header_avg3 = q->bu_header_avg2;
}

// Loads the stored P coefficients into the working set, which must happen before an activity is
// predicted or model_qp_frame is called.
void use_p_fits(RcQuadraticState *q) {
  q->x1 = q->p_x1;
  q->x2 = q->p_x2;
  q->mad_c1 = q->p_mad_c1;
  q->mad_c2 = q->p_mad_c2;
}

// A quarter of the average picture budget: 10000 bits at 1200000 bit/s and 30 frames per second.
int frame_bit_floor(const RcQuadraticState *q) {
  return static_cast<int>(q->bits_per_second / (4.0f * q->frames_per_second));
}

// A P picture that is not the first of its GOP, at frame level.
void common_p_rule(RcContext &c) {
  RcQuadraticState *q = c.q;
  if (interlace(c.inp) && c.gen->field_control == 0) add_interlace_qp(c);
  use_p_fits(q);
  // The activity of this picture is not measured yet, so it is predicted linearly from that of the
  // last P picture.
  q->prev_picture_mad = q->p_mad_hist[0];
  const int m = q->max_qp_change, m_qp = q->p_model_qp, h = q->prev_header_bits;
  q->cur_mad = q->mad_c1 * q->prev_picture_mad + q->mad_c2;
  if (q->target_bits < 0) {
    q->qp = clip_range(c, m_qp + m);
  } else {
    const int bits = std::max(q->target_bits - h, frame_bit_floor(q));
    q->qp = clip_range(c, model_qp_frame(q, bits));
    // Limits the change between P pictures: with m_qp 30 and m 2, a model QP of 36 becomes 32. The
    // result stays in the global range as long as m_qp lies in it.
    q->qp = clip3(m_qp - m, m_qp + m, q->qp);
  }
  if (c.gen->field_control == 0) record_frame_p_qp(c);
}

// A P picture (or a mode-1 picture after the first) at basic-unit level.
void common_bu_p_rule(RcContext &c) {
  RcQuadraticState *q = c.q;
  RcGenericState *gen = c.gen;
  if (gen->gop_count == 1 && q->p_in_gop == 0) {
    if (gen->field_control == 0 || gen->no_granular_field == 0) first_p_bu_qp(c);
    return;
  }
  use_p_fits(q);
  const int m_qp = q->p_model_qp;
  const int total = gen->field_control == 1 ? q->bu_per_picture / 2 : q->bu_per_picture;
  // No unit of this picture or field has been given a QP yet. The QP helpers lower the counter
  // themselves, so a path that skips this would break the unit index.
  if (q->NumberofBasicUnit == total) {
    first_bu_qp(c);
    return;
  }
  // Charges the previous unit to the picture budget before its sign is tested. The counters are
  // cleared right after, so that the same bits are not charged twice.
  q->target_bits -= gen->bu_header_bits + gen->bu_texture_bits;
  gen->bu_header_bits = gen->bu_texture_bits = 0;
  if (q->target_bits < 0) {
    negative_target_bu_qp(c, m_qp);
    return;
  }
  predict_bu_mad(c);
  model_qp_bu(c, m_qp);
  q->bu_qp_sum += q->qp;
  q->p_model_qp = q->qp;
  q->NumberofBasicUnit -= 1;
  if (q->NumberofBasicUnit == 0 && rc_picture_is_p_like(c.v, c.inp)) last_bu_update(c);
}

// B-picture QP interpolated from the two last P QPs (mode 0).
void b_interpolation(RcContext &c, bool bu_level) {
  RcQuadraticState *q = c.q;
  const int B = c.inp->NumberBFrames;
  if (B == 1) {
    if (interlace(c.inp)) take_interlace_qp(c);
    const int prev = q->prev_last_qp, curr = q->curr_last_qp;
    int qp;
    if (!bu_level) {
      // With last QPs 28 and 30 the frame-level rule gives 31, since the result must exceed curr
      // by at least 1. The basic-unit rule below gives 30.
      qp = std::min(prev, curr) + 2;
      qp = std::max(qp, std::max(prev, curr));
      qp = std::max(qp, curr + 1);
    } else {
      qp = prev == curr ? prev + 2 : ((prev + curr) >> 1) + 1;
    }
    q->qp = clip_range(c, qp);
    return;
  }
  // Position of this picture in its run of B pictures, from 1 to B. For B = 3, b_in_gop values 0,
  // 1, 2, 3 give 1, 2, 3, 1.
  int k = (q->b_in_gop + 1) % B;
  if (k == 0) k = B;
  if (interlace(c.inp) && k == 1) take_interlace_qp(c);
  const int prev = q->prev_last_qp, curr = q->curr_last_qp;
  const int diff = curr - prev;
  int step;
  if (diff <= -2 * B - 3) step = -3;
  else if (diff == -2 * B - 2) step = -2;
  else if (diff == -2 * B - 1) step = -1;
  else if (diff == -2 * B) step = 0;
  else if (diff == -2 * B + 1) step = 1;
  else step = 2;
  // B is not 1 here, so the division is defined. With prev 28, curr 32 and B = 3 the step is 2 and
  // the spreads are 0, 2 and 4, giving QPs 30, 32 and 34 before the range limit.
  const int spread = clip3(-2 * (k - 1), 2 * (k - 1), (k - 1) * diff / (B - 1));
  q->qp = clip_range(c, prev + step + spread);
}

// First P picture of a GOP at frame level.
void gop_first_p(RcContext &c) {
  c.q->qp = c.q->gop_initial_qp;
  if (c.gen->field_control == 0) record_frame_p_qp(c);
}

// Mode 3 at frame level: the model for every picture type, with the type's
// own target translated into the P domain.
void mode3_frame(RcContext &c) {
  RcQuadraticState *q = c.q;
  const int type = c.v->type;
  const bool bu_level = !frame_level(c.v);
  if (interlace(c.inp)) {
    if (type == I_SLICE || (type == B_SLICE && hierarchy_layer(c.v) != 0 && hierarchy_position(c.v) == 1))
      take_interlace_qp(c);
    else if (type == P_SLICE && c.gen->field_control == 0)
      add_interlace_qp(c);
  }
  use_p_fits(q);
  // This path never serves a P picture at basic-unit level.
  q->prev_picture_mad = q->prev_whole_mad;
  const int m = q->max_qp_change, m_qp = q->p_model_qp;
  const int h = type == I_SLICE ? 0 : q->prev_header_bits;
  q->cur_mad = q->mad_c1 * q->prev_picture_mad + q->mad_c2;
  if (q->target_bits < 0) {
    q->qp = clip_range(c, m_qp + m);
  } else {
    int bits;
    if (type == P_SLICE) bits = std::max(q->target_bits - h, frame_bit_floor(q));
    else bits = bu_level ? (q->target_bits - h) / q->bu_per_picture : q->target_bits - h;
    q->qp = clip_range(c, model_qp_frame(q, bits));
    if (type == P_SLICE) q->qp = clip3(m_qp - m, m_qp + m, q->qp);
  }
  if (type == P_SLICE && c.gen->field_control == 0) record_frame_p_qp(c);
  if (type == B_SLICE) {
    // With last QPs 28 and 30, b is 30, and the final QP lies in 30 to 35 with hierarchical coding
    // or 25 to 35 without. The last range clip is needed because this window can reach past the
    // global limits.
    const int b = ((q->prev_last_qp + q->curr_last_qp) >> 1) + 1;
    const int L = hierarchy_layer(c.v);
    if (c.inp->HierarchicalCoding && L != 0) q->qp -= hierarchy_levels(c.v) - L;
    q->qp = c.inp->HierarchicalCoding ? clip3(b, b + 5, q->qp) : clip3(b - 5, b + 5, q->qp);
    q->qp = clip_range(c, q->qp);
  }
}

}  // namespace

// Solves bits = x1 * mad / step + x2 * mad / step^2 for the step. With mad 2, x1 1000, x2 4000 and
// 1000 bits, d is 36000000, its root 6000, and the step 16000 / 4000 = 4. The bits must not be
// zero.
int model_qp_frame(RcQuadraticState *q, double bits) {
  const double mad = q->cur_mad;
  const double d = mad * mad * q->x1 * q->x1 + 4 * q->x2 * mad * bits;
  double step;
  // Falls back to the linear term when there is no quadratic one, no real root or no positive
  // step.
  if (q->x2 == 0 || d < 0 || std::sqrt(d) - q->x1 * mad <= 0) step = q->x1 * mad / bits;
  else step = 2 * q->x2 * mad / (std::sqrt(d) - q->x1 * mad);
  return qstep_to_qp(static_cast<float>(step), q->qp_offset);
}

int rc_update_qp_mode0(VideoState *v, InputConfig *inp, RcQuadraticState *q, RcGenericState *gen, int top_field) {
  RcContext c{v, inp, q, gen, top_field};
  const int type = v->type;
  if (frame_level(v)) {
    if (second_field(c)) {
      if (type == P_SLICE && gen->no_granular_field == 0) record_bottom_field_qp(c);
    } else if (type == I_SLICE) {
      q->qp = q->gop_initial_qp;
    } else if (type == B_SLICE) {
      b_interpolation(c, false);
    } else if (type == P_SLICE && q->p_in_gop == 0) {
      gop_first_p(c);
    } else {
      common_p_rule(c);
    }
  } else {
    if (type == I_SLICE) q->qp = q->gop_initial_qp;
    else if (type == B_SLICE) {
      // The bottom field of a B picture keeps the QP that its top field left in q->qp.
      if (top_field == 0 || gen->field_control == 0) b_interpolation(c, true);
    } else if (type == P_SLICE) {
      common_bu_p_rule(c);
    }
  }
  return q->qp;
}

int rc_update_qp_mode1(VideoState *v, InputConfig *inp, RcQuadraticState *q, RcGenericState *gen, int top_field) {
  RcContext c{v, inp, q, gen, top_field};
  if (frame_level(v)) {
    if (second_field(c)) {
      if (gen->no_granular_field == 0) record_bottom_field_qp(c);
    } else if (first_frame(v)) {
      q->qp = q->gop_initial_qp;
    } else if (q->p_in_gop == 0) {
      gop_first_p(c);
    } else {
      common_p_rule(c);
    }
  } else if (first_frame(v)) {
    q->qp = q->gop_initial_qp;
  } else {
    common_bu_p_rule(c);
  }
  return q->qp;
}

int rc_update_qp_mode2(VideoState *v, InputConfig *inp, RcQuadraticState *q, RcGenericState *gen, int top_field) {
  RcContext c{v, inp, q, gen, top_field};
  const int type = v->type;
  const auto b_picture = [&] {
    const int p = std::max(q->prev_last_qp, q->curr_last_qp);
    if (interlace(inp)) take_interlace_qp(c);
    // With p = 30, layer 2 gives 32. Without hierarchy an unreferenced picture gets 32 and one
    // with nal_reference_idc 1 gets 31.
    const int qp = inp->HierarchicalCoding ? p + hierarchy_layer(v) : p + 2 - v->nal_reference_idc;
    q->qp = clip_range(c, qp);
  };
  if (frame_level(v)) {
    if (second_field(c)) {
      if (type == P_SLICE && gen->no_granular_field == 0) record_bottom_field_qp(c);
    } else if (first_frame(v)) {
      q->qp = q->gop_initial_qp;
    } else if (type == I_SLICE) {
      if (interlace(inp)) take_interlace_qp(c);
      q->qp = idr_picture(v) ? q->gop_initial_qp : q->curr_last_qp;
    } else if (type == B_SLICE) {
      b_picture();
    } else if (type == P_SLICE && q->p_in_gop == 0) {
      gop_first_p(c);
    } else {
      common_p_rule(c);
    }
  } else if (first_frame(v)) {
    q->qp = q->gop_initial_qp;
  } else if (type == I_SLICE) {
    if (interlace(inp)) take_interlace_qp(c);
    q->qp = q->prev_last_qp;
    q->prev_last_qp = q->curr_last_qp;
    q->avg_frame_qp = q->curr_last_qp;
  } else if (type == B_SLICE) {
    b_picture();
  } else if (type == P_SLICE) {
    common_bu_p_rule(c);
  }
  return q->qp;
}

int rc_update_qp_mode3(VideoState *v, InputConfig *inp, RcQuadraticState *q, RcGenericState *gen, int top_field) {
  RcContext c{v, inp, q, gen, top_field};
  const int type = v->type;
  // P pictures at basic-unit level share the unit rules of the other modes; the remaining types
  // get one model QP for the whole picture even at that level.
  if (type == P_SLICE && !frame_level(v)) {
    if (first_frame(v)) {
      if (interlace(inp)) take_interlace_qp(c);
      q->qp = q->gop_initial_qp;
    } else {
      common_bu_p_rule(c);
    }
    return q->qp;
  }
  if (second_field(c)) {
    if (type == P_SLICE && gen->no_granular_field == 0) record_bottom_field_qp(c);
  } else if (first_frame(v)) {
    if (interlace(inp)) take_interlace_qp(c);
    q->qp = q->gop_initial_qp;
  } else if (type == P_SLICE && q->p_in_gop == 0) {
    gop_first_p(c);
  } else {
    mode3_frame(c);
  }
  return q->qp;
}

}  // namespace quill::pack
