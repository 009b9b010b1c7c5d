#include "depth_intra_skip.h"

#include <cstdlib>

namespace {

// Positions where a line's sample differs from the next one.
int transitions(const int line[16]) {
  int c = 0;
  for (int i = 0; i < 15; ++i) c += line[i] != line[i + 1];
  return c;
}

}  // namespace

int depth_intra_skip_mode(bool up_usable, bool left_usable, const int up_line[16], const int left_line[16],
                          int mode_up, int mode_left) {
  if (!up_usable && !left_usable) return 2;
  if (!left_usable) return 0;
  if (!up_usable) return 1;
  const int cu = transitions(up_line), cl = transitions(left_line);
  // More steps along a line: the edges run across it, so predict along the other.
  auto compare_counts = [&]() {
    if (cu > cl) return 0;
    if (cu < cl) return 1;
    const int du = std::abs(up_line[0] - up_line[15]), dl = std::abs(left_line[0] - left_line[15]);
    return dl < du ? 0 : (dl > du ? 1 : 2);
  };
  if (cl == 0 && cu == 0) {
    if (mode_up == 0 && mode_left == 0) return 0;
    if (mode_up == 1 && mode_left == 1) return 1;
    return up_line[0] > left_line[0] ? 0 : (up_line[0] < left_line[0] ? 1 : 2);
  }
  if (cl == 0) return 0;
  if (cu == 0) return 1;
  if (mode_up == 0) return mode_left != 1 ? 0 : compare_counts();
  return mode_left == 1 ? 1 : compare_counts();
}
