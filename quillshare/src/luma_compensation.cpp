// Adaptive luminance compensation core shared by the encoder and decoder.
#include "luma_compensation.h"

#include <cstdlib>

#include "memalloc.h"

namespace {
struct AlcState {
  int sum_ref = 0;
  int sum_cur = 0;
  int active = 0;
  imgpel **block = nullptr;  // 20 x 20 samples
  int **work = nullptr;      // 25 x 25 ints
};
AlcState g_alc;
constexpr int kTemplateTolerance = 30;
}  // namespace

void init_alc_buffers() {
  if (!g_alc.block) get_mem2Dpel(&g_alc.block, 20, 20);
  if (!g_alc.work) get_mem2Dint(&g_alc.work, 25, 25);
  g_alc.active = 0;
}

void free_alc_buffers() {
  if (g_alc.block) free_mem2Dpel(g_alc.block);
  if (g_alc.work) free_mem2Dint(g_alc.work);
  g_alc.block = nullptr;
  g_alc.work = nullptr;
  g_alc.active = 0;
}

imgpel **alc_block_buffer() { return g_alc.block; }
int **alc_work_buffer() { return g_alc.work; }

int alc_template_sums(imgpel **ref, int ref_y, int ref_x, imgpel **cur, int cur_y, int cur_x, int height,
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
  g_alc.sum_ref = sum_ref;
  g_alc.sum_cur = sum_cur;
  g_alc.active = 1;
  return 0;
}

unsigned alc_weight() {
  const unsigned ref = unsigned(g_alc.sum_ref), cur = unsigned(g_alc.sum_cur);
  return ref ? (cur * 32768u + ref / 2) / ref : 32768u;
}

void alc_scale_block(imgpel **src, imgpel **dst, int src_x, int dst_x, int height, int width) {
  const unsigned weight = alc_weight();
  g_alc.sum_ref >>= 4;
  g_alc.sum_cur >>= 4;
  const bool copy = g_alc.sum_ref == g_alc.sum_cur;
  for (int y = 0; y < height; ++y) {
    const imgpel *s = src[y] + src_x;
    imgpel *d = dst[y] + dst_x;
    for (int x = 0; x < width; ++x) {
      if (copy) {
        d[x] = s[x];
      } else {
        const unsigned v = (unsigned(s[x]) * weight + 16384u) >> 15;
        d[x] = imgpel(v > 255u ? 255u : v);
      }
    }
  }
}

int alc_is_active() { return g_alc.active; }
void alc_reset() { g_alc.active = 0; }
