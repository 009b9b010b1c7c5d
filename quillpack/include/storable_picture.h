#pragma once
// A reconstructed frame or field as the reconstruction writer reads it, and
// the frame store that pairs fields. The decoded picture buffer owns them.
#include <cstdint>

#include "types.h"

struct ResizeParams;

struct StorablePicture {
  int structure = 0;  // 0 frame, 1 top field, 2 bottom field
  int non_existing = 0;  // a frame inferred for a gap in frame_num
  int size_x = 0, size_y = 0;        // coded luma width and height
  int size_x_cr = 0, size_y_cr = 0;  // coded chroma width and height
  imgpel **imgY = nullptr;
  imgpel **imgUV[2] = {nullptr, nullptr};  // Cb, Cr
  int chroma_format_idc = 1;
  int force_yuv400 = 0;
  int chroma_mask_mv_x = 0, chroma_mask_mv_y = 0;
  int chroma_shift_x = 0, chroma_shift_y = 0;
  int frame_mbs_only_flag = 1;
  int frame_cropping_flag = 0;
  int frame_cropping_rect_left_offset = 0;
  int frame_cropping_rect_right_offset = 0;
  int frame_cropping_rect_top_offset = 0;
  int frame_cropping_rect_bottom_offset = 0;
  int is_depth = 0;
  int nonlinear_depth_count = 0;
  const byte *nonlinear_depth_points = nullptr;
  int reduced_resolution = 0;
  ResizeParams *resize = nullptr;
  int size_x_ori = 0, size_y_ori = 0;        // original luma size
  int size_x_cr_ori = 0, size_y_cr_ori = 0;  // original chroma size
};

struct FrameStore {
  int is_used = 0;      // bit 0 top field, bit 1 bottom field; 3 complete
  int output_done = 0;
  StorablePicture *frame = nullptr;
  StorablePicture *top_field = nullptr;
  StorablePicture *bottom_field = nullptr;
};
