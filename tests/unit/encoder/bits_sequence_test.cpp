// Sequence start, parameter-set rewrite and end of both layers in one Annex B
// stream or in two RTP files, cabac_zero_word stuffing, and the fatal paths of
// the output writers: output-file failures, oversized RTP units, unsupported
// output modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "encoder.h"
#include "sequence.h"
#include "bits_layer_fixture.h"
#include "nal_output.h"
#include "parset.h"
#include "parset_write.h"

using namespace quill;
using namespace quill::pack;


namespace {

// The leading ue(v) of the bytes at p (short codes only).
int leading_ue(const unsigned char *p) {
  unsigned v = (static_cast<unsigned>(p[0]) << 8) | p[1];
  int zeros = 0;
  while (!(v & 0x8000u) && zeros < 7) {
    v <<= 1;
    ++zeros;
  }
  return static_cast<int>((v & 0xFFFFu) >> (15 - zeros)) - 1;
}

// (nal_unit_type, pic_parameter_set_id for picture parameter sets, else 0)
// of each unit of an Annex B stream.
std::vector<std::pair<int, int>> unit_types(const std::vector<unsigned char> &s) {
  std::vector<std::pair<int, int>> r;
  for (size_t i = 0; i + 5 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const int type = s[i + 3] & 31;
      r.emplace_back(type, type == 8 ? leading_ue(&s[i + 4]) : 0);
    }
  return r;
}

TEST(BitsSequence, TextureThenOneViewDepthShareOneStream) {
  TestHandle handle;
  TestLayer texture, depth;
  const std::string path = testing::TempDir() + "bits_sequence_layers.264";
  for (TestLayer *l : {&texture, &depth}) {
    l->inp->SendAUD = 1;
    l->inp->GenerateSEIMessage = 1;
    l->inp->OutFileMode = 0;
    l->set_size(64, 48);
    std::snprintf(l->inp->OutputFile, sizeof(l->inp->OutputFile), "%s", path.c_str());
  }
  depth.inp->GenerateMultiplePPS = 1;
  depth.vid->is_depth = 1;
  depth.vid->p_OtherVid = texture.vid.get();
  texture.vid->p_OtherVid = depth.vid.get();
  MakeParameterSets(texture.vid.get(), texture.inp.get());
  start_sequence(texture.vid.get(), texture.inp.get());
  MakeParameterSets(depth.vid.get(), depth.inp.get());
  start_sequence(depth.vid.get(), depth.inp.get());
  EXPECT_EQ(depth.vid->active_sps->seq_parameter_set_id, 1u);
  // AUD 6 bytes, three PPS, SEI of "Empty Message" (4 + 1 + 2 + 30 + 1 bytes).
  EXPECT_GT(depth.stats.picture_non_vcl_bits, 8 * (6 + 38));
  const int64_t depth_start_bits = depth.stats.picture_non_vcl_bits;
  rewrite_parameter_sets(depth.vid.get());
  EXPECT_EQ(depth.stats.picture_non_vcl_bits, depth_start_bits);
  terminate_sequence(depth.vid.get(), depth.inp.get());  // the depth layer closes nothing
  ASSERT_NE(texture.vid->annexb_file, nullptr);
  terminate_sequence(texture.vid.get(), texture.inp.get());
  EXPECT_EQ(texture.vid->annexb_file, nullptr);

  const std::vector<std::pair<int, int>> expected = {
      {9, 0}, {7, 0}, {8, 0}, {6, 0},          // texture: AUD, SPS, PPS 0, SEI
      {9, 0}, {8, 1}, {8, 2}, {8, 3}, {6, 0},  // depth: AUD, PPS 1, 2, 3, SEI; no SPS
      {9, 0}, {8, 1}, {8, 2}, {8, 3}, {6, 0},  // the depth layer's rewrite
  };
  EXPECT_EQ(unit_types(read_whole_file(path)), expected);
  ReleaseParameterSets(texture.vid.get());
  ReleaseParameterSets(depth.vid.get());
}

// In RTP mode each layer writes its own packet file and each closes it.
TEST(BitsSequence, RtpLayersWriteAndCloseTheirOwnFiles) {
  TestHandle handle;
  TestLayer texture, depth;
  const std::string names[2] = {testing::TempDir() + "bits_seq_texture.rtp", testing::TempDir() + "bits_seq_depth.rtp"};
  TestLayer *layers[2] = {&texture, &depth};
  for (int k = 0; k < 2; ++k) {
    layers[k]->inp->OutFileMode = 1;
    layers[k]->set_size(64, 48);
    std::snprintf(layers[k]->inp->OutputFile, sizeof(layers[k]->inp->OutputFile), "%s", names[k].c_str());
  }
  depth.vid->is_depth = 1;
  depth.vid->p_OtherVid = texture.vid.get();
  depth.vid->p_OtherInp = texture.inp.get();
  texture.vid->p_OtherVid = depth.vid.get();
  texture.vid->p_OtherInp = depth.inp.get();
  for (TestLayer *l : layers) {
    MakeParameterSets(l->vid.get(), l->inp.get());
    start_sequence(l->vid.get(), l->inp.get());
  }
  EXPECT_EQ(depth.vid->nalu_writer, &RTPWriteNALU);
  terminate_sequence(texture.vid.get(), texture.inp.get());
  terminate_sequence(depth.vid.get(), depth.inp.get());
  EXPECT_EQ(texture.vid->f_rtp, nullptr);
  EXPECT_EQ(depth.vid->f_rtp, nullptr);
  // Records: texture SPS and PPS, depth PPS; each file's sequence numbers start at 0.
  for (int k = 0; k < 2; ++k) {
    const auto file = read_whole_file(names[k]);
    std::vector<int> types, seqs;
    for (size_t at = 0; at + 8 <= file.size();) {
      const size_t len = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<size_t>(file[at + 3]) << 24;
      ASSERT_LE(at + 8 + len, file.size());
      seqs.push_back(file[at + 10] << 8 | file[at + 11]);
      types.push_back(file[at + 20] & 31);
      at += 8 + len;
    }
    EXPECT_EQ(types, k == 0 ? (std::vector<int>{7, 8}) : (std::vector<int>{8}));
    EXPECT_EQ(seqs, k == 0 ? (std::vector<int>{0, 1}) : (std::vector<int>{0}));
  }
  ReleaseParameterSets(texture.vid.get());
  ReleaseParameterSets(depth.vid.get());
}

// One 4:2:0 8-bit macroblock: RawMbBits 3072, so the minimum size is
// (96 * bins - 9216 + 1023) / 1024 bytes; the slice bytes so far are 10.
TEST(BitsSequence, CabacZeroWordsFillThePictureToItsMinimumSize) {
  const struct { int bins, appended; const char *message; } cases[] = {
      {0, 0, ""},                                                                          // far below: nothing
      {202, 0, ""},                                                                        // minimum 10: nothing
      {203, 3, "Inserting 1/1 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},  // 1 byte short
      {214, 3, "Inserting 1/2 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},  // 2 bytes short
      {235, 6, "Inserting 2/4 cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n"},  // 4 bytes short
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bins);
    TestLayer layer;
    VideoState &v = *layer.vid;
    v.PicSizeInMbs = 1;
    v.picture_bytes = 10;
    v.pic_bin_count = c.bins;
    v.type = 1;
    NalUnit *n = AllocNALU(8);  // smaller than the stuffing: the buffer grows
    n->len = 5;
    std::memset(n->buf, 0x55, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_cabac_zero_words(&v, n, &layer.stats), c.appended);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    ASSERT_EQ(n->len, 5 + c.appended);
    for (int k = 0; k < c.appended; ++k) EXPECT_EQ(n->buf[5 + k], k % 3 == 2 ? 3 : 0);
    EXPECT_EQ(layer.stats.stuffing_bits[1], 8 * c.appended);
    FreeNALU(n);
  }
}

// The user-data SEI of the sequence start: payload type 5, the size in 0xFF
// steps, a 16-byte uuid ending in "Random\0\0", the text and a zero byte.
TEST(BitsSequence, UserDataSeiPayload) {
  const std::string long_text(238, 'x');  // 16 + 238 + 1 = 255: written as 0xFF 0x00
  const struct { const char *text; std::vector<int> size_bytes; std::string carried; } cases[] = {
      {"", {30}, "Empty Message"},
      {"quill", {22}, "quill"},
      {long_text.c_str(), {0xFF, 0x00}, long_text},
  };
  for (const auto &c : cases) {
    TestLayer layer;
    std::snprintf(layer.inp->SEIMessageText, sizeof(layer.inp->SEIMessageText), "%s", c.text);
    std::vector<byte> rbsp(MAXRBSPSIZE);
    const int n = write_user_data_sei_rbsp(layer.vid.get(), rbsp.data());
    const size_t head = 1 + c.size_bytes.size();
    ASSERT_EQ(n, static_cast<int>(head + 16 + c.carried.size() + 1 + 1));
    EXPECT_EQ(rbsp[0], 5);
    for (size_t k = 0; k < c.size_bytes.size(); ++k) EXPECT_EQ(rbsp[1 + k], c.size_bytes[k]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rbsp[head + 8]), 8), std::string("Random\0\0", 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rbsp[head + 16]), c.carried.size()), c.carried);
    EXPECT_EQ(rbsp[n - 2], 0);     // the closing zero byte of the text
    EXPECT_EQ(rbsp[n - 1], 0x80);  // rbsp_trailing_bits
  }
}

