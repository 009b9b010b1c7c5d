// Bit strings of the macroblock layer: I_PCM and I_16x16 in CAVLC, I_PCM in
// CABAC, and P macroblocks with skip runs, motion and coded block pattern.
#include <gtest/gtest.h>

#include <string>

#include "cabac.h"
#include "fmo.h"
#include "mb_coding.h"
#include "mb_fixture.h"
#include "motion_search.h"
#include "slice_coding.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Renders the stream as text in two parts: the finished bytes in streamBuffer, then the bits still
// waiting in byte_buf. Without the second part, a stream that does not end on a byte boundary
// would lose its tail.
std::string bits_of(const Bitstream *bs) {
  std::string s;
  for (int i = 0; i < bs->byte_pos; ++i)
    for (int b = 7; b >= 0; --b) s += ((bs->streamBuffer[i] >> b) & 1) ? '1' : '0';
  // bits_to_go counts the free bits of byte_buf, and the waiting bits sit at its low end. With
  // bits_to_go 5 the loop reads bits 2, 1 and 0; with 8 it starts at -1 and adds nothing.
  for (int b = 7 - bs->bits_to_go; b >= 0; --b) s += ((bs->byte_buf >> b) & 1) ? '1' : '0';
  return s;
}

// A slice of the layer's picture with its writers installed, no header written.
struct SliceUnderTest {
  // Held by reference and used again by the destructor, so the layer must be declared before this
  // object and outlive it.
  MbLayer &l;
  Slice *s;
  // The order matters: the entropy mode is stored before malloc_slice receives the configuration,
  // and the slice type and list size are set before slice_syntax_writers picks writers for the
  // slice.
  SliceUnderTest(MbLayer &layer, int type, int symbol_mode) : l(layer) {
    l.inp->SymbolMode = symbol_mode;
    s = malloc_slice(&l.vid, l.inp.get());
    s->slice_type = static_cast<int16_t>(type);
    s->active_sps = &l.sps;
    s->active_pps = &l.pps;
    s->qp = 28;
    s->pic_size_in_mbs = l.vid.PicSizeInMbs;
    if (type != I_SLICE) {
      // One list-0 entry without a picture: the vector predictor finds no target.
      s->listXsize[0] = 1;
      s->listX[0] = new StorablePicture *[1]{};
    }
    // The trailing parentheses zero both stores. The tests rely on this: a zero level ends a
    // coefficient list, and runs that a test leaves unset count as 0.
    s->ac_coeff_store = new int32_t[12][4][2][65]();
    s->dc_coeff_store = new int32_t[3][2][65]();
    s->writers = slice_syntax_writers(*s);
    install_motion_search_routines(s);
    l.vid.current_qp = 28;
    fmo_init(&l.vid, &l.pps, &l.sps);
    // CABAC needs a started engine and initialised contexts before the first macroblock. The
    // engine gets the address of byte_pos, so the bytes it emits show up in the bitstream's own
    // position.
    if (symbol_mode == 1) {
      DataPartition &d = s->partArr[0];
      arienco_begin_encoding(d.arith_encoder, d.bitstream->streamBuffer, &d.bitstream->byte_pos);
      init_contexts(s->motion_contexts, s->texture_contexts, type, 0, 28);
    }
  }
  ~SliceUnderTest() {
    fmo_uninit(&l.vid);
    release_slice(s);
  }
  // Hands back the macroblock that begin_macroblock selects. A test sets mode, pattern and
  // coefficients on it afterwards, then calls write_macroblock.
  Macroblock *begin(int addr) {
    Macroblock *mb = nullptr;
    begin_macroblock(s, &mb, addr, 0);
    return mb;
  }
  std::string bits() const { return bits_of(s->partArr[0].bitstream); }
};

