// Source input: locating frames in raw, numbered and packed files, reading
// them, converting samples into 8-bit planes, pre-processing and padding.
#include "source_input.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "input_config.h"
#include "error_exit.h"
#include "global.h"
#include "joint_view_filter_image.h"
#include "memalloc.h"
#include "stats.h"
#include "tiff.h"

namespace quill::pack {

// Turns source frames on disk into the 8-bit picture planes that coding reads. Setup parses the
// file name for size, kind and numbering, then opens a concatenated sequence once, while numbered
// files are opened and closed per frame. read_source_frame fills the shared raw buffer, makes it
// planar if the samples are interleaved, and converts it into the caller's planes.
// process_input_picture then derives source_picture from read_picture, and pad_picture can extend
// a picture to its coded size. The file kind must be known before the numbering pattern is parsed,
// and the raw buffers must be allocated before the first read.
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

namespace {

struct NamedSize {
  const char *name;
  int width;
  int height;
};

// The entry with a null name ends the search loop in size_from_file_name, so it has to stay last.
constexpr NamedSize kNamedSizes[] = {
    {"qcif", 176, 144}, {"qqvga", 160, 128}, {"qvga", 320, 240},   {"sif", 352, 240},
    {"cif", 352, 288},  {"vga", 640, 480},   {"sd1", 720, 480},    {"sd2", 704, 576},
    {"sd3", 720, 576},  {"720p", 1280, 720}, {"1080p", 1920, 1080}, {nullptr, 0, 0},
};

// An integer occupying exactly [begin, end): non-empty, nothing left over.
// *stop receives where the conversion stopped.
bool integer_between(const char *begin, const char *end, long *value, const char **stop) {
  char *e = nullptr;
  const long v = std::strtol(begin, &e, 10);
  *stop = e;
  // e == begin means nothing was converted. strtol also takes a sign, so callers that need a size
  // test for negative values themselves.
  if (e == begin || e != end) return false;
  *value = v;
  return true;
}

// Same contract as integer_between, but through strtod, so a rate such as 29.97 is accepted.
bool real_between(const char *begin, const char *end, double *value, const char **stop) {
  char *e = nullptr;
  const double v = std::strtod(begin, &e);
  *stop = e;
  if (e == begin || e != end) return false;
  *value = v;
  return true;
}

// Reads exactly n bytes; false on a short read.
bool read_exact(int fd, byte *dst, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, dst, n);
    // A signal can interrupt read before any byte arrives, which is no failure. A return of 0 is
    // end of file and ends the loop with false, as do the other errors.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dst += r;
    n -= (size_t)r;
  }
  return true;
}

// Reads and throws away n bytes; false on a short read.
bool skip_exact(int fd, size_t n) {
  byte scratch[4096];
  while (n > 0) {
    const size_t step = std::min(n, sizeof scratch);
    if (!read_exact(fd, scratch, step)) return false;
    n -= step;
  }
  return true;
}

// Advances *dst past each stored row, so consecutive calls pack planes back to back. With keep
// false the rows are consumed from the file and *dst stays where it is.
bool read_rows(int fd, byte **dst, int rows, int row_bytes, bool keep) {
  for (int i = 0; i < rows; ++i) {
    const bool ok = keep ? read_exact(fd, *dst, (size_t)row_bytes) : skip_exact(fd, (size_t)row_bytes);
    if (!ok) {
      std::printf("read_one_frame: cannot read %d bytes from input file, unexpected EOF!\n", row_bytes);
      return false;
    }
    if (keep) *dst += row_bytes;
  }
  return true;
}

// Assembles n little-endian bytes from the highest down: 34 12 (hex) with n = 2 gives 0x1234.
inline unsigned read_le(const byte *p, int n) {
  unsigned v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

[[noreturn]] void refuse_bit_depth() {
  error_exit("Source picture has higher bit depth than imgpel data type. \n"
             "Please recompile with larger data type for imgpel.",
             500);
}

// Window of a source plane copied into a destination plane: a larger source
// is cut to its top-left part, a smaller one is centred.
struct CopyWindow {
  int w, h, dst_x, dst_y;
};
// Each axis is decided on its own. A 176x144 source in a 352x288 plane lands at (88, 72); a source
// wider but lower than the plane is cut on the right and centred vertically.
CopyWindow copy_window(int sw, int sh, int dw, int dh) {
  return {std::min(sw, dw), std::min(sh, dh), dw >= sw ? (dw - sw) >> 1 : 0, dh >= sh ? (dh - sh) >> 1 : 0};
}

// Copies row by row through the row pointers, so the two planes need not share a stride. The width
// serves as a byte count because a sample is one byte.
void copy_plane(imgpel **dst, imgpel **src, int height, int width) {
  for (int i = 0; i < height; ++i) std::memcpy(dst[i], src[i], (size_t)width);
}

// Counts the planes to process with luma included: 3 with chroma, 1 for 4:0:0.
int chroma_planes(const PictureFormat &f) { return f.yuv_format != YUV400 ? 3 : 1; }

}  // namespace

