// SEI framework: framing, assembly per picture, the SEI NAL unit, the
// tone-mapping file and its payload.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "acq_sei_support.h"
#include "bitstream.h"
#include "sei.h"

using namespace quill;
using namespace quill::pack;

using acqtest::Bits;
using acqtest::captured;
using acqtest::Layer;

namespace {

// The copy stops at payloadSize, so it ends with the 0x80 trailing byte only when the message in
// slot 1 has been closed first. Slot 1 is the one the framing tests pass to AppendSEIPayload and
// CloseSEIMessage.
std::vector<uint8_t> assembled(const SeiState *s) {
  const SeiMessageBuffer &m = s->sei_message[1];
  return std::vector<uint8_t>(m.data, m.data + m.payloadSize);
}

std::string write_file(const std::string &name, const std::string &text) {
  const std::string path = testing::TempDir() + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed to a reader. An existing file of the same name is truncated, so
  // test cases may reuse a name.
  std::ofstream(path) << text;
  return path;
}

// A layer whose tone-mapping file holds `text`.
struct ToneLayer : Layer {
  // The flag and the path have to be in the configuration before InitSEIMessages runs, because
  // that call reads and parses the file. A path longer than ToneMappingFile would be cut off by
  // snprintf.
  explicit ToneLayer(const std::string &text, const char *name = "tone.cfg") {
    inp->ToneMappingSEIPresentFlag = 1;
    const std::string path = write_file(name, text);
    std::snprintf(inp->ToneMappingFile, sizeof(inp->ToneMappingFile), "%s", path.c_str());
    InitSEIMessages(vid.get(), inp.get());
  }
  // A derived destructor runs before the members of its base are destroyed, so vid and inp are
  // still alive here.
  ~ToneLayer() { FreeSEIMessages(vid.get(), inp.get()); }
};

TEST(AcqSeiFraming, TypeAndSizeBytesUseFFRuns) {
  Layer l;
  InitSEIMessages(l.vid.get(), l.inp.get());
  SeiState *s = l.sei.get();
  // The three sizes cover the cases of the size code: 300 needs one FF and a remainder, 254 is the
  // largest size that fits one byte, and 255 needs an FF followed by an explicit zero.
  std::vector<uint8_t> payload(300, 0xAB);
  AppendSEIPayload(s, 1, payload.data(), 300, SEI_USER_DATA_UNREGISTERED);
  AppendSEIPayload(s, 1, payload.data(), 254, SEI_DEPTH_ACQUISITION_INFO);
  AppendSEIPayload(s, 1, payload.data(), 255, SEI_RECOVERY_POINT);
  CloseSEIMessage(s, 1);
  const auto b = assembled(s);
  ASSERT_EQ(b.size(), 3u + 300 + 2 + 254 + 3 + 255 + 1);
  EXPECT_EQ(b[0], 0x05);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(b[2], 0x2D);  // 300 = 255 + 45
  // The first message fills bytes 0 to 302 (3 header bytes and 300 of payload), so the second
  // header sits at 303 and 304. Its 254 payload bytes end at 558, which puts the third header at
  // 559.
  EXPECT_EQ(b[303], 50);
  EXPECT_EQ(b[304], 254);
  EXPECT_EQ(b[559], 6);
  EXPECT_EQ(b[560], 0xFF);  // 255 = 255 + 0
  EXPECT_EQ(b[561], 0x00);
  EXPECT_EQ(b.back(), 0x80);
  EXPECT_EQ(s->sei_message[1].available, 1);
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

TEST(AcqSeiFramingDeath, PayloadTypeAndSizeOutsideTheFramework) {
  Layer l;
  InitSEIMessages(l.vid.get(), l.inp.get());
  byte b = 0;
  // The death-test statement runs in a child process, so the message buffer of this process stays
  // as it was.
  EXPECT_DEATH(AppendSEIPayload(l.sei.get(), 1, &b, 1, SEI_MAX_ELEMENTS), "payload_type");
  // An RBSP the NAL unit packer cannot take ends the program with -1.
  std::vector<uint8_t> big(40000, 1);
  // This append runs in the test process itself and must succeed: 40000 = 156 * 255 + 220 gives
  // 157 size bytes, so 40158 bytes are pending with the type byte. The next one would add 24096
  // and is refused in the child.
  AppendSEIPayload(l.sei.get(), 1, big.data(), 40000, SEI_USER_DATA_UNREGISTERED);
  EXPECT_EXIT(AppendSEIPayload(l.sei.get(), 1, big.data(), 24000, SEI_USER_DATA_UNREGISTERED),
              testing::ExitedWithCode(-1 & 255), "exceeds");
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

TEST(AcqSeiAssembly, NothingPendingWritesNoUnit) {
  Layer l;
  InitSEIMessages(l.vid.get(), l.inp.get());
  // The captured units are shared state that does not belong to one Layer, so they are cleared
  // before the calls whose output is counted.
  captured().clear();
  EXPECT_EQ(write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0), 0);
  // The second argument is a running length. With no message pending it comes back unchanged.
  EXPECT_EQ(WriteSEINalUnit(l.vid.get(), 1234), 1234);
  EXPECT_TRUE(captured().empty());
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

// The tone-mapping message set up at the start travels once, with the first
// picture; a B picture carries it as well (its flag is gone once assembled).
TEST(AcqSeiAssembly, ToneMappingCancelIsSentOnceWithTheFirstPictureOfAnyType) {
  for (int type : {2, 1}) {
    SCOPED_TRACE(type);
    ToneLayer l("tone_map_id = 0\ntone_map_cancel_flag = 1\n");
    l.vid->type = static_cast<int16_t>(type);
    captured().clear();
    const int bits = write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0);
    // 0x17 is payload type 23 and 0x01 its size. In 0xE0 the first bit is ue(0) for the id, the
    // second the cancel flag, and the third the one bit that starts the payload's byte alignment.
    // 0x80 is the RBSP trailing byte.
    EXPECT_EQ(assembled(l.sei.get()), (std::vector<uint8_t>{0x17, 0x01, 0xE0, 0x80}));
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].nal_unit_type, 6);
    EXPECT_EQ(captured()[0].nal_reference_idc, 0);
    EXPECT_EQ(captured()[0].payload, (std::vector<uint8_t>{0x17, 0x01, 0xE0, 0x80}));
    // The returned length covers the whole unit in bits: a 4-byte start code, one header byte and
    // four RBSP bytes make 72.
    EXPECT_EQ(bits, 8 * (4 + 1 + 4));
    // The first call consumed the pending message, so a repeat for the same picture returns 0 and
    // adds no unit.
    EXPECT_EQ(write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0), 0);
    EXPECT_EQ(captured().size(), 1u);
  }
}

