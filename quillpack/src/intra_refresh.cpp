// Random intra refresh order and its pseudo-random generator.
#include "intra_refresh.h"

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "slice.h"
#include <new>

#include "memalloc.h"

namespace quill::pack {

// Builds a pseudo-random permutation of macroblock addresses and walks it in windows of
// refresh_count entries, so that successive calls force different macroblocks to intra.
// RandomIntraInit has to run first, since it sets the sizes and both arrays in VideoState. After
// that advance_intra_refresh copies one window into IntraMBs, and forced_intra_refresh looks
// addresses up there. The generator keeps its state in the caller's variable, and the fixed seed
// gives the same order for the same picture size.
int quill_rand(uint32_t *state) {
  *state = *state * 214013u + 2531011u;
  return static_cast<int>((*state >> 16) & 32767u);
}

void RandomIntraInit(VideoState *p_Vid, int xsize, int ysize, int refresh) {
  uint32_t rand_state = 1;
  p_Vid->refresh_size = xsize * ysize;
  p_Vid->refresh_count = refresh;
  p_Vid->refresh_position = 0;
  p_Vid->RefreshPattern = nullptr;
  p_Vid->IntraMBs = nullptr;
  if (refresh <= 0) return;
  const int size = p_Vid->refresh_size;
  p_Vid->RefreshPattern = new (std::nothrow) int32_t[size];
  if (p_Vid->RefreshPattern == nullptr) alloc_failure_exit("RandomIntraInit: p_Vid->RefreshPattern");
  p_Vid->IntraMBs = new (std::nothrow) int32_t[refresh];
  if (p_Vid->IntraMBs == nullptr) alloc_failure_exit("RandomIntraInit: p_Vid->IntraMBs");
  // The value -1 marks a free entry, and both fill loops below rely on it.
  for (int i = 0; i < size; ++i) p_Vid->RefreshPattern[i] = -1;
  // The generator's outputs reach 32767 at most, so larger frames could never
  // finish the pattern; their remaining entries are filled in address order.
  const int drawable = size <= 32768 ? size : 32768;
  for (int i = 0; i < drawable; ++i) {
    int r;
    // Draws again while the entry is taken, so each address ends up with a distinct number.
    do {
      r = quill_rand(&rand_state) % size;
    } while (p_Vid->RefreshPattern[r] != -1);
    p_Vid->RefreshPattern[r] = i;
  }
  for (int i = drawable, k = 0; i < size; ++i) {
    while (p_Vid->RefreshPattern[k] != -1) ++k;
    p_Vid->RefreshPattern[k] = i;
  }
  // No macroblock address equals -1, so nothing is forced before the first advance.
  for (int i = 0; i < refresh; ++i) p_Vid->IntraMBs[i] = -1;
}

void advance_intra_refresh(VideoState *p_Vid) {
  const int count = p_Vid->refresh_count, size = p_Vid->refresh_size;
  if (count <= 0 || size <= 0 || p_Vid->RefreshPattern == nullptr) return;
  // The position moves before the copy: with size 99 and count 10 the first window is entries 10
  // to 19, and the window at 90 wraps round to entry 0.
  p_Vid->refresh_position = (p_Vid->refresh_position + count) % size;
  for (int i = 0; i < count; ++i) p_Vid->IntraMBs[i] = p_Vid->RefreshPattern[(p_Vid->refresh_position + i) % size];
}

int is_refresh_intra_mb(const VideoState *p_Vid, int mb_addr) {
  if (p_Vid->IntraMBs == nullptr) return 0;
  for (int i = 0; i < p_Vid->refresh_count; ++i)
    if (p_Vid->IntraMBs[i] == mb_addr) return 1;
  return 0;
}

void free_intra_refresh(VideoState *p_Vid) {
  if (p_Vid->refresh_count > 0) {
    delete[] p_Vid->RefreshPattern;
    delete[] p_Vid->IntraMBs;
  }
  p_Vid->RefreshPattern = nullptr;
  p_Vid->IntraMBs = nullptr;
}

IntraRefresh forced_intra_refresh(const Macroblock *mb) {
  const int t = mb->p_Slice->slice_type;
  if (t == I_SLICE || t == SI_SLICE) return IntraRefresh::none;
  const VideoState *p_Vid = mb->p_Vid;
  if ((t == P_SLICE || t == SP_SLICE) && mb->p_Inp->MbLineIntraUpdate > 0 &&
      p_Vid->intra_line != p_Vid->intra_line_prev && mb->block_row / 4 == p_Vid->intra_line)
    return IntraRefresh::line;
  return is_refresh_intra_mb(p_Vid, mb->mb_addr) ? IntraRefresh::random : IntraRefresh::none;
}

}  // namespace quill::pack
