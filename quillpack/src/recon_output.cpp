// Reconstruction writer: each frame that leaves the decoded picture buffer is
// cropped to its display size, optionally mapped back through the nonlinear
// depth table, max-filtered (depth) or resampled (reduced resolution), and
// written plane by plane.
#include "recon_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "error_exit.h"
#include "global.h"
#include "memalloc.h"
#include "nonlinear_depth.h"
#include "resample.h"
#include "source_input.h"

namespace {

constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

// A plane from get_mem2Dpel, freed on scope exit.
struct TempPlane {
  imgpel **rows = nullptr;
  TempPlane(int height, int width) { get_mem2Dpel(&rows, height, width); }
  ~TempPlane() {
    if (rows) free_mem2Dpel(rows);
  }
  TempPlane(const TempPlane &) = delete;
  TempPlane &operator=(const TempPlane &) = delete;
};

struct Crop {
  int left = 0, right = 0, top = 0, bottom = 0;
};

void write_all(int handle, const byte *buf, size_t bytes, const char *message) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t w = ::write(handle, buf + done, bytes - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) error_exit(message, 500);
    done += (size_t)w;
  }
}

constexpr const char *kYuvWriteError = "write_out_picture: error writing to YUV output file.";
constexpr const char *kRgbWriteError = "write_out_picture: error writing to RGB output file.";

}  // namespace

void pack_samples(imgpel **rows, byte *buf, int width, int height, int s, int l, int r, int t, int b) {
  const int ow = width - l - r, oh = height - t - b;
  if (s == 1) {
    for (int i = 0; i < oh; ++i) std::memcpy(buf + (size_t)i * ow, rows[t + i] + l, (size_t)ow);
    return;
  }
  if (host_is_big_endian() && s != 2 && s != 4)
    error_exit("writing only to formats of 8, 16 or 32 bit allowed on big endian architecture", 500);
  // Each sample is the low byte of an s-byte little-endian group.
  std::memset(buf, 0, (size_t)ow * oh * s);
  for (int i = 0; i < oh; ++i) {
    const imgpel *src = rows[t + i] + l;
    byte *dst = buf + (size_t)i * ow * s;
    for (int j = 0; j < ow; ++j) dst[(size_t)j * s] = src[j];
  }
}

void max_filter_3x3(imgpel **rows, imgpel *scratch, int width, int height) {
  for (int i = 0; i < height; ++i) {
    const imgpel *up = rows[std::max(i - 1, 0)];
    const imgpel *mid = rows[i];
    const imgpel *down = rows[std::min(i + 1, height - 1)];
    imgpel *out = scratch + (size_t)i * width;
    for (int j = 0; j < width; ++j) {
      const int jl = std::max(j - 1, 0), jr = std::min(j + 1, width - 1);
      imgpel m = 0;
      for (int x : {jl, j, jr}) m = std::max({m, up[x], mid[x], down[x]});
      out[j] = m;
    }
  }
  for (int i = 0; i < height; ++i) std::memcpy(rows[i], scratch + (size_t)i * width, (size_t)width);
}

