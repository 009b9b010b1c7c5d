// Intra chroma prediction against the H.264 8.3.4 formulas and the two
// chroma mode choices: availability, disabled modes, ties and constrained
// intra prediction in MBAFF pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "intra_pred.h"
#include "tq_fixture.h"

using namespace quill;
using namespace quill::pack;

namespace {

using tq::Layer;

// Plain sum of absolute differences over one 4x4 block. The second argument is ignored, so there
// is no early exit and the costs stay easy to predict.
distblk sad16(int16_t *diff, distblk) {
  distblk s = 0;
  for (int i = 0; i < 16; ++i) s += std::abs(diff[i]);
  return s;
}

// Yields 20 to 219, so no sample needs clipping. The x * y term keeps the surface from being a
// plane, which makes the prediction modes give different results.
int wavy(int x, int y) { return (x * 29 + y * 53 + x * y * 7) % 200 + 20; }
// With both reference and source flat, all modes predict the same block and the choice comes down
// to tie-breaking.
int flat90(int, int) { return 90; }

// Cr is the same function shifted by (3, 1), so a mix-up of the two planes changes the values.
void fill_chroma(Layer &layer, imgpel **planes_cb, imgpel **planes_cr, int (*f)(int, int)) {
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x) {
      planes_cb[y][x] = static_cast<imgpel>(f(x, y));
      planes_cr[y][x] = static_cast<imgpel>(f(x + 3, y + 1));
    }
  (void)layer;
}

// Places the macroblock at luma (sx, sy) of a 4:2:0 or 4:2:2 layer.
void place(Layer &layer, int sx, int sy, int format) {
  VideoState *v = layer.vid.get();
  v->yuv_format = format;
  v->mb_cr_size_x = 8;
  v->mb_cr_size_y = format == 2 ? 16 : 8;
  // The locator derives the chroma plane height from this size: 16 rows for 8, 32 rows for 16.
  v->mb_size[1][1] = v->mb_size[2][1] = v->mb_cr_size_y;
  v->block_distortion_4x4 = sad16;
  // Any test that wants the builder to choose a mode as well sets this back to 0; with 1 the
  // choice is a separate call.
  layer.inp->RDOptimization = 1;
  layer.mb.sample_x = static_cast<int16_t>(sx);
  layer.mb.sample_y = layer.mb.source_y = static_cast<int16_t>(sy);
  layer.mb.chroma_x = static_cast<int16_t>(sx / 2);
  // 4:2:2 halves chroma horizontally but not vertically. Luma (16, 16) maps to chroma (8, 16)
  // there and to (8, 8) in 4:2:0.
  layer.mb.chroma_y = layer.mb.source_chroma_y = static_cast<int16_t>(format == 2 ? sy : sy / 2);
}

// Marks modes 1 to 3 of both chroma planes, so a test can tell a skipped mode from a computed one.
// The value 7 is below anything wavy returns, so a row or column copy cannot produce it.
void set_sentinel(Layer &layer) {
  for (int p = 1; p <= 2; ++p)
    for (int m = 1; m <= 3; ++m)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) layer.slice.intra16x16_predictions[p][m][y][x] = 7;
}

TEST(TqChroma, PictureCornerPredictsNeutralDcOnly) {
  Layer layer;
  place(layer, 0, 0, 1);
  // The builder reaches the choice through this slot when RDOptimization is 0, as in the last step
  // of the test.
  layer.slice.intra.chroma_mode_by_distortion = choose_chroma_mode_by_distortion;
  fill_chroma(layer, layer.recon_cb, layer.recon_cr, wavy);
  fill_chroma(layer, layer.source_cb, layer.source_cr, wavy);
  set_sentinel(layer);
  // Nonzero starting values show that the flags are cleared and not merely left alone.
  int up = 9, left = 9, up_left = 9;
  predict_all_chroma_modes(&layer.mb, &up, &left, &up_left);
  EXPECT_EQ(up + left + up_left, 0);
  for (int p = 1; p <= 2; ++p)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(layer.slice.intra16x16_predictions[p][0][y][x], 128);
        for (int m = 1; m <= 3; ++m) EXPECT_EQ(layer.slice.intra16x16_predictions[p][m][y][x], 7);
      }
  // With RDOptimization 0 the builder also makes the choice: DC is all there is.
  layer.inp->RDOptimization = 0;
  // Starts at plane mode, so the final 0 must come from the choice. The null pointers show that
  // the availability outputs are optional.
  layer.mb.chroma_pred_mode = 3;
  predict_all_chroma_modes(&layer.mb, nullptr, nullptr, nullptr);
  EXPECT_EQ(layer.mb.chroma_pred_mode, 0);
}

