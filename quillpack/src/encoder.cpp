// The encoder driver: the two-layer handle, the set-up of each layer, the
// frame-and-view loop and the finishing order.
#include "encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "banner.h"
#include "ceil_log2.h"
#include "check.h"
#include "chroma_fetch.h"
#include "errdo.h"
#include "metrics.h"
#include "resample.h"
#include "storable_picture.h"
#include "wp_estimation.h"
#include "seq_structure.h"
#include "coding_loop.h"
#include "configure.h"
#include "level_limits.h"
#include "view_file.h"
#include "dpb.h"
#include "error_exit.h"
#include "image_state.h"
#include "motion_search.h"
#include "param_check.h"
#include "parset_write.h"
#include "sequence.h"
#include "poc.h"
#include "quant.h"
#include "ratectl.h"
#include "recon_output.h"
#include "report.h"
#include "slice_coding.h"
#include "source_input.h"
#include "stats.h"
#include "clip.h"

namespace quill::pack {

// ---- small helpers -------------------------------------------------------------

int encoder_max(int a, int b) { return a > b ? a : b; }
int encoder_min(int a, int b) { return a < b ? a : b; }

// Clears the picture count and the sequence-wide metrics only. The per-view counters and metrics
// in the same struct stay as they are, so setup_encoder clears those in a loop of its own.
void reset_distortion_head(DistortionStats *dist) {
  dist->picture_count = 0;
  for (DistortionMetric &m : dist->metric)
    m = DistortionMetric();
}

// ---- reconstruction file names ---------------------------------------------------

int form_recon_view_name(char *out, size_t size, const char *recon_file, int view_id) {
  // The stem is the name up to its last '.', or the whole name without one.
  const char *dot = std::strrchr(recon_file, '.');
  const int stem_len = dot ? static_cast<int>(dot - recon_file) : static_cast<int>(std::strlen(recon_file));
  // The view id is printed as a floating-point number with four decimals, so "rec.yuv" with view 1
  // becomes "recV1.0000.yuv".
  const int n = std::snprintf(out, size, "%.*sV%6.4f.yuv", stem_len, recon_file, static_cast<double>(view_id));
  // snprintf returns the length it wanted to write, without the terminator. A result equal to size
  // therefore already means a cut name and has to count as failure.
  return n >= 0 && static_cast<size_t>(n) < size;
}

namespace {

// Slot v follows the coding order, while the file name carries the view id found at that position.
// With ViewCodingOrder 0, 2, 1, slot 1 holds the file of view 2. close_layer_files walks the same
// slots.
void open_recon_view_files(VideoState *p_Vid, InputConfig *p_Inp) {
  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v) {
    if (!form_recon_view_name(p_Inp->recon_view_name[v], sizeof p_Inp->recon_view_name[v], p_Inp->ReconFile1,
                              p_Inp->ViewCodingOrder[v])) {
      refuse_keysf(500, "ReconFile1", "Reconstruction file name too long: %.200s", p_Inp->ReconFile1);
    }
    const int fd = open(p_Inp->recon_view_name[v], O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
      refuse_keysf(500, "ReconFile1", "Error open file %s", p_Inp->recon_view_name[v]);
    }
    p_Vid->recon_view_files[v] = fd;
  }
}

}  // namespace

// Padding that brings the output size to whole macroblocks (pairs with interlace).
void automatic_cropping(VideoState *p_Vid, InputConfig *p_Inp) {
  // The outer test keeps an exact multiple at 0 instead of 16: width 1920 needs no padding, while
  // width 1000 leaves 8 and gets 8 more columns, 1008 in all.
  p_Vid->auto_crop_right = (p_Inp->OutputWidth % 16) ? 16 - (p_Inp->OutputWidth % 16) : 0;
  const int interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;
  // Interlaced coding works on macroblock pairs, 32 lines high. A height of 720 is complete for
  // progressive coding, but leaves 16 over 32 and grows to 736 with interlace.
  const int unit = interlace ? 32 : 16;
  if (interlace && (p_Inp->OutputHeight & 1))
    refuse_keys("OutputHeight, PicInterlace, MbInterlace", "even number of lines required for interlaced coding", 500);
  p_Vid->auto_crop_bottom = (p_Inp->OutputHeight % unit) ? unit - (p_Inp->OutputHeight % unit) : 0;
  if (p_Vid->auto_crop_right || p_Vid->auto_crop_bottom)
    std::fprintf(stderr, "Warning: Automatic cropping activated: Coded frame Size: %dx%d\n",
                 p_Inp->OutputWidth + p_Vid->auto_crop_right, p_Inp->OutputHeight + p_Vid->auto_crop_bottom);
}

