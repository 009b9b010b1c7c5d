// TEMPORARY least-form bodies of services owned by other modules that have not
// landed yet. Each one is deleted as soon as its module provides it.
#include <cstdio>

#include "configure.h"
#include "encoder.h"
#include "global.h"

// TEMPORARY (view file module): reading the 3DV view file.
void read_3dv_config_file(InputConfig *, int) {}
// TEMPORARY (view file module): the per-view camera arrays.
void free_camera_arrays(InputConfig *) {}

// TEMPORARY (sequence module): no bitstream output yet.
int start_sequence(VideoState *, InputConfig *) { return 0; }
void terminate_sequence(VideoState *, InputConfig *) {}
