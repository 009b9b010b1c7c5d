// Adaptive luminance compensation core shared by the encoder and decoder.
#include "luma_compensation.h"

#include <cstdlib>

namespace quill {

namespace {
constexpr int kTemplateTolerance = 30;
}  // namespace

// Both sums start at 1, so the divisor in alc_weight is not zero even when no pair passes the
// tolerance test. The template is four rows above and four columns left of the block, so both
// positions need at least four readable samples before them in each direction.
AlcTemplate alc_template_sums(imgpel **ref, int ref_y, int ref_x, imgpel **cur, int cur_y, int cur_x, int height,
                              int width) {
  int sum_ref = 1, sum_cur = 1;
  auto take = [&](int r, int c) {
    if (std::abs(r - c) <= kTemplateTolerance) {
      sum_ref += r;
      sum_cur += c;
    }
  };
  for (int y = -4; y < 0; ++y)
    for (int x = 0; x < width; ++x) take(ref[ref_y + y][ref_x + x], cur[cur_y + y][cur_x + x]);
  for (int y = 0; y < height; ++y)
    for (int x = -4; x < 0; ++x) take(ref[ref_y + y][ref_x + x], cur[cur_y + y][cur_x + x]);
  return AlcTemplate{sum_ref, sum_cur};
}

// The weight is cur / ref in 15-bit fixed point, rounded to nearest: sums of 100 and 50 give (50 *
// 32768 + 50) / 100 = 16384, one half.
unsigned alc_weight(const AlcTemplate &t) {
  const unsigned ref = unsigned(t.sum_ref), cur = unsigned(t.sum_cur);
  return ref ? (cur * 32768u + ref / 2) / ref : 32768u;
}

void alc_scale_block(const AlcTemplate &t, imgpel **src, imgpel **dst, int src_x, int dst_x, int height, int width) {
  const unsigned weight = alc_weight(t);
  // Sums equal at 1/16 precision leave the block as it is.
  const bool copy = (t.sum_ref >> 4) == (t.sum_cur >> 4);
  for (int y = 0; y < height; ++y) {
    const imgpel *s = src[y] + src_x;
    imgpel *d = dst[y] + dst_x;
    for (int x = 0; x < width; ++x) {
      if (copy) {
        d[x] = s[x];
      } else {
        // Adding 16384 rounds to nearest; unsigned values need clamping only at the top.
        const unsigned v = (unsigned(s[x]) * weight + 16384u) >> 15;
        d[x] = imgpel(v > 255u ? 255u : v);
      }
    }
  }
}

bool alc_transform_flag_without_luma(bool cabac, int chroma_format_idc, bool alc, int cbp, bool transform_8x8_mode,
                                     bool sub_8x8) {
  return cabac && chroma_format_idc == 1 && alc && (cbp & 15) == 0 && transform_8x8_mode && !sub_8x8;
}

}  // namespace quill