// ---- checks ---------------------------------------------------------------------

void check_mvc_coding_structure(VideoState *p_Vid) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int b = p_Inp->NumberBFrames;
  // With B pictures the intra period must hold whole groups of b + 1 pictures: for 7 B pictures a
  // period of 16 passes, and 12 leaves 4 and is refused. A period of 0 passes as well, because 0 %
  // (b + 1) is 0. The b >= 1 test comes first and keeps the divisor above zero.
  const bool ok = p_Inp->IntraPeriod == 1 || (b >= 1 && p_Inp->IntraPeriod % (b + 1) == 0) || b == 0 ||
                  p_Inp->NumberOfViews == 1;
  if (!ok) {
    error_exitf(400, "This coding structure(IntraPeriod:%d NumberBFrames:%d) for MVC is not supported by this software "
                  "now \nIIII,IPPP,Hierarchical B all can be supported during MVC coding, other coding struct may "
                  "run incorrectly\n",
                  p_Inp->IntraPeriod, b);
  }
}

// Maps level_idc to a table index from 0 to 20. The index does not simply follow level_idc: 10
// takes index 0 and 9 takes index 1. An unknown value gives a warning and the same index as
// level_idc 62, so the run goes on.
int level_index_for(int level_idc, int profile_idc, int constrained_set3_flag) {
  switch (level_idc) {
  case 9: return 1;
  case 10: return 0;
  // In profiles below 100 other than 44, H.264 signals level 1b as level_idc 11 with the third
  // constraint flag set. That combination therefore shares index 1 with level_idc 9.
  case 11: return (profile_idc < 100 && profile_idc != 44 && !constrained_set3_flag) ? 2 : 1;
  case 12: return 3;
  case 13: return 4;
  case 20: return 5;
  case 21: return 6;
  case 22: return 7;
  case 30: return 8;
  case 31: return 9;
  case 32: return 10;
  case 40: return 11;
  case 41: return 12;
  // This level owns two indices, chosen by profile, which shifts the later ones by one: 41 gives
  // 12, 42 gives 13 or 14, and 50 gives 15.
  case 42: return (profile_idc < 100 && profile_idc != 44) ? 13 : 14;
  case 50: return 15;
  case 51: return 16;
  case 52: return 17;
  case 60: return 18;
  case 61: return 19;
  case 62: return 20;
  default:
    std::fprintf(stderr, "Warning: unknown LevelIDC, using maximum level 6.2 \n");
    return 20;
  }
}

// The active sequence parameter set takes precedence over the configuration. Without one, the
// configured level and profile are used and the constraint flag counts as 0.
void set_level_index(VideoState *p_Vid) {
  const SeqParamSet *sps = p_Vid->active_sps;
  if (sps)
    p_Vid->level_index = level_index_for(static_cast<int>(sps->level_idc), static_cast<int>(sps->profile_idc), sps->constrained_set3_flag);
  else
    p_Vid->level_index = level_index_for(p_Vid->p_Inp->LevelIDC, p_Vid->p_Inp->ProfileIDC, 0);
}

// ---- layer set-up -------------------------------------------------------------------

