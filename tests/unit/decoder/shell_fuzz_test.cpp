// Mutation fuzzing of the byte-stream reader and the NAL unit parser: random
// and damaged streams must end cleanly (a unit, end of stream, or -1), never
// read or write outside a buffer. Run under ASan/UBSan in CI.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>

#include "bit_reader.h"
#include "rtp.h"
#include "shell_stream_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// Valid-looking seed: start codes of both lengths, emulation-prevention
// bytes, extension headers, trailing zeros.
Bytes seed_stream() {
  return {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0, 0, 3, 1, 0x80, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,
          0, 0, 1, 0x6E, 0x40, 0x5A, 0x80, 0, 0, 0, 0, 0, 1, 0x74, 0x80, 0x12, 0x34, 0, 0, 3, 0, 0x80,
          0, 0, 1, 0x75, 0xD5, 0x5A, 0xDB, 0x88, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 3, 3, 0x21, 0, 0};
}

Bytes mutate(Bytes s, std::mt19937 &rng) {
  std::uniform_int_distribution<int> op(0, 6);
  const int rounds = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < rounds; ++k) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        if (!s.empty()) s[pos % s.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(pos), static_cast<unsigned char>(rng()));
        break;
      case 2:
        if (!s.empty()) s.erase(s.begin() + static_cast<long>(pos % s.size()));
        break;
      case 3:
        s.resize(pos);  // truncation
        break;
      case 4:
        s.insert(s.begin() + static_cast<long>(pos), rng() % 40, 0);  // zero run
        break;
      case 5: {
        const Bytes sc = (rng() & 1) ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
        s.insert(s.begin() + static_cast<long>(pos), sc.begin(), sc.end());
        break;
      }
      default:
        if (!s.empty()) s[pos % s.size()] = static_cast<unsigned char>(rng() % 4);  // 00..03
        break;
    }
  }
  return s;
}

// Reads every unit as the decoder does, minus the fatal exits: the input
// layer's result, then emulation prevention, the RBSP length and the header
// extensions on the payload.
void read_stream(const Bytes &stream, int nal_size) {
  StreamReader r(stream, PAR_OF_ANNEXB, nal_size);
  for (int guard = 0; guard < 10000; ++guard) {
    const int ret = r.get();
    if (ret <= 0) return;
    NalUnit &n = r.nalu();
    ASSERT_GE(n.len, 1);
    ASSERT_LE(n.len, n.max_size);
    check_zero_byte_non_vcl(r.p_Vid, &n);
    check_zero_byte_vcl(r.p_Vid, &n);
    const int len = remove_emulation_prevention(n.buf, n.len, 1);
    if (len < 0) continue;
    ASSERT_LE(len, n.len);
    const int rbsp = sodb_length(n.buf + 1, len - 1);
    ASSERT_GE(rbsp, 0);
    ASSERT_LE(rbsp, len - 1);
    Bitstream bs{};
    bs.streamBuffer = n.buf + 1;
    bs.byte_length = rbsp;
    NaluMvcExtension mvc{};
    Nalu3dAvcExtension avc3d{};
    if (n.nal_unit_type == 20 || n.nal_unit_type == 14) read_nalu_mvc_extension(&mvc, &bs);
    if (n.nal_unit_type == 21) read_nalu_3davc_extension(&avc3d, &bs);
  }
  FAIL() << "reader did not reach the end of the stream";
}

class Quiet {
 public:
  Quiet() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(ShellFuzz, DamagedAnnexBStreamsEndCleanly) {
  std::mt19937 rng(20240521u);
  Quiet quiet;
  const Bytes seed = seed_stream();
  for (int i = 0; i < 1500; ++i) {
    const Bytes s = mutate(seed, rng);
    read_stream(s, (i % 3 == 0) ? 16 : MAX_CODED_FRAME_SIZE);
    if (HasFatalFailure()) return;
  }
}

TEST(ShellFuzz, RandomBytesEndCleanly) {
  std::mt19937 rng(7u);
  Quiet quiet;
  for (int i = 0; i < 300; ++i) {
    Bytes s(rng() % 3000);
    // Mostly small values, so that start codes and 00 00 0x sequences occur.
    for (auto &b : s) b = static_cast<unsigned char>((rng() % 4 == 0) ? rng() : rng() % 3);
    read_stream(s, (i % 2 == 0) ? 64 : MAX_CODED_FRAME_SIZE);
    if (HasFatalFailure()) return;
  }
}

TEST(ShellFuzz, RandomRtpHeadersAreCheckedWithinThePacket) {
  std::mt19937 rng(99u);
  Quiet quiet;
  RtpPacket p{};
  Bytes packet(RTP_PACKET_BUFFER_SIZE), payload(RTP_PACKET_BUFFER_SIZE);
  p.packet = packet.data();
  p.payload = payload.data();
  for (int i = 0; i < 2000; ++i) {
    p.packlen = RTP_HEADER_SIZE + 1 + static_cast<int>(rng() % (RTP_PACKET_BUFFER_SIZE - RTP_HEADER_SIZE));
    for (int k = 0; k < RTP_HEADER_SIZE; ++k) packet[k] = static_cast<unsigned char>(rng());
    if (i % 2) packet[0] = 0x80;
    const int ret = DecomposeRTPpacket(&p);
    if (ret == 0) {
      ASSERT_EQ(p.paylen, p.packlen - RTP_HEADER_SIZE);
      ASSERT_EQ(p.v, 2);
    } else {
      ASSERT_EQ(ret, -1);
    }
  }
}

}  // namespace
