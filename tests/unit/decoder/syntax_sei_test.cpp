// SEI messages: the message loop, state-changing payloads, tone mapping and
// the depth payloads, and payloads that do not fit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder_records.h"
#include "sei_read.h"
#include "syntax_fixture.h"

using namespace quill;
using namespace quill::play;

using namespace syntax_test;

namespace {

// An SEI NAL unit from (type, payload bits) messages, with trailing bits.
std::vector<byte> sei_unit(const std::vector<std::pair<int, BitWriter>> &messages) {
  // 0x06 is the NAL header byte: type 6 (SEI) with nal_ref_idc 0.
  std::vector<byte> u{0x06};
  for (const auto &[type, bits] : messages) {
    BitWriter w = bits;
    if (w.bits.size() % 8) w.trailing();  // payloads end on a byte boundary
    std::vector<byte> p = to_bytes(w.bits);
    // Type and size use the same code: each 0xFF byte adds 255 and the first byte below 255 ends
    // the number. Type 300 becomes 0xFF 0x2D (255 + 45), and exactly 255 still needs a closing
    // 0x00.
    int t = type;
    while (t >= 255) u.push_back(0xFF), t -= 255;
    u.push_back(static_cast<byte>(t));
    int n = static_cast<int>(p.size());
    while (n >= 255) u.push_back(0xFF), n -= 255;
    u.push_back(static_cast<byte>(n));
    u.insert(u.end(), p.begin(), p.end());
  }
  // RBSP trailing bits of the whole unit: the stop bit and seven zeros, on their own byte because
  // the payloads end aligned.
  u.push_back(0x80);
  return u;
}

void interpret(Decoder &d, const std::vector<byte> &u) {
  interpret_sei_message(u.data(), static_cast<int>(u.size()), d.p_Vid, nullptr);
}

TEST(SyntaxSei, RecoveryPointBesideUserData) {
  Decoder d;
  BitWriter user;
  for (int i = 0; i < 20; ++i) user.u(8, 0xA5);
  BitWriter rp;
  // 7 + 1 + 1 + 2 = 11 bits, so sei_unit pads this payload to two bytes.
  rp.ue(7).flag(1).flag(0).u(2, 0);
  interpret(d, sei_unit({{5, user}, {6, rp}}));
  EXPECT_EQ(d.p_Vid->recovery_point, 1);
  EXPECT_EQ(d.p_Vid->recovery_frame_cnt, 7);
  // A payload type of 256 or more is skipped and the next message still read.
  Decoder e;
  // If the skip were off by even one byte, the count of 7 would not be read back.
  interpret(e, sei_unit({{300, user}, {6, rp}}));
  EXPECT_EQ(e.p_Vid->recovery_frame_cnt, 7);
}

TEST(SyntaxSei, PayloadRunningPastTheUnitIsRefused) {
  Decoder d;
  std::vector<byte> u{0x06, 6, 40, 0x84};  // recovery point claiming 40 bytes
  interpret(d, u);
  EXPECT_EQ(d.p_Vid->recovery_point, 0);
}

BitWriter tone_map(int id, int model, std::vector<uint32_t> values) {
  BitWriter w;
  w.ue(id).flag(0).ue(1).u(8, 8).u(8, 8).ue(model);
  // The linear and sigmoid models each take two 32-bit values, so a vector of two completes the
  // payload.
  for (uint32_t v : values) w.u(32, v);
  return w;
}

TEST(SyntaxSei, ToneMapping) {
  Decoder d;
  interpret(d, sei_unit({{23, tone_map(0, 0, {16, 235})}}));
  // The later messages are checked through this same pointer, so the test relies on the state
  // object being reused and not reallocated.
  ToneMappingState *tm = d.p_Vid->seiToneMapping;
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->tone_mapping_present, 1);
  EXPECT_EQ(tm->lut[16], 0);
  EXPECT_EQ(tm->lut[17], 1);
  // The linear map truncates: (234 - 16) * 255 / 219 = 253.8 gives 253, and (17 - 16) * 255 / 219
  // = 1.16 gives 1.
  EXPECT_EQ(tm->lut[234], 253);
  EXPECT_EQ(tm->lut[235], 255);
  // tone_map_id 1 changes nothing.
  interpret(d, sei_unit({{23, tone_map(1, 0, {0, 1})}}));
  EXPECT_EQ(tm->lut[17], 1);
  // Pivots (model 3): (0,0), (128, 64), (255, 255).
  BitWriter piv;
  // Only the middle pivot is coded; the end points are implied. Entry 64 lies halfway along the
  // first segment, hence 32.
  piv.ue(0).flag(0).ue(0).u(8, 8).u(8, 8).ue(3).u(16, 1).u(8, 128).u(8, 64);
  interpret(d, sei_unit({{23, piv}}));
  EXPECT_EQ(tm->lut[64], 32);
  EXPECT_EQ(tm->lut[128], 64);
  EXPECT_EQ(tm->lut[255], 255);
  // Period 0: the mapping ends after one picture.
  update_tone_mapping(tm);
  EXPECT_EQ(tm->tone_mapping_present, 0);
  imgpel row[3] = {16, 128, 235};
  imgpel *rows[1] = {row};
  // Sent again because the table still holds the pivot curve, under which the sample 16 would
  // become 8 instead of 0.
  interpret(d, sei_unit({{23, tone_map(0, 0, {16, 235})}}));
  tone_map_plane(rows, tm->lut, 3, 1);
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[2], 255);
}

