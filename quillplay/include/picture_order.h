#pragma once
// Picture order counts (H.264 8.2.1).

namespace quill::play {

struct Slice;
struct VideoState;

// TopFieldOrderCnt, BottomFieldOrderCnt and ThisPOC of the slice's picture,
// by the sequence's pic_order_cnt_type; updates the state the next picture's
// count starts from.
void decode_picture_order_count(VideoState *p_Vid, Slice *currSlice);

}  // namespace quill::play
