// Quantisation tables, scaling-list files, quantisers, adaptive rounding and
// the residual round trips, checked against values computed from the H.264
// formulas.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "h264_tables.h"
#include "parset.h"
#include "residual.h"
#include "tq_fixture.h"
#include "transform.h"

using namespace quill;
using namespace quill::pack;

namespace {

using tq::Layer;

TEST(TqTables, FlatTablesFollowMultipliersAndNormAdjust) {
  Layer layer;
  const QuantCoeffParams &dc28 = layer.quant.coeff_params_4x4[0][1][28][0][0];
  EXPECT_EQ(dc28.quant_scale, 8192);
  EXPECT_EQ(dc28.dequant_scale, 256);
  const QuantCoeffParams &c2 = layer.quant.coeff_params_8x8[0][0][0][2][2];
  EXPECT_EQ(c2.quant_scale, 20972);
  EXPECT_EQ(c2.dequant_scale, 512);
  // Every index of the 8-bit range is computed, 51 included; I-slice intra offsets are 682 << (per + 4).
  EXPECT_EQ(layer.quant.qp_count, 52);
  EXPECT_EQ(layer.quant.coeff_params_4x4[2][1][51][1][1].quant_scale, h264::kQuantCoef4x4[3][1]);
  EXPECT_EQ(layer.quant.coeff_params_4x4[0][1][28][0][0].rounding_offset, 682 << 8);
  EXPECT_EQ(layer.quant.coeff_params_8x8[0][1][28][0][0].rounding_offset, 682 << 9);
}

TEST(TqTables, ScalingListWeightsAndFallBacks) {
  Layer layer;
  SeqParamSet sps{};
  sps.seq_scaling_matrix_present_flag = 1;
  sps.seq_scaling_list_present_flag[0] = 1;  // intra luma from the list, others by fall-back
  layer.vid->active_sps = &sps;
  for (int k = 0; k < 16; ++k) layer.scaling.scaling_4x4[0][k] = 255;
  calc_quant_params_4x4(layer.vid.get());
  const QuantCoeffParams &a = layer.quant.coeff_params_4x4[0][1][0][0][0];
  EXPECT_EQ(a.quant_scale, 13107 * 16 / 255);
  EXPECT_EQ(a.dequant_scale, 2550);
  // Cb and Cr intra fall back to the luma intra list; inter lists absent use the default.
  EXPECT_EQ(layer.quant.coeff_params_4x4[2][1][0][0][0].dequant_scale, 2550);
  EXPECT_EQ(layer.quant.coeff_params_4x4[0][0][0][0][1].dequant_scale, 14 * 13);  // Default_4x4_Inter raster[1]
}

// half_step is the least magnitude whose product with the scale reaches half
// a step (q_bits 15 + QP/6 for 4x4 blocks, 16 + QP/6 for 8x8), for flat and
// weighted lists at every QP.
TEST(TqTables, HalfStepIsTheLeastMagnitudeReachingHalfAStep) {
  Layer layer;
  SeqParamSet sps{};
  sps.seq_scaling_matrix_present_flag = 1;
  sps.seq_scaling_list_present_flag[0] = sps.seq_scaling_list_present_flag[6] = 1;
  for (int k = 0; k < 16; ++k) layer.scaling.scaling_4x4[0][k] = static_cast<int16_t>(4 + 15 * k);
  for (int k = 0; k < 64; ++k) layer.scaling.scaling_8x8[0][k] = static_cast<int16_t>(255 - 3 * k);
  for (SeqParamSet *active : {static_cast<SeqParamSet *>(nullptr), &sps}) {
    layer.vid->active_sps = active;
    calc_quant_params_4x4(layer.vid.get());
    calc_quant_params_8x8(layer.vid.get());
    for (int intra = 0; intra < 2; ++intra)
      for (int qp = 0; qp < layer.quant.qp_count; ++qp)
        for (int n : {4, 8}) {
          const int64_t half = int64_t{1} << ((n == 4 ? 14 : 15) + qp / 6);
          for (int pos = 0; pos < n * n; ++pos) {
            const QuantCoeffParams &p = n == 4 ? layer.quant.coeff_params_4x4[0][intra][qp][pos / 4][pos % 4]
                                               : layer.quant.coeff_params_8x8[0][intra][qp][pos / 8][pos % 8];
            ASSERT_GE(p.half_step, 1);
            EXPECT_GE(int64_t{p.half_step} * p.quant_scale, half) << n << " qp " << qp << " pos " << pos;
            EXPECT_LT(int64_t{p.half_step - 1} * p.quant_scale, half) << n << " qp " << qp << " pos " << pos;
          }
        }
  }
}

std::string write_temp(const char *name, const std::string &text) {
  std::string path = std::string(testing::TempDir()) + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

TEST(TqMatrixFile, CommaListsRangeCheckAndDefaults) {
  Layer layer;
  layer.inp->ScalingMatrixPresentFlag = 1;
  layer.inp->ScalingListPresentFlag0 = 1;
  layer.inp->ScalingListPresentFlag3 = 1;
  layer.inp->ScalingListPresentFlag1 = 1;
  // Raster values of Default_4x4_Intra separated only by commas; inter luma has 300 in it;
  // Cb intra has a 0 (valid); the Cr lists are not named.
  const std::string file = write_temp("tq_qm.cfg",
                                      "# test\nINTRA4X4_LUMA = 6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42\n"
                                      "INTER4X4_LUMA = 300 16 16 16 16 16 16 16 16 16 16 16 16 16 16 16\n"
                                      "\"INTRA4X4_CHROMAU\" = 0 16 16 16 16 16 16 16 16 16 16 16 16 16 16 16\n");
  std::snprintf(layer.inp->QmatrixFile, sizeof(layer.inp->QmatrixFile), "%s", file.c_str());
  testing::internal::CaptureStdout();
  load_QMatrix(layer.vid.get(), layer.inp.get());
  const std::string out = testing::internal::GetCapturedStdout();
  for (int k = 0; k < 16; ++k) EXPECT_EQ(layer.scaling.input_4x4[0][k], h264::kDefault4x4Intra.v[k]) << k;
  for (int k = 0; k < 16; ++k) EXPECT_EQ(layer.scaling.input_4x4[3][k], h264::kDefault4x4Inter.v[k]) << k;
  EXPECT_EQ(layer.scaling.input_4x4[1][0], 0);
  EXPECT_NE(out.find("INTER4X4_LUMA value exceed range"), std::string::npos);
  EXPECT_EQ(out.find("INTRA4X4_CHROMAU value exceed"), std::string::npos);
}

TEST(TqMatrixFile, UnknownNameEndsTheProgram) {
  Layer layer;
  const std::string file = write_temp("tq_qm_bad.cfg", "INTRA4X4_LUMB = 1\n");
  std::snprintf(layer.inp->QmatrixFile, sizeof(layer.inp->QmatrixFile), "%s", file.c_str());
  layer.inp->ScalingMatrixPresentFlag = 1;
  EXPECT_EXIT(load_QMatrix(layer.vid.get(), layer.inp.get()), testing::ExitedWithCode(300 & 255),
              "Parameter Name 'INTRA4X4_LUMB' not recognized");
}

TEST(TqOffsetFile, NamedMatrixOnlyAndNoDefaultsMixedIn) {
  Layer layer;
  layer.inp->OffsetMatrixPresentFlag = 1;
  const std::string file = write_temp("tq_qo.cfg", "INTRA4X4_LUMA_INTRA = 100 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\r\n");
  std::snprintf(layer.inp->QOffsetMatrixFile, sizeof(layer.inp->QOffsetMatrixFile), "%s", file.c_str());
  free_QOffsets(&layer.quant, layer.inp.get());
  testing::internal::CaptureStdout();
  load_QOffsets(layer.vid.get());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(layer.quant.offset_4x4[10][0][0], 100);
  EXPECT_EQ(layer.quant.offset_4x4[10][0][15], 15);
  EXPECT_EQ(layer.quant.offset_4x4[10][3][0], 0);
  EXPECT_EQ(layer.quant.offset_8x8[10][0][0], 0);
}

// Quantises one coefficient at (0, 0) of a 4x4 block with the installed 4x4 quantiser.
struct OneCoefficient {
  int level0 = 0, run0 = 0, written = 0, cost = 0, result = 0, record = 0;
};
OneCoefficient quantise_dc_position(Layer &layer, int value, int intra = 1) {
  int rows[4][4] = {};
  int *r[4] = {rows[0], rows[1], rows[2], rows[3]};
  int rec_rows[4][16] = {};
  int *rec[4] = {rec_rows[0], rec_rows[1], rec_rows[2], rec_rows[3]};
  rows[0][0] = value;
  int32_t levels[17], runs[17];
  OneCoefficient o;
  quant_methods q{};
  q.qp = 28;
  q.levels = levels;
  q.runs = runs;
  q.coeff_params = layer.quant.coeff_params_4x4[0][intra][28];
  q.coeff_cost = &o.cost;
  q.scan = h264::kScan4x4Frame.pos;
  q.scan_rank = residual_detail::scan_rank_4x4(&layer.mb);
  q.run_cost = kCoeffCost4x4[0];
  q.rounding_adjust = rec;
  o.result = layer.slice.quant.quant_4x4(&layer.mb, r, &q);
  o.level0 = levels[0];
  o.run0 = runs[0];
  o.written = rows[0][0];
  o.record = rec_rows[0][0];
  return o;
}

TEST(TqQuantiser, PlainLevelsCostsAndWriteBack) {
  Layer layer;  // QP 28: qp_per 4, q_bits 19, offset 682 << 8
  EXPECT_EQ(quantise_dc_position(layer, 40).result, 0);
  const OneCoefficient one = quantise_dc_position(layer, 60);
  EXPECT_EQ(one.level0, 1);
  EXPECT_EQ(one.cost, 3);
  EXPECT_EQ(one.written, (((1 * 256) << 4) + 8) >> 4);
  const OneCoefficient neg = quantise_dc_position(layer, -200);
  EXPECT_EQ(neg.level0, -((200 * 8192 + (682 << 8)) >> 19));
  EXPECT_EQ(neg.cost, 999999);
  EXPECT_EQ(neg.written, (((neg.level0 * 256) << 4) + 8) >> 4);
}

// The plain quantisers against the level formula walked in scan order, on
// blocks around the first level's threshold: all below it (the block cleared
// whole), one coefficient at level 1 in the last scan position, the AC
// quantiser with only the DC large (the DC kept as it is), and 8x8 blocks in
// the CABAC form and the four lists (sixteen scan positions each) of the CAVLC form.
TEST(TqQuantiser, PlainBlocksEqualTheLevelFormulaInScanOrder) {
  struct Case {
    const char *name;
    int n, first, symbol_mode;
  };
  std::mt19937 rng(3);
  for (const Case c : {Case{"4x4", 4, 0, 1}, Case{"ac", 4, 1, 1}, Case{"8x8", 8, 0, 1}, Case{"8x8 cavlc", 8, 0, 0}}) {
    Layer layer(28, c.symbol_mode);
    const QuantState &qs = layer.quant;
    const int qp_per = qs.qp_per_matrix[28], q_bits = (c.n == 8 ? 16 : 15) + qp_per, shift = c.n == 8 ? 6 : 4;
    QuantCoeffParams **params = c.n == 8 ? qs.coeff_params_8x8[0][1][28] : qs.coeff_params_4x4[0][1][28];
    const auto &scan = c.n == 8 ? h264::kScan8x8Frame.pos : h264::kScan4x4Frame.pos;
    for (int trial = 0; trial < 60; ++trial) {
      const int kind = trial % 4;  // all below the first level, last position at 1, DC alone large, mixed
      int rows[8][8] = {}, want[8][8] = {};
      int *r[8];
      for (int y = 0; y < 8; ++y) r[y] = rows[y];
      for (int y = 0; y < c.n; ++y)
        for (int x = 0; x < c.n; ++x) {
          const QuantCoeffParams &p = params[y][x];
          // The largest magnitude still at level 0.
          const int below = static_cast<int>(((int64_t{1} << q_bits) - 1 - p.rounding_offset) / p.quant_scale);
          const int mag = kind == 3 ? static_cast<int>(rng() % (3 * below + 3)) : static_cast<int>(rng() % (below + 1));
          rows[y][x] = (rng() & 1) ? -mag : mag;
        }
      const int lx = scan[c.n * c.n - 1][0], ly = scan[c.n * c.n - 1][1];
      if (kind == 1) {
        const QuantCoeffParams &p = params[ly][lx];
        rows[ly][lx] = -static_cast<int>(((int64_t{1} << q_bits) - p.rounding_offset + p.quant_scale - 1) / p.quant_scale);
      }
      if (kind == 2) rows[0][0] = 5000;
      // The formula, walked in scan order.
      std::vector<int> want_levels[4];
      int want_nonzero = 0;
      for (int i = c.first; i < c.n * c.n; ++i) {
        const int x = scan[i][0], y = scan[i][1], v = rows[y][x];
        const QuantCoeffParams &p = params[y][x];
        const int level = v == 0 ? 0 : static_cast<int>((static_cast<int64_t>(std::abs(v)) * p.quant_scale + p.rounding_offset) >> q_bits);
        const int signed_level = v < 0 ? -level : level;
        want[y][x] = level == 0 ? 0 : (((signed_level * p.dequant_scale) << qp_per) + (1 << (shift - 1))) >> shift;
        if (level != 0) {
          want_levels[c.n == 8 && c.symbol_mode == 0 ? i / 16 : 0].push_back(signed_level);
          want_nonzero = 1;
        }
      }
      if (c.first == 1) want[0][0] = rows[0][0];
      int32_t levels[4][65], runs[4][65];
      int32_t *lv[4] = {levels[0], levels[1], levels[2], levels[3]}, *rv[4] = {runs[0], runs[1], runs[2], runs[3]};
      int cost = 0;
      quant_methods q{};
      q.qp = 28;
      q.levels = levels[0];
      q.runs = runs[0];
      q.coeff_params = params;
      q.coeff_cost = &cost;
      q.scan = scan;
      q.run_cost = c.n == 8 ? kCoeffCost8x8[0] : kCoeffCost4x4[0];
      const QuantRoutines &k = layer.slice.quant;
      const int nonzero = c.n == 8 ? (c.symbol_mode == 0 ? k.quant_8x8_cavlc(&layer.mb, r, &q, lv, rv) : k.quant_8x8(&layer.mb, r, &q))
                          : c.first == 1 ? k.quant_luma_ac(&layer.mb, r, &q)
                                         : k.quant_4x4(&layer.mb, r, &q);
      const std::string at = std::string(c.name) + " trial " + std::to_string(trial);
      EXPECT_EQ(nonzero, want_nonzero) << at;
      for (int y = 0; y < c.n; ++y)
        for (int x = 0; x < c.n; ++x) ASSERT_EQ(rows[y][x], want[y][x]) << at << " at " << x << "," << y;
      for (int l = 0; l < (c.n == 8 && c.symbol_mode == 0 ? 4 : 1); ++l) {
        std::vector<int> got;
        for (int i = 0; levels[l][i] != 0; ++i) got.push_back(levels[l][i]);
        EXPECT_EQ(got, want_levels[l]) << at << " list " << l;
      }
    }
  }
}

TEST(TqQuantiser, CavlcClipsLargeLevelsCabacDoesNot) {
  const int value = 3000 * (1 << 19) / 8192;  // level 3000 at QP 28
  Layer cabac(28, 1), cavlc(28, 0);
  EXPECT_EQ(quantise_dc_position(cabac, value).level0, 3000);
  EXPECT_EQ(quantise_dc_position(cavlc, value).level0, 2063);
}

TEST(TqAdaptiveRounding, RecordsDistanceAndOffsetsStayInRange) {
  Layer layer;
  layer.inp->AdaptiveRounding = 1;
  layer.inp->AdaptRoundingFixed = 1;
  layer.vid->ar_weight = 8;
  layer.slice.quant = quant_routines(layer.slice);
  const OneCoefficient zero = quantise_dc_position(layer, 20);
  EXPECT_EQ(zero.record, 0);  // quantised to 0: no negative record
  const OneCoefficient one = quantise_dc_position(layer, 100);
  const int64_t scaled = 100 * 8192, q_bits = 19;
  EXPECT_EQ(one.record, (8 * (scaled - (int64_t{1} << q_bits)) + (int64_t{1} << q_bits)) >> (q_bits + 1));

  // update_adaptive_rounding: records move the intra 4x4 offsets of I slices (row 0), clipped to 0..1024.
  int ****rec = nullptr;
  get_mem4Dint(&rec, 3, 17, 16, 16);
  layer.vid->ar_offsets_4x4 = rec;
  free_QOffsets(&layer.quant, layer.inp.get());
  load_QOffsets(layer.vid.get());  // one row set with AdaptRoundingFixed
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) rec[0][MB_I4x4][j][i] = (j == 0 && i == 0) ? -1000 : 50;
  update_adaptive_rounding(&layer.mb, MB_IPCM, 0);
  EXPECT_EQ(layer.quant.offset_4x4[0][0][0], 682);
  update_adaptive_rounding(&layer.mb, MB_I4x4, 0);
  EXPECT_EQ(layer.quant.offset_4x4[0][0][0], 0 + 15 * 50);  // clipped at 0 first, then grows
  EXPECT_EQ(layer.quant.offset_4x4[0][0][1], 1024);
  layer.vid->ar_offsets_4x4 = nullptr;
  free_mem4Dint(rec);
}

TEST(TqRdoq, ZeroLambdaRoundsToNearestHugeLambdaDropsEverything) {
  for (int entropy : {1, 0}) {
    Layer layer(28, entropy);
    layer.slice.use_rdoquant = 1;
    layer.slice.quant = quant_routines(layer.slice);
    int nz[4][8] = {};
    int *nz_rows[4] = {nz[0], nz[1], nz[2], nz[3]};
    int **nz_mb[1] = {nz_rows};
    layer.vid->nz_coeff = nz_mb;
    double lambda_row[52] = {}, *rows[3] = {lambda_row, lambda_row, lambda_row};
    layer.vid->mode_lambda_table = rows;
    // 0.6 of a step: the plain quantiser (offset 1/3) gives 0, the pure distortion optimum is 1.
    const int value = static_cast<int>(0.6 * (1 << 19) / 8192);
    layer.vid->master_qp = 28;
    EXPECT_EQ(quantise_dc_position(layer, value).level0, 1) << entropy;
    lambda_row[28] = 1e12;
    EXPECT_EQ(quantise_dc_position(layer, 5 * value).result, 0) << entropy;
    layer.vid->mode_lambda_table = nullptr;
    layer.vid->nz_coeff = nullptr;
  }
}

// Reference 4x4 chain from the H.264 formulas: Cf = C X C^T, level, dequant, 8.5.12.2 inverse, (x + 32) >> 6.
TEST(TqResidual, Luma4x4ReconstructionMatchesTheFormulaChain) {
  for (int qp : {12, 28, 40}) {
    Layer layer(qp);
    Slice &s = layer.slice;
    int x[4][4];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        s.mb_prediction[0][4 + i][4 + j] = 100;
        x[i][j] = s.mb_residual_org[0][4 + i][4 + j] = (i * 7 + j * 13) % 23 - 11;
      }
    int cost = 0;
    residual_luma4x4(&layer.mb, 0, 4, 4, &cost, 1);
    static const int C[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    int t[4][4] = {}, f[4][4] = {}, d[4][4];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) t[i][j] += C[i][k] * x[k][j];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) f[i][j] += t[i][k] * C[j][k];
    const int per = qp / 6, m = qp % 6;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const int cls = h264::class_4x4(i, j);
        const int lev = (std::abs(f[i][j]) * h264::kQuantCoef4x4[m][cls] + (682 << (per + 4))) >> (15 + per);
        d[i][j] = ((((f[i][j] < 0 ? -lev : lev) * 16 * h264::kNormAdjust4x4[m][cls]) << per) + 8) >> 4;
      }
    // Inverse of clause 8.5.12.2 on rows then columns.
    int g[4][4], r[4][4];
    auto inv = [](const int *w, int *y) {
      const int a = w[0] + w[2], b = w[0] - w[2], c = (w[1] >> 1) - w[3], e = w[1] + (w[3] >> 1);
      y[0] = a + e, y[1] = b + c, y[2] = b - c, y[3] = a - e;
    };
    for (int i = 0; i < 4; ++i) inv(d[i], g[i]);
    for (int j = 0; j < 4; ++j) {
      int col[4] = {g[0][j], g[1][j], g[2][j], g[3][j]}, out[4];
      inv(col, out);
      for (int i = 0; i < 4; ++i) r[i][j] = out[i];
    }
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(layer.recon_luma[20 + i][20 + j], clip_to_sample(255, 100 + ((r[i][j] + 32) >> 6)))
            << "qp " << qp << " at " << i << "," << j;
  }
}

