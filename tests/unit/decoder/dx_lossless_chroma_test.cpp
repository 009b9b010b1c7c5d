// Lossless inter macroblocks: chroma residual samples read into the
// coefficient array are added to the motion-compensated prediction.
#include <gtest/gtest.h>

#include "recon_mb.h"
#include "recon_mb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

TEST(DxLosslessChroma, InterChromaAddsTheCodedResidualSamples) {
  TestScene s(1, 1);
  Macroblock *mb = s.mb(0);
  mb->is_lossless = 1;
  mb->cbp = 32;  // chroma DC and AC
  for (int pl = 1; pl < 3; ++pl)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        s.pel[0][pl][y][x] = imgpel(100 + x);            // prediction
        s.ints[0][pl][y][x] = (x + 2 * y) % 7 - 3 + pl;  // residual samples as read
        s.ints[1][pl][y][x] = 99;                         // whatever an earlier block left
      }
  reconstruct_chroma_inter(mb, 0);
  for (int uv = 0; uv < 2; ++uv)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(int(s.cur->pic.imgUV[uv][y][x]), 100 + x + (x + 2 * y) % 7 - 3 + uv + 1)
            << "plane " << uv << " at " << x << "," << y;
}

}  // namespace
