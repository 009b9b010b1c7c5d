// Picture resampling: 16-phase separable filter (6-tap for texture, 2-tap for
// depth) with precomputed position tables, and an exact 2x bilinear path.
#include "resample.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "error_exit.h"
#include "memalloc.h"

namespace quill {

namespace {

// 6-tap interpolation filter, 16 phases; taps apply to positions p-2 .. p+3.
constexpr int kInterpolationTaps[16][6] = {
    {0, 0, 32, 0, 0, 0},     {0, -2, 32, 2, 0, 0},    {1, -3, 31, 4, -1, 0},
    {1, -4, 30, 6, -1, 0},   {1, -4, 28, 9, -2, 0},   {1, -4, 27, 11, -3, 0},
    {1, -5, 25, 14, -3, 0},  {1, -5, 22, 17, -4, 1},  {1, -5, 20, 20, -5, 1},
    {1, -4, 17, 22, -5, 1},  {0, -3, 14, 25, -5, 1},  {0, -3, 11, 27, -4, 1},
    {0, -2, 9, 28, -4, 1},   {0, -1, 6, 30, -4, 1},   {0, -1, 4, 31, -3, 1},
    {0, 0, 2, 32, -2, 0},
};

// Bilinear filter in the same form: phase k is 0, 0, 32 - 2k, 2k, 0, 0.
constexpr auto make_bilinear_taps() {
  struct Table { int t[16][6]; } tab{};
  for (int k = 0; k < 16; ++k) {
    tab.t[k][2] = 32 - 2 * k;
    tab.t[k][3] = 2 * k;
  }
  return tab;
}
constexpr auto kBilinearTaps = make_bilinear_taps();

void *alloc_or_exit(size_t count, size_t size, const char *what) {
  void *p = std::calloc(count ? count : 1, size);
  if (!p) alloc_failure_exit(what);
  return p;
}

// One dimension of a position table. w = larger size, in/out = input and
// output size of this dimension, e/g = output/input chroma phase, chroma
// selects the chroma fixed-point constants.
void build_positions(int *pos, int in, int out, int w, int e, int g, bool downsample, bool chroma) {
  // Positions are in sixteenths of an input sample. Halving 16 luma samples to 8 with zero phases
  // gives (256 * j + 68) / 8, so 8, 40, 72: midway between input samples 0 and 1, then 2 and 3,
  // and so on. The LL factors keep the products in 64 bits.
  if (downsample) {
    for (int j = 0; j < out; ++j)
      pos[j] = (int)((16LL * j * w + (4LL * e + 8) * w - (4LL * g + 8) * out + out / 2) / out);
    return;
  }
  if (in == w) {
    for (int j = 0; j < out; ++j) pos[j] = 16 * j + 4 * e - 4 * g;
    return;
  }
  const int S = chroma ? 14 : 15;
  const int A = chroma ? 2 : 1;
  // Here in is smaller than w, so the ratio r stays below one; it has 15 fraction bits for luma
  // and 14 for chroma, and r2 brings both to sixteenths with 12 fraction bits. For 8 to 16 luma
  // samples with zero phases, r is 16384, r2 is 32768 and m is -14336, which gives p = -4 and t =
  // 2048.
  const uint16_t r = (uint16_t)((((int64_t)in << S) + w / 2) / w);
  const uint16_t r2 = (uint16_t)(r << A);
  int m = ((int)r << (A - 1)) - 30720 - g * (1 << 14);
  if (chroma) m += e * (int)r;
  int p = m >> 12;
  uint16_t t = (uint16_t)(m - (m >> 12) * 4096);
  for (int j = 0; j < out; ++j) {
    pos[j] = p;
    // t carries the fraction from one position to the next so that it is not lost at each step.
    // With the numbers above acc is 34816, so p moves by 8 and t stays 2048, giving -4, 4, 12 and
    // so on.
    const int acc = (int)r2 + t;
    p += acc >> 12;
    t = (uint16_t)(acc & 4095);
  }
}

[[noreturn]] void invalid_component() {
  std::printf("invalid imgpel component\n");
  fatal_exit(1, FatalExitKind::flush);
}

struct PlaneGeometry {
  int in_w, in_h, out_w, out_h, pitch;
};

// Subsampling of plane c per direction (log2).
int shift_x(const ResizeParams *rp, int c) { return c == 0 ? 0 : rp->chroma_shift_x; }
int shift_y(const ResizeParams *rp, int c) { return c == 0 ? 0 : rp->chroma_shift_y; }

// The pitch comes from the larger of the two widths, so input and output can use the same plane
// buffer in turn.
PlaneGeometry plane_geometry(const ResizeParams *rp, int c) {
  if (c < 0 || c > 2) invalid_component();
  const int sx = shift_x(rp, c), sy = shift_y(rp, c);
  return {rp->input_width >> sx, rp->input_height >> sy, rp->output_width >> sx,
          rp->output_height >> sy, rp->max_width >> sx};
}

// Works in place: reads the input plane from img_buffer[c], filters it as int in resize_buffer,
// and writes the result over the input. The caller must have loaded img_buffer[c] first, as
// resize_picture does.
void resample_plane(ResizeParams *rp, int c, int bilinear) {
  const PlaneGeometry g = plane_geometry(rp, c);
  const int(*taps)[6] = bilinear ? kBilinearTaps.t : kInterpolationTaps;
  // Tables are picked by shift, not by plane: 0 for full size, 1 for half. With chroma_format_idc
  // 2, chroma takes table 1 horizontally and table 0 vertically.
  const int *px = rp->position_x[shift_x(rp, c)];
  const int *py = rp->position_y[shift_y(rp, c)];
  const int wp = rp->work_pitch;
  int *buf = rp->resize_buffer;
  int *tmp = rp->resize_buffer_tmp;
  const imgpel *img = rp->img_buffer[c];

  for (int y = 0; y < g.in_h; ++y)
    for (int x = 0; x < g.in_w; ++x) buf[y * wp + x] = img[y * g.pitch + x];

  // Horizontal pass: results stay at 32-fold scale.
  for (int y = 0; y < g.in_h; ++y) {
    int *row = buf + y * wp;
    for (int j = 0; j < g.out_w; ++j) {
      const int q = px[j];
      const int *t = taps[q & 15];
      // The upper bits of q are the sample and the low four the phase. q = -4 gives sample -1 and
      // phase 12, so the taps cover -3 to 2; clamping repeats the edge sample for the ones outside
      // the row.
      const int base = (q >> 4) - 2;
      int sum = 0;
      for (int k = 0; k < 6; ++k) sum += t[k] * row[std::clamp(base + k, 0, g.in_w - 1)];
      // Results go to tmp because later outputs still read the original row.
      tmp[j] = sum;
    }
    std::copy(tmp, tmp + g.out_w, row);
  }
  // Vertical pass, then back to sample scale (32 x 32 = 1024).
  for (int x = 0; x < g.out_w; ++x) {
    for (int i = 0; i < g.out_h; ++i) {
      const int q = py[i];
      const int *t = taps[q & 15];
      const int base = (q >> 4) - 2;
      int sum = 0;
      for (int k = 0; k < 6; ++k) sum += t[k] * buf[std::clamp(base + k, 0, g.in_h - 1) * wp + x];
      // Each filter row sums to 32, so a flat area of 100 arrives as 102400 and returns as 100.
      // Adding 512 rounds; negative overshoot is left to the clip below.
      tmp[i] = (sum + 512) / 1024;
    }
    for (int i = 0; i < g.out_h; ++i) buf[i * wp + x] = tmp[i];
  }

  imgpel *dst = rp->img_buffer[c];
  for (int y = 0; y < g.out_h; ++y)
    for (int x = 0; x < g.out_w; ++x)
      dst[y * g.pitch + x] = (imgpel)std::clamp(buf[y * wp + x], rp->clip_min, rp->clip_max);
}

// Exact 2x bilinear doubling of an a x b plane.
void double_plane(imgpel **in, imgpel **out, int a, int b) {
  // Source samples land on even positions and averages on odd ones; the last column and row are
  // repeated. Input rows 10 20 and 30 40 give 10 15 20 20 and 20 25 30 30 as the first pair of
  // output rows.
  for (int j = 0; j < b; ++j) {
    const imgpel *r0 = in[j];
    imgpel *o0 = out[2 * j];
    if (j < b - 1) {
      const imgpel *r1 = in[j + 1];
      imgpel *o1 = out[2 * j + 1];
      for (int k = 0; k < a - 1; ++k) {
        o0[2 * k] = r0[k];
        o0[2 * k + 1] = (imgpel)((r0[k] + r0[k + 1] + 1) >> 1);
        o1[2 * k] = (imgpel)((r0[k] + r1[k] + 1) >> 1);
        o1[2 * k + 1] = (imgpel)((r0[k] + r0[k + 1] + r1[k] + r1[k + 1] + 2) >> 2);
      }
      const int k = a - 1;
      o0[2 * k] = o0[2 * k + 1] = r0[k];
      o1[2 * k] = o1[2 * k + 1] = (imgpel)((r0[k] + r1[k] + 1) >> 1);
    } else {
      for (int k = 0; k < a - 1; ++k) {
        o0[2 * k] = r0[k];
        o0[2 * k + 1] = (imgpel)((r0[k] + r0[k + 1] + 1) >> 1);
      }
      o0[2 * (a - 1)] = o0[2 * (a - 1) + 1] = r0[a - 1];
      std::copy(o0, o0 + 2 * a, out[2 * j + 1]);
    }
  }
}

}  // namespace

ResizeParams *alloc_resize_params() {
  return (ResizeParams *)alloc_or_exit(1, sizeof(ResizeParams), "alloc_resize_params: ResizeParams");
}

// Expects a struct fresh from alloc_resize_params, since the buffer pointers are overwritten
// without being freed. resize_picture depends on the sizes, shifts and tables set here.
int64_t initSampleResize(ResizeParams *rp, int a, int b, int c, int d, int chroma_format_idc) {
  if ((a >= c && b < d) || (a < c && b > d)) {
    error_exitf(500, "initSampleResize: resampling %dx%d to %dx%d scales one direction up and the other down",
             a, b, c, d);
  }
  rp->downsample = (a >= c && b >= d) ? 1 : 0;
  rp->input_width = a;
  rp->input_height = b;
  rp->output_width = c;
  rp->output_height = d;
  rp->max_width = std::max(a, c);
  rp->max_height = std::max(b, d);
  rp->phase_x_in = rp->phase_x_out = -1;
  rp->phase_y_in = rp->phase_y_out = 0;
  rp->chroma_format_idc = chroma_format_idc;
  // Format 3 keeps chroma at full size, 2 halves the width only, and 0 and 1 halve both
  // directions.
  rp->chroma_shift_x = chroma_format_idc == 3 ? 0 : 1;
  rp->chroma_shift_y = chroma_format_idc >= 2 ? 0 : 1;
  const int sx = rp->chroma_shift_x, sy = rp->chroma_shift_y;
  rp->input_pitch[0] = a;
  rp->input_pitch[1] = rp->input_pitch[2] = a >> sx;
  rp->output_pitch[0] = c;
  rp->output_pitch[1] = rp->output_pitch[2] = c >> sx;
  rp->clip_min = 0;
  rp->clip_max = 255;
  rp->work_pitch = rp->max_width;

  const size_t area = (size_t)rp->max_width * (size_t)rp->max_height;
  const size_t area_cr = (size_t)(rp->max_width >> sx) * (size_t)(rp->max_height >> sy);
  // The line buffer also carries a column of the vertical pass, so it holds
  // the larger of the two dimensions.
  const size_t line = (size_t)std::max(rp->max_width, rp->max_height);
  rp->resize_buffer = (int *)alloc_or_exit(area, sizeof(int), "initSampleResize: pDownsampingParas->resize_buffer");
  rp->resize_buffer_tmp =
      (int *)alloc_or_exit(line, sizeof(int), "initSampleResize: pDownsampingParas->resize_buffer_tmp");
  rp->img_buffer[0] = (imgpel *)alloc_or_exit(area, 1, "initSampleResize: pDownsampingParas->img_buffer[0]");
  rp->img_buffer[1] = (imgpel *)alloc_or_exit(area_cr, 1, "init_downsampling: pDownsampingParas->img_buffer[1]");
  rp->img_buffer[2] = (imgpel *)alloc_or_exit(area_cr, 1, "init_downsampling: pDownsampingParas->img_buffer[2]");
  int64_t bytes = (int64_t)(area * sizeof(int) + line * sizeof(int) + area + 2 * area_cr);

  // Table 0 serves full-size planes and table 1 halved ones; both are built whatever the format.
  // Phases apply to table 1 only.
  for (int ch = 0; ch < 2; ++ch) {
    const int sh = ch;
    const int out_w = c >> sh, out_h = d >> sh;
    rp->position_x[ch] = (int *)alloc_or_exit((size_t)out_w, sizeof(int), "initSampleResize: position_x");
    rp->position_y[ch] = (int *)alloc_or_exit((size_t)out_h, sizeof(int), "initSampleResize: position_y");
    bytes += (int64_t)(out_w + out_h) * (int64_t)sizeof(int);
    const int ex = ch ? rp->phase_x_out : 0, gx = ch ? rp->phase_x_in : 0;
    const int ey = ch ? rp->phase_y_out : 0, gy = ch ? rp->phase_y_in : 0;
    build_positions(rp->position_x[ch], a >> sh, out_w, rp->max_width >> sh, ex, gx, rp->downsample, ch);
    build_positions(rp->position_y[ch], b >> sh, out_h, rp->max_height >> sh, ey, gy, rp->downsample, ch);
  }
  return bytes;
}

// Frees the struct as well as its buffers. Storage from alloc_resize_params starts zeroed, so
// buffers not yet set are null and free ignores them.
void free_sample_resize(ResizeParams *rp) {
  if (!rp) return;
  std::free(rp->resize_buffer);
  std::free(rp->resize_buffer_tmp);
  for (imgpel *p : rp->img_buffer) std::free(p);
  for (int ch = 0; ch < 2; ++ch) {
    std::free(rp->position_x[ch]);
    std::free(rp->position_y[ch]);
  }
  std::free(rp);
}

void resize_picture(ResizeParams *rp, imgpel **in0, imgpel **in1, imgpel **in2,
                    imgpel **out0, imgpel **out1, imgpel **out2, int component, int bilinear) {
  imgpel **in[3] = {in0, in1, in2};
  imgpel **out[3] = {out0, out1, out2};
  const bool first = component == -1;
  const int c_begin = first ? 0 : component;
  const int c_end = first ? 2 : component;
  if (!first && (component < 0 || component > 2)) invalid_component();

  // An exact bilinear doubling needs neither position tables nor work buffers, so rp is only read
  // on this path.
  if (bilinear && rp->output_width == 2 * rp->input_width && rp->output_height == 2 * rp->input_height) {
    for (int c = c_begin; c <= c_end; ++c) {
      if (!in[c] || !out[c]) continue;
      double_plane(in[c], out[c], rp->input_width >> shift_x(rp, c), rp->input_height >> shift_y(rp, c));
    }
    return;
  }
  for (int c = c_begin; c <= c_end; ++c) {
    if (!in[c] || !out[c]) continue;
    const PlaneGeometry g = plane_geometry(rp, c);
    // Copies the rows into the packed plane buffer that resample_plane filters in place. rp is
    // written here, so two calls must not share it at the same time.
    for (int y = 0; y < g.in_h; ++y) std::copy(in[c][y], in[c][y] + g.in_w, rp->img_buffer[c] + y * g.pitch);
    resample_plane(rp, c, bilinear);
    for (int y = 0; y < g.out_h; ++y)
      std::copy(rp->img_buffer[c] + y * g.pitch, rp->img_buffer[c] + y * g.pitch + g.out_w, out[c][y]);
  }
}

}  // namespace quill
