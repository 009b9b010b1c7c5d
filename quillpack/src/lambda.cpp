// Lagrangian multiplier tables. Every slice start rewrites its slice type's
// row over the whole QP range; the mode decision reads the mode multiplier,
// the motion search the three motion multipliers (full, half, quarter sample)
// and the context-adaptive scaling the log-domain table.
#include "lambda.h"

#include <algorithm>
#include <cmath>

#include "global.h"
#include "input_config.h"
#include "seq_records.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Fills the Lagrangian multiplier tables of VideoState, column by column over the QP range.
// set_lambdas_by_weight_mode picks a filler by configuration and slice type; each filler passes
// its formula to fill_row, which caps the value, derives the three motion multipliers and then the
// log-domain entry. set_lambdas_from_table is the other route and writes all rows at once,
// kRefBRow included, with square-root values in the mode table. Both routes finish with the chroma
// scaling of the motion multipliers, which works on the values already stored.
constexpr int kRefBRow = 5;

// Integer multipliers of the low-complexity decision by QP - 12 (clipped at 0).
constexpr int kQpLambdaTable[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,
                                    10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

double clip3d(double low, double high, double v) { return v < low ? low : v > high ? high : v; }

// Five fractional bits, rounded to nearest: 0.85 becomes 27.2 + 0.5, cut to 27. The added half
// rounds properly only for values that are not negative.
int fixed_point(double v) { return static_cast<int>(32.0 * v + 0.5); }

int qp_offset(const VideoState *p_Vid) { return p_Vid->bitdepth_luma_qp_scale; }

// a = q + offset - 12 of a column.
double column_a(const VideoState *p_Vid, int q) { return q + qp_offset(p_Vid) - 12; }

double base_factor(const InputConfig *p_Inp) { return p_Inp->NumberBFrames > 0 ? 0.68 : 0.85; }

// Each step of jumpd takes off 5 percent, down to one half: jumpd 2 gives 0.9, and 10 or more
// gives 0.5.
double frame_factor(const InputConfig *p_Inp) { return 1.0 - clip3d(0.0, 0.5, 0.05 * p_Inp->jumpd); }

// SATD in both sub-sample stages keeps the multiplier; anything else lowers it.
double subpel_factor(const InputConfig *p_Inp) {
  return (p_Inp->MEDistortionHPel == 2 && p_Inp->MEDistortionQPel == 2) ? 1.0 : 0.95;
}

// k is the search stage in the order of the motion tables: 0 full, 1 half and 2 quarter sample.
int precision_metric(const InputConfig *p_Inp, int k) {
  return k == 0 ? p_Inp->MEDistortionFPel : k == 1 ? p_Inp->MEDistortionHPel : p_Inp->MEDistortionQPel;
}

bool is_reference_b(const Slice *s) { return s->slice_type == B_SLICE && s->nal_reference_idc != 0; }

// The I_PCM cap applies to the multiplier before it is scaled.
double capped(const VideoState *p_Vid, double v) {
  if (p_Vid->p_Inp->EnableIPCM > 0) v = std::min(v, lambda_overflow_bound(p_Vid));
  return v;
}

// The log-domain table reads the quarter-sample multiplier of a lower column,
// which rising-q filling has already set.
void context_step(VideoState *p_Vid, int row, int q) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  if (p_Inp->CtxAdptLagrangeMult != 1 || p_Vid->me_lambda_log2_table == nullptr) return;
  // Column 40 reads column 36 without rate control and column 34 with it.
  const int i = (q >= 32 && p_Inp->RateControlEnable == 0) ? std::max(0, q - 4) : std::max(0, q - 6);
  // Adding 1 keeps the logarithm at or above zero for small multipliers.
  p_Vid->me_lambda_log2_table[row][q] = std::log2(p_Vid->me_lambda_table[row][i][2] + 1.0);
}

// Fills one row column by column: raw(q) is the multiplier before the cap.
template <typename Raw>
void fill_row(VideoState *p_Vid, int row, double factor, Raw raw) {
  // With a QP offset of 12 the columns run from -12 to 51, so the row pointers have to accept
  // negative indices. The lowest column has a = -12 whatever the offset is.
  for (int q = -qp_offset(p_Vid); q <= 51; ++q) {
    // The order of these three steps matters: scale_lambda_entry reads the capped value stored
    // here, and context_step reads motion multipliers that scale_lambda_entry writes.
    p_Vid->mode_lambda_table[row][q] = capped(p_Vid, raw(q));
    scale_lambda_entry(p_Vid, row, q, factor);
    context_step(p_Vid, row, q);
  }
}

