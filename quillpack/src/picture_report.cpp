// The statistics line of each coded view component. Its content depends on
// Verbose (1 to 4), on one view or several views, and on DistortionSSIM; the
// column header that matches it is printed by the banner.
#include "picture_report.h"

#include <cstdio>

#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "picture_distortion.h"
#include "seq_structure.h"
#include "stats.h"

namespace quill::pack {

namespace {

// Capacity handed to snprintf for each held half line in jvf_work; a buffer there must have at
// least this many bytes, and longer text is cut instead of running past it.
constexpr int kLineBufferSize = 1024;

// The values every line shows besides the bit counts.
struct LineValues {
  // Counts skipped source frames too: with FrameSkip 2, coded frame 5 shows as 5 * 3 = 15.
  int frame;  // source frame index
  int view, tid, qp, met, intra, direct, l0, l1, pass, ref;
  // This and anchor point at string literals, so a LineValues can be copied freely and nothing has
  // to be released.
  const char *frm_fld;
  const char *anchor;
};

// Gathers the shared columns from the layer's current state, so it must run after the picture is
// coded and after the driver has set picture_average_qp and turned me_time from ticks into
// milliseconds. Called earlier, it would show the previous picture's QP or a raw tick count.
LineValues line_values(const VideoState *p_Vid) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const FrameEntry *e = p_Vid->current_frame_entry;
  LineValues v{};
  v.frame = p_Vid->frame_no * (p_Inp->FrameSkip + 1);
  v.view = p_Vid->current_view_id;
  // Without a frame entry the layer's own temporal level stands in; the anchor column then reads
  // Non-Anchor.
  v.tid = e ? e->temporal_level : p_Vid->temporal_level;
  v.qp = p_Vid->picture_average_qp;
  v.met = (int)(int32_t)p_Vid->me_time;
  v.intra = p_Vid->intra_mb_count;
  v.direct = 0;
  v.l0 = p_Vid->active_refs_l0;
  v.l1 = p_Vid->active_refs_l1;
  v.pass = p_Vid->rd_pass_index;
  v.ref = p_Vid->nal_reference_idc;
  v.frm_fld = p_Vid->fld_flag ? "FLD" : "FRM";
  v.anchor = e && e->anchor_pic_flag ? "Anchor" : "Non-Anchor";
  return v;
}

bool several_views(const VideoState *p_Vid) { return p_Vid->p_Inp->NumberOfViews >= 2; }

// Keeps the low 32 bits so that the value fits a %d column: 4294967301 (2^32 + 5) shows as 5.
// Passing the 64-bit value straight to %d would mismatch the format.
int low32(int64_t x) { return (int)(int32_t)(uint32_t)(uint64_t)x; }

// Bits of the picture: VCL and filler bits since the last snapshot, low 32 bits.
int picture_bits(const CodingStats *st) {
  // The unsigned subtraction stays right when a counter crosses 2^32 between two pictures: from
  // 4294967290 to 4294967306 the low halves are 4294967290 and 10, and their difference wraps to
  // 16. The last_picture values must still be those of the previous picture, which is why the
  // driver takes its new snapshot after reporting.
  const uint32_t bits = (uint32_t)(uint64_t)st->bit_counter - (uint32_t)(uint64_t)st->bit_counter_at_last_picture;
  const uint32_t filler = (uint32_t)(uint64_t)st->filler_bits - (uint32_t)(uint64_t)st->filler_bits_at_last_picture;
  return (int32_t)(bits + filler);
}

// Filler share alone, with the same wrapping difference. These bits are already inside
// picture_bits, so the Verbose 4 column is a part of the total and not an addition to it.
int filler_bits(const CodingStats *st) {
  return (int32_t)((uint32_t)(uint64_t)st->filler_bits - (uint32_t)(uint64_t)st->filler_bits_at_last_picture);
}

// The mode-decision lambda of a row at the picture's QP, truncated.
int lambda_of_row(const VideoState *p_Vid, int row) {
  // Without a lambda table the column shows 0 and the line is still printed.
  if (!p_Vid->mode_lambda_table) return 0;
  // The average QP is used directly as the column index, so it has to be computed and within the
  // table's range before any report. A lambda of 57.9 shows as 57.
  return (int)p_Vid->mode_lambda_table[row][p_Vid->picture_average_qp];
}

// The line of one picture: label, lambda row and weighted-prediction value by type.
void print_picture_line(VideoState *p_Vid, const char *label, int lambda_row, int wp, int direct, int64_t time) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const CodingStats *st = p_Vid->p_Stats;
  const DistortionStats *dist = p_Vid->p_Dist;
  // Room for three characters and the terminator, matching the %3s label column; a longer label
  // would be cut to three.
  char pic_type[4];
  std::snprintf(pic_type, sizeof pic_type, "%s", label);
  const int bits = picture_bits(st);
  // Verbose 1 and 2 leave these bits out of the total, while 3 and 4 add them and also show them
  // separately: 12000 picture bits with 240 non-VCL bits give 12240 and 240.
  const int nvb = st->picture_non_vcl_bits;
  const int ql = lambda_of_row(p_Vid, lambda_row);
  // Three values each, printed in the order Y, U, V; find_distortion has to have filled them for
  // this picture.
  const float *psnr = dist->metric[PSNR].value;
  const float *ssim = dist->metric[SSIM].value;
  const bool with_ssim = p_Inp->DistortionSSIM == 1;
  // Verbose 1 has no SSIM form and ignores with_ssim. Any value outside 1 to 4, including 0,
  // prints no statistics line.
  switch (p_Inp->Verbose) {
    case 1: print_line_verbose1(p_Vid, pic_type, bits, psnr, time); break;
    case 2:
      if (with_ssim) print_line_verbose2_ssim(p_Vid, pic_type, bits, wp, ql, psnr, ssim, time, direct);
      else print_line_verbose2(p_Vid, pic_type, bits, wp, ql, psnr, time, direct);
      break;
    case 3:
      if (with_ssim) print_line_verbose3_ssim(p_Vid, pic_type, bits + nvb, nvb, wp, ql, psnr, ssim, time, direct);
      else print_line_verbose3(p_Vid, pic_type, bits + nvb, nvb, wp, ql, psnr, time, direct);
      break;
    case 4:
      if (with_ssim)
        print_line_verbose4_ssim(p_Vid, pic_type, bits + nvb, filler_bits(st), nvb, wp, ql, psnr, ssim, time, direct);
      else print_line_verbose4(p_Vid, pic_type, bits + nvb, filler_bits(st), nvb, wp, ql, psnr, time, direct);
      break;
    default: break;
  }
}

