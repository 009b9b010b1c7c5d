#pragma once
// Picture formats, source-picture buffers and the per-view input file record.
#include "types.h"

namespace quill::pack {

// Colour formats (chroma_format_idc numbering).
enum ColorFormat { YUV400 = 0, YUV420 = 1, YUV422 = 2, YUV444 = 3 };

// Kind of a source file, taken from its extension.
enum SourceFileKind { FILE_KIND_YUV = 0, FILE_KIND_RGB = 1, FILE_KIND_TIFF = 3, FILE_KIND_AVI = 4 };

// The format of a picture: colour format, plane sizes, bit depths and the
// sample size in a file. Each layer has a source and an output format.
struct PictureFormat {
  int yuv_format = YUV420;   // 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int rgb_format = 0;        // 1 when the planes are R, G, B
  double frame_rate = 0.0;   // frames per second
  int width[3] = {0, 0, 0};  // sample width of planes 0, 1, 2
  int height[3] = {0, 0, 0}; // sample height of planes 0, 1, 2
  // Padding added to reach whole macroblocks (automatic cropping), luma and chroma.
  int auto_crop_right = 0;
  int auto_crop_bottom = 0;
  int auto_crop_right_cr = 0;
  int auto_crop_bottom_cr = 0;
  int mb_width = 0;   // plane-0 width / 16
  int mb_height = 0;  // plane-0 height / 16
  int size_cmp[3] = {0, 0, 0};  // samples in plane 0, 1, 2
  int size = 0;                 // samples in the frame
  int bit_depth[3] = {8, 8, 8};
  int max_sample_value[3] = {255, 255, 255};
  int max_sample_value_sq[3] = {255 * 255, 255 * 255, 255 * 255};
  int sample_bits = 8;   // sample size in the file, bits (8 or 16)
  int sample_bytes = 1;  // sample size in the file, bytes (1 or 2)
  int drop_chroma = 0;   // source only: two 4:2:0 chroma planes follow luma and are skipped
};

// A picture: its format, three frame planes (rows of samples) and the
// top-field and bottom-field views of them (every second row).
struct ImageBuffer {
  PictureFormat format;
  imgpel **frm_data[3] = {nullptr, nullptr, nullptr};
  imgpel **top_data[3] = {nullptr, nullptr, nullptr};
  imgpel **bot_data[3] = {nullptr, nullptr, nullptr};
};

constexpr int FILE_NAME_SIZE = 255;

// One view's source file.
struct SourceFile {
  char name[FILE_NAME_SIZE] = {0};   // file name as configured
  char fhead[FILE_NAME_SIZE] = {0};  // part before the frame-number pattern
  char ftail[FILE_NAME_SIZE] = {0};  // part after the frame-number pattern
  int f_handle = -1;                 // open low-level handle, -1 when closed
  int file_kind = FILE_KIND_YUV;
  int is_concatenated = 1;  // all frames lie in this one file
  int is_interleaved = 0;   // samples are packed rather than planar
  int zero_pad = 0;         // the frame number has leading zeros
  int num_digits = -1;      // width of the frame number, -1 without a pattern
  PictureFormat format;     // copy of the source format taken at configuration
};

// Integer BT.601 YUV-to-RGB conversion constants (coefficients x 65536).
struct YuvToRgbConstants {
  int luma_offset = 16;
  int chroma_offset = 128;
  int y_scale = 76284;
  int v_to_r = 104595;
  int u_to_g = -25625;
  int v_to_g = -53281;
  int u_to_b = 132252;
};

}  // namespace quill::pack
