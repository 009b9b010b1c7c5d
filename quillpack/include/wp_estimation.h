#pragma once
// Weighted-prediction estimation object of a layer (WPMCPrecision).
#include <cstdint>

struct VideoState;
struct InputConfig;

// Counters and pass records of the weighted-prediction decision over several
// motion-compensation precisions.
struct WpxState {
  int32_t num_wp_ref_list;  // entries in the two reference lists
  int32_t wp_ref_list[2][16];
  int32_t curr_wp_mode;
  int32_t frame_passes;     // passes of the decision (1 or 2 with WPMCPrecision 1, 2)
  int32_t last_method;      // code of the last method tried (7 with WPMCPrecision 2)
};

void wpxInitWPXObject(VideoState *p_Vid);
void wpxFreeWPXObject(VideoState *p_Vid);
// Clears the counters and sets up the pass records for WPMCPrecision 1 or 2.
void wpxResetWPXObject(VideoState *p_Vid, InputConfig *p_Inp);
