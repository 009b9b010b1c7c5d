#pragma once

namespace quill::pack {
// The picture driver: codes one view component of the layer that the frame-and-view
// loop has prepared.
struct VideoState;
struct InputConfig;

// 1 when a picture was coded, 0 when the source has no further picture.
int encode_view_frame(VideoState *p_Vid, InputConfig *p_Inp);

}  // namespace quill::pack