// DC of each 4x4 block by the rule of its position: only the left column is
// there, so every block takes the mean of the left samples of its rows.
TEST(TqChroma, DcWithOnlyLeftNeighbour) {
  Layer layer;
  place(layer, 16, 0, 1);
  fill_chroma(layer, layer.recon_cb, layer.recon_cr, wavy);
  int up = 0, left = 0, up_left = 0;
  predict_all_chroma_modes(&layer.mb, &up, &left, &up_left);
  ASSERT_TRUE(left && !up && !up_left);
  imgpel **dc = layer.slice.intra16x16_predictions[1][0];
  // Rounded mean of the four left samples beginning at row y0. The macroblock starts at chroma
  // column 8, so its left neighbours are in column 7.
  auto L = [&](int y0) {
    int s = 0;
    for (int y = y0; y < y0 + 4; ++y) s += layer.recon_cb[y][7];
    return (s + 2) >> 2;
  };
  EXPECT_EQ(dc[0][0], L(0));
  EXPECT_EQ(dc[0][4], L(0));  // top row block: top first, falls back to the left
  EXPECT_EQ(dc[4][0], L(4));
  EXPECT_EQ(dc[4][4], L(4));
}

// Plane and DC prediction of 4:2:0 and 4:2:2 against clause 8.3.4.
TEST(TqChroma, PlaneAndDcFollowTheStandard) {
  // The 4:2:2 macroblock is 16 rows high, which changes the vertical gradient of plane mode and
  // adds further DC blocks below.
  for (const int format : {1, 2}) {
    Layer layer;
    place(layer, 16, 16, format);
    fill_chroma(layer, layer.recon_cb, layer.recon_cr, wavy);
    int up = 0, left = 0, up_left = 0;
    predict_all_chroma_modes(&layer.mb, &up, &left, &up_left);
    ASSERT_TRUE(up && left && up_left);
    const int cx = layer.mb.chroma_x, cy = layer.mb.chroma_y, height = format == 2 ? 16 : 8;
    auto p = [&](int x, int y) { return static_cast<int>(layer.recon_cb[cy + y][cx + x]); };
    const int xcf = 0, ycf = format == 2 ? 4 : 0;
    int h = 0, v = 0;
    // The last step, i = 3, reads p(-1, -1), so plane mode needs the corner as well as the upper
    // row and the left column. The vertical sum ends on the same sample.
    for (int i = 0; i <= 3 + xcf; ++i) h += (i + 1) * (p(4 + xcf + i, -1) - p(2 + xcf - i, -1));
    for (int i = 0; i <= 3 + ycf; ++i) v += (i + 1) * (p(-1, 4 + ycf + i) - p(-1, 2 + ycf - i));
    const int a = 16 * (p(-1, height - 1) + p(7, -1));
    // The vertical factor depends on height: 34 for 8 rows, 5 for 16 rows, where the sum has eight
    // terms and not four.
    const int b = (34 * h + 32) >> 6, c = ((format == 1 ? 34 : 5) * v + 32) >> 6;
    imgpel ***pred = layer.slice.intra16x16_predictions[1];
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < 8; ++x) {
        // The gradients are centred on (3 + xcf, 3 + ycf). The result is rounded by 16 before the
        // shift by 5 and clipped, because extrapolation can leave the range 0 to 255.
        const int expect = std::min(255, std::max(0, (a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5));
        EXPECT_EQ(pred[3][y][x], expect) << format << " " << x << "," << y;
        EXPECT_EQ(pred[2][y][x], p(x, -1));
        EXPECT_EQ(pred[1][y][x], p(-1, y));
      }
    auto sum_top = [&](int x0) { return p(x0, -1) + p(x0 + 1, -1) + p(x0 + 2, -1) + p(x0 + 3, -1); };
    auto sum_left = [&](int y0) { return p(-1, y0) + p(-1, y0 + 1) + p(-1, y0 + 2) + p(-1, y0 + 3); };
    // Blocks on the diagonal average both edges (8 samples, shift 3). The upper right block uses
    // the upper row alone and the lower left one the left column alone (4 samples, shift 2).
    EXPECT_EQ(pred[0][0][0], (sum_top(0) + sum_left(0) + 4) >> 3);
    EXPECT_EQ(pred[0][0][4], (sum_top(4) + 2) >> 2);
    EXPECT_EQ(pred[0][4][0], (sum_left(4) + 2) >> 2);
    EXPECT_EQ(pred[0][4][4], (sum_top(4) + sum_left(4) + 4) >> 3);
    if (format == 2) {
      // Lower blocks of 4:2:2 follow the same rule: in the first column the left samples alone, in
      // the second both edges.
      EXPECT_EQ(pred[0][12][0], (sum_left(12) + 2) >> 2);
      EXPECT_EQ(pred[0][12][4], (sum_top(4) + sum_left(12) + 4) >> 3);
    }
  }
}

