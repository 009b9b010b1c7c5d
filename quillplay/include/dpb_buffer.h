#pragma once
// Decoded picture buffers of the decoder: the picture, frame-store and buffer
// records, buffer sizing, reference marking (H.264 8.2.5), storage with output
// by bumping, reference list initialisation (8.2.4.2, H.8.2.1) and list
// modification (8.2.4.3, H.8.2.2.3).
//
// One buffer per layer (texture, depth) holds the pictures of every view; a
// frame store carries the view id of its pictures and every marking, output
// and list operation filters by it (view id -1: all views, flushing only).
#include <cstdint>
#include <cstdio>

#include "decoder_records.h"
#include "types.h"  // PicMotionRecord, MotionVector

namespace quill::play {

struct SeqParamSet;
struct SampleResize;

// Per-macroblock mode record kept for texture motion inheritance by depth.
struct MbModeRecord {
  int16_t mb_type;
  int8_t sub_mode[4];
  int8_t part_dir[4];
};

// One decoded frame or field. Zero-filled at allocation.
struct StorablePicture {
  int structure;  // FRAME, TOP_FIELD, BOTTOM_FIELD
  int poc, top_poc, bottom_poc, frame_poc;
  unsigned int frame_num;
  unsigned int is_recovery_frame;
  int pic_num, long_term_pic_num, long_term_frame_idx;
  byte is_long_term;
  int used_for_reference;
  int is_output;
  int non_existing;  // stands in for a frame_num gap
  int separate_colour_plane_flag;

  int size_x, size_y, size_x_cr, size_y_cr;
  int size_x_minus1, size_y_minus1, size_x_cr_minus1, size_y_cr_minus1;
  int coded_as_frame;
  int mbaff_frame_flag;
  unsigned int PicWidthInMbs, PicSizeInMbs;
  int luma_pad_y, luma_pad_x, chroma_pad_y, chroma_pad_x;

  imgpel **imgY;    // padded luma plane
  imgpel ***imgUV;  // two padded chroma planes; null for 4:0:0

  PicMotionRecord **mv_info;       // [size_y / 4][size_x / 4]
  PicMotionRecord **plane_mv_info[3];  // separate colour planes only
  byte *mb_field;                  // per macroblock address: field macroblock of an MBAFF frame
  byte *plane_mb_field[3];

  StorablePicture *top_field, *bottom_field, *frame;

  int slice_type, idr_flag, no_output_of_prior_pics_flag, long_term_reference_flag,
      adaptive_ref_pic_buffering_flag;
  int chroma_format_idc, frame_mbs_only_flag, frame_cropping_flag;
  int frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  int qp, chroma_qp_offset[2], slice_qp_delta;
  DecRefPicMarking *marking_operations;  // taken over from the slice header, consumed by marking
  int concealed_pic;

  int tone_mapping_present, tone_map_model_id, tone_map_bit_depth;
  byte *tone_mapping_lut;

  int *p_out;  // output file handle of the picture's layer and view
  int view_id, is_depth, inter_view_flag, anchor_pic_flag;
  double z_near, z_far;
  SeqParamSet *sps;
  StorablePicture *partner;
  // The view-synthesis reference picture of a view (it stands for the view
  // synthesised from its neighbours and carries no samples of its own), and
  // the neighbour on its left.
  int is_vsp;
  int left_view_id;
  int no_ref;          // stands for a reference missing before the recovery point

