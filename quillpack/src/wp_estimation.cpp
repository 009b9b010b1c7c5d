// Weighted-prediction estimation object: the record and its reset. The
// estimation passes that read it are not built yet.
#include "wp_estimation.h"

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "memalloc.h"

void wpxInitWPXObject(VideoState *p_Vid) {
  auto *w = static_cast<WpxState *>(std::calloc(1, sizeof(WpxState)));
  if (!w)
    alloc_failure_exit("wpxInitWPXObject: p_Vid->pWPX");
  p_Vid->pWPX = w;
}

void wpxFreeWPXObject(VideoState *p_Vid) {
  std::free(p_Vid->pWPX);
  p_Vid->pWPX = nullptr;
}

void wpxResetWPXObject(VideoState *p_Vid, InputConfig *p_Inp) {
  WpxState *w = p_Vid->pWPX;
  if (!w)
    return;
  std::memset(w, 0, sizeof *w);
  if (p_Inp->WPMCPrecision == 1 || p_Inp->WPMCPrecision == 2) {
    w->frame_passes = p_Inp->WPMCPrecision;
    w->last_method = p_Inp->WPMCPrecision == 2 ? 7 : 0;
  }
}
