// The CABAC arithmetic encoder against a decoder written from the decoding
// process of H.264 clause 9.3.3.2.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cabac.h"
#include "cabac_test_layout.h"
#include "global.h"
#include "macroblock.h"

using namespace quill;
using namespace quill::pack;

namespace {

// rangeTabLPS and the state transitions, read from the table pack.
struct DecoderTables {
  int lps[64][4];
  int next_lps[64], next_mps[64];
  DecoderTables() {
    for (auto &f : cabac_test::read_table("table-9-44-range-tab-lps.txt"))
      for (int q = 0; q < 4; ++q) lps[std::atoi(f[0].c_str())][q] = std::atoi(f[1 + q].c_str());
    for (auto &f : cabac_test::read_table("table-9-45-state-transition.txt")) {
      next_lps[std::atoi(f[0].c_str())] = std::atoi(f[1].c_str());
      next_mps[std::atoi(f[0].c_str())] = std::atoi(f[2].c_str());
    }
  }
};
const DecoderTables &tables() {
  static DecoderTables t;
  return t;
}

// Arithmetic decoding engine (9.3.1.2 initialisation, 9.3.3.2.1 to 9.3.3.2.3).
class TestDecoder {
 public:
  TestDecoder(const std::vector<uint8_t> &data, size_t byte_pos) : data_(data), bit_(8 * byte_pos) {
    init();
  }
  void init() {
    range_ = 510;
    offset_ = read_bits(9);
  }
  int decision(int &state, int &mps) {
    const auto &t = tables();
    int lps = t.lps[state][(range_ >> 6) & 3];
    range_ -= lps;
    int bin;
    if (offset_ >= range_) {
      bin = !mps;
      offset_ -= range_;
      range_ = lps;
      if (state == 0) mps = 1 - mps;
      state = t.next_lps[state];
    } else {
      bin = mps;
      state = t.next_mps[state];
    }
    renorm();
    return bin;
  }
  int bypass() {
    offset_ = (offset_ << 1) | read_bits(1);
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }
  int terminate() {
    range_ -= 2;
    if (offset_ >= range_) return 1;  // no renormalisation: decoding stops here
    renorm();
    return 0;
  }
  // After a terminating 1 the last bit read is the stop bit; the data that
  // follows starts at the next byte.
  size_t next_byte() const { return (bit_ + 7) / 8; }
  bool past_end() const { return bit_ > 8 * data_.size(); }

 private:
  void renorm() {
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | read_bits(1);
    }
  }
  int read_bits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++bit_) {
      int b = bit_ < 8 * data_.size() ? (data_[bit_ / 8] >> (7 - bit_ % 8)) & 1 : 0;
      v = (v << 1) | b;
    }
    return v;
  }
  const std::vector<uint8_t> &data_;
  size_t bit_;
  int range_ = 0, offset_ = 0;
};

struct Bin {
  CabacBinKind kind;
  int value;
  int ctx;
};

// Encoder with its owner layer and an output buffer.
struct EncoderRig {
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 21);
  int32_t byte_pos = 0;
  ArithEncoder eep{};
  EncoderRig() {
    eep.owner = vid.get();
    arienco_begin_encoding(&eep, buffer.data(), &byte_pos);
    arienco_clear_bin_count(&eep);
  }
  void code(const Bin &b, ContextModel *ctx) {
    if (b.kind == CABAC_BIN_DECISION)
      arienco_encode_decision(&eep, b.value, &ctx[b.ctx]);
    else if (b.kind == CABAC_BIN_BYPASS)
      arienco_encode_bypass(&eep, b.value);
    else
      arienco_encode_terminate(&eep, b.value);
  }
};

// Random bins of all three kinds with random contexts; some contexts are
// strongly skewed so that long runs of MPS (and carries) occur.
// decision_pct of them are decisions, 3 % terminating zeros, the rest bypass.
std::vector<Bin> random_bins(std::mt19937 &rng, int count, int contexts, int decision_pct) {
  std::vector<Bin> bins;
  std::uniform_int_distribution<int> kind(0, 99), ctx(0, contexts - 1), pct(0, 99);
  for (int i = 0; i < count; ++i) {
    int k = kind(rng);
    Bin b;
    if (k < decision_pct) {
      b.kind = CABAC_BIN_DECISION;
      b.ctx = ctx(rng);
      int bias = b.ctx % 4 == 0 ? 97 : b.ctx % 4 == 1 ? 3 : 50;
      b.value = pct(rng) < bias;
    } else if (k < 97) {
      b.kind = CABAC_BIN_BYPASS;
      b.ctx = -1;
      b.value = pct(rng) < (i % 500 < 250 ? 95 : 50);
    } else {
      b.kind = CABAC_BIN_TERMINATE;
      b.ctx = -1;
      b.value = 0;
    }
    bins.push_back(b);
  }
  return bins;
}

