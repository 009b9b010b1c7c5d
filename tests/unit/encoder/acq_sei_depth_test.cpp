// Depth acquisition (type 50) and depth representation (type 51) SEI payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acq_sei_support.h"
#include "bitstream.h"
#include "sei.h"

using namespace quill;
using namespace quill::pack;

using acqtest::Bits;
using acqtest::captured;
using acqtest::Layer;

namespace {

// Element syntax: sign, exponent, then precision (precision mode) or length - 1
// (fixed mode), then the mantissa.
void element(Bits &b, int sign, int exponent, int exponent_size, int prec_or_len_minus1, int mantissa_len,
             int mantissa) {
  b.u(1, sign).u(exponent_size, exponent).u(5, prec_or_len_minus1);
  if (mantissa_len) b.u(mantissa_len, mantissa);
}

// A texture layer of two views with the depth layer's camera data: focal
// lengths 1.0, principal points 0.5, translation 0 and -2, depth ranges near
// 1.0 + frame / 4 and far 2.0, rotation R[0][0] = 1; precisions 0, depth-range
// mantissas of 2 bits.
struct TwoViews {
  Layer tex, depth;
  std::vector<double> znear[2], zfar[2], tx[2];
  TwoViews(int idc, int intra_period, int frames) {
    InputConfig *t = tex.inp.get();
    t->ThreeDVCoding = 1;
    t->NumberOfViews = 2;
    t->ViewCodingOrder[1] = 1;
    t->IntraPeriod = intra_period;
    t->FramesToBeEncoded = frames;
    t->SEI_DepthAcquisitionInfo = 1;
    InputConfig *d = depth.inp.get();
    d->NumberOfViews = 2;
    d->ViewCodingOrder[1] = 1;
    d->AcquisitionIdc = idc;
    d->MantissaLenDepthRange = 2;
    const int per_view = idc == 2 ? frames : 1;
    for (int v = 0; v < 2; ++v) {
      d->IntrinsicMatrix[v][0][0] = d->IntrinsicMatrix[v][1][1] = 1.0;
      d->IntrinsicMatrix[v][0][2] = d->IntrinsicMatrix[v][1][2] = 0.5;
      d->RotationMatrix[v][0][0] = 1.0;
      for (int f = 0; f < per_view; ++f) {
        znear[v].push_back(1.0 + f / 4.0);
        zfar[v].push_back(2.0);
        tx[v].push_back(v == 0 ? 0.0 : -2.0);
      }
      d->ZNear[v] = znear[v].data();
      d->ZFar[v] = zfar[v].data();
      d->Translation[0][v] = tx[v].data();
    }
    tex.vid->p_OtherInp = d;
    tex.vid->p_OtherVid = depth.vid.get();
    tex.vid->width = tex.vid->original_width = 64;
    tex.vid->type = 2;
    InitSEIMessages(tex.vid.get(), t);
  }
  ~TwoViews() { FreeSEIMessages(tex.vid.get(), tex.inp.get()); }
  SeiDepthAcquisitionInfo &dai() { return tex.sei->seiDepthAcquisitionInfo; }
  void compose_at(int frame_no) {
    tex.vid->frame_no = frame_no;
    ComposeDepthAcquisitionInfo(tex.vid.get());
  }
};

// The payload as the message layout prescribes it, from hand-coded values.
Bits expected_payload(int num_frames, bool all_frames_equal, int first_frame) {
  Bits b;
  b.u(1, 0).ue(1).ue(num_frames);
  b.u(1, 1).u(1, 1).u(1, 0).u(1, 0);             // z_near, z_far, d_min, d_max
  for (int i = 0; i < 6; ++i) b.u(1, 1);         // focal x/y, principal x/y, translation, rotation
  const int frames = all_frames_equal ? 1 : num_frames;
  for (int v = 0; v < 2; ++v) {
    b.u(1, all_frames_equal);
    for (int j = 0; j < frames; ++j) {
      // near = 1 + f/4: 1.00 -> e 31 m 00, 1.25 -> m 01, 1.5 -> m 10, 1.75 -> m 11, 2.0 -> e 32 m 00,
      // 2.25 -> e 32 m 01 (ties round up)
      const int f = all_frames_equal ? 0 : first_frame + j;
      const int q = f % 4, e = 31 + f / 4;
      element(b, 0, e, 7, 1, 2, q);
    }
    b.u(1, all_frames_equal);
    for (int j = 0; j < frames; ++j) element(b, 0, 32, 7, 1, 2, 0);  // far 2.0
    for (int k = 0; k < 2; ++k) {
      b.u(1, all_frames_equal);
      for (int j = 0; j < frames; ++j) element(b, 0, 31, 6, 0, 0, 0);  // focal 1.0
    }
    for (int k = 0; k < 2; ++k) {
      b.u(1, all_frames_equal);
      for (int j = 0; j < frames; ++j) element(b, 0, 30, 6, 0, 0, 0);  // principal point 0.5
    }
    b.u(1, all_frames_equal);
    for (int j = 0; j < frames; ++j) {
      if (v == 0) element(b, 0, 0, 6, 0, 0, 0);   // translation 0
      else element(b, 1, 32, 6, 0, 1, 0);         // -2.0: length max(0, 0 + 1)
    }
    b.u(1, 1);
    element(b, 0, 0, 6, 0, 0, 0);  // rotation acos(1) -> 0
  }
  return b;
}

TEST(AcqDepthSei, ConstantCameraDataOnePerIntraPeriod) {
  TwoViews s(1, 8, 20);
  const int expect_frames[] = {8, 8, 4};
  int i = 0;
  for (int frame : {0, 8, 16}) {
    SCOPED_TRACE(frame);
    s.compose_at(frame);
    ASSERT_EQ(s.dai().pending, 1);
    EXPECT_EQ(s.dai().num_frames, expect_frames[i++]);
    testing::internal::CaptureStdout();
    write_depth_acquisition_payload(&s.dai());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "numFrames " + std::to_string(s.dai().num_frames) + "\n");
    EXPECT_EQ(acqtest::payload_of(s.dai().data), expected_payload(s.dai().num_frames, true, frame).bytes());
    reset_depth_acquisition_info(&s.dai());
  }
}

