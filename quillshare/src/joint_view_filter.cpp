// Joint view filter core for depth pictures, shared by encoder and decoder.
#include "joint_view_filter.h"

#include <cmath>
#include <cstring>

#include "memalloc.h"
#include "nonlinear_depth.h"

namespace quill {

int jvf_round(double x) { return (int)(x >= 0 ? std::floor(x + 0.5) : -std::floor(-x + 0.5)); }

namespace {

// Working arrays of N x H x W entries, freed on scope exit.
struct JvfWork {
  double ***dist = nullptr, ***projected = nullptr, ***merged = nullptr;
  int ***hits = nullptr;
  JvfWork(int n, int h, int w) {
    get_mem3Ddouble(&dist, n, h, w);
    get_mem3Ddouble(&projected, n, h, w);
    get_mem3Ddouble(&merged, n, h, w);
    get_mem3Dint(&hits, n, h, w);
  }
  ~JvfWork() {
    free_mem3Ddouble(dist);
    free_mem3Ddouble(projected);
    free_mem3Ddouble(merged);
    free_mem3Dint(hits);
  }
  JvfWork(const JvfWork &) = delete;
  JvfWork &operator=(const JvfWork &) = delete;
};

// Projects the distances of one view along its rows. A target position is
// written at most once per row scan (positions only move on), and the nearer
// distance wins.
void project_view(double **z, double **proj, int **hits, int width, int height, double shift, bool right_to_left) {
  auto target = [&](int y, int x) { return x + jvf_round((float)(shift / z[y][x])); };
  auto place = [&](int y, int x, int t) {
    if (z[y][x] < proj[y][t] || std::fabs(proj[y][t]) <= 0.00001) {
      proj[y][t] = z[y][x];
      hits[y][t] += 1;
    }
  };
  if (!right_to_left) {
    for (int y = 0; y < height; ++y)
      for (int x = 0, last = 0; x < width; ++x) {
        const int t = target(y, x);
        if (t >= 0 && t < width && t > last) {
          last = t;
          place(y, x, t);
        }
      }
  } else {
    for (int y = height - 1; y >= 0; --y)
      for (int x = width - 1, last = width - 1; x >= 0; --x) {
        const int t = target(y, x);
        if (t >= 0 && t < width && t < last) {
          last = t;
          place(y, x, t);
        }
      }
  }
}

}  // namespace

int joint_view_filter_core(imgpel **const *input, imgpel **const *output, const JointViewFilterParams &p,
                           double threshold) {
  if (threshold <= 0.00001) return 1;
  const int N = p.num_views, W = p.width, H = p.height;
  if (N <= 0 || W <= 0 || H <= 0) return 1;
  // Distances need a real depth range in every view; without one the filter
  // would compute with infinities and NaNs, so the planes are left as they are.
  for (int v = 0; v < N; ++v) {
    const double zn = std::fabs(p.z_near[v]), zf = std::fabs(p.z_far[v]);
    if (!(zn > 0.0) || !(zf > 0.0) || zn == zf || !std::isfinite(zn) || !std::isfinite(zf)) return 1;
  }
  JvfWork work(N, H, W);

  // Sample to distance, one 256-entry table per view.
  for (int v = 0; v < N; ++v) {
    const double zn = std::fabs(p.z_near[v]), zf = std::fabs(p.z_far[v]);
    double table[256];
    for (int d = 0; d < 256; ++d)
      table[d] = 1.0 / (1.0 / zf + (p.backward_table[d] / 255.0) * (1.0 / zn - 1.0 / zf));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) work.dist[v][y][x] = table[input[v][y][x]];
  }

  for (int pass = 0; pass < 2; ++pass) {
    for (int v = 0; v < N; ++v)
      for (int y = 0; y < H; ++y) std::memset(work.merged[v][y], 0, sizeof(double) * (size_t)W);
    for (int v = 0; v < N; ++v) {
      for (int k = 0; k < N; ++k)
        for (int y = 0; y < H; ++y) {
          std::memset(work.projected[k][y], 0, sizeof(double) * (size_t)W);
          std::memset(work.hits[k][y], 0, sizeof(int) * (size_t)W);
        }
      const double tv = p.camera_position ? p.camera_position[v] : 0.0;
      for (int k = 0; k < N; ++k) {
        if (k == v) continue;
        const double tk = p.camera_position ? p.camera_position[k] : 0.0;
        const double b = std::fabs(tv - tk);
        const bool right_to_left = p.z_near[v] >= 0 ? tv > tk : tv < tk;
        const double shift = right_to_left ? p.focal_factor * -b : p.focal_factor * b;
        project_view(work.dist[k], work.projected[k], work.hits[k], W, H, shift, right_to_left);
      }
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double own = work.dist[v][y][x];
          double sum = own;
          int n = 1;
          for (int k = 0; k < N; ++k) {
            if (k == v || work.hits[k][y][x] <= 0) continue;
            const double other = work.projected[k][y][x];
            if (std::fabs(own - other) / own * 255.0 < threshold) {
              sum += other;
              ++n;
            }
          }
          work.merged[v][y][x] = sum / n;
        }
    }
    for (int v = 0; v < N; ++v)
      for (int y = 0; y < H; ++y) std::memcpy(work.dist[v][y], work.merged[v][y], sizeof(double) * (size_t)W);
  }

  // Distance back to samples.
  for (int v = 0; v < N; ++v) {
    const double zn = std::fabs(p.z_near[v]), zf = std::fabs(p.z_far[v]);
    const double span = 1.0 / zn - 1.0 / zf;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double u = (1.0 / work.dist[v][y][x] - 1.0 / zf) * 255.0 / span;
        const imgpel filtered = (imgpel)jvf_round((float)lut_lookup(u, p.forward_table));
        if (p.changed_samples != nullptr && filtered != input[v][y][x]) ++*p.changed_samples;
        output[v][y][x] = filtered;
      }
  }
  return 1;
}

}  // namespace quill
