#pragma once

namespace quill::pack {
// Slice groups (flexible macroblock ordering, H.264 8.2.2): the map of every
// macroblock to its slice group and the per-group cursors the slice loops walk.
struct VideoState;
struct PicParamSet;
struct SeqParamSet;

int fmo_init(VideoState *p_Vid, const PicParamSet *pps, const SeqParamSet *sps);
void fmo_uninit(VideoState *p_Vid);
int fmo_reset_group_cursors(VideoState *p_Vid);
int fmo_finish_picture(VideoState *p_Vid);
int fmo_slice_group_of(const VideoState *p_Vid, int mb);
int fmo_next_mb(const VideoState *p_Vid, int mb);
int fmo_previous_mb(const VideoState *p_Vid, int mb);
int fmo_first_mb_of_group(const VideoState *p_Vid, int group);
int fmo_last_mb_of_group(const VideoState *p_Vid, int group);
int fmo_advance_group_cursor(VideoState *p_Vid, int mb);
int fmo_group_cursor(const VideoState *p_Vid, int group);
int fmo_group_exhausted(const VideoState *p_Vid, int group);

}  // namespace quill::pack
