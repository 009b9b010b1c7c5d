#pragma once
// Sub-sample planes of a reference picture: the 16 quarter-sample luma phase
// planes (6-tap filter, H.264 8.4.2.2.1) and the chroma eighth-sample phase
// planes (bilinear, 8.4.2.2.2), margins included, built once per picture so
// that searching and predicting only pick a plane and offset a pointer.
#include "types.h"

namespace quill::pack {

struct VideoState;
struct StorablePicture;

// Fills the margins of the picture's current colour plane and builds its 15
// fractional planes; half-sample values are clipped to that plane's maximum.
void make_luma_quarter_pel_planes(VideoState *p_Vid, StorablePicture *p);
// Builds every chroma phase plane of both chroma components.
void make_chroma_eighth_pel_planes(VideoState *p_Vid, StorablePicture *p);
// Builds all sub-sample planes of a reference picture once (subpel_ready).
void make_subpel_planes(VideoState *p_Vid, StorablePicture *p);
// Separately coded colour plane k: the luma-style planes of that plane.
void make_subpel_planes_for_plane(VideoState *p_Vid, int plane, StorablePicture *p);
// Edge replication of a padded plane of any pitch: rows -pad_y .. h+pad_y-1,
// columns -pad_x .. w+pad_x-1 take the nearest picture sample.
void fill_plane_margins(imgpel **plane, int w, int h, int pad_y, int pad_x);

}  // namespace quill::pack
