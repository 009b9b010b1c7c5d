#include "depth_intra.h"

#include <algorithm>
#include <cstdlib>

namespace quill {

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

EdgeDcRegions edge_dc_regions(const imgpel *above, const imgpel *left, int n) {
  // First split at the middle of the boundary's range, region values as the
  // truncated means of the two classes, second split between them.
  int mn = 255, mx = 0;
  for (int i = 0; i < n; ++i) {
    mn = std::min({mn, int(above[i]), int(left[i])});
    mx = std::max({mx, int(above[i]), int(left[i])});
  }
  const int t1 = (mn + mx) >> 1;
  int sum_hi = 0, cnt_hi = 0, sum_lo = 0, cnt_lo = 0;
  for (int i = 0; i < n; ++i)
    for (int v : {int(above[i]), int(left[i])}) {
      if (v > t1) {
        sum_hi += v;
        ++cnt_hi;
      } else {
        sum_lo += v;
        ++cnt_lo;
      }
    }
  const int lo = sum_lo / cnt_lo;  // never empty: mn is always in the lower class
  // A flat boundary leaves the upper class empty: both regions take the
  // boundary's value.
  const int hi = cnt_hi ? sum_hi / cnt_hi : lo;
  return {hi, lo, (hi + lo) >> 1, mx - mn};
}

void predict_edge_dc(const imgpel *above, const imgpel *left, int n, int dir, const signed char *offsets,
                     imgpel **pred, int ioff, int joff) {
  const EdgeDcRegions r = edge_dc_regions(above, left, n);
  const int hi = r.upper, lo = r.lower, t2 = r.threshold;

  // The seed line: flags of the row above (dir 0) or of the left column (dir 1).
  unsigned char prev[16], cur[16];
  const imgpel *seed = dir == 0 ? above : left;
  for (int i = 0; i < n; ++i) prev[i] = seed[i] > t2;
  for (int line = 0; line < n; ++line) {
    // Offsets beyond one block width are clamped: a shift by n already
    // inverts the whole line.
    const int k = std::clamp(int(offsets[line]), -n, n);
    for (int i = 0; i < n; ++i) {
      const int src = i - k;
      if (src < 0) cur[i] = 1 - prev[src + n];
      else if (src >= n) cur[i] = 1 - prev[src - n];
      else cur[i] = prev[src];
    }
    for (int i = 0; i < n; ++i) {
      const imgpel v = imgpel(cur[i] ? hi : lo);
      if (dir == 0) pred[joff + line][ioff + i] = v;
      else pred[joff + i][ioff + line] = v;
      prev[i] = cur[i];
    }
  }
}

}  // namespace quill