int decode(TestDecoder &dec, const Bin &b, std::vector<int> &state, std::vector<int> &mps) {
  if (b.kind == CABAC_BIN_DECISION) return dec.decision(state[b.ctx], mps[b.ctx]);
  if (b.kind == CABAC_BIN_BYPASS) return dec.bypass();
  return dec.terminate();
}

}  // namespace

// Random bins survive encoding and decoding; the run includes carries into
// held-back chunks, also across outstanding 0xFFFF chunks, and a restart of
// the engine after a terminating 1 (as around I_PCM samples).
TEST(CabacEngine, RandomBinsRoundTripWithCarriesAndRestart) {
  constexpr int kContexts = 24;
  std::mt19937 rng(20261221);
  int carries = 0;
  for (int run = 0; run < 8; ++run) {
    EncoderRig rig;
    std::vector<ContextModel> ctx(kContexts);
    std::vector<int> init_state(kContexts), init_mps(kContexts);
    for (int i = 0; i < kContexts; ++i) {
      init_context_model(&ctx[i], (int)(rng() % 60) - 30, (int)(rng() % 127), 26);
      init_state[i] = ctx[i].state;
      init_mps[i] = ctx[i].MPS;
    }
    std::vector<std::vector<Bin>> segments = {random_bins(rng, 30000, kContexts, 70),
                                              random_bins(rng, 5000, kContexts, 70)};
    std::vector<size_t> starts;
    for (auto &seg : segments) {
      starts.push_back((size_t)rig.byte_pos);
      for (const Bin &b : seg) {
        const ArithEncoder before = rig.eep;
        rig.code(b, ctx.data());
        // A carry adds 1 to the held-back bytes.
        if (rig.eep.pending == before.pending + 1 && rig.eep.pending_count == before.pending_count)
          ++carries;
      }
      arienco_encode_terminate(&rig.eep, 1);
      arienco_finish_encoding(nullptr, &rig.eep);
      // Restart where the next segment's data begins, as after PCM samples.
      rig.buffer[rig.byte_pos++] = 0xA5;
      arienco_begin_encoding(&rig.eep, rig.buffer.data(), &rig.byte_pos);
    }
    rig.buffer.resize((size_t)rig.byte_pos);

    std::vector<int> state = init_state, mps = init_mps;
    size_t pos = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
      ASSERT_EQ(pos, starts[s]);
      TestDecoder dec(rig.buffer, pos);
      for (size_t i = 0; i < segments[s].size(); ++i)
        ASSERT_EQ(decode(dec, segments[s][i], state, mps), segments[s][i].value)
            << "run " << run << " segment " << s << " bin " << i;
      ASSERT_EQ(dec.terminate(), 1);
      ASSERT_FALSE(dec.past_end());
      pos = dec.next_byte();
      ASSERT_EQ(rig.buffer[pos], 0xA5);
      ++pos;
    }
    EXPECT_EQ(pos, rig.buffer.size());
  }
  EXPECT_GT(carries, 0);
}

// Chunks equal to 0xFFFF are held back; a later carry turns them into 0x0000
// (a chunk below 0xFFFF without a carry releases them as they are). Such a
// carry is rare (a few in millions of random bins), so this fixed sequence is
// run to just past its first one.
TEST(CabacEngine, CarryOverHeldBackFfffChunksRoundTrips) {
  EncoderRig rig;
  std::mt19937 rng(1);
  ContextModel ctx[1];
  init_context_model(&ctx[0], 0, 64, 26);
  std::vector<int> state = {ctx[0].state}, mps = {ctx[0].MPS};
  std::vector<Bin> bins;
  int released_as_zero = 0, released_as_ffff = 0;
  for (int i = 0; i < 4100000; ++i) {
    const int k = (int)(rng() % 4);
    const Bin b{k == 0 ? CABAC_BIN_DECISION : CABAC_BIN_BYPASS, (int)(rng() & 1), k == 0 ? 0 : -1};
    const ArithEncoder before = rig.eep;
    rig.code(b, ctx);
    bins.push_back(b);
    // Released after a carry, the last chunk held back is one of the 0x0000s.
    if (before.chunks_outstanding > 0 && rig.eep.chunks_outstanding == 0)
      ++((rig.eep.pending & 0xFFFF) == 0 ? released_as_zero : released_as_ffff);
  }
  arienco_encode_terminate(&rig.eep, 1);
  arienco_finish_encoding(nullptr, &rig.eep);
  EXPECT_GT(released_as_zero, 0);
  EXPECT_GT(released_as_ffff, 0);
  rig.buffer.resize((size_t)rig.byte_pos);
  TestDecoder dec(rig.buffer, 0);
  for (size_t i = 0; i < bins.size(); ++i)
    ASSERT_EQ(decode(dec, bins[i], state, mps), bins[i].value) << "bin " << i;
  EXPECT_EQ(dec.terminate(), 1);
  EXPECT_EQ(dec.next_byte(), rig.buffer.size());
}

