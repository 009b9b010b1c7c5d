// The syntax-writer table of a slice: the CABAC and CAVLC writers of every
// macroblock-layer element the slice's type can carry, and for every element
// it cannot carry a writer that refuses, so that no slot is ever left empty.
// The reference-index writers depend on the built list lengths.
#include "bitstream.h"
#include "cabac.h"
#include "error_exit.h"
#include "global.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "slice.h"
#include "slice_coding.h"

namespace quill::pack {

namespace {

// A call of one of these is a fault of the macroblock writer that asked: the
// slice type or entropy mode has no such element.
[[noreturn]] void refuse_writer(const Slice *s, const char *element) {
  error_exitf(600, "a slice of type %d with %s cannot write %s", s->slice_type,
              s->symbol_mode == 1 ? "CABAC" : "CAVLC", element);
}
// Macroblock elements a slice may have no code for, named for the message.
constexpr char kMbSkipFlag[] = "mb_skip_flag";
constexpr char kMbVsskipFlag[] = "mb_vsskip_flag";
constexpr char kMbDirectTypeFlag[] = "mb_direct_type_flag";
constexpr char kMbInsideViewMvpFlag[] = "mb_inside_view_mvp_flag";
constexpr char kMbDispFlag[] = "mb_disp_flag";
constexpr char kDepthDcValues[] = "the depth DC-replacement values";
constexpr char kCodedBlockFlag[] = "coded_block_flag";
template <const char *kElement>
void refuse_element(Macroblock *mb, SyntaxElement *, DataPartition *) {
  refuse_writer(mb->p_Slice, kElement);
}
void refuse_ref_idx(SyntaxElement *, DataPartition *part) { refuse_writer(part->p_Slice, "ref_idx of an empty list"); }
int refuse_mb_motion(Macroblock *mb) { refuse_writer(mb->p_Slice, "the motion of an inter macroblock"); }
int refuse_coeff4x4_cavlc(Macroblock *mb, int, int, int, int) {
  refuse_writer(mb->p_Slice, "a CAVLC coefficient block");
}

bool intra_set(int type) { return type == I_SLICE || type == SI_SLICE; }

// The macroblock-layer writers of the slice type and the coded_block_pattern
// maps of the chroma format, common to both entropy modes.
void set_mb_layer_writers(const Slice &s, bool i_set, SyntaxWriters &w) {
  const bool b = s.slice_type == B_SLICE;
  w.write_mb_layer = i_set ? write_mb_layer_i : b ? write_mb_layer_b : write_mb_layer_p;
  w.write_mb_motion = i_set ? refuse_mb_motion : b ? write_mb_motion_b : write_mb_motion_p;
  const int yuv = s.p_Vid->yuv_format;
  const bool chroma = yuv == 1 || yuv == 2;
  w.cbp_map_intra = chroma ? cbp_codenum_intra_chroma : cbp_codenum_intra_luma_only;
  w.cbp_map_inter = chroma ? cbp_codenum_inter_chroma : cbp_codenum_inter_luma_only;
}

}  // namespace

SyntaxWriters cabac_writers(const Slice &s) {
  SyntaxWriters w;
  const int type = s.slice_type;
  const bool b = type == B_SLICE;
  // CABAC codes SI slices with the P set (the SI prefix of mb_type is its own);
  // only I slices have no skip signalling.
  const bool i_set = type == I_SLICE;
  w.write_mb_type = i_set ? write_mb_type_i_cabac : b ? write_mb_type_b_cabac : write_mb_type_p_cabac;
  w.write_mb_skip_flag = i_set ? refuse_element<kMbSkipFlag> : b ? write_mb_skip_flag_b_cabac : write_mb_skip_flag_p_cabac;
  w.write_mb_vsskip_flag = i_set ? refuse_element<kMbVsskipFlag>
                            : b   ? write_mb_vsskip_flag_b_cabac
                                  : write_mb_vsskip_flag_p_cabac;
  w.write_mb_direct_type_flag = b ? write_mb_direct_type_flag_cabac : refuse_element<kMbDirectTypeFlag>;
  w.write_mb_inside_view_mvp_flag = i_set ? refuse_element<kMbInsideViewMvpFlag> : write_inside_view_mvp_flag_cabac;
  w.write_mb_disp_flag = write_mb_disp_flag_cabac;
  w.write_mb_table_flag = write_mb_table_first_cabac;
  w.write_mb_table_value = write_mb_table_value_cabac;
  w.write_intra_pred_mode = write_intra_pred_mode_cabac;
  w.write_sub_mb_type = b ? write_sub_mb_type_b_cabac : write_sub_mb_type_p_cabac;
  for (int list = 0; list < 6; ++list) {
    const int size = s.listXsize[list];
    w.write_ref_idx[list] = size == 0   ? refuse_ref_idx
                             : size == 1 ? write_nothing
                             : b         ? write_ref_idx_b_cabac
                                         : write_ref_idx_p_cabac;
  }
  w.write_mvd = write_mvd_cabac;
  w.write_cbp = write_cbp_cabac;
  w.write_mb_qp_delta = write_mb_qp_delta_cabac;
  w.write_intra_chroma_pred_mode = write_chroma_pred_mode_cabac;
  w.write_mb_field_flag = write_mb_field_flag_cabac;
  w.write_transform_8x8_flag = write_transform_size_flag_cabac;
  w.write_coded_block_flag =
      s.p_Vid->yuv_format == 3 ? write_coded_block_flag_444_cabac : write_coded_block_flag_cabac;
  w.write_mb_coeffs = write_mb_coeffs_cabac;
  w.write_coeff4x4_cavlc = refuse_coeff4x4_cavlc;
  set_mb_layer_writers(s, i_set, w);
  return w;
}

SyntaxWriters cavlc_writers(const Slice &s) {
  SyntaxWriters w;
  w.write_mb_type = write_ue_partition_compat;
  // CAVLC signals skipped macroblocks with mb_skip_run and has no code for the
  // CABAC-only flags of the 3D tools; mb_inside_view_mvp_flag is a u(1)
  // written in place.
  w.write_mb_skip_flag = refuse_element<kMbSkipFlag>;
  w.write_mb_vsskip_flag = refuse_element<kMbVsskipFlag>;
  w.write_mb_direct_type_flag = refuse_element<kMbDirectTypeFlag>;
  w.write_mb_inside_view_mvp_flag = refuse_element<kMbInsideViewMvpFlag>;
  w.write_mb_disp_flag = refuse_element<kMbDispFlag>;
  w.write_mb_table_flag = refuse_element<kDepthDcValues>;
  w.write_mb_table_value = refuse_element<kDepthDcValues>;
  w.write_intra_pred_mode = write_intra_pred_mode_cavlc;
  w.write_sub_mb_type = write_ue_partition;
  for (int list = 0; list < 6; ++list) {
    const int size = s.listXsize[list];
    w.write_ref_idx[list] = size == 0   ? refuse_ref_idx
                             : size == 1 ? write_nothing
                             : size == 2 ? write_inverted_flag_partition
                                         : write_ue_partition;
  }
  w.write_mvd = write_se_partition_compat;
  w.write_cbp = write_mapped_ue_partition;
  w.write_mb_qp_delta = write_se_partition_compat;
  w.write_intra_chroma_pred_mode = write_ue_partition_compat;
  w.write_mb_field_flag = write_flag_partition_compat;
  w.write_transform_8x8_flag = write_flag_partition_compat;
  w.write_coded_block_flag = refuse_element<kCodedBlockFlag>;
  w.write_mb_coeffs = write_mb_coeffs_cavlc;
  w.write_coeff4x4_cavlc = s.p_Vid->yuv_format == 3 ? writeCoeff4x4_CAVLC_p444 : writeCoeff4x4_CAVLC;
  set_mb_layer_writers(s, intra_set(s.slice_type), w);
  return w;
}

SyntaxWriters slice_syntax_writers(const Slice &s) { return s.symbol_mode == 1 ? cabac_writers(s) : cavlc_writers(s); }

}  // namespace quill::pack
