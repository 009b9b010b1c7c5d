// Rate control set-up. The quadratic model is not built yet: the routine slots
// stay empty and pictures keep their scheduled QP.
#include "ratectl.h"

void rc_allocate_all(VideoState *, InputConfig *) {}
void rc_free_all(VideoState *, InputConfig *) {}
void rc_init_sequence_dispatch(VideoState *, InputConfig *) {}
void rc_init_gop_dispatch(VideoState *, InputConfig *) {}