// Runs a writer with standard output sent to the error stream, where the
// death test reads the message.
#define EXPECT_STDOUT_EXIT(statement, code, regex)   \
  EXPECT_EXIT(                                       \
      {                                              \
        dup2(2, 1);                                  \
        statement;                                   \
      },                                             \
      testing::ExitedWithCode(code), regex)

void write_annexb_to_full_device() {
  VideoState vid{};
  open_annexb_output(&vid, "/dev/full");
  vid.nalu_writer = write_annexb_nalu;
  vid.type = 2;
  write_access_unit_delimiter(&vid);
}

void close_rtp_on_full_device() {
  VideoState vid{};
  RTPOpenOutputFile(&vid, "/dev/full");
  NalUnit *n = AllocNALU(16);
  n->startcodeprefix_len = 4;
  n->nal_unit_type = NALU_TYPE_SEI;
  n->len = 1;
  RTPWriteNALU(&vid, n);  // buffered: the loss shows when the file is closed
  RTPCloseOutputFile(&vid);
}

void write_oversized_rtp_unit() {
  VideoState vid{};
  RTPOpenOutputFile(&vid, (testing::TempDir() + "bits_big.rtp").c_str());
  NalUnit *n = AllocNALU(MAXRBSPSIZE + 2000);
  n->startcodeprefix_len = 3;
  n->nal_unit_type = NALU_TYPE_SLICE;
  n->len = 65000;
  RTPWriteNALU(&vid, n);
}

