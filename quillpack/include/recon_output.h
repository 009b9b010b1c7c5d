#pragma once
// Reconstruction writer: crops, widens, orders and writes reconstructed frames
// to a view's raw reconstruction file.
#include "picture_format.h"
#include "storable_picture.h"
#include "types.h"
#include "resample.h"

namespace quill::pack {

struct VideoState;

// Writes one frame picture; nothing for a non-existing picture or handle -1.
void write_out_picture(StorablePicture *p, const PictureFormat *f, int handle);
void write_picture_to_file(StorablePicture *p, const PictureFormat *f, int handle);

// Copies the crop window of a plane into buf, each sample widened to
// sample_bytes little-endian bytes.
void pack_samples(imgpel **rows, byte *buf, int width, int height, int sample_bytes, int crop_left,
                  int crop_right, int crop_top, int crop_bottom);
// Replaces every sample by the maximum of its 3x3 neighbourhood (edges
// clamped); scratch holds width x height bytes.
void max_filter_3x3(imgpel **rows, imgpel *scratch, int width, int height);
// Resamples the crop window of one plane to the resize record's output size.
// The record's input size must be the cropped (display) size.
void upsample_depth_for_output(imgpel **src, imgpel **dst, int component, int bilinear, ResizeParams *rp,
                               int width, int height, int crop_left, int crop_right, int crop_top,
                               int crop_bottom);
void fill_picture_grey(VideoState *p_Vid, StorablePicture *p);

// The layer's output frame store (output_frame_store), made at set-up and
// freed at finishing.
FrameStore *alloc_output_frame_store(VideoState *p_Vid);
void free_output_frame_store(VideoState *p_Vid);
// Completes a store holding a single field with a grey opposite field, merges
// the two into a frame and writes it; the store is then complete.
void write_field_with_grey_partner(VideoState *p_Vid, FrameStore *fs, const PictureFormat *f, int handle);
// Writes the single field the output store holds (with a grey partner) and
// empties it.
void flush_output_frame_store(VideoState *p_Vid, const PictureFormat *f, int handle);
// Writes the decoded picture buffer's next store in output order.
void write_stored_frame_out(VideoState *p_Vid, FrameStore *fs, const PictureFormat *f, int handle);
// Writes a picture that is not stored; takes it over. Fields wait in the
// output store for their partner.
void direct_output_picture(VideoState *p_Vid, StorablePicture *p, const PictureFormat *f, int handle);
// A frame coding with no stored top field to replace: drops whatever waits in
// the output store and writes the frame directly; takes it over.
void output_unstorable_frame(VideoState *p_Vid, StorablePicture *p, const PictureFormat *f, int handle);

}  // namespace quill::pack
