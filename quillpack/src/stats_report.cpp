// Final report of a layer on standard output, and the fatal exit that runs the
// finishing of both layers first.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "encoder.h"
#include "error_exit.h"
#include "global.h"
#include "report.h"
#include "stats.h"
#include "timing.h"

namespace quill::pack {

namespace {

// Makes a count fit to be a divisor: 0 becomes 1, and 5 stays 5. A type without pictures then
// shows its own bits, normally 0, instead of failing the division.
int64_t max1(int64_t v) { return v > 1 ? v : 1; }

// The three figures printed side by side for one colour component. `psnr` is an average handed in
// ready-made, while the other two are derived from the average squared error.
struct ComponentQuality {
  float psnr, csnr, mse;
};

// `sse_avg` is the squared error summed over a whole picture, so dividing by `samples` gives the
// error per sample: 12672 over 25344 samples is 0.5. A component without samples reports 0 instead
// of dividing by zero.
ComponentQuality component_quality(float psnr_avg, float sse_avg, float max_sq, float samples) {
  return {psnr_avg, compute_csnr(max_sq, samples, sse_avg), samples > 0 ? sse_avg / samples : 0.0f};
}

void print_quality_line(const char *label, const ComponentQuality &q) {
  std::printf(" %s { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n", label, q.psnr, q.csnr, q.mse);
}

// Expects the time totals in milliseconds, so report_layer must convert them from ticks before
// calling. PSNR and squared error come from the recomputed distortion when that is in use.
void print_quality(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats) {
  const DistortionStats *dist = p_Vid->use_recomputed_distortion ? p_Vid->p_Dist_recompute : p_Vid->p_Dist;
  const float samples[3] = {static_cast<float>(p_Inp->output.size_cmp[0]), static_cast<float>(p_Inp->output.size_cmp[1]),
                            static_cast<float>(p_Inp->output.size_cmp[2])};
  const char *yuv_names[3] = {"Y", "U", "V"};
  const double time_ms = static_cast<double>(p_Vid->total_coding_time);

  // Pictures times 1000 over milliseconds gives pictures per second: 50 pictures in 20000 ms print
  // as 2.50 fps. A total time of 0 prints a rate of 0.
  std::printf(" Total encoding time for the seq.  : %7.3f sec (%3.2f fps)\n", time_ms * 0.001,
              ratio_or_zero(p_Stats->coded_pictures * 1000.0, time_ms));
  std::printf(" Total ME time for sequence        : %7.3f sec \n\n", static_cast<double>(p_Vid->total_me_time) * 0.001);
  if (p_Inp->RDOptimization == 2 || p_Inp->SkipIntraInInterSlices)
    std::printf(" Mode decision early stops         : %lld early skips, %lld macroblocks without intra trials\n\n",
                static_cast<long long>(p_Stats->early_skip_count), static_cast<long long>(p_Stats->intra_skip_count));

  for (int k = 0; k < 3; ++k)
    print_quality_line(yuv_names[k],
                       component_quality(dist->metric[PSNR].average[k], dist->metric[SSE].average[k],
                                         static_cast<float>(p_Vid->max_imgpel_value_comp_sq[k]), samples[k]));

  if (p_Inp->NumberOfViews > 1) {
    // The second bound keeps the index inside the per-view arrays when more views are configured
    // than they hold. `v` counts in coding order, and the printed number is the view it maps to in
    // ViewCodingOrder.
    for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS_STATS; ++v) {
      std::printf("\n");
      for (int k = 0; k < 3; ++k) {
        const ComponentQuality q =
            component_quality(dist->view_metric[v][PSNR].average[k], dist->view_metric[v][SSE].average[k],
                              static_cast<float>(p_Vid->max_imgpel_value_comp_sq[k]), samples[k]);
        std::printf(" View%2d_%s { PSNR (dB), cSNR (dB), MSE }   : { %7.3f, %7.3f, %9.5f }\n",
                    p_Inp->ViewCodingOrder[v], yuv_names[k], q.psnr, q.csnr, q.mse);
      }
    }
  }