// Resampling of the layer's output to the original size and of the depth layer
// to the texture layer's size. The resampler takes the displayed picture, so
// its input is the output size (OutputWidth x OutputHeight), not the size
// padded to whole macroblocks.
void setup_resize_records(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Vid->width != p_Inp->OriginalWidth || p_Vid->height != p_Inp->OriginalHeight) {
    // The flag is raised even when OutputOriResPic is off. In that case output_resize stays null,
    // so code that uses the record has to test the pointer and not just this flag.
    p_Vid->resample_output = 1;
    if (p_Inp->OutputOriResPic) {
      p_Vid->output_resize = alloc_resize_params();
      initSampleResize(p_Vid->output_resize, p_Inp->OutputWidth, p_Inp->OutputHeight, p_Inp->OriginalWidth,
                       p_Inp->OriginalHeight, p_Vid->yuv_format);
    }
  }
  VideoState *tex = p_Vid->p_OtherVid;
  if (p_Vid->is_depth && tex && (p_Vid->width != tex->width || p_Vid->height != tex->height)) {
    p_Vid->resample_depth_to_texture = 1;
    // Both layers carry the flag, but only the depth layer owns the resize record. This write
    // reaches into a texture layer that is already set up; running setup_encoder on the texture
    // layer afterwards would clear the flag again.
    tex->resample_depth_to_texture = 1;
    const InputConfig *tex_inp = tex->p_Inp;
    p_Vid->depth_resize = alloc_resize_params();
    initSampleResize(p_Vid->depth_resize, p_Inp->OutputWidth, p_Inp->OutputHeight,
                     tex_inp ? tex_inp->OutputWidth : tex->width, tex_inp ? tex_inp->OutputHeight : tex->height,
                     p_Vid->yuv_format);
  }
}