TEST(AcqDepthSei, PerFrameCameraDataCarriesEveryFrame) {
  TwoViews s(2, 4, 6);
  for (int frame : {0, 4}) {
    SCOPED_TRACE(frame);
    s.compose_at(frame);
    ASSERT_EQ(s.dai().num_frames, frame == 0 ? 4 : 2);
    testing::internal::CaptureStdout();
    write_depth_acquisition_payload(&s.dai());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(acqtest::payload_of(s.dai().data), expected_payload(s.dai().num_frames, false, frame).bytes());
    reset_depth_acquisition_info(&s.dai());
  }
  // the kept value is the decoded one: 2.25 with a 2-bit mantissa rounds to 2.5
  EXPECT_EQ(s.dai().depth_acquisition_update_info_sei[1][1].depth_near->rec_value, 2.5);
}

TEST(AcqDepthSei, OnlyIntraPicturesOfTheBaseTextureViewWithCameraData) {
  TwoViews s(1, 8, 20);
  s.tex.vid->type = 0;
  s.compose_at(0);
  EXPECT_EQ(s.dai().pending, 0);
  s.tex.vid->type = 2;
  s.tex.vid->current_view_id = 1;
  s.compose_at(0);
  EXPECT_EQ(s.dai().pending, 0);
  s.tex.vid->current_view_id = 0;
  s.depth.inp->AcquisitionIdc = 0;
  s.compose_at(0);
  EXPECT_EQ(s.dai().pending, 0);
}

// The message travels in the SEI unit of its picture, written last of all kinds.
TEST(AcqDepthSei, ComposedMessageIsFramedAsType50) {
  TwoViews s(1, 8, 8);
  captured().clear();
  testing::internal::CaptureStdout();
  const int bits = write_picture_sei_messages(s.tex.vid.get(), s.tex.inp.get(), 0, 1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_GT(bits, 0);
  const auto &p = captured()[0].payload;
  const auto payload = expected_payload(8, true, 0).bytes();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0], 50);
  EXPECT_EQ(p[1], payload.size());
  EXPECT_EQ(s.dai().pending, 0);
}

