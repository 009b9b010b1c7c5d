#pragma once
// The clipping functions of the H.264 semantics (clause 5.7): Clip3 to a
// range, and Clip1 of a sample to 0 .. (1 << BitDepth) - 1 given as its
// maximum. Both programs clip with these, so there is one form of each.

namespace quill {

constexpr int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
constexpr int clip_to_sample(int max_value, int value) { return clip3(0, max_value, value); }

}  // namespace quill
