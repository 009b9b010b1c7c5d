// The chroma fetch of motion compensation: both forms of the slot give the
// H.264 chroma interpolation of the edge-extended reference, for blocks whose
// vectors point inside the picture, across its edges and far outside, with
// the vectors of one block equal and different.
#include <gtest/gtest.h>

#include <random>

#include "chroma_fetch.h"
#include "macroblock.h"
#include "mc_fixture.h"
#include "slice.h"

using namespace mc_test;

namespace {

TEST(McChromaFetch, BothFormsGiveTheInterpolationInsideAcrossAndBeyondTheEdges) {
  for (int format : {YUV420, YUV422}) {
    McLayer layer(format, 48, 32);
    StorablePicture *ref = layer.pattern_picture(5);
    const int wc = layer.vid->width_cr, hc = layer.vid->height_cr;
    const int cw = layer.vid->mb_cr_size_x, ch = layer.vid->mb_cr_size_y;
    const int sx = 64 / cw, sy = 64 / ch;  // units of a chroma vector per sample
    Slice slice{};
    Macroblock mb{};
    mb.p_Vid = layer.vid.get();
    mb.p_Slice = &slice;
    std::mt19937 rng(format);
    MotionVector grid[4][4];
    MotionVector *rows[4] = {grid[0], grid[1], grid[2], grid[3]};
    int bad = 0;
    for (int trial = 0; trial < 600; ++trial) {
      const int mb_x = static_cast<int>(rng() % 3), mb_y = static_cast<int>(rng() % 2);
      mb.chroma_x = static_cast<int16_t>(mb_x * cw);
      mb.source_chroma_y = static_cast<int16_t>(mb_y * ch);
      // Spans in quarter luma samples: near (inside), a few samples past the
      // edges, and far outside the picture and its margins.
      const int span = trial % 3 == 0 ? 24 : trial % 3 == 1 ? 160 : 2000;
      const bool one_vector = trial % 2 == 0;
      const MotionVector common{static_cast<int16_t>(static_cast<int>(rng() % (2 * span + 1)) - span),
                                static_cast<int16_t>(static_cast<int>(rng() % (2 * span + 1)) - span)};
      for (auto &row : grid)
        for (auto &v : row)
          v = one_vector ? common
                         : MotionVector{static_cast<int16_t>(static_cast<int>(rng() % (2 * span + 1)) - span),
                                        static_cast<int16_t>(static_cast<int>(rng() % (2 * span + 1)) - span)};
      for (int comp = 0; comp < 2; ++comp) {
        auto at = [comp](int x, int y) { return pattern_sample(5 + 17 + static_cast<uint32_t>(comp), x, y); };
        for (int by = 0; by < ch; by += 4)
          for (int bx = 0; bx < cw; bx += 4) {
            imgpel eighth[16], plane[16];
            chroma_fetch_eighth(&mb, eighth, bx, by, rows, ref, comp);
            chroma_fetch_plane(&mb, plane, bx, by, rows, ref, comp);
            for (int j = 0; j < 4; ++j)
              for (int i = 0; i < 4; ++i) {
                const MotionVector v = grid[(by + j) / (ch / 4)][(bx + i) / (cw / 4)];
                const int want = h264_chroma(at, wc, hc, (mb.chroma_x + bx + i) * sx + v.mv_x,
                                             (mb.source_chroma_y + by + j) * sy + v.mv_y, sx, sy);
                if ((eighth[4 * j + i] != want || plane[4 * j + i] != want) && bad++ < 5)
                  ADD_FAILURE() << "format " << format << " trial " << trial << " block (" << bx << "," << by
                                << ") sample (" << i << "," << j << "): eighth " << int(eighth[4 * j + i])
                                << " plane " << int(plane[4 * j + i]) << " want " << want;
              }
          }
      }
    }
    EXPECT_EQ(bad, 0);
    release_storable_picture(layer.vid.get(), ref);
  }
}

}  // namespace
