// Depth tools. The camera parameters and disparity tables are in camera_params.cpp;
// luminance compensation and the depth-based predictor filter (dmvp.cpp) have
// their own modules.
#include "depth_tools.h"
