// Picture output: one raw YUV file per layer and view, written in the order
// the decoded picture buffers release pictures. Pictures are cropped, depth
// samples mapped back through the picture's depth tables and 3x3 maximum
// filtered, unpaired fields completed with grey, and each written picture is
// offered in an output frame record of its layer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dpb_buffer.h"
#include "error_exit.h"
#include "memalloc.h"
#include "parset_read.h"
#include "joint_view_filter.h"
#include "nonlinear_depth.h"
#include "picture.h"
#include "resample.h"
#include "sei_read.h"

namespace quill::play {

namespace {

constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

// Repeats the call because write may accept fewer bytes than asked for. A return of zero or less
// ends the program with the caller's message, so a caller that gets control back knows that all n
// bytes went out.
void write_or_exit(int fd, const byte *buf, size_t n, const char *what) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w <= 0) error_exit(what, 500);
    done += static_cast<size_t>(w);
  }
}

// Packs the cropped plane rows into out (1 or 2 bytes per sample, little-endian).
size_t pack_plane(imgpel **plane, int x0, int y0, int width, int height, int bytes, std::vector<byte> &out) {
  out.resize(static_cast<size_t>(width) * height * bytes);
  size_t k = 0;
  for (int y = 0; y < height; ++y) {
    // The crop origin is applied here, row by row, so the source plane can be larger than width by
    // height. The caller makes sure that the window lies inside the plane.
    const imgpel *row = plane[y0 + y] + x0;
    if (bytes == 1) {
      std::memcpy(&out[k], row, static_cast<size_t>(width));
      k += static_cast<size_t>(width);
    } else {
      for (int x = 0; x < width; ++x) {
        out[k++] = row[x];
        // A plane sample fills one byte, so the high byte of a 2-byte sample is zero: 200 is
        // stored as 200, 0.
        out[k++] = 0;
      }
    }
  }
  return k;
}

// Opens the file of one layer and view on its first picture and keeps the descriptor in p_out,
// where -1 means not open. O_TRUNC therefore empties the file once, and later pictures append
// through the cached descriptor.
int open_output_file(VideoState *p_Vid, int layer, int voidx, int view_id) {
  int &fd = p_Vid->p_out[layer][voidx];
  if (fd != -1) return fd;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  char name[FILE_NAME_SIZE + 32];
  output_file_name(layer == LAYER_DEPTH ? p_Inp->outfile_depth : p_Inp->outfile_texture, view_id, name,
                   static_cast<int>(sizeof(name)));
  // An empty name means that no file is configured for this layer. The slot stays at -1, and the
  // caller takes -1 as "skip the file", not as an error.
  if (name[0] == '\0') return -1;
  fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd == -1) {
    std::fprintf(stderr, "Error open file %s ", name);
    std::fprintf(stderr, "%s\n", "");
    fatal_exit(500, FatalExitKind::flush);
  }
  return fd;
}

// Copies the packed planes into a free record of the picture's layer. The sizes passed in are
// those actually written, after cropping and any upsampling, not the decoded ones.
void fill_output_record(VideoState *p_Vid, const StorablePicture *p, int bytes, int w, int h, int wc, int hc,
                        const std::vector<byte> &y, const std::vector<byte> &u, const std::vector<byte> &v) {
  const int layer = p->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  OutputFrame *f = get_free_output_frame(&p_Vid->out_frame_list[layer], 0);
  const size_t need = y.size() + u.size() + v.size();
  if (f->pY == nullptr || f->width * f->height != w * h || f->bit_depth != 8 * bytes) {
    std::free(f->pY);
    f->pY = static_cast<byte *>(std::malloc(need > 0 ? need : 1));
    if (f->pY == nullptr) alloc_failure_exit("write_out_picture: buf");
  }
  std::memcpy(f->pY, y.data(), y.size());
  // The three planes share the single block at pY, with U and V following directly. pU and pV are
  // never freed on their own.
  f->pU = f->pY + y.size();
  if (!u.empty()) std::memcpy(f->pU, u.data(), u.size());
  f->pV = f->pU + u.size();
  if (!v.empty()) std::memcpy(f->pV, v.data(), v.size());
  // State 1 marks the record as taken, so a search for a whole-frame record passes over it until
  // write_output_frames sets it back to 0.
  f->state = 1;
  f->view_id = p->view_id < 0 ? -1 : p->view_id;
  f->is_depth = p->is_depth;
  f->poc = p->frame_poc;
  f->yuv_format = p->chroma_format_idc;
  f->structure = 0;
  f->bit_depth = 8 * bytes;
  f->width = w;
  f->height = h;
  f->stride_luma = bytes * w;
  f->stride_chroma = bytes * wc;
  (void)hc;
}

