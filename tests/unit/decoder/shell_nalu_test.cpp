// NAL unit reading: emulation prevention, RBSP length, zero_byte checks,
// fatal unit errors and the MVC / 3D-AVC header extensions.
#include <gtest/gtest.h>

#include "bit_reader.h"
#include "shell_stream_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

TEST(ShellEmulationPrevention, RemovesThreeBytesAndRejectsForbiddenSequences) {
  struct Case {
    Bytes in;
    int begin;
    Bytes out;  // empty with ok false: rejected
    bool ok;
  };
  const Case cases[] = {
      {{0x65, 0, 0, 3, 0, 0x80}, 1, {0x65, 0, 0, 0, 0x80}, true},
      {{0x65, 0, 0, 3, 1, 0, 0, 3, 2, 0, 0, 3, 3}, 1, {0x65, 0, 0, 1, 0, 0, 2, 0, 0, 3}, true},
      {{0x65, 0x11, 0, 0, 3}, 1, {0x65, 0x11, 0, 0}, true},          // final 03 dropped
      {{0x65, 0, 0, 3, 0, 0, 3, 0}, 1, {0x65, 0, 0, 0, 0, 0}, true},  // count restarts after 03
      {{0x65, 0, 3, 0, 0x80}, 1, {0x65, 0, 3, 0, 0x80}, true},        // one zero only: 03 stays
      // runs of non-zero bytes after a removal move down as a whole
      {{0x65, 0, 0, 3, 1, 0x22, 0x33, 0x44, 0, 0, 3, 0, 0x55, 0x66, 0x77}, 1,
       {0x65, 0, 0, 1, 0x22, 0x33, 0x44, 0, 0, 0, 0x55, 0x66, 0x77}, true},
      {{0x65, 0, 0, 3, 4}, 1, {}, false},
      {{0x65, 0, 0, 2}, 1, {}, false},
      {{0x65, 0, 0, 1, 0x80}, 1, {}, false},
      {{0x65, 0, 0, 0}, 1, {}, false},
      {{0, 0, 2, 0x80}, 3, {0, 0, 2, 0x80}, true},  // bytes before begin are never examined
  };
  for (const Case &c : cases) {
    Bytes buf = c.in;
    int end = remove_emulation_prevention(buf.data(), static_cast<int>(buf.size()), c.begin);
    if (!c.ok) {
      EXPECT_EQ(end, -1);
      continue;
    }
    ASSERT_GE(end, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + end), c.out);
  }
  Bytes b = {1, 2};
  EXPECT_EQ(remove_emulation_prevention(b.data(), 0, 1), 0);  // end before begin: unchanged
}

