#pragma once
// Ceil(Log2(n)) of the H.264 semantics (slice_group_change_cycle, the
// picture order count length): the halvings of n - 1 until 0, so 0 for n 1,
// 1 for 2, 2 for 3 and 4; 0 for n below 1. Both programs size the same
// syntax elements with it.

namespace quill {

constexpr int ceil_log2(int n) {
  unsigned v = n > 0 ? static_cast<unsigned>(n - 1) : 0u;
  int r = 0;
  while (v) {
    ++r;
    v >>= 1;
  }
  return r;
}

}  // namespace quill
