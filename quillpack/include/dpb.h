#pragma once
// Decoded picture buffer of one layer: all views' reconstructed pictures held
// for reference and for output in picture order.
#include <cstdint>

struct VideoState;
struct PictureFormat;
struct StorablePicture;

struct DecodedPictureBuffer {
  VideoState *p_Vid;
  int32_t init_done;  // set by init_dpb, cleared before it by the layer set-up
  int32_t size;       // frame stores
  int32_t used_size;  // frame stores in use
};

// Allocates the buffer of all views of the layer.
void init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb);
// Writes every picture still held to the reconstruction files in output order
// and leaves the buffer empty.
void flush_picture_buffer(DecodedPictureBuffer *p_Dpb, PictureFormat *output);
// Frees the buffer's frame stores and arrays (not the record itself).
void release_dpb(DecodedPictureBuffer *p_Dpb);