  int luma_stride, chroma_stride, luma_padded_height, chroma_padded_height;
  int coding_type;  // 0 frame, 1 field, 3 MBAFF frame
  int reduced_resolution;
  SampleResize *resize_params;
  int full_width, full_height, full_width_cr, full_height_cr;
  MbModeRecord *mb_records;  // one per macroblock address
  byte depth_lut[256];
  int depth_lut_size;
  byte view_depth_lut[256];
  int view_depth_lut_size;
  PicturePool *pool;           // takes the picture back when it is released (null: freed)
  PictureId id;                // its number in pool->names, kept while the record lives
};

// The layer (LAYER_TEXTURE, LAYER_DEPTH) of a picture.
inline int layer_of(const StorablePicture *p) { return p->is_depth ? LAYER_DEPTH : LAYER_TEXTURE; }

inline PictureId picture_id(const StorablePicture *p) { return p != nullptr ? p->id : kNoPicture; }

// The picture is a view-synthesis reference (no samples of its own).
inline bool is_vsp_picture(const StorablePicture *p) { return p != nullptr && p->is_vsp != 0; }

// One slot of a buffer.
struct FrameStore {
  int is_used;        // bit 0 top present, bit 1 bottom present; 3 frame or pair
  int is_reference;   // same bits: parts used for reference
  int is_long_term;   // same bits: parts marked long-term
  int was_reference;  // same bits: parts that were references when stored
  unsigned int frame_num;
  unsigned int is_recovery_frame;
  int frame_num_wrap;
  int long_term_frame_idx;
  int is_output;
  int poc;
  int conceal_reference;
  StorablePicture *frame, *top_field, *bottom_field;
  int *p_out;
  int view_id;  // -1 when empty
  int inter_view_flag[2];  // per field: 0 top or frame, 1 bottom
  int anchor_pic_flag[2];
};

struct DecodedPictureBuffer {
  VideoState *p_Vid;
  FrameStore **fs;      // size entries, stores in use first, in storage order
  unsigned int size;
  unsigned int used_size;
  FrameStore **fs_ref;  // short-term reference stores of the view last refreshed
  FrameStore **fs_ltref;
  unsigned int ref_count;
  unsigned int ltref_count;
  int last_output_poc;
  int last_output_view_id;
  int max_long_term_frame_idx[MAX_NUM_VIEWS];  // per view order index, -1 none
  int num_ref_frames;
  int init_done;
  FrameStore *pending_field_store;  // store with an unpaired first field
  // Written non-reference frames that later views of their access unit may
  // predict from, one per earlier view (the first interview_held_count
  // entries); they leave when a picture of another access unit is stored.
  FrameStore *interview_held[MAX_NUM_VIEWS];
  int interview_held_count;
};

// ---- Pictures, stores and buffers (dpb_buffer.cpp) --------------------------------

StorablePicture *alloc_storable_picture(VideoState *p_Vid, int structure, int size_x, int size_y, int size_x_cr,
                                        int size_y_cr);
void release_storable_picture(StorablePicture *p);
// A picture for decoding into, or for the fields of a frame or the frame of two
// fields: a pooled one of the same shape when there is one (its field map and
// mode records cleared, its samples and motion records left, since the caller
// writes every one of them), otherwise a new one.
StorablePicture *alloc_decoded_picture(VideoState *p_Vid, int structure, int size_x, int size_y, int size_x_cr,
                                       int size_y_cr);
// Frees the pooled pictures.
void drain_picture_pool(PicturePool *pool);
FrameStore *alloc_frame_store();
// Releases the store and its pictures, which leave the joint-view-filter
// slots first (a dropped store may hold a depth picture that waits there).
void release_frame_store(VideoState *p_Vid, FrameStore *fs);
bool is_multiview_profile(int profile_idc);
int dpb_size_for_level(const SeqParamSet *sps);
int dpb_size_for_views(VideoState *p_Vid);
void init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb);
void re_init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb);
void dpb_free(DecodedPictureBuffer *p_Dpb);
void dpb_refresh_ref_list(DecodedPictureBuffer *p_Dpb, int view_id);
void dpb_refresh_ltref_list(DecodedPictureBuffer *p_Dpb, int view_id);
// Creates the two empty buffer records of a decoder and installs flush_dpb.
void alloc_dpb_records(VideoState *p_Vid);
// Releases both buffers, their records and both no-reference pictures.
void free_dpb_records(VideoState *p_Vid);
// Whether a store may leave the buffer: written and no part a reference.
bool is_removable(const FrameStore *fs);
bool is_store_reference(const FrameStore *fs);

// Repeats the edge samples of a picture's planes into their borders, for
// motion compensation past the picture's edges.
void pad_picture(VideoState *p_Vid, StorablePicture *p);
void pad_plane(imgpel **rows, int width, int height, int pad_x, int pad_y);

// ---- Reference marking (dpb_marking.cpp) -----------------------------------

