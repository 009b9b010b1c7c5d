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
  auto cx = [&](int x) { return std::clamp(x, g.x0(), g.x1()); };
  auto cy = [&](int y) { return std::clamp(y, g.y0(), g.y1()); };

  // Horizontal half samples and the unscaled intermediate.
  for (int y = g.y0(); y <= g.y1(); ++y) {
    const imgpel *r = I[y];
    imgpel *out = P[0][2][y];
    int *t = T[y];
    for (int x = g.x0(); x <= g.x1(); ++x) {
      const int s = luma_six_tap(r[cx(x - 2)], r[cx(x - 1)], r[x], r[cx(x + 1)], r[cx(x + 2)], r[cx(x + 3)]);
      t[x] = s;
      out[x] = (imgpel)half_sample(s, maxv);
    }
  }
  // Vertical half samples from I and the centre samples from the intermediate.
  for (int y = g.y0(); y <= g.y1(); ++y) {
    const imgpel *a = I[cy(y - 2)], *b = I[cy(y - 1)], *c = I[y], *d = I[cy(y + 1)], *e = I[cy(y + 2)],
                 *f = I[cy(y + 3)];
    const int *ta = T[cy(y - 2)], *tb = T[cy(y - 1)], *tc = T[y], *td = T[cy(y + 1)], *te = T[cy(y + 2)],
              *tf = T[cy(y + 3)];
    imgpel *v = P[2][0][y], *j = P[2][2][y];
    for (int x = g.x0(); x <= g.x1(); ++x) {
      v[x] = (imgpel)half_sample(luma_six_tap(a[x], b[x], c[x], d[x], e[x], f[x]), maxv);
      j[x] = (imgpel)centre_sample(luma_six_tap(ta[x], tb[x], tc[x], td[x], te[x], tf[x]), maxv);
    }
  }
  // Quarter samples: averages of the two nearest integer or half samples.
  for (int y = g.y0(); y <= g.y1(); ++y) {
    const int yn = std::min(y + 1, g.y1());
    const imgpel *G = I[y], *b = P[0][2][y], *h = P[2][0][y], *j = P[2][2][y];
    const imgpel *Gd = I[yn], *bd = P[0][2][yn];
    for (int x = g.x0(); x <= g.x1(); ++x) {
      const int xn = std::min(x + 1, g.x1());
      P[0][1][y][x] = (imgpel)quarter_sample(G[x], b[x]);
      P[1][0][y][x] = (imgpel)quarter_sample(G[x], h[x]);
      P[1][1][y][x] = (imgpel)quarter_sample(b[x], h[x]);
      P[1][2][y][x] = (imgpel)quarter_sample(b[x], j[x]);
      P[2][1][y][x] = (imgpel)quarter_sample(h[x], j[x]);
      P[0][3][y][x] = (imgpel)quarter_sample(b[x], G[xn]);
      P[1][3][y][x] = (imgpel)quarter_sample(b[x], h[xn]);
      P[2][3][y][x] = (imgpel)quarter_sample(j[x], h[xn]);
      P[3][0][y][x] = (imgpel)quarter_sample(h[x], Gd[x]);
      P[3][1][y][x] = (imgpel)quarter_sample(h[x], bd[x]);
      P[3][2][y][x] = (imgpel)quarter_sample(j[x], bd[x]);
      P[3][3][y][x] = (imgpel)quarter_sample(bd[x], h[xn]);
    }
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
