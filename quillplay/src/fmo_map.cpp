// Slice-group maps of types 0 to 6 (H.264 clauses 8.2.2.1 to 8.2.2.8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "error_exit.h"
#include "fmo_map.h"
#include "decoder_records.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// Builds two tables in p_Vid: the slice group of each map unit and, derived from it, the slice
// group of each macroblock. init_slice_groups needs the active parameter sets and PicSizeInMbs in
// place; it picks a fill routine by map type, then projects the result onto macroblocks.
// next_mb_in_slice_group walks the second table, so it must run after that. Both tables are
// replaced on a new init and released by free_slice_groups.
void interleaved(int *map, const PicParamSet *pps, int n) {
  int i = 0;
  do {
    // The step adds the run of the current group before moving g on. With run_length_minus1 {1, 2}
    // and n = 7 the map becomes 0 0 1 1 1 0 0, the last run being cut at n.
    for (int g = 0; g <= pps->num_slice_groups_minus1 && i < n; i += pps->run_length_minus1[g++] + 1)
      for (int j = 0; j <= pps->run_length_minus1[g] && i + j < n; ++j) map[i + j] = g;
  } while (i < n);
}

void dispersed(int *map, int n, int w, int groups) {
  // With w = 4 and two groups, row 0 is 0 1 0 1 and row 1, shifted by one, is 1 0 1 0.
  for (int i = 0; i < n; ++i) map[i] = ((i % w) + (((i / w) * groups) / 2)) % groups;
}

void foreground(int *map, const PicParamSet *pps, int n, int w) {
  const int groups = pps->num_slice_groups_minus1 + 1;
  for (int i = 0; i < n; ++i) map[i] = groups - 1;
  // Painting from the highest group down lets the lowest group number win where rectangles
  // overlap; units in no rectangle keep the last group.
  for (int g = groups - 2; g >= 0; --g) {
    const int tl = pps->top_left[g], br = pps->bottom_right[g];
    const int y0 = tl / w, x0 = tl % w, y1 = br / w, x1 = br % w;
    // A rectangle must lie inside the picture with its corners in order.
    if (tl < 0 || br >= n || y0 > y1 || x0 > x1) {
      error_exitf(500, "slice group %d rectangle (%d, %d) outside the picture", g, tl, br);
    }
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) map[y * w + x] = g;
  }
}

void box_out(int *map, int n, int w, int h, int dir, int64_t units0) {
  for (int k = 0; k < n; ++k) map[k] = 1;
  int x = (w - dir) / 2, y = (h - dir) / 2;
  int left = x, top = y, right = x, bottom = y;
  int x_dir = dir - 1, y_dir = dir;
  int vacant;
  // The walk spirals out from the centre and counts newly cleared units, not steps, because it can
  // revisit units once the box meets the picture edge. It would not end with units0 above n. For a
  // 3x3 map, dir 0 and units0 = 3, it clears units 4, 3 and 0.
  for (int64_t k = 0; k < units0; k += vacant) {
    vacant = map[y * w + x] == 1;
    if (vacant) map[y * w + x] = 0;
    if (x_dir == -1 && x == left) {
      left = left - 1 > 0 ? left - 1 : 0;
      x = left;
      x_dir = 0;
      y_dir = 2 * dir - 1;
    } else if (x_dir == 1 && x == right) {
      right = right + 1 < w - 1 ? right + 1 : w - 1;
      x = right;
      x_dir = 0;
      y_dir = 1 - 2 * dir;
    } else if (y_dir == -1 && y == top) {
      top = top - 1 > 0 ? top - 1 : 0;
      y = top;
      x_dir = 1 - 2 * dir;
      y_dir = 0;
    } else if (y_dir == 1 && y == bottom) {
      bottom = bottom + 1 < h - 1 ? bottom + 1 : h - 1;
      y = bottom;
      x_dir = 2 * dir - 1;
      y_dir = 0;
    } else {
      x += x_dir;
      y += y_dir;
    }
  }
}

int *replace_map(int *old, int64_t entries, const char *fmt) {
  // The old table is gone from here on, so the caller must store the result over the pointer it
  // passed in.
  std::free(old);
  int *map = static_cast<int *>(std::calloc(static_cast<size_t>(entries > 0 ? entries : 1), sizeof(int)));
  if (!map) {
    std::printf(fmt, static_cast<int>(entries * static_cast<int64_t>(sizeof(int))));
    fatal_exit(-1, FatalExitKind::flush);
  }
  return map;
}

}  // namespace

