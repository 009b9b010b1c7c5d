#pragma once
// Loss-aware rate-distortion optimisation (RDOptimization 3 with
// DistortionEstimation 0): simulated decoders, their loss simulation and the
// expected distortion of a candidate mode.
#include <cstdint>

#include "errdo_state.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Macroblock;
struct StorablePicture;

// Allocates the record when RDOptimization is 3 with DistortionEstimation 0
// (NumberOfDecoders 0 becomes 30, with a message); returns the bytes allocated.
int64_t alloc_errdo_state(VideoState *p_Vid, InputConfig *p_Inp);
void free_errdo_state(VideoState *p_Vid);
// Installs the concealment and the expected-distortion routines.
void set_errdo_concealment(VideoState *p_Vid, int error_concealment);
void set_errdo_distortion(VideoState *p_Vid, int distortion_estimation);
// Mean squared luma error over the decoders of the candidate coded in the
// macroblock (mode mb_mode, motion in the motion field), plus the encoder's
// chroma error; 2147483647 once the sum passes the best cost times N.
distblk expected_mb_distortion(Macroblock *mb);
// The same for 8x8 block b8 of a sub-macroblock decision (its motion in the
// motion field, its coding in the reconstruction), luma only; 2147483647 once
// the sum passes bound times N.
distblk expected_block_distortion(Macroblock *mb, int b8, distblk bound);
// Whether candidates are judged by the distortion expected at the decoders:
// the loss-aware decision is on and not in the first of its two runs.
bool expects_losses(const VideoState *p_Vid);
// Starts a run of the two-run decision: plain 1 judges by the encoder's own
// distortion, 0 by the expected one.
void set_plain_run(VideoState *p_Vid, bool plain);
// Decodes the chosen macroblock into every decoder's copy of the picture.
void store_decoders_mb(Macroblock *mb);
// After a reference picture: each decoder loses macroblocks (or slices) at
// the configured rates, conceals them and deblocks its copy.
void simulate_picture_losses(VideoState *p_Vid, const InputConfig *p_Inp, StorablePicture *pic);

}  // namespace quill::pack