// Prepares one layer for coding. encoder_main calls it for the texture layer first and, in a
// ThreeDVCoding run, for the depth layer after the two have been linked. The result has code 0 on
// success; otherwise it is the failure reported by start_sequence.
OutputOpenStatus setup_encoder(VideoState *p_Vid, InputConfig *p_Inp) {
  p_Vid->p_Inp = p_Inp;
  // The per-frame statistics file starts with its header for this layer.
  p_Vid->frame_stats_first_record = 1;
  p_Vid->frame_stats_bit_snapshot = 0;

  // frame_num and picture order count lsb lengths.
  p_Vid->log2_max_frame_num_minus4 = p_Inp->Log2MaxFNumMinus4 == -1
                                         ? clip3(0, 12, ceil_log2(p_Inp->FramesToBeEncoded) - 4)
                                         : p_Inp->Log2MaxFNumMinus4;
  // A value of 0 means frame_num counts modulo 16, too short a cycle for 16 reference frames. The
  // automatic choice can end here too: 10 frames need 4 bits, 4 - 4 is 0, and 16 references are
  // then refused.
  if (p_Vid->log2_max_frame_num_minus4 == 0 && p_Inp->NumberReferenceFrames == 16) {
    error_exitf(500, " NumberReferenceFrames=%d and Log2MaxFNumMinus4=%d may lead to an invalid value of frame_num.",
                  p_Inp->NumberReferenceFrames, p_Inp->Log2MaxFNumMinus4);
  }
  if (p_Inp->Log2MaxPOCLsbMinus4 == -1) {
    // Picture order count advances by two per frame, hence the doubling below. With 300 frames,
    // 600 values need 10 bits and the field becomes 6. The second argument keeps a very short run
    // from getting fewer bits than its B picture structure needs: 1 frame with 7 B pictures counts
    // as 16.
    const int frames = encoder_max(p_Inp->FramesToBeEncoded, 2 * p_Inp->NumberBFrames + 2);
    p_Vid->log2_max_pic_order_cnt_lsb_minus4 = clip3(0, 12, ceil_log2(2 * frames) - 4);
  } else {
    p_Vid->log2_max_pic_order_cnt_lsb_minus4 = p_Inp->Log2MaxPOCLsbMinus4;
    // The left side is half the lsb range, because H.264 detects a wrap by a difference of at
    // least half that range. With a field value of 0 the half is 8, so jumpd 2 passes (8 against
    // 8) and jumpd 3 is refused (8 against 12).
    if ((1 << (p_Inp->Log2MaxPOCLsbMinus4 + 3)) < 4 * p_Inp->jumpd)
      refuse_keys("Log2MaxPOCLsbMinus4, NumberBFrames, FrameSkip",
                  "log2_max_pic_order_cnt_lsb_minus4 might not be sufficient for encoding. Increase value.", 400);
  }

  open_recon_view_files(p_Vid, p_Inp);
  // Has to run before the rate control block below, which adds the padding to the output size when
  // it counts macroblocks.
  automatic_cropping(p_Vid, p_Inp);

  if (p_Inp->NumberOfViews > 1 && !p_Vid->is_depth)
    std::fprintf(stderr, "For MVC , RPLR and MMCO  were activated automatically.\n");

  if (p_Inp->num_slice_groups_minus1) {
    read_slice_group_info(p_Inp);
    // In H.264 the slice group map types 3 to 5 are the evolving ones and work with exactly two
    // groups, so the count minus one is forced to 1.
    if (p_Inp->num_slice_groups_minus1 > 0 && p_Inp->slice_group_map_type >= 3 && p_Inp->slice_group_map_type <= 5)
      p_Inp->num_slice_groups_minus1 = 1;
  }

  if (p_Inp->RateControlEnable) {
    // The padded size is a multiple of 16 both ways, so dividing by 256 is exact: 1920x1088 gives
    // 8160 macroblocks. A BasicUnit of 0 is replaced by this count first, which also keeps the
    // modulo below from dividing by zero. A unit of 120 then fits 68 times, while 100 leaves 60
    // and is refused.
    const int frame_mbs = ((p_Inp->OutputWidth + p_Vid->auto_crop_right) *
                           (p_Inp->OutputHeight + p_Vid->auto_crop_bottom)) / 256;
    if (p_Inp->BasicUnit == 0)
      p_Inp->BasicUnit = frame_mbs;
    if (frame_mbs % p_Inp->BasicUnit != 0)
      error_exit("Frame size in macroblocks must be a multiple of BasicUnit.", 500);
    if (p_Inp->NumberOfViews > 1)
      refuse_keys("RateControlEnable, NumberOfViews", "Rate control for MVC can not be open until now.\n", 500);
  }

  level_check(p_Vid, p_Inp);

  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v)
    open_input_sequence(&p_Inp->input_file[v]);
  p_Vid->current_view_id = p_Inp->ViewCodingOrder[0];

  load_QMatrix(p_Vid, p_Inp);
  load_QOffsets(p_Vid);
  init_poc(p_Vid);
  MakeParameterSets(p_Vid, p_Inp);
  // Comes after the parameter sets are made because it looks at active_sps before it falls back on
  // the configuration.
  set_level_index(p_Vid);
  init_img(p_Vid);

  if (p_Inp->RDOptimization == 3) {
    set_errdo_concealment(p_Vid, p_Inp->ErrorConcealment);
    set_errdo_distortion(p_Vid, p_Inp->DistortionEstimation);
  }

  if (p_Inp->NumberBFrames > 0 && p_Inp->HierarchicalCoding == 3) {
    init_gop_structure(p_Vid, p_Inp);
    parse_explicit_hierarchy(p_Vid, p_Inp);
  }

  check_mvc_coding_structure(p_Vid);

  if (p_Inp->PocMemoryManagement == 3)
    parse_number_reference_tl(p_Inp->NumberReferenceTL, p_Vid->ref_count_per_tl, 6);

  if (p_Inp->DepthRangeBasedWP &&
      !(p_Inp->WPMethod == 2 && p_Inp->WeightedPrediction == 0 && p_Inp->WeightedBiprediction == 0))
    error_exit("Depth range based WP need you to set WeightedPrediction ,WeightedBiprediction, and WPMethod to 0, "
               "0, and 2 respectively ",
               400);

  p_Vid->p_Dpb->init_done = 0;
  init_dpb(p_Vid, p_Vid->p_Dpb);
  alloc_output_frame_store(p_Vid);
  reset_coding_stats(p_Vid->p_Stats, p_Inp->NumberBFrames);
  reset_distortion_head(p_Vid->p_Dist);
  reset_distortion_head(p_Vid->p_Dist_recompute);

  p_Vid->depth_jvf_active =
      p_Vid->is_depth && (p_Inp->PreJVFMode || p_Inp->InLoopJVF) && p_Inp->NumberOfViews > 1;

  // The per-view half of the reset that reset_distortion_head leaves out. It covers every
  // statistics slot, not just the configured views.
  for (DistortionStats *dist : {p_Vid->p_Dist, p_Vid->p_Dist_recompute}) {
    for (int v = 0; v < MAX_VIEWS_STATS; ++v) {
      dist->view_picture_count[v] = 0;
      for (DistortionMetric &m : dist->view_metric[v])
        m = DistortionMetric();
    }
  }

  init_global_buffers(p_Vid, p_Inp);
  if (p_Inp->WPMCPrecision)
    wpxResetWPXObject(p_Vid, p_Inp);
  Init_Motion_Search_Module(p_Vid, p_Inp);

  if (p_Vid->is_depth || p_Inp->ThreeDVCoding)
    print_3dv_banner(p_Vid, p_Inp, p_Vid->p_Stats);
  else
    print_banner(p_Vid, p_Inp, p_Vid->p_Stats);

  if (p_Inp->DistortionYUVtoRGB)
    init_yuv_to_rgb(p_Vid, p_Inp);
  if (p_Inp->RateControlEnable)
    rc_init_sequence_dispatch(p_Vid, p_Inp);

  p_Vid->last_i_poc = 0;
  p_Vid->type = 2;  // I
  p_Vid->number_b_frames = p_Inp->NumberBFrames;
  CodingStats *stats = p_Vid->p_Stats;
  stats->filler_bits = 0;
  stats->filler_bits_at_last_picture = 0;
  stats->parameter_set_bits = 0;
  for (int v = 0; v < MAX_VIEWS_STATS; ++v) {
    stats->view_filler_bits[v] = 0;
    stats->view_filler_bits_at_last_picture[v] = 0;
    stats->view_parameter_set_bits[v] = 0;
  }

  // On failure the function leaves before the chroma fetch, the search window and the resize
  // records are set, so the layer cannot be used for coding. The caller ends the run with this
  // status.
  if (const OutputOpenStatus status = start_sequence(p_Vid, p_Inp); status.code != 0) return status;
  if (p_Inp->ExplicitSeqCoding)
    open_explicit_seq_file(p_Vid, p_Inp);

  p_Vid->fetch_chroma_samples = p_Inp->ChromaMCBuffer ? chroma_fetch_plane : chroma_fetch_eighth;

  // Motion-vector search window in quarter samples.
  p_Vid->search_window[0] = -4 * p_Inp->SearchRange;
  // The four entries are minimum and maximum horizontally, then minimum and maximum vertically. A
  // SearchRange of 32 gives -128 and 128 for each pair.
  p_Vid->search_window[1] = 4 * p_Inp->SearchRange;
  p_Vid->search_window[2] = -4 * p_Inp->SearchRange;
  p_Vid->search_window[3] = 4 * p_Inp->SearchRange;

  p_Vid->anchor_frame_num = 0;
  for (StorablePicture *&pic : p_Vid->view_recon)
    pic = nullptr;
  // setup_resize_records only raises flags and overwrites pointers; it never lowers or frees them.
  // Old flags and records therefore have to go first, or a stale flag would survive and the
  // earlier record would leak.
  p_Vid->resample_output = p_Vid->resample_depth_to_texture = 0;
  free_sample_resize(p_Vid->output_resize);
  free_sample_resize(p_Vid->depth_resize);
  p_Vid->output_resize = p_Vid->depth_resize = nullptr;
  setup_resize_records(p_Vid, p_Inp);
  return {};
}

