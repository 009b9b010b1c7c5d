#pragma once
// Loss-aware rate-distortion optimisation (RDOptimization 3): the layer's
// loss-simulation state and the two routine slots it installs.
#include <cstdint>

struct VideoState;
struct InputConfig;

// Working record of the simulated decoders. The loss simulation itself is not
// built yet: the record holds only the settings it was made for.
struct ErrdoState {
  int32_t distortion_estimation;  // DistortionEstimation of the layer
  int32_t decoders;               // simulated decoders
};

// Allocates the record when RDOptimization is 3; returns the bytes allocated.
int64_t alloc_errdo_state(VideoState *p_Vid, InputConfig *p_Inp);
void free_errdo_state(VideoState *p_Vid);
void set_errdo_concealment(VideoState *p_Vid, int error_concealment);
void set_errdo_distortion(VideoState *p_Vid, int distortion_estimation);
