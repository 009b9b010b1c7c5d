// Iterative motion-compensated weighted prediction (WPIterMC): a reference
// picture coded in several passes takes its luma offsets from the motion of
// its first pass. After each slice of that pass the mean difference between
// the source and the samples every inter 4x4 block's vector points at is
// kept per list and reference index; the estimators use it as the offset.
// Only the macroblocks coded so far take part.
#include "wp_iter_mc.h"

#include <algorithm>
#include <cstdlib>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"
#include "wp_dc.h"
#include "wp_estimation.h"
#include "wp_tables.h"

namespace quill::pack {

void collect_wp_mc_stats(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  for (int l = 0; l < 2; ++l)
    for (int r = 0; r < 32; ++r) p_Vid->wp_mc_diff_sum[l][r] = p_Vid->wp_mc_count[l][r] = 0;
  const StorablePicture *cur = p_Vid->current_recon;
  if (cur == nullptr || cur->motion_field == nullptr || p_Vid->mb_data == nullptr) return;
  imgpel **src = p_Vid->source_planes[0];
  const int H = p_Vid->height, W = p_Vid->width;
  // Macroblocks up to the last one coded: later ones hold no motion of this pass yet.
  const int coded = std::min((H / 16) * (W / 16), p_Vid->current_mb_addr + 1);
  for (int my = 0; my < H / 16; ++my)
    for (int mx = 0; mx < W / 16; ++mx) {
      if (my * (W / 16) + mx >= coded) break;
      const Macroblock &mb = p_Vid->mb_data[my * (W / 16) + mx];
      if (mb_mode_is_intra(mb.mb_mode)) continue;
      for (int b = 0; b < 16; ++b) {
        const int bx = mx * 4 + (b & 3), by = my * 4 + (b >> 2);
        const PicMotionRecord &m = cur->motion_field[by][bx];
        for (int l = 0; l < 2; ++l) {
          const int ref = m.ref_idx[l];
          if (ref < 0 || ref >= s->listXsize[l]) continue;
          const StorablePicture *rp = s->listX[l][ref];
          int32_t sum = 0;
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
              const int x = bx * 4 + i, y = by * 4 + j;
              const int qy = std::clamp(m.mv[l].mv_y + 4 * y, -72, 4 * H + 71);
              const int qx = std::clamp(m.mv[l].mv_x + 4 * x, -128, 4 * W + 127);
              sum += src[y][x] - rp->luma_phase_planes[qy & 3][qx & 3][qy >> 2][qx >> 2];
            }
          p_Vid->wp_mc_diff_sum[l][ref] += sum;
          p_Vid->wp_mc_count[l][ref] += 16;
        }
      }
    }
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int l = 0; l < lists; ++l)
    for (int r = 0; r < s->listXsize[l]; ++r) {
      const int count = p_Vid->wp_mc_count[l][r];
      if (count <= 0) continue;
      const int sum = p_Vid->wp_mc_diff_sum[l][r];
      const int v = (int)((double)std::abs(sum) / count + 0.5);
      p_Vid->wp_mc_offset[l][r] = (int16_t)(sum < 0 ? -v : v);
    }
}

void collect_wp_mc_stats_after_slice(Slice *s) {
  const VideoState *p_Vid = s->p_Vid;
  if (s->p_Inp->WPIterMC && !p_Vid->wp_mc_collected && p_Vid->nal_reference_idc != 0 &&
      s->slice_type != I_SLICE && s->slice_type != SI_SLICE)
    collect_wp_mc_stats(s);
}

namespace {

// The DC estimate with the luma offsets of the offset mode taken from the
// first pass's motion.
void mc_tables(Slice *s, int select_offset, bool hooked, int16_t (*w)[32][3], int16_t (*o)[32][3]) {
  const int lists = s->slice_type == B_SLICE ? 2 : 1;
  for (int list = 0; list < lists; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n) {
      if (hooked && !wpxAdaptRefWeights(s, list, n)) continue;
      wp_dc_entry(s, list, n, select_offset, w[list][n], o[list][n]);
      if (select_offset)
        o[list][n][0] = (int16_t)wp_scale_offset(s->p_Vid->wp_mc_offset[list][n], s->p_Vid->bitdepth_luma);
    }
}

}  // namespace

void estimate_wp_mc_p(Slice *s, int select_offset) {
  set_wp_denominators(s);
  mc_tables(s, select_offset, true, s->wp_weight, s->wp_offset);
}

void estimate_wp_mc_b(Slice *s) {
  set_wp_denominators(s);
  const int idc = s->active_pps ? s->active_pps->weighted_bipred_idc : 0;
  for (int list = 0; list < 2; ++list)
    for (int n = 0; n < s->listXsize[list]; ++n) {
      if (!wpxAdaptRefWeights(s, list, n)) continue;
      // Chroma weights from the DC ratio, luma weight default with the
      // first pass's offset as it stands.
      wp_dc_entry(s, list, n, 0, s->wp_weight[list][n], s->wp_offset[list][n]);
      s->wp_weight[list][n][0] = kWpDefaultWeight;
      s->wp_offset[list][n][0] = s->p_Vid->wp_mc_offset[list][n];
    }
  if (idc != 1) set_default_weights(s);
  bipred_weights_from_single(s);
}

int test_wp_mc_p(Slice *s, int select_offset) {
  WpListTables t = default_wp_list_tables();
  mc_tables(s, select_offset, false, t.weight, t.offset);
  return wp_tables_differ(s, t, 1, wp_offset_floor(s)) ? 1 : 0;
}

int test_wp_mc_b(Slice *, int) { return 0; }

}  // namespace quill::pack