void mark_idr_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p);
void sliding_window_marking(DecodedPictureBuffer *p_Dpb, StorablePicture *p);
void adaptive_marking(DecodedPictureBuffer *p_Dpb, StorablePicture *p);
void unmark_store(FrameStore *fs);
void unmark_store_long_term(FrameStore *fs);
void unmark_short_term_of_view(DecodedPictureBuffer *p_Dpb, int view_id);
void unmark_long_term_by_index(DecodedPictureBuffer *p_Dpb, int idx, int view_id);
// Frees a list of marking operations and empties it.
void free_dec_ref_pic_marking(DecRefPicMarking **list);

// ---- Storage, output order, flushing (dpb_store.cpp) -----------------------

void dpb_store_picture(DecodedPictureBuffer *p_Dpb, StorablePicture *p);
// Frees the held store of a written non-reference frame that later views predicted from.
void release_interview_held(DecodedPictureBuffer *p_Dpb);
void dpb_flush(DecodedPictureBuffer *p_Dpb, int view_id);
void insert_gap_frames(VideoState *p_Vid, Slice *currSlice);
// The first frame_num a gap from `first` up to (not including) `next` makes a
// frame for, under the run's max_gap_frames; *skipped counts those before it.
unsigned int first_gap_frame_made(const VideoState *p_Vid, unsigned int first, unsigned int next, unsigned int *skipped);
int output_one_frame(DecodedPictureBuffer *p_Dpb, int view_id);
// Position of the unwritten store with the smallest poc of the view (-1: any),
// -1 when none; *poc receives its count.
int get_smallest_poc(DecodedPictureBuffer *p_Dpb, int view_id, int *poc);
int remove_unused_frame(DecodedPictureBuffer *p_Dpb, int view_id);
void remove_frame_from_dpb(DecodedPictureBuffer *p_Dpb, int pos);
// Clears a picture about to be released from the joint-view-filter slots.
void forget_jvf_picture(VideoState *p_Vid, const StorablePicture *p);
// The same for every picture of a store (its frame and its fields: a depth
// field waits in the slots as itself).
void forget_jvf_store(VideoState *p_Vid, const FrameStore *fs);
void insert_picture_in_store(VideoState *p_Vid, FrameStore *fs, StorablePicture *p);
void dpb_split_field(VideoState *p_Vid, FrameStore *fs);
void dpb_combine_field(VideoState *p_Vid, FrameStore *fs);
// Two fields pair into one frame only with planes of one size and format: a
// damaged stream can follow a field with one of another sequence set's size,
// which then stays a field of its own.
bool fields_pair(const StorablePicture *first, const StorablePicture *second);

// ---- Reference lists (dpb_lists.cpp, dpb_modify.cpp) -----------------------

void init_lists_for_i(Slice *currSlice);
void init_lists_for_p(Slice *currSlice);
void init_lists_for_b(Slice *currSlice);
void init_lists_for_i_view(Slice *currSlice);
void init_lists_for_p_view(Slice *currSlice);
void init_lists_for_b_view(Slice *currSlice);
void refresh_pic_numbers(Slice *currSlice);
void build_mbaff_field_lists(Slice *currSlice);
void compute_direct_distance_scale(Slice *currSlice, StorablePicture ***listX);
void append_interview_list(DecodedPictureBuffer *p_Dpb, int structure, int list, FrameStore **stores, int *count,
                           int currPOC, int view_id, int anchor_pic_flag);

void release_ref_pic_list_reordering_buffer(Slice *currSlice);
void modify_ref_pic_list(Slice *currSlice, int list);
void modify_ref_pic_list_mvc(Slice *currSlice, int list, int currPOC);
void prepare_slice_ref_lists(Slice *currSlice, int currPOC);

// The rows that prediction of colour plane `plane` (0 luma) reads in ref: 4:4:4
// colour planes are predicted like luma, each from the same plane. A
// reference of another chroma format (damage across a change of sequence set)
// has no colour plane of luma size: its luma stands in.
inline imgpel **prediction_plane(const StorablePicture *ref, int plane) {
  const bool planes_luma_sized = ref->imgUV != nullptr && ref->size_x_cr == ref->size_x && ref->size_y_cr == ref->size_y;
  return plane == 0 || !planes_luma_sized ? ref->imgY : ref->imgUV[plane - 1];
}

}  // namespace quill::play
