#pragma once

namespace quill::play {
// Slice header reading (H.264 7.3.3 with the MVC and 3D additions), slice
// header prediction from an earlier slice of the access unit.
struct Slice;
struct VideoState;
struct Bitstream;


// Marking operations accepted in one header: far more than any reference
// buffer needs, and a bound on what damaged data can make us allocate.
constexpr int MAX_MARKING_OPERATIONS = 66;

// Both calls return the bits read so far, or -1 when the header does not fit
// the decoder's records (the slice is then refused; a message has been printed).
int read_slice_header_first(Slice *currSlice);
int read_slice_header_rest(Slice *currSlice);

int read_pred_weight_table(Slice *currSlice);
void reset_wp_weights(Slice *currSlice);
int read_dec_ref_pic_marking(VideoState *p_Vid, Bitstream *s, Slice *currSlice);

// Prediction sources 1 to 3; return 0 when the source record does not exist.
int predict_slice_header(Slice *currSlice, int src);
int predict_ref_lists(Slice *currSlice, int src);
int predict_pred_weight_table(Slice *currSlice, int src);
int predict_dec_ref_pic_marking(Slice *currSlice, int src);

// The list-modification command arrays of a slice (MAX_LIST_SIZE entries per
// list), allocated when missing, and their release with the marking list.
// The header record of a view order index and layer, made zero-filled on
// first use (most streams use one or two of the slots); null out of range.
SliceHeaderRecord *view_header_record(VideoState *p_Vid, int voidx, int layer);
void free_header_record(SliceHeaderRecord *r);
void alloc_slice_header_buffers(Slice *currSlice);
void free_slice_header_buffers(Slice *currSlice);

// Position of (layer, view index) in the access unit's component order, or -1.
int component_index(int layer, const VideoState *p_Vid, int voidx);
// Records that a slice of the component (layer, view order index) arrived:
// the arrival order of the access unit's components, which component_index
// gives where the sequence parameter sets give none.
void note_component_arrival(VideoState *p_Vid, int layer, int voidx);
// View order index of the slice: position of its view id in the active subset
// set's view list, 0 without one.
int slice_view_order_index(const Slice *currSlice);

}  // namespace quill::play