// Rows are slice type values, so kRefBRow, which no case names, takes the default.
double weight_key(const InputConfig *p_Inp, int row) {
  switch (row) {
    case P_SLICE: return p_Inp->LambdaWeightPSlice;
    case B_SLICE: return p_Inp->LambdaWeightBSlice;
    case I_SLICE: return p_Inp->LambdaWeightISlice;
    case SP_SLICE: return p_Inp->LambdaWeightSPSlice;
    case SI_SLICE: return p_Inp->LambdaWeightSISlice;
    default: return p_Inp->LambdaWeightRefBSlice;
  }
}

double fixed_key(const InputConfig *p_Inp, int row) {
  switch (row) {
    case P_SLICE: return p_Inp->FixedLambdaPSlice;
    case B_SLICE: return p_Inp->FixedLambdaBSlice;
    case I_SLICE: return p_Inp->FixedLambdaISlice;
    case SP_SLICE: return p_Inp->FixedLambdaSPSlice;
    case SI_SLICE: return p_Inp->FixedLambdaSISlice;
    default: return p_Inp->FixedLambdaRefBSlice;
  }
}

}  // namespace

// Largest multiplier whose fixed-point form, times m, still fits a signed 32-bit integer. For
// profile 100 and format 1, m is 128 + 3072 = 3200 and the bound is 20971; 20971 * 32 * 3200 is
// 2147430400, just below the limit of 2147483647.
double lambda_overflow_bound(const VideoState *p_Vid) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  int m = p_Inp->ProfileIDC >= 100 ? 128 : 80;
  switch (p_Vid->yuv_format) {
    case 0: m += 2048; break;
    case 1: m += 3072; break;
    case 2: m += 4096; break;
    default: m += 6144; break;
  }
  return std::floor(2147483647.0 / m / 32.0);
}

// Expects the unscaled multiplier in mode_lambda_table[row][q] and writes the product back there,
// so a second call on the same entry would apply the factor again.
void scale_lambda_entry(VideoState *p_Vid, int row, int q, double factor) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const double m = p_Vid->mode_lambda_table[row][q] * factor;
  p_Vid->mode_lambda_table[row][q] = m;
  for (int k = 0; k < 3; ++k) {
    // Metric 1 is weighed with the mode multiplier itself and the other metrics with its square
    // root: m = 16 gives 16 or 4, which is 512 or 128 in fixed point.
    const double v = precision_metric(p_Inp, k) == 1 ? m : std::sqrt(m);
    p_Vid->me_lambda_table[row][q][k] = v;
    p_Vid->me_lambda_fp_table[row][q][k] = fixed_point(v);
  }
}

void lambda_for_p_slice(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  // The multiplier doubles every three QPs. With no QP offset, QP 24 has a = 12 and a power of 16,
  // so a base factor of 0.85 gives 13.6 when the other two factors are 1.
  const double f = frame_factor(p_Inp) * subpel_factor(p_Inp) * base_factor(p_Inp);
  fill_row(p_Vid, P_SLICE, 1.0, [&](int q) { return f * std::pow(2.0, column_a(p_Vid, q) / 3.0); });
}

void lambda_for_b_slice(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const FrameEntry *e = p_Vid->current_frame_entry;
  // Without a frame entry the level is 0, which switches off both hierarchy adjustments below.
  const int level = e != nullptr ? e->level : 0;
  const int deepest = (e != nullptr && e->structure != nullptr) ? e->structure->num_levels - 1 : 0;
  fill_row(p_Vid, B_SLICE, 1.0, [&](int q) {
    const double a = column_a(p_Vid, q), p = std::pow(2.0, a / 3.0);
    double v;
    if (p_Inp->NumberBFrames > 0) {
      // Pictures above level 0 get a larger multiplier that grows with QP: a = 18 gives 3, and the
      // range is held to 2 to 4.
      const double h = level > 0 ? clip3d(2.0, 4.0, a / 6.0) : 1.0;
      v = 0.68 * h * p;
    } else {
      v = 0.85 * p;
    }
    v *= subpel_factor(p_Inp);
    // Reference pictures inside the hierarchy are coded finer. In mode 2 with three levels,
    // deepest is 2, so level 1 gets 0.8 and level 2 keeps 1.0; the reduction never exceeds 0.4.
    if (s->nal_reference_idc != 0 && level > 0)
      v *= p_Inp->HierarchicalCoding == 2 ? 1.0 - std::min(0.4, 0.2 * (deepest - level)) : 0.8;
    return v;
  });
}

void lambda_for_i_slice(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const double f = frame_factor(p_Inp) * subpel_factor(p_Inp);
  fill_row(p_Vid, I_SLICE, 1.0, [&](int q) {
    // Only the column of the current QP gets 0.57, so the row depends on p_Vid->qp and has to be
    // refilled when that changes.
    const double g = (p_Inp->UseRDOQuant && q == p_Vid->qp) ? 0.57 : base_factor(p_Inp);
    return f * g * std::pow(2.0, column_a(p_Vid, q) / 3.0);
  });
}

