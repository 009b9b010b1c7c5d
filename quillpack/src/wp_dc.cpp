// Weighted-prediction estimation from picture DCs: per reference the ratio of
// the source's sample sum to the reference's (weights) or their mean
// difference (offsets), the implicit bi-predictive weights from POC
// distances, and the decisions whether a weighted pass is worth coding.
#include "wp_dc.h"

#include <algorithm>
#include <cstdlib>

#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"
#include "wp_estimation.h"
#include "wp_tables.h"

namespace quill::pack {

namespace {

// Compares whole-plane sample sums of the source with those of each reference in the slice's lists
// and turns them into weights or offsets per reference. The explicit estimators set the
// denominators, fill the slice tables through dc_entry and, for B slices, spread the single-list
// weights over the reference pairs. The test functions estimate into a local table and report only
// whether it departs from the defaults, so the slice's own tables stay as they were. Implicit
// weights take a separate path that reads picture order counts and no samples.
struct PictureDc {
  double dc[3];
};

bool chroma_weighted(const Slice *s) {
  return s->p_Inp->ChromaWeightSupport == 1 && s->p_Vid->yuv_format != YUV400;
}

PictureDc source_dc(const VideoState *p_Vid, bool chroma) {
  PictureDc d{{sum_plane_samples(p_Vid->source_planes[0], p_Vid->height, p_Vid->width), 0, 0}};
  for (int c = 1; chroma && c < 3; ++c) d.dc[c] = sum_plane_samples(p_Vid->source_planes[c], p_Vid->height_cr, p_Vid->width_cr);
  return d;
}

// Reads the reference with the current picture's dimensions, so its planes must be at least that
// large. Chroma sums stay 0 when chroma is not weighted.
PictureDc reference_dc(const VideoState *p_Vid, const StorablePicture *r, bool chroma) {
  PictureDc d{{sum_plane_samples(r->luma_plane, p_Vid->height, p_Vid->width), 0, 0}};
  for (int c = 1; chroma && c < 3; ++c) d.dc[c] = sum_plane_samples(r->chroma_planes[c - 1], p_Vid->height_cr, p_Vid->width_cr);
  return d;
}

int list_range(const Slice *s) { return s->slice_type == B_SLICE ? 2 : 1; }

// Weights (offsets 0) from the DC ratio, or offsets (default weights) from
// the mean difference, of one reference.
void dc_entry(const Slice *s, const PictureDc &org, const PictureDc &ref, bool chroma, int select_offset,
              int16_t w[3], int16_t o[3]) {
  const VideoState *p_Vid = s->p_Vid;
  const double samples[3] = {(double)p_Vid->height * p_Vid->width, (double)p_Vid->height_cr * p_Vid->width_cr,
                             (double)p_Vid->height_cr * p_Vid->width_cr};
  for (int c = 0; c < 3; ++c) {
    w[c] = kWpDefaultWeight;
    o[c] = 0;
    if (c != 0 && !chroma) continue;
    if (select_offset) {
      o[c] = (int16_t)wp_scale_offset(wp_round((org.dc[c] - ref.dc[c]) / samples[c]),
                                      c == 0 ? p_Vid->bitdepth_luma : p_Vid->bitdepth_chroma);
    } else if (ref.dc[c] != 0.0) {
      // Equal sums give the default weight, and a source 1.5 times as bright gives 1.5 times the
      // default, before clipping. A reference whose sum is 0 keeps the default, which avoids the
      // division.
      w[c] = (int16_t)wp_clip_weight(wp_round(kWpDefaultWeight * org.dc[c] / ref.dc[c]));
    }
  }
}

// Estimates every reference of the list range into `t`; with `hooked` the
// duplication hook may keep a reference's fixed values.
void estimate_dc_tables(Slice *s, int select_offset, bool hooked, int16_t (*w)[32][3], int16_t (*o)[32][3]) {
  const bool chroma = chroma_weighted(s);
  const PictureDc org = source_dc(s->p_Vid, chroma);
  for (int list = 0; list < list_range(s); ++list)
    for (int n = 0; n < s->listXsize[list]; ++n) {
      // The hook resets the slice's own entry and so has to run before dc_entry overwrites it. It
      // writes to `s`, not to `w` and `o`, which is why the tests pass `hooked` as false.
      if (hooked && !wpxAdaptRefWeights(s, list, n)) continue;
      dc_entry(s, org, reference_dc(s->p_Vid, s->listX[list][n], chroma), chroma, select_offset, w[list][n], o[list][n]);
    }
}

}  // namespace

// Adds 0.5 and truncates toward zero: 2.5 becomes 3, -2.5 becomes -2.
int wp_round(double x) { return (int)(x + 0.5); }
int wp_clip_weight(int w) { return std::clamp(w, -128, 127); }

// Rounds the offset to the 8-bit scale, clips it there and shifts it back, so the result is a
// multiple of 1 << (bit_depth - 8). At 10 bits an offset of 7 becomes (7 + 1) >> 2 = 2 and returns
// as 8. The bit depth must be at least 8, or the shift count turns negative.
int wp_scale_offset(int o, int bit_depth) {
  const int s = bit_depth - 8;
  o = (o + (s >> 1)) >> s;
  return std::clamp(o, -128, 127) << s;
}

double sum_plane_samples(imgpel **plane, int rows, int columns) {
  double sum = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) sum += plane[y][x];
  return sum;
}

