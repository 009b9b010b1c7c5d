// Slice groups: the map-unit map of the active picture parameter set
// (H.264 8.2.2.1 to 8.2.2.7), the macroblock map (8.2.2.8) and the queries
// that walk the macroblocks of one group.
#include "fmo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "check.h"
#include "error_exit.h"
#include "global.h"
#include "parset.h"

namespace quill::pack {

namespace {

// The map is at least one byte long and cleared, so a picture with a single slice group needs no
// further filling. The caller owns it and frees it with delete[].
byte *allocate_map(int bytes, const char *name) {
  byte *map = new (std::nothrow) byte[bytes > 0 ? bytes : 1];
  if (map == nullptr) {
    std::printf("cannot allocated %d bytes for p_Vid->%s, exit\n", bytes, name);
    std::exit(-1);
  }
  std::memset(map, 0, static_cast<size_t>(bytes > 0 ? bytes : 1));
  return map;
}

// Deals out runs of run_length_minus1 + 1 units to each group in turn until the map is full,
// cutting the last run at the end. Runs of 2 and 3 over 7 units give 0 0 1 1 1 0 0.
void map_interleaved(byte *map, const PicParamSet *pps, int size) {
  int i = 0;
  do {
    for (unsigned g = 0; g <= pps->num_slice_groups_minus1 && i < size; i += pps->run_length_minus1[g++] + 1)
      for (unsigned j = 0; j <= pps->run_length_minus1[g] && i + static_cast<int>(j) < size; ++j)
        map[i + j] = static_cast<byte>(g);
  } while (i < size);
}

// Each row shifts the group sequence by half the group count, rounded down after multiplying by
// the row. With three groups and width 4 the rows start 0 1 2 0, then 1 2 0 1.
void map_dispersed(byte *map, const PicParamSet *pps, int size, int w) {
  const int n = static_cast<int>(pps->num_slice_groups_minus1) + 1;
  for (int i = 0; i < size; ++i) map[i] = static_cast<byte>(((i % w) + (((i / w) * n) / 2)) % n);
}

void map_foreground(byte *map, const PicParamSet *pps, int size, int w) {
  const int n = static_cast<int>(pps->num_slice_groups_minus1) + 1;
  // Units outside every rectangle belong to the last group, the background.
  std::memset(map, n - 1, static_cast<size_t>(size));
  // Going down to group 0 lets the lower-numbered group win where rectangles overlap. Corners are
  // unit addresses: at width 4, top_left 5 and bottom_right 10 cover rows 1 to 2 and columns 1 to
  // 2.
  for (int g = n - 2; g >= 0; --g) {
    const int top = static_cast<int>(pps->top_left[g]) / w, left = static_cast<int>(pps->top_left[g]) % w;
    const int bottom = static_cast<int>(pps->bottom_right[g]) / w;
    const int right = static_cast<int>(pps->bottom_right[g]) % w;
    for (int y = top; y <= bottom; ++y)
      for (int x = left; x <= right; ++x)
        if (y * w + x < size) map[y * w + x] = static_cast<byte>(g);
  }
}

// Grows group 0 as a spiral from the centre, the direction flag choosing which way it turns; the
// rest becomes group 1. On a 4 by 4 map with flag 0 and four units, the (x, y) path is (2,2),
// (1,2), (1,1), (2,1).
void map_box_out(byte *map, const PicParamSet *pps, int size, int w, int h, int units0) {
  const int d = pps->slice_group_change_direction_flag;
  // 2 marks a unit not yet visited and must not survive the function; the last loop turns what is
  // left into group 1.
  std::memset(map, 2, static_cast<size_t>(size));
  int x = (w - d) / 2, y = (h - d) / 2;
  int left = x, top = y, right = x, bottom = y;
  int x_dir = d - 1, y_dir = d;
  for (int k = 0; k < units0;) {
    const bool vacant = map[y * w + x] == 2;
    if (vacant) map[y * w + x] = 0;
    // On reaching an edge of the box, that edge moves out by one, clamped to the picture, and the
    // walk turns.
    if (x_dir == -1 && x == left) {
      left = std::max(left - 1, 0);
      x = left;
      x_dir = 0;
      y_dir = 2 * d - 1;
    } else if (x_dir == 1 && x == right) {
      right = std::min(right + 1, w - 1);
      x = right;
      x_dir = 0;
      y_dir = 1 - 2 * d;
    } else if (y_dir == -1 && y == top) {
      top = std::max(top - 1, 0);
      y = top;
      x_dir = 1 - 2 * d;
      y_dir = 0;
    } else if (y_dir == 1 && y == bottom) {
      bottom = std::min(bottom + 1, h - 1);
      y = bottom;
      x_dir = 2 * d - 1;
      y_dir = 0;
    } else {
      x += x_dir;
      y += y_dir;
    }
    // A clamped edge can lead the walk over units already taken, so only newly taken ones count.
    // The loop ends because units0 is never above the map size.
    k += vacant ? 1 : 0;
  }
  for (int i = 0; i < size; ++i)
    if (map[i] == 2) map[i] = 1;
}

void map_raster(byte *map, const PicParamSet *pps, int size, int units0) {
  const int d = pps->slice_group_change_direction_flag;
  // Group 0 gets units0 units in either direction. Of 10 units with units0 = 3, flag 0 puts it on
  // the first 3, flag 1 on the last 3 after 7 units of group 1.
  const int upper_left = d ? size - units0 : units0;
  for (int i = 0; i < size; ++i) map[i] = static_cast<byte>(i < upper_left ? d : 1 - d);
}

void map_wipe(byte *map, const PicParamSet *pps, int size, int w, int h, int units0) {
  const int d = pps->slice_group_change_direction_flag;
  const int upper_left = d ? size - units0 : units0;
  int k = 0;
  // The same split as the raster map, but counted down the columns: at height 3, four units fill
  // column 0 and the top of column 1.
  for (int j = 0; j < w; ++j)
    for (int i = 0; i < h; ++i) map[i * w + j] = static_cast<byte>(k++ < upper_left ? d : 1 - d);
}

void make_map_unit_map(VideoState *p_Vid, const PicParamSet *pps) {
  const int w = p_Vid->PicWidthInMbs, h = p_Vid->PicHeightInMapUnits;
  const int size = w * h;
  if (pps->slice_group_map_type == 6 && static_cast<int>(pps->pic_size_in_map_units_minus1) + 1 != size)
    error_exit("wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6", 500);
  delete[] p_Vid->MapUnitToSliceGroupMap;
  p_Vid->MapUnitToSliceGroupMap = allocate_map(size, "MapUnitToSliceGroupMap ");
  byte *map = p_Vid->MapUnitToSliceGroupMap;
  if (pps->num_slice_groups_minus1 == 0) return;
  // The clamp keeps the evolving maps inside the picture: the raster and wipe split stays
  // non-negative, and the box-out walk can finish.
  const int units0 = std::min(static_cast<int>(p_Vid->slice_group_change_cycle) *
                                  (static_cast<int>(pps->slice_group_change_rate_minus1) + 1),
                              size);
  switch (pps->slice_group_map_type) {
    case 0: map_interleaved(map, pps, size); break;
    case 1: map_dispersed(map, pps, size, w); break;
    case 2: map_foreground(map, pps, size, w); break;
    case 3: map_box_out(map, pps, size, w, h, units0); break;
    case 4: map_raster(map, pps, size, units0); break;
    case 5: map_wipe(map, pps, size, w, h, units0); break;
    case 6:
      // The size check above ensures the parameter set declares as many ids as are read here.
      for (int i = 0; i < size; ++i) map[i] = pps->slice_group_id[i];
      break;
    default:
      std::printf("Illegal slice_group_map_type %d , exit \n", static_cast<int>(pps->slice_group_map_type));
      std::exit(-1);
  }
}

// Spreads the unit map over macroblocks, so make_map_unit_map must run first. In a plain frame of
// a stream that allows fields, a unit spans two rows: at width 4, macroblock 13 (row 3, column 1)
// reads unit 5. In an MBAFF frame both macroblocks of a pair share unit i / 2.
void make_mb_map(VideoState *p_Vid, const SeqParamSet *sps) {
  const int n = p_Vid->PicSizeInMbs, w = p_Vid->PicWidthInMbs;
  delete[] p_Vid->MBAmap;
  p_Vid->MBAmap = allocate_map(n, "MBAmap");
  const byte *units = p_Vid->MapUnitToSliceGroupMap;
  for (int i = 0; i < n; ++i) {
    if (sps->frame_mbs_only_flag || p_Vid->structure != 0)
      p_Vid->MBAmap[i] = units[i];
    else if (!sps->mb_adaptive_frame_field_flag)
      p_Vid->MBAmap[i] = units[(i / (2 * w)) * w + (i % w)];
    else
      p_Vid->MBAmap[i] = units[i / 2];
  }
}

}  // namespace

// Rebuilds both maps for the current structure and sizes. All cursors read as exhausted until
// fmo_reset_group_cursors is called.
int fmo_init(VideoState *p_Vid, const PicParamSet *pps, const SeqParamSet *sps) {
  for (int &c : p_Vid->slice_group_cursor) c = -1;
  make_map_unit_map(p_Vid, pps);
  make_mb_map(p_Vid, sps);
  return 0;
}

void fmo_uninit(VideoState *p_Vid) {
  delete[] p_Vid->MBAmap;
  delete[] p_Vid->MapUnitToSliceGroupMap;
  p_Vid->MBAmap = nullptr;
  p_Vid->MapUnitToSliceGroupMap = nullptr;
}

// Groups the picture doesn't use find no macroblock and get -1, so they count as exhausted at
// once.
int fmo_reset_group_cursors(VideoState *p_Vid) {
  QUILL_CHECK(p_Vid->MBAmap != NULL);
  for (int g = 0; g < 8; ++g) p_Vid->slice_group_cursor[g] = fmo_first_mb_of_group(p_Vid, g);
  return 0;
}

int fmo_finish_picture(VideoState *) { return 0; }

int fmo_slice_group_of(const VideoState *p_Vid, int mb) {
  QUILL_CHECK(mb < (int)p_Vid->PicSizeInMbs);
  QUILL_CHECK(p_Vid->MBAmap != NULL);
  return p_Vid->MBAmap[mb];
}

// Gives the next address in the same group, or -1 after its last one; mb must be a valid
// macroblock address.
int fmo_next_mb(const VideoState *p_Vid, int mb) {
  const int group = fmo_slice_group_of(p_Vid, mb);
  for (int i = mb + 1; i < p_Vid->PicSizeInMbs; ++i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

int fmo_previous_mb(const VideoState *p_Vid, int mb) {
  const int group = fmo_slice_group_of(p_Vid, mb);
  for (int i = mb - 1; i >= 0; --i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

int fmo_first_mb_of_group(const VideoState *p_Vid, int group) {
  for (int i = 0; i < p_Vid->PicSizeInMbs; ++i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

int fmo_last_mb_of_group(const VideoState *p_Vid, int group) {
  for (int i = p_Vid->PicSizeInMbs - 1; i >= 0; --i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

// The new cursor follows from mb, not from the old cursor. For a macroblock map 0 0 1 1 1 0 0, mb
// 1 moves group 0 to 5, and mb 6 leaves it at -1, which ends the slice loop for that group.
int fmo_advance_group_cursor(VideoState *p_Vid, int mb) {
  QUILL_CHECK(mb >= 0);
  const int group = fmo_slice_group_of(p_Vid, mb);
  p_Vid->slice_group_cursor[group] = fmo_next_mb(p_Vid, mb);
  return group;
}

int fmo_group_cursor(const VideoState *p_Vid, int group) { return p_Vid->slice_group_cursor[group]; }

int fmo_group_exhausted(const VideoState *p_Vid, int group) { return p_Vid->slice_group_cursor[group] < 0; }

}  // namespace quill::pack
