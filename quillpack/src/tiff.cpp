// TIFF source frames: the accepted subset is uncompressed, interleaved RGB
// with 8 or 16 bits per sample. The file is outside input, so every offset,
// count and strip is checked against the file before it is used.
#include "tiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "input_config.h"
#include "picture_format.h"
#include "stats.h"

namespace quill::pack {

namespace {

// Turns one TIFF file into one source frame in the caller's buffer. ReadTIFFImage builds the file
// name, read_tiff_file fills a TiffReader from header, directory and strips in that order, and
// convert_tiff_frame checks the size, converts RGB to YUV if asked and writes 8-bit or
// low-byte-first 16-bit samples. The reader carries the shared state: the byte order found in the
// header governs each later read, and read_pointer walks the directory. Between the stages samples
// are held at 16-bit scale whatever the file's depth. Mind the results: the read functions return
// 1 for success, while readDirectoryEntry and RGB_YUV_initialize return 0 for success.
enum TiffType { T_SHORT = 3, T_LONG = 4, T_RATIONAL = 5 };

// Tags the image cannot do without, one bit each.
enum RequiredTag : uint32_t {
  SEEN_WIDTH = 1, SEEN_LENGTH = 2, SEEN_BITS = 4, SEEN_OFFSETS = 8, SEEN_COUNTS = 16,
  SEEN_ALL = 31,
};

// Rows are indexed by video code, columns are the R, G and B weights. A row must sum to 1, or the
// coefficient checks in RGB_YUV_initialize refuse it.
constexpr double kLumaCoefficients[5][3] = {
    {0.299, 0.587, 0.114}, {0.2126, 0.7152, 0.0722}, {0.299, 0.587, 0.114},
    {0.299, 0.587, 0.114}, {0.3, 0.59, 0.11},
};

// Prints and returns; the caller still has to report the failure or end the run itself.
void tiff_message(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// The offset is tested first, so the subtraction cannot wrap, and no sum of offset and length is
// formed that could overflow. In a file of 100 bytes, offset 96 with 4 bytes passes and with 5
// fails; an empty range at offset 100 passes.
bool in_file(const TiffReader *t, uint64_t offset, uint64_t bytes) {
  return offset <= t->file_data.size() && bytes <= t->file_data.size() - offset;
}

// Value readers; the caller has checked the bytes lie in the file.
uint16_t get16(const TiffReader *t, size_t at) {
  const byte *p = t->file_data.data() + at;
  return t->little_endian ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
}
uint32_t get32(const TiffReader *t, size_t at) {
  const byte *p = t->file_data.data() + at;
  // The bytes are widened to uint32_t before the shift: a byte promotes to signed int, and
  // shifting 0x80 or more by 24 would reach its sign bit.
  return t->little_endian ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
                          : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Bytes per value of a field type. Zero marks a type the reader cannot decode, which
// readDirectoryEntry turns into an error for the tags it uses.
unsigned type_size(unsigned type) {
  switch (type) {
    case T_SHORT: return 2;
    case T_LONG: return 4;
    case T_RATIONAL: return 8;
    default: return 0;
  }
}

// Reads the whole file into file_data; 0 on failure.
int read_whole_file(TiffReader *t, const char *name) {
  const int fd = ::open(name, O_RDONLY);
  if (fd < 0) {
    tiff_message("Couldn't open to read:  %s\n", name);
    return 0;
  }
  // The size comes from seeking to the end, so the input must be seekable; a pipe fails here. The
  // position has to go back to the start before reading.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  t->file_data.resize((size_t)size);
  size_t got = 0;
  // read may deliver fewer bytes than asked for, so the loop continues from what has arrived so
  // far.
  while (got < (size_t)size) {
    const ssize_t r = ::read(fd, t->file_data.data() + got, (size_t)size - got);
    // A signal that interrupts the call is no error, and the same read is tried again.
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size measured above; the short count then makes the
    // function return 0.
    if (r <= 0) break;
    got += (size_t)r;
  }
  ::close(fd);
  return got == (size_t)size ? 1 : 0;
}

// Checks the eight header bytes: two for the byte order, two for the version and four for the
// offset of the first directory.
int read_header(TiffReader *t) {
  if (!in_file(t, 0, 8)) {
    tiff_message("First two bytes indicate:  Not a TIFF file\n");
    return 0;
  }
  const byte *p = t->file_data.data();
  // The byte order is read as plain characters and set before the first get16 or get32, since both
  // depend on it. The two letters are equal, so the value stored in byte_order is the same in
  // either order.
  if (p[0] == 'I' && p[1] == 'I') t->little_endian = 1;
  else if (p[0] == 'M' && p[1] == 'M') t->little_endian = 0;
  else {
    tiff_message("First two bytes indicate:  Not a TIFF file\n");
    return 0;
  }
  t->byte_order = get16(t, 0);
  t->version = get16(t, 2);
  if (t->version != 42) {
    tiff_message("ImageFileHeader.arbitrary != 42\n");
    return 0;
  }
  t->first_ifd_offset = get32(t, 4);
  // read_directory starts from read_pointer, so the header must have been read first.
  t->read_pointer = t->first_ifd_offset;
  return 1;
}

// Reads the one directory that read_pointer names. Further directories that a file may chain after
// it are not followed, so the first image is the frame.
int read_directory(TiffReader *t) {
  if (!in_file(t, t->read_pointer, 2)) {
    tiff_message("ReadTIFFImage:  image file directory lies outside the file\n");
    return 0;
  }
  const unsigned entries = get16(t, t->read_pointer);
  t->read_pointer += 2;
  // An entry takes 12 bytes. Checking the whole table here is what lets readDirectoryEntry read
  // its fields without a test of its own.
  if (!in_file(t, t->read_pointer, 12ull * entries)) {
    tiff_message("ReadTIFFImage:  image file directory lies outside the file\n");
    return 0;
  }
  // Cleared before the entries are read, so that the tests below judge this directory alone.
  t->seen_tags = 0;
  t->strip_count = t->byte_count_count = 0;
  for (unsigned i = 0; i < entries; ++i) {
    // Nonzero is the error result here, unlike in the functions that return 1 for success.
    if (readDirectoryEntry(t)) return 0;
  }
  // Width, length, bits per sample, strip offsets and strip byte counts must have been seen,
  // because read_strips uses them without further tests. Tags such as compression are checked when
  // present but may be absent.
  if ((t->seen_tags & SEEN_ALL) != SEEN_ALL) {
    tiff_message("ReadTIFFImage:  a required tag (size, BitsPerSample or strips) is missing\n");
    return 0;
  }
  // Offsets and byte counts are paired by index, and their tags may come in either order, so the
  // counts can be compared only once the directory is finished.
  if (t->strip_count != t->byte_count_count) {
    tiff_message("ReadTIFFImage:  %d strip offsets but %d strip byte counts\n", t->strip_count,
                 t->byte_count_count);
    return 0;
  }
  return 1;
}

// Gathers the strips in order into samples (R, G, B at 16-bit scale).
int read_strips(TiffReader *t) {
  const unsigned bytes_per_sample = t->bits_per_sample[0] / 8;
  // Widened before multiplying, so the product is not cut to 32 bits. A 4 x 2 image has 24 values,
  // which is 48 bytes at 16 bits per sample.
  const uint64_t values = (uint64_t)t->image_width * t->image_length * 3;
  const uint64_t expected = values * bytes_per_sample;
  uint64_t total = 0;
  // A first pass validates the strips and adds up their sizes before memory is reserved, so the
  // copying pass below needs no bounds checks.
  for (int s = 0; s < t->strip_count; ++s) {
    if (!in_file(t, t->strip_offsets[s], t->strip_byte_counts[s])) {
      tiff_message("ReadTIFFImage:  strip %d lies outside the file\n", s);
      return 0;
    }
    total += t->strip_byte_counts[s];
  }
  // The total must match exactly: fewer bytes would leave samples unset and more would write past
  // the end of samples. The rows per strip play no part in this.
  if (total != expected) {
    tiff_message("ReadTIFFImage:  strips hold %llu bytes, the image needs %llu\n", (unsigned long long)total,
                 (unsigned long long)expected);
    return 0;
  }
  t->samples.resize((size_t)values);
  // A 16-bit sample may straddle two strips, so bytes are taken as a stream.
  size_t v = 0;
  // Both variables live outside the strip loop, so the first half of a sample ending one strip is
  // kept until the next strip supplies the second.
  unsigned pending = 0, have = 0;
  for (int s = 0; s < t->strip_count; ++s) {
    const byte *p = t->file_data.data() + t->strip_offsets[s];
    for (uint32_t k = 0; k < t->strip_byte_counts[s]; ++k) {
      if (bytes_per_sample == 1) {
        // An 8-bit value moves to the high byte, so 255 becomes 65280. The shift by 8 in
        // convert_tiff_frame gives the original byte back when no colour conversion comes between.
        t->samples[v++] = (uint16_t)(p[k] << 8);
        continue;
      }
      pending = have == 0 ? p[k] : pending;
      if (++have == 2) {
        // The pending byte came first in the file: bytes 0x34, 0x12 give 0x1234 in a little-endian
        // file and 0x3412 in a big-endian one.
        t->samples[v++] = t->little_endian ? (uint16_t)(pending | p[k] << 8) : (uint16_t)(pending << 8 | p[k]);
        have = 0;
      }
    }
  }
  return 1;
}

// The parse runs only if the whole file was read. On failure both buffers are emptied and their
// memory given back, so no half-read frame stays in the reader.
int read_tiff_file(TiffReader *t, const char *name) {
  const int ok = read_whole_file(t, name) && read_tiff_data(t);
  if (!ok) {
    t->file_data.clear();
    t->file_data.shrink_to_fit();
    t->samples.clear();
    t->samples.shrink_to_fit();
  }
  return ok;
}

inline int clip16(int64_t v) { return (int)std::clamp<int64_t>(v, 0, 65535); }

// Even positions of each row of a w x h plane, filtered to w / 2.
void filter_horizontal(const uint16_t *src, int w, int h, int stride, uint16_t *dst) {
  // Columns beyond the row repeat its edge sample. The stride steps over the other components, so
  // src may point at one component of interleaved data.
  auto s = [&](const uint16_t *row, int x) { return (int64_t)row[(size_t)std::clamp(x, 0, w - 1) * stride]; };
  for (int y = 0; y < h; ++y) {
    const uint16_t *row = src + (size_t)y * w * stride;
    for (int x = 0; x < w; x += 2) {
      // The weights add up to 2048 + 2 * (1228 - 262 + 47 + 11) = 4096, so a flat area keeps its
      // value. The final 2048 rounds the division below. Negative weights can push the result
      // outside 16 bits at sharp edges, hence the clip.
      const int64_t v = 2048 * s(row, x) + 1228 * (s(row, x - 1) + s(row, x + 1)) -
                        262 * (s(row, x - 3) + s(row, x + 3)) + 47 * (s(row, x - 5) + s(row, x + 5)) +
                        11 * (s(row, x - 7) + s(row, x + 7)) + 2048;
      // The output is packed at w / 2 samples per row. The width must be even, or a row would
      // write one sample into the next; convert_tiff_frame refuses odd sizes before calling.
      dst[(size_t)y * (w / 2) + x / 2] = (uint16_t)clip16(v / 4096);
    }
  }
}

// Even rows of a w x h plane, filtered to h / 2 rows (output between y and y + 1).
void filter_vertical(const uint16_t *src, int w, int h, uint16_t *dst) {
  // Rows above or below the plane repeat the first or last row.
  auto s = [&](int x, int y) { return (int64_t)src[(size_t)std::clamp(y, 0, h - 1) * w + x]; };
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; ++x) {
      // Weights are symmetric about the midpoint of rows y and y + 1 and add up to 2 * (225 + 69 -
      // 30 - 16 + 6 + 2) = 512; the added 256 rounds the division.
      const int64_t v = 225 * (s(x, y) + s(x, y + 1)) + 69 * (s(x, y - 1) + s(x, y + 2)) -
                        30 * (s(x, y - 2) + s(x, y + 3)) - 16 * (s(x, y - 3) + s(x, y + 4)) +
                        6 * (s(x, y - 4) + s(x, y + 5)) + 2 * (s(x, y - 5) + s(x, y + 6)) + 256;
      dst[(size_t)(y / 2) * w + x] = (uint16_t)clip16(v / 512);
    }
}

// Replaces each R, G, B triple by Y, U, V, keeping the interleaved layout. Coefficients carry 14
// fraction bits and the offsets already include the rounding half. With 16-bit input and the
// coefficients built for 65535, the sums stay within a 32-bit int.
void rgb_to_yuv_in_place(const RgbToYuv &c, std::vector<uint16_t> &px) {
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    const int r = px[i], g = px[i + 1], b = px[i + 2];
    int y = (c.yr * r + c.yg * g + c.yb * b + c.luma_offset) >> 14;
    int u = (c.ur * r + c.ug * g + c.ub * b + c.chroma_offset) >> 14;
    int v = (c.vr * r + c.vg * g + c.vb * b + c.chroma_offset) >> 14;
    // Full range needs the clamp: pure blue at 65535 gives u = (8192 * 65535 + 536879104) >> 14 =
    // 65536, which would wrap to 0 in 16 bits. Standard range keeps headroom, with luma from 4096
    // to 60379 when max_value is 65535.
    if (!c.standard_range) {
      y = std::clamp(y, 0, (int)c.max_value);
      u = std::clamp(u, 0, (int)c.max_value);
      v = std::clamp(v, 0, (int)c.max_value);
    }
    px[i] = (uint16_t)y;
    px[i + 1] = (uint16_t)u;
    px[i + 2] = (uint16_t)v;
  }
}

}  // namespace

// Checks and stores one 12-byte entry: tag, type, count, then a value or an offset. Returns 0 when
// the entry is accepted or ignored, 1 when the file must be refused. read_directory has checked
// that the entry lies in the file.
int readDirectoryEntry(TiffReader *t) {
  const size_t at = t->read_pointer;
  const unsigned tag = get16(t, at);
  const unsigned type = get16(t, at + 2);
  const uint32_t count = get32(t, at + 4);
  // Advanced before any return, so an ignored entry is stepped over as well.
  t->read_pointer += 12;

  auto need_count1 = [&]() {
    if (count != 1) tiff_message("readDirectoryEntry:  tag %u must have count 1 (has %u)\n", tag, count);
    return count == 1;
  };
  // Tags the reader ignores may carry any type and any values.
  const bool used = (tag >= 256 && tag <= 259) || tag == 262 || tag == 273 || tag == 274 || tag == 277 ||
                    tag == 278 || tag == 279 || tag == 282 || tag == 283 || tag == 284 || tag == 296;
  // Leaves before the type is looked at, so an unknown type in an ignored tag does not refuse the
  // file.
  if (!used) return 0;
  const unsigned size = type_size(type);
  if (size == 0) {
    tiff_message("readDirectoryEntry:  tag %u has unsupported type %u\n", tag, type);
    return 1;
  }
  // Where the values lie: inside the entry when they fit in four bytes.
  const uint64_t bytes = (uint64_t)count * size;
  // One SHORT takes 2 bytes and sits in the entry itself at at + 8; three SHORTs take 6, so that
  // field holds their file offset instead.
  const size_t values = bytes <= 4 ? at + 8 : get32(t, at + 8);
  if (!in_file(t, values, bytes)) {
    tiff_message("readDirectoryEntry:  values of tag %u lie outside the file\n", tag);
    return 1;
  }
  // For an index below count, the bytes read lie in the range just checked. A rational yields its
  // first 32-bit half at index 0.
  auto value = [&](uint32_t i) -> uint32_t {
    if (type == T_SHORT) return get16(t, values + 2 * (size_t)i);
    return get32(t, values + 4 * (size_t)i);
  };

  switch (tag) {
    case 256:
      if (!need_count1()) return 1;
      t->image_width = value(0);
      t->seen_tags |= SEEN_WIDTH;
      break;
    case 257:
      if (!need_count1()) return 1;
      t->image_length = value(0);
      if (t->image_length > TIFF_MAX_IMAGE_LENGTH) {
        tiff_message("readDirectoryEntry:  ImageLength (%d) exceeds builtin maximum of %d\n", (int)t->image_length,
                     TIFF_MAX_IMAGE_LENGTH);
        return 1;
      }
      t->seen_tags |= SEEN_LENGTH;
      break;
    case 258:
      // The count is tested before the loop reads three values, as the range check above covered
      // just count of them.
      if (count != 3) {
        tiff_message("BitsPerSample (only [3] supported)\n");
        return 1;
      }
      for (uint32_t i = 0; i < 3; ++i) t->bits_per_sample[i] = value(i);
      if (t->bits_per_sample[0] != t->bits_per_sample[1] || t->bits_per_sample[0] != t->bits_per_sample[2]) {
        tiff_message("BitsPerSample must be the same for all samples\n");
        return 1;
      }
      // read_strips relies on this: it assembles samples from either one or two bytes.
      if (t->bits_per_sample[0] != 8 && t->bits_per_sample[0] != 16) {
        tiff_message("Only 8 or 16 BitsPerSample is supported\n");
        return 1;
      }
      t->seen_tags |= SEEN_BITS;
      break;
    case 259:
      if (!need_count1()) return 1;
      if (value(0) != 1) {
        tiff_message("Only uncompressed TIFF files supported\n");
        return 1;
      }
      break;
    case 262:
      if (!need_count1()) return 1;
      if (value(0) != 2) {
        tiff_message("readDirectoryEntry:  only PhotometricInterpretation 2 (RGB) is supported\n");
        return 1;
      }
      break;
    case 273:
    case 279: {
      // The bound must hold before the loop below writes count entries into the reader's arrays.
      // Rationals are refused because value steps by 4 bytes, not 8.
      if (count > (uint32_t)TIFF_MAX_STRIPS || count == 0 || type == T_RATIONAL) {
        tiff_message("readDirectoryEntry:  tag %u holds %u strips (1 to %d supported)\n", tag, count,
                     TIFF_MAX_STRIPS);
        return 1;
      }
      uint32_t *dst = tag == 273 ? t->strip_offsets : t->strip_byte_counts;
      for (uint32_t i = 0; i < count; ++i) dst[i] = value(i);
      if (tag == 273) {
        t->strip_count = (int)count;
        t->seen_tags |= SEEN_OFFSETS;
      } else {
        t->byte_count_count = (int)count;
        t->seen_tags |= SEEN_COUNTS;
      }
      break;
    }
    case 274:
      if (!need_count1()) return 1;
      t->orientation = value(0);
      if (t->orientation != 1) {
        tiff_message("Only Orientation 1 is supported\n");
        return 1;
      }
      break;
    case 277:
      if (!need_count1()) return 1;
      if (value(0) != 3) {
        tiff_message("readDirectoryEntry:  only 3 SamplesPerPixel are supported\n");
        return 1;
      }
      break;
    case 278:
      if (!need_count1()) return 1;
      t->rows_per_strip = value(0);
      break;
    case 282:
    case 283: {
      if (!need_count1()) return 1;
      if (type != T_RATIONAL) {
        tiff_message("readDirectoryEntry:  tag %u must be a rational\n", tag);
        return 1;
      }
      // A resolution is kept as two numbers, numerator first, without dividing, so a zero
      // denominator does no harm here.
      uint32_t *dst = tag == 282 ? t->x_resolution : t->y_resolution;
      dst[0] = get32(t, values);
      dst[1] = get32(t, values + 4);
      break;
    }
    case 284:
      if (!need_count1()) return 1;
      if (value(0) != 1) {
        tiff_message("readDirectoryEntry:  only PlanarConfiguration 1 (interleaved) is supported\n");
        return 1;
      }
      break;
    case 296:
      if (!need_count1()) return 1;
      break;
    default:
      break;
  }
  return 0;
}

// Builds the 14-bit fixed-point coefficients for rgb_to_yuv_in_place. Returns 1 for an unsupported
// video code or when rounding breaks one of the sums checked at the end.
int RGB_YUV_initialize(RgbToYuv *c, int video_code, int standard_range, unsigned max_value) {
  if (video_code != 1 && video_code != 3) {
    tiff_message("RGB_YUV_initialize:  Unsupported videoCode (%d)\n", video_code);
    return 1;
  }
  const double Kr = kLumaCoefficients[video_code][0];
  const double Kg = kLumaCoefficients[video_code][1];
  const double Kb = kLumaCoefficients[video_code][2];
  // An odd maximum is raised to the even value above it, 65535 to 65536, so the chroma midpoint
  // below is exactly 32768.
  const double M = (double)(max_value + (max_value & 1));
  c->max_value = (uint16_t)max_value;
  c->standard_range = standard_range;
  if (standard_range) {
    // Black goes to 16/256 of the scale, 4096 for 16-bit samples. The 0.5 is the rounding half
    // that the later shift by 14 needs; the full-range branch has it alone, as 8192.
    c->luma_offset = (int)((16.0 * M / 256.0 + 0.5) * 16384.0);
    c->sy = 16384.0 * 219.0 / 255.0;
    c->sc = 16384.0 * 224.0 / 255.0;
  } else {
    c->luma_offset = 8192;
    c->sy = c->sc = 16384.0;
  }
  c->chroma_offset = (int)((M / 2.0 + 0.5) * 16384.0);
  c->yr = (int)(c->sy * Kr + 0.5);
  c->yg = (int)(c->sy * Kg + 0.5);
  c->yb = (int)(c->sy * Kb + 0.5);
  // These terms are negative and the cast truncates towards zero, so 0.5 is subtracted to round to
  // nearest. Video code 1 in full range gives ur = -1877 and ug = -6315, which cancel ub = 8192.
  c->ur = (int)(c->sc * Kr * 0.5 / (Kb - 1.0) - 0.5);
  c->ug = (int)(c->sc * Kg * 0.5 / (Kb - 1.0) - 0.5);
  c->ub = (int)(c->sc * 0.5 + 0.5);
  c->vr = (int)(c->sc * 0.5 + 0.5);
  c->vg = (int)(c->sc * Kg * 0.5 / (Kr - 1.0) - 0.5);
  c->vb = (int)(c->sc * Kb * 0.5 / (Kr - 1.0) - 0.5);
  // The three weights are rounded separately and could miss the scale by one. An exact sum keeps
  // white at its intended level: 3483 + 11718 + 1183 = 16384 for video code 1 in full range.
  if (c->yr + c->yg + c->yb != (int)(c->sy + 0.5)) {
    tiff_message("ERROR: RGB_YUV_initialize: yr+yg+yb=%d sy=%u\n", c->yr + c->yg + c->yb, (unsigned)(c->sy + 0.5));
    return 1;
  }
  // A zero sum makes any grey, where R, G and B are equal, land exactly on the chroma midpoint;
  // the same holds for v below.
  if (c->ur + c->ug + c->ub != 0) {
    tiff_message("ERROR: RGB_YUV_initialize: ur+ug+ub=%d\n", c->ur + c->ug + c->ub);
    return 1;
  }
  if (c->vr + c->vg + c->vb != 0) {
    tiff_message("ERROR: RGB_YUV_initialize: vr+vg+vb=%d\n", c->vr + c->vg + c->vb);
    return 1;
  }
  return 0;
}

int ReadTIFFImage(InputConfig *p_Inp, SourceFile *sf, int frame, const PictureFormat *fmt, byte *buf) {
  if (fmt->rgb_format && !p_Inp->Interleaved) {
    tiff_message("ReadTIFFImage:  RGB input file has not been declared as interleaved but only interleaved is "
                 "supported [keys: Interleaved, RGBInput]\n");
    error_exit_with_report();
  }
  char name[FILE_NAME_SIZE];
  const char *path = sf->name;
  if (sf->num_digits > 0) {
    // With head "img", 4 digits, zero padding, frame 2, StartFrame 5 and tail ".tif", the name is
    // img0007.tif; without zero padding the number is filled with spaces.
    const int n = std::snprintf(name, sizeof name, sf->zero_pad ? "%s%0*d%s" : "%s%*d%s", sf->fhead,
                                sf->num_digits, frame + p_Inp->StartFrame, sf->ftail);
    // snprintf returns the length it needed, so a value of sizeof name or more means the name was
    // cut. This case returns 0 to the caller, while a file that cannot be read takes the error
    // exit.
    if (n < 0 || n >= (int)sizeof name) {
      tiff_message("ReadTIFFImage:  file name is too large\n");
      return 0;
    }
    path = name;
  }
  // A reader per frame: each file's tags and strips start from nothing.
  TiffReader reader;
  if (!read_tiff_file(&reader, path)) error_exit_with_report();
  return convert_tiff_frame(p_Inp, &reader, fmt, buf);
}

// Parses a file already held in file_data. The order matters, since each step uses what the one
// before stored, and the first failure stops the chain.
int read_tiff_data(TiffReader *t) { return read_header(t) && read_directory(t) && read_strips(t); }

// Writes the reader's samples to buf in the source format. YUV conversion overwrites t->samples,
// so a reader can be converted just once.
int convert_tiff_frame(InputConfig *p_Inp, TiffReader *t, const PictureFormat *fmt, byte *buf) {
  const int width = fmt->width[0], height = fmt->height[0];
  // Matching height and width guarantee that samples holds width * height * 3 values, which the
  // loops below index without checks.
  if ((int64_t)t->image_length != height) {
    tiff_message("ReadTIFFImage:  Tiff height (%u) different from encoder input height (%d) . Exiting...\n",
                 t->image_length, height);
    error_exit_with_report();
  }
  if ((int64_t)t->image_width != width) {
    tiff_message("ReadTIFFImage:  Tiff width (%u) different from encoder input width (%d) . Exiting...\n",
                 t->image_width, width);
    error_exit_with_report();
  }
  if ((width & 1) || (height & 1)) {
    tiff_message("ReadTIFFImage:  source width and height must be even (%d x %d)\n", width, height);
    error_exit_with_report();
  }

  const size_t luma = (size_t)width * height;
  std::vector<uint16_t> planar;  // the frame's values in file order
  // Points at the values to write: the interleaved samples for RGB and 4:4:4, the separate planes
  // for 4:2:0 and 4:2:2.
  const std::vector<uint16_t> *out = &t->samples;
  if (!fmt->rgb_format) {
    RgbToYuv c;
    // The maximum is 65535 even for 8-bit files, because read_strips has already scaled the
    // samples to 16 bits.
    if (RGB_YUV_initialize(&c, p_Inp->VideoCode, p_Inp->StandardRange, 65535)) error_exit_with_report();
    rgb_to_yuv_in_place(c, t->samples);
    if (fmt->yuv_format == YUV420 || fmt->yuv_format == YUV422) {
      const size_t half = luma / 2;
      // For a 4 x 2 picture luma is 8 samples; 4:2:0 adds 2 per chroma plane, 12 in all, and 4:2:2
      // adds 4 per plane, 16 in all.
      const size_t chroma = fmt->yuv_format == YUV420 ? luma / 4 : half;
      planar.resize(luma + 2 * chroma);
      std::vector<uint16_t> row_filtered(half);
      for (size_t i = 0; i < luma; ++i) planar[i] = t->samples[3 * i];
      for (int p = 1; p < 3; ++p) {
        uint16_t *dst = planar.data() + luma + (size_t)(p - 1) * chroma;
        if (fmt->yuv_format == YUV420) {
          // Starting at p selects U or V, and stride 3 stays on it. Width is halved first into
          // row_filtered, then the height, so the vertical filter sees a plane of width / 2.
          filter_horizontal(t->samples.data() + p, width, height, 3, row_filtered.data());
          filter_vertical(row_filtered.data(), width / 2, height, dst);
        } else {
          filter_horizontal(t->samples.data() + p, width, height, 3, dst);
        }
      }
      out = &planar;
    } else if (fmt->yuv_format != YUV444) {
      tiff_message("ReadTIFFImage:  Unsupported ColorFormat (%d)\n", fmt->yuv_format);
      error_exit_with_report();
    }
  }
  // The frame buffer holds exactly one source frame.
  if ((int64_t)out->size() > (int64_t)fmt->size) {
    tiff_message("ReadTIFFImage:  the frame holds %lld samples, the source format only %d\n",
                 (long long)out->size(), fmt->size);
    error_exit_with_report();
  }
  if (fmt->sample_bytes == 1) {
    for (size_t i = 0; i < out->size(); ++i) buf[i] = (byte)((*out)[i] >> 8);
  } else {
    for (size_t i = 0; i < out->size(); ++i) {
      // The low byte is written first whatever the file's or the machine's byte order.
      buf[2 * i] = (byte)((*out)[i] & 0xff);
      buf[2 * i + 1] = (byte)((*out)[i] >> 8);
    }
  }
  return 1;
}

}  // namespace quill::pack
