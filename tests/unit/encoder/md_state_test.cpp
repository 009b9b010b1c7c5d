// Coding-state save and restore: a trial write between them leaves the bit
// writer, the CABAC engine, every context model and the macroblock's counters
// as they were.
#include <gtest/gtest.h>

#include <cstring>

#include "bitstream.h"
#include "cabac.h"
#include "mb_fixture.h"
#include "rdopt_state.h"
#include "seq_structure.h"
#include "slice_coding.h"

using namespace quill;
using namespace quill::pack;

namespace {

template <typename T>
bool same_bytes(const T &a, const T &b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(MdCodingState, TrialWritesAreTakenBack) {
  for (int symbol_mode : {0, 1}) {
    MbLayer l(1, 1);
    l.inp->SymbolMode = symbol_mode;
    l.inp->RDOptimization = 1;
    Slice *s = malloc_slice(&l.vid, l.inp.get());
    s->slice_type = I_SLICE;
    set_coding_state_functions(*s, s->rd);
    DataPartition &d = s->partArr[0];
    if (symbol_mode) {
      arienco_begin_encoding(d.arith_encoder, d.bitstream->streamBuffer, &d.bitstream->byte_pos);
      init_contexts(s->motion_contexts, s->texture_contexts, I_SLICE, 0, 28);
    }
    Macroblock mb{};
    mb.p_Slice = s;
    mb.p_Vid = &l.vid;
    mb.mb_mode = MB_I16x16;
    mb.bit_counts.mb_type_bits = 7;
    mb.cbp_bits[0] = 0x15;
    CodingState *cs = init_coding_state(l.inp.get());
    s->rd.save_coding_state(&mb, cs);
    const Bitstream bs_before = *d.bitstream;
    ArithEncoder eng_before{};
    TextureInfoContexts tex_before{};
    if (symbol_mode) {
      eng_before = *d.arith_encoder;
      tex_before = *s->texture_contexts;
    }
    // The trial: bits, bins on a context, and changed macroblock counters.
    for (int i = 0; i < 40; ++i) {
      if (symbol_mode)
        arienco_encode_decision(d.arith_encoder, i & 1, &s->texture_contexts->intra_pred_contexts[0]);
      else
      {
        SyntaxElement se;
        se.len = 5;
        se.inf = 0x15;
        put_bits(&se, d.bitstream);
      }
    }
    mb.bit_counts.mb_type_bits = 99;
    mb.cbp_bits[0] = 0;
    s->rd.restore_coding_state(&mb, cs);
    EXPECT_TRUE(same_bytes(*d.bitstream, bs_before)) << symbol_mode;
    if (symbol_mode) {
      EXPECT_TRUE(same_bytes(*d.arith_encoder, eng_before));
      EXPECT_TRUE(same_bytes(*s->texture_contexts, tex_before));
    }
    EXPECT_EQ(mb.bit_counts.mb_type_bits, 7);
    EXPECT_EQ(mb.cbp_bits[0], 0x15);
    free_coding_state(cs);
    release_slice(s);
  }
}

TEST(MdCodingState, CavlcStateHasNoEngineAndFreesCleanly) {
  InputConfig inp{};
  inp.SymbolMode = 0;
  inp.PartitionMode = 1;
  CodingState *cs = init_coding_state(&inp);
  EXPECT_EQ(cs->partition_count, 3);
  EXPECT_EQ(cs->encenv, nullptr);
  EXPECT_EQ(cs->texture_contexts, nullptr);
  EXPECT_EQ(cs->cbp_bits_8x8, nullptr);
  free_coding_state(cs);
  free_coding_state(nullptr);
}

}  // namespace