// IntraPeriod 0: one intra picture describes the whole sequence.
TEST(AcqDepthSei, IntraPeriodZeroDescribesTheWholeSequence) {
  TwoViews s(2, 0, 5);
  s.compose_at(0);
  ASSERT_EQ(s.dai().pending, 1);
  EXPECT_EQ(s.dai().num_frames, 5);
  testing::internal::CaptureStdout();
  write_depth_acquisition_payload(&s.dai());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(acqtest::payload_of(s.dai().data), expected_payload(5, false, 0).bytes());

  // constant camera data carries one value per group, however long the sequence
  TwoViews c(1, 0, 1000);
  c.compose_at(0);
  ASSERT_EQ(c.dai().pending, 1);
  EXPECT_EQ(c.dai().num_frames, 1000);
  testing::internal::CaptureStdout();
  write_depth_acquisition_payload(&c.dai());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(acqtest::payload_of(c.dai().data), expected_payload(1000, true, 0).bytes());
}

// A message too large for one SEI unit is refused instead of overrunning its buffer.
TEST(AcqDepthSeiDeath, MessageBeyondOneUnitIsRefused) {
  TwoViews s(2, 0, 1000);
  EXPECT_EXIT(s.compose_at(0), testing::ExitedWithCode(-1 & 255), "exceed the SEI unit");
}

TEST(AcqDepthSeiDeath, UnknownAcquisitionIdcEndsWithCodeOne) {
  TwoViews s(3, 8, 8);
  EXPECT_EXIT(s.compose_at(0), testing::ExitedWithCode(1), "");
}

// Depth representation: model 0;64;128;255 of a depth layer of profile 138.
TEST(AcqDepthSei, RepresentationMessageOnceForProfile138) {
  for (int profile : {138, 118}) {
    SCOPED_TRACE(profile);
    Layer d;
    d.vid->is_depth = 1;
    d.inp->ProfileIDC = profile;
    d.inp->nonlinear_model_count = 4;
    const uint8_t points[] = {0, 0, 64, 128, 255, 0};
    for (int i = 0; i < 6; ++i) d.inp->nonlinear_model[i] = points[i];
    InitSEIMessages(d.vid.get(), d.inp.get());
    captured().clear();
    write_picture_sei_messages(d.vid.get(), d.inp.get(), 0, 1);
    if (profile != 138) {
      EXPECT_TRUE(captured().empty());
    } else {
      Bits b;
      b.ue(3).u(1, 1).ue(0).ue(4).ue(0).ue(64).ue(128).ue(255);
      std::vector<uint8_t> expected = {51, static_cast<uint8_t>(b.bytes().size())};
      for (uint8_t x : b.bytes()) expected.push_back(x);
      expected.push_back(0x80);
      ASSERT_EQ(captured().size(), 1u);
      EXPECT_EQ(captured()[0].payload, expected);
      write_picture_sei_messages(d.vid.get(), d.inp.get(), 0, 1);
      EXPECT_EQ(captured().size(), 1u);
    }
    FreeSEIMessages(d.vid.get(), d.inp.get());
  }
}

TEST(AcqDepthSei, RepresentationWithoutModelPointsIsDropped) {
  Layer d;
  d.vid->is_depth = 1;
  d.inp->ProfileIDC = 138;
  InitSEIMessages(d.vid.get(), d.inp.get());
  EXPECT_EQ(d.sei->seiDepthRepresentationInfo.pending, 1);
  captured().clear();
  write_picture_sei_messages(d.vid.get(), d.inp.get(), 0, 1);
  EXPECT_TRUE(captured().empty());
  FreeSEIMessages(d.vid.get(), d.inp.get());
}

// A depth-range mantissa length of 0 cannot be sent as its length minus 1.
TEST(AcqDepthSei, ZeroMantissaLengthIsCodedAsOneBit) {
  TwoViews s(1, 8, 8);
  s.depth.inp->MantissaLenDepthRange = 0;
  s.compose_at(0);
  const SeiAcquisitionElement *near = s.dai().depth_acquisition_update_info_sei[0][0].depth_near;
  EXPECT_EQ(near->fixed_mantissa_len, 1);
  EXPECT_EQ(near->mantissa_len, 1);
  EXPECT_EQ(near->rec_value, 1.0);
}

}  // namespace
