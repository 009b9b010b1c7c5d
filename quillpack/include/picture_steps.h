#pragma once
// The steps of coding one view component that the picture driver runs in
// order: source reading, coding by frame or field, the picture's NAL units,
// storing the reconstruction, bit accounting and counter roll-over.
#include <cstdint>

#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Picture;
struct CodingStats;

// Reads the view component's source (regular or 3:2 pulldown reader); 0 on a
// short file, after correcting FramesToBeEncoded.
int read_source_pictures(VideoState *p_Vid, InputConfig *p_Inp, int v);
int read_pulldown_field_sources(VideoState *p_Vid, InputConfig *p_Inp, int v);
// Source frames of the two fields of coded frame c (3:2 pulldown, mode 1 or 2).
int pulldown_first_field_frame(int c, int mode);
int pulldown_second_field_frame(int c);

// Codes the picture as a frame (with the picture decision), a field pair, or both.
void code_frame_or_fields(VideoState *p_Vid, InputConfig *p_Inp);

// Header units and slice units of the picture in bitstream order.
void write_picture_units(VideoState *p_Vid, InputConfig *p_Inp, int v);
// The slice partitions of pic (prefix units before base-view texture slices
// when several views are coded); structure index s: 0 frame or top, 1 bottom.
void write_picture_nal_units(VideoState *p_Vid, Picture *pic, int s);

// Releases the slices of every picture container of the layer.
void release_layer_picture_slices(VideoState *p_Vid);

// Stores the kept reconstruction(s) and releases the rest; redundant-picture
// exchange first.
void save_or_restore_primary_picture(VideoState *p_Vid, InputConfig *p_Inp);
void store_picture_in_dpb(VideoState *p_Vid, InputConfig *p_Inp);

// Texture luma gradient ratio sqrt(Ar / As); 0 when the source has no gradient.
double texture_gradient_ratio(imgpel **source, imgpel **recon, int width, int height);

// Ends the program when picture order count type 2 meets a reordering pattern.
void check_poc_type2(VideoState *p_Vid, int v);

int account_picture_bits(VideoState *p_Vid, InputConfig *p_Inp, int v);
void snapshot_bit_counters(VideoState *p_Vid, InputConfig *p_Inp, int v);
void record_last_intra_and_idr(VideoState *p_Vid);

}  // namespace quill::pack