// ---- finishing ----------------------------------------------------------------------

namespace {

// The picture buffer is flushed while the reconstruction files are still open, so a picture
// written out at that moment still finds its descriptor.
void close_layer_files(VideoState *p_Vid, InputConfig *p_Inp) {
  terminate_sequence(p_Vid, p_Inp);
  flush_picture_buffer(p_Vid->p_Dpb, &p_Inp->output);
  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v) {
    close_input_sequence(&p_Inp->input_file[v]);
    // -1 marks a slot without an open file. Setting it again after the close keeps the descriptor
    // from being closed twice.
    if (p_Vid->recon_view_files[v] != -1) {
      close(p_Vid->recon_view_files[v]);
      p_Vid->recon_view_files[v] = -1;
    }
  }
}

// Frees the working modules before the report. The picture buffer, global buffers and parameter
// sets are kept until release_layer, which follows the report.
void free_layer_modules(VideoState *p_Vid, InputConfig *p_Inp) {
  free_motion_search_module(p_Vid, p_Inp);
  free_intra_refresh(p_Vid);
  fmo_uninit(p_Vid);
  free_gop_structure(p_Vid);
}

// Runs after the report and the totals, since both read p_Stats. release_img_buffers comes last
// because every call before it still needs p_Vid. The InputConfig itself survives and is freed by
// encoder_main.
void release_layer(VideoState *p_Vid, InputConfig *p_Inp) {
  release_dpb(p_Vid->p_Dpb);
  free_output_frame_store(p_Vid);
  free_global_buffers(p_Vid, p_Inp);
  ReleaseParameterSets(p_Vid);
  close_explicit_seq_file(p_Vid);
  release_img_buffers(p_Vid, p_Inp);
}

}  // namespace

