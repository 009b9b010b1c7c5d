// Counts of the coding tools' use in one layer, printed in the layer's final
// report so that a run shows whether a switched-on tool took effect.
#pragma once

#include <cstdint>

namespace quill::pack {

struct ToolUseStats {
  // Slice-header prediction: slices written in the predicted form, and of
  // those the ones with predicted reference lists, weight table and marking.
  int64_t predicted_headers = 0, predicted_ref_lists = 0, predicted_weight_tables = 0, predicted_markings = 0;
  // Joint view filter of depth: filter runs and the samples they changed.
  int64_t pre_filter_runs = 0, pre_filtered_samples = 0;
  int64_t in_loop_runs = 0, in_loop_filtered_samples = 0;
  // Depth source pictures mapped through the nonlinear depth model.
  int64_t nonlinear_depth_pictures = 0;
  // Macroblocks coded with luminance compensation, and by mode: P skip,
  // 16x16, 16x8, 8x16, 8x8.
  int64_t alc_macroblocks = 0;
  int64_t alc_by_mode[5] = {};
  // Macroblocks of texture slices whose motion came from a depth-based
  // predictor (a substitute in a vector predictor, or skip and direct motion).
  int64_t depth_based_mvp_macroblocks = 0;
  // Depth macroblocks decided with the view-synthesis distortion in their costs.
  int64_t view_synthesis_rdo_macroblocks = 0;
  // Depth macroblocks that inherited the texture motion (mb_inside_view_mvp_flag),
  // depth intra skip macroblocks (mb_disp_flag) and depth intra blocks whose
  // DC prediction was the edge prediction.
  int64_t inside_view_macroblocks = 0, depth_intra_skip_macroblocks = 0, psip_blocks = 0;
  // Macroblocks that rate-distortion optimised quantisation over several QPs
  // coded at a QP other than the slice's.
  int64_t rdoq_qp_macroblocks = 0;
  // Levels that the RDOQ search set below or above plain rounding, counted
  // over every trial coding of the mode decision.
  int64_t rdoq_lowered_levels = 0, rdoq_raised_levels = 0;
  // Macroblocks of inter slices forced intra by the intra-update row and by
  // random intra refresh.
  int64_t line_refresh_macroblocks = 0, random_refresh_macroblocks = 0;
  // Partition references that restricted references refused because their
  // motion reached an area refreshed after that reference.
  int64_t restricted_references = 0;
  // Intra 16x16 macroblocks whose prediction mode the rate-distortion
  // decision of the four modes chose.
  int64_t i16_rd_macroblocks = 0;
  // Sub-partition candidates of 8x8 blocks that the rate-distortion
  // decisions coded, and the coding-state restores between them, from the
  // state before the block (SubMBCodingState 2) or at the macroblock's
  // start (1).
  int64_t sub_mb_trials = 0, sub_mb_block_restores = 0, sub_mb_start_restores = 0;
  // Bi-predictive motion sets of partitions that were not costed, since their
  // vectors equal those of a pair costed before them.
  int64_t bipred_sets_not_costed = 0;
  // Macroblocks whose adaptive-rounding records moved the rounding offsets.
  int64_t adaptive_rounding_updates = 0;
  // Slices written with explicit weights (a weight table), with implicit
  // bi-predictive weights, and with weights derived from the depth ranges.
  int64_t explicit_wp_slices = 0, implicit_wp_slices = 0, depth_range_wp_slices = 0;
  // Marking commands written in slice headers, by memory_management_control_
  // operation (1 to 6), and IDR slices that mark their picture long-term.
  int64_t marking_commands[7] = {};
  int64_t long_term_idr_slices = 0;
  // Spare picture messages written, the spare frames they list and the spare
  // macroblocks of those frames.
  int64_t spare_picture_messages = 0, spare_pictures = 0, spare_macroblocks = 0;
};

}  // namespace quill::pack