void write_camera_line(VideoState *p_Vid, const StorablePicture *p) {
  // Pictures whose order counts share the same half count as one camera frame: 8 and 9 both give
  // 4, and 10 gives 5 and starts a new frame. The texture views of one instant thus get the same
  // frame number.
  const int half = p->poc / 2;
  if (half != p_Vid->camera_last_half_poc) {
    ++p_Vid->camera_frame;
    p_Vid->camera_last_half_poc = half;
  }
  // The frame counter above advances even without a camera file; only the printing depends on it.
  if (p_Vid->camera_file != nullptr)
    std::fprintf(p_Vid->camera_file, "%8d  %10d  %10d  %-15.5f  %-15.5f\n", p->view_id, p_Vid->camera_frame, p_Vid->camera_frame,
                 p->z_near, p->z_far);
}

// Keeps one resizer in the decoder state and reuses it while input size, output size and chroma
// format are unchanged. Any difference replaces it, so a pointer returned earlier must not be held
// across calls.
ResizeParams *depth_resizer(VideoState *p_Vid, int in_w, int in_h, int out_w, int out_h, int chroma_format_idc) {
  ResizeParams *rp = p_Vid->depth_output_resizer;
  if (rp != nullptr && rp->input_width == in_w && rp->input_height == in_h && rp->output_width == out_w &&
      rp->output_height == out_h && rp->chroma_format_idc == chroma_format_idc)
    return rp;
  free_sample_resize(rp);
  rp = alloc_resize_params();
  initSampleResize(rp, in_w, in_h, out_w, out_h, chroma_format_idc);
  p_Vid->depth_output_resizer = rp;
  return rp;
}

// Cropped planes of a depth picture resized to the texture size.
struct UpsampledPlanes {
  imgpel **luma = nullptr;
  imgpel **chroma[2] = {nullptr, nullptr};
  int chroma_w = 0, chroma_h = 0;
  imgpel **src_y = nullptr, **src_c[2] = {nullptr, nullptr};

  // Crops first and resizes afterwards, since the resizer gets plain planes that start at row and
  // column 0. The source copies live as long as the object, and the destructor frees whichever
  // planes were made.
  UpsampledPlanes(VideoState *p_Vid, const StorablePicture *p, imgpel **depth, int cl, int ct, int w, int h, int ccl,
                  int cct, int wc, int hc, int cf, int out_w, int out_h) {
    get_mem2Dpel(&src_y, h, w);
    for (int y = 0; y < h; ++y) std::memcpy(src_y[y], depth[ct + y] + cl, static_cast<size_t>(w));
    get_mem2Dpel(&luma, out_h, out_w);
    // The chroma planes keep the picture's subsampling at the texture size.
    const bool chroma_present = cf != 0 && p->imgUV != nullptr && wc > 0 && hc > 0;
    if (chroma_present) {
      // For a 1024x768 output, format 1 gives chroma of 512x384, format 2 gives 512x768 and format
      // 3 gives 1024x768.
      chroma_w = cf == 3 ? out_w : out_w / 2;
      chroma_h = cf == 1 ? out_h / 2 : out_h;
      for (int c = 0; c < 2; ++c) {
        get_mem2Dpel(&src_c[c], hc, wc);
        for (int y = 0; y < hc; ++y) std::memcpy(src_c[c][y], p->imgUV[c][cct + y] + ccl, static_cast<size_t>(wc));
        get_mem2Dpel(&chroma[c], chroma_h, chroma_w);
      }
    }
    ResizeParams *rp = depth_resizer(p_Vid, w, h, out_w, out_h, cf);
    resize_picture(rp, src_y, src_c[0], src_c[1], luma, chroma[0], chroma[1], -1, 1);
    imgpel **work = nullptr;
    get_mem2Dpel(&work, out_h, out_w);
    // Only the luma plane, which holds the depth, is maximum filtered; the chroma planes stay as
    // resized.
    max_filter_3x3(luma, work, out_w, out_h);
    free_mem2Dpel(work);
  }
  ~UpsampledPlanes() {
    free_mem2Dpel(src_y);
    free_mem2Dpel(luma);
    for (int c = 0; c < 2; ++c) {
      if (src_c[c] != nullptr) free_mem2Dpel(src_c[c]);
      if (chroma[c] != nullptr) free_mem2Dpel(chroma[c]);
    }
  }
  // The object owns raw plane pointers, so a copy would free them twice.
  UpsampledPlanes(const UpsampledPlanes &) = delete;
  UpsampledPlanes &operator=(const UpsampledPlanes &) = delete;
};

}  // namespace