void start_with_mode(int mode) {
  TestHandle handle;
  TestLayer layer;
  layer.inp->OutFileMode = mode;
  start_sequence(layer.vid.get(), layer.inp.get());
}

void start_depth_rtp_on_texture_file() {
  TestHandle handle;
  TestLayer texture, depth;
  for (TestLayer *l : {&texture, &depth}) {
    l->inp->OutFileMode = 1;
    std::snprintf(l->inp->OutputFile, sizeof(l->inp->OutputFile), "%s", (testing::TempDir() + "bits_same.rtp").c_str());
  }
  depth.vid->is_depth = 1;
  depth.vid->p_OtherInp = texture.inp.get();
  RTPOpenOutputFile(texture.vid.get(), texture.inp->OutputFile);
  start_sequence(depth.vid.get(), depth.inp.get());
}

TEST(BitsSequenceDeath, OutputFailuresEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_STDOUT_EXIT(write_annexb_to_full_device(), 255, "Fatal: cannot write [0-9]+ bytes to bitstream file, exit \\(-1\\)");
  EXPECT_STDOUT_EXIT(close_rtp_on_full_device(), 255, "Fatal: cannot close bitstream file");
  EXPECT_STDOUT_EXIT(write_oversized_rtp_unit(), 255, "NAL unit of 65000 bytes is too large for an RTP packet");
  EXPECT_EXIT(start_with_mode(2), testing::ExitedWithCode(1), "Output File Mode 2 not supported");
  EXPECT_EXIT(start_depth_rtp_on_texture_file(), testing::ExitedWithCode(500 & 255),
              "is the texture layer's RTP output file");
}

// An output that cannot be opened is a status for the driver, not an exit
// from inside the writer: the sequence start returns it with nothing written
// and no writer installed.
TEST(BitsSequence, OutputThatCannotBeOpenedIsReturned) {
  struct Case {
    int mode;
    const char *file, *message;
  };
  const Case cases[] = {
      {0, "/nonexistent-dir/out.264",
       "Fatal: cannot open Annex B bytestream file '/nonexistent-dir/out.264' (OutputFile: No such file or directory), "
       "exit (-1)\n"},
      {1, "/nonexistent-dir/out.rtp", "Fatal: cannot open bitstream file '/nonexistent-dir/out.rtp', exit (-1)\n"},
  };
  for (const Case &c : cases) {
    TestHandle handle;
    TestLayer layer;
    layer.inp->OutFileMode = c.mode;
    std::snprintf(layer.inp->OutputFile, sizeof(layer.inp->OutputFile), "%s", c.file);
    const OutputOpenStatus status = start_sequence(layer.vid.get(), layer.inp.get());
    EXPECT_EQ(status.code, -1) << c.file;
    EXPECT_STREQ(status.message, c.message);
    EXPECT_EQ(layer.vid->nalu_writer, nullptr) << c.file;
    EXPECT_EQ(layer.vid->annexb_file, nullptr) << c.file;
    EXPECT_EQ(layer.vid->f_rtp, nullptr) << c.file;
  }
}

}  // namespace