TEST(AcqSeiToneMapping, PayloadsOfTheModels) {
  struct Case {
    const char *file;
    Bits expected;
  };
  // The expected bits are composed field by field. A repetition period missing from the file is
  // coded as 0 (m1, m3), -16 becomes its 32-bit two's complement (m0), and m3 interleaves the
  // pivots as 5, 1, 700, 63 although the file lists the coded values first and the SEI values
  // after them. Coded pivots take 16 bits at depth 10, SEI pivots 8 bits at depth 6.
  Bits m0, m1, m3;
  m0.ue(7).u(1, 0).ue(3).u(8, 10).u(8, 8).ue(0).u(32, 16).u(32, 0xFFFFFFF0u);
  m1.ue(1).u(1, 0).ue(0).u(8, 8).u(8, 8).ue(1).u(32, 128).u(32, 40);
  m3.ue(2).u(1, 0).ue(0).u(8, 10).u(8, 6).ue(3).u(16, 2).u(16, 5).u(8, 1).u(16, 700).u(8, 63);
  const Case cases[] = {
      {"tone_map_id = 7 tone_map_repetition_period = 3\ncoded_data_bit_depth = 266 sei_bit_depth = 8\n"
       "min_value = 16 max_value = -16\n",
       m0},  // the bit depth keeps its low 8 bits
      {"tone_map_id = 1\nmodel_id = 1\nsigmoid_midpoint = 128\nsigmoid_width = 40\n"
       "coded_data_bit_depth = 8\nsei_bit_depth = 8\nmodel_id = 1\n",
       m1},
      {"tone_map_id = 2 model_id = 3 coded_data_bit_depth = 10 sei_bit_depth = 6\n"
       "num_pivots = 2\ncoded_pivot_value = 5 700\nsei_pivot_value = 1 63\n",
       m3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ToneLayer l(c.file);
    ASSERT_EQ(l.sei->seiToneMapping.pending, 1);
    // The payload writer is called directly, so the result has no type byte, size byte or trailing
    // byte around it.
    write_tone_mapping_payload(&l.sei->seiToneMapping);
    EXPECT_EQ(acqtest::payload_of(l.sei->seiToneMapping.data), c.expected.bytes());
    EXPECT_EQ(l.sei->seiToneMapping.payloadSize, static_cast<int>(c.expected.bytes().size()));
  }
}

TEST(AcqSeiToneMapping, StartIntervalsTakeWholeBytesOfTheCodedDepth) {
  std::string file = "model_id = 2 coded_data_bit_depth = 10 sei_bit_depth = 8\nstart_of_coded_interval =";
  // An SEI depth of 8 calls for 2^8 = 256 start values. The largest, 255 * 4 = 1020, still fits
  // the 10-bit coded depth.
  for (int i = 0; i < 256; ++i) file += " " + std::to_string(i * 4);
  ToneLayer l(file + "\n");
  write_tone_mapping_payload(&l.sei->seiToneMapping);
  Bits b;
  b.ue(0).u(1, 0).ue(0).u(8, 10).u(8, 8).ue(2);
  // A depth of 10 rounds up to two whole bytes, hence 16 bits per entry.
  for (int i = 0; i < 256; ++i) b.u(16, i * 4);
  EXPECT_EQ(acqtest::payload_of(l.sei->seiToneMapping.data), b.bytes());
}

// Lines led by an unknown token are skipped whole; "key=value" is one unknown token.
TEST(AcqSeiToneMapping, UnknownTokensSkipTheirLine) {
  // The '#' line goes first. On the second line "tone_map_id=5" is a single unknown token, so the
  // valid cancel flag behind it is dropped too. The last two lines are read normally.
  ToneLayer l("# tone_map_id = 9\ntone_map_id=5 tone_map_cancel_flag = 1\nmodel_id = 4\ntone_map_id = 3\n");
  const SeiToneMapping &tm = l.sei->seiToneMapping;
  EXPECT_EQ(tm.tone_map_id, 3u);
  EXPECT_EQ(tm.tone_map_cancel_flag, 0);
  EXPECT_EQ(tm.model_id, 4u);
}

TEST(AcqSeiToneMapping, MissingFileDisablesTheMessage) {
  Layer l;
  l.inp->ToneMappingSEIPresentFlag = 1;
  std::snprintf(l.inp->ToneMappingFile, sizeof(l.inp->ToneMappingFile), "%s", "/nonexistent/tone.cfg");
  // Capturing starts right before the call, so the text searched below comes from InitSEIMessages
  // alone.
  testing::internal::CaptureStderr();
  InitSEIMessages(l.vid.get(), l.inp.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tone mapping config file /nonexistent/tone.cfg is not found, disable tone mapping SEI"),
            std::string::npos);
  EXPECT_EQ(l.sei->seiToneMapping.pending, 0);
  captured().clear();
  EXPECT_EQ(write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0), 0);
  EXPECT_TRUE(captured().empty());
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

// Malformed files, and counts that would overrun the arrays they fill, end the
// program with code 500 instead of reading or writing past the arrays.
TEST(AcqSeiToneMappingDeath, MalformedOrOversizedFilesAreRefused) {
  // The first five cases are syntax errors: a missing '=', a value that is no number, fewer values
  // than num_pivots announces, and files that end right after a token. The rest are ranges: 2^13
  // and 2^16 interval starts are refused, the latter even though the file has no list, and a
  // 40-bit depth cannot be held in 32-bit values.
  const struct {
    const char *file;
    const char *message;
  } cases[] = {
      {"tone_map_id 5\n", "error parsing tone mapping config file"},
      {"tone_map_id = x\n", "error parsing tone mapping config file"},
      {"num_pivots = 3\ncoded_pivot_value = 1 2\n", "error parsing tone mapping config file"},
      {"sei_pivot_value", "error parsing tone mapping config file"},
      {"whatever", "error parsing tone mapping config file"},
      {"num_pivots = 4097\n", "num_pivots"},
      {"num_pivots = -1\n", "num_pivots"},
      {"sei_bit_depth = 13\nstart_of_coded_interval = 1\n", "start_of_coded_interval"},
      {"model_id = 2\nsei_bit_depth = 16\n", "start_of_coded_interval"},
      {"model_id = 3\ncoded_data_bit_depth = 40\n", "32-bit"},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    Layer l;
    l.inp->ToneMappingSEIPresentFlag = 1;
    const std::string path = write_file("bad" + std::to_string(i++) + ".cfg", c.file);
    std::snprintf(l.inp->ToneMappingFile, sizeof(l.inp->ToneMappingFile), "%s", path.c_str());
    // InitSEIMessages runs in the child process only, so there is nothing to free here. An exit
    // status keeps its low 8 bits, which turns 500 into 244.
    EXPECT_EXIT(InitSEIMessages(l.vid.get(), l.inp.get()), testing::ExitedWithCode(500 & 255), c.message);
  }
}

TEST(AcqSeiPayloads, RecoveryPointAndUserData) {
  Layer l;
  InitSEIMessages(l.vid.get(), l.inp.get());
  SeiState *s = l.sei.get();
  // The messages are made pending by hand, in the opposite order to the one in which they must be
  // sent.
  s->seiRandomAccess.pending = 1;
  s->seiRandomAccess.recovery_frame_cnt = 4;
  s->seiRandomAccess.exact_match_flag = 1;
  s->seiRandomAccess.changing_slice_group_idc = 2;
  s->seiUser_data_unregistered.pending = 1;
  s->seiUser_data_unregistered.total_byte = 3;
  std::memcpy(s->seiUser_data_unregistered.byte_data, "abc", 3);
  l.vid->type = 1;
  captured().clear();
  write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0);
  Bits rp;
  // The fields take 5 + 1 + 1 + 2 = 9 bits, so the recovery point payload spills into a second
  // byte.
  rp.ue(4).u(1, 1).u(1, 0).u(2, 2);
  // user data (order 6) before recovery point (order 13)
  std::vector<uint8_t> expected = {5, 3, 'a', 'b', 'c', 6, static_cast<uint8_t>(rp.bytes().size())};
  for (uint8_t b : rp.bytes()) expected.push_back(b);
  expected.push_back(0x80);
  EXPECT_EQ(assembled(s), expected);
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(s->seiRandomAccess.pending, 0);
  EXPECT_EQ(s->seiUser_data_unregistered.pending, 0);
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

TEST(AcqSeiPayloads, SubSequenceLayerCharacteristicsOnlyWithTheFirstPicture) {
  Layer l;
  // One enhancement layer besides the base layer gives two layers, which the message codes as
  // ue(1) followed by one 33-bit entry per layer.
  l.inp->NumFramesInELayerSubSeq = 1;
  InitSEIMessages(l.vid.get(), l.inp.get());
  l.vid->picture_number = 0;
  captured().clear();
  write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0);
  Bits b;
  b.ue(1);
  for (int i = 0; i < 2; ++i) b.u(1, 0).u(16, 0).u(16, 0);
  std::vector<uint8_t> expected = {11, static_cast<uint8_t>(b.bytes().size())};
  for (uint8_t x : b.bytes()) expected.push_back(x);
  expected.push_back(0x80);
  EXPECT_EQ(assembled(l.sei.get()), expected);
  l.vid->picture_number = 1;
  write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0);
  // The count is still 1, so the picture with number 1 sent no unit.
  EXPECT_EQ(captured().size(), 1u);
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

}  // namespace