  if (p_Inp->DistortionYUVtoRGB == 1) {
    const char *rgb_names[3] = {"R", "G", "B"};
    // All three colours use the peak value and sample count of component 0. Indexing with k, as
    // the YUV loop does, would scale G and B with the figures of the chroma planes.
    for (int k = 0; k < 3; ++k)
      print_quality_line(rgb_names[k],
                         component_quality(dist->metric[PSNR_RGB].average[k], dist->metric[SSE_RGB].average[k],
                                           static_cast<float>(p_Vid->max_imgpel_value_comp_sq[0]), samples[0]));
  }

  // SSIM and MS-SSIM always come from the first measurement.
  const DistortionStats *first = p_Vid->p_Dist;
  // The labels are printf formats and must agree with the branch that uses them: a pair label
  // takes two values and a single label one. The lambda serves both SSIM and MS-SSIM, which differ
  // only in metric index and text.
  auto print_ssim_family = [&](int kind, int rgb_kind, const char *pair_labels[3], const char *single_labels[3]) {
    for (int k = 0; k < 3; ++k) {
      if (p_Inp->DistortionYUVtoRGB == 1)
        std::printf(pair_labels[k], first->metric[kind].average[k], first->metric[rgb_kind].average[k]);
      else
        std::printf(single_labels[k], first->metric[kind].average[k]);
    }
  };
  if (p_Inp->DistortionSSIM == 1) {
    const char *pairs[3] = {" SSIM {Y, R}                       : { %5.4f, %5.4f }\n",
                            " SSIM {U, G}                       : { %5.4f, %5.4f }\n",
                            " SSIM {V, B}                       : { %5.4f, %5.4f }\n"};
    const char *singles[3] = {" Y SSIM                            : %5.4f\n",
                              " U SSIM                            : %5.4f\n",
                              " V SSIM                            : %5.4f\n"};
    print_ssim_family(SSIM, SSIM_RGB, pairs, singles);
  }
  if (p_Inp->DistortionMS_SSIM == 1) {
    const char *pairs[3] = {" MS-SSIM {Y, R}                    : { %5.4f, %5.4f }\n",
                            " MS-SSIM {U, G}                    : { %5.4f, %5.4f }\n",
                            " MS-SSIM {V, B}                    : { %5.4f, %5.4f }\n"};
    const char *singles[3] = {" Y MS-SSIM                         : %5.4f\n",
                              " U MS-SSIM                         : %5.4f\n",
                              " V MS-SSIM                         : %5.4f\n"};
    print_ssim_family(MS_SSIM, MS_SSIM_RGB, pairs, singles);
  }
  std::printf("\n");
}

// Covers every slice type, including those the report does not list by name, so totals built from
// it can exceed the sum of the printed I, P and B parts.
int64_t sum_types(const int64_t (&v)[NUM_SLICE_TYPES]) {
  int64_t s = 0;
  for (int64_t x : v)
    s += x;
  return s;
}


// How often the coding tools of the layer were used, one line per tool in
// use; tools that are off print nothing.
void print_tool_use(const VideoState *p_Vid, const InputConfig *p_Inp, const CodingStats *p_Stats) {
  const ToolUseStats &u = p_Vid->tool_use;
  if (p_Inp->WeightedPrediction || p_Inp->WeightedBiprediction)
    std::printf(" Weighted slices                   : %" PRId64 " explicit, %" PRId64 " implicit\n",
                u.explicit_wp_slices, u.implicit_wp_slices);
  // The tools that also test is_depth are reported in one layer only. Depth tools stay silent in
  // the texture report and texture tools in the depth report, even though the configuration
  // switches them on for the run.
  if (p_Inp->DepthRangeBasedWP && p_Vid->is_depth)
    std::printf(" Depth-range weighted slices       : %" PRId64 "\n", u.depth_range_wp_slices);
  if (p_Inp->BiPredMotionEstimation)
    std::printf(" Bi-predictive motion set blocks   : %" PRId64 " (set 1), %" PRId64 " (set 2)\n",
                p_Stats->bipred_set_blocks[0], p_Stats->bipred_set_blocks[1]);
  if (p_Inp->BiPredMotionEstimation)
    std::printf(" Bi-predictive sets not costed     : %" PRId64 " (equal to a pair costed before)\n",
                u.bipred_sets_not_costed);
  // This sum only decides whether the line appears. Long-term IDR slices are included so that a
  // run with those alone still prints it.
  int64_t marking = u.long_term_idr_slices;
  for (int64_t n : u.marking_commands) marking += n;
  if (marking != 0) {
    std::printf(" Marking commands written          :");
    for (int op = 1; op < 7; ++op) std::printf(" op%d %" PRId64 ",", op, u.marking_commands[op]);
    std::printf(" long-term IDR %" PRId64 "\n", u.long_term_idr_slices);
  }
  if (p_Inp->SliceHeaderPred)
    std::printf(" Slices with predicted headers     : %" PRId64 " (reference lists %" PRId64 ", weight tables %" PRId64
                ", marking %" PRId64 ")\n",
                u.predicted_headers, u.predicted_ref_lists, u.predicted_weight_tables, u.predicted_markings);
  if (p_Inp->PreJVFMode && p_Vid->is_depth)
    std::printf(" Joint view pre-filter             : %" PRId64 " runs, %" PRId64 " samples changed\n", u.pre_filter_runs,
                u.pre_filtered_samples);
  if (p_Inp->NonlinearDepth && p_Vid->is_depth)
    std::printf(" Nonlinear depth mapped pictures   : %" PRId64 "\n", u.nonlinear_depth_pictures);
  // The order of alc_by_mode is fixed by this text: index 0 is skip, followed by 16x16, 16x8, 8x16
  // and 8x8.
  if (p_Inp->AdaptiveLuminanceCompensation && !p_Vid->is_depth)
    std::printf(" Luminance-compensated macroblocks : %" PRId64 " (skip %" PRId64 ", 16x16 %" PRId64 ", 16x8 %" PRId64
                ", 8x16 %" PRId64 ", 8x8 %" PRId64 ")\n",
                u.alc_macroblocks, u.alc_by_mode[0], u.alc_by_mode[1], u.alc_by_mode[2], u.alc_by_mode[3],
                u.alc_by_mode[4]);
  if (p_Inp->DepthBasedMVP && !p_Vid->is_depth)
    std::printf(" Depth-based predicted macroblocks : %" PRId64 "\n", u.depth_based_mvp_macroblocks);
  if (p_Inp->ViewSynRDO && p_Vid->is_depth)
    std::printf(" View-synthesis RD macroblocks     : %" PRId64 "\n", u.view_synthesis_rdo_macroblocks);
  if (p_Inp->IVMP && p_Vid->is_depth)
    std::printf(" Inside-view predicted macroblocks : %" PRId64 "\n", u.inside_view_macroblocks);
  if (p_Inp->DISP && p_Vid->is_depth)
    std::printf(" Depth intra skip macroblocks      : %" PRId64 "\n", u.depth_intra_skip_macroblocks);
  if (p_Inp->PSIP && p_Vid->is_depth)
    std::printf(" Depth edge DC predicted blocks    : %" PRId64 "\n", u.psip_blocks);
  if (p_Inp->MbLineIntraUpdate || p_Inp->RandomIntraMBRefresh)
    std::printf(" Intra-refreshed macroblocks       : %" PRId64 " (update row), %" PRId64 " (random)\n",
                u.line_refresh_macroblocks, u.random_refresh_macroblocks);
  if (p_Inp->RestrictRefFrames)
    std::printf(" References refused (refreshed)    : %" PRId64 " partitions\n", u.restricted_references);
  if (p_Inp->I16RDOpt)
    std::printf(" Intra 16x16 modes decided by RD   : %" PRId64 " macroblocks\n", u.i16_rd_macroblocks);
  if (p_Inp->SubMBCodingState != 2)
    std::printf(" Sub-partition trials (8x8 blocks) : %" PRId64 " codings; state restores: %" PRId64
                " from the block start, %" PRId64 " from the macroblock start\n",
                u.sub_mb_trials, u.sub_mb_block_restores, u.sub_mb_start_restores);
  if (p_Inp->AdaptiveRounding)
    std::printf(" Adaptive-rounding updates         : %" PRId64 "\n", u.adaptive_rounding_updates);
  if (p_Inp->UseRDOQuant)
    std::printf(" RDOQ levels (trial codings)       : %" PRId64 " lowered, %" PRId64 " raised\n", u.rdoq_lowered_levels,
                u.rdoq_raised_levels);
  // With a single QP to try there is no other one to choose, so the line needs RDOQ_QP_Num above 1
  // as well as the quantizer itself.
  if (p_Inp->UseRDOQuant && p_Inp->RDOQ_QP_Num > 1)
    std::printf(" RDOQ macroblocks at another QP    : %" PRId64 "\n", u.rdoq_qp_macroblocks);
  if (p_Inp->SparePictureOption)
    std::printf(" Spare picture messages            : %" PRId64 " (%" PRId64 " spare frames, %" PRId64 " macroblocks)\n",
                u.spare_picture_messages, u.spare_pictures, u.spare_macroblocks);
  if (p_Inp->InLoopJVF && p_Vid->is_depth)
    std::printf(" In-loop joint view filter         : %" PRId64 " runs, %" PRId64 " samples changed\n", u.in_loop_runs,
                u.in_loop_filtered_samples);
}

}  // namespace

