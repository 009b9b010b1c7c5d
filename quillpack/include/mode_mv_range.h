#pragma once

namespace quill::pack {
// The motion-vector range test of a candidate macroblock mode.
struct Macroblock;
struct B8Info;

// 1 when the mode decision may choose `mode` with the 8x8-block choices of
// block8x8info[mode], 0 when one of its vectors leaves the motion-vector
// limits, its bi-prediction weights overflow, or direct prediction is not
// possible in one of its blocks.
int mode_mvs_in_range(Macroblock *currMB, B8Info (*block8x8info)[4], int mode);
// Explicit weighted bi-prediction: the two weights of the reference pair of
// every bi-predicted block of the four must sum to a value that fits the
// prediction's signed 8-bit weight.
bool bipred_weights_fit(const Macroblock *currMB, const B8Info *blocks);

}  // namespace quill::pack