bool redundant(const VideoState *p_Vid) { return p_Vid->p_Inp->UseRedundantPicture && p_Vid->coding_redundant == 1; }

}  // namespace

// Shows the plain frame_no, unlike the statistics line: with FrameSkip 1, frame 4 is 4 here and 8
// there. The driver calls it only when there are such bits and Verbose is not 3.
void report_non_vcl_bits(VideoState *p_Vid) {
  if (p_Vid->p_Inp->Verbose != 0)
    std::printf("%05d(NVB)     %8d \n", p_Vid->frame_no, p_Vid->p_Stats->picture_non_vcl_bits);
}

// Used by the driver for view 0 of frame index 0, in place of account_picture_bits. The line must
// be printed first, because its bit count is derived from bit_counter, which is cleared at the
// end.
void report_first_picture(VideoState *p_Vid, int64_t time) {
  print_picture_line(p_Vid, "IDR", 2, 0, 0, time);
  CodingStats *st = p_Vid->p_Stats;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  // Assigned, not added: everything counted so far becomes the I-slice total.
  st->bits_by_type[I_SLICE] = st->bit_counter;
  if (p_Inp->NumberOfViews >= 2) {
    const int v = get_view_order_index(p_Inp, p_Vid->current_view_id);
    // The per-view total is set only for a frame-coded picture whose view index fits the
    // statistics arrays.
    if (!p_Vid->fld_flag && v >= 0 && v < MAX_VIEWS_STATS) st->view_bits_by_type[v][I_SLICE] = st->bit_counter;
    for (int k = 0; k < p_Inp->NumberOfViews && k < MAX_VIEWS_STATS; ++k) st->view_bit_counter[k] = 0;
  }
  // Cleared last, once the total has been copied, so that these bits are not counted a second time
  // with later pictures.
  st->bit_counter = 0;
}

// The tests run in order of priority: a redundant copy shows R even if its picture is IDR, and an
// IDR picture shows IDR even if its type is SI. Intra pictures use lambda row 2 and show 0 for
// weighted prediction and direct mode.
void report_intra_picture(VideoState *p_Vid, int64_t time) {
  const char *label = redundant(p_Vid)                                          ? "R"
                      : p_Vid->current_picture && p_Vid->current_picture->idr_flag ? "IDR"
                      : p_Vid->type == SI_SLICE                                  ? "SI "
                                                                                 : " I ";
  print_picture_line(p_Vid, label, 2, 0, 0, time);
}