void lambda_for_sp_slice(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const double f = frame_factor(p_Inp) * subpel_factor(p_Inp);
  // SP and SI slices share this formula but fill their own rows. The extra weight is a / 12 held
  // to 1.4 to 3: a = 24 gives 2.
  fill_row(p_Vid, s->slice_type, 1.0, [&](int q) {
    const double a = column_a(p_Vid, q);
    return f * clip3d(1.4, 3.0, a / 12.0) * base_factor(p_Inp) * std::pow(2.0, a / 3.0);
  });
}

void lambda_from_weights(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int row = s->slice_type;
  const double w = weight_key(p_Inp, is_reference_b(s) ? kRefBRow : row);
  fill_row(p_Vid, row, subpel_factor(p_Inp), [&](int q) { return w * std::pow(2.0, column_a(p_Vid, q) / 3.0); });
  // The frame factor lowers only the mode multipliers; the motion ones keep
  // the values derived before it.
  if (row != B_SLICE) {
    const double f = frame_factor(p_Inp);
    for (int q = -qp_offset(p_Vid); q <= 51; ++q) p_Vid->mode_lambda_table[row][q] *= f;
  }
}

// Every column starts from the same configured value, still subject to the I_PCM cap and the
// sub-sample factor in fill_row.
void lambda_fixed(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const double v = fixed_key(p_Inp, is_reference_b(s) ? kRefBRow : s->slice_type);
  fill_row(p_Vid, s->slice_type, subpel_factor(p_Inp), [&](int) { return v; });
}

void set_lambdas_by_weight_mode(Slice *s) {
  const InputConfig *p_Inp = s->p_Vid->p_Inp;
  if (p_Inp->UseExplicitLambdaParams == 1) {
    lambda_from_weights(s);
  } else if (p_Inp->UseExplicitLambdaParams == 2) {
    lambda_fixed(s);
  } else {
    switch (s->slice_type) {
      case B_SLICE: lambda_for_b_slice(s); break;
      case I_SLICE: lambda_for_i_slice(s); break;
      case SP_SLICE:
      case SI_SLICE: lambda_for_sp_slice(s); break;
      default: lambda_for_p_slice(s); break;
    }
  }
  scale_chroma_me_lambdas(s);
}

void set_lambdas_from_table(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  for (int r = 0; r <= kRefBRow; ++r)
    for (int q = -qp_offset(p_Vid); q <= 51; ++q) {
      // m is a square root in the two explicit modes, and the integer table is on that same scale.
      // In that table QPs up to 12 share the first entry, and QP 51 reads the last one, 91.
      double m;
      if (p_Inp->UseExplicitLambdaParams == 1)
        m = std::sqrt(std::pow(2.0, column_a(p_Vid, q) / 3.0) * weight_key(p_Inp, r));
      else if (p_Inp->UseExplicitLambdaParams == 2)
        m = std::sqrt(fixed_key(p_Inp, r));
      else
        m = kQpLambdaTable[std::clamp(q - 12, 0, 39)];
      p_Vid->mode_lambda_table[r][q] = m;
      for (int k = 0; k < 3; ++k) {
        // Since m is already the root, metric 1 squares it, the reverse of scale_lambda_entry. QP
        // 28 reads entry 16 of the integer table, 6, and yields 36 for metric 1 and 6 for the
        // others.
        const double v = precision_metric(p_Inp, k) == 1 ? m * m : m;
        p_Vid->me_lambda_table[r][q][k] = v;
        p_Vid->me_lambda_fp_table[r][q][k] = fixed_point(v);
      }
      context_step(p_Vid, r, q);
    }
  scale_chroma_me_lambdas(s);
}

void scale_chroma_me_lambdas(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  if (p_Inp->UpdateLambdaChromaME == 0 || p_Inp->ChromaMEEnable == 0 || p_Vid->yuv_format == 0) return;
  const int row = is_reference_b(s) ? kRefBRow : s->slice_type;
  // The factor is the ratio of all samples to luma samples: a 4:2:0 macroblock has 256 luma and
  // 128 chroma samples, hence 1.5.
  const double factor = p_Vid->yuv_format == 1 ? 1.5 : p_Vid->yuv_format == 2 ? 2.0 : 3.0;
  for (int q = -qp_offset(p_Vid); q <= 51; ++q)
    for (int k = 0; k < 3; ++k) {
      // Only stages with metric 0 are scaled; the others keep their luma multiplier.
      if (precision_metric(p_Inp, k) != 0) continue;
      p_Vid->me_lambda_table[row][q][k] *= factor;
      int &fp = p_Vid->me_lambda_fp_table[row][q][k];
      // Scales the rounded integer directly instead of converting the new double again; in format
      // 1 a value of 27 becomes 82 >> 1 = 41.
      fp = p_Vid->yuv_format == 1 ? (3 * fp + 1) >> 1 : p_Vid->yuv_format == 2 ? fp << 1 : 3 * fp;
    }
}

}  // namespace quill::pack
