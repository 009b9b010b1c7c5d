// Mode-decision set-up. Rate-distortion optimised quantisation estimates the
// level bits from the CABAC models while it runs; no table is kept yet.
#include "mode_decision.h"

void init_level_bit_tables(VideoState *) {}
