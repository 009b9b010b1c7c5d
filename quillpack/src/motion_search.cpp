// Motion search set-up: no search tables are needed while no inter picture is coded.
#include "motion_search.h"

void Init_Motion_Search_Module(VideoState *, InputConfig *) {}
void free_motion_search_module(VideoState *, InputConfig *) {}
