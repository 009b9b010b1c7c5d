// Sub-sample plane builders. Every pass runs over the whole padded extent with
// tap positions clamped to it; since the margins replicate the picture edge,
// each plane sample, margins included, is the H.264 interpolation of the
// edge-extended picture at that phase.
#include "subpel_planes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "global.h"
#include "storable_picture.h"
#include "subpel_filter.h"
#include "subpel_kernels.h"

namespace quill::pack {

namespace {

// Geometry of one padded plane set: picture size and margins.
struct PlaneGeometry {
  int w, h, pad_y, pad_x;
  int x0() const { return -pad_x; }
  int x1() const { return w + pad_x - 1; }
  int y0() const { return -pad_y; }
  int y1() const { return h + pad_y - 1; }
};

// The colour plane that is current, and so its maximum sample value.
int current_colour_plane(const StorablePicture *p) {
  for (int k = 1; k < 3; ++k)
    if (p->current_plane != nullptr && p->current_plane == p->colour_planes[k]) return k;
  return 0;
}

PlaneGeometry geometry_of(const StorablePicture *p, int colour_plane) {
  if (colour_plane == 0) return {p->plane_width, p->plane_height, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X};
  return {p->plane_width_cr, p->plane_height_cr, p->pad_y_cr, p->pad_x_cr};
}

// The 32-bit intermediate plane: the layer's own when it fits the geometry,
// else a scratch plane of this call.
struct Intermediate {
  std::vector<int> own;
  std::vector<int *> rows_own;
  int **rows = nullptr;
  Intermediate(VideoState *p_Vid, const PlaneGeometry &g) {
    if (p_Vid && p_Vid->sub_sample_work && g.pad_y == IMG_PAD_SIZE_Y && g.pad_x == IMG_PAD_SIZE_X &&
        g.w <= p_Vid->width && g.h <= p_Vid->height) {
      rows = p_Vid->sub_sample_work;
      return;
    }
    const int pw = g.w + 2 * g.pad_x, ph = g.h + 2 * g.pad_y;
    own.assign((size_t)pw * (size_t)ph, 0);
    rows_own.resize((size_t)ph);
    for (int r = 0; r < ph; ++r) rows_own[(size_t)r] = own.data() + (size_t)r * (size_t)pw + g.pad_x;
    rows = rows_own.data() + g.pad_y;
  }
};

}  // namespace

void fill_plane_margins(imgpel **plane, int w, int h, int pad_y, int pad_x) {
  const int pw = w + 2 * pad_x;
  for (int y = 0; y < h; ++y) {
    imgpel *row = plane[y];
    std::memset(row - pad_x, row[0], (size_t)pad_x);
    std::memset(row + w, row[w - 1], (size_t)pad_x);
  }
  for (int y = -pad_y; y < 0; ++y) std::memcpy(plane[y] - pad_x, plane[0] - pad_x, (size_t)pw);
  for (int y = h; y < h + pad_y; ++y) std::memcpy(plane[y] - pad_x, plane[h - 1] - pad_x, (size_t)pw);
}

void make_luma_quarter_pel_planes(VideoState *p_Vid, StorablePicture *p) {
  const int cp = current_colour_plane(p);
  const PlaneGeometry g = geometry_of(p, cp);
  imgpel ****P = p->current_phase_planes;
  if (P == nullptr || g.w <= 0 || g.h <= 0) return;
  int maxv = p_Vid ? p_Vid->max_imgpel_value_comp[cp] : 0;
  if (maxv <= 0) maxv = 255;

  imgpel **I = P[0][0];
  fill_plane_margins(I, g.w, g.h, g.pad_y, g.pad_x);

  Intermediate inter(p_Vid, g);
  int **T = inter.rows;
  const SubpelKernels k = p_Vid ? p_Vid->subpel_kernels : plain_subpel_kernels();
  const int n = g.x1() - g.x0() + 1;
  auto cx = [&](int x) { return std::clamp(x, g.x0(), g.x1()); };
  auto cy = [&](int y) { return std::clamp(y, g.y0(), g.y1()); };

  // Horizontal half samples and the unscaled intermediate: the kernel takes
  // the columns whose taps lie inside the extent, the clamped taps the rest.
  for (int y = g.y0(); y <= g.y1(); ++y) {
    const imgpel *r = I[y];
    imgpel *out = P[0][2][y];
    int *t = T[y];
    auto edge = [&](int x) {
      const int s = luma_six_tap(r[cx(x - 2)], r[cx(x - 1)], r[x], r[cx(x + 1)], r[cx(x + 2)], r[cx(x + 3)]);
      t[x] = s;
      out[x] = (imgpel)half_sample(s, maxv);
    };
    const int lo = std::min(g.x0() + 2, g.x1() + 1), hi = std::max(lo - 1, g.x1() - 3);
    for (int x = g.x0(); x < lo; ++x) edge(x);
    k.six_tap_row(r + lo, hi - lo + 1, maxv, t + lo, out + lo);
    for (int x = hi + 1; x <= g.x1(); ++x) edge(x);
  }
  // Vertical half samples from I and the centre samples from the intermediate.
  for (int y = g.y0(); y <= g.y1(); ++y) {
    const imgpel *const rows[6] = {I[cy(y - 2)] + g.x0(), I[cy(y - 1)] + g.x0(), I[y] + g.x0(),
                                   I[cy(y + 1)] + g.x0(), I[cy(y + 2)] + g.x0(), I[cy(y + 3)] + g.x0()};
    const int *const sums[6] = {T[cy(y - 2)] + g.x0(), T[cy(y - 1)] + g.x0(), T[y] + g.x0(),
                                T[cy(y + 1)] + g.x0(), T[cy(y + 2)] + g.x0(), T[cy(y + 3)] + g.x0()};
    k.six_tap_down(rows, n, maxv, P[2][0][y] + g.x0());
    k.six_tap_centre(sums, n, maxv, P[2][2][y] + g.x0());
  }
  // Quarter samples: averages of the two nearest integer or half samples;
  // the right-hand neighbour of the last column is that column itself, and
  // the lower neighbour of the last row that row.
  for (int y = g.y0(); y <= g.y1(); ++y) {
    const int yn = std::min(y + 1, g.y1());
    const int x0 = g.x0(), x1 = g.x1();
    const imgpel *G = I[y] + x0, *b = P[0][2][y] + x0, *h = P[2][0][y] + x0, *j = P[2][2][y] + x0;
    const imgpel *Gd = I[yn] + x0, *bd = P[0][2][yn] + x0;
    auto row = [&](int fy, int fx) { return P[fy][fx][y] + x0; };
    k.average_row(G, b, n, row(0, 1));
    k.average_row(G, h, n, row(1, 0));
    k.average_row(b, h, n, row(1, 1));
    k.average_row(b, j, n, row(1, 2));
    k.average_row(h, j, n, row(2, 1));
    k.average_row(h, Gd, n, row(3, 0));
    k.average_row(h, bd, n, row(3, 1));
    k.average_row(j, bd, n, row(3, 2));
    // Right-hand neighbours: all but the last column, which pairs with itself.
    k.average_row(b, G + 1, n - 1, row(0, 3));
    k.average_row(b, h + 1, n - 1, row(1, 3));
    k.average_row(j, h + 1, n - 1, row(2, 3));
    k.average_row(bd, h + 1, n - 1, row(3, 3));
    const int last = x1 - x0;
    row(0, 3)[last] = (imgpel)quarter_sample(b[last], G[last]);
    row(1, 3)[last] = (imgpel)quarter_sample(b[last], h[last]);
    row(2, 3)[last] = (imgpel)quarter_sample(j[last], h[last]);
    row(3, 3)[last] = (imgpel)quarter_sample(bd[last], h[last]);
  }
}

void make_chroma_eighth_pel_planes(VideoState *, StorablePicture *p) {
  if (p->chroma_phase_planes == nullptr || p->chroma_grid_ny <= 0 || p->chroma_grid_nx <= 0) return;
  const int ny = p->chroma_grid_ny, nx = p->chroma_grid_nx;
  const int step_y = 8 / ny, step_x = 8 / nx;  // eighths per phase index
  const int wc = p->plane_width_cr, hc = p->plane_height_cr, py = p->pad_y_cr, px = p->pad_x_cr;
  if (wc <= 0 || hc <= 0) return;
  std::vector<int> col0((size_t)(wc + 2 * px)), col1((size_t)(wc + 2 * px));
  for (int x = -px; x < wc + px; ++x) {
    col0[(size_t)(x + px)] = std::clamp(x, 0, wc - 1);
    col1[(size_t)(x + px)] = std::clamp(x + 1, 0, wc - 1);
  }
  for (int c = 0; c < 2; ++c) {
    imgpel **S = p->chroma_phase_planes[c][0][0];
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < nx; ++k) {
        if (j == 0 && k == 0) continue;
        const int f = j * step_y, gx = k * step_x;
        imgpel **D = p->chroma_phase_planes[c][j][k];
        for (int y = -py; y < hc + py; ++y) {
          const imgpel *r0 = S[std::clamp(y, 0, hc - 1)], *r1 = S[std::clamp(y + 1, 0, hc - 1)];
          imgpel *out = D[y];
          for (int x = -px; x < wc + px; ++x) {
            const int a = col0[(size_t)(x + px)], b = col1[(size_t)(x + px)];
            out[x] = (imgpel)chroma_bilinear(r0[a], r0[b], r1[a], r1[b], gx, f, 8, 8);
          }
        }
      }
    fill_plane_margins(S, wc, hc, py, px);
  }
}

