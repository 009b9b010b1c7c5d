// The motion-vector limits of a layer: the vertical range of its level
// (H.264 Table A-1), the horizontal range of every level, narrowed by the
// UseMVLimits keys.
#include "mv_limits.h"

#include <algorithm>

#include "global.h"
#include "input_config.h"

namespace quill::pack {

namespace {

// Vertical limits by level index: full min/max, half min/max, quarter min/max.
constexpr int kVerticalLimits[5][6] = {
    {-63, 63, -128, 127, -256, 255},
    {-127, 127, -256, 255, -512, 511},
    {-255, 255, -512, 511, -1024, 1023},
    {-511, 511, -1024, 1023, -2048, 2047},
    {-8191, 8191, -16384, 16383, -32768, 32767},
};
constexpr int kHorizontalLimits[6] = {-2047, 2047, -4096, 4095, -8192, 8191};

int vertical_row(int level_index) {
  if (level_index <= 1) return 0;
  if (level_index <= 5) return 1;
  if (level_index <= 8) return 2;
  if (level_index <= 17) return 3;
  return 4;
}

}  // namespace

void set_mv_limits(VideoState *p_Vid, int is_field) {
  const int *vertical = kVerticalLimits[vertical_row(p_Vid->level_index)];
  for (int i = 0; i < 6; ++i) {
    p_Vid->mv_limits[i] = is_field ? (vertical[i] + 1) >> 1 : vertical[i];
    p_Vid->mv_limits[6 + i] = kHorizontalLimits[i];
  }
  const InputConfig *p_Inp = p_Vid->p_Inp;
  if (p_Inp != nullptr && p_Inp->UseMVLimits) {
    // The keys only narrow the level's limits: per unit (full, half,
    // quarter) the bound scales by 1, 2, 4.
    const int bounds[2] = {p_Inp->SetMVYLimit, p_Inp->SetMVXLimit};
    for (int dir = 0; dir < 2; ++dir) {
      for (int unit = 0; unit < 3; ++unit) {
        int b = bounds[dir] << unit;
        int *lim = &p_Vid->mv_limits[dir * 6 + unit * 2];
        lim[0] = std::max(lim[0], -b);
        lim[1] = std::min(lim[1], b);
      }
    }
  }
}

void clip_search_window(const VideoState *p_Vid, int range, int16_t vector[2], int unit) {
  const int *vertical = &p_Vid->mv_limits[unit * 2];
  const int *horizontal = &p_Vid->mv_limits[6 + unit * 2];
  vector[0] = static_cast<int16_t>(std::clamp<int>(vector[0], horizontal[0] + range, horizontal[1] - range));
  vector[1] = static_cast<int16_t>(std::clamp<int>(vector[1], vertical[0] + range, vertical[1] - range));
}

int mv_out_of_range(const VideoState *p_Vid, const int16_t vector[2]) {
  const int *l = p_Vid->mv_limits;
  return (vector[0] < l[10] || vector[0] > l[11] || vector[1] < l[4] || vector[1] > l[5]) ? 1 : 0;
}

}  // namespace quill::pack