TEST(MbLayerCavlc, IPcmWritesTypeAlignmentAndClippedSamples) {
  MbLayer l(1, 1);
  l.vid.pcm_min_sample = 1;
  // The cast keeps 0 to 255 for the 256 luma samples, so sample i has value i and its place in the
  // stream can be checked by value.
  for (size_t i = 0; i < l.luma.size(); ++i) l.luma[i] = static_cast<imgpel>(i);  // 0 is sent as 1
  for (auto &c : l.cb) c = 0x80;
  for (auto &c : l.cr) c = 0x7f;
  SliceUnderTest t(l, I_SLICE, 0);
  Macroblock *mb = t.begin(0);
  mb->mb_mode = MB_IPCM;
  write_macroblock(mb, 1);
  const std::string b = t.bits();
  // mb_type 25 is ue(v) with 26 = 11010 behind four zeros, 9 bits; 7 zeros complete the second
  // byte. The 384 samples are 256 luma and 64 for each chroma plane.
  ASSERT_EQ(b.size(), 9u + 7u + 384u * 8u);
  EXPECT_EQ(b.substr(0, 16), "0000110100000000");  // mb_type 25, pcm_alignment_zero_bits
  EXPECT_EQ(b.substr(16, 8), "00000001");
  // Sample 1 is already at the minimum and stays 1, so it reads the same as the clipped sample 0
  // before it.
  EXPECT_EQ(b.substr(24, 8), "00000001");
  EXPECT_EQ(b.substr(16 + 8 * 255, 8), "11111111");
  EXPECT_EQ(b.substr(16 + 8 * 256, 8), "10000000");
  EXPECT_EQ(b.substr(16 + 8 * 383, 8), "01111111");
  // The alignment bits are part of the macroblock's total.
  EXPECT_EQ(mb->bit_counts.total_bits, 9 + 7 + 384 * 8);
}

TEST(MbLayerCavlc, Intra16x16WithDcOnly) {
  MbLayer l(2, 1);
  SliceUnderTest t(l, I_SLICE, 0);
  Macroblock *mb = t.begin(0);
  mb->mb_mode = MB_I16x16;
  mb->i16_type_offset = 1;  // prediction mode 0, no chroma, no AC
  mb->cbp = 0;
  // Stored in scan order but coded from the end: 1, -1, 1 are the trailing ones with signs 0, 1,
  // 0, and 3 remains as the one ordinary level.
  const int levels[] = {3, 1, -1, 1};
  for (int k = 0; k < 4; ++k) t.s->dc_coeff_store[0][0][k] = levels[k];
  write_macroblock(mb, 1);
  // mb_type 1, chroma mode 0, mb_qp_delta 0, coeff_token (4,3), signs 010,
  // level 3 with suffix length 0 (not reduced after three trailing ones), total_zeros 0.
  EXPECT_EQ(t.bits(), std::string("010") + "1" + "1" + "000011" + "010" + "00001" + "00011");
  EXPECT_EQ(l.vid.nz_coeff[0][0][0], 4);  // the DC count stands in block (0,0)
  // I_16x16 carries mb_qp_delta even with an empty pattern, unlike the inter macroblock in
  // CbpAndQpDeltaRules.
  EXPECT_EQ(mb->bit_counts.delta_qp_bits, 1);
  // 6 bits of coeff_token, 3 signs, 5 for the level and 5 for total_zeros.
  EXPECT_EQ(mb->bit_counts.luma_coeff_bits, 19);
}

TEST(MbLayerCavlc, CoefficientListsOfEdgeShapes) {
  struct Case {
    const char *name;
    // Entries not listed are zero, so each list ends itself at its first zero level.
    int levels[16], runs[16];
    const char *expected;
  } cases[] = {
      {"empty", {0}, {0}, "1"},
      {"2,1: one trailing one, level 2 sent as 1", {2, 1}, {0, 0}, "000100" "0" "1" "111"},
      {"one coefficient after 3 zeros: no run_before", {-1}, {3}, "01" "1" "0011"},
  };
  for (const Case &c : cases) {
    // A fresh layer for each case keeps the bits and coefficient counts of one case out of the
    // next.
    MbLayer l(1, 1);
    SliceUnderTest t(l, I_SLICE, 0);
    Macroblock *mb = t.begin(0);
    mb->mb_mode = MB_I4x4;
    for (int k = 0; k < 16 && c.levels[k] != 0; ++k) {
      t.s->ac_coeff_store[0][0][0][k] = c.levels[k];
      t.s->ac_coeff_store[0][0][1][k] = c.runs[k];
    }
    // Calls the block writer directly, so the string holds the block alone with no macroblock
    // header. For {2, 1} that is the token, the sign of the 1, the reduced level and total_zeros
    // 0.
    writeCoeff4x4_CAVLC(mb, 0, 0, 0, 0);
    EXPECT_EQ(t.bits(), c.expected) << c.name;
  }
}

