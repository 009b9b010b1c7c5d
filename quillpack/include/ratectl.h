#pragma once
// Rate control: the generic state of a layer (bit counters, virtual buffer,
// budgets), the quadratic rate-quantisation model and the QP decisions, with
// the hooks the picture, slice and macroblock coders call.
//
// QPs inside rate control include the bit-depth offset 6 * (luma bit depth - 8)
// and lose it when they leave (picture QP, macroblock QP).
#include <cstdint>

#include "types.h"
#include "clip.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Macroblock;

// Bit counters, the virtual buffer and the per-type budgets of one layer.
struct RcGenericState {
  int top_field_flag;     // 1 while the first field of a pair is coded
  int field_control;      // 1 while the current picture is coded as a field
  int frame_chosen;       // the last frame/field decision chose frame coding
  int no_granular_field;  // 0 with frame pictures, MBAFF and a frame-sized basic unit
  int header_bits;        // of the current picture
  int texture_bits;
  int bu_header_bits;     // of the current basic unit
  int bu_texture_bits;
  int gop_count;
  int coded_b_count;
  int64_t bu_mad_sum;  // activity of the current basic unit
  int *MADofMB;        // per macroblock of a frame: sum of |luma residual|; owned by the record
  int64_t buffer_fullness;
  int64_t bits_left;  // budget of the current GOP
  int p_slice_bits;   // per-type targets (RCUpdateMode 3)
  int i_slice_bits;
  int b_slice_bits[5];
  int level_count;
  int b_count_by_level[5];
  int p_slices_left;
  int i_slices_left;
};

// The quadratic model R/MAD = x1/Q + x2/Q^2, the activity predictor
// MAD = c1 * MAD_ref + c2, and the QP bookkeeping of one layer.
constexpr int RC_MODEL_HISTORY = 21;

struct RcQuadraticState {
  float bits_per_second;
  float frames_per_second;
  float prev_bits_per_second;
  double buffer_weight;
  double target_mix;
  double gop_target_level;
  double target_level;
  double avg_weight_p, avg_weight_b;
  int gop_initial_qp;
  int avg_p_qp;
  double prev_picture_mad;
  double mad_c1, mad_c2;
  double p_mad_c1, p_mad_c2;
  double p_mad_hist[RC_MODEL_HISTORY];
  double mad_hist[RC_MODEL_HISTORY];
  double ref_mad_hist[RC_MODEL_HISTORY];
  double qstep_hist[RC_MODEL_HISTORY];
  double rate_hist[RC_MODEL_HISTORY];
  double p_qstep_hist[RC_MODEL_HISTORY];
  double p_rate_hist[RC_MODEL_HISTORY];
  double x1, x2;
  double p_x1, p_x2;
  int p_model_qp;
  int mad_window;
  int rq_window;
  int qp;
  int prev_header_bits;
  int prev_last_qp, curr_last_qp;
  int b_in_gop;
  int bu_qp_sum;
  int NumberofBasicUnit;
  int bu_header_avg1, bu_header_avg2, bu_header_avg3;
  int avg_frame_qp;
  int bu_per_picture;
  int coded_bu;
  int coded_p_count;
  int p_qp_sum;
  int p_in_gop;
  double cur_mad;
  double cur_bu_mad;
  double bu_mad_energy;
  double prev_mad;
  double prev_whole_mad;
  int bu_qp_step;
  int mbs_per_row;
  int last_p_qp;
  int last_gop_qp;
  int field_qp_buf, frame_qp_buf;
  int frame_header_avg, field_header_avg;
  double *BUPFMAD, *BUCFMAD;      // per basic unit: previous and current P frame
  double *FCBUPFMAD, *FCBUCFMAD;  // the same for field coding
  int gop_overdue;
  int target_bits;
  int field_target_bits;
  int p_left, b_left;
  int top_field_bits;
  int upper_bound1, upper_bound2, lower_bound;
  double weight_p, weight_b;
  double level_step;
  int p_total;
  int max_qp_change;
  int qp_offset;
};

