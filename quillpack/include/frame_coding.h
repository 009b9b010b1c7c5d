#pragma once
// Frame, field-pair and adaptive frame/field coding of a picture: picture
// preparation, one frame pass with its slice loop and deblocking, the two
// fields of a frame with the frame/field choice, and the selection of the
// source planes that coding reads.
#include <cstdint>

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Picture;
struct ImageBuffer;
struct StorablePicture;
struct CodingStats;

// Sets the picture type and the rate-control QP range of that type.
void set_slice_type_qp_range(VideoState *p_Vid, InputConfig *p_Inp, int type);

// Per-picture preparation before the source is read: counters, slice
// membership, picture QP, intra-refresh line, deblocking and direct values.
void prepare_picture(VideoState *p_Vid, InputConfig *p_Inp);
// The picture QP from the frame entry (redundant I pictures +5, ChangeQP).
void set_picture_qp(VideoState *p_Vid, InputConfig *p_Inp);
// The macroblock row forced intra by MbLineIntraUpdate.
void update_intra_line(VideoState *p_Vid, InputConfig *p_Inp);

// Codes the frame once into pic with reconstruction slot enc_frame_picture[pass].
void code_frame_picture(VideoState *p_Vid, Picture *pic, ImageBuffer *source, int pass);
// Codes the two fields of the frame; the top field is stored in the buffer.
void code_field_pair(VideoState *p_Vid, Picture *top, Picture *bottom);
// 1 when the field pair codes the frame at a cost no higher than the frame.
int decide_field_coding(VideoState *p_Vid, const Picture *frame, const Picture *top, const Picture *bottom);
// The frame/field Lagrangian choice on plain numbers: 1 field pair, 0 frame.
int field_pair_wins(double lambda, int frame_bits, float frame_d[3], int field_bits, float field_d[3]);

// Reconstruction set-up: sequence values, view and depth values, and the link
// to the other layer's picture of the same view component.
void copy_sps_info_to_picture(VideoState *p_Vid, StorablePicture *p);
void init_picture_3dv_info(VideoState *p_Vid, InputConfig *p_Inp, StorablePicture *r);
void link_depth_picture(VideoState *p_Vid, StorablePicture *r);
void init_recon_picture(VideoState *p_Vid, InputConfig *p_Inp, StorablePicture **slot);
// One coding of the current structure into pic (every colour plane with
// SeparateColourPlane).
void code_picture(VideoState *p_Vid, InputConfig *p_Inp, Picture *pic);
// The current structure's slice list of the frame entry.
struct FrameEntry;
struct SliceEntryList;
SliceEntryList *slice_list_of_structure(const FrameEntry *e, int structure);

// Slices of the current picture over all slice groups, then deblocking.
void code_picture_slices(VideoState *p_Vid, InputConfig *p_Inp);
// The deblocking of the picture just coded (with the measurement of the
// picture-level deblocking decision).
void deblock_coded_picture(VideoState *p_Vid, InputConfig *p_Inp);
// Bits of the picture: 8 x the byte position of every partition of every slice.
int count_picture_bits(const Picture *pic);
// Average macroblock QP, rounded half away from zero.
int average_picture_qp(int qp_sum, int macroblocks);

// Source-plane selection.
void select_frame_source_planes(VideoState *p_Vid);
void select_top_field_source_planes(VideoState *p_Vid);
void select_bottom_field_source_planes(VideoState *p_Vid);
void use_frame_source_for_fields(VideoState *p_Vid);
void use_frame_source_for_frame(VideoState *p_Vid);
// Separately coded colour planes: plane k becomes the one coded, with its own
// macroblock records (mb_data_JV) and motion field, as a monochrome picture.
void set_coding_colour_plane(VideoState *p_Vid, int k);

// Adds the per-picture counters of a reconstruction's statistics into the layer's.
void add_picture_statistics(CodingStats *layer, const CodingStats *picture);

}  // namespace quill::pack
