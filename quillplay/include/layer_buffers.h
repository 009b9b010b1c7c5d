#pragma once
// The buffers of each layer, rebuilt when a sequence parameter set of another
// geometry becomes active, and the coding parameters of its format.
#include "decoder_records.h"

namespace quill::play {

void set_coding_par(VideoState *p_Vid, int bitdepth_luma, int bitdepth_chroma, int yuv_format);
// Allocate the texture (or depth) layer's buffers at the active sizes, freeing
// any earlier set; return the bytes taken.
int init_global_buffers(VideoState *p_Vid);
int init_global_buffers_depth(VideoState *p_Vid);
void free_global_buffers(VideoState *p_Vid);
void free_global_buffers_depth(VideoState *p_Vid);
// Points the working arrays at the layer's buffers.
void select_layer_buffers(VideoState *p_Vid, int is_depth);

}  // namespace quill::play
