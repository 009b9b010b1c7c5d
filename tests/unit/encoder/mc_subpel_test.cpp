// Sub-sample planes against the H.264 interpolation formulas evaluated
// directly on the edge-extended picture, margins included.
#include <gtest/gtest.h>

#include "mc_fixture.h"

using namespace quill;
using namespace quill::pack;

using namespace mc_test;

namespace {

// Compares every sample of every luma-style phase plane of `phases` with the
// formula, over the whole padded extent.
int luma_plane_mismatches(imgpel ****phases, imgpel **picture, int w, int h, int pad_y, int pad_x, int maxv) {
  // Reads the picture without any clamping. The rows passed in hold only the w x h interior, so
  // h264_luma gets w and h to keep the margin positions inside them.
  auto at = [picture](int x, int y) { return picture[y][x]; };
  int bad = 0;
  for (int fy = 0; fy < 4; ++fy)
    for (int fx = 0; fx < 4; ++fx)
      for (int y = -pad_y; y < h + pad_y; ++y)
        for (int x = -pad_x; x < w + pad_x; ++x) {
          // Positions are in quarter samples: x = -1 with fx = 3 gives -1, a quarter sample to the
          // left of column 0.
          const int want = h264_luma(at, w, h, 4 * x + fx, 4 * y + fy, maxv);
          // The counter moves only on a mismatch, because && evaluates it second. The first five
          // are printed, and the rest are still counted without flooding the log.
          if (phases[fy][fx][y][x] != want && bad++ < 5)
            ADD_FAILURE() << "phase [" << fy << "][" << fx << "] at (" << x << "," << y << "): "
                          << int(phases[fy][fx][y][x]) << " want " << want;
        }
  return bad;
}

TEST(McSubpel, EveryQuarterSamplePlaneMatchesTheFormulaIncludingMargins) {
  McLayer layer;
  StorablePicture *p = layer.pattern_picture(3);
  // The interior before the build is the picture itself: compare with a copy.
  std::vector<std::vector<imgpel>> copy(24, std::vector<imgpel>(32));
  // The reference is generated again from the same seed, 3, and not read back from p, so a build
  // that damaged the interior samples would show up too.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) copy[y][x] = pattern_sample(3, x, y);
  std::vector<imgpel *> rows(24);
  for (int y = 0; y < 24; ++y) rows[y] = copy[y].data();
  EXPECT_EQ(luma_plane_mismatches(p->luma_phase_planes, rows.data(), 32, 24, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X, 255), 0);
  EXPECT_EQ(p->subpel_ready, 1);
  // The release needs layer.vid, so it has to come before the layer goes out of scope.
  release_storable_picture(layer.vid.get(), p);
}

TEST(McSubpel, HalfSamplesClipToTheCurrentPlaneMaximumAtASharpEdge) {
  // The second maximum, 200, tells a clip to the configured plane maximum from a clip to the 8-bit
  // limit of 255.
  for (int maxv : {255, 200}) {
    McLayer layer;
    // Has to be set before the picture is made, because the phase planes are already built when
    // layer.picture returns.
    layer.vid->max_imgpel_value_comp[0] = maxv;
    const int hi = maxv;
    // Blocks 3 wide and 5 high make the six-tap filter overshoot. In row 0, columns 3 to 5 are hi,
    // so the half sample between 3 and 4 sums to (20 + 20 - 5) x hi. For hi = 200 that is (7000 +
    // 16) >> 5 = 219, which must clip to 200.
    StorablePicture *p = layer.picture([hi](int x, int y) { return imgpel((x / 3 + y / 5) % 2 ? hi : 0); },
                                       [](int, int, int) { return imgpel(128); });
    std::vector<imgpel> copy(32 * 24);
    std::vector<imgpel *> rows(24);
    for (int y = 0; y < 24; ++y) {
      rows[y] = copy.data() + 32 * y;
      // Must stay the same expression as the one given to layer.picture above, since the formula
      // is evaluated on this copy.
      for (int x = 0; x < 32; ++x) rows[y][x] = imgpel((x / 3 + y / 5) % 2 ? hi : 0);
    }
    EXPECT_EQ(luma_plane_mismatches(p->luma_phase_planes, rows.data(), 32, 24, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X, maxv), 0)
        << "maximum " << maxv;
    int top = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) top = std::max(top, int(p->luma_phase_planes[0][2][y][x]));
    // Equality shows that the horizontal half-sample plane reaches the maximum and does not pass
    // it.
    EXPECT_EQ(top, maxv);
    release_storable_picture(layer.vid.get(), p);
  }
}