TEST(TqResidual, ZeroErrorCopiesPredictionAndEmptiesList) {
  Layer layer;
  layer.ac_store[0][0][0][0] = 7;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) layer.slice.mb_prediction[0][i][j] = static_cast<imgpel>(40 + i + j);
  int cost = 0;
  EXPECT_EQ(residual_luma4x4(&layer.mb, 0, 0, 0, &cost, 1), 0);
  EXPECT_EQ(layer.ac_store[0][0][0][0], 0);
  EXPECT_EQ(layer.recon_luma[16 + 3][16 + 2], 45);
}

TEST(TqResidual, Luma8x8RoundTripAndCavlcInterleave) {
  for (int mode : {1, 0}) {
    Layer layer(20, mode);
    Slice &s = layer.slice;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        s.mb_prediction[0][i][8 + j] = 128;
        s.mb_residual_org[0][i][8 + j] = (i - j) * 3;
      }
    int cost = 0;
    const int nz = mode ? residual_luma8x8(&layer.mb, 0, 1, &cost, 1) : residual_luma8x8_cavlc(&layer.mb, 0, 1, &cost, 1);
    EXPECT_EQ(nz, 1);
    // At QP 20 the reconstruction stays within one or two of the source.
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) EXPECT_NEAR(layer.recon_luma[16 + i][24 + j], 128 + (i - j) * 3, 3);
    if (!mode) {
      // Four closed lists of at most 16 levels each carry the block.
      int total = 0;
      for (int k = 0; k < 4; ++k) {
        int n = 0;
        while (layer.ac_store[1][k][0][n]) ++n;
        EXPECT_LE(n, 16);
        total += n;
      }
      EXPECT_GT(total, 0);
    }
  }
}