// Looks for _<width>x<height> followed by _ or . and then <rate>ip: "a_352x288_30ip.yuv" gives
// 352, 288 and 30. Size alone is enough for a return of 1; *frame_rate is written only when the
// rate is found too, so the caller must preset it.
int size_from_file_name(const char *name, int *width, int *height, double *frame_rate) {
  *width = -1;
  *height = -1;
  bool full_match = false;
  const char *pos = name;
  while (true) {
    const char *us = std::strchr(pos, '_');
    if (!us) break;
    const char *x = std::strchr(us + 1, 'x');
    if (!x) break;
    long v = 0;
    const char *stop = nullptr;
    // A number past the int range is no picture size (it was cut to a
    // negative one that passed every size check).
    if (!integer_between(us + 1, x, &v, &stop) || v < 0 || v > INT_MAX) {
      // Resuming where the conversion stopped still moves forward: stop is at least one past the
      // underscore, so the loop ends even for names with many underscores.
      pos = stop;
      continue;
    }
    *width = (int)v;
    const char *delim = std::strpbrk(x + 1, "_.");
    if (!delim) {
      pos = x + 1;
      continue;
    }
    if (!integer_between(x + 1, delim, &v, &stop) || v < 0 || v > INT_MAX) {
      pos = stop;
      continue;
    }
    *height = (int)v;
    const char *ip = std::strstr(delim + 1, "ip");
    // No rate follows, but width and height are already stored and stand as the result.
    if (!ip) break;
    double rate = 0;
    if (!real_between(delim + 1, ip, &rate, &stop)) {
      pos = stop;
      continue;
    }
    *frame_rate = rate;
    full_match = true;
    break;
  }
  if (!full_match) {
    for (const NamedSize *s = kNamedSizes; s->name; ++s) {
      // The whole name has to equal the table entry, ignoring case: "CIF" matches, "foo_cif.yuv"
      // does not.
      if (strcasecmp(s->name, name) == 0) {
        *width = s->width;
        *height = s->height;
        break;
      }
    }
  }
  return (*width != -1 && *height != -1) ? 1 : 0;
}

// Compares just the last three characters, without asking for a dot. Anything unrecognised, or a
// name shorter than three characters, counts as raw YUV.
int file_kind_from_extension(SourceFile *sf) {
  const size_t n = std::strlen(sf->name);
  int kind = FILE_KIND_YUV;
  if (n >= 3) {
    const char *ext = sf->name + n - 3;
    if (strcasecmp(ext, "rgb") == 0) kind = FILE_KIND_RGB;
    else if (strcasecmp(ext, "tif") == 0) kind = FILE_KIND_TIFF;
    else if (strcasecmp(ext, "avi") == 0) kind = FILE_KIND_AVI;
  }
  sf->file_kind = kind;
  return kind;
}

// Splits a name such as "img%04d.yuv" into fhead "img", a width of 4 with zero padding, and ftail
// ".yuv", the pieces OpenFrameFile joins again. A % without a number before the d is no pattern,
// and num_digits then stays -1.
void frame_number_pattern_from_name(SourceFile *sf) {
  sf->zero_pad = 0;
  sf->num_digits = -1;
  const char *pos = sf->name;
  while (true) {
    const char *pct = std::strchr(pos, '%');
    if (!pct) break;
    const size_t head = std::min((size_t)(pct - sf->name), sizeof sf->fhead - 1);
    std::memcpy(sf->fhead, sf->name, head);
    sf->fhead[head] = '\0';
    const char *d = std::strchr(pct + 1, 'd');
    if (!d) break;
    long v = 0;
    const char *stop = nullptr;
    if (!integer_between(pct + 1, d, &v, &stop)) {
      pos = stop;
      continue;
    }
    sf->num_digits = (int)v;
    sf->zero_pad = pct[1] == '0';
    std::snprintf(sf->ftail, sizeof sf->ftail, "%s", d + 1);
    break;
  }
  // Reads file_kind, so file_kind_from_extension has to run first. A TIFF source is never treated
  // as one long file, with or without a number pattern.
  sf->is_concatenated = sf->file_kind == FILE_KIND_TIFF ? 0 : (sf->num_digits == -1 ? 1 : 0);
}

