#pragma once

namespace quill::play {
// Slice groups (flexible macroblock ordering, H.264 clause 8.2.2): the map of
// map units to slice groups, the map of macroblocks to slice groups, and the
// walk to the next macroblock of a slice's group.
struct VideoState;
struct Slice;

void init_slice_groups(VideoState *p_Vid, Slice *currSlice);
void free_slice_groups(VideoState *p_Vid);
int next_mb_in_slice_group(VideoState *p_Vid, int mb);

}  // namespace quill::play
