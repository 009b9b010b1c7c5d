#pragma once

namespace quill::pack {
// Picture order counts of the encoder: the sequence's parameters and the per-picture
// top, bottom and frame counts (types 0, 1 and 2).
struct VideoState;
struct InputConfig;
struct FrameEntry;

void init_poc(VideoState *p_Vid);
void compute_poc(VideoState *p_Vid, InputConfig *p_Inp, FrameEntry *entry);
void compute_poc_type1(VideoState *p_Vid, InputConfig *p_Inp, FrameEntry *entry);

}  // namespace quill::pack