// Cuts the configured name at its last dot and adds the view: "dec.yuv" with view 2 becomes
// "decV2.0000.yuv". The result is an empty string when nothing is configured, when the setting is
// a literal pair of quotes, or when nothing stands before the dot.
void output_file_name(const char *configured, int view_id, char *out, int out_size) {
  out[0] = '\0';
  if (configured == nullptr || configured[0] == '\0' || std::strcmp(configured, "\"\"") == 0) return;
  char stem[FILE_NAME_SIZE];
  std::snprintf(stem, sizeof(stem), "%s", configured);
  char *dot = std::strrchr(stem, '.');
  if (dot != nullptr) *dot = '\0';
  if (stem[0] == '\0') return;
  std::snprintf(out, static_cast<size_t>(out_size), "%sV%6.4f.yuv", stem, static_cast<double>(view_id));
}

// Replaces each sample by the largest of its 3x3 neighbourhood, so a single high sample grows into
// a 3x3 block. The work plane needs at least the same width and height.
void max_filter_3x3(imgpel **plane, imgpel **work, int width, int height) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      imgpel m = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        // Neighbours outside the plane are clamped to the nearest row or column, so border samples
        // are compared with existing samples only.
        const int yy = y + dy < 0 ? 0 : (y + dy >= height ? height - 1 : y + dy);
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx < 0 ? 0 : (x + dx >= width ? width - 1 : x + dx);
          if (plane[yy][xx] > m) m = plane[yy][xx];
        }
      }
      work[y][x] = m;
    }
  }
  // The result is copied back after the whole pass. Writing into plane inside the loop would feed
  // filtered maxima into later samples and spread them across the picture.
  for (int y = 0; y < height; ++y) std::memcpy(plane[y], work[y], static_cast<size_t>(width));
}

