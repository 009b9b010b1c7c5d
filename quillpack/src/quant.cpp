// Quantisation set-up. Flat scaling lists (all 16) until matrix files and the
// per-QP tables are built; the table routines have nothing to rebuild yet.
#include "quant.h"

#include "global.h"

void load_QMatrix(VideoState *p_Vid, InputConfig *) {
  ScalingListSet *q = p_Vid->p_QScale;
  for (int k = 0; k < 6; ++k) {
    for (int i = 0; i < 16; ++i)
      q->input_4x4[k][i] = q->scaling_4x4[k][i] = 16;
    for (int i = 0; i < 64; ++i)
      q->input_8x8[k][i] = q->scaling_8x8[k][i] = 16;
  }
}
void load_QOffsets(VideoState *) {}
void free_QMatrix(QuantState *) {}
void free_QOffsets(QuantState *, InputConfig *) {}
void calc_quant_params_4x4(VideoState *) {}
void calc_quant_params_8x8(VideoState *) {}
void calc_offset_params_4x4(VideoState *) {}
void calc_offset_params_8x8(VideoState *) {}
