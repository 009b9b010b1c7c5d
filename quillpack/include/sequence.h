#pragma once
// Sequence start and end of a layer: the bitstream output, the NAL unit
// writer and the parameter-set units.
#include "nal_output.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;

// Opens the bitstream output and writes the parameter-set units; closes the
// output at the end. An output that cannot be opened comes back as the
// status, nothing written.
OutputOpenStatus start_sequence(VideoState *p_Vid, InputConfig *p_Inp);
void terminate_sequence(VideoState *p_Vid, InputConfig *p_Inp);
// Sequence start helpers: the NAL unit of PPS slot i through the layer's writer
// (returns bits + its bits), and the resend of the layer's parameter sets.
int write_parameter_set_nalu(VideoState *p_Vid, int bits, int pps_index);
int rewrite_parameter_sets(VideoState *p_Vid);

}  // namespace quill::pack
