// Depth parameter sets: ids and slots, prediction, and the RBSP as an
// independent reader written here sees it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "acq_sei_support.h"
#include "acquisition.h"
#include "bitstream.h"
#include "dps.h"
#include "global.h"

using namespace quill;
using namespace quill::pack;

using acqtest::Bits;
using acqtest::captured;
using acqtest::Layer;

namespace {

// ---- an independent reader ----

struct Reader {
  std::vector<uint8_t> rbsp;
  size_t pos = 0;
  explicit Reader(const std::vector<uint8_t> &nal_payload) {
    int zeros = 0;
    for (uint8_t b : nal_payload) {
      if (zeros == 2 && b == 3) {
        zeros = 0;
        continue;
      }
      rbsp.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }
  int bit() {
    const int b = (rbsp.at(pos / 8) >> (7 - pos % 8)) & 1;
    ++pos;
    return b;
  }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (!bit()) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }
  int se() {
    const uint32_t k = ue();
    return k & 1 ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
  }
  bool trailing_ok() {
    if (bit() != 1) return false;
    while (pos % 8) if (bit()) return false;
    return pos == rbsp.size() * 8;
  }
};

struct Coded {
  int sign = 0, exponent = 0, mantissa = 0;
};

double fixed_value(const Coded &c, int len) {
  return (c.sign ? -1.0 : 1.0) * std::ldexp(1.0 + std::ldexp(c.mantissa, -len), c.exponent - 31);
}

// Decoded state of one set: depth ranges (near, far) and disparity tables.
struct Values {
  Coded range[2][3];
  int scale[3][3] = {}, offset[3][3] = {};
};

// Reads one element kind of n views (first coded view 0, 7-bit exponents).
void read_element(Reader &r, int n, int direction, int *len, const Coded *ref, Coded *out) {
  int equal = 0;
  if (n >= 2) equal = r.bit();
  const int coded = equal ? 1 : n;
  for (int v = 0; v < coded; ++v) {
    if (direction == 2) {
      if (v == 0) *len = static_cast<int>(r.u(5)) + 1;
      out[v].sign = r.bit();
      out[v].exponent = static_cast<int>(r.u(7));
      out[v].mantissa = static_cast<int>(r.u(*len));
      continue;
    }
    if (r.bit()) {  // skipped: the reference's value
      out[v] = ref[v];
      continue;
    }
    out[v].sign = r.bit();
    out[v].exponent = r.bit() ? ref[v].exponent : static_cast<int>(r.u(7));
    out[v].mantissa = r.se() + ref[v].mantissa;  // weight 64: the prediction is reference 0
  }
  for (int v = coded; v < n; ++v) out[v] = out[0];
}

struct ParsedDps {
  int id = -1, direction = -1, ref0 = -1, num_views = 0, flags[2] = {}, disp = 0;
};

// Parses a depth parameter set given the decoded sets so far (slot 0: the SPS values).
ParsedDps read_dps(Reader &r, const Values sets[32], int len, Values *out) {
  ParsedDps p;
  p.id = static_cast<int>(r.ue());
  p.direction = static_cast<int>(r.u(2));
  EXPECT_NE(p.direction, 0);  // two references are never used by the encoder with camera data
  if (p.direction == 1) p.ref0 = static_cast<int>(r.ue());
  p.num_views = static_cast<int>(r.ue()) + 1;
  const Values &ref = sets[p.ref0 < 0 ? 0 : p.ref0];
  *out = sets[0];  // an absent kind keeps the sequence values
  for (int k = 0; k < 2; ++k) p.flags[k] = r.bit();
  for (int k = 0; k < 2; ++k)
    if (p.flags[k]) read_element(r, p.num_views, p.direction, &len, ref.range[k], out->range[k]);
  EXPECT_EQ(r.bit(), 1);  // vsp_param_flag
  p.disp = r.bit();
  if (p.disp) {
    for (int i = 1; i < p.num_views; ++i)
      for (int j = 0; j < i; ++j) {
        out->scale[j][i] = r.se() + ref.scale[j][i];
        out->offset[j][i] = r.se() + ref.offset[j][i];
        out->scale[i][j] = r.se() + ref.scale[i][j] + ref.scale[j][i] - out->scale[j][i];
        out->offset[i][j] = r.se() + ref.offset[i][j] + ref.offset[j][i] - out->offset[j][i];
      }
  } else {
    std::memcpy(out->scale, sets[0].scale, sizeof(out->scale));
    std::memcpy(out->offset, sets[0].offset, sizeof(out->offset));
  }
  EXPECT_TRUE(r.trailing_ok());
  return p;
}

// ---- the configured camera data of a three-view run ----

constexpr int kViews = 3;
constexpr int kLen = 25;
constexpr int kFrames = 41;

// View 1's near depth moves by 1/4 each frame (crossing 64 at frame 16, so its
// exponent changes); views 0 and 2 and every far depth stay. The cameras stand on a
// line 4 units apart, so the disparity tables follow view 1's near depth.
double near_depth(int v, int f) { return v == 1 ? 60.0 + f * 0.25 : 100.0 + v; }
double far_depth(int, int) { return 1000.0; }

struct ThreeViewRun {
  EncoderHandle handle{};
  Layer tex, depth;
  std::vector<double> near[kViews], far[kViews], translation[kViews];
  ThreeViewRun(int idc) {
    for (Layer *l : {&tex, &depth}) {
      l->inp->NumberOfViews = kViews;
      l->inp->ThreeDVCoding = 1;
      l->inp->AcquisitionIdc = idc;
      l->inp->MantissaLenDepthRange = kLen;
      l->inp->FramesToBeEncoded = kFrames;
      l->inp->OriginalWidth = 64;
      l->vid->width = 64;
      l->vid->bitdepth_luma = 8;
    }
    InputConfig &d = *depth.inp;
    for (int v = 0; v < kViews; ++v) {
      d.ViewCodingOrder[v] = d.CameraOrder[v] = v;
      d.IntrinsicMatrix[v][0][0] = d.IntrinsicMatrix[v][1][1] = 80.0;
      d.IntrinsicMatrix[v][0][2] = 32.0;
      d.IntrinsicMatrix[v][1][2] = 24.0;
      for (int f = 0; f < kFrames; ++f) {
        near[v].push_back(near_depth(v, f));
        far[v].push_back(far_depth(v, f));
        translation[v].push_back(4.0 * v);
      }
      d.ZNear[v] = near[v].data();
      d.ZFar[v] = far[v].data();
      d.Translation[0][v] = translation[v].data();
    }
    depth.vid->is_depth = 1;
    tex.vid->handle = depth.vid->handle = &handle;
    tex.vid->p_OtherVid = depth.vid.get();
    depth.vid->p_OtherVid = tex.vid.get();
    get_mem_acquisition_info(&depth.vid->ThreeDV_acquisition_info);
    init_acquisition_info(depth.vid->ThreeDV_acquisition_info);
  }
  ~ThreeViewRun() {
    release_depth_parameter_sets(depth.vid.get());
    free_acquisition_info(depth.vid->ThreeDV_acquisition_info);
    for (int v = 0; v < kViews; ++v) depth.inp->ZNear[v] = depth.inp->ZFar[v] = depth.inp->Translation[0][v] = nullptr;
  }
  // The frame whose camera data the next set carries.
  void camera_values(int f) { tex.vid->source_frame_index = tex.vid->frame_index = f; }
};

// The SPS form (no prediction, everything present) read back as slot 0.
Values read_sps_values(AcquisitionInfo *info, int *len) {
  std::vector<uint8_t> buf(4096, 0);
  Bitstream bs;
  bs.streamBuffer = buf.data();
  bs.buffer_size = static_cast<int>(buf.size());
  write_depth_ranges(info, &bs, 1);
  write_disparity_parameters(info, &bs, 1);
  while (bs.bits_to_go != 8) write_bit_traced("pad", 0, &bs);
  buf.resize(bs.byte_pos);
  Reader r(buf);
  Values v;
  EXPECT_EQ(r.bit(), 1);
  EXPECT_EQ(r.bit(), 1);
  for (int k = 0; k < 2; ++k) read_element(r, kViews, 2, len, nullptr, v.range[k]);
  EXPECT_EQ(r.bit(), 1);
  for (int i = 1; i < kViews; ++i)
    for (int j = 0; j < i; ++j) {
      v.scale[j][i] = r.se();
      v.offset[j][i] = r.se();
      v.scale[i][j] = r.se() - v.scale[j][i];
      v.offset[i][j] = r.se() - v.offset[j][i];
    }
  return v;
}

TEST(AcqDps, PerFrameSetsCycleIdsPredictAndCarryTheConfiguredRanges) {
  ThreeViewRun run(2);
  run.camera_values(0);
  rebuild_sps_depth_parameter_set(run.depth.vid.get());
  int len = 0;
  Values sets[32];
  sets[0] = read_sps_values(run.depth.vid->ThreeDV_acquisition_info, &len);
  ASSERT_EQ(len, kLen);

  captured().clear();
  int prev_id = 0;
  DepParamSet *first_in_slot1 = nullptr;
  for (int f = 1; f <= 40; ++f) {
    SCOPED_TRACE(f);
    run.camera_values(f);
    const int bits = write_frame_depth_parameter_set(run.tex.vid.get());
    ASSERT_EQ(captured().size(), static_cast<size_t>(f));
    const auto &unit = captured().back();
    EXPECT_EQ(unit.nal_unit_type, 16);
    EXPECT_EQ(unit.nal_reference_idc, 3);
    EXPECT_GT(bits, 0);
    if (f == 1) first_in_slot1 = run.depth.vid->DepParSet[1];

    Reader r(unit.payload);
    Values got;
    const ParsedDps p = read_dps(r, sets, len, &got);
    EXPECT_EQ(p.id, (f - 1) % 31 + 1);  // 1..31, then 1 again
    EXPECT_EQ(p.direction, 1);
    EXPECT_EQ(p.ref0, prev_id);  // the set of the frame before, slot 0 at frame 1
    EXPECT_EQ(p.num_views, kViews);
    EXPECT_EQ(p.flags[0], 1);   // view 1's near depth differs from the SPS value
    EXPECT_EQ(p.flags[1], 0);   // far depths never change
    // Disparities are sent when the frame's tables differ from the sequence's.
    const AcquisitionInfo *a = run.depth.vid->ThreeDV_acquisition_info;
    bool tables_changed = false;
    for (int v = 0; v < kViews; ++v)
      for (int w = 0; w < kViews; ++w)
        tables_changed |= a->disparity_scale[v][w] != sets[0].scale[v][w] ||
                          a->disparity_offset[v][w] != sets[0].offset[v][w];
    EXPECT_EQ(p.disp, tables_changed);
    for (int v = 0; v < kViews; ++v) {
      EXPECT_EQ(fixed_value(got.range[0][v], len), near_depth(v, f)) << v;
      EXPECT_EQ(fixed_value(got.range[1][v], len), far_depth(v, f)) << v;
      for (int w = 0; w < kViews; ++w) {
        EXPECT_EQ(got.scale[v][w], a->disparity_scale[v][w]) << v << w;
        EXPECT_EQ(got.offset[v][w], a->disparity_offset[v][w]) << v << w;
      }
    }
    sets[p.id] = got;
    prev_id = p.id;
    EXPECT_EQ(run.depth.vid->active_dps, run.depth.vid->DepParSet[p.id]);
    EXPECT_EQ(run.depth.vid->active_dps->frame_num, f);
  }
  EXPECT_NE(run.depth.vid->DepParSet[1], first_in_slot1);  // the 32nd set replaced slot 1
  EXPECT_EQ(run.depth.vid->DepParSet[1]->frame_num, 32);
  EXPECT_EQ(run.handle.dps_id_counter, 40 % 31 + 1);
}

// An unchanged positive value equal to its reference is sent as a skip flag alone.
TEST(AcqDps, UnchangedViewsAreSkipped) {
  ThreeViewRun run(2);
  run.camera_values(0);
  rebuild_sps_depth_parameter_set(run.depth.vid.get());
  run.camera_values(1);
  write_frame_depth_parameter_set(run.tex.vid.get());
  const AcquisitionElement *near = run.depth.vid->ThreeDV_acquisition_info->depth_near;
  EXPECT_EQ(near->update_flag, 1);
  EXPECT_EQ(near->element_equal_flag, 0);
  EXPECT_EQ(near->element_skip_flag[0], 1);
  EXPECT_EQ(near->element_skip_flag[1], 0);
  EXPECT_EQ(near->exponent_skip_flag[1], 1);
  EXPECT_EQ(near->element_skip_flag[2], 1);
  EXPECT_EQ(run.depth.vid->ThreeDV_acquisition_info->depth_far->update_flag, 0);
}

// Constant camera data: no set per frame, the coded values are only taken over.
TEST(AcqDps, ConstantCameraDataWritesNoSets) {
  ThreeViewRun run(1);
  captured().clear();
  for (int f = 0; f < 3; ++f) {
    run.tex.vid->source_frame_index = f;
    EXPECT_EQ(write_frame_depth_parameter_set(run.tex.vid.get()), 0);
  }
  EXPECT_TRUE(captured().empty());
}

// Without camera data the set made at set-up is written at the sequence start
// with two zero references and neither depth ranges nor disparities.
TEST(AcqDps, SequenceStartSetWithoutCameraData) {
  ThreeViewRun run(0);
  prepare_first_depth_parameter_set(run.depth.vid.get());
  ASSERT_NE(run.depth.vid->active_dps, nullptr);
  EXPECT_EQ(run.depth.vid->active_dps, run.depth.vid->DepParSet[1]);
  EXPECT_EQ(run.handle.dps_id_counter, 2);
  NalUnit *n = MakeDepParamSetNALU(run.depth.vid.get());
  Bits b;
  b.ue(1).u(2, 0).ue(0).ue(0).u(6, 0).ue(kViews - 1).u(1, 0).u(1, 0).u(1, 1).u(1, 0);
  b.u(1, 1);
  while (b.s.size() % 8) b.u(1, 0);
  EXPECT_EQ(n->nal_unit_type, 16);
  EXPECT_EQ(n->nal_reference_idc, 3);
  EXPECT_EQ(n->startcodeprefix_len, 4);
  EXPECT_EQ(std::vector<uint8_t>(n->buf, n->buf + n->len), b.bytes(false));
  ReleaseNALU(n);
}

// Equal values in all views: with no prediction one element follows the equal flag.
TEST(AcqDps, EqualViewsWriteOneElement) {
  ThreeViewRun run(2);
  AcquisitionInfo *a = run.depth.vid->ThreeDV_acquisition_info;
  for (int v = 0; v < kViews; ++v) {
    a->depth_near->value[v] = 100.5;
    a->depth_far->value[v] = 1000.0;
  }
  refresh_depth_acquisition(run.tex.vid.get(), run.depth.vid.get(), 1);
  std::vector<uint8_t> buf(64, 0);
  Bitstream bs;
  bs.streamBuffer = buf.data();
  bs.buffer_size = 64;
  const int bits = write_acquisition_element(a->depth_near, kViews, &bs, 2);
  EXPECT_EQ(bits, 1 + 5 + 1 + 7 + kLen);
  Bits e;
  e.u(1, 1).u(5, kLen - 1).u(1, 0).u(7, 37).u(kLen, 19136512);  // 100.5 = 2^6 * 1.5703125
  const auto want = e.bytes(false);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(buf[i], want[i]) << i;
}

// A mantissa length of 0 cannot be sent as mantissa_len_minus1; it is coded as 1.
TEST(AcqDps, ZeroMantissaLengthIsCodedAsOneBit) {
  ThreeViewRun run(2);
  run.depth.inp->MantissaLenDepthRange = 0;
  AcquisitionInfo *a = run.depth.vid->ThreeDV_acquisition_info;
  for (int v = 0; v < kViews; ++v) a->depth_near->value[v] = a->depth_far->value[v] = 3.0;  // 2 * 1.5
  refresh_depth_acquisition(run.tex.vid.get(), run.depth.vid.get(), 1);
  std::vector<uint8_t> buf(64, 0);
  Bitstream bs;
  bs.streamBuffer = buf.data();
  bs.buffer_size = 64;
  EXPECT_EQ(write_acquisition_element(a->depth_near, kViews, &bs, 2), 15);
  while (bs.bits_to_go != 8) write_bit_traced("pad", 0, &bs);
  Bits e;
  e.u(1, 1).u(5, 0).u(1, 0).u(7, 32).u(1, 1).u(1, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 2), e.bytes(false));
  EXPECT_EQ(a->depth_near->rec_value[0], 3.0);
}

}  // namespace
