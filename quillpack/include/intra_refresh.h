#pragma once
// Random intra refresh: a fixed pseudo-random order that cycles through the
// macroblocks of the frame, a window of which is forced intra per picture.
#include <cstdint>

struct VideoState;

// The process-wide linear congruential generator shared by the refresh order
// and the loss simulation: state = state * 214013 + 2531011 (mod 2^32).
void quill_rand_seed(uint32_t seed);
int quill_rand();  // (state >> 16) & 32767

void RandomIntraInit(VideoState *p_Vid, int xsize, int ysize, int refresh);
void advance_intra_refresh(VideoState *p_Vid);
int is_refresh_intra_mb(const VideoState *p_Vid, int mb_addr);
void free_intra_refresh(VideoState *p_Vid);
