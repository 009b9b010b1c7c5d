#pragma once
// Motion search set-up of a layer.
struct VideoState;
struct InputConfig;

void Init_Motion_Search_Module(VideoState *p_Vid, InputConfig *p_Inp);
void free_motion_search_module(VideoState *p_Vid, InputConfig *p_Inp);