// Crops, converts and packs one picture, offers it as an output record and then appends it to the
// file of its layer and view. The decoded planes are left unchanged, because later pictures may
// still predict from them. The caller keeps ownership of p.
void write_out_picture(VideoState *p_Vid, StorablePicture *p) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  if (p_Inp->write_uv_output == 0 || p->non_existing) return;
  const SeqParamSet *sps = p->sps != nullptr ? p->sps : p_Vid->active_sps;
  int bytes = (sps != nullptr && sps->bit_depth_luma_minus8 != 0) ? 2 : 1;
  // In H.264, matrix_coefficients 0 means that the planes hold G, B and R. This selects both the
  // tone mapping and the plane order in the file.
  const bool rgb = sps != nullptr && sps->vui_parameters_present_flag &&
                   sps->vui_seq_parameters.matrix_coefficients == 0;
  if (!p->is_depth) write_camera_line(p_Vid, p);

  const int cf = p->chroma_format_idc >= 0 && p->chroma_format_idc <= 3 ? p->chroma_format_idc : 1;
  int cl = 0, cr = 0, ct = 0, cb = 0;
  // Vertical cropping offsets count double when the sequence allows fields, so fm is 1 for
  // frame-only sequences and 2 otherwise.
  const int fm = 2 - p->frame_mbs_only_flag;
  if (p->frame_cropping_flag) {
    cl = kSubWidthC[cf] * p->frame_crop_left_offset;
    cr = kSubWidthC[cf] * p->frame_crop_right_offset;
    ct = kSubHeightC[cf] * fm * p->frame_crop_top_offset;
    // With 4:2:0 and frames only, a bottom offset of 4 removes 2 * 1 * 4 = 8 luma rows, so 1088
    // rows become 1080. The chroma code below removes 4 of 544 rows and leaves 540.
    cb = kSubHeightC[cf] * fm * p->frame_crop_bottom_offset;
  }
  const int w = p->size_x - cl - cr, h = p->size_y - ct - cb;
  // Cropping that leaves nothing ends the call before any copy is allocated, so there is nothing
  // to free here.
  if (w <= 0 || h <= 0) return;
  int ccl = 0, cct = 0, wc = 0, hc = 0;
  if (cf != 0) {
    ccl = p->frame_cropping_flag ? p->frame_crop_left_offset : 0;
    // Chroma offsets are not multiplied by the subsampling factors, because one cropping unit is
    // already one chroma sample, or fm chroma rows.
    cct = p->frame_cropping_flag ? p->frame_crop_top_offset * fm : 0;
    const int ccr = p->frame_cropping_flag ? p->frame_crop_right_offset : 0;
    const int ccb = p->frame_cropping_flag ? p->frame_crop_bottom_offset * fm : 0;
    wc = p->size_x_cr - ccl - ccr;
    hc = p->size_y_cr - cct - ccb;
  }

  // Depth: a working copy mapped through the picture's two depth tables.
  imgpel **luma = p->imgY;
  imgpel **depth_copy = nullptr;
  if (p->is_depth) {
    // The copy has the full uncropped size, so the same crop origin applies to it as to imgY. Each
    // sample goes through depth_lut first, and that result indexes view_depth_lut.
    get_mem2Dpel(&depth_copy, p->size_y, p->size_x);
    for (int yy = 0; yy < p->size_y; ++yy)
      for (int xx = 0; xx < p->size_x; ++xx) depth_copy[yy][xx] = p->view_depth_lut[p->depth_lut[p->imgY[yy][xx]]];
    luma = depth_copy;
  }
  // Tone mapping works on copies: the picture may still be a reference.
  imgpel **chroma[2] = {p->imgUV != nullptr ? p->imgUV[0] : nullptr, p->imgUV != nullptr ? p->imgUV[1] : nullptr};
  imgpel **mapped[3] = {nullptr, nullptr, nullptr};
  if (rgb && p->tone_mapping_lut != nullptr) {
    auto map_copy = [&](imgpel **src, int width, int height) {
      imgpel **copy = nullptr;
      get_mem2Dpel(&copy, height, width);
      for (int yy = 0; yy < height; ++yy) std::memcpy(copy[yy], src[yy], static_cast<size_t>(width) * sizeof(imgpel));
      tone_map_plane(copy, p->tone_mapping_lut, width, height);
      return copy;
    };
    luma = mapped[0] = map_copy(luma, p->size_x, p->size_y);
    if (p->imgUV != nullptr) {
      chroma[0] = mapped[1] = map_copy(p->imgUV[0], p->size_x_cr, p->size_y_cr);
      chroma[1] = mapped[2] = map_copy(p->imgUV[1], p->size_x_cr, p->size_y_cr);
    }
    // After tone mapping the sample size follows the mapped bit depth instead of the coded one: up
    // to 8 bits take one byte, 9 or more take two.
    bytes = p->tone_map_bit_depth < 9 ? 1 : 2;
  }

  std::vector<byte> y, u, v;
  int out_w = w, out_h = h;
  // Upsampling needs a known texture size that differs from the cropped depth size. When the two
  // are equal, the picture takes the plain path below.
  const bool upsample = p->is_depth && p->reduced_resolution && p_Vid->texture_width > 0 &&
                        p_Vid->texture_height > 0 && (p_Vid->texture_width != w || p_Vid->texture_height != h);
  if (upsample) {
    // Reduced-resolution depth is written at the texture size: the cropped
    // planes are upsampled (bilinear), the depth then 3x3 maximum filtered.
    out_w = p_Vid->texture_width;
    out_h = p_Vid->texture_height;
    UpsampledPlanes up(p_Vid, p, luma, cl, ct, w, h, ccl, cct, wc, hc, cf, out_w, out_h);
    pack_plane(up.luma, 0, 0, out_w, out_h, bytes, y);
    if (up.chroma[0] != nullptr) {
      pack_plane(up.chroma[0], 0, 0, up.chroma_w, up.chroma_h, bytes, u);
      pack_plane(up.chroma[1], 0, 0, up.chroma_w, up.chroma_h, bytes, v);
    }
    // The chroma size is replaced too, because the output record derives its chroma stride from
    // it.
    wc = up.chroma_w;
    hc = up.chroma_h;
  } else {
    if (p->is_depth) {
      imgpel **work = nullptr;
      get_mem2Dpel(&work, p->size_y, p->size_x);
      // On this path the filter runs over the uncropped plane, so samples just outside the
      // cropping window also count at its edges.
      max_filter_3x3(depth_copy, work, p->size_x, p->size_y);
      free_mem2Dpel(work);
    }
    pack_plane(luma, cl, ct, w, h, bytes, y);
    if (cf != 0 && chroma[0] != nullptr) {
      pack_plane(chroma[0], ccl, cct, wc, hc, bytes, u);
      pack_plane(chroma[1], ccl, cct, wc, hc, bytes, v);
    }
  }
  // The record is filled before the file is looked up, so a picture is offered even when no output
  // file is configured.
  fill_output_record(p_Vid, p, bytes, out_w, out_h, wc, hc, y, u, v);

  const int layer = p->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  int voidx = get_view_order_index(p_Vid, p->view_id);
  // A view that is not in the view order shares the file slot of the first view.
  if (voidx < 0) voidx = 0;
  const int fd = open_output_file(p_Vid, layer, voidx, p->view_id < 0 ? 0 : p->view_id);
  if (fd != -1) {
    // For RGB the third plane goes first, which gives the order R, G, B in the file; other
    // pictures are written as Y, U, V.
    if (rgb && !v.empty()) write_or_exit(fd, v.data(), v.size(), "write_out_picture: error writing to RGB file");
    write_or_exit(fd, y.data(), y.size(), "write_out_picture: error writing to YUV file");
    if (!u.empty()) write_or_exit(fd, u.data(), u.size(), "write_out_picture: error writing to YUV file");
    if (!rgb && !v.empty()) write_or_exit(fd, v.data(), v.size(), "write_out_picture: error writing to YUV file");
    // Monochrome pictures can be given two grey planes so that the file reads as 4:2:0. These
    // planes go to the file only; the output record has no chroma.
    const bool grey_uv = cf == 0 && (p->is_depth ? p_Inp->write_uv_depth : p_Inp->write_uv_texture);
    if (grey_uv) {
      // The middle of the sample range: 128 for 8 bits. For 10 bits it is 1 << 9 = 512, stored as
      // the bytes 0 and 2.
      const int mid = 1 << ((sps != nullptr ? sps->bit_depth_luma_minus8 : 0) + 7);
      std::vector<byte> grey(static_cast<size_t>(out_w / 2) * (out_h / 2) * bytes, 0);
      for (size_t k = 0; k < grey.size(); k += static_cast<size_t>(bytes)) {
        grey[k] = static_cast<byte>(mid & 0xff);
        if (bytes == 2) grey[k + 1] = static_cast<byte>(mid >> 8);
      }
      write_or_exit(fd, grey.data(), grey.size(), "write_out_picture: error writing to YUV file");
      write_or_exit(fd, grey.data(), grey.size(), "write_out_picture: error writing to YUV file");
    }
  }
  if (depth_copy != nullptr) free_mem2Dpel(depth_copy);
  for (imgpel **m : mapped)
    if (m != nullptr) free_mem2Dpel(m);
}

