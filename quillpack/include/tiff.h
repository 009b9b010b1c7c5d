#pragma once
// Reader of uncompressed, interleaved RGB TIFF files (8 or 16 bits per sample),
// one file per source frame, with RGB-to-YUV conversion and chroma down-sampling.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "types.h"

namespace quill::pack {

struct InputConfig;
struct SourceFile;
struct PictureFormat;

constexpr int TIFF_MAX_STRIPS = 1080;
constexpr int TIFF_MAX_IMAGE_LENGTH = 1080;

struct TiffReader {
  std::vector<byte> file_data;  // the whole file
  size_t read_pointer = 0;
  int little_endian = 1;        // II files 1, MM files 0
  uint16_t byte_order = 0;
  uint16_t version = 0;
  uint32_t first_ifd_offset = 0;
  uint32_t orientation = 1;
  uint32_t bits_per_sample[3] = {0, 0, 0};
  uint32_t rows_per_strip = 0;
  uint32_t image_length = 0;
  uint32_t image_width = 0;
  uint32_t strip_byte_counts[TIFF_MAX_STRIPS] = {};
  uint32_t strip_offsets[TIFF_MAX_STRIPS] = {};
  uint32_t x_resolution[2] = {0, 0};
  uint32_t y_resolution[2] = {0, 0};
  int strip_count = 0;
  int byte_count_count = 0;     // entries of StripByteCounts
  uint32_t seen_tags = 0;       // required tags found, one bit each
  std::vector<uint16_t> samples;  // R, G, B per pixel, 16-bit scale
};

// Conversion set-up of one call (14-bit fixed-point coefficients).
struct RgbToYuv {
  uint16_t max_value = 65535;
  int standard_range = 0;
  int yr = 0, yg = 0, yb = 0;
  int ur = 0, ug = 0, ub = 0;
  int vr = 0, vg = 0, vb = 0;
  int luma_offset = 0;
  int chroma_offset = 0;
  double sy = 0, sc = 0;
};

// Reads frame (frame + StartFrame) of the view into buf. Returns 1, or 0 when
// the composed file name is too long; every other failure ends the program.
int ReadTIFFImage(InputConfig *p_Inp, SourceFile *sf, int frame, const PictureFormat *fmt, byte *buf);
// Reads the header, the first directory and the strips of the file held in
// file_data: 1, or 0 (with a message) when the file is refused.
int read_tiff_data(TiffReader *t);
// Converts the samples read into one source frame of the format in buf;
// returns 1, every refusal ends the program.
int convert_tiff_frame(InputConfig *p_Inp, TiffReader *t, const PictureFormat *fmt, byte *buf);
// Reads one directory entry at read_pointer: 0 accepted, 1 refused.
int readDirectoryEntry(TiffReader *t);
// Computes the coefficients for a video code: 0 accepted, 1 refused.
int RGB_YUV_initialize(RgbToYuv *c, int video_code, int standard_range, unsigned max_value);

}  // namespace quill::pack