// Ends both layers in a fixed order: close files, free modules, report, print the total rate,
// release. The depth layer takes part only when both of its pointers are set, so a texture-only
// run passes null for them.
void finish_encoding(VideoState *p_Vid, InputConfig *p_Inp, VideoState *p_VidDepth, InputConfig *p_InpDepth) {
  const bool depth = p_VidDepth && p_InpDepth;

  // Fetched now because p_Vid can no longer be read once release_layer has run, while the handle
  // is still needed at the end.
  EncoderHandle *handle = p_Vid->handle;
  close_layer_files(p_Vid, p_Inp);
  if (handle && handle->trace.file) {
    std::fclose(handle->trace.file);
    handle->trace.file = nullptr;
  }
  free_layer_modules(p_Vid, p_Inp);
  if (depth) {
    close_layer_files(p_VidDepth, p_InpDepth);
    free_layer_modules(p_VidDepth, p_InpDepth);
  }

  report_layer(p_Vid, p_Inp, p_Vid->p_Stats);
  if (depth)
    report_layer(p_VidDepth, p_InpDepth, p_VidDepth->p_Stats);

  // Total bit rate over both layers.
  int64 bits = p_Vid->p_Stats->total_bits;
  int views = p_Inp->NumberOfViews;
  int frames = p_Vid->p_Stats->coded_pictures;
  if (depth) {
    bits += p_VidDepth->p_Stats->total_bits + p_VidDepth->p_Stats->subset_parameter_set_bits;
    views += p_InpDepth->NumberOfViews;
    frames += p_VidDepth->p_Stats->coded_pictures;
  }
  // coded_pictures counts each view separately, so dividing by all views gives frames per view:
  // 400 pictures over 2 texture and 2 depth views are 100 frames.
  frames = views > 0 ? frames / views : 0;
  const float frame_rate = static_cast<float>(p_Inp->output.frame_rate);
  // Bits per frame times frames per second: 1,000,000 bits over 100 frames at 25 Hz are 250,000
  // bit/s, printed as 250 kbit/s. With no complete frame the rate is 0 instead of a division by
  // zero.
  float rate = frames > 0 ? static_cast<float>(bits) * frame_rate / static_cast<float>(frames) : 0.0f;
  rate /= 1000.0f;
  std::printf("Total Bit Rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", frame_rate, rate);
  for (int i = 0; i < 103; ++i)
    std::putchar('-');
  std::putchar('\n');
  std::printf("Exit 3DV-Osprey %s (%s) encoder ver", QUILL_VERSION, "LOW Profile");
  std::printf("\n");

  release_layer(p_Vid, p_Inp);
  if (depth)
    release_layer(p_VidDepth, p_InpDepth);
  // The handle must not keep pointers to released layers. Each is cleared only if it still refers
  // to the layer finished here.
  if (handle) {
    if (handle->p_Vid == p_Vid)
      handle->p_Vid = nullptr;
    if (depth && handle->p_VidDepth == p_VidDepth)
      handle->p_VidDepth = nullptr;
  }
}

// Used when no depth layer will be coded. Nulling both pointers is what tells finish_encoding and
// release_params later that there is no depth layer. The VideoState goes first, because its
// release still takes the configuration.
void free_depth_layer(EncoderHandle *handle) {
  if (handle->p_VidDepth)
    release_img_buffers(handle->p_VidDepth, handle->p_InpDepth);
  handle->p_VidDepth = nullptr;
  if (handle->p_InpDepth)
    delete handle->p_InpDepth;
  handle->p_InpDepth = nullptr;
}

// Accepts null, which is what the depth configuration is after free_depth_layer. The slice group
// arrays go back through std::free and the struct through delete, so an array added here must be
// released to match its allocation.
void release_params(InputConfig *p_Inp) {
  if (!p_Inp)
    return;
  std::free(p_Inp->run_length_minus1);
  std::free(p_Inp->top_left);
  std::free(p_Inp->bottom_right);
  std::free(p_Inp->slice_group_id);
  free_camera_arrays(p_Inp);
  delete p_Inp;
}