void fill_picture_grey(VideoState *p_Vid, StorablePicture *p) {
  // The value has to fit the single byte that memset repeats, so depths above 8 bits use 128 as
  // well. An unset depth of 0 also gives 128 and avoids a negative shift.
  const int luma_grey = 1 << (p_Vid->bitdepth_luma > 8 ? 7 : p_Vid->bitdepth_luma - 1 < 0 ? 7 : p_Vid->bitdepth_luma - 1);
  for (int y = 0; y < p->size_y; ++y) std::memset(p->imgY[y], luma_grey & 0xff, static_cast<size_t>(p->size_x));
  if (p->imgUV != nullptr)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < p->size_y_cr; ++y) std::memset(p->imgUV[c][y], 128, static_cast<size_t>(p->size_x_cr));
}

void init_unpaired_field_store(VideoState *p_Vid) {
  // Safe to repeat: an existing store, and the field that may be waiting in it, is kept.
  if (p_Vid->unpaired_field == nullptr) p_Vid->unpaired_field = alloc_frame_store();
}

void free_unpaired_field_store(VideoState *p_Vid) {
  release_frame_store(p_Vid, p_Vid->unpaired_field);
  p_Vid->unpaired_field = nullptr;
  free_sample_resize(p_Vid->depth_output_resizer);
  p_Vid->depth_output_resizer = nullptr;
}

