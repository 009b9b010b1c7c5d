// Reconstruction writer: each frame that leaves the decoded picture buffer is
// cropped to its display size, optionally mapped back through the nonlinear
// depth table, max-filtered (depth) or resampled (reduced resolution), and
// written plane by plane.
#include "recon_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "check.h"
#include "error_exit.h"
#include "global.h"
#include "memalloc.h"
#include "nonlinear_depth.h"
#include "resample.h"

namespace quill::pack {

namespace {

// A 16-bit 1 is stored low byte first on a little-endian host, so the first byte read back is 1
// there and 0 on a big-endian host. Copying the byte out with memcpy keeps clear of aliasing
// rules.
int host_is_big_endian() {
  const uint16_t probe = 1;
  byte first;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

// Both tables are indexed by chroma_format_idc (0 for 4:0:0, 1 for 4:2:0, 2 for 4:2:2, 3 for
// 4:4:4) and give the luma samples per chroma sample, across and down. write_out_picture uses them
// to turn crop offsets into luma samples.
constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

// A plane from get_mem2Dpel, freed on scope exit.
struct TempPlane {
  imgpel **rows = nullptr;
  // Height comes before width, the reverse of the order in pack_samples and max_filter_3x3, so
  // check the arguments when adding a call.
  TempPlane(int height, int width) { get_mem2Dpel(&rows, height, width); }
  ~TempPlane() {
    if (rows) free_mem2Dpel(rows);
  }
  // Copying is ruled out because two owners of the same rows would free them twice.
  TempPlane(const TempPlane &) = delete;
  TempPlane &operator=(const TempPlane &) = delete;
};

// Samples to drop at each edge, counted in the samples of the plane it is applied to. The zero
// defaults stand for a picture without cropping.
struct Crop {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// Repeats write() until the whole buffer is out, because one call may accept only part of it: with
// 1000 bytes and a first return of 600, the next call starts at byte 600 and asks for 400.
void write_all(int handle, const byte *buf, size_t bytes, const char *message) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t w = ::write(handle, buf + done, bytes - done);
    // An interrupted call wrote nothing and is simply tried again. This test must come before the
    // next one, which treats every negative result as fatal.
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too; otherwise a handle that accepts nothing would keep the loop
    // running for ever.
    if (w <= 0) error_exit(message, 500);
    done += (size_t)w;
  }
}

constexpr const char *kYuvWriteError = "write_out_picture: error writing to YUV output file.";
constexpr const char *kRgbWriteError = "write_out_picture: error writing to RGB output file.";

}  // namespace

// Packs the window left after cropping l, r, t and b samples into buf without gaps between rows.
// The buffer must hold ow * oh * s bytes, where s is the number of bytes per output sample.
void pack_samples(imgpel **rows, byte *buf, int width, int height, int s, int l, int r, int t, int b) {
  const int ow = width - l - r, oh = height - t - b;
  // One-byte output can copy whole rows, since an imgpel is itself one byte wide.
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
    // Only the first byte of each group is stored and the memset above supplies the rest: with s
    // of 2, a sample of 200 becomes the bytes 200, 0.
    for (int j = 0; j < ow; ++j) dst[(size_t)j * s] = src[j];
  }
}

