#pragma once
// Mode-decision services set up per layer.
struct VideoState;

// Bit lengths of coefficient levels for rate-distortion optimised quantisation.
void init_level_bit_tables(VideoState *p_Vid);
