// Depth tools. Luminance compensation and the disparity tables are not used
// by any coding tool yet, so there is nothing to allocate or derive.
#include "depth_tools.h"

void init_alc_buffers() {}
void free_alc_buffers() {}
void derive_camera_disparity_tables(VideoState *, VideoState *) {}
void load_coded_camera_parameters(VideoState *, VideoState *) {}