void open_input_sequence(SourceFile *sf) {
  // Numbered and TIFF sources have no single file to open here; their frames are opened as they
  // are read.
  if (!sf->is_concatenated) return;
  if (sf->name[0] == '\0')
    refuse_keys("InputFile", "No input sequence name was provided. Please check settings.", 500);
  sf->f_handle = ::open(sf->name, O_RDONLY);
  if (sf->f_handle == -1) {
    refuse_keysf(500, "InputFile", "Input file %s does not exist", sf->name);
  }
}

void close_input_sequence(SourceFile *sf) {
  if (sf->f_handle != -1) {
    ::close(sf->f_handle);
    // The -1 marks the handle as closed, so a second call does nothing and cannot close a
    // descriptor that has since been reused.
    sf->f_handle = -1;
  }
}

void OpenFrameFile(SourceFile *sf, int number) {
  char name[FILE_NAME_SIZE];
  char digits[16];
  // The * takes the field width from num_digits: frame 7 with width 4 and zero padding becomes
  // 0007, without it three spaces and a 7.
  std::snprintf(digits, sizeof digits, sf->zero_pad ? "%0*d" : "%*d", sf->num_digits, number);
  const int n = std::snprintf(name, sizeof name, "%s%s%s", sf->fhead, digits, sf->ftail);
  if (n < 0 || n >= (int)sizeof name) {
    // A truncated name would open some other file.
    std::printf("OpenFrameFile: file name too long for frame %d [keys: InputFile]\n", number);
    error_exit_with_report();
  }
  sf->f_handle = ::open(name, O_RDONLY);
  if (sf->f_handle == -1) {
    std::printf("OpenFrameFile: cannot open file %s [keys: InputFile]\n", name);
    error_exit_with_report();
  }
}

// Returns 1 only if every plane was read in full. The planes are stored without gaps, luma first,
// which is the layout convert_frame_planes assumes.
int read_frame_planes(int handle, const PictureFormat *fmt, byte *buf) {
  const int sb = fmt->sample_bytes;
  if (!read_rows(handle, &buf, fmt->height[0], fmt->width[0] * sb, true)) return 0;
  if (fmt->yuv_format != YUV400) {
    for (int p = 1; p < 3; ++p)
      if (!read_rows(handle, &buf, fmt->height[1], fmt->width[1] * sb, true)) return 0;
  }
  // height[1] and width[1] must describe the chroma in the file even though it is not kept, or the
  // wrong number of bytes is consumed.
  if (fmt->drop_chroma) {
    // The dropped planes are consumed but never stored: the frame buffer
    // holds only the planes that are used.
    for (int p = 1; p < 3; ++p)
      if (!read_rows(handle, &buf, fmt->height[1], fmt->width[1] * sb, false)) return 0;
  }
  return 1;
}

int read_frame_from_sequence_file(SourceFile *sf, int frame, int start_frame, int header_length,
                                  const PictureFormat *fmt, byte *buf) {
  // Widened before the arithmetic because offsets in long sequences pass the int range. An 8-bit
  // 352x288 4:2:0 frame has 101376 + 2 * 25344 = 152064 bytes, so frame 10 with start_frame 5 and
  // no header begins at 15 * 152064 = 2280960.
  const int64_t frame_index = (int64_t)frame + start_frame;
  const int64_t frame_bytes =
      (int64_t)fmt->sample_bytes * ((int64_t)fmt->size_cmp[0] + 2 * (int64_t)fmt->size_cmp[1]);
  const off_t offset = (off_t)((int64_t)header_length + frame_index * frame_bytes);
  // Seeking past the end of a file succeeds, so a missing frame normally shows up as a short read
  // in read_frame_planes, not here.
  if (::lseek(sf->f_handle, offset, SEEK_SET) != offset) {
    error_exitf(-1, "read_one_frame: cannot advance file pointer in input file beyond frame %lld\n",
                  (long long)frame_index);
  }
  return read_frame_planes(sf->f_handle, fmt, buf);
}