TEST(SyntaxSei, ToneMappingOutsideTheTableIsRefused) {
  Decoder d;
  BitWriter deep;
  deep.ue(0).flag(0).ue(1).u(8, 14).u(8, 8).ue(0).u(32, 0).u(32, 100);  // 2^14 coded values
  BitWriter wide;
  wide.ue(0).flag(0).ue(1).u(8, 8).u(8, 8).ue(0).u(32, 16).u(32, 4000);  // max_value past 255
  BitWriter sigmoid;
  sigmoid.ue(0).flag(0).ue(1).u(8, 8).u(8, 8).ue(1).u(32, 128).u(32, 0);  // zero width
  interpret(d, sei_unit({{23, deep}, {23, wide}, {23, sigmoid}}));
  // Both outcomes count as refusal: the state was never allocated, or it exists but no mapping is
  // marked present.
  EXPECT_TRUE(d.p_Vid->seiToneMapping == nullptr || d.p_Vid->seiToneMapping->tone_mapping_present == 0);
}

TEST(SyntaxSei, DepthRepresentation) {
  Decoder d;
  BitWriter all;
  // The flag makes one description apply to all views. The 2 is the table count, and 40 and 90
  // land in entries 1 and 2, between zeros at 0 and 3.
  all.ue(3).flag(1).ue(0).ue(2).ue(40).ue(90);
  interpret(d, sei_unit({{51, all}}));
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    EXPECT_EQ(d.p_Vid->depth_representation_type[v], 3);
    EXPECT_EQ(d.p_Vid->view_depth_count[v], 2);
    const byte *p = d.p_Vid->view_depth_table[v];
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 40);
    EXPECT_EQ(p[2], 90);
    EXPECT_EQ(p[3], 0);
  }
  // A target view index of 16 does not fit the per-view arrays.
  BitWriter bad;
  bad.ue(1).flag(0).ue(0).ue(16);
  interpret(d, sei_unit({{51, bad}}));
  // Still the 3 of the first message: the refused one must not store its type 1.
  EXPECT_EQ(d.p_Vid->depth_representation_type[0], 3);
}

TEST(SyntaxSei, DepthAcquisitionPrintsItsValues) {
  Decoder d;
  BitWriter w;
  w.flag(1).ue(3);                                          // all views equal, 3 frames
  w.flag(1);                                                // z_near_flag
  for (int k = 1; k < 10; ++k) w.flag(0);
  w.flag(0);                                                // all_frames_equal_flag 0
  // Sign, 7-bit exponent biased by 31, mantissa length minus 1, then a one-bit mantissa: 1 gives 1
  // + 1/2. Exponents 31, 32 and 33 scale that to 1.5, 3 and 6.
  for (int f = 0; f < 3; ++f) w.flag(0).u(7, 31 + f).u(5, 0).u(1, 1);  // 1.5 * 2^f
  std::vector<byte> u = sei_unit({{50, w}});
  testing::internal::CaptureStdout();
  interpret(d, u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "z_near\nview0 (    0) 1.500000\nview0 (    1) 3.000000\nview0 (    2) 6.000000\n");
}

TEST(SyntaxSei, BufferingPeriodActivatesOnlyAValidSet) {
  Decoder d;
  BitWriter w;
  w.ue(4);
  // No set with id 4 has been stored yet, so nothing may become active.
  interpret(d, sei_unit({{0, w}}));
  EXPECT_EQ(d.p_Vid->active_sps, nullptr);
  SpsFields f;
  f.sps_id = 4;
  f.vui = true;
  Nal n(NALU_TYPE_SPS, sps_bits(f));
  process_sps(d.p_Vid, &n.nalu);
  BitWriter b;
  b.ue(4).u(24, 90000).u(24, 0);  // one CPB, delay lengths 24
  interpret(d, sei_unit({{0, b}}));
  EXPECT_EQ(d.p_Vid->active_sps, d.p_Vid->SeqParSet[4]);
}

TEST(SyntaxSeiDeathTest, ReservedPictureStructure) {
  auto run = [] {
    Decoder d;
    SpsFields f;
    f.vui = true;
    Nal n(NALU_TYPE_SPS, sps_bits(f));
    process_sps(d.p_Vid, &n.nalu);
    // Activated by hand, since no buffering period message comes first and the widths of the delay
    // fields depend on the active set.
    d.p_Vid->active_sps = d.p_Vid->SeqParSet[0];
    BitWriter w;
    // pic_struct defines 0 to 8, so 9 is the first reserved value.
    w.u(16, 0).u(6, 0).u(4, 9);  // delays of the NAL HRD, then pic_struct 9
    interpret(d, sei_unit({{1, w}}));
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(244), "reserved picture_structure");
}

}  // namespace
