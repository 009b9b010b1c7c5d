// Depth tools. The camera parameters and disparity tables are in camera_params.cpp;
// luminance compensation has its own module.
#include "depth_tools.h"