void init_slice_groups(VideoState *p_Vid, Slice *currSlice) {
  const SeqParamSet *sps = p_Vid->active_sps;
  const PicParamSet *pps = p_Vid->active_pps;
  const int w = sps->pic_width_in_mbs_minus1 + 1;
  const int h = sps->pic_height_in_map_units_minus1 + 1;
  const int n = w * h;
  const int groups = pps->num_slice_groups_minus1 + 1;
  // Type 6 copies n entries of slice_group_id, so the signalled count has to match the map size.
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type == 6 && pps->pic_size_in_map_units_minus1 + 1 != n)
    error_exit("wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6", 500);
  int *map = p_Vid->MapUnitToSliceGroupMap =
      replace_map(p_Vid->MapUnitToSliceGroupMap, n, "cannot allocated %d bytes for p_Vid->MapUnitToSliceGroupMap, exit\n");
  p_Vid->NumberOfSliceGroups = groups;
  if (pps->num_slice_groups_minus1 == 0) {
    // one group: every entry 0 (calloc)
  } else {
    const int dir = pps->slice_group_change_direction_flag;
    int64_t units0 = int64_t{pps->slice_group_change_rate_minus1 + 1} * currSlice->slice_group_change_cycle;
    // box_out relies on this limit to end. A rate of 10 and a cycle of 5 give 50 units, cut to 40
    // when n is 40.
    if (units0 > n) units0 = n;
    switch (pps->slice_group_map_type) {
      case 0: interleaved(map, pps, n); break;
      case 1: dispersed(map, n, w, groups); break;
      case 2: foreground(map, pps, n, w); break;
      case 3: box_out(map, n, w, h, dir, units0); break;
      case 4: {
        // Group 0 gets units0 units for either direction. With n = 10, units0 = 3 and dir 1, units
        // 0 to 6 are group 1 and 7 to 9 group 0.
        const int64_t upper = dir ? n - units0 : units0;
        for (int i = 0; i < n; ++i) map[i] = i < upper ? dir : 1 - dir;
        break;
      }
      case 5: {
        const int64_t upper = dir ? n - units0 : units0;
        int64_t k = 0;
        // k counts down the columns while the map stays stored by rows.
        for (int j = 0; j < w; ++j)
          for (int i = 0; i < h; ++i) map[i * w + j] = k++ < upper ? dir : 1 - dir;
        break;
      }
      case 6:
        for (int i = 0; i < n; ++i) map[i] = pps->slice_group_id[i];
        break;
      default:
        std::printf("Illegal slice_group_map_type %d , exit \n", pps->slice_group_map_type);
        fatal_exit(-1, FatalExitKind::flush);
    }
  }
  const int mbs = static_cast<int>(p_Vid->PicSizeInMbs);
  int *mb_map = p_Vid->MbToSliceGroupMap =
      replace_map(p_Vid->MbToSliceGroupMap, mbs, "cannot allocate %d bytes for p_Vid->MbToSliceGroupMap, exit\n");
  for (int i = 0; i < mbs; ++i) {
    // In the last case one map unit covers two vertically adjacent macroblocks: with w = 4,
    // macroblocks 9 and 13 both give unit 5.
    int unit;
    if (sps->frame_mbs_only_flag || currSlice->field_pic_flag)
      unit = i;
    else if (sps->mb_adaptive_frame_field_flag)
      unit = i / 2;
    else
      unit = w * (i / (2 * w)) + (i % w);
    // A macroblock beyond the map falls into group 0 instead of reading past the table.
    mb_map[i] = unit < n ? map[unit] : 0;
  }
}

void free_slice_groups(VideoState *p_Vid) {
  std::free(p_Vid->MapUnitToSliceGroupMap);
  std::free(p_Vid->MbToSliceGroupMap);
  p_Vid->MapUnitToSliceGroupMap = nullptr;
  p_Vid->MbToSliceGroupMap = nullptr;
}

// Returns -1 both for an mb outside the picture and when the group has no later macroblock. For
// the map 0 0 1 1 0, macroblock 1 leads to 4, and 4 leads to -1.
int next_mb_in_slice_group(VideoState *p_Vid, int mb) {
  const int size = static_cast<int>(p_Vid->PicSizeInMbs);
  if (mb < 0 || mb >= size) return -1;
  const int group = p_Vid->MbToSliceGroupMap[mb];
  int i = mb + 1;
  while (i < size && p_Vid->MbToSliceGroupMap[i] != group) ++i;
  return i < size ? i : -1;
}

}  // namespace quill::play
