// Coding-state save and restore: a trial write between them leaves the bit
// writer, the CABAC engine, every context model and the macroblock's counters
// as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream.h"
#include "cabac.h"
#include "mb_fixture.h"
#include "rdopt_state.h"
#include "seq_structure.h"
#include "slice_coding.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Compares the objects themselves. Pointer members count as addresses, so the contents of a stream
// buffer are not compared.
template <typename T>
bool same_bytes(const T &a, const T &b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(MdCodingState, TrialWritesAreTakenBack) {
  // 0 runs the CAVLC path, where only the bit writer moves; 1 runs CABAC, where the engine and the
  // contexts move as well.
  for (int symbol_mode : {0, 1}) {
    MbLayer l(1, 1);
    l.inp->SymbolMode = symbol_mode;
    l.inp->RDOptimization = 1;
    Slice *s = malloc_slice(&l.vid, l.inp.get());
    s->slice_type = I_SLICE;
    // Fills s->rd with the save and restore functions called below, so it must come before the
    // first save.
    set_coding_state_functions(*s, s->rd);
    DataPartition &d = s->partArr[0];
    if (symbol_mode) {
      // The engine writes into the partition's own stream buffer and advances its byte_pos, so the
      // bitstream has to be restored together with the engine.
      arienco_begin_encoding(d.arith_encoder, d.bitstream->streamBuffer, &d.bitstream->byte_pos);
      init_contexts(s->motion_contexts, s->texture_contexts, I_SLICE, 0, 28);
    }
    Macroblock mb{};
    mb.p_Slice = s;
    mb.p_Vid = &l.vid;
    mb.mb_mode = MB_I16x16;
    // Marker values, different from the 99 and 0 that the trial writes later.
    mb.bit_counts.mb_type_bits = 7;
    mb.cbp_bits[0] = 0x15;
    CodingState *cs = init_coding_state(l.inp.get());
    s->rd.save_coding_state(&mb, cs);
    // Copies taken apart from cs, so that the restored state is compared with something the save
    // did not produce.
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
        // Forty codes of 5 bits make 200 bits, or 25 bytes, so the trial moves the byte position
        // and not just the pending bits.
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

// The context sets that the saves and restores copy: every context a block
// kind of the slice can reach (its coded-block-flag, level and map rows, in
// each picture structure the slice can code), the small tables whole, and
// nothing of the Cb and Cr rows or the field maps where they cannot be used.
TEST(MdCodingState, TrialContextSetsHoldWhatATrialCanReach) {
  constexpr int kEntry = sizeof(ContextModel);
  for (const bool field : {false, true})
    for (const bool joint : {false, true}) {
      const TrialContextSet set = trial_context_set(field, joint);
      // Turns the spans into one flag per context, so the checks below do not depend on how the
      // set is divided into spans.
      std::vector<bool> in(NUM_TEXTURE_CONTEXTS, false);
      for (int i = 0; i < set.count; ++i)
        for (int e = set.span[i].first; e < set.span[i].first + set.span[i].length; ++e) {
          // Fatal, because the next line would write past the end of the vector.
          ASSERT_LT(e, NUM_TEXTURE_CONTEXTS);
          in[e] = true;
        }
      TextureInfoContexts t{};
      // Treats the structure as one flat array of ContextModel and gives a context's index in it.
      // t supplies addresses only; its values are never read.
      auto at = [&](const ContextModel *c) { return static_cast<int>((c - reinterpret_cast<ContextModel *>(&t))); };
      auto all_in = [&](const ContextModel *c, int n) {
        for (int k = 0; k < n; ++k)
          if (!in[at(c) + k]) return false;
        return true;
      };
      auto none_in = [&](const ContextModel *c, int n) {
        for (int k = 0; k < n; ++k)
          if (in[at(c) + k]) return false;
        return true;
      };
      // The 21 entries start at this table and run on into the ones after it.
      EXPECT_TRUE(all_in(t.transform_size_contexts, 21)) << "the tables before the block rows";
      EXPECT_TRUE(all_in(t.delta_qp_contexts, 4));
      EXPECT_TRUE(all_in(t.field_contexts, 4));
      EXPECT_TRUE(all_in(t.depth_table_contexts, 3));
      for (int kind = 0; kind < NUM_BLOCK_KINDS; ++kind) {
        // Block kinds from CB_16DC on belong to Cb and Cr, which are coded with contexts of their
        // own only in joint 4:4:4.
        const bool used = joint || kind < CB_16DC;
        const int row = block_kind_cbf_row[kind], map = block_kind_map_row[kind];
        for (int f = 0; f < 2; ++f) {
          // Row set 0 serves frame coding and is needed for every used kind; set 1 holds the field
          // maps and is needed only where the slice can code fields.
          const bool want = used && (field || f == 0);
          EXPECT_EQ(all_in(t.significance_contexts[f][map], 15), want) << kind << " " << f << " " << field << joint;
          EXPECT_EQ(all_in(t.last_contexts[f][map], 15), want) << kind << " " << f;
          if (!want && !(used && f == 0)) {
            // A failed all_in would also accept a partly copied row, so an unwanted row is checked
            // to have no entry at all in the set.
            EXPECT_TRUE(none_in(t.significance_contexts[f][map], 15)) << kind << " " << f;
          }
        }
        // The flag and level rows have no separate field version, so they depend only on whether
        // the kind is used.
        EXPECT_EQ(all_in(t.coded_block_flag_contexts[row], 4), used) << kind;
        EXPECT_EQ(all_in(t.level_first_contexts[row], 5) && all_in(t.level_later_contexts[row], 5), used) << kind;
      }
      // With fields and joint chroma every context can be reached, so the set must shrink to a
      // single span covering the whole structure.
      if (field && joint) {
        ASSERT_EQ(set.count, 1);
        EXPECT_EQ(set.span[0].length * kEntry, static_cast<int>(sizeof(TextureInfoContexts)));
      }
    }
}

TEST(MdCodingState, CavlcStateHasNoEngineAndFreesCleanly) {
  InputConfig inp{};
  inp.SymbolMode = 0;
  // Data partitioning makes three partitions, and the state has to hold a bit writer copy for
  // each.
  inp.PartitionMode = 1;
  CodingState *cs = init_coding_state(&inp);
  EXPECT_EQ(cs->partition_count, 3);
  // Without CABAC there is no engine or context copy, so these pointers stay null and the free
  // below has to cope with them.
  EXPECT_EQ(cs->encenv, nullptr);
  EXPECT_EQ(cs->texture_contexts, nullptr);
  EXPECT_EQ(cs->cbp_bits_8x8, nullptr);
  free_coding_state(cs);
  // Freeing a null state must be harmless.
  free_coding_state(nullptr);
}

}  // namespace