int read_frame_from_numbered_file(SourceFile *sf, int frame, int start_frame, int header_length,
                                  const PictureFormat *fmt, byte *buf) {
  OpenFrameFile(sf, frame + start_frame);
  if (::lseek(sf->f_handle, (off_t)header_length, SEEK_SET) != (off_t)header_length)
    error_exit("read_one_frame: cannot fseek to (Header size) in input file", -1);
  // The result is held until the file is closed, so a short read does not leak the descriptor.
  const int ok = read_frame_planes(sf->f_handle, fmt, buf);
  close_input_sequence(sf);
  return ok;
}

// Sorts interleaved samples into planar order in *ibuf, then swaps the two pointers so that *buf
// holds the planar frame. Both buffers must therefore be equally large, and a pointer to the old
// *buf no longer leads to the current frame.
void deinterleave_frame(byte **buf, byte **ibuf, const PictureFormat *fmt, int sample_bytes) {
  const int s = sample_bytes;
  const byte *in = *buf;
  byte *y = *ibuf;
  byte *u = y + (size_t)fmt->size_cmp[0] * s;
  byte *v = u + (size_t)fmt->size_cmp[1] * s;
  auto take = [&](byte *&dst) {
    std::memcpy(dst, in, (size_t)s);
    dst += s;
    in += s;
  };
  switch (fmt->yuv_format) {
    case YUV420:  // U Y Y V Y Y per chroma sample
      for (int i = 0; i < fmt->size_cmp[1]; ++i) {
        take(u);
        take(y);
        take(y);
        take(v);
        take(y);
        take(y);
      }
      break;
    case YUV422:  // Y U Y V per chroma sample
      for (int i = 0; i < fmt->size_cmp[1]; ++i) {
        take(y);
        take(u);
        take(y);
        take(v);
      }
      break;
    case YUV444:  // Y U V per sample
      for (int i = 0; i < fmt->size_cmp[0]; ++i) {
        take(y);
        take(u);
        take(v);
      }
      break;
    default:  // 4:0:0 is planar already
      // Leaves before the swap, because nothing was written to *ibuf.
      return;
  }
  std::swap(*buf, *ibuf);
}

// Plain copy for sources that already have the output depth. It shares its signature with
// convert_source_rescale so that either can be the SampleConverter, hence the unused shift. Where
// the source is smaller than the plane, the samples around the window are not written.
void convert_source_equal_depth(imgpel **planes, const byte *raw, int sw, int sh, int dw, int dh,
                                int sample_bytes, int /*shift*/) {
  if (sample_bytes != 1) refuse_bit_depth();
  if (sw == dw && sh == dh) {
    for (int i = 0; i < sh; ++i) std::memcpy(planes[i], raw + (size_t)i * sw, (size_t)sw);
    return;
  }
  const CopyWindow w = copy_window(sw, sh, dw, dh);
  for (int i = 0; i < w.h; ++i) std::memcpy(planes[w.dst_y + i] + w.dst_x, raw + (size_t)i * sw, (size_t)w.w);
}

void convert_source_rescale(imgpel **planes, const byte *raw, int sw, int sh, int dw, int dh,
                            int sample_bytes, int shift) {
  // shift is the source bit depth less the 8-bit output depth: the source depth,
  // shift + 8, must fit the sample's bytes, and the output is never deeper.
  if (shift < 0 || shift + 8 > 8 * sample_bytes) refuse_bit_depth();
  // Half of the divisor, for rounding to nearest. With shift 2, a 10-bit 514 becomes (514 + 2) >>
  // 2 = 129.
  const int round = shift > 0 ? 1 << (shift - 1) : 0;
  const CopyWindow w = (sw == dw && sh == dh) ? CopyWindow{sw, sh, 0, 0} : copy_window(sw, sh, dw, dh);
  for (int i = 0; i < w.h; ++i) {
    const byte *src = raw + (size_t)i * sw * sample_bytes;
    imgpel *dst = planes[w.dst_y + i] + w.dst_x;
    for (int j = 0; j < w.w; ++j) {
      const unsigned v = read_le(src + (size_t)j * sample_bytes, sample_bytes);
      // Negative shifts were refused above, so the second branch runs for shift 0 alone. That
      // happens when luma and chroma depths differ and just one of them needs rescaling. With
      // shift 2 the value 1023 gives 1025 >> 2 = 256, which the limit below brings to 255.
      const unsigned r = shift > 0 ? (v + (unsigned)round) >> shift : v << -shift;
      // Rounding the largest values up would wrap a byte to 0.
      dst[j] = (imgpel)std::min(r, 255u);
    }
  }
}

