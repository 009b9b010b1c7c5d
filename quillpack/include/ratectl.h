#pragma once
// Rate control: records and sequence set-up of a layer.
struct VideoState;
struct InputConfig;

void rc_allocate_all(VideoState *p_Vid, InputConfig *p_Inp);
void rc_free_all(VideoState *p_Vid, InputConfig *p_Inp);
void rc_init_sequence_dispatch(VideoState *p_Vid, InputConfig *p_Inp);
void rc_init_gop_dispatch(VideoState *p_Vid, InputConfig *p_Inp);
