// Plain forms of the sub-sample row kernels (the reference of the SIMD forms)
// and the choice of a layer's set.
#include "subpel_kernels.h"

#include "subpel_filter.h"

namespace quill::pack {

namespace {

// Reads from r[-2] to r[n + 2], so the row needs two samples before it and three after. The
// unrounded sums are kept for six_tap_centre. A flat row of 100 gives sums of 3200 and an output
// of (3200 + 16) >> 5 = 100.
void six_tap_row(const imgpel *r, int n, int maxv, int *sums, imgpel *out) {
  for (int x = 0; x < n; ++x) {
    const int s = luma_six_tap(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2], r[x + 3]);
    sums[x] = s;
    out[x] = (imgpel)half_sample(s, maxv);
  }
}

void six_tap_down(const imgpel *const rows[6], int n, int maxv, imgpel *out) {
  for (int x = 0; x < n; ++x)
    out[x] = (imgpel)half_sample(
        luma_six_tap(rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x], rows[5][x]), maxv);
}

// Works on unrounded sums so that rounding happens once: six rows of 3200 give (102400 + 512) >>
// 10 = 100.
void six_tap_centre(const int *const rows[6], int n, int maxv, imgpel *out) {
  for (int x = 0; x < n; ++x)
    out[x] = (imgpel)centre_sample(
        luma_six_tap(rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x], rows[5][x]), maxv);
}

void average_row(const imgpel *a, const imgpel *b, int n, imgpel *out) {
  for (int x = 0; x < n; ++x) out[x] = (imgpel)quarter_sample(a[x], b[x]);
}

// Reads five rows of five samples and does not clip, so the weights must add up to 1 << shift,
// which must be at least 2.
void chroma_4x4(const imgpel *const rows[5], const int w[4], int shift, imgpel out[16]) {
  const int round = 1 << (shift - 1);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      out[4 * j + i] = (imgpel)((w[0] * rows[j][i] + w[1] * rows[j][i + 1] + w[2] * rows[j + 1][i] +
                                 w[3] * rows[j + 1][i + 1] + round) >> shift);
}

}  // namespace

SubpelKernels plain_subpel_kernels() {
  return SubpelKernels{six_tap_row, six_tap_down, six_tap_centre, average_row, chroma_4x4};
}

SubpelKernels subpel_kernels_for(SimdLevel level) {
  SubpelKernels k = plain_subpel_kernels();
  // Order matters: AVX2 replaces only the 6-tap entries and leaves the average and chroma kernels
  // already chosen.
  if (simd_level_reaches(level, SimdLevel::kSse2)) sse2_subpel_kernels(&k);
  if (simd_level_reaches(level, SimdLevel::kAvx2)) avx2_subpel_kernels(&k);
  return k;
}

SubpelKernels select_subpel_kernels() { return subpel_kernels_for(chosen_simd_level()); }

}  // namespace quill::pack
