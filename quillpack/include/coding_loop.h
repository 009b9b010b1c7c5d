#pragma once

namespace quill::pack {
// The frame-and-view loop: for every frame index, every entry of the view coding order
// selects its layer, takes its entry from the coding schedule and is coded.
struct VideoState;
struct InputConfig;

// The depth arguments are null when the depth layer was freed.
void run_coding_loop(VideoState *p_Vid, InputConfig *p_Inp, VideoState *p_VidDepth, InputConfig *p_InpDepth);
// Picture parameters of the view component at frame index i.
void setup_frame_params(VideoState *p_Vid, InputConfig *p_Inp, int i);

// Redundant pictures (UseRedundantPicture).
void reset_redundant_state(VideoState *p_Vid, InputConfig *p_Inp);
void schedule_redundant_picture(VideoState *p_Vid, InputConfig *p_Inp);
int code_redundant_picture(VideoState *p_Vid, InputConfig *p_Inp);

}  // namespace quill::pack