TEST(TqLossless, ReconstructionEqualsSourceAndDpcmOnlyForIntraDirections) {
  struct Case {
    int dir, intra, expect_levels;
  };
  // Identical rows: vertical DPCM leaves only row 0 (4 levels); DC mode or inter keeps all 16.
  for (const Case c : {Case{0, 1, 4}, Case{2, 1, 16}, Case{0, 0, 16}}) {
    Layer layer;
    layer.mb.lossless_pred_dir = static_cast<int16_t>(c.dir);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        layer.slice.mb_prediction[0][i][j] = 50;
        layer.slice.mb_residual_org[0][i][j] = j + 1;
      }
    int cost = 0;
    EXPECT_EQ(residual_luma4x4_lossless(&layer.mb, 0, 0, 0, &cost, c.intra), 1);
    int n = 0;
    while (layer.ac_store[0][0][0][n]) ++n;
    EXPECT_EQ(n, c.expect_levels);
    EXPECT_EQ(cost, 999999 * c.expect_levels);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(layer.recon_luma[16 + i][16 + j], 50 + j + 1);
  }
}

TEST(TqResidual, ChromaSparseAcIsDroppedDcKept) {
  Layer layer;
  // A flat chroma error of 8 gives only DC; three small AC values are not worth coding.
  Slice &s = layer.slice;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      s.mb_prediction[1][i][j] = 60;
      s.mb_residual_org[1][i][j] = 8 + ((i == 1 && j == 1) ? 6 : 0);
    }
  const int cbp = residual_chroma(&layer.mb, 0, 0);
  EXPECT_EQ(cbp, 1);
  for (int b4 = 0; b4 < 4; ++b4) EXPECT_EQ(layer.ac_store[4][b4][0][0], 0);
  // DC-only reconstruction: every sample of the top-left block equals the others of that block.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(layer.recon_cb[8 + i][8 + j], layer.recon_cb[8][8]);
}

}  // namespace
