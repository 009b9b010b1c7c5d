// The rate-distortion mode loop of intra 4x4 blocks: the lowest J wins, the
// most probable mode only on an equal J. The element writers are stubs with
// fixed rates so that the costs can be set up exactly.
#include <gtest/gtest.h>

#include "intra_pred.h"
#include "md_distortion.h"
#include "rdopt.h"
#include "tq_fixture.h"

using namespace quill;
using namespace quill::pack;

namespace {

using tq::Layer;

constexpr int kMpmBits = 1, kOtherModeBits = 4;

void mode_bits(SyntaxElement *se, DataPartition *) { se->len = se->value1 == -1 ? kMpmBits : kOtherModeBits; }
int no_coefficient_bits(Macroblock *, int, int, int, int) { return 0; }
void no_restore(Macroblock *, CodingState *, int) {}

// A 4x4 block at the left picture edge (no left neighbour: DC is the most
// probable mode and predicts the mean of the row above) with only the
// vertical and DC modes in play. At QP 51 every residual quantises to zero,
// so each mode's distortion is that of its prediction.
struct EdgeBlock {
  Layer layer{51, 0};
  RdoBuffers rdo{};
  DataPartition part{};
  int nz_store[4][4][6] = {};
  int *nz_cols[4] = {};
  int **nz = nullptr;

  EdgeBlock() {
    Slice &s = layer.slice;
    s.p_RDO = &rdo;
    s.partArr = &part;
    s.max_part_nr = 1;
    s.writers.write_intra_pred_mode = mode_bits;
    s.writers.write_coeff4x4_cavlc = no_coefficient_bits;
    s.rd.restore_luma_trial = no_restore;
    s.intra.intra4x4_neighbours = get_intra4_neighbours;
    s.intra.intra4x4_block_rd_cost = rd_cost_intra4x4_block;
    layer.inp->Intra4x4DiagDisable = layer.inp->Intra4x4DirDisable = 1;
    for (int i = 0; i < 4; ++i) nz_cols[i] = &nz_store[0][i][0];
    nz = nz_cols;
    layer.vid->nz_coeff = &nz;
    Macroblock &mb = layer.mb;
    mb.sample_x = 0;
    mb.sample_y = mb.source_y = 16;
    // Row above 94 106 94 106 (mean 100); the source repeats it, so the
    // vertical mode predicts it exactly and DC misses every sample by 6.
    for (int x = 0; x < 4; ++x) {
      const imgpel v = x & 1 ? 106 : 94;
      layer.recon_luma[15][x] = v;
      for (int y = 16; y < 20; ++y) layer.source[y][x] = v;
    }
  }
};

TEST(MdIntraRd, MostProbableModeWinsOnlyAnEqualCost) {
  const distblk d = scale_distortion(16 * 36);  // DC's distortion; vertical's is 0
  struct Case {
    distblk lambda;
    int mode;  // decided
    distblk cost;
  };
  // Vertical costs lambda x 4 bits, DC d plus lambda x 1 bit.
  const Case cases[] = {
      {d / 4, 0, d},              // DC's distortion alone equals vertical's J: DC's J is more
      {d / 3, 2, d + d / 3},      // equal J: the most probable mode wins
      {d / 2, 2, d + d / 2},      // DC's J is lower
      {d / 8, 0, d / 2},          // vertical's J is lower
  };
  for (const Case &c : cases) {
    EdgeBlock f;
    distblk cost = 0;
    intra4x4_block_decision_rd(&f.layer.mb, 0, 0, static_cast<int>(c.lambda), &cost);
    EXPECT_EQ(f.layer.vid->ipredmode[0][0], c.mode) << "lambda " << c.lambda;
    EXPECT_EQ(cost, c.cost) << "lambda " << c.lambda;
  }
}

}  // namespace