SampleConverter sample_converter_for(const PictureFormat *src, const PictureFormat *out) {
  if (src->bit_depth[0] == out->bit_depth[0] && src->bit_depth[1] == out->bit_depth[1])
    return convert_source_equal_depth;
  return convert_source_rescale;
}

// Plane starts follow from the source's component sizes and sample bytes, so buf must already be
// planar. With convert_chroma 0 the chroma planes keep their old contents.
void convert_frame_planes(SampleConverter conv, const byte *buf, const PictureFormat *src,
                          const PictureFormat *out, int convert_chroma, imgpel **const planes[3]) {
  const int sb = src->sample_bytes;
  const byte *start[3] = {buf, buf + (size_t)src->size_cmp[0] * sb,
                          buf + ((size_t)src->size_cmp[0] + src->size_cmp[1]) * sb};
  if (src->rgb_format && src->yuv_format == YUV444) {
    // The file holds R, G, B; the picture holds G, B, R.
    const byte *r = start[0];
    start[0] = start[1];
    start[1] = start[2];
    start[2] = r;
  }
  conv(planes[0], start[0], src->width[0], src->height[0], out->width[0], out->height[0], sb,
       src->bit_depth[0] - out->bit_depth[0]);
  if (!convert_chroma) return;
  for (int p = 1; p < 3; ++p)
    conv(planes[p], start[p], src->width[1], src->height[1], out->width[1], out->height[1], sb,
         src->bit_depth[p] - out->bit_depth[p]);
}

namespace {

// Weighted mean in which the weights of read and blend add up to maxv. With 8-bit weights, read
// 100, blend 200 and w 128 give (100 * 127 + 200 * 128 + 128) >> 8 = 150.
void blend_plane(imgpel **dst, imgpel **read, imgpel **blend, imgpel **w, int height, int width, int maxv,
                 int bits) {
  const int round = 1 << (bits - 1);
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j)
      dst[i][j] = (imgpel)((read[i][j] * (maxv - w[i][j]) + blend[i][j] * w[i][j] + round) >> bits);
}

// Separable 6-tap (1, -5, 20, 20, -5, 1) filter with clamped edges.
void filter_plane(imgpel **dst, imgpel **src, int height, int width, int maxv) {
  // The taps add up to 32 and cover x - 2 to x + 3, so the result lies halfway between x and x +
  // 1, and likewise vertically.
  static constexpr int taps[6] = {1, -5, 20, 20, -5, 1};
  std::vector<int> t((size_t)height * width);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int s = 0;
      for (int k = 0; k < 6; ++k) s += taps[k] * src[y][std::clamp(x + k - 2, 0, width - 1)];
      // Kept unrounded and unclipped, possibly negative, so that rounding happens once, after the
      // vertical pass.
      t[(size_t)y * width + x] = s;
    }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int s = 0;
      for (int k = 0; k < 6; ++k) s += taps[k] * t[(size_t)std::clamp(y + k - 2, 0, height - 1) * width + x];
      // Two passes have a gain of 32 * 32 = 1024, removed here: a flat area of 100 becomes 3200,
      // then 102400, then 100 again. The sharp taps can overshoot, which is why the result is
      // clamped.
      const int v = s > 0 ? (s + 512) >> 10 : -((-s + 512) >> 10);
      dst[y][x] = (imgpel)std::clamp(v, 0, maxv);
    }
}

}  // namespace