void estimate_wp_dc_p(Slice *s, int select_offset) {
  set_wp_denominators(s);
  if (!s->wp_weight || !s->wp_offset) return;
  estimate_dc_tables(s, select_offset, true, s->wp_weight, s->wp_offset);
}

void compute_implicit_weights(Slice *s, int16_t implicit[2][32][32][3]) {
  for (int i = 0; i < s->listXsize[0]; ++i)
    for (int j = 0; j < s->listXsize[1]; ++j) {
      const StorablePicture *p0 = s->listX[0][i], *p1 = s->listX[1][j];
      const int td = std::clamp(p1->poc - p0->poc, -128, 127), tb = std::clamp(s->current_poc - p0->poc, -128, 127);
      int w0 = kWpDefaultWeight, w1 = kWpDefaultWeight;
      // Equal order counts would divide by zero, and pairs with a long-term reference are not
      // scaled by distance; both cases keep the default pair.
      if (td != 0 && !p0->marked_long_term && !p1->marked_long_term) {
        const int tx = (16384 + std::abs(td / 2)) / td;
        // With td 8 and tb 2, tx is 2048, scale is 64, w1 is 16 and w0 is 48, so the reference
        // nearer in time weighs more.
        const int scale = std::clamp((tx * tb + 32) >> 6, -1024, 1023);
        w1 = scale >> 2;
        if (w1 < -64 || w1 > 128) w1 = kWpDefaultWeight;
        w0 = 64 - w1;
      }
      for (int c = 0; c < 3; ++c) {
        implicit[0][i][j][c] = (int16_t)w0;
        implicit[1][i][j][c] = (int16_t)w1;
      }
    }
}

void estimate_implicit_b(Slice *s) {
  int16_t implicit[2][32][32][3];
  compute_implicit_weights(s, implicit);
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < s->listXsize[0]; ++i)
      for (int j = 0; j < s->listXsize[1]; ++j)
        for (int c = 0; c < 3; ++c) s->wbp_weight[l][i][j][c] = implicit[l][i][j][c];
  // Implicit weights apply to pairs only, so single-list prediction gets the defaults. This call
  // leaves wbp_weight alone, and the values just copied survive.
  set_default_weights(s);
}

void estimate_wp_dc_b(Slice *s) {
  set_wp_denominators(s);
  if (!s->wp_weight || !s->wp_offset || !s->wbp_weight) return;
  const int idc = s->active_pps ? s->active_pps->weighted_bipred_idc : 0;
  estimate_dc_tables(s, 0, true, s->wp_weight, s->wp_offset);
  // Without explicit bi-prediction the estimates are dropped. This has to come before the pair
  // table is built, because that table is copied from wp_weight.
  if (idc != 1) set_default_weights(s);
  bipred_weights_from_single(s);
}

void wp_dc_entry(Slice *s, int list, int n, int select_offset, int16_t w[3], int16_t o[3]) {
  const bool chroma = chroma_weighted(s);
  dc_entry(s, source_dc(s->p_Vid, chroma), reference_dc(s->p_Vid, s->listX[list][n], chroma), chroma, select_offset, w,
           o);
}

int test_wp_dc_p(Slice *s, int select_offset) {
  WpListTables t = default_wp_list_tables();
  estimate_dc_tables(s, select_offset, false, t.weight, t.offset);
  return wp_tables_differ(s, t, 1, wp_offset_floor(s)) ? 1 : 0;
}

int test_wp_dc_b(Slice *s, int select_method) {
  if (select_method == 1) return 1;  // an implicit pass is always worth a trial
  WpListTables t = default_wp_list_tables();
  estimate_dc_tables(s, 0, false, t.weight, t.offset);
  return wp_tables_differ(s, t, 2, 0) ? 1 : 0;
}

}  // namespace quill::pack
