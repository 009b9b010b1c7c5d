// Depth tools. The disparity tables are not used by any coding tool yet, so
// there is nothing to derive. Luminance compensation has its own module.
#include "depth_tools.h"

void derive_camera_disparity_tables(VideoState *, VideoState *) {}
void load_coded_camera_parameters(VideoState *, VideoState *) {}
