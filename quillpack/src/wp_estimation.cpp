// Weighted-prediction reference duplication: the pass modes of the layer's
// object, the duplicated list orders that the list-modification builder
// turns into commands, and the hook through which the estimators leave the
// duplicates their fixed offsets.
#include "wp_estimation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "picture_buffer.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "slice.h"
#include "storable_picture.h"
#include "wp_tables.h"

namespace quill::pack {

// Holds the state for coding a picture in up to three passes, where a pass can list one reference
// several times with slightly different luma offsets. The current pass selects a mode, and the
// mode decides both how many copies wpxBuildRefLists puts at the head of a list and which offset
// wpxAdaptRefWeights gives each index. The modes are set by wpxResetWPXObject, so it has to run
// after allocation and before a pass is selected. Without the state object no lists are built and
// the estimators compute each entry themselves.
void wpxInitWPXObject(VideoState *p_Vid) {
  auto *w = static_cast<WpxState *>(std::calloc(1, sizeof(WpxState)));
  if (!w) alloc_failure_exit("wpxInitWPXObject: p_Vid->pWPX");
  p_Vid->pWPX = w;
}

void wpxFreeWPXObject(VideoState *p_Vid) {
  std::free(p_Vid->pWPX);
  p_Vid->pWPX = nullptr;
}

void wpxResetWPXObject(VideoState *p_Vid, InputConfig *p_Inp) {
  WpxState *w = p_Vid->pWPX;
  if (!w) return;
  std::memset(w, 0, sizeof *w);
  // A third pass of WPMCPrecision 1 codes plain weighted prediction.
  w->pass_modes[0] = kWpxPlainMode;
  // Mode 6 gives index 1 the offset -1 and leaves index 0 at 0. Mode 7 swaps the two, so the
  // shifted copy comes first.
  w->pass_modes[1] = 6;
  w->pass_modes[2] = p_Inp->WPMCPrecision == 2 ? 7 : kWpxPlainMode;
  w->current_pass = 0;
}

int wpx_current_mode(const VideoState *p_Vid) {
  const WpxState *w = p_Vid->pWPX;
  return w ? w->pass_modes[w->current_pass] : kWpxPlainMode;
}

void wpx_select_pass(VideoState *p_Vid, int pass, bool plain) {
  WpxState *w = p_Vid->pWPX;
  if (!w) return;
  w->current_pass = std::clamp(pass, 0, 2);
  // The plain mode replaces the stored one and stays for this pass until the next reset.
  if (plain) w->pass_modes[w->current_pass] = kWpxPlainMode;
}

int wpx_fixed_offset(int mode, int n) {
  switch (mode) {
    case 4: return n == 1 ? 1 : 0;
    case 5: return n == 0 ? 1 : 0;
    case 6: return n == 1 ? -1 : 0;
    case 7: return n == 0 ? -1 : 0;
    case 8: return n == 1 ? -1 : n == 2 ? 1 : 0;
    default: return 0;
  }
}

void wpxBuildRefLists(Slice *s) {
  VideoState *p_Vid = s->p_Vid;
  WpxState *w = p_Vid->pWPX;
  if (!w) return;
  const DecodedPictureBuffer *dpb = s->p_Dpb;
  const int R = (int)dpb->short_term_count;
  const bool is_b = s->slice_type == B_SLICE;
  const int mode = wpx_current_mode(p_Vid);
  for (int list = 0; list < (is_b ? 2 : 1); ++list) {
    int src[32];
    int n = 0;
    if (!is_b) {
      // Complete short-term frames, nearest first; at equal distance the
      // following picture first. Other stores follow in buffer order.
      struct Key {
        int dist, sign, pic;
      } keys[32];
      int k = 0;
      const int cur = p_Vid->current_recon ? p_Vid->current_recon->poc : s->current_poc;
      for (int i = 0; i < R && k < 32; ++i) {
        const FrameStore *fs = dpb->fs_ref[i];
        if (fs->is_used == 3 && fs->frame && fs->frame->reference_in_use && !fs->frame->marked_long_term)
          keys[k++] = {std::abs(fs->frame->poc - cur), fs->frame->poc > cur ? 1 : -1, fs->frame->pic_num};
      }
      for (int i = 0; i < k; ++i)
        for (int j = i + 1; j < k; ++j)
          if (keys[j].dist < keys[i].dist || (keys[j].dist == keys[i].dist && keys[i].sign < keys[j].sign))
            std::swap(keys[i], keys[j]);
      for (int i = 0; i < k; ++i) src[n++] = keys[i].pic;
    } else {
      // The duplicated list is written as short-term reordering commands: a
      // long-term entry (SetFirstAsLongTerm) has no picture number to name.
      for (int i = 0; i < s->num_ref_idx_active[list] && i < s->listXsize[list] && n < 32; ++i)
        if (!s->listX[list][i]->marked_long_term) src[n++] = s->listX[list][i]->pic_num;
    }
    int count = 0;
    if (n > 0) {
      // Mode 8 has distinct offsets for indices 0, 1 and 2 and therefore needs three copies; the
      // others get two.
      const int copies = mode == 8 ? 3 : 2;
      for (int k = 0; k < copies; ++k) w->wp_ref_list[list][count++] = src[0];
      // The remaining references follow without growing the list past the short-term count. With
      // two copies, candidates 7, 5, 3 and R = 3, the result is 7, 7, 5 and the last candidate
      // drops out.
      for (int k = copies; k < R && k - copies + 1 < n && count < 32; ++k)
        w->wp_ref_list[list][count++] = src[k - copies + 1];
    }
    w->wp_ref_count[list] = std::min(count, (int)s->num_ref_idx_active[list]);
  }
  // Clears a count that an earlier B slice may have left behind.
  if (!is_b) w->wp_ref_count[1] = 0;
}

// Returns 1 when the estimator should compute this entry and 0 when the fixed offsets just written
// must stay. With WPMCPrecision 0 or no state object it returns 1 and touches nothing.
int wpxAdaptRefWeights(Slice *s, int list, int n) {
  if (s->p_Inp->WPMCPrecision == 0 || s->p_Vid->pWPX == nullptr) return 1;
  const bool is_b = s->slice_type == B_SLICE;
  for (int c = 0; c < 3; ++c) s->wp_weight[list][n][c] = kWpDefaultWeight;
  if (is_b)
    for (int m = 0; m < s->listXsize[list ^ 1]; ++m)
      for (int c = 0; c < 3; ++c) {
        // The pair table is indexed by the list 0 reference first, so the position of n depends on
        // the list.
        if (list == 0) s->wbp_weight[0][n][m][c] = kWpDefaultWeight;
        else s->wbp_weight[1][m][n][c] = kWpDefaultWeight;
      }
  const int mode = wpx_current_mode(s->p_Vid);
  int answer = 1;
  if (mode >= 4 && mode <= 8) {
    for (int c = 0; c < 3; ++c) s->wp_offset[list][n][c] = (int16_t)wpx_fixed_offset(mode, n);
    answer = 0;
  }
  // In list 1 of a B slice a fixed offset of -1 becomes -2.
  if (is_b && (list & 1))
    for (int c = 0; c < 3; ++c) s->wp_offset[list][n][c] = (int16_t)(2 * s->wp_offset[list][n][c]);
  // Fixed offsets act on luma only.
  s->wp_offset[list][n][1] = s->wp_offset[list][n][2] = 0;
  return answer;
}

}  // namespace quill::pack