// The plane sizes come from read, so dst must be at least as large. blend and weights are touched
// in mode 3 alone and may be null otherwise; modes without a case, 0 and 1 among them, copy.
void process_input_planes(int mode, const ImageBuffer *read, ImageBuffer *dst, const ImageBuffer *blend,
                          const ImageBuffer *weights) {
  const PictureFormat &f = read->format;
  const int planes = chroma_planes(f);
  for (int p = 0; p < planes; ++p) {
    const int h = f.height[p ? 1 : 0], w = f.width[p ? 1 : 0];
    switch (mode) {
      case 2: {
        // Exchanges the chroma planes: 1 reads from 2 and 2 from 1, while luma stays.
        const int from = p == 0 ? 0 : 3 - p;
        copy_plane(dst->frm_data[p], read->frm_data[from], h, w);
        break;
      }
      case 3:
        blend_plane(dst->frm_data[p], read->frm_data[p], blend->frm_data[p], weights->frm_data[p], h, w,
                    weights->format.max_sample_value[p], weights->format.bit_depth[p]);
        break;
      case 4:
        filter_plane(dst->frm_data[p], read->frm_data[p], h, w, f.max_sample_value[p]);
        break;
      default:
        copy_plane(dst->frm_data[p], read->frm_data[p], h, w);
        break;
    }
  }
}

// Replaces the odd rows, the bottom field, with those of second; the even rows of dst remain. Both
// pictures need the same format.
void merge_pulldown_fields(ImageBuffer *dst, const ImageBuffer *second) {
  const PictureFormat &f = dst->format;
  const int planes = chroma_planes(f);
  for (int p = 0; p < planes; ++p) {
    const int h = f.height[p], w = f.width[p];
    for (int i = 1; i < h; i += 2) std::memcpy(dst->frm_data[p][i], second->frm_data[p][i], (size_t)w);
  }
}

// Repeats the last column to the right and the last row downwards. A 1080-row picture coded as
// 1088 gets rows 1080 to 1087 equal to row 1079. Width and height must be at least 1, as the edge
// sample is read from index w - 1 and row h - 1.
void pad_picture(const PictureFormat *fmt, int coded_width, int coded_height, int coded_width_cr,
                 int coded_height_cr, imgpel **const planes[3]) {
  const int n = fmt->yuv_format != YUV400 ? 3 : 1;
  for (int p = 0; p < n; ++p) {
    const int w = fmt->width[p ? 1 : 0], h = fmt->height[p ? 1 : 0];
    const int cw = p ? coded_width_cr : coded_width, ch = p ? coded_height_cr : coded_height;
    imgpel **rows = planes[p];
    if (w < cw)
      for (int i = 0; i < h; ++i) std::memset(rows[i] + w, rows[i][w - 1], (size_t)(cw - w));
    // Runs after the rows are widened, so the copied row already includes its right padding. Each
    // new row copies the one above it, which carries the last source row down.
    for (int i = h; i < ch; ++i) std::memcpy(rows[i], rows[i - 1], (size_t)cw);
  }
}

// ---- Layer-level reading ----

void AllocateFrameMemory(VideoState *p_Vid, InputConfig *p_Inp, const PictureFormat *source) {
  // Room for the planes kept in the buffer (the dropped chroma is skipped).
  const size_t bytes = (size_t)source->size * (size_t)source->sample_bytes;
  // calloc of zero bytes may return null, which would look like a failed allocation, so at least
  // one byte is requested.
  p_Vid->buf = (byte *)std::calloc(bytes ? bytes : 1, 1);
  if (!p_Vid->buf) alloc_failure_exit("AllocateFrameMemory: p_Vid->buf");
  if (p_Inp->input_file[0].is_interleaved) {
    p_Vid->ibuf = (byte *)std::calloc(bytes ? bytes : 1, 1);
    if (!p_Vid->ibuf) alloc_failure_exit("AllocateFrameMemory: p_Vid->ibuf");
  }
}

void free_frame_memory(VideoState *p_Vid) {
  std::free(p_Vid->buf);
  std::free(p_Vid->ibuf);
  p_Vid->buf = nullptr;
  p_Vid->ibuf = nullptr;
}

