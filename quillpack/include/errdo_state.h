#pragma once
// The record of the loss-aware decision's simulated decoders (errdo.h), which
// the picture allocation reads to give each picture the decoders' luma copies.
#include <cstdint>

#include "types.h"

namespace quill::pack {

// Working record of the simulated decoders (one per layer).
struct ErrdoState {
  int32_t distortion_estimation;  // DistortionEstimation of the layer
  int32_t decoders;               // simulated decoders (NumberOfDecoders)
  uint32_t rng;                   // generator of the loss patterns
  imgpel **work;                  // 16x16 prediction of one decoder
  // 1 during the first run of the two-run decision (restricted references):
  // candidates are judged by the encoder's own distortion, as without losses.
  int32_t plain_run;
};

}  // namespace quill::pack
