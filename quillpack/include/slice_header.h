#pragma once
// The slice header writer: the header of partition A, the slice_id header of
// partitions B and C, and the marking it carries.
namespace quill::pack {

struct Slice;
struct Bitstream;
struct DecRefPicMarking;

// Slice header of partition A; returns the bits written.
int write_slice_header(Slice *currSlice);
// Header of data partition B or C (part_no 1 or 2): slice_id alone.
int write_partition_slice_id(Slice *currSlice, int part_no);
// The slice_type code: the slice type, plus 5 with a single view.
int slice_type_code(const Slice *currSlice);
int write_dec_ref_pic_marking(Bitstream *bs, DecRefPicMarking *p_drpm, int idr_flag, int no_output_of_prior_pics_flag,
                              int long_term_reference_flag);

}  // namespace quill::pack