void report_p_picture(VideoState *p_Vid, int64_t time) {
  const char *label = p_Vid->type == SP_SLICE ? "SP " : redundant(p_Vid) ? " R " : " P ";
  // After a multi-pass decision active_pps is the one restored with the kept pass, so this shows
  // what was kept, not what was tried last.
  const int wp = p_Vid->active_pps ? (int)p_Vid->active_pps->weighted_pred_flag : 0;
  print_picture_line(p_Vid, label, 0, wp, 0, time);
}

// The weighted-prediction column shows weighted_bipred_idc, where H.264 uses 0 for none, 1 for
// explicit and 2 for implicit. The lambda row is 5 for a B picture that serves as a reference and
// 1 for one that does not.
void report_b_picture(VideoState *p_Vid, int64_t time) {
  const int wp = p_Vid->active_pps ? (int)p_Vid->active_pps->weighted_bipred_idc : 0;
  print_picture_line(p_Vid, " B ", p_Vid->nal_reference_idc ? 5 : 1, wp, (int8_t)p_Vid->direct_spatial_mv_pred_flag,
                     time);
}

// The one verbosity whose line can be held back: single-view and ordinary multi-view lines go
// straight to stdout, while depth lines awaiting the joint view filter are written to jvf_work.
void print_line_verbose1(VideoState *p_Vid, const char *label, int bits, const float psnr[3], int64_t time) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid)) {
    std::printf("%05d(%3s)%8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s    %d\n", v.frame, label, bits, v.qp, psnr[0],
                psnr[1], psnr[2], t, v.met, v.frm_fld, v.ref);
    return;
  }
  if (p_Vid->is_depth && p_Vid->depth_jvf_active) {
    // Held until the depth views are measured again after the joint view filter.
    const int k = get_view_order_index(p_Vid->p_Inp, p_Vid->current_view_id);
    // A view without a slot or without both buffers gets no line.
    if (k < 0 || k >= MAX_VIEWS || !p_Vid->jvf_work[k][0] || !p_Vid->jvf_work[k][1]) return;
    // The line is split where luma PSNR belongs: this half ends after the QP with no newline, and
    // the other starts at psnr[1]. psnr[0] is left out, leaving its place free for the value
    // measured later.
    std::snprintf(reinterpret_cast<char *>(p_Vid->jvf_work[k][0]), kLineBufferSize, "%05d(%3s)  %1d %2d %8d   %2d",
                  v.frame, label, v.view, v.tid, bits, v.qp);
    std::snprintf(reinterpret_cast<char *>(p_Vid->jvf_work[k][1]), kLineBufferSize,
                  "%7.3f %7.3f %9d %7d    %3s   %10s %d\n", psnr[1], psnr[2], t, v.met, v.frm_fld, v.anchor, v.ref);
    return;
  }
  // Several views add view, temporal level and anchor columns, so this layout needs a different
  // header from the single-view one.
  std::printf("%05d(%3s)  %1d %2d %8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s   %10s %d\n", v.frame, label, v.view,
              v.tid, bits, v.qp, psnr[0], psnr[1], psnr[2], t, v.met, v.frm_fld, v.anchor, v.ref);
}

// The argument d fills the direct-mode column, between the intra macroblock count and the two
// reference counts.
void print_line_verbose2(VideoState *p_Vid, const char *label, int bits, int wp, int ql, const float psnr[3],
                         int64_t time, int d) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid))
    std::printf("%05d(%3s)%8d %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  %d   %d\n", v.frame, label,
                bits, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], t, v.met, v.frm_fld, v.intra, d, v.l0, v.l1, v.pass,
                v.ref);
  else
    std::printf("%05d(%3s)  %1d %2d %8d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %10s %5d %1d %2d %2d  %d   %d\n",
                v.frame, label, v.view, v.tid, bits, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], t, v.met, v.frm_fld,
                v.anchor, v.intra, d, v.l0, v.l1, v.pass, v.ref);
}

// bits_with_nvb already contains nvb; adding the two columns would count the non-VCL bits twice.
void print_line_verbose3(VideoState *p_Vid, const char *label, int bits_with_nvb, int nvb, int wp, int ql,
                         const float psnr[3], int64_t time, int d) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid))
    std::printf("%05d(%3s)%8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  %d   %d\n", v.frame,
                label, bits_with_nvb, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], t, v.met, v.frm_fld, v.intra, d,
                v.l0, v.l1, v.pass, v.ref);
  else
    std::printf(
        "%05d(%3s)  %1d %2d %8d  %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %10s %5d %1d %2d %2d  %d   %d\n",
        v.frame, label, v.view, v.tid, bits_with_nvb, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], t, v.met,
        v.frm_fld, v.anchor, v.intra, d, v.l0, v.l1, v.pass, v.ref);
}

