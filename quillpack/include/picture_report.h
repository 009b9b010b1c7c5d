#pragma once
// The statistics line printed after every coded view component, the short
// line of its non-VCL bits, and the first picture's bit bookkeeping.
#include <cstdint>

namespace quill::pack {

struct VideoState;

void report_non_vcl_bits(VideoState *p_Vid);
void report_first_picture(VideoState *p_Vid, int64_t time);
void report_intra_picture(VideoState *p_Vid, int64_t time);
void report_p_picture(VideoState *p_Vid, int64_t time);
void report_b_picture(VideoState *p_Vid, int64_t time);

// One line per Verbose level; psnr and ssim are Y, U, V.
void print_line_verbose1(VideoState *p_Vid, const char *label, int bits, const float psnr[3], int64_t time);
void print_line_verbose2(VideoState *p_Vid, const char *label, int bits, int wp, int ql, const float psnr[3],
                         int64_t time, int d);
void print_line_verbose3(VideoState *p_Vid, const char *label, int bits_with_nvb, int nvb, int wp, int ql,
                         const float psnr[3], int64_t time, int d);
void print_line_verbose4(VideoState *p_Vid, const char *label, int bits_with_nvb, int filler, int nvb, int wp,
                         int ql, const float psnr[3], int64_t time, int d);
void print_line_verbose2_ssim(VideoState *p_Vid, const char *label, int bits, int wp, int ql, const float psnr[3],
                              const float ssim[3], int64_t time, int d);
void print_line_verbose3_ssim(VideoState *p_Vid, const char *label, int bits_with_nvb, int nvb, int wp, int ql,
                              const float psnr[3], const float ssim[3], int64_t time, int d);
void print_line_verbose4_ssim(VideoState *p_Vid, const char *label, int bits_with_nvb, int filler, int nvb, int wp,
                              int ql, const float psnr[3], const float ssim[3], int64_t time, int d);

}  // namespace quill::pack