// Computes 10 * log10(peak squared * samples / squared error), a PSNR taken from the averaged
// error instead of an average of PSNR values. For a peak squared of 65025, 25344 samples and an
// error of 12672 the result is about 51.141 dB. An error of 0 has no finite value and returns 0.
float compute_csnr(float max_value_sq, float samples, float mean_sse) {
  if (mean_sse == 0.0f)
    return 0.0f;
  return static_cast<float>(10.0 * std::log10(static_cast<double>(max_value_sq) *
                                              (static_cast<double>(samples) / static_cast<double>(mean_sse))));
}

// Completes the totals of a layer, prints them and then writes the statistics files. It changes
// its inputs on the way: the times are converted in place and the stuffing bits are added to
// `emulation_bits`. It must therefore run once per layer, since a second call would convert and
// add again.
void report_layer(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats) {
  int64_t bit_use[5][2] = {};
  // SP pictures are counted with the P pictures here and also get a row of their own: 5 P and 2 SP
  // pictures give divisors of 7 and 2.
  bit_use[P_SLICE][0] = max1(p_Stats->pictures_by_type[P_SLICE] + p_Stats->pictures_by_type[SP_SLICE]);
  bit_use[B_SLICE][0] = max1(p_Stats->pictures_by_type[B_SLICE]);
  bit_use[I_SLICE][0] = p_Stats->pictures_by_type[I_SLICE];
  bit_use[SP_SLICE][0] = max1(p_Stats->pictures_by_type[SP_SLICE]);

  // From here on both totals are in milliseconds. print_quality, the short line for Verbose 0 and
  // write_log_files all rely on that, so the conversion has to stay ahead of them.
  p_Vid->total_coding_time = ticks_to_ms(p_Vid->total_coding_time);
  p_Vid->total_me_time = ticks_to_ms(p_Vid->total_me_time);

  // Adds up all bit categories of each slice type for the row of average bits per frame. A new
  // category in CodingStats has to be added here too, or that average will miss it.
  for (int t = 0; t < NUM_SLICE_TYPES; ++t) {
    int64_t bits = 0;
    for (int m = 0; m < MAX_MODE_STATS; ++m)
      bits += p_Stats->mode_bits[t][m];
    bits += p_Stats->mb_type_bits[t] + p_Stats->header_bits[t] + p_Stats->cbp_bits[t] + p_Stats->chroma_coeff_bits[t] +
            p_Stats->luma_coeff_bits[t] + p_Stats->cb_coeff_bits[t] + p_Stats->cr_coeff_bits[t] +
            p_Stats->delta_qp_bits[t] + p_Stats->stuffing_bits[t];
    bit_use[t][1] = bits;
  }

  // Every type's rate is taken over all coded pictures, not over its own count.
  const float r = static_cast<float>(p_Inp->output.frame_rate);
  for (int t : {I_SLICE, P_SLICE, B_SLICE, SP_SLICE})
    p_Stats->bit_rate_by_type[t] = static_cast<float>(
        ratio_or_zero(static_cast<float>(p_Stats->bits_by_type[t]) * r, static_cast<float>(p_Stats->coded_pictures)));

  const char *layer = p_Vid->is_depth ? "Depth" : "Texture";
  if (p_Inp->Verbose == 3)
    std::printf("-------------------------------------- %s Average data all frames  -------------------------------------\n\n",
                layer);
  else
    std::printf("-------------------------------------- %s Average data all frames  ------------------------------------\n\n",
                layer);

  if (p_Inp->Verbose != 0)
    print_quality(p_Vid, p_Inp, p_Stats);
  else
    std::printf(" Total encoding time for the seq.  : %5.3f sec (%5.2f fps)\n\n",
                static_cast<double>(p_Vid->total_coding_time) * 0.001,
                ratio_or_zero(p_Stats->coded_pictures * 1000.0, static_cast<double>(p_Vid->total_coding_time)));

  const int views = p_Inp->NumberOfViews;
  const bool several = views > 1;
  // The layer total is made of parameter sets, filler data and the slices of every type. The
  // summary line names only part of this, so its figures in parentheses can add up to less than
  // the total.
  const int64_t layer_total = p_Stats->parameter_set_bits + p_Stats->filler_bits + sum_types(p_Stats->bits_by_type);
  int64_t view_total[MAX_VIEWS_STATS] = {};
  // Filled only when there are several views. With a single view the array stays 0 and the loops
  // that print it are skipped too.
  for (int v = 0; several && v < views && v < MAX_VIEWS_STATS; ++v)
    view_total[v] = p_Stats->view_parameter_set_bits[v] + p_Stats->view_filler_bits[v] +
                    sum_types(p_Stats->view_bits_by_type[v]);

  int64_t total = layer_total, bits_i = p_Stats->bits_by_type[I_SLICE], bits_p = p_Stats->bits_by_type[P_SLICE],
          bits_b = p_Stats->bits_by_type[B_SLICE];
  int64_t nvb = p_Stats->parameter_set_bits;
  // In this case the printed figures are rebuilt from the counters of the views instead of the
  // layer's own. Only the summary line changes, because the bit rate further down still uses
  // layer_total.
  if (several && p_Vid->fld_flag) {
    total = bits_i = bits_p = bits_b = nvb = 0;
    for (int v = 0; v < views && v < MAX_VIEWS_STATS; ++v) {
      total += view_total[v];
      bits_i += p_Stats->view_bits_by_type[v][I_SLICE];
      bits_p += p_Stats->view_bits_by_type[v][P_SLICE];
      bits_b += p_Stats->view_bits_by_type[v][B_SLICE];
      nvb += p_Stats->view_parameter_set_bits[v];
    }
  }
  const bool with_b = p_Stats->pictures_by_type[B_SLICE] != 0;
  if (with_b)
    std::printf(" Total bits                        : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", B %" PRId64
                " NVB %d) \n",
                total, bits_i, bits_p, bits_b, static_cast<int>(nvb));
  else
    std::printf(" Total bits                        : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", NVB %d) \n", total,
                bits_i, bits_p, static_cast<int>(nvb));

  for (int v = 0; several && v < views && v < MAX_VIEWS_STATS; ++v) {
    const int64_t *vb = p_Stats->view_bits_by_type[v];
    if (with_b)
      std::printf(" View %1d Total-bits                 : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", B %" PRId64
                  " NVB %d) \n",
                  p_Inp->ViewCodingOrder[v], view_total[v], vb[I_SLICE], vb[P_SLICE], vb[B_SLICE],
                  p_Stats->view_parameter_set_bits[v]);
    else
      std::printf(" View %1d Total-bits                 : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", NVB %d) \n",
                  p_Inp->ViewCodingOrder[v], view_total[v], vb[I_SLICE], vb[P_SLICE],
                  p_Stats->view_parameter_set_bits[v]);
  }

  // `coded_pictures` covers all views, so it is shared out among them to get the length of the
  // sequence: 200 pictures in 2 views last as long as 100. The division is by at least 2, since it
  // is made only for several views.
  const int pictures_per_view = several ? p_Stats->coded_pictures / views : p_Stats->coded_pictures;
  // With 3000000 bits, 100 pictures per view and 25 frames per second this gives 750000 bit/s,
  // printed as 750.00 kbit/s. It must be set before the files are written, because both the
  // statistics file and log.dat print it.
  p_Stats->bit_rate =
      static_cast<float>(ratio_or_zero(static_cast<float>(layer_total) * r, static_cast<float>(pictures_per_view)));
  p_Stats->total_bits = layer_total;
  std::printf(" Bit rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", r, p_Stats->bit_rate / 1000.0f);
  for (int v = 0; several && v < views && v < MAX_VIEWS_STATS; ++v) {
    // Uses the same picture count as the layer rate, so the rates of the views are comparable with
    // it and with each other.
    p_Stats->view_bit_rate[v] =
        static_cast<float>(ratio_or_zero(static_cast<float>(view_total[v]) * r, static_cast<float>(pictures_per_view)));
    std::printf(" View %d BR (kbit/s)  @ %2.2f Hz    : %5.2f\n", p_Inp->ViewCodingOrder[v], r,
                p_Stats->view_bit_rate[v] / 1000.0f);
  }

  // The stuffing bits of all slice types join the count collected during coding, and the stored
  // total is updated along with the printed one.
  p_Stats->emulation_bits += sum_types(p_Stats->stuffing_bits);
  std::printf(" Bits to avoid Startcode Emulation : %" PRId64 " \n", p_Stats->emulation_bits);
  std::printf(" Bits for parameter sets           : %d \n", p_Stats->parameter_set_bits);
  std::printf(" Bits for filler data              : %" PRId64 " \n", p_Stats->filler_bits);
  print_tool_use(p_Vid, p_Inp, p_Stats);
  std::printf("\n");

  // Only the length of the closing line depends on Verbose: 96 dashes for 2, 103 for 3 and 79 for
  // any other value.
  const int closing = p_Inp->Verbose == 2 ? 96 : p_Inp->Verbose == 3 ? 103 : 79;
  for (int i = 0; i < closing; ++i)
    std::putchar('-');
  std::putchar('\n');

  // Both writers come last because they read the rates, the converted times and `bit_use`
  // completed above.
  write_stats_file(p_Vid, p_Inp, p_Stats, bit_use);
  write_log_files(p_Vid, p_Inp, p_Stats);

  if (p_Inp->ReportFrameStats) {
    // Ends this layer's block of records in stat_frame.dat with a dash line. The file is opened
    // directly and not through open_with_title, so this step never writes a title, even if it has
    // to create the file.
    FILE *f = open_appended_stats_file("stat_frame.dat", "ReportFrameStats");
    write_dash_line(f, 465);
    std::fclose(f);
    write_mode_log(p_Vid, p_Inp, p_Stats);
  }
}

}  // namespace quill::pack