TEST(McSubpel, ChromaPhasePlanesMatchTheBilinearFormulaPerFormat) {
  // ny and nx are the numbers of vertical and horizontal phases, sy and sx the steps per chroma
  // sample in the formula. 4:2:2 keeps the full chroma height, so it has only four vertical
  // phases.
  struct Case {
    int format, ny, nx, sy, sx;
  };
  for (const Case c : {Case{YUV420, 8, 8, 8, 8}, Case{YUV422, 4, 8, 4, 8}}) {
    McLayer layer(c.format);
    StorablePicture *p = layer.pattern_picture(11);
    // Fatal checks, because the loops below index the planes by these counts.
    ASSERT_EQ(p->chroma_grid_ny, c.ny);
    ASSERT_EQ(p->chroma_grid_nx, c.nx);
    const int wc = layer.vid->width_cr, hc = layer.vid->height_cr;
    int bad = 0;
    for (int comp = 0; comp < 2; ++comp) {
      // The chroma patterns use seeds of their own: 28 for the first component and 29 for the
      // second.
      auto at = [comp](int x, int y) { return pattern_sample(11 + 17 + (uint32_t)comp, x, y); };
      for (int j = 0; j < c.ny; ++j)
        for (int k = 0; k < c.nx; ++k)
          for (int y = -p->pad_y_cr; y < hc + p->pad_y_cr; ++y)
            for (int x = -p->pad_x_cr; x < wc + p->pad_x_cr; ++x) {
              const int want = h264_chroma(at, wc, hc, c.sx * x + k, c.sy * y + j, c.sx, c.sy);
              if (p->chroma_phase_planes[comp][j][k][y][x] != want && bad++ < 5)
                ADD_FAILURE() << "format " << c.format << " comp " << comp << " phase [" << j << "][" << k << "] ("
                              << x << "," << y << ")";
            }
    }
    EXPECT_EQ(bad, 0);
    release_storable_picture(layer.vid.get(), p);
  }
}

TEST(McSubpel, Joint444BuildsSixTapPlanesForBothChromaComponents) {
  McLayer layer(YUV444, 32, 16);
  // Set before the picture is built, since the build decides then which chroma planes to make.
  layer.vid->P444_joined = 1;
  StorablePicture *p = layer.pattern_picture(5);
  for (int comp = 1; comp < 3; ++comp) {
    std::vector<imgpel> copy(32 * 16);
    std::vector<imgpel *> rows(16);
    for (int y = 0; y < 16; ++y) {
      rows[y] = copy.data() + 32 * y;
      for (int x = 0; x < 32; ++x) rows[y][x] = pattern_sample(5 + 17 + (uint32_t)(comp - 1), x, y);
    }
    // In 4:4:4 the chroma planes have luma's size and go through the same check, but with the
    // chroma padding.
    EXPECT_EQ(luma_plane_mismatches(p->colour_phase_planes[comp], rows.data(), 32, 16, p->pad_y_cr, p->pad_x_cr, 255), 0)
        << "component " << comp;
  }
  // Building the chroma planes must leave the current planes pointing at luma.
  EXPECT_EQ(p->current_phase_planes, p->luma_phase_planes);
  release_storable_picture(layer.vid.get(), p);
}

TEST(McSubpel, ASecondBuildIsSkippedUntilTheReadyFlagIsCleared) {
  McLayer layer;
  StorablePicture *p = layer.pattern_picture(1);
  // Inverting all bits guarantees a value different from the old one, which the margin above still
  // holds.
  p->luma_plane[0][0] ^= 0xff;
  make_subpel_planes(layer.vid.get(), p);
  EXPECT_NE(p->luma_phase_planes[0][0][-1][0], p->luma_plane[0][0]);  // margins not rebuilt
  p->subpel_ready = 0;
  make_subpel_planes(layer.vid.get(), p);
  EXPECT_EQ(p->luma_phase_planes[0][0][-1][0], p->luma_plane[0][0]);
  release_storable_picture(layer.vid.get(), p);
}

}  // namespace