// Returns 0 on a failed read, before any plane is written. p_Vid->buf is scratch shared by
// successive calls, so each read overwrites the previous raw frame.
int read_source_frame(VideoState *p_Vid, SourceFile *sf, int frame, int header_length, const PictureFormat *source,
                      const PictureFormat *output, imgpel **const planes[3]) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  int ok;
  if (sf->is_concatenated)
    ok = read_frame_from_sequence_file(sf, frame, p_Inp->StartFrame, header_length, source, p_Vid->buf);
  else if (sf->file_kind == FILE_KIND_TIFF)
    ok = ReadTIFFImage(p_Inp, sf, frame, source, p_Vid->buf);
  else
    ok = read_frame_from_numbered_file(sf, frame, p_Inp->StartFrame, header_length, source, p_Vid->buf);
  if (!ok) return 0;
  if (sf->is_interleaved && p_Vid->ibuf) deinterleave_frame(&p_Vid->buf, &p_Vid->ibuf, source, source->sample_bytes);
  // Chroma is converted only if the coded format has it and Grayscale is off.
  const int convert_chroma = p_Vid->yuv_format != YUV400 && !p_Inp->Grayscale;
  convert_frame_planes(sample_converter_for(source, output), p_Vid->buf, source, output, convert_chroma, planes);
  return 1;
}

// ---- Pre-processing of the layer's source picture ----

namespace {

void copy_picture(ImageBuffer *dst, const ImageBuffer *src) { process_input_planes(0, src, dst, nullptr, nullptr); }

}  // namespace

// Leaves read_picture unchanged and writes the result to source_picture. Pulldown comes last,
// since it replaces odd rows in the already processed picture.
void process_input_picture(VideoState *p_Vid, InputConfig *p_Inp) {
  ImageBuffer *out = &p_Vid->source_picture;
  const ImageBuffer *read = &p_Vid->read_picture;
  const int mode = p_Inp->ProcessInput;
  if (mode == 1 && p_Inp->PreJVFMode != 0 && p_Inp->NumberOfViews > 1) {
    // The picture driver has read every view's frame while reading view 0;
    // view 0 filters them all, later views take their filtered copy.
    const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
    if (v <= 0) {
      copy_picture(out, read);
      JointViewFilterImage(p_Vid);
    } else {
      copy_picture(out, &p_Vid->view_pictures[v]);
    }
  } else {
    process_input_planes(mode, read, out, &p_Vid->blend_picture, &p_Vid->blend_weights);
  }

  if (p_Inp->Enable32Pulldown) {
    if (mode == 0) {
      // Mode 0 would merely copy the second field, so its rows are taken straight from the picture
      // that was read.
      merge_pulldown_fields(out, &p_Vid->second_field_read);
    } else {
      // Mode 1 copies the second field's source without the joint view filter.
      process_input_planes(mode, &p_Vid->second_field_read, &p_Vid->second_field_picture,
                           &p_Vid->second_field_blend_picture, &p_Vid->second_field_blend_weights);
      merge_pulldown_fields(out, &p_Vid->second_field_picture);
    }
  }
}

// Leaves the file position at the start. Sequence reads seek to an absolute offset first, so they
// do not depend on it.
int64 input_file_size(int file_handle) {
  int64 size = static_cast<int64>(lseek(file_handle, 0, SEEK_END));
  lseek(file_handle, 0, SEEK_SET);
  return size;
}

void frames_in_input_file(InputConfig *p_Inp, const SourceFile *input_file) {
  int64 frame_size = p_Inp->source.size;
  int depth = p_Inp->SourceBitDepthLuma > p_Inp->SourceBitDepthChroma ? p_Inp->SourceBitDepthLuma
                                                                      : p_Inp->SourceBitDepthChroma;
  // Samples deeper than 8 bits take two bytes in the file, and the deeper of luma and chroma
  // decides for both.
  if (depth > 8) frame_size *= 2;
  if (frame_size <= 0) {
    p_Inp->FramesToBeEncoded = 0;
    return;
  }
  int64 bytes = input_file_size(input_file->f_handle) - p_Inp->InputHeaderLength;
  // Integer division drops an incomplete frame at the end of the file.
  const int64 frames = bytes / frame_size - p_Inp->StartFrame;
  // Picture i is source frame i (FrameSkip + 1): the frames skipped after the
  // last coded one are not pictures.
  const int64 step = p_Inp->FrameSkip + 1;
  // With 10 frames and FrameSkip 2 the step is 3 and the count (10 - 1) / 3 + 1 = 4, for frames 0,
  // 3, 6 and 9. Counts below 1 bypass the formula, which would otherwise turn 0 into 1.
  p_Inp->FramesToBeEncoded = static_cast<int>(frames < 1 || step < 2 ? frames : (frames - 1) / step + 1);
}

}  // namespace quill::pack
