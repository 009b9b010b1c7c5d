// Loss-aware optimisation set-up. Until the loss simulation and concealment
// are built, the layer keeps its record and both slots stay empty, so the
// mode decision falls back to plain distortion.
#include "errdo.h"

#include <cstdlib>

#include "global.h"
#include "input_config.h"
#include "memalloc.h"

int64_t alloc_errdo_state(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Inp->RDOptimization != 3)
    return 0;
  auto *st = static_cast<ErrdoState *>(std::calloc(1, sizeof(ErrdoState)));
  if (!st)
    alloc_failure_exit("alloc_errdo_state: p_Vid->p_Errdo");
  st->distortion_estimation = p_Inp->DistortionEstimation;
  p_Vid->p_Errdo = st;
  return static_cast<int64_t>(sizeof(ErrdoState));
}

void free_errdo_state(VideoState *p_Vid) {
  std::free(p_Vid->p_Errdo);
  p_Vid->p_Errdo = nullptr;
}

void set_errdo_concealment(VideoState *p_Vid, int) { p_Vid->conceal_lost_mb_fn = nullptr; }
void set_errdo_distortion(VideoState *p_Vid, int) { p_Vid->expected_distortion_fn = nullptr; }