// Completes a store that holds one field: the missing parity is allocated, filled with grey and
// combined with the real field, and the resulting frame is written. A store with both fields
// matches neither branch, so nothing is written for it.
void output_unpaired_field(VideoState *p_Vid, FrameStore *fs) {
  if (fs->is_used == 1 && fs->top_field != nullptr) {
    StorablePicture *t = fs->top_field;
    fs->bottom_field = alloc_storable_picture(p_Vid, BOTTOM_FIELD, t->size_x, 2 * t->size_y, t->size_x_cr,
                                              2 * t->size_y_cr);
    fs->bottom_field->chroma_format_idc = t->chroma_format_idc;
    fill_picture_grey(p_Vid, fs->bottom_field);
    dpb_combine_field(p_Vid, fs);
    write_out_picture(p_Vid, fs->frame);
  } else if (fs->is_used == 2 && fs->bottom_field != nullptr) {
    StorablePicture *b = fs->bottom_field;
    fs->top_field = alloc_storable_picture(p_Vid, TOP_FIELD, b->size_x, 2 * b->size_y, b->size_x_cr, 2 * b->size_y_cr);
    StorablePicture *t = fs->top_field;
    t->chroma_format_idc = b->chroma_format_idc;
    fill_picture_grey(p_Vid, t);
    // The new top field starts without the stream's cropping data, so it takes over that of the
    // real bottom field.
    t->frame_cropping_flag = b->frame_cropping_flag;
    t->frame_crop_left_offset = b->frame_crop_left_offset;
    t->frame_crop_right_offset = b->frame_crop_right_offset;
    t->frame_crop_top_offset = b->frame_crop_top_offset;
    t->frame_crop_bottom_offset = b->frame_crop_bottom_offset;
    t->frame_mbs_only_flag = b->frame_mbs_only_flag;
    dpb_combine_field(p_Vid, fs);
    write_out_picture(p_Vid, fs->frame);
  }
  // Marks both parities as present, so a later call does not complete and write the same store
  // again.
  fs->is_used = 3;
}

// Writes a field still waiting for its partner, then empties the store for the next one. The store
// itself stays allocated.
void flush_pending_field_output(VideoState *p_Vid) {
  FrameStore *fs = p_Vid->unpaired_field;
  if (fs == nullptr) return;
  // After a complete pair is_used is 3. output_unpaired_field then writes nothing, so a frame that
  // direct_output_picture has already written does not go out twice.
  if (fs->is_used & 3) output_unpaired_field(p_Vid, fs);
  // The filter's references to these pictures are dropped before the pictures are released, or
  // they would point to freed memory.
  forget_jvf_store(p_Vid, fs);
  release_storable_picture(fs->frame);
  release_storable_picture(fs->top_field);
  release_storable_picture(fs->bottom_field);
  fs->frame = fs->top_field = fs->bottom_field = nullptr;
  fs->is_used = 0;
}

void write_held_jvf_pictures(VideoState *p_Vid) {
  // The depth pictures kept in stores for the later views of their access unit.
  DecodedPictureBuffer *depth = p_Vid->p_Dpb_layer[LAYER_DEPTH];
  for (int i = 0; depth != nullptr && i < depth->interview_held_count; ++i) {
    FrameStore *fs = depth->interview_held[i];
    // Stores already written are skipped, since write_stored_frame_out sets is_output.
    if (fs->is_output) continue;
    forget_jvf_picture(p_Vid, fs->frame);
    write_stored_frame_out(p_Vid, fs);
  }
  // Iterates by reference so that each slot can be cleared. direct_output_picture looks for a null
  // slot when it has to hold the next picture.
  for (StorablePicture *&p : p_Vid->jvf_held) {
    if (p == nullptr) continue;
    forget_jvf_picture(p_Vid, p);
    write_out_picture(p_Vid, p);
    measure_output_picture(p_Vid, p, p->view_id);
    release_storable_picture(p);
    p = nullptr;
  }
}

