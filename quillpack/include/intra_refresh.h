#pragma once
// Random intra refresh: a fixed pseudo-random order that cycles through the
// macroblocks of the frame, a window of which is forced intra per picture.
#include <cstdint>

namespace quill::pack {

struct VideoState;
struct Macroblock;

// The linear congruential generator of the refresh order, on the caller's
// state: state = state * 214013 + 2531011 (mod 2^32); returns
// (state >> 16) & 32767.
int quill_rand(uint32_t *state);

void RandomIntraInit(VideoState *p_Vid, int xsize, int ysize, int refresh);
void advance_intra_refresh(VideoState *p_Vid);
int is_refresh_intra_mb(const VideoState *p_Vid, int mb_addr);
void free_intra_refresh(VideoState *p_Vid);

// Why an inter-slice macroblock is forced intra: its row is the picture's
// intra-update row (MbLineIntraUpdate; only in P and SP slices, and only in
// the pictures where the row moves), or random intra refresh picked its
// address for this picture (RandomIntraMBRefresh).
enum class IntraRefresh { none, line, random };
IntraRefresh forced_intra_refresh(const Macroblock *mb);

}  // namespace quill::pack
