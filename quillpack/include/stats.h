#pragma once
// Coding and distortion statistics of one encoder layer.
#include <cstdint>

#include "error_exit.h"

namespace quill::pack {

// Slice-type index of every per-type array: 0 P, 1 B, 2 I, 3 SP, 4 SI.
constexpr int NUM_SLICE_TYPES = 5;
constexpr int MAX_VIEWS_STATS = 16;
constexpr int MAX_MODE_STATS = 17;

// Kinds of distortion metric, in the order of DistortionStats::metric.
enum DistortionKind {
  SSE = 0,
  SSE_RGB = 1,
  PSNR = 2,
  PSNR_RGB = 3,
  SSIM = 4,
  SSIM_RGB = 5,
  MS_SSIM = 6,
  MS_SSIM_RGB = 7,
  TOTAL_DIST_TYPES = 8
};

// One metric: the current picture's value per component and its running means.
struct DistortionMetric {
  float value[3] = {0, 0, 0};
  float average[3] = {0, 0, 0};
  float average_by_type[NUM_SLICE_TYPES][3] = {};
};

struct DistortionStats {
  int32_t picture_count = 0;
  DistortionMetric metric[TOTAL_DIST_TYPES];
  int32_t view_picture_count[MAX_VIEWS_STATS] = {};
  DistortionMetric view_metric[MAX_VIEWS_STATS][TOTAL_DIST_TYPES];
};

struct CodingStats {
  float bit_rate = 0;
  int64_t total_bits = 0;
  int64_t bit_counter = 0;
  int64_t bit_counter_at_last_picture = 0;
  int64_t emulation_bits = 0;
  int32_t picture_mb_bits = 0;
  int32_t picture_mb_bits_at_mb_start = 0;
  int32_t direct8x8_transform_count[NUM_SLICE_TYPES][2] = {};
  int64_t mode_transform_count[NUM_SLICE_TYPES][MAX_MODE_STATS][2] = {};
  int64_t intra_chroma_mode_count[4] = {};
  // Early stops of the mode decision: macroblocks decided at the early skip,
  // and macroblocks whose intra candidates an intra-skip or the selective
  // intra test left out.
  int64_t early_skip_count = 0;
  int64_t intra_skip_count = 0;
  int32_t b_frames = 0;
  int32_t coded_pictures = 0;
  int64_t qp_sum[NUM_SLICE_TYPES] = {};
  int64_t macroblock_count[NUM_SLICE_TYPES] = {};
  int32_t pictures_by_type[NUM_SLICE_TYPES] = {};
  int64_t bits_by_type[NUM_SLICE_TYPES] = {};
  float bit_rate_by_type[NUM_SLICE_TYPES] = {};
  int64_t mode_count[NUM_SLICE_TYPES][MAX_MODE_STATS] = {};
  int64_t mode_bits[NUM_SLICE_TYPES][MAX_MODE_STATS] = {};
  int64_t mb_type_bits[NUM_SLICE_TYPES] = {};
  int64_t header_bits[NUM_SLICE_TYPES] = {};
  int64_t cbp_bits[NUM_SLICE_TYPES] = {};
  int64_t chroma_coeff_bits[NUM_SLICE_TYPES] = {};
  int64_t luma_coeff_bits[NUM_SLICE_TYPES] = {};
  int64_t cb_coeff_bits[NUM_SLICE_TYPES] = {};
  int64_t cr_coeff_bits[NUM_SLICE_TYPES] = {};
  int64_t delta_qp_bits[NUM_SLICE_TYPES] = {};
  int64_t stuffing_bits[NUM_SLICE_TYPES] = {};
  int32_t parameter_set_bits = 0;
  int32_t picture_non_vcl_bits = 0;
  int64_t filler_bits = 0;
  int64_t filler_bits_at_last_picture = 0;
  float view_bit_rate[MAX_VIEWS_STATS] = {};
  int64_t view_bit_counter[MAX_VIEWS_STATS] = {};
  int64_t view_bit_counter_at_last_picture[MAX_VIEWS_STATS] = {};
  int64_t view_bits_by_type[MAX_VIEWS_STATS][NUM_SLICE_TYPES] = {};
  int32_t view_parameter_set_bits[MAX_VIEWS_STATS] = {};
  int32_t view_picture_non_vcl_bits[MAX_VIEWS_STATS] = {};
  int64_t view_filler_bits[MAX_VIEWS_STATS] = {};
  int64_t view_filler_bits_at_last_picture[MAX_VIEWS_STATS] = {};
  int64_t subset_parameter_set_bits = 0;
  // 8x8 blocks of B macroblocks predicted from the iterative bi-predictive
  // motion sets (set 1: list 1 searched, set 2: list 0 searched).
  int64_t bipred_set_blocks[2] = {};
};

// Running mean with the current item counted: mean = ((n - 1) * mean + value) / n.
inline float running_mean(float mean, float value, int n) {
  return n > 0 ? ((float)(n - 1) * mean + value) / (float)n : value;
}

// Clears a layer's or a picture's statistics; the B-frame count of the
// configuration stays with them (the reports divide by it).
inline void reset_coding_stats(CodingStats *stats, int b_frames) {
  *stats = CodingStats();
  stats->b_frames = b_frames;
}

// Fatal exit that first finishes both layers (reports and statistics files)
// and then ends the program with code -1. Its callers print their message first.
[[noreturn]] inline void error_exit_with_report() { fatal_exit(-1, FatalExitKind::report); }

}  // namespace quill::pack
