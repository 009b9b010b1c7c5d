#pragma once
// Creation of the layer records, the picture parameters of a layer, its global
// buffers and their release.
#include "global.h"

namespace quill::pack {

void alloc_encoder(EncoderHandle **handle);
void alloc_video_params(VideoState **p_Vid);
void alloc_params(InputConfig **p_Inp);

// Derives the picture parameters of the layer and allocates its per-picture buffers.
void init_img(VideoState *p_Vid);
// Allocates the layer's global buffers; returns the bytes taken.
int64 init_global_buffers(VideoState *p_Vid, InputConfig *p_Inp);
void free_global_buffers(VideoState *p_Vid, InputConfig *p_Inp);
// Frees what init_img allocated, the sub-records and the VideoState itself.
void release_img_buffers(VideoState *p_Vid, InputConfig *p_Inp);

Picture *malloc_picture();
void free_picture(Picture *pic);

// Chroma padding, masks and shifts of the sub-sample chroma planes by yuv_format.
void set_chroma_padding(VideoState *p_Vid);

int64 alloc_picture_planes(VideoState *p_Vid, ImageBuffer *img);
void free_picture_planes(VideoState *p_Vid, ImageBuffer *img);

}  // namespace quill::pack