TEST(ShellSodbLength, StopsAtTheLastByteHoldingASetBit) {
  EXPECT_EQ(sodb_length(Bytes{0x12, 0x80, 0, 0}.data(), 4), 2);
  EXPECT_EQ(sodb_length(Bytes{0x12, 0x01}.data(), 2), 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sodb_length(Bytes{0, 0, 0}.data(), 3), 0);
  EXPECT_EQ(sodb_length(nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " Panic: All zero data sequence in RBSP \n Panic: All zero data sequence in RBSP \n");
}

TEST(ShellReadNalUnit, RemovesEmulationPreventionAndReturnsRbspLength) {
  StreamReader r({0, 0, 0, 1, 0x67, 0, 0, 3, 1, 0x80, 0, 0, 0, 1, 0x68, 0xCE}, PAR_OF_ANNEXB);
  EXPECT_EQ(r.read(), 5);
  EXPECT_EQ(r.payload(), (Bytes{0x67, 0, 0, 1, 0x80}));
  EXPECT_EQ(r.read(), 2);
  EXPECT_EQ(r.read(), 0);
}

TEST(ShellReadNalUnitDeathTest, FatalUnitErrors) {
  struct Case {
    Bytes stream;
    int format;
    int code;
    const char *message;
  };
  const Case cases[] = {
      {{0x67, 1, 2}, PAR_OF_ANNEXB, 601, "Error while getting the NALU in file format Annex B, exit"},
      {{0, 0, 0, 1, 0x67, 0, 0, 2}, PAR_OF_ANNEXB, 602, "Invalid startcode emulation prevention found."},
      {{0, 0, 0, 1, 0x87, 0x80}, PAR_OF_ANNEXB, 603, "Found NALU with forbidden_bit set, bit error\\?"},
  };
  for (const Case &c : cases) {
    StreamReader r(c.stream, c.format);
    EXPECT_EXIT(r.read(), testing::ExitedWithCode(c.code & 255), c.message);
  }
}

// Reads a stream and returns what the NAL unit reader printed.
std::string warnings_of(const Bytes &stream, bool vcl_check) {
  StreamReader r(stream, PAR_OF_ANNEXB);
  testing::internal::CaptureStdout();
  while (r.read() > 0)
    if (vcl_check) check_zero_byte_vcl(r.p_Vid, &r.nalu());
  return testing::internal::GetCapturedStdout();
}

TEST(ShellZeroByte, WarnsWhereAnAccessUnitMustStartWithAZeroByte) {
  const std::string warn = "Warning: zero_byte shall exist\n";
  const std::string vcl_warn = "warning: zero_byte shall exist\n";
  // SPS and PPS always need the zero byte.
  EXPECT_EQ(warnings_of({0, 0, 0, 1, 0x67, 0x80, 0, 0, 1, 0x68, 0x80}, false), warn);
  // An SEI with a 3-byte start code warns as the first unit of the stream ...
  EXPECT_EQ(warnings_of({0, 0, 1, 0x06, 0x80}, false), warn);
  // ... and as the first unit after a VCL unit, but not in the middle of one.
  // Every VCL unit after another VCL unit counts as the first of an access unit.
  EXPECT_EQ(warnings_of({0, 0, 0, 1, 0x09, 0x80, 0, 0, 1, 0x06, 0x80, 0, 0, 1, 0x65, 0x80, 0, 0, 1, 0x41, 0x80, 0, 0,
                         1, 0x06, 0x80},
                        true),
            vcl_warn + warn);
  // 4-byte start codes everywhere: silent.
  EXPECT_EQ(warnings_of({0, 0, 0, 1, 0x67, 0x80, 0, 0, 0, 1, 0x65, 0x80, 0, 0, 0, 1, 0x06, 0x80}, true), "");
}

TEST(ShellHeaderExtension, MvcFieldsInOrder) {
  // non_idr 1, priority 0x2A, view_id 0x2B5, temporal 5, anchor 1, inter_view 0, reserved 1
  // bits: 1 101010 1010110101 101 1 0 1
  byte data[3] = {0xD5, 0x5A, 0xDB};
  Bitstream bs{};
  bs.streamBuffer = data;
  bs.byte_length = 3;
  NaluMvcExtension ext{};
  testing::internal::CaptureStdout();
  read_nalu_mvc_extension(&ext, &bs);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ext.non_idr_flag, 1);
  EXPECT_EQ(ext.priority_id, 0x2A);
  EXPECT_EQ(ext.view_id, 0x2B5);
  EXPECT_EQ(ext.temporal_id, 5);
  EXPECT_EQ(ext.anchor_pic_flag, 1);
  EXPECT_EQ(ext.inter_view_flag, 0);
  EXPECT_EQ(ext.reserved_one_bit, 1);
  EXPECT_EQ(bs.bit_offset, 23);

  byte zero[3] = {0, 0, 0};
  Bitstream bs0{};
  bs0.streamBuffer = zero;
  bs0.byte_length = 3;
  testing::internal::CaptureStdout();
  read_nalu_mvc_extension(&ext, &bs0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nalu Header MVC Extension: reserved_one_bit is not 1!\n");
}

TEST(ShellHeaderExtension, ThreeDAvcFieldsInOrder) {
  // view_id 0x9C, depth 1, non_idr 0, temporal 6, anchor 0, inter_view 1
  // bits: 10011100 1 0 110 0 1
  byte data[2] = {0x9C, 0xB2};
  Bitstream bs{};
  bs.streamBuffer = data;
  bs.byte_length = 2;
  Nalu3dAvcExtension ext{};
  read_nalu_3davc_extension(&ext, &bs);
  EXPECT_EQ(ext.view_id, 0x9C);
  EXPECT_EQ(ext.depth_flag, 1);
  EXPECT_EQ(ext.non_idr_flag, 0);
  EXPECT_EQ(ext.temporal_id, 6);
  EXPECT_EQ(ext.anchor_pic_flag, 0);
  EXPECT_EQ(ext.inter_view_flag, 1);
  EXPECT_EQ(bs.bit_offset, 15);
}

}  // namespace