void make_subpel_planes(VideoState *p_Vid, StorablePicture *p) {
  if (p->subpel_ready) return;
  p->subpel_ready = 1;
  p->current_plane = p->luma_plane;
  p->current_phase_planes = p->luma_phase_planes;
  p->colour_phase_planes[0] = p->luma_phase_planes;
  make_luma_quarter_pel_planes(p_Vid, p);

  const InputConfig *p_Inp = p_Vid ? p_Vid->p_Inp : nullptr;
  if (p_Vid == nullptr || p_Vid->yuv_format == YUV400 || p_Inp == nullptr || !p_Inp->ChromaMCBuffer) return;
  if (p_Vid->P444_joined) {
    for (int k = 1; k < 3; ++k) {
      p->current_plane = p->colour_planes[k];
      p->current_phase_planes = p->colour_phase_planes[k];
      make_luma_quarter_pel_planes(p_Vid, p);
    }
    p->current_plane = p->luma_plane;
    p->current_phase_planes = p->luma_phase_planes;
  } else {
    make_chroma_eighth_pel_planes(p_Vid, p);
  }
}

void make_subpel_planes_for_plane(VideoState *p_Vid, int plane, StorablePicture *p) {
  if (plane == 0) {
    if (p->subpel_ready) return;
    p->subpel_ready = 1;
  }
  p->current_plane = p->colour_planes[plane];
  p->current_phase_planes = p->colour_phase_planes[plane];
  make_luma_quarter_pel_planes(p_Vid, p);
}

}  // namespace quill::pack
