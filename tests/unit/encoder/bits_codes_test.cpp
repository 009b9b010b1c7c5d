// Bit strings of the Exp-Golomb, CAVLC and NAL-unit writers, checked against
// codes written out by hand from the H.264 tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bitstream.h"
#include "cavlc.h"
#include "global.h"
#include "nal_output.h"
#include "slice.h"
#include "stats.h"

using namespace quill;
using namespace quill::pack;

namespace {

// A partition over its own buffer; bits() returns what was written as 0/1 text.
struct TestPartition {
  // The stream and the partition point into this object's own members, so a copy would still write
  // into the original. Use it in place and do not copy it.
  std::vector<byte> buf = std::vector<byte>(256, 0);
  Bitstream bs;
  DataPartition part;
  TestPartition() {
    bs.buffer_size = static_cast<int>(buf.size());
    bs.streamBuffer = buf.data();
    part.bitstream = &bs;
  }
  std::string bits() const {
    std::string s;
    for (int i = 0; i < bs.byte_pos; ++i)
      for (int b = 7; b >= 0; --b) s += (buf[i] >> b) & 1 ? '1' : '0';
    // The unfinished byte is held right-aligned in byte_buf, and bits_to_go counts its free
    // positions. After three bits bits_to_go is 5, so bits 2 to 0 are printed.
    for (int b = 7 - bs.bits_to_go; b >= 0; --b) s += (bs.byte_buf >> b) & 1 ? '1' : '0';
    return s;
  }
};

TEST(BitsExpGolomb, UnsignedAndSignedCodes) {
  // The code of value v is v + 1 in binary behind as many zeros as it has bits after the leading
  // one: 254 gives 255, eight ones behind seven zeros. Signed values are mapped first, v > 0 to 2v
  // - 1 and the others to -2v, so -2 becomes 4 and codes as 00101.
  const struct { int value; bool is_signed; const char *code; } cases[] = {
      {0, false, "1"},       {1, false, "010"},       {2, false, "011"},     {3, false, "00100"},
      {4, false, "00101"},   {7, false, "0001000"},   {0, true, "1"},        {1, true, "010"},
      {-1, true, "011"},     {2, true, "00100"},      {-2, true, "00101"},   {254, false, "000000011111111"},
  };
  for (const auto &c : cases) {
    TestPartition t;
    const int n = c.is_signed ? write_se_traced("x", c.value, &t.bs) : write_ue_traced("x", c.value, &t.bs);
    EXPECT_EQ(t.bits(), c.code) << c.value;
    EXPECT_EQ(n, static_cast<int>(std::string(c.code).size()));
  }
}

TEST(BitsExpGolomb, CodesLongerThan32BitsGetLeadingZeros) {
  TestPartition t;
  // 2^17 - 1: 16 leading zeros, a one and 16 info bits (33 bits).
  const int n = write_ue_traced("x", (1 << 17) - 1, &t.bs);
  // The value plus one is 2^17, an 18-bit number: 17 leading zeros, the one and 17 zero info bits
  // make 35. This exceeds a 32-bit word, so the writer has to emit the code in parts.
  EXPECT_EQ(n, 35);
  EXPECT_EQ(t.bits(), std::string(17, '0') + "1" + std::string(17, '0'));
}

TEST(BitsWriter, ByteCompletionAlignmentAndFlags) {
  TestPartition t;
  // A full byte is moved to the buffer at once, which leaves bits_to_go at 8 and not at 0. Code
  // that tests for alignment relies on this.
  write_bits_traced(8, "x", 0xA5, &t.bs);
  EXPECT_EQ(t.bs.byte_pos, 1);
  EXPECT_EQ(t.bs.bits_to_go, 8);
  // A zero-length write returns 0 and ignores its value, here 7.
  EXPECT_EQ(write_bits_traced(0, "x", 7, &t.bs), 0);
  write_bits_traced(3, "x", 0b101, &t.bs);
  CodingStats stats;
  // Three bits are pending, so five ones complete the byte and are counted as stuffing. The count
  // lands in entry 0 when no VideoState is given.
  align_with_ones(nullptr, &t.bs, &stats);
  EXPECT_EQ(t.bits(), "10100101" "10111111");
  EXPECT_EQ(stats.stuffing_bits[0], 5);
  align_with_ones(nullptr, &t.bs, &stats);  // aligned: nothing
  EXPECT_EQ(t.bs.byte_pos, 2);
  EXPECT_EQ(stats.stuffing_bits[0], 5);

  SyntaxElement se;
  // An element of type 0 leaves write_flag clear, and so does the flag writer even with type 1.
  // Only the ue writer with a nonzero type marks the partition as written in this sequence.
  se.type = 0;
  se.value1 = 3;
  write_ue_partition(&se, &t.part);
  EXPECT_EQ(t.bs.write_flag, 0);
  se.type = 1;
  write_flag_partition(&se, &t.part);
  EXPECT_EQ(t.bs.write_flag, 0);
  write_ue_partition(&se, &t.part);
  EXPECT_EQ(t.bs.write_flag, 1);
}

TEST(BitsWriter, IntraPredModeAndCodedBlockPattern) {
  TestPartition t;
  SyntaxElement se;
  // -1 means that the predicted mode is used and costs a single one bit. Another mode is sent as a
  // zero bit and three mode bits, so 5 gives 0101.
  se.value1 = -1;
  write_intra_pred_mode_cavlc(&se, &t.part);
  se.value1 = 5;
  write_intra_pred_mode_cavlc(&se, &t.part);
  EXPECT_EQ(t.bits(), "1" "0101");
  // Table 9-4 inverse: ChromaArrayType 1, cbp 47 is intra codeNum 0 and inter 12;
  // ChromaArrayType 0, cbp 15 is intra 0 and inter 9.
  int len = 0, info = 0;
  cbp_codenum_intra_chroma(47, 0, &len, &info);
  EXPECT_EQ(len, 1);
  cbp_codenum_inter_chroma(47, 0, &len, &info);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(info, 12 + 1 - 8);
  // The functions return a length and the info bits behind the leading one. CodeNum 9 is coded as
  // 10 = 1010b, so the length is 3 + 1 + 3 = 7 and the info is 010b = 2.
  cbp_codenum_inter_luma_only(15, 0, &len, &info);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(info, 2);
  cbp_codenum_intra_luma_only(0, 0, &len, &info);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(info, 0);
}

std::string coeff_token(int vlc, int total, int ones) {
  TestPartition t;
  SyntaxElement se;
  // The table is selected through len, while value1 and value2 carry the total and the trailing
  // ones.
  se.len = vlc;
  se.value1 = total;
  se.value2 = ones;
  write_coeff_token(&se, &t.part);
  return t.bits();
}

TEST(BitsCavlc, CoeffTokenOfEachTableClass) {
  // Table 9-5.
  EXPECT_EQ(coeff_token(0, 0, 0), "1");
  EXPECT_EQ(coeff_token(0, 1, 0), "000101");
  EXPECT_EQ(coeff_token(0, 16, 3), "0000000000001000");
  EXPECT_EQ(coeff_token(1, 2, 2), "011");
  EXPECT_EQ(coeff_token(2, 3, 3), "1100");
  // Table 3 is a 6-bit fixed-length code of (total - 1) * 4 + ones, so 16 and 3 give 63. Zero
  // coefficients take the value 3, which would otherwise mean one coefficient with three trailing
  // ones and so is free.
  EXPECT_EQ(coeff_token(3, 0, 0), "000011");
  EXPECT_EQ(coeff_token(3, 16, 3), "111111");
  EXPECT_EQ(coeff_token(3, 1, 1), "000001");
  TestPartition t;
  SyntaxElement se;
  se.value1 = 4;
  se.value2 = 0;
  // The first argument is the chroma format: 1 for the 4:2:0 table with up to four coefficients, 2
  // for the 4:2:2 table with up to eight.
  write_coeff_token_chroma_dc_format(1, &se, &t.part);
  se.value1 = 1;
  se.value2 = 0;
  write_coeff_token_chroma_dc_format(2, &se, &t.part);
  EXPECT_EQ(t.bits(), "000010" "0001111");
}

TEST(BitsCavlcDeath, InvalidCombinationsEndTheProgram) {
  // Two trailing ones out of one coefficient have no code. The empty pattern matches any stderr
  // text, so the exit code alone decides.
  EXPECT_EXIT(coeff_token(0, 1, 2), testing::ExitedWithCode(255),
              "");  // message goes to stdout
  TestPartition t;
  SyntaxElement se;
  // With 15 of 16 coefficients present at most one zero can precede them, so a value of 2 has no
  // code.
  se.len = 14;  // TotalCoeff 15
  se.value1 = 2;
  EXPECT_EXIT(write_total_zeros(&se, &t.part), testing::ExitedWithCode(255), "");
}

TEST(BitsCavlc, TotalZerosAndRunBefore) {
  // The column sel goes into len and is a zero-based table index: TotalCoeff - 1 for the
  // total_zeros writers, and zeros left - 1 for run_before, where index 6 serves every count above
  // six. Runs beyond 6 then grow by one bit per step, so 7 is 0001 and 14 has ten zeros before its
  // one.
  const struct { int which; int sel; int value; const char *code; } cases[] = {
      {0, 0, 0, "1"},       {0, 0, 15, "000000001"}, {0, 14, 1, "1"},      {0, 5, 3, "110"},
      {1, 0, 3, "000"},     {1, 2, 0, "1"},          {2, 0, 7, "00000"},   {2, 3, 0, "110"},
      {3, 0, 0, "1"},       {3, 6, 7, "0001"},       {3, 6, 14, "00000000001"}, {3, 2, 3, "00"},
  };
  for (const auto &c : cases) {
    TestPartition t;
    SyntaxElement se;
    se.len = c.sel;
    se.value1 = c.value;
    if (c.which == 0) write_total_zeros(&se, &t.part);
    if (c.which == 1) write_total_zeros_chroma_dc_format(1, &se, &t.part);
    if (c.which == 2) write_total_zeros_chroma_dc_format(2, &se, &t.part);
    if (c.which == 3) write_run_before(&se, &t.part);
    EXPECT_EQ(t.bits(), c.code) << c.which << " " << c.sel << " " << c.value;
  }
}

TEST(BitsCavlc, LevelCodes) {
  // The values sit on the borders between code forms. With suffix 0, levels up to 7 are unary, 8
  // starts the 14-zero prefix with four suffix bits, and 16 starts the 15-zero escape with twelve.
  // Level 2063 gives 2 * 2063 - 2 - 30 = 4094, which still fits twelve bits. Level 2064 gives 4096
  // and needs the 16-zero prefix that profile 100 permits.
  const struct { int suffix; int level; int profile; std::string code; } cases[] = {
      {0, 1, 77, "1"},
      {0, -1, 77, "01"},
      {0, 8, 77, std::string(14, '0') + "1" + "0000"},
      {0, 16, 77, std::string(15, '0') + "1" + std::string(12, '0')},
      {0, -16, 77, std::string(15, '0') + "1" + std::string(11, '0') + "1"},
      {1, 2, 77, "010"},
      {1, -2, 77, "011"},
      {1, 15, 77, std::string(14, '0') + "1" + "0"},
      {1, 16, 77, std::string(15, '0') + "1" + std::string(12, '0')},
      {0, 2063, 77, std::string(15, '0') + "1" + std::string(11, '1') + "0"},
      {0, 2064, 100, std::string(16, '0') + "1" + std::string(13, '0')},
  };
  for (const auto &c : cases) {
    TestPartition t;
    SyntaxElement se;
    se.value1 = c.level;
    const int n = c.suffix == 0 ? write_level_vlc0(&se, &t.part, c.profile) : write_level_vlcn(&se, &t.part, c.suffix, c.profile);
    EXPECT_EQ(t.bits(), c.code) << c.level;
    EXPECT_EQ(n, static_cast<int>(c.code.size()));
  }
  TestPartition t;
  SyntaxElement se;
  // The same level under profile 77 has no code. The function reports this by its return value and
  // leaves the stream untouched.
  se.value1 = 2064;
  EXPECT_EQ(write_level_vlc0(&se, &t.part, 77), CAVLC_LEVEL_LIMIT_EXCEEDED);
  EXPECT_EQ(t.bits(), "");
}

TEST(BitsCavlc, LevelRunEstimates) {
  // The start value -7 is a marker. Level 0 sets a length of 1 and leaves info alone, so the
  // marker must survive the last call below.
  int len = 0, info = -7;
  levrun_code_4x4(1, 0, &len, &info);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(info, 0);
  levrun_code_4x4(5, 0, &len, &info);
  EXPECT_EQ(len, 11);
  EXPECT_EQ(info, 0);
  info = -7;
  levrun_code_4x4(0, 3, &len, &info);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(info, -7);
}

std::vector<byte> emulate(std::vector<byte> in) {
  // At most one byte is inserted per two input bytes, so twice the input size is enough room. The
  // returned count then trims the buffer.
  std::vector<byte> out(in.size() * 2);
  out.resize(static_cast<size_t>(insert_emulation_prevention(out.data(), in.data(), static_cast<int>(in.size()))));
  return out;
}

TEST(BitsNal, EmulationPrevention) {
  using V = std::vector<byte>;
  // A 3 is inserted after two zeros when the next byte is 3 or less, so a 4 passes unchanged. The
  // zero count restarts after each insertion, which is why four zeros get a single 3, and two
  // zeros at the very end get none.
  EXPECT_EQ(emulate({0, 0, 0, 1}), (V{0, 0, 3, 0, 1}));
  EXPECT_EQ(emulate({0, 0, 4}), (V{0, 0, 4}));
  EXPECT_EQ(emulate({0, 0, 3}), (V{0, 0, 3, 3}));
  EXPECT_EQ(emulate({0, 0, 0, 0}), (V{0, 0, 3, 0, 0}));
  EXPECT_EQ(emulate({0, 0}), (V{0, 0}));
  EXPECT_EQ(emulate({0, 0, 1, 0, 0, 2}), (V{0, 0, 3, 1, 0, 0, 3, 2}));
}

TEST(BitsNal, TrailingBits) {
  TestPartition t;
  // On an aligned stream the stop bit still costs a whole byte. After three bits it shares the
  // current byte.
  write_rbsp_trailing_bits(&t.bs);
  write_bits_traced(3, "x", 0b110, &t.bs);
  write_rbsp_trailing_bits(&t.bs);
  EXPECT_EQ(t.bits(), "10000000" "11010000");
}

TEST(BitsNal, HeaderExtensionBytes) {
  NalUnit n{};
  byte h[4];
  n.nal_unit_type = NALU_TYPE_SLC_EXT;
  n.nal_reference_idc = 2;
  n.view_id = 5;
  n.temporal_id = 2;
  n.anchor_pic_flag = 1;
  n.inter_view_flag = 1;
  n.reserved_one_bit = 1;
  // The 10-bit view id straddles two bytes: 5 is 00000001 and 01. The last byte then adds temporal
  // id 010 and the anchor, inter-view and reserved bits, giving 01010111 = 0x57.
  ASSERT_EQ(nal_header_bytes(&n, h), 4);
  EXPECT_EQ(h[0], 0x54);
  EXPECT_EQ(h[1], 0x00);
  EXPECT_EQ(h[2], 0x01);
  EXPECT_EQ(h[3], 0x57);
  // Prefix unit: non_idr_flag 1, priority_id 1, view 0, temporal 0, no flags.
  NalUnit p{};
  p.nal_unit_type = NALU_TYPE_PREFIX;
  p.nal_reference_idc = 3;
  p.non_idr_flag = 1;
  p.priority_id = 1;
  p.reserved_one_bit = 1;
  ASSERT_EQ(nal_header_bytes(&p, h), 4);
  EXPECT_EQ(h[0], 0x6E);
  EXPECT_EQ(h[1], 0x41);
  EXPECT_EQ(h[2], 0x00);
  EXPECT_EQ(h[3], 0x01);
  NalUnit d{};
  d.nal_unit_type = NALU_TYPE_SLC_3D;
  d.svc_extension_flag = 1;
  d.view_id = 3;
  d.depth_flag = 1;
  d.non_idr_flag = 1;
  // With the extension flag set, a type 21 unit has the shorter 3-byte header. Its 8-bit view
  // index 3 is split as 0000001 behind the flag (0x81) and 1 ahead of the depth and non-IDR bits
  // (0xE0).
  ASSERT_EQ(nal_header_bytes(&d, h), 3);
  EXPECT_EQ(h[0], 0x15);
  EXPECT_EQ(h[1], 0x81);
  EXPECT_EQ(h[2], 0xE0);
  // Type 21 with the MVC extension.
  d.svc_extension_flag = 0;
  EXPECT_EQ(nal_header_bytes(&d, h), 4);
  NalUnit plain{};
  plain.nal_unit_type = NALU_TYPE_IDR;
  plain.nal_reference_idc = 3;
  EXPECT_EQ(nal_header_bytes(&plain, h), 1);
  EXPECT_EQ(h[0], 0x65);
}

std::vector<byte> read_file(const char *path) {
  std::vector<byte> v;
  // A file that cannot be opened yields an empty vector, so the caller's comparison fails instead
  // of the read crashing.
  if (FILE *f = std::fopen(path, "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) v.push_back(static_cast<byte>(c));
    std::fclose(f);
  }
  return v;
}

TEST(BitsOutput, AnnexBAccessUnitDelimiters) {
  VideoState vid{};
  const std::string path = testing::TempDir() + "bits_aud.264";
  ASSERT_EQ(open_annexb_output(&vid, path.c_str()).code, 0);
  vid.nalu_writer = write_annexb_nalu;
  vid.type = 2;
  // Four start code bytes, the header and one payload byte make 48 bits. The payload is a 3-bit
  // picture type and the stop bit: type 2 gives 000 1 0000, type 1 gives 010 1 0000.
  EXPECT_EQ(write_access_unit_delimiter(&vid), 48);
  vid.type = 1;
  write_access_unit_delimiter(&vid);
  // The file is closed before it is read back, so buffered bytes have reached it.
  close_annexb_output(&vid);
  EXPECT_EQ(read_file(path.c_str()), (std::vector<byte>{0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 9, 0x50}));
}

TEST(BitsOutput, RtpPacketFileRecords) {
  VideoState vid{};
  const std::string path = testing::TempDir() + "bits_rtp.rtp";
  ASSERT_EQ(RTPOpenOutputFile(&vid, path.c_str()).code, 0);
  RTPAdvanceTimestamp(&vid, 0);
  NalUnit *a = AllocNALU(16);
  a->startcodeprefix_len = 4;
  a->nal_unit_type = NALU_TYPE_SPS;
  a->nal_reference_idc = 3;
  a->len = 2;
  a->buf[0] = 0xAB;
  a->buf[1] = 0xCD;
  // The result counts the bits of the two payload bytes alone. The unit's header byte, the RTP
  // header and the record header are left out.
  EXPECT_EQ(RTPWriteNALU(&vid, a), 16);
  RTPAdvanceTimestamp(&vid, 1);
  NalUnit *b = AllocNALU(16);
  // This unit has a 3-byte prefix where the first had 4, and the marker bit is expected as 0 after
  // 1. The prefix bytes themselves do not appear in the records.
  b->startcodeprefix_len = 3;
  b->nal_unit_type = NALU_TYPE_SLC_EXT;
  b->view_id = 1;
  b->reserved_one_bit = 1;
  b->len = 1;
  b->buf[0] = 0x80;
  EXPECT_EQ(RTPWriteNALU(&vid, b), 8);
  FreeNALU(a);
  FreeNALU(b);
  RTPCloseOutputFile(&vid);
  // The record length is stored low byte first, while the RTP fields are stored high byte first:
  // 0x03E8 is timestamp 1000. The second record has 12 RTP bytes, a 4-byte unit header and one
  // payload byte, 17 in all.
  const std::vector<byte> expected = {
      15, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,                        // record length 12 + 3, then -1
      0x80, 0x80 | 105, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78,  // V 2, M 1, PT 105, seq 0, ts 0, SSRC
      0x67, 0xAB, 0xCD,                                            // header byte and payload
      17, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
      0x80, 105, 0, 1, 0, 0, 0x03, 0xE8, 0x12, 0x34, 0x56, 0x78,   // M 0, seq 1, ts 1000
      0x14, 0x00, 0x00, 0x41, 0x80,                                // type 20 with its MVC extension
  };
  EXPECT_EQ(read_file(path.c_str()), expected);
}

TEST(BitsOutput, RtpTimestampsAdvancePerLayer) {
  // The calls alternate between two states. Each keeps its own last frame number, so neither sees
  // a difference of zero, and both reach 2 * 1000.
  VideoState texture{}, depth{};
  for (int frame : {0, 1, 2}) {
    RTPAdvanceTimestamp(&texture, frame);
    RTPAdvanceTimestamp(&depth, frame);
  }
  EXPECT_EQ(texture.rtp_timestamp, 2000u);
  EXPECT_EQ(depth.rtp_timestamp, 2000u);
  VideoState wrap{};
  RTPAdvanceTimestamp(&wrap, 0);
  RTPAdvanceTimestamp(&wrap, 255);  // d = 255
  RTPAdvanceTimestamp(&wrap, 0);    // d = -255 -> +1
  EXPECT_EQ(wrap.rtp_timestamp, 256000u);
  RTPAdvanceTimestamp(&wrap, 245);  // d = 245
  // The frame number is 8 bits wide, so -255 was taken as a wrap to +1. A small step back such as
  // -5 is a real one and lowers the timestamp by 5000.
  RTPAdvanceTimestamp(&wrap, 240);  // d = -5: back
  EXPECT_EQ(wrap.rtp_timestamp, 256000u + 245000u - 5000u);
}

}  // namespace
