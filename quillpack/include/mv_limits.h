#pragma once
// The motion-vector limits of a layer (VideoState::mv_limits): loaded per
// picture from its level, read by the searches and the mode decision.
#include <cstdint>

namespace quill::pack {

struct VideoState;

// Loads the layer's mv_limits from its level index (halved vertically for a
// field picture) and narrows them by UseMVLimits.
void set_mv_limits(VideoState *p_Vid, int is_field);
// Clips a vector (horizontal, vertical) to the limits of `unit` (0 full,
// 1 half, 2 quarter sample) shrunk by `range`.
void clip_search_window(const VideoState *p_Vid, int range, int16_t vector[2], int unit);
// 1 when a quarter-sample vector (horizontal, vertical) leaves the limits.
int mv_out_of_range(const VideoState *p_Vid, const int16_t vector[2]);

}  // namespace quill::pack