// ---- program start --------------------------------------------------------------------

int encoder_main(int argc, char **argv) {
  EncoderHandle *enc = nullptr;
  alloc_encoder(&enc);
  // The hook points into the handle. It therefore has to be uninstalled before each
  // std::free(enc), on the early exit as well as at the end.
  install_fatal_exit_hook(&enc->exit_hook);

  if (Configure(enc->p_Vid, enc->p_Inp, argc, argv, 0) == ConfigureStatus::answered) {
    // Help or version: nothing was set up, nothing is coded.
    release_img_buffers(enc->p_Vid, enc->p_Inp);
    free_depth_layer(enc);
    release_params(enc->p_Inp);
    install_fatal_exit_hook(nullptr);
    std::free(enc);
    return 0;
  }
  // A layer whose output cannot be opened ends the run with the writer's
  // message and code.
  auto set_up = [](VideoState *vid, InputConfig *inp) {
    const OutputOpenStatus status = setup_encoder(vid, inp);
    if (status.code != 0) end_on_output_failure(status.message, status.code);
  };
  set_up(enc->p_Vid, enc->p_Inp);

  if (enc->p_Inp->ThreeDVCoding) {
    VideoState *tex = enc->p_Vid, *dep = enc->p_VidDepth;
    InputConfig *tex_inp = enc->p_Inp, *dep_inp = enc->p_InpDepth;
    // The links must exist before the depth layer is set up, because setup_resize_records reads
    // p_OtherVid to compare the two layer sizes.
    tex->p_OtherInp = dep_inp;
    tex->p_OtherVid = dep;
    dep->p_OtherInp = tex_inp;
    dep->p_OtherVid = tex;
    // The texture pass read the same words and answered any -h first.
    const ConfigureStatus depth_status = Configure(dep, dep_inp, argc, argv, 1);
    QUILL_CHECK(depth_status == ConfigureStatus::configured);
    QUILL_CHECK(dep_inp->NumberOfViews != 0);
    // Slice header prediction follows the texture configuration in both layers.
    dep_inp->SliceHeaderPred = tex_inp->SliceHeaderPred;
    if (tex_inp->SliceHeaderPred) {
      dep_inp->PredSliceHeaderSrc = tex_inp->PredSliceHeaderSrc;
      dep_inp->PredRefListsSrc = tex_inp->PredRefListsSrc;
      dep_inp->PredWeightTableSrc = tex_inp->PredWeightTableSrc;
      dep_inp->PredDecRefPicMarkingSrc = tex_inp->PredDecRefPicMarkingSrc;
    } else {
      // With prediction off, the sources are zeroed so that values from the depth layer's own
      // configuration cannot stay in force.
      dep_inp->PredSliceHeaderSrc = dep_inp->PredRefListsSrc = 0;
      dep_inp->PredWeightTableSrc = dep_inp->PredDecRefPicMarkingSrc = 0;
    }
    set_up(dep, dep_inp);
    if (tex_inp->SliceHeaderPred) check_header_prediction_layers(dep_inp, tex_inp);
  } else {
    free_depth_layer(enc);
  }

  run_coding_loop(enc->p_Vid, enc->p_Inp, enc->p_VidDepth, enc->p_InpDepth);
  // A source shorter than one picture leaves a stream of parameter sets only: the
  // run reports, then fails instead of passing for a coded sequence.
  const bool coded_any = enc->p_Vid->p_Stats->coded_pictures > 0;
  // The message and the flag above are taken before finish_encoding, which closes the input files
  // and releases p_Vid together with the statistics.
  const std::string no_picture = std::string("No picture was coded: the input file ") +
                                 enc->p_Inp->input_file[0].name + " holds no complete frame from StartFrame " +
                                 std::to_string(enc->p_Inp->StartFrame) + " on.";
  finish_encoding(enc->p_Vid, enc->p_Inp, enc->p_VidDepth, enc->p_InpDepth);
  // Raised only after finish_encoding, so the files are closed and the report is printed even when
  // the run fails.
  if (!coded_any)
    error_exit(no_picture.c_str(), 500);

  release_params(enc->p_Inp);
  release_params(enc->p_InpDepth);
  install_fatal_exit_hook(nullptr);
  std::free(enc);
  return 0;
}

}  // namespace quill::pack