TEST(MbLayerCavlc, PSliceSkipRunsMotionAndPattern) {
  MbLayer l(4, 1);
  SliceUnderTest t(l, P_SLICE, 0);
  const int modes[4] = {MB_SKIP_DIRECT, MB_16x16, MB_SKIP_DIRECT, MB_SKIP_DIRECT};
  for (int addr = 0; addr < 4; ++addr) {
    Macroblock *mb = t.begin(addr);
    mb->mb_mode = static_cast<int16_t>(modes[addr]);
    // The mode is repeated in the four 8x8 entries, so that they agree with mb_mode.
    for (B8Info &b : mb->b8_info) {
      b.mode = static_cast<int8_t>(modes[addr]);
      b.pred_dir = 0;
    }
    if (addr == 1)
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          // Macroblock 1 covers columns 4 to 7 of the motion field, which is counted in 4x4
          // blocks.
          l.vid.enc_motion_field[r][4 + c].ref_idx[0] = 0;
          l.vid.enc_motion_field[r][4 + c].mv[0] = MotionVector{2, -1};
        }
    write_macroblock(mb, 1);
  }
  // run 1, P_L0_16x16 (ue 0), no ref_idx with one reference, mvd (2, -1) with a
  // zero predictor, coded_block_pattern 0 (inter code 0); the last two skipped
  // macroblocks end the group with run 2.
  EXPECT_EQ(t.bits(), std::string("010") + "1" + "00100" + "011" + "1" + "011");
  // The closing run was written with the last macroblock, so nothing is left pending.
  EXPECT_EQ(l.vid.mb_skip_run_counter, 0);
}

TEST(MbLayerCabac, IPcmFlushesTheEngineAndSendsRawSamples) {
  MbLayer l(1, 1);
  for (size_t i = 0; i < l.luma.size(); ++i) l.luma[i] = static_cast<imgpel>(7 + i);
  SliceUnderTest t(l, I_SLICE, 1);
  Macroblock *mb = t.begin(0);
  mb->mb_mode = MB_IPCM;
  write_macroblock(mb, 1);
  const Bitstream *bs = t.s->partArr[0].bitstream;
  // mb_type I_PCM (bin 1, terminate 1) fits the flushed engine bytes; the
  // samples follow byte-aligned.
  const int head = bs->byte_pos - 384;
  // An assertion that stops the test, because head is used as a buffer index below.
  ASSERT_GE(head, 1);
  ASSERT_LE(head, 3);
  EXPECT_EQ(bs->streamBuffer[head], 7);
  // 7 + 255 wraps to 6 in a byte, just as the luma fill above wrapped.
  EXPECT_EQ(bs->streamBuffer[head + 255], static_cast<byte>(7 + 255));
  EXPECT_EQ(bs->streamBuffer[head + 256], 0);
}

TEST(MbLayerCommon, CbpAndQpDeltaRules) {
  MbLayer l(1, 1);
  SliceUnderTest t(l, P_SLICE, 0);
  Macroblock *mb = t.begin(0);
  mb->mb_mode = MB_16x16;
  mb->cbp = 0;
  // The return value is the number of bits written by this call; the stream itself keeps growing,
  // so the final string holds both calls.
  EXPECT_EQ(write_cbp_and_dquant(mb), 1);  // pattern 0, no mb_qp_delta
  mb->cbp = 1;
  mb->qp = 30;
  mb->last_qp = 28;
  const int n = write_cbp_and_dquant(mb);
  // inter pattern 1: codeNum 2 ("011"); delta 2: se codeNum 3 ("00100").
  EXPECT_EQ(n, 3 + 5);
  EXPECT_EQ(t.bits(), std::string("1") + "011" + "00100");
}

}  // namespace