void upsample_depth_for_output(imgpel **src, imgpel **dst, int component, int bilinear, ResizeParams *rp,
                               int width, int height, int l, int r, int t, int b) {
  const int w = width - l - r, h = height - t - b;
  // The resampler reads input_width x input_height samples of the plane it is
  // given: that must be the crop window, never the padded coded plane.
  const int sh = component ? 1 : 0;
  if ((rp->input_width >> sh) != w || (rp->input_height >> sh) != h) {
    snprintf(errortext, ERRORTEXT_SIZE,
             "upsample_depth_for_output: resampler input %dx%d does not match the displayed %dx%d",
             rp->input_width >> sh, rp->input_height >> sh, w, h);
    error_exit(errortext, 500);
  }
  imgpel **in[3] = {nullptr, nullptr, nullptr};
  imgpel **out[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<TempPlane> window;
  if (l || r || t || b) {
    window = std::make_unique<TempPlane>(h, w);
    for (int i = 0; i < h; ++i) std::memcpy(window->rows[i], src[t + i] + l, (size_t)w);
    in[component] = window->rows;
  } else {
    in[component] = src;
  }
  out[component] = dst;
  resize_picture(rp, in[0], in[1], in[2], out[0], out[1], out[2], component, bilinear);
}

void write_out_picture(StorablePicture *p, const PictureFormat *f, int handle) {
  if (p->non_existing || handle == -1) return;
  const bool rgb = f->rgb_format && f->yuv_format == YUV444;
  const int s = f->sample_bytes;
  const int cf = std::clamp(p->chroma_format_idc, 0, 3);
  const int field_factor = 2 - p->frame_mbs_only_flag;

  Crop luma, chroma;
  if (p->frame_cropping_flag) {
    luma.left = kSubWidthC[cf] * p->frame_cropping_rect_left_offset;
    luma.right = kSubWidthC[cf] * p->frame_cropping_rect_right_offset;
    luma.top = kSubHeightC[cf] * field_factor * p->frame_cropping_rect_top_offset;
    luma.bottom = kSubHeightC[cf] * field_factor * p->frame_cropping_rect_bottom_offset;
    chroma.left = p->frame_cropping_rect_left_offset;
    chroma.right = p->frame_cropping_rect_right_offset;
    chroma.top = p->frame_cropping_rect_top_offset * field_factor;
    chroma.bottom = p->frame_cropping_rect_bottom_offset * field_factor;
  }
  const int disp_w = p->size_x - luma.left - luma.right;
  const int disp_h = p->size_y - luma.top - luma.bottom;
  const int disp_w_cr = p->size_x_cr - chroma.left - chroma.right;
  const int disp_h_cr = p->size_y_cr - chroma.top - chroma.bottom;

  // Reduced resolution compares the displayed size with the original size: a
  // picture padded to whole macroblocks (1080 rows coded as 1088) is not reduced.
  const bool reduced = p->reduced_resolution && p->resize &&
                       (disp_w != p->size_x_ori || disp_h != p->size_y_ori);

  std::unique_ptr<TempPlane> work;
  if (reduced) work = std::make_unique<TempPlane>(p->size_y_ori, p->size_x_ori);

  // The luma that is written. The depth maximum filter works in place, so a
  // depth picture always gets its own copy: the picture stays a reference in
  // the decoded picture buffer and must keep its coded samples.
  imgpel **luma_src = p->imgY;
  std::unique_ptr<TempPlane> luma_copy;
  const bool nonlinear = p->is_depth && p->nonlinear_depth_count > 0;
  if (nonlinear || (p->is_depth && !reduced)) {
    luma_copy = std::make_unique<TempPlane>(p->size_y, p->size_x);
    if (nonlinear)
      map_plane_through_lut(luma_copy->rows, p->imgY, p->size_x, p->size_y, p->nonlinear_depth_count,
                            p->nonlinear_depth_points, 0);
    else
      for (int i = 0; i < p->size_y; ++i) std::memcpy(luma_copy->rows[i], p->imgY[i], (size_t)p->size_x);
    luma_src = luma_copy->rows;
  }

  const int buf_w = reduced ? p->size_x_ori : p->size_x;
  const int buf_h = reduced ? p->size_y_ori : p->size_y;
  const size_t buf_bytes = (size_t)buf_w * buf_h * s;
  std::unique_ptr<byte[]> buf(new (std::nothrow) byte[buf_bytes ? buf_bytes : 1]);
  if (!buf) alloc_failure_exit("write_out_picture: buf");

  auto write_chroma = [&](int plane, const char *message) {
    imgpel **src = p->imgUV[plane - 1];
    if (reduced) {
      upsample_depth_for_output(src, work->rows, plane, p->is_depth, p->resize, p->size_x_cr, p->size_y_cr,
                                chroma.left, chroma.right, chroma.top, chroma.bottom);
      pack_samples(work->rows, buf.get(), p->size_x_cr_ori, p->size_y_cr_ori, s, 0, 0, 0, 0);
      write_all(handle, buf.get(), (size_t)p->size_x_cr_ori * p->size_y_cr_ori * s, message);
    } else {
      pack_samples(src, buf.get(), p->size_x_cr, p->size_y_cr, s, chroma.left, chroma.right, chroma.top,
                   chroma.bottom);
      write_all(handle, buf.get(), (size_t)disp_w_cr * disp_h_cr * s, message);
    }
  };

  if (rgb && cf != YUV400) write_chroma(2, kRgbWriteError);

  if (reduced) {
    upsample_depth_for_output(luma_src, work->rows, 0, p->is_depth, p->resize, p->size_x, p->size_y, luma.left,
                              luma.right, luma.top, luma.bottom);
    if (p->is_depth) max_filter_3x3(work->rows, buf.get(), p->size_x_ori, p->size_y_ori);
    pack_samples(work->rows, buf.get(), p->size_x_ori, p->size_y_ori, s, 0, 0, 0, 0);
    write_all(handle, buf.get(), (size_t)p->size_x_ori * p->size_y_ori * s, kYuvWriteError);
  } else {
    if (p->is_depth) max_filter_3x3(luma_src, buf.get(), p->size_x, p->size_y);
    pack_samples(luma_src, buf.get(), p->size_x, p->size_y, s, luma.left, luma.right, luma.top, luma.bottom);
    write_all(handle, buf.get(), (size_t)disp_w * disp_h * s, kYuvWriteError);
  }

  if (cf != YUV400) {
    write_chroma(1, kYuvWriteError);
    if (!rgb) write_chroma(2, kYuvWriteError);
  }

  if (p->force_yuv400 == 1) {
    // Grey planes in place of the chroma planes of a 4:0:0 coding.
    const size_t n = reduced ? (size_t)p->size_x_cr_ori * p->size_y_cr_ori : (size_t)disp_w_cr * disp_h_cr;
    std::memset(buf.get(), 0, n * s);
    for (size_t i = 0; i < n; ++i) buf[i * s] = 128;
    write_all(handle, buf.get(), n * s, kYuvWriteError);
    if (!rgb) write_all(handle, buf.get(), n * s, kYuvWriteError);
  }
}

void write_picture_to_file(StorablePicture *p, const PictureFormat *f, int handle) {
  write_out_picture(p, f, handle);
}

void fill_picture_grey(VideoState *p_Vid, StorablePicture *p) {
  for (int i = 0; i < p->size_y; ++i) std::memset(p->imgY[i], p_Vid->dc_pred_value_comp[0], (size_t)p->size_x);
  for (int c = 0; c < 2; ++c) {
    if (!p->imgUV[c]) continue;
    for (int i = 0; i < p->size_y_cr; ++i)
      std::memset(p->imgUV[c][i], p_Vid->dc_pred_value_comp[c + 1], (size_t)p->size_x_cr);
  }
}