// Takes over ownership of p, which goes straight to output without a buffer slot. A frame is
// written and released here or parked in jvf_held; a field waits in unpaired_field until its
// partner or a flush arrives.
void direct_output_picture(VideoState *p_Vid, StorablePicture *p) {
  init_unpaired_field_store(p_Vid);
  FrameStore *fs = p_Vid->unpaired_field;
  if (p->structure == FRAME) {
    // A field still waiting precedes this frame in output order, so it goes out first.
    flush_pending_field_output(p_Vid);
    // A depth picture that the joint view filter of its access unit still
    // needs waits for it: the filter runs on every view or on none.
    for (StorablePicture *waiting : p_Vid->jvf_pictures)
      if (waiting == p)
        for (StorablePicture *&held : p_Vid->jvf_held)
          if (held == nullptr) {
            held = p;
            return;
          }
    write_out_picture(p_Vid, p);
    measure_output_picture(p_Vid, p, p->view_id);
    forget_jvf_picture(p_Vid, p);
    release_storable_picture(p);
    return;
  }
  // A waiting field of the other parity that cannot pair with p is written alone.
  const StorablePicture *waiting = p->structure == TOP_FIELD ? fs->bottom_field : fs->top_field;
  if ((fs->is_used & 3) != 0 && waiting != nullptr && !fields_pair(waiting, p)) flush_pending_field_output(p_Vid);
  if (p->structure == TOP_FIELD) {
    // A second field of the same parity cannot complete the first one, so the waiting field is
    // written alone before its slot is reused.
    if (fs->is_used & 1) flush_pending_field_output(p_Vid);
    fs->top_field = p;
    fs->is_used |= 1;
  } else {
    if (fs->is_used & 2) flush_pending_field_output(p_Vid);
    fs->bottom_field = p;
    fs->is_used |= 2;
  }
  if (fs->is_used == 3) {
    dpb_combine_field(p_Vid, fs);
    // The combined frame needs the view number, because write_out_picture uses it to choose the
    // file and to fill the record.
    fs->frame->view_id = p->view_id;
    write_out_picture(p_Vid, fs->frame);
    measure_output_picture(p_Vid, fs->frame, p->view_id);
    flush_pending_field_output(p_Vid);  // frees frame and fields, empties the store
  }
}

void write_stored_frame_out(VideoState *p_Vid, FrameStore *fs) {
  // Pictures that bypassed the buffer come earlier in output order, so a field left over from them
  // is written before this store.
  flush_pending_field_output(p_Vid);
  if (fs->is_used < 3) {
    output_unpaired_field(p_Vid, fs);
  } else {
    if (fs->is_recovery_frame) p_Vid->recovery_point_found = 1;
    // In a stream flagged as non-conforming, complete frames are withheld until one marked as a
    // recovery frame arrives. recovery_point_found is not reset here, so later frames pass.
    if (p_Vid->non_conforming_stream == 0 || p_Vid->recovery_point_found) write_out_picture(p_Vid, fs->frame);
  }
  // Set even when the frame was withheld, so the store counts as handled.
  fs->is_output = 1;
}

// Filters the depth pictures of all views of an access unit together (the
// last view's picture has just been decoded), then re-pads the references.
// Camera positions and the focal factor are 0 as in the encoder, so both
// programs filter alike.
void JointViewFilterDecoded(VideoState *p_Vid, StorablePicture **depth_pictures) {
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  int views = sub != nullptr && sub->num_views_minus1 >= 0 ? sub->num_views_minus1 + 1 : 1;
  if (views > MAX_NUM_VIEWS) views = MAX_NUM_VIEWS;
  imgpel **planes[MAX_NUM_VIEWS] = {};
  bool complete = depth_pictures[0] != nullptr;
  for (int i = 0; i < views && complete; ++i) {
    const StorablePicture *p = depth_pictures[i];
    // The filter needs all views at the size of the first. One missing or differing picture ends
    // the loop and leaves all of them unfiltered.
    complete = p != nullptr && p->size_x == depth_pictures[0]->size_x && p->size_y == depth_pictures[0]->size_y;
    if (complete) planes[i] = p->imgY;
  }
  if (complete && views > 1 && p_Vid->jvf_threshold != 0) {
    static const double kNoPosition[MAX_NUM_VIEWS] = {};
    imgpel backward[256], forward[256];
    build_nonlinear_lut(backward, p_Vid->nonlinear_depth_count, p_Vid->nonlinear_depth_table, 0);
    build_nonlinear_lut(forward, p_Vid->nonlinear_depth_count, p_Vid->nonlinear_depth_table, 1);
    JointViewFilterParams jp;
    jp.num_views = views;
    jp.width = depth_pictures[0]->size_x;
    jp.height = depth_pictures[0]->size_y;
    jp.z_near = p_Vid->z_near;
    jp.z_far = p_Vid->z_far;
    jp.camera_position = kNoPosition;
    jp.focal_factor = 0.0;
    jp.backward_table = backward;
    jp.forward_table = forward;
    // The same plane array is passed as input and output, so the decoded pictures are filtered in
    // place.
    joint_view_filter_core(planes, planes, jp, static_cast<double>(p_Vid->jvf_threshold));
  }
  for (int i = 0; i < MAX_NUM_VIEWS; ++i) {
    StorablePicture *p = depth_pictures[i];
    // Runs whether or not the filter did, because pictures used for prediction, in time or between
    // views, need borders that match their final samples.
    if (p != nullptr && (p->used_for_reference || p->inter_view_flag)) pad_picture(p_Vid, p);
  }
}