// Both filler and nvb are already part of bits_with_nvb, so the remaining picture bits are the
// total minus both: 12240 with 1000 filler and 240 non-VCL leaves 11000.
void print_line_verbose4(VideoState *p_Vid, const char *label, int bits_with_nvb, int filler, int nvb, int wp,
                         int ql, const float psnr[3], int64_t time, int d) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid))
    std::printf("%05d(%3s)%8d %8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  %d   %d\n",
                v.frame, label, bits_with_nvb, filler, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], t, v.met,
                v.frm_fld, v.intra, d, v.l0, v.l1, v.pass, v.ref);
  else
    std::printf(
        "%05d(%3s)  %1d %2d %8d %8d  %3d  %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %10s %5d %1d %2d %2d  %d   "
        "%d\n",
        v.frame, label, v.view, v.tid, bits_with_nvb, filler, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], t, v.met,
        v.frm_fld, v.anchor, v.intra, d, v.l0, v.l1, v.pass, v.ref);
}

// SSIM takes four decimals against three for PSNR. The multi-view spacing also differs slightly
// from the line without SSIM, so a width changed in one must be checked separately in the other.
void print_line_verbose2_ssim(VideoState *p_Vid, const char *label, int bits, int wp, int ql, const float psnr[3],
                              const float ssim[3], int64_t time, int d) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid))
    std::printf(
        "%05d(%3s)%8d %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s %5d %1d %2d %2d  %d   %d\n",
        v.frame, label, bits, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], ssim[0], ssim[1], ssim[2], t, v.met,
        v.frm_fld, v.intra, d, v.l0, v.l1, v.pass, v.ref);
  else
    std::printf(
        "%05d(%3s)  %1d  %2d %8d %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s  %10s %5d %1d %2d "
        "%2d  %d   %d\n",
        v.frame, label, v.view, v.tid, bits, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], ssim[0], ssim[1], ssim[2], t,
        v.met, v.frm_fld, v.anchor, v.intra, d, v.l0, v.l1, v.pass, v.ref);
}

void print_line_verbose3_ssim(VideoState *p_Vid, const char *label, int bits_with_nvb, int nvb, int wp, int ql,
                              const float psnr[3], const float ssim[3], int64_t time, int d) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid))
    std::printf(
        "%05d(%3s)%8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s %5d %1d %2d %2d  %d   %d\n",
        v.frame, label, bits_with_nvb, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], ssim[0], ssim[1], ssim[2], t,
        v.met, v.frm_fld, v.intra, d, v.l0, v.l1, v.pass, v.ref);
  else
    std::printf(
        "%05d(%3s)  %1d %2d %8d  %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s %10s %5d %1d "
        "%2d %2d  %d   %d\n",
        v.frame, label, v.view, v.tid, bits_with_nvb, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], ssim[0], ssim[1],
        ssim[2], t, v.met, v.frm_fld, v.anchor, v.intra, d, v.l0, v.l1, v.pass, v.ref);
}

// The widest layout. Format and arguments are matched by position only, so a new column has to be
// added at the same place in both, in the single-view and the multi-view branch.
void print_line_verbose4_ssim(VideoState *p_Vid, const char *label, int bits_with_nvb, int filler, int nvb, int wp,
                              int ql, const float psnr[3], const float ssim[3], int64_t time, int d) {
  const LineValues v = line_values(p_Vid);
  const int t = low32(time);
  if (!several_views(p_Vid))
    std::printf(
        "%05d(%3s)%8d %8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s %5d %1d %2d %2d  %d   "
        "%d\n",
        v.frame, label, bits_with_nvb, filler, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], ssim[0], ssim[1],
        ssim[2], t, v.met, v.frm_fld, v.intra, d, v.l0, v.l1, v.pass, v.ref);
  else
    std::printf(
        "%05d(%3s)  %1d %2d %8d %8d %3d  %1d %2d %2d %7.3f %7.3f %7.3f %7.4f %7.4f %7.4f %9d %7d    %3s %10s %5d "
        "%1d %2d %2d  %d   %d\n",
        v.frame, label, v.view, v.tid, bits_with_nvb, filler, nvb, wp, v.qp, ql, psnr[0], psnr[1], psnr[2], ssim[0],
        ssim[1], ssim[2], t, v.met, v.frm_fld, v.anchor, v.intra, d, v.l0, v.l1, v.pass, v.ref);
}

}  // namespace quill::pack