// A partition whose only bin is the terminating 1.
TEST(CabacEngine, TerminatingBinAloneGivesFe80AndSevenStuffingBits) {
  EncoderRig rig;
  rig.byte_pos = 3;  // the slice header's bytes come first
  arienco_begin_encoding(&rig.eep, rig.buffer.data(), &rig.byte_pos);
  Macroblock mb{};
  arienco_encode_terminate(&rig.eep, 1);
  arienco_finish_encoding(&mb, &rig.eep);
  ASSERT_EQ(rig.byte_pos, 5);
  EXPECT_EQ(rig.buffer[3], 0xFE);
  EXPECT_EQ(rig.buffer[4], 0x80);
  EXPECT_EQ(mb.bit_counts.stuffing_bits, 7);
}

// Every flush length (one, two and three final bytes) ends in the stop bit
// followed by the counted zero bits, and decodes.
TEST(CabacEngine, FinalFlushStopBitAndStuffingForEveryRegisterFill) {
  for (int bypass_bins = 0; bypass_bins < 40; ++bypass_bins) {
    EncoderRig rig;
    Macroblock mb{};
    for (int i = 0; i < bypass_bins; ++i) arienco_encode_bypass(&rig.eep, (i * 7 + 3) % 5 < 2);
    arienco_encode_terminate(&rig.eep, 1);
    arienco_finish_encoding(&mb, &rig.eep);
    ASSERT_GT(rig.byte_pos, 0);
    const uint8_t last = rig.buffer[rig.byte_pos - 1];
    const int stuffing = mb.bit_counts.stuffing_bits;
    ASSERT_GE(stuffing, 0);
    ASSERT_LT(stuffing, 8);
    EXPECT_EQ(last & ((2 << stuffing) - 1), 1 << stuffing) << bypass_bins;
    std::vector<uint8_t> data(rig.buffer.begin(), rig.buffer.begin() + rig.byte_pos);
    TestDecoder dec(data, 0);
    for (int i = 0; i < bypass_bins; ++i) ASSERT_EQ(dec.bypass(), (i * 7 + 3) % 5 < 2);
    ASSERT_EQ(dec.terminate(), 1);
    EXPECT_EQ(dec.next_byte(), data.size());
  }
}

TEST(CabacEngine, UseCountsGrowOnlyInFinalWrites) {
  EncoderRig rig;
  ContextModel ctx{};
  init_context_model(&ctx, 0, 64, 26);
  rig.vid->cabac_encoding = 0;
  for (int i = 0; i < 5; ++i) arienco_encode_decision(&rig.eep, 1, &ctx);
  EXPECT_EQ(ctx.count, 0u);
  rig.vid->cabac_encoding = 1;
  for (int i = 0; i < 3; ++i) arienco_encode_decision(&rig.eep, 0, &ctx);
  EXPECT_EQ(ctx.count, 3u);
}

TEST(CabacEngine, StateTransitionsAtTheEnds) {
  EncoderRig rig;
  ContextModel ctx{0, 0, 1};
  arienco_encode_decision(&rig.eep, 0, &ctx);  // LPS in state 0 flips the MPS
  EXPECT_EQ(ctx.MPS, 0);
  EXPECT_EQ(ctx.state, 0);
  ctx = ContextModel{0, 62, 1};
  arienco_encode_decision(&rig.eep, 1, &ctx);  // MPS in state 62 stays
  EXPECT_EQ(ctx.state, 62);
  EXPECT_EQ(ctx.MPS, 1);
}

// Bin counts reach the picture counter at slice end; the bit estimate moves
// with the output.
TEST(CabacEngine, PictureBinCountAndBitEstimate) {
  auto vid = std::make_unique<VideoState>();
  reset_pic_bin_count(vid.get());
  int64 total = 0;
  for (int slice = 0; slice < 3; ++slice) {
    EncoderRig rig;
    rig.eep.owner = vid.get();
    ContextModel ctx{};
    init_context_model(&ctx, 0, 64, 26);
    const int bins = 1000 + 777 * slice;
    int before = arienco_bits_written(&rig.eep);
    for (int i = 0; i < bins - 1; ++i) arienco_encode_bypass(&rig.eep, i & 1);
    // bypass bins cost one bit each
    EXPECT_EQ(arienco_bits_written(&rig.eep) - before, bins - 1);
    arienco_encode_terminate(&rig.eep, 1);
    arienco_finish_encoding(nullptr, &rig.eep);
    arienco_add_bins_to_picture(vid.get(), &rig.eep);
    total += bins;
  }
  EXPECT_EQ(get_pic_bin_count(vid.get()), total);
}

TEST(CabacEngineDeathTest, DeletingAnAbsentEncoderIsFatal) {
  EXPECT_EXIT(arienco_delete_encoding_environment(nullptr), ::testing::ExitedWithCode(200),
              "Error freeing eep \\(NULL pointer\\)");
}