// Output frame number and, with a reference file, PSNR of a complete frame;
// runs once per frame, whether it is stored or written straight to output.
void measure_output_picture(VideoState *p_Vid, StorablePicture *fr, int view_id) {
  // The frame number is computed before the early return, so it is available without a reference
  // file too.
  compute_output_frame_number(p_Vid, fr);
  const int layer = fr->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  int voidx = get_view_order_index(p_Vid, view_id);
  if (voidx < 0) voidx = 0;
  if (p_Vid->p_ref[layer][voidx] == -1 || p_Vid->p_Inp->silent) return;
  imgpel **const planes[3] = {fr->imgY, fr->imgUV ? fr->imgUV[0] : nullptr, fr->imgUV ? fr->imgUV[1] : nullptr};
  find_snr_planes(p_Vid, layer, voidx, planes, fr->chroma_format_idc == 0, 0, &p_Vid->p_ref[layer][voidx]);
}

void install_picture_sink(VideoState *p_Vid) {
  // The initialisers are matched by position, so their order must follow that of the PictureSink
  // members.
  p_Vid->picture_sink = PictureSink{write_stored_frame_out, direct_output_picture, write_held_jvf_pictures,
                                    measure_output_picture, conceal_poc_gaps, drop_oldest_poc,
                                    conceal_into_output_store, output_concealed_frame};
}

// ---- Decoded-picture output list -------------------------------------------

OutputFrame *get_free_output_frame(OutputFrame **list, int field_mode) {
  OutputFrame *last = nullptr;
  for (OutputFrame *f = *list; f != nullptr; f = f->next) {
    // Whole-frame callers need an unused record in state 0. Field mode accepts any record except
    // one in state 3, so a partly filled one can be found again.
    if (field_mode ? f->state != 3 : f->state == 0) return f;
    last = f;
  }
  OutputFrame *f = calloc_or_exit<OutputFrame>(1, "get_free_output_frame: frame");
  if (last == nullptr) *list = f;
  else last->next = f;
  return f;
}

// Moves the free records at the head behind those in use: states 0, 0, 1, 1 become 1, 1, 0, 0. The
// search for a free record starts at the head, so new pictures would otherwise land ahead of older
// ones.
void compact_output_frame_list(VideoState *p_Vid) {
  OutputFrame *head = p_Vid->p_out_frame;
  if (head == nullptr || head->state != 0) return;
  OutputFrame *last_free = head;
  while (last_free->next != nullptr && last_free->next->state == 0) last_free = last_free->next;
  OutputFrame *used = last_free->next;
  if (used == nullptr) return;  // nothing in use: order does not matter
  OutputFrame *tail = used;
  while (tail->next != nullptr) tail = tail->next;
  // Joining the tail to the old head closes a ring for a moment; the next statement opens it after
  // the last free record.
  tail->next = head;
  last_free->next = nullptr;
  p_Vid->p_out_frame = used;
  // The per-layer list heads may point to the same record and have to move along, or they would
  // miss the records now in front.
  for (int i = 0; i < 2; ++i)
    if (p_Vid->out_frame_list[i] == head) p_Vid->out_frame_list[i] = used;
}

// Hands records back by setting their state to 0; the pixel buffers stay for reuse. Without
// release_all only the first record in use is released. With it the run after that one follows, up
// to the first free record: 0, 1, 1, 0, 1 becomes 0, 0, 0, 0, 1.
void write_output_frames(OutputFrame *list, int release_all) {
  OutputFrame *f = list;
  while (f != nullptr && f->state != 1 && f->state != 3) f = f->next;
  if (f == nullptr) return;
  f->state = 0;
  if (!release_all) return;
  for (f = f->next; f != nullptr && (f->state == 1 || f->state == 3); f = f->next) f->state = 0;
}

void free_output_frame_list(OutputFrame *list) {
  while (list != nullptr) {
    OutputFrame *next = list->next;
    // Frees all three planes, since pU and pV point into this block.
    std::free(list->pY);
    std::free(list);
    list = next;
  }
}

}  // namespace quill::play
