#pragma once
// Quantisation set-up of a layer: scaling lists, per-QP coefficient tables and
// rounding offsets.
#include <cstdint>

#include "types.h"

struct VideoState;
struct InputConfig;

// Per-QP quantisation tables of the layer (field p_Quant of VideoState).
struct QuantState {
  QuantCoeffParams *****coeff_params_4x4;  // [3 planes][2][QP index][4][4]
  QuantCoeffParams *****coeff_params_8x8;  // [3][2][QP index][8][8]
  int32_t qp_count;                        // QP indices held
};

// Scaling lists (field p_QScale of VideoState): six 4x4 and six 8x8 lists in
// raster order, as configured and as written.
struct ScalingListSet {
  int16_t input_4x4[6][16];
  int16_t input_8x8[6][64];
  int16_t scaling_4x4[6][16];
  int16_t scaling_8x8[6][64];
  int32_t use_default_4x4[6];
  int32_t use_default_8x8[6];
};

void load_QMatrix(VideoState *p_Vid, InputConfig *p_Inp);
void load_QOffsets(VideoState *p_Vid);
void free_QMatrix(QuantState *p_Quant);
void free_QOffsets(QuantState *p_Quant, InputConfig *p_Inp);
void calc_quant_params_4x4(VideoState *p_Vid);
void calc_quant_params_8x8(VideoState *p_Vid);
void calc_offset_params_4x4(VideoState *p_Vid);
void calc_offset_params_8x8(VideoState *p_Vid);
