#pragma once
// Decoded picture buffer of one layer: all views' reconstructed pictures held
// for reference and for output in picture order, with reference marking,
// field/frame conversion, reference lists and the encoder's modification and
// marking command lists.
#include <cstddef>
#include <cstdint>

#include "picture_buffer.h"
#include "storable_picture.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct PictureFormat;
struct SeqParamSet;
struct Slice;
struct DecRefPicMarking;

// ---- buffer and records ----
// Whether the picture being coded is an IDR picture.
bool current_picture_is_idr(const VideoState *p_Vid);
int dpb_size_for_level(const SeqParamSet *sps);
void init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb);
void release_dpb(DecodedPictureBuffer *p_Dpb);

bool pic_is_short_term(const StorablePicture *p);
bool pic_is_long_term(const StorablePicture *p);
bool holds_short_term_ref(const FrameStore *fs);
bool holds_long_term_ref(const FrameStore *fs);
bool holds_any_ref(const FrameStore *fs);

// Three-way comparisons on pointer arrays (negative: first element sorts first).
int cmp_pic_num_desc(const void *a, const void *b);
int cmp_lt_pic_num_asc(const void *a, const void *b);
int cmp_store_frame_num_wrap_desc(const void *a, const void *b);
int cmp_store_lt_frame_idx_asc(const void *a, const void *b);
int cmp_pic_poc_asc(const void *a, const void *b);
int cmp_pic_poc_desc(const void *a, const void *b);
int cmp_store_poc_asc(const void *a, const void *b);
int cmp_store_poc_desc(const void *a, const void *b);

// ---- storage and output ----
void store_decoded_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output);
void replace_top_field_by_frame(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output);
// Writes every stored picture in output order and leaves the buffer empty.
void flush_picture_buffer(DecodedPictureBuffer *p_Dpb, PictureFormat *output);
void find_next_output(DecodedPictureBuffer *p_Dpb, int *poc, int *pos);
bool remove_one_unneeded_store(DecodedPictureBuffer *p_Dpb);
void remove_store(DecodedPictureBuffer *p_Dpb, int pos);
// Writes the next store in output order; false (nothing written) when its
// picture waits for the joint view filter of its time instance.
bool write_one_store(DecodedPictureBuffer *p_Dpb, PictureFormat *output);
// Builds the sub-sample planes of a reference (per colour plane with
// SeparateColourPlane).
void build_subpel_planes(VideoState *p_Vid, StorablePicture *p);

// ---- reference marking ----
void mark_idr_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output);
void sliding_window_marking(DecodedPictureBuffer *p_Dpb, StorablePicture *p);
void execute_marking_commands(DecodedPictureBuffer *p_Dpb, StorablePicture *p, PictureFormat *output);
void rebuild_short_term_index(DecodedPictureBuffer *p_Dpb);
void rebuild_long_term_index(DecodedPictureBuffer *p_Dpb);
void check_ref_frame_count(DecodedPictureBuffer *p_Dpb);
void unmark_store(FrameStore *fs);
void unmark_store_long_term(FrameStore *fs);
// Frees a marking command list (any length); the head becomes null.
void free_marking_command_list(DecRefPicMarkingNode **head);

// ---- field and frame conversion ----
void combine_fields(VideoState *p_Vid, FrameStore *fs);
void split_frame(VideoState *p_Vid, FrameStore *fs);
void mark_field_motion(StorablePicture *p);

// ---- reference lists ----
void refresh_pic_nums(Slice *currSlice);
void init_lists_intra(Slice *currSlice);
void build_ref_lists_p(Slice *currSlice);
void build_ref_lists_b(Slice *currSlice);
void interleave_field_refs(int structure, FrameStore **stores, int n, StorablePicture **list, int *size,
                           int long_term);
void build_mbaff_field_lists(Slice *currSlice);
void append_interview_refs(Slice *currSlice);
void fill_interview_list(DecodedPictureBuffer *p_Dpb, int structure, int list_idx, FrameStore **list, int *count,
                         int poc, int view_id, int anchor);
void apply_ref_list_modification(Slice *currSlice, int list_idx);
void alloc_ref_pic_list_reordering_buffer(Slice *currSlice);
void release_ref_pic_list_reordering_buffer(Slice *currSlice);
void alloc_interview_reordering_buffer(Slice *currSlice);
void release_interview_reordering_buffer(Slice *currSlice);
void compute_direct_scale_factors(Slice *currSlice, StorablePicture ***listX);
// Frees the six lists of a slice.
void release_ref_lists(Slice *currSlice);

// ---- encoder list modification commands ----
using TemporalListCommandsFn = void (*)(Slice *currSlice, StorablePicture **list, int size, int *idc,
                                        int *abs_diff, int *lt_idx, int list_idx);
void init_list_modification(Slice *currSlice);
void modify_ref_lists(Slice *currSlice);
// Appends to a non-base view's order string (capacity `size` bytes) the groups it
// leaves out when the groups it names hold no entry for list 0 (or list 1 of a B
// slice) while others do: len/c are the temporal and inter-view entry counts.
void complete_ref_list_order(char *order, size_t size, int len0, int c0, int len1, int c1, bool is_b);
void order_commands_frame(Slice *currSlice, StorablePicture **list, int size, int *idc, int *abs_diff,
                          int *lt_idx, int list_idx);
void order_commands_field(Slice *currSlice, StorablePicture **list, int size, int *idc, int *abs_diff,
                          int *lt_idx, int list_idx);
void interview_list_commands(Slice *currSlice, FrameStore **stores, int count, int *idc, int *abs_diff_view,
                             int list_idx);
void vsp_list_commands(Slice *currSlice, int *idc, int *vsp_idx, int list_idx);
void reorder_by_setting(Slice *currSlice);
// A redundant picture's list 0: one command that places the frame `distance`
// frame numbers back at index 0.
void point_list0_at_redundant_reference(Slice *currSlice, int distance);
void reorder_lists_default(Slice *currSlice);

// ---- encoder marking command lists ----
void poc_based_ref_management(DecodedPictureBuffer *p_Dpb, int curr_pic_num);
void poc_based_ref_management_field_pic(DecodedPictureBuffer *p_Dpb, int curr_pic_num);
void mvc_anchor_based_ref_management_frame_pic(DecodedPictureBuffer *p_Dpb, Slice *currSlice, int curr_pic_num);
void temporal_layer_ref_management_frame_pic(VideoState *p_Vid, int curr_pic_num);
void temporal_layer_window_ref_management(DecodedPictureBuffer *p_Dpb, int curr_pic_num);
void long_term_ref_management(VideoState *p_Vid, int long_term_frame_idx);
// The slice set-up step: the marking command list of the picture by the
// strategy of the configuration (at most one routine per slice).
void choose_marking_commands(Slice *currSlice);

// ---- services of the picture coder (least forms until it provides them) ----
void make_subpel_planes(VideoState *p_Vid, StorablePicture *p);
void make_subpel_planes_for_plane(VideoState *p_Vid, int plane, StorablePicture *p);

}  // namespace quill::pack
