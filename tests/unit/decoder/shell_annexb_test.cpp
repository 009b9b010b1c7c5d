// Annex B byte-stream reader: start codes, zero bytes and format errors.
#include <gtest/gtest.h>

#include "decoder_session.h"
#include "shell_stream_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Feeds small hand-made byte streams to a StreamReader in Annex B mode and checks the units,
// return values and printed messages that come back. A positive result from get() means a unit is
// ready in nalu() and payload(), 0 means the end of the stream and -1 a format error. The
// splitting test gathers its units through read_all into a list of start code lengths and bytes,
// while the others call get() step by step. The last test drives the set-up functions directly on
// a bare VideoState.
struct Unit {
  int start_code;
  Bytes bytes;
};

// Reads every unit of a stream; stops at the end or at an error (-1).
std::vector<Unit> read_all(const Bytes &stream, int *last_result) {
  StreamReader r(stream, PAR_OF_ANNEXB);
  std::vector<Unit> units;
  // The loop ends on 0 as well as on -1, so the caller must look at last_result to tell a finished
  // stream from a broken one.
  int ret;
  while ((ret = r.get()) > 0) units.push_back({r.nalu().startcodeprefix_len, r.payload()});
  *last_result = ret;
  return units;
}

TEST(ShellAnnexB, SplitsUnitsAndStripsZeroBytesAroundStartCodes) {
  struct Case {
    const char *name;
    Bytes stream;
    std::vector<Unit> units;
  };
  // In the third case five zero bytes precede the 1: three of them form the 4-byte start code and
  // the other two are dropped. The last case keeps its 03 byte, since the reader only splits units
  // and leaves emulation prevention in the payload.
  const Case cases[] = {
      {"3- and 4-byte start codes",
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
       {{4, {0x67, 0xAA}}, {3, {0x68, 0xBB}}}},
      {"leading zero bytes of the first unit",
       {0, 0, 0, 0, 0, 1, 0x09, 0xF0},
       {{4, {0x09, 0xF0}}}},
      {"trailing zero bytes belong to no unit; the next start code counts as 4 bytes",
       {0, 0, 1, 0x65, 0x11, 0, 0, 0, 0, 0, 1, 0x41, 0x22},
       {{3, {0x65, 0x11}}, {4, {0x41, 0x22}}}},
      {"00 00 01 after one zero byte is a 4-byte start code",
       {0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x41},
       {{3, {0x65, 0x11}}, {4, {0x41}}}},
      {"zero bytes at the end of the file",
       {0, 0, 1, 0x65, 0x80, 0, 0, 0, 0},
       {{3, {0x65, 0x80}}}},
      {"00 00 03 inside a unit is not a start code",
       {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80},
       {{3, {0x65, 0, 0, 3, 1, 0x80}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is neither the end nor an error, so a result that was never stored would fail the check
    // below.
    int last = 99;
    std::vector<Unit> units = read_all(c.stream, &last);
    EXPECT_EQ(last, 0);
    // Must stop the test on a mismatch, because the loop indexes the expected units by the same i.
    ASSERT_EQ(units.size(), c.units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].start_code, c.units[i].start_code) << "unit " << i;
      EXPECT_EQ(units[i].bytes, c.units[i].bytes) << "unit " << i;
    }
  }
}

TEST(ShellAnnexB, DecodesHeaderByteAndReturnsBytesConsumed) {
  StreamReader r({0, 0, 0, 1, 0xE7, 0x42}, PAR_OF_ANNEXB);
  // 4 start code bytes plus 2 unit bytes. 0xE7 is 1 11 00111 in binary, which gives the three
  // header fields below, and len counts that header byte too.
  EXPECT_EQ(r.get(), 6);
  EXPECT_EQ(r.nalu().forbidden_bit, 1);
  EXPECT_EQ(r.nalu().nal_reference_idc, 3);
  EXPECT_EQ(r.nalu().nal_unit_type, 7);
  EXPECT_EQ(r.nalu().len, 2);
}

TEST(ShellAnnexB, EmptyFileEndsWithoutMessage) {
  testing::internal::CaptureStdout();
  StreamReader r({}, PAR_OF_ANNEXB);
  EXPECT_EQ(r.get(), 0);
  // Reading again after the end must give 0 once more, not an error.
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ShellAnnexB, FormatErrorsReturnMinusOneWithMessage) {
  struct Case {
    const char *name;
    Bytes stream;
    int good_units;
    const char *message;
  };
  // The second stream does hold a start code further on, but it must still fail: the reader does
  // not skip ahead over leading non-zero bytes.
  const Case cases[] = {
      {"only zero bytes", Bytes(100000, 0), 0, "GetAnnexbNALU can't read start code\n"},
      {"no start code", {0x67, 0x42, 0, 0, 1, 0x68}, 0,
       "GetAnnexbNALU: no Start Code at the beginning of the NALU, return -1\n"},
      {"two-byte start code", {0, 1, 0x67}, 0, "GetAnnexbNALU: no Start Code at the beginning of the NALU, return -1\n"},
      {"start code with nothing after it", {0, 0, 0, 1}, 0, "GetAnnexbNALU: start code without a NAL unit, return -1\n"},
      {"start code followed by a start code", {0, 0, 1, 0x67, 0, 0, 1, 0, 0, 1, 0x68}, 1,
       "GetAnnexbNALU: start code without a NAL unit, return -1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamReader r(c.stream, PAR_OF_ANNEXB);
    // Good units are read before the capture starts, so that only the output of the failing call
    // is compared.
    for (int i = 0; i < c.good_units; ++i) ASSERT_GT(r.get(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.get(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
}

TEST(ShellAnnexB, UnitLargerThanTheBufferIsRejected) {
  // Capacity 8: a 9-byte unit must be refused without writing past the buffers,
  // whether it ends at a start code or at the end of the file.
  for (bool at_eof : {false, true}) {
    Bytes s = {0, 0, 1};
    // The bytes run from 0x41 to 0x49 with no zeros, so nothing is stripped and the unit is
    // exactly one byte too long.
    for (int i = 0; i < 9; ++i) s.push_back(static_cast<unsigned char>(0x41 + i));
    if (!at_eof) s.insert(s.end(), {0, 0, 1, 0x68});
    StreamReader r(s, PAR_OF_ANNEXB, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.get(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetAnnexbNALU: NAL unit larger than 8 bytes, return -1\n");
  }
  // Exactly 8 bytes fit.
  StreamReader r({0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 9}, PAR_OF_ANNEXB, 8);
  EXPECT_GT(r.get(), 0);
  EXPECT_EQ(r.nalu().len, 8);
  EXPECT_GT(r.get(), 0);
  EXPECT_EQ(r.payload(), Bytes{9});
}

TEST(ShellAnnexB, UnitSpanningSeveralReadBufferFills) {
  // 1.5 MB unit: crosses the 512 KiB read buffer twice.
  Bytes s = {0, 0, 0, 1, 0x65};
  // Values stay within 16 to 215, so no zero byte can form a start code inside the unit.
  for (int i = 0; i < 1500000; ++i) s.push_back(static_cast<unsigned char>(0x10 + (i % 200)));
  s.insert(s.end(), {0, 0, 1, 0x41, 0x99});
  StreamReader r(s, PAR_OF_ANNEXB);
  EXPECT_EQ(r.get(), 4 + 1500001 + 3);  // the ending start code is consumed too
  EXPECT_EQ(r.nalu().len, 1500001);
  // Index 0 holds 0x65, so the last byte is the one pushed at i = 1499999.
  EXPECT_EQ(r.nalu().buf[1500000], static_cast<unsigned char>(0x10 + (1499999 % 200)));
  // The start code of this unit was already consumed by the call before, so the reader has to
  // remember it between calls.
  EXPECT_GT(r.get(), 0);
  EXPECT_EQ(r.payload(), (Bytes{0x41, 0x99}));
  EXPECT_EQ(r.get(), 0);
}

TEST(ShellAnnexB, ReaderSetUpErrors) {
  VideoState *p_Vid = nullptr;
  alloc_video_params(&p_Vid);
  InputConfig inp{};
  p_Vid->p_Inp = &inp;
  // EXPECT_EXIT runs its statement in a child process, so the failed calls leave p_Vid here
  // unchanged and the real set-up can follow.
  EXPECT_EXIT(initBitsFile(p_Vid, 2), testing::ExitedWithCode(255), "initBitsFile: Unknown bitstream file mode");
  initBitsFile(p_Vid, PAR_OF_ANNEXB);
  // An exit status keeps only its low 8 bits, so 500 is seen as 244.
  EXPECT_EXIT(OpenAnnexBFile(p_Vid, "/nonexistent/x.264"), testing::ExitedWithCode(500 & 255),
              "Cannot open Annex B ByteStream file '/nonexistent/x.264'");
  std::string path = write_temp_file({0, 0, 1, 0x09});
  OpenAnnexBFile(p_Vid, path.c_str());
  // Needs the successful open just above; the file stays open in this process until it is closed
  // below.
  EXPECT_EXIT(OpenAnnexBFile(p_Vid, path.c_str()), testing::ExitedWithCode(500 & 255),
              "OpenAnnexBFile: tried to open Annex B file twice");
  close_annex_b_file(p_Vid);
  free_video_state(p_Vid);
  unlink(path.c_str());
}

}  // namespace
