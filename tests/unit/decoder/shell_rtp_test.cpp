// RTP packet-file reader: packet records, header checks, sequence gaps and
// malformed lengths.
#include <gtest/gtest.h>

#include "decoder_session.h"
#include "rtp.h"
#include "shell_stream_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Lowest byte first: 1234 (0x4D2) becomes D2 04 00 00.
void put_le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One packet record: length, time stamp, 12-byte RTP header, payload.
void add_packet(Bytes &file, uint16_t seq, const Bytes &payload, unsigned char byte0 = 0x80) {
  // The length counts the RTP header and the payload but not the time stamp word that follows it:
  // a 3-byte payload gives 15.
  put_le32(file, static_cast<uint32_t>(12 + payload.size()));
  put_le32(file, 1234);
  // RTP header fields are big-endian, unlike the two words before them. The default byte0 of 0x80
  // is version 2 with no padding, no extension and a CSRC count of 0.
  const Bytes header = {byte0, 0x69, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq),
                        0, 0, 0x0B, 0xB8, 0x12, 0x34, 0x56, 0x78};
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), payload.begin(), payload.end());
}

// Uses get(), which calls the packet reader directly, so payloads are compared as they lie in the
// file, without the later steps of read_nal_unit.
TEST(ShellRtp, DeliversPayloadsAndCountsLostPackets) {
  Bytes file;
  add_packet(file, 5, {0x67, 0x42, 0x00});
  add_packet(file, 6, {0x68, 0xCE});
  add_packet(file, 8, {0x65, 0x88, 0x84});
  add_packet(file, 0, {0x41, 0x9A});  // 16-bit wrap: 8 -> 0 loses 65527 packets
  StreamReader r(file, PAR_OF_RTP);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.get(), 3);
  EXPECT_EQ(r.payload(), (Bytes{0x67, 0x42, 0x00}));
  // 0x67 is 0 11 00111 in bits: forbidden bit 0, reference idc 3, type 7.
  EXPECT_EQ(r.nalu().nal_unit_type, 7);
  EXPECT_EQ(r.nalu().nal_reference_idc, 3);
  EXPECT_EQ(r.nalu().forbidden_bit, 0);
  EXPECT_EQ(r.nalu().lost_packet_count, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the first packet never warns
  EXPECT_EQ(r.get(), 2);
  EXPECT_EQ(r.nalu().lost_packet_count, 0);
  testing::internal::CaptureStdout();
  // After 6 the reader expects 7; receiving 8 means one packet is missing.
  EXPECT_EQ(r.get(), 3);
  EXPECT_EQ(r.nalu().lost_packet_count, 1);
  EXPECT_EQ(r.payload(), (Bytes{0x65, 0x88, 0x84}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: RTP sequence number discontinuity detected\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.get(), 2);
  testing::internal::GetCapturedStdout();
  // The expected number is 9, and 0 - 9 modulo 65536 is 65527.
  EXPECT_EQ(r.nalu().lost_packet_count, 65535 - 8);
  EXPECT_EQ(r.get(), 0);
}

TEST(ShellRtp, EmptyFileOrShortLengthWordIsTheEnd) {
  for (const Bytes &file : {Bytes{}, Bytes{0x10, 0x00}}) {
    // Two bytes cannot fill the 4-byte length word, so the file counts as ended, just like an
    // empty one, and not as corrupt.
    StreamReader r(file, PAR_OF_RTP);
    EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(r.nalu().len, 0);
  }
}

// An exit status keeps only the low 8 bits, so -700 arrives as 68 and -1 as 255. The messages are
// regular expressions, hence the escaped parentheses.
TEST(ShellRtpDeathTest, CorruptRecordsEndTheProgram) {
  struct Case {
    const char *name;
    Bytes file;
    int code;
    const char *message;
  };
  std::vector<Case> cases;
  {
    Bytes f;
    // 0xA0 is 10 1 0 0000: version 2 with the padding bit set. The cases below change one other
    // field of this byte each.
    add_packet(f, 1, {0x65, 0x80}, 0xA0);  // padding bit
    cases.push_back({"padding", f, -700, "Padding \\(P\\): 1"});
  }
  {
    Bytes f;
    add_packet(f, 1, {0x65, 0x80}, 0x90);  // extension bit
    cases.push_back({"extension", f, -700, "Extension \\(X\\): 1"});
  }
  {
    Bytes f;
    add_packet(f, 1, {0x65, 0x80}, 0x83);  // CSRC count 3
    cases.push_back({"csrc", f, -700, "CSRC count \\(CC\\): 3.*Errors reported by DecomposePacket\\(\\), exit"});
  }
  {
    Bytes f;
    add_packet(f, 1, {0x65, 0x80}, 0x40);  // version 1
    cases.push_back({"version", f, -700, "RTP header consistency problem.*Version \\(V\\): 1"});
  }
  {
    Bytes f;
    // The length of 20 is in range, so reading goes on to the time stamp, where only one of four
    // bytes is left.
    put_le32(f, 20);
    f.push_back(1);
    cases.push_back({"no time stamp", f, -1, "could not read Timestamp"});
  }
  {
    Bytes f;
    // The record announces 40 bytes and holds 10.
    put_le32(f, 40);
    put_le32(f, 0);
    f.insert(f.end(), 10, 0x80);
    cases.push_back({"truncated packet", f, -1, "could not read 40 bytes"});
  }
  // 12 is a bare header without payload and 65509 is one above the upper limit. Only 64 bytes
  // follow, so the range has to be checked before the packet is read, or the large lengths would
  // report a truncated packet instead.
  for (uint32_t len : {0u, 11u, 12u, 65509u, 0xFFFFFFFFu}) {
    Bytes f;
    put_le32(f, len);
    put_le32(f, 0);
    f.insert(f.end(), 64, 0x80);
    cases.push_back({"length out of range", f, -1, "packet length [0-9]+ outside 13\\.\\.65508"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamReader r(c.file, PAR_OF_RTP);
    // Death tests match standard error only, so the child points standard output there. The flush
    // comes first so that text already buffered does not end up in the matched output. The read
    // happens in the child; the parent's StreamReader stays alive to remove the file.
    EXPECT_EXIT(
        {
          fflush(stdout);
          dup2(2, 1);  // the reader reports on standard output
          r.get();
        },
        testing::ExitedWithCode(c.code & 255), c.message);
  }
}

TEST(ShellRtp, LargestPacketFits) {
  Bytes file;
  // Header and payload together fill the packet buffer to its last byte.
  Bytes payload(RTP_PACKET_BUFFER_SIZE - RTP_HEADER_SIZE, 0x5A);
  payload[0] = 0x65;
  add_packet(file, 1, payload);
  StreamReader r(file, PAR_OF_RTP);
  EXPECT_EQ(r.get(), RTP_PACKET_BUFFER_SIZE - RTP_HEADER_SIZE);
  EXPECT_EQ(r.payload(), payload);
}

TEST(ShellRtpDeathTest, ReadNalUnitTurnsReaderErrorsIntoCode601) {
  Bytes file;
  add_packet(file, 1, {0x65, 0x80});
  // The unit buffer holds one byte and the payload has two. The packet itself is well formed, so
  // the failure comes from the capacity, and read() ends the program where get() would return to
  // its caller.
  StreamReader r(file, PAR_OF_RTP, 1);  // unit buffer smaller than the payload
  EXPECT_EXIT(r.read(), testing::ExitedWithCode(601 & 255), "Error while getting the NALU in file format RTP, exit");
}

TEST(ShellRtpDeathTest, MissingFile) {
  VideoState *p_Vid = nullptr;
  alloc_video_params(&p_Vid);
  // Only the child process exits, so the parent still has to free its state.
  EXPECT_EXIT(open_rtp_file(p_Vid, "/nonexistent/a.rtp"), testing::ExitedWithCode(500 & 255),
              "Cannot open RTP file '/nonexistent/a.rtp'");
  free_video_state(p_Vid);
}

}  // namespace