// Replaces each sample by the largest of its 3x3 neighbourhood. Results collect in scratch, which
// needs width * height samples, and are copied back only after the last row: writing straight into
// rows would feed filtered values into later neighbourhoods and spread a maximum across the plane.
void max_filter_3x3(imgpel **rows, imgpel *scratch, int width, int height) {
  for (int i = 0; i < height; ++i) {
    const imgpel *up = rows[std::max(i - 1, 0)];
    const imgpel *mid = rows[i];
    const imgpel *down = rows[std::min(i + 1, height - 1)];
    imgpel *out = scratch + (size_t)i * width;
    for (int j = 0; j < width; ++j) {
      // Neighbours outside the plane are clamped to the edge: at j = 0 the columns examined are 0,
      // 0 and 1, so a border sample is compared only with samples that exist.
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
  const int sx = component ? rp->chroma_shift_x : 0, sy = component ? rp->chroma_shift_y : 0;
  // The resampler's input size is in luma samples, and the shifts scale it to the component: an
  // input of 1024x768 with both chroma shifts at 1 must meet a chroma window of 512x384.
  if ((rp->input_width >> sx) != w || (rp->input_height >> sy) != h) {
    error_exitf(500, "upsample_depth_for_output: resampler input %dx%d does not match the displayed %dx%d",
             rp->input_width >> sx, rp->input_height >> sy, w, h);
  }
  // resize_picture takes three planes on each side; only the slot of the requested component is
  // filled and the others stay null.
  imgpel **in[3] = {nullptr, nullptr, nullptr};
  imgpel **out[3] = {nullptr, nullptr, nullptr};
  // Declared outside the branch because in[component] points into its rows, which have to live
  // until resize_picture returns.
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

// Writes one picture as consecutive planes, nothing at all for a gap filler or a handle of -1.
// Each plane passes through the single buffer buf and is written before the next is packed. The
// coded planes of p are only read, so p can go on serving as a reference.
void write_out_picture(StorablePicture *p, const PictureFormat *f, int handle) {
  if (p->gap_filler || handle == -1) return;
  const bool rgb = f->rgb_format && f->yuv_format == YUV444;
  const int s = f->sample_bytes;
  // The clamp keeps the index inside the four-entry tables above.
  const int cf = std::clamp(p->chroma_format_idc, 0, 3);
  // Vertical crop offsets count in units twice as tall when the sequence may hold field
  // macroblocks (frame_mbs_only_flag 0), so the factor is 2 there and 1 otherwise.
  const int field_factor = 2 - p->frame_mbs_only_flag;

  Crop luma, chroma;
  if (p->frame_cropping_flag) {
    luma.left = kSubWidthC[cf] * p->frame_crop_left_offset;
    luma.right = kSubWidthC[cf] * p->frame_crop_right_offset;
    luma.top = kSubHeightC[cf] * field_factor * p->frame_crop_top_offset;
    // Example for 4:2:0 with frame_mbs_only_flag 1: a bottom offset of 4 drops 2 * 1 * 4 = 8 luma
    // rows, taking 1088 to 1080, and 4 chroma rows, taking 544 to 540.
    luma.bottom = kSubHeightC[cf] * field_factor * p->frame_crop_bottom_offset;
    chroma.left = p->frame_crop_left_offset;
    chroma.right = p->frame_crop_right_offset;
    chroma.top = p->frame_crop_top_offset * field_factor;
    chroma.bottom = p->frame_crop_bottom_offset * field_factor;
  }
  const int disp_w = p->plane_width - luma.left - luma.right;
  const int disp_h = p->plane_height - luma.top - luma.bottom;
  const int disp_w_cr = p->plane_width_cr - chroma.left - chroma.right;
  const int disp_h_cr = p->plane_height_cr - chroma.top - chroma.bottom;

  // Reduced resolution compares the displayed size with the original size: a
  // picture padded to whole macroblocks (1080 rows coded as 1088) is not reduced.
  const bool reduced = p->resample_output && p->resampler &&
                       (disp_w != p->output_size_x || disp_h != p->output_size_y);

  // Receives each resampled plane in turn. It has the luma output size, and the chroma planes
  // reuse its upper left part.
  std::unique_ptr<TempPlane> work;
  if (reduced) work = std::make_unique<TempPlane>(p->output_size_y, p->output_size_x);

  // The luma that is written. The depth maximum filter works in place, so a
  // depth picture always gets its own copy: the picture stays a reference in
  // the decoded picture buffer and must keep its coded samples.
  imgpel **luma_src = p->luma_plane;
  std::unique_ptr<TempPlane> luma_copy;
  const bool nonlinear = p->is_depth && p->nonlinear_depth_segments > 0;
  // A depth picture that is resampled without a nonlinear table needs no copy: the resampler
  // writes into work and the filter then runs there.
  if (nonlinear || (p->is_depth && !reduced)) {
    luma_copy = std::make_unique<TempPlane>(p->plane_height, p->plane_width);
    if (nonlinear)
      map_plane_through_lut(luma_copy->rows, p->luma_plane, p->plane_width, p->plane_height, p->nonlinear_depth_segments,
                            p->nonlinear_depth_table, 0);
    else
      for (int i = 0; i < p->plane_height; ++i) std::memcpy(luma_copy->rows[i], p->luma_plane[i], (size_t)p->plane_width);
    luma_src = luma_copy->rows;
  }

  // Sized by the uncropped plane, not the displayed one, because without resampling the depth
  // filter uses buf as scratch for the whole coded plane before cropping.
  const int buf_w = reduced ? p->output_size_x : p->plane_width;
  const int buf_h = reduced ? p->output_size_y : p->plane_height;
  const size_t buf_bytes = (size_t)buf_w * buf_h * s;
  std::unique_ptr<byte[]> buf(new (std::nothrow) byte[buf_bytes ? buf_bytes : 1]);
  if (!buf) alloc_failure_exit("write_out_picture: buf");

  // plane is 1 or 2, while chroma_planes counts from 0. In the reduced case the resampling step
  // has already removed the crop margins, so packing there uses zero offsets.
  auto write_chroma = [&](int plane, const char *message) {
    imgpel **src = p->chroma_planes[plane - 1];
    if (reduced) {
      upsample_depth_for_output(src, work->rows, plane, p->is_depth, p->resampler, p->plane_width_cr, p->plane_height_cr,
                                chroma.left, chroma.right, chroma.top, chroma.bottom);
      pack_samples(work->rows, buf.get(), p->output_size_x_cr, p->output_size_y_cr, s, 0, 0, 0, 0);
      write_all(handle, buf.get(), (size_t)p->output_size_x_cr * p->output_size_y_cr * s, message);
    } else {
      pack_samples(src, buf.get(), p->plane_width_cr, p->plane_height_cr, s, chroma.left, chroma.right, chroma.top,
                   chroma.bottom);
      write_all(handle, buf.get(), (size_t)disp_w_cr * disp_h_cr * s, message);
    }
  };

  // RGB files take plane 2 first, then plane 0, then plane 1; the other formats keep the order 0,
  // 1, 2. The later call for plane 2 is skipped for RGB so that it is not written twice.
  if (rgb && cf != YUV400) write_chroma(2, kRgbWriteError);

  if (reduced) {
    upsample_depth_for_output(luma_src, work->rows, 0, p->is_depth, p->resampler, p->plane_width, p->plane_height, luma.left,
                              luma.right, luma.top, luma.bottom);
    // buf is the filter's scratch here and is free again once the filter has copied its result
    // back, so packing may overwrite it.
    if (p->is_depth) max_filter_3x3(work->rows, buf.get(), p->output_size_x, p->output_size_y);
    pack_samples(work->rows, buf.get(), p->output_size_x, p->output_size_y, s, 0, 0, 0, 0);
    write_all(handle, buf.get(), (size_t)p->output_size_x * p->output_size_y * s, kYuvWriteError);
  } else {
    // luma_src is the private copy made above, never the reference plane. Filtering precedes
    // cropping, so samples just outside the window still influence its border.
    if (p->is_depth) max_filter_3x3(luma_src, buf.get(), p->plane_width, p->plane_height);
    pack_samples(luma_src, buf.get(), p->plane_width, p->plane_height, s, luma.left, luma.right, luma.top, luma.bottom);
    write_all(handle, buf.get(), (size_t)disp_w * disp_h * s, kYuvWriteError);
  }

  if (cf != YUV400) {
    write_chroma(1, kYuvWriteError);
    if (!rgb) write_chroma(2, kYuvWriteError);
  }

  if (p->force_yuv400 == 1) {
    // Grey planes in place of the chroma planes of a 4:0:0 coding.
    const size_t n = reduced ? (size_t)p->output_size_x_cr * p->output_size_y_cr : (size_t)disp_w_cr * disp_h_cr;
    std::memset(buf.get(), 0, n * s);
    // 128 is mid-grey for 8-bit samples and goes into the low byte of each s-byte group, matching
    // the layout of pack_samples.
    for (size_t i = 0; i < n; ++i) buf[i * s] = 128;
    write_all(handle, buf.get(), n * s, kYuvWriteError);
    if (!rgb) write_all(handle, buf.get(), n * s, kYuvWriteError);
  }
}

void write_picture_to_file(StorablePicture *p, const PictureFormat *f, int handle) {
  write_out_picture(p, f, handle);
}

// Gives every plane the DC prediction value of its component. Chroma planes that are null, as in a
// picture without chroma, are passed over.
void fill_picture_grey(VideoState *p_Vid, StorablePicture *p) {
  for (int i = 0; i < p->plane_height; ++i) std::memset(p->luma_plane[i], p_Vid->dc_pred_value_comp[0], (size_t)p->plane_width);
  for (int c = 0; c < 2; ++c) {
    if (!p->chroma_planes[c]) continue;
    for (int i = 0; i < p->plane_height_cr; ++i)
      std::memset(p->chroma_planes[c][i], p_Vid->dc_pred_value_comp[c + 1], (size_t)p->plane_width_cr);
  }
}

// ---- Output-side frame store: fields that go out without being stored ----

FrameStore *alloc_output_frame_store(VideoState *p_Vid) {
  p_Vid->output_frame_store = alloc_frame_store();
  return p_Vid->output_frame_store;
}

void free_output_frame_store(VideoState *p_Vid) {
  release_frame_store(p_Vid, p_Vid->output_frame_store);
  // Clearing the pointer keeps later code from reaching the released store.
  p_Vid->output_frame_store = nullptr;
}

namespace {

// A grey field of the given field's sizes and opposite parity, carrying its
// colour format and chroma motion values.
StorablePicture *grey_partner_of(VideoState *p_Vid, const StorablePicture *f, int structure) {
  // Cropping, depth and resampling fields are not set here; write_field_with_grey_partner copies
  // them when the partner becomes the top field.
  StorablePicture *g =
      alloc_storable_picture(p_Vid, structure, f->plane_width, f->plane_height, f->plane_width_cr, f->plane_height_cr);
  g->chroma_format_idc = f->chroma_format_idc;
  g->chroma_mask_mv_x = f->chroma_mask_mv_x;
  g->chroma_mask_mv_y = f->chroma_mask_mv_y;
  g->chroma_shift_x = f->chroma_shift_x;
  g->chroma_shift_y = f->chroma_shift_y;
  fill_picture_grey(p_Vid, g);
  return g;
}

// Releases and empties the three pictures of a store.
void empty_frame_store(VideoState *p_Vid, FrameStore *fs) {
  release_storable_picture(p_Vid, fs->frame);
  release_storable_picture(p_Vid, fs->top_field);
  release_storable_picture(p_Vid, fs->bottom_field);
  // The store itself stays allocated for the next field; only its pictures go. The pointers are
  // cleared so that a second call cannot release the same pictures again.
  fs->frame = fs->top_field = fs->bottom_field = nullptr;
  fs->is_used = 0;
}

}  // namespace

// Completes a lone field to a frame and writes it. In is_used, bit 1 stands for the top field and
// bit 2 for the bottom one, so 3 means both and is refused here. The grey partner is put into the
// store and is released along with its other pictures.
void write_field_with_grey_partner(VideoState *p_Vid, FrameStore *fs, const PictureFormat *f, int handle) {
  QUILL_CHECK(fs->is_used<3);
  if (fs->is_used & 1) {
    StorablePicture *top = fs->top_field;
    // The real field is the top one here, so the merged frame gets its cropping from it directly
    // and nothing has to be copied to the partner.
    fs->bottom_field = grey_partner_of(p_Vid, top, BOTTOM_FIELD);
    merge_fields_to_frame(p_Vid, fs);
    write_picture_to_file(fs->frame, f, handle);
  }
  if (fs->is_used & 2) {
    StorablePicture *bottom = fs->bottom_field;
    StorablePicture *top = grey_partner_of(p_Vid, bottom, TOP_FIELD);
    // The merged frame takes its cropping from the top field.
    top->frame_cropping_flag = bottom->frame_cropping_flag;
    if (top->frame_cropping_flag) {
      top->frame_crop_left_offset = bottom->frame_crop_left_offset;
      top->frame_crop_right_offset = bottom->frame_crop_right_offset;
      top->frame_crop_top_offset = bottom->frame_crop_top_offset;
      top->frame_crop_bottom_offset = bottom->frame_crop_bottom_offset;
    }
    // What the writer reads beyond the samples belongs to the real field.
    top->force_yuv400 = bottom->force_yuv400;
    // The writer doubles vertical crop offsets according to this flag, so it has to travel
    // together with the offsets copied above.
    top->frame_mbs_only_flag = bottom->frame_mbs_only_flag;
    top->is_depth = bottom->is_depth;
    top->view_id = bottom->view_id;
    top->nonlinear_depth_segments = bottom->nonlinear_depth_segments;
    std::memcpy(top->nonlinear_depth_table, bottom->nonlinear_depth_table, sizeof top->nonlinear_depth_table);
    top->resample_output = bottom->resample_output;
    top->resampler = bottom->resampler;
    fs->top_field = top;
    merge_fields_to_frame(p_Vid, fs);
    write_picture_to_file(fs->frame, f, handle);
  }
  // Both fields and the merged frame are now present. The value is set only at the end, since the
  // two tests above read the original bits.
  fs->is_used = 3;
}

// Afterwards the output store is empty whether or not a field was waiting. is_used can be 1 or 2
// at this point but not 3, as direct_output_picture empties a completed pair at once.
void flush_output_frame_store(VideoState *p_Vid, const PictureFormat *f, int handle) {
  FrameStore *fs = p_Vid->output_frame_store;
  if (fs->is_used) write_field_with_grey_partner(p_Vid, fs, f, handle);
  empty_frame_store(p_Vid, fs);
}

void write_stored_frame_out(VideoState *p_Vid, FrameStore *fs, const PictureFormat *f, int handle) {
  // A single field waiting in the output store goes out first, into this file.
  flush_output_frame_store(p_Vid, f, handle);
  if (fs->is_used == 3)
    write_picture_to_file(fs->frame, f, handle);
  else
    write_field_with_grey_partner(p_Vid, fs, f, handle);
  // The store keeps its pictures, which may still be needed for reference; it is only marked as
  // written.
  fs->output_done = 1;
}

// Takes ownership of p. A frame is written and released at once, whereas a field waits in the
// output store for its opposite parity. Top then bottom gives one merged frame; top then top
// writes the first with a grey bottom field and leaves the second waiting.
void direct_output_picture(VideoState *p_Vid, StorablePicture *p, const PictureFormat *f, int handle) {
  FrameStore *fs = p_Vid->output_frame_store;
  switch (p->structure) {
    case FRAME:
      // A waiting field precedes this frame in output order and must reach the file first.
      flush_output_frame_store(p_Vid, f, handle);
      write_picture_to_file(p, f, handle);
      release_storable_picture(p_Vid, p);
      return;
    case TOP_FIELD:
      // A second field of the same parity cannot pair with the waiting one. Flushing first also
      // keeps the pointer from being overwritten while it still owns a picture.
      if (fs->is_used & 1) flush_output_frame_store(p_Vid, f, handle);
      fs->top_field = p;
      fs->is_used |= 1;
      break;
    case BOTTOM_FIELD:
      if (fs->is_used & 2) flush_output_frame_store(p_Vid, f, handle);
      fs->bottom_field = p;
      fs->is_used |= 2;
      break;
    default:
      printf("invalid picture type\n");
      // The writer took the picture over: release it rather than leak it.
      release_storable_picture(p_Vid, p);
      return;
  }
  if (fs->is_used == 3) {
    merge_fields_to_frame(p_Vid, fs);
    write_picture_to_file(fs->frame, f, handle);
    empty_frame_store(p_Vid, fs);
  }
}

void output_unstorable_frame(VideoState *p_Vid, StorablePicture *p, const PictureFormat *f, int handle) {
  printf("Warning!!! Frame can't fit in DPB. Displayed out of sequence.\n");
  empty_frame_store(p_Vid, p_Vid->output_frame_store);
  // Ownership of p passes on with this call, so the caller must not touch the picture afterwards.
  direct_output_picture(p_Vid, p, f, handle);
}

}  // namespace quill::pack
