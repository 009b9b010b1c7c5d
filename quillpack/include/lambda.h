#pragma once

namespace quill::pack {
// Lagrangian multipliers of the mode decision and the motion search: per
// slice type (rows 0 P, 1 B, 2 I, 3 SP, 4 SI, 5 reference B) and per QP,
// in floating point and in fixed point with 5 fraction bits.
struct Slice;
struct VideoState;

// Rate-distortion decisions: fills the slice type's row from the weight mode.
void set_lambdas_by_weight_mode(Slice *currSlice);
// Low-complexity decision: fills all six rows from the QP table.
void set_lambdas_from_table(Slice *currSlice);

// Per-slice-type setters of set_lambdas_by_weight_mode.
void lambda_for_p_slice(Slice *currSlice);
void lambda_for_b_slice(Slice *currSlice);
void lambda_for_i_slice(Slice *currSlice);
void lambda_for_sp_slice(Slice *currSlice);
void lambda_from_weights(Slice *currSlice);
void lambda_fixed(Slice *currSlice);

// Multiplies the mode-decision multiplier of (row, q) by factor and derives
// the three motion multipliers and their fixed-point forms from it.
void scale_lambda_entry(VideoState *p_Vid, int row, int q, double factor);
// Largest mode-decision multiplier that keeps I_PCM costs inside 32 bits.
double lambda_overflow_bound(const VideoState *p_Vid);
// Chroma motion-search adjustment of the slice's row (UpdateLambdaChromaME).
void scale_chroma_me_lambdas(Slice *currSlice);

}  // namespace quill::pack