// The source repeats the row above the macroblock, so vertical is free.
TEST(TqChroma, ChoiceHonoursDisabledModesTiesAndRate) {
  struct Case {
    int slice_type, disable, inter_only;
    bool flat;
    int64_t lambda;  // -1: the choice by distortion
    int expect;
  };
  for (const Case c : {Case{0, 0, 0, false, -1, 2}, Case{0, 1, 0, false, -1, 0}, Case{0, 1, 1, false, -1, 0},
                       Case{2, 1, 1, false, -1, 2}, Case{2, 0, 0, true, -1, 0}, Case{2, 0, 0, false, 0, 2},
                       Case{2, 0, 0, false, 1 << 20, 0}}) {
    Layer layer;
    place(layer, 16, 16, 1);
    layer.slice.slice_type = static_cast<int16_t>(c.slice_type);
    layer.inp->ChromaIntraDisable = c.disable;
    layer.inp->IntraDisableInterOnly = c.inter_only;
    fill_chroma(layer, layer.recon_cb, layer.recon_cr, c.flat ? flat90 : wavy);
    // Row 7 lies directly above the macroblock at (8, 8). Copying it into each source row gives
    // vertical prediction zero distortion in both planes.
    for (int y = 8; y < 16; ++y)
      for (int x = 8; x < 16; ++x) {
        layer.source_cb[y][x] = layer.recon_cb[7][x];
        layer.source_cr[y][x] = layer.recon_cr[7][x];
      }
    int up = 0, left = 0, up_left = 0;
    predict_all_chroma_modes(&layer.mb, &up, &left, &up_left);
    // The choice takes the left availability separately for the upper and lower half; outside
    // MBAFF both are the same flag.
    const int halves[2] = {left, left};
    if (c.lambda < 0)
      choose_chroma_mode_by_distortion(&layer.mb, up, halves, up_left);
    else
      choose_chroma_mode_by_lambda(&layer.mb, c.lambda);
    EXPECT_EQ(layer.mb.chroma_pred_mode, c.expect) << c.slice_type << c.disable << c.inter_only << c.flat;
  }
}

// MBAFF with constrained intra prediction: the left pair's upper macroblock
// is intra, its lower one inter, so the left column is only half usable.
int16_t pair_intra[3] = {1, 1, 0};
void locate_pair(Macroblock *mb, int xN, int yN, const int *mb_size, PixelPos *pix) {
  tq::locate_in_picture(mb, xN, yN, mb_size, pix);
  // With 8 chroma rows, rows 0 to 3 belong to address 1 and rows 4 to 7 to address 2. The corner
  // has yN = -1 and so keeps address 0, which counts as intra.
  if (xN < 0 && yN >= 0) pix->mb_addr = yN < mb_size[1] / 2 ? 1 : 2;
}

TEST(TqChroma, MbaffConstrainedLeftPairWithOneInterMacroblock) {
  Layer layer;
  place(layer, 16, 16, 1);
  layer.inp->UseConstrainedIntraPred = 1;
  layer.vid->intra_block = pair_intra;
  layer.vid->locate_neighbour = locate_pair;
  fill_chroma(layer, layer.recon_cb, layer.recon_cr, wavy);
  // The source repeats the left column, so horizontal prediction would match Cb exactly if that
  // column were usable. This makes it the tempting wrong choice below.
  for (int y = 8; y < 16; ++y)
    for (int x = 8; x < 16; ++x) layer.source_cb[y][x] = layer.source_cr[y][x] = layer.recon_cb[y][7];
  set_sentinel(layer);
  // left starts at 1 because the call has to clear it: one inter macroblock in the pair makes the
  // whole column unavailable for horizontal and plane mode.
  int up = 0, left = 1, up_left = 0;
  predict_all_chroma_modes_mbaff(&layer.mb, &up, &left, &up_left);
  EXPECT_TRUE(up && up_left);
  EXPECT_FALSE(left);
  imgpel ***pred = layer.slice.intra16x16_predictions[1];
  // The sentinel is still there, so neither mode was built, although half of the left column could
  // be read.
  EXPECT_EQ(pred[1][3][3], 7);
  EXPECT_EQ(pred[3][3][3], 7);
  auto p = [&](int x, int y) { return static_cast<int>(layer.recon_cb[8 + y][8 + x]); };
  const int top = p(0, -1) + p(1, -1) + p(2, -1) + p(3, -1);
  const int upper_left = p(-1, 0) + p(-1, 1) + p(-1, 2) + p(-1, 3);
  EXPECT_EQ(pred[0][0][0], (top + upper_left + 4) >> 3);  // upper half usable
  // This block would prefer its left samples, but they belong to the inter macroblock, so it falls
  // back to the upper row.
  EXPECT_EQ(pred[0][4][0], (top + 2) >> 2);               // lower half is not
  layer.vid->block_distortion_4x4 = sad16;
  choose_chroma_mode_by_lambda_mbaff(&layer.mb, 0);
  // The chooser must leave out the modes that were not built, even with lambda 0, where no rate
  // term steers it away from them.
  EXPECT_NE(layer.mb.chroma_pred_mode, 1);
  EXPECT_NE(layer.mb.chroma_pred_mode, 3);
}

}  // namespace