// Every writer slot is set for every slice type, entropy mode and chroma
// format; an element the slice cannot carry goes to a writer that ends the
// run naming the element, never to an empty slot.
TEST(MbLayerWriterTable, EverySlotSetAndUnusableOnesRefuse) {
  for (int yuv : {0, 1, 3})
    for (int symbol_mode : {0, 1})
      for (int type : {P_SLICE, B_SLICE, I_SLICE, SP_SLICE, SI_SLICE}) {
        MbLayer l(1, 1);
        l.vid.yuv_format = yuv;
        l.inp->SymbolMode = symbol_mode;
        Slice *s = malloc_slice(&l.vid, l.inp.get());
        s->slice_type = static_cast<int16_t>(type);
        // Set before the writers are chosen, since the ref_idx slot of an empty list gets a
        // refusing writer.
        if (type != I_SLICE && type != SI_SLICE) s->listXsize[0] = 2;
        if (type == B_SLICE) s->listXsize[1] = 1;
        s->writers = slice_syntax_writers(*s);
        SCOPED_TRACE("yuv " + std::to_string(yuv) + " mode " + std::to_string(symbol_mode) + " type " +
                     std::to_string(type));
        // The slots have different function types, so they are cast to one pointer type for a
        // single null check. A failure reports just the index, which follows this order; a new
        // slot must be added here to be covered.
        const void *slots[] = {
            reinterpret_cast<const void *>(s->writers.write_mb_type),
            reinterpret_cast<const void *>(s->writers.write_mb_skip_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_vsskip_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_direct_type_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_inside_view_mvp_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_disp_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_table_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_table_value),
            reinterpret_cast<const void *>(s->writers.write_intra_pred_mode),
            reinterpret_cast<const void *>(s->writers.write_sub_mb_type),
            reinterpret_cast<const void *>(s->writers.write_mvd),
            reinterpret_cast<const void *>(s->writers.write_cbp),
            reinterpret_cast<const void *>(s->writers.write_mb_qp_delta),
            reinterpret_cast<const void *>(s->writers.write_intra_chroma_pred_mode),
            reinterpret_cast<const void *>(s->writers.write_mb_field_flag),
            reinterpret_cast<const void *>(s->writers.write_transform_8x8_flag),
            reinterpret_cast<const void *>(s->writers.write_coded_block_flag),
            reinterpret_cast<const void *>(s->writers.write_mb_layer),
            reinterpret_cast<const void *>(s->writers.write_mb_motion),
            reinterpret_cast<const void *>(s->writers.write_mb_coeffs),
            reinterpret_cast<const void *>(s->writers.write_coeff4x4_cavlc),
            reinterpret_cast<const void *>(s->writers.cbp_map_intra),
            reinterpret_cast<const void *>(s->writers.cbp_map_inter),
        };
        for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
        // Six slots are checked although at most lists 0 and 1 are given entries here.
        for (int list = 0; list < 6; ++list) EXPECT_NE(s->writers.write_ref_idx[list], nullptr) << "list " << list;
        release_slice(s);
      }
}

TEST(MbLayerWriterTableDeathTest, UnusableElementsEndTheRunNamingThem) {
  MbLayer l(1, 1);
  l.vid.yuv_format = 1;
  for (int symbol_mode : {0, 1}) {
    l.inp->SymbolMode = symbol_mode;
    Slice *s = malloc_slice(&l.vid, l.inp.get());
    s->slice_type = I_SLICE;
    s->writers = slice_syntax_writers(*s);
    Macroblock mb{};
    mb.p_Slice = s;
    SyntaxElement se{};
    // EXPECT_EXIT runs the call in a child process, so the loop goes on after the exit. The status
    // keeps the low 8 bits of the code: 600 & 0xff is 88.
    EXPECT_EXIT(s->writers.write_mb_skip_flag(&mb, &se, &s->partArr[0]), testing::ExitedWithCode(600 & 0xff),
                "cannot write mb_skip_flag");
    EXPECT_EXIT(s->writers.write_ref_idx[0](&se, &s->partArr[0]), testing::ExitedWithCode(600 & 0xff),
                "cannot write ref_idx of an empty list");
    EXPECT_EXIT(s->writers.write_mb_motion(&mb), testing::ExitedWithCode(600 & 0xff), "cannot write the motion");
    release_slice(s);
  }
}
