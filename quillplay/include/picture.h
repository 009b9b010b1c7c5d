#pragma once
// Decoding control of the decoder: NAL unit dispatch and slice reading, the
// new-picture test, picture set-up and completion, the picture loop, slice
// set-up with its weighted-prediction tables and the macroblock loop, view
// order lookups, picture output and concealment of lost frames.
#include "dpb_buffer.h"
#include "decoder_records.h"
#include "acquisition.h"

namespace quill::play {

// Values of the previous slice for the new-picture test (H.264 7.4.1.2.4).
struct OldSlice {
  int field_pic_flag;
  int frame_num;
  int nal_ref_idc;
  int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  byte bottom_field_flag;
  byte idr_flag;
  int idr_pic_id;
  int pps_id;
  int view_id;
  int inter_view_flag;
  int anchor_pic_flag;
  int is_depth;
  // The sequence set the slice was read with: slices of one picture share it
  // (their picture parameter set names it), so a slice naming another starts
  // a picture of its own.
  const SeqParamSet *sps;
};

// ---- View order (view_order.cpp) -------------------------------------------

int get_view_order_index(const VideoState *p_Vid, int view_id);
int get_num_inter_view_refs(const VideoState *p_Vid, int view_id, int anchor, int list);
// Whether a later view of the picture's access unit may predict from it: its
// inter_view_flag is set and a view after it in view order lists its view
// among its anchor or non-anchor references.
bool later_view_may_predict_from(const VideoState *p_Vid, const StorablePicture *p);
int find_left_view(Slice *currSlice, int view_id);
int find_right_view(Slice *currSlice, int view_id);
int create_view_synthesis_picture(Slice *currSlice);

// ---- Slice reading (slice_read.cpp) ----------------------------------------

int read_new_slice(Slice *currSlice);
Slice *malloc_slice(InputConfig *p_Inp, VideoState *p_Vid);
void free_slice(Slice *currSlice);
void check_ref_lists(Slice *currSlice);

// ---- Picture set-up and completion (picture_setup.cpp) ---------------------

int is_new_picture(const StorablePicture *dec_picture, const Slice *currSlice, const OldSlice *old);
void copy_slice_to_old(const Slice *currSlice, OldSlice *old);
void init_old_slice(OldSlice *old);
void init_picture(Slice *currSlice, VideoState *p_Vid, InputConfig *p_Inp);
void exit_picture(VideoState *p_Vid, StorablePicture **dec_picture);
// Releases the picture being decoded (and its colour-plane pictures) without
// storing it: after a fatal error, or when it cannot be completed.
void drop_open_picture(VideoState *p_Vid);
// Installs the routine that ends a picture left open when the parameter sets change.
void install_picture_finish(VideoState *p_Vid);
void copy_dec_picture_JV(VideoState *p_Vid, StorablePicture *dst, const StorablePicture *src);
void mbaff_post_process(VideoState *p_Vid);
void collect_depth_for_jvf(VideoState *p_Vid, StorablePicture *p);
void compute_output_frame_number(VideoState *p_Vid, StorablePicture *p);
// Prepares the deblocking filter for a picture (when the filter is built).
void run_init_deblocking(VideoState *p_Vid, int mbaff_frame_flag);

// ---- One picture (picture_decode.cpp) --------------------------------------

void init_picture_decoding(VideoState *p_Vid);
void set_picture_dimensions(VideoState *p_Vid, Slice *currSlice);
void pair_texture_picture(VideoState *p_Vid, Slice *currSlice);
void update_redundant_state(Slice *currSlice, VideoState *p_Vid);

// ---- Slice set-up and the macroblock loop (slice_decode.cpp) ---------------

// The slice's lists and prediction state, once its sets are the active ones
// (activate_slice_sets).
void init_slice(VideoState *p_Vid, Slice *currSlice);
void decode_slice(Slice *currSlice, int current_header);
void decode_slice_macroblocks(Slice *currSlice);
// Marks the references of the slice's lists that stand for pictures missing
// before the recovery point.
void mark_reference_entries(Slice *currSlice, VideoState *p_Vid);
void fill_wp_params(Slice *currSlice);
void derive_depth_range_weights(const int defaults[3], Slice *currSlice, int ***weights, int ***offsets);
// Entry points into the macroblock layer: installing a slice's routines and
// starting its arithmetic decoder. While that layer is not part of the build
// they do nothing and the macroblock loop passes over the slice's
// macroblocks without decoding them.
void macroblock_layer_install(Slice *currSlice);
void macroblock_layer_start_cabac(Slice *currSlice);
// Per picture: the neighbour locators of the picture kind and the reset of
// every macroblock record.
void macroblock_layer_start_picture(VideoState *p_Vid, Slice *currSlice);
// Joins the three colour planes of a picture coded with separate planes.
void macroblock_layer_finish_picture(VideoState *p_Vid);


// ---- Output (output.cpp) ---------------------------------------------------

OutputFrame *get_free_output_frame(OutputFrame **list, int field_mode);
void compact_output_frame_list(VideoState *p_Vid);
void write_output_frames(OutputFrame *list, int release_all);
void free_output_frame_list(OutputFrame *list);

void write_out_picture(VideoState *p_Vid, StorablePicture *p);
void direct_output_picture(VideoState *p_Vid, StorablePicture *p);
// Writes and frees the depth pictures held for the joint view filter.
void write_held_jvf_pictures(VideoState *p_Vid);
void write_stored_frame_out(VideoState *p_Vid, FrameStore *fs);
// Output frame number and, with a reference file, PSNR of a complete frame.
void measure_output_picture(VideoState *p_Vid, StorablePicture *fr, int view_id);
// Installs the picture sink of the decoder state (once, when it is allocated).
void install_picture_sink(VideoState *p_Vid);
void flush_pending_field_output(VideoState *p_Vid);
void output_unpaired_field(VideoState *p_Vid, FrameStore *fs);
void fill_picture_grey(VideoState *p_Vid, StorablePicture *p);
void init_unpaired_field_store(VideoState *p_Vid);
void free_unpaired_field_store(VideoState *p_Vid);
void max_filter_3x3(imgpel **plane, imgpel **work, int width, int height);
void JointViewFilterDecoded(VideoState *p_Vid, StorablePicture **depth_pictures);
// Name of the output file of a view: the configured name cut at its last
// '.', then "V<view_id>.yuv"; empty when no file is to be written.
void output_file_name(const char *configured, int view_id, char *out, int out_size);

// ---- Depth ranges and disparity tables (depth_tables.cpp) -----------------

void load_depth_ranges(VideoState *p_Vid);
void build_disparity_tables(VideoState *p_Vid, const AcquisitionInfo *acq, int count);
void select_disparity_tables(VideoState *p_Vid, const StorablePicture *p);
// Whether the tables were built from other acquisition values than those now active.
bool depth_ranges_stale(const VideoState *p_Vid);

// ---- Concealment of lost frames (conceal_frames.cpp) -----------------------

void conceal_lost_frames(DecodedPictureBuffer *p_Dpb, Slice *currSlice);
void conceal_poc_gaps(DecodedPictureBuffer *p_Dpb, int diff);
void drop_oldest_poc(DecodedPictureBuffer *p_Dpb);
void conceal_into_output_store(DecodedPictureBuffer *p_Dpb, int pos);
void output_concealed_frame(DecodedPictureBuffer *p_Dpb, int poc, int *p_out);
// Releases the concealed frames not yet written and the lost-reference store.
void free_concealment_state(VideoState *p_Vid);

}  // namespace quill::play
