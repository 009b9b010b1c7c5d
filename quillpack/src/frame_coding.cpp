// Frame and field coding of a picture. The slice loop and field coding are not built
// yet; the picture type and its rate-control QP range are set here.
#include "frame_coding.h"

#include "global.h"
#include "input_config.h"

void set_slice_type_qp_range(VideoState *p_Vid, InputConfig *p_Inp, int type) {
  p_Vid->type = static_cast<int16_t>(type);
  static constexpr struct { int InputConfig::*min, InputConfig::*max; } kRange[] = {
      {&InputConfig::RCMinQPPSlice, &InputConfig::RCMaxQPPSlice},
      {&InputConfig::RCMinQPBSlice, &InputConfig::RCMaxQPBSlice},
      {&InputConfig::RCMinQPISlice, &InputConfig::RCMaxQPISlice},
      {&InputConfig::RCMinQPSPSlice, &InputConfig::RCMaxQPSPSlice},
      {&InputConfig::RCMinQPSISlice, &InputConfig::RCMaxQPSISlice},
  };
  if (type >= 0 && type < 5) {
    p_Vid->rc_min_qp = p_Inp->*kRange[type].min;
    p_Vid->rc_max_qp = p_Inp->*kRange[type].max;
  }
}