// Clip to [low, high]; low wins when the range is empty.

// ---- generic state, hooks and conversions ----
void rc_allocate_all(VideoState *p_Vid, InputConfig *p_Inp);
void rc_free_all(VideoState *p_Vid, InputConfig *p_Inp);
RcGenericState *rc_alloc_generic(VideoState *p_Vid);
void rc_free_generic(RcGenericState **p_gen);
void rc_init_sequence_dispatch(VideoState *p_Vid, InputConfig *p_Inp);
void rc_init_gop_dispatch(VideoState *p_Vid, InputConfig *p_Inp);
void rc_init_frame_dispatch(VideoState *p_Vid, InputConfig *p_Inp);
void rc_start_top_field(VideoState *p_Vid, InputConfig *p_Inp);
void rc_start_bottom_field(VideoState *p_Vid, InputConfig *p_Inp, int top_field_bits);
void rc_start_frame_pass(VideoState *p_Vid, InputConfig *p_Inp, float mult);
void rc_store_backup(VideoState *p_Vid, InputConfig *p_Inp);
void rc_load_backup(VideoState *p_Vid, InputConfig *p_Inp);
int rc_macroblock_qp(Macroblock *currMB, int prev_mb);
void rc_account_macroblock_bits(Macroblock *currMB);
void rc_add_header_bits(VideoState *p_Vid, InputConfig *p_Inp, int bits);
void copy_rc_generic(VideoState *p_Vid, RcGenericState *dst, const RcGenericState *src);
void copy_rc_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *dst, const RcQuadraticState *src);
// Stores the activity of the slice's 16x16 residual (Slice::diffy) for the macroblock.
void store_mb_mad(Macroblock *currMB);
double picture_mad(const VideoState *p_Vid);
// Mean absolute difference per sample of a basic unit of `mbs` macroblocks whose
// macroblock activities sum to mad_sum, in floating point and never below
// kMinBasicUnitMad: the rate model divides by it, and a whole-sample truncation
// would make most basic units of a well-predicted picture 0.
constexpr double kMinBasicUnitMad = 0.0625;
double basic_unit_mad(int64_t mad_sum, int mbs);
double qp_to_qstep(int qp);
int qstep_to_qp(double qstep, int qp_offset);

// ---- quadratic model ----
RcQuadraticState *rc_alloc_quadratic(VideoState *p_Vid, InputConfig *p_Inp);
void rc_free_quadratic(RcQuadraticState **p_quad);
void rc_init_seq_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen);
void rc_init_gop_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen,
                           int np, int nb);
void rc_init_picture_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen,
                               int field_pic, int top_field, int target_computation, float mult);
void rc_record_picture_bits_quadratic(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad,
                                      RcGenericState *p_gen, int bits);
void rc_update_after_picture_quadratic(VideoState *p_Vid, InputConfig *p_Inp, int bits);
void updateRCModel(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen);
// The two least-squares fits on the w newest samples; reject[i] drops sample i.
void rc_fit_rate_model(RcQuadraticState *p_quad, int w, const bool *reject);
void rc_fit_mad_model(RcQuadraticState *p_quad, int w, const bool *reject);
// The picture is handled as a P picture by the model (P, or any picture after
// the first with RCUpdateMode 1).
bool rc_picture_is_p_like(const VideoState *p_Vid, const InputConfig *p_Inp);

// ---- QP decisions, one per RCUpdateMode ----
int rc_update_qp_mode0(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen,
                       int top_field);
int rc_update_qp_mode1(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen,
                       int top_field);
int rc_update_qp_mode2(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen,
                       int top_field);
int rc_update_qp_mode3(VideoState *p_Vid, InputConfig *p_Inp, RcQuadraticState *p_quad, RcGenericState *p_gen,
                       int top_field);
// The step of the model for a bit target, as a QP (offset included).
int model_qp_frame(RcQuadraticState *p_quad, double bits);

}  // namespace quill::pack
