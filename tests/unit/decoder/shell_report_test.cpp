// Quality measurement against reference files and the status-line texts.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>

#include "decoder_session.h"
#include "layer_buffers.h"
#include "memalloc.h"
#include "shell_stream_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

// A decoder state measuring 4:2:0 pictures of 8x4 samples.
struct Measure {
  // find_snr_planes compares planes with a frame of the file whose descriptor is p_ref[0][0];
  // ref_path stays empty until open_reference writes that file.
  VideoState *p_Vid = nullptr;
  InputConfig inp{};
  imgpel **planes[3] = {};
  std::string ref_path;
  // The sizes must be in p_Vid before init_global_buffers, which allocates from them, and the
  // buffers must exist before select_layer_buffers makes the texture set current.
  Measure() {
    alloc_video_params(&p_Vid);
    p_Vid->p_Inp = &inp;
    set_coding_par(p_Vid, 8, 8, 1);
    p_Vid->width = 8, p_Vid->height = 4, p_Vid->width_cr = 4, p_Vid->height_cr = 2;
    p_Vid->PicWidthInMbs = 1, p_Vid->FrameHeightInMbs = 1, p_Vid->FrameSizeInMbs = 1;
    init_global_buffers(p_Vid);
    select_layer_buffers(p_Vid, 0);
    inp.source = FrameFormat{{8, 4, 4}, {4, 2, 2}, 1, 8};
    get_mem2Dpel(&planes[0], 4, 8);
    get_mem2Dpel(&planes[1], 2, 4);
    get_mem2Dpel(&planes[2], 2, 4);
  }
  ~Measure() {
    for (auto *p : planes) free_mem2Dpel(p);
    free_global_buffers(p_Vid);
    // A descriptor of -1 means that no reference is open. Measuring against a short file leaves -1
    // here, so the descriptor is not closed a second time.
    if (p_Vid->p_ref[0][0] != -1) close(p_Vid->p_ref[0][0]);
    free_video_state(p_Vid);
    if (!ref_path.empty()) unlink(ref_path.c_str());
  }
  void open_reference(const Bytes &data) {
    ref_path = write_temp_file(data);
    p_Vid->p_ref[0][0] = open(ref_path.c_str(), O_RDONLY);
  }
  // Plane 0 is luma with 4 rows of 8 samples; planes 1 and 2 are chroma with 2 rows of 4.
  void fill(int value) {
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < (k ? 2 : 4); ++y)
        for (int x = 0; x < (k ? 4 : 8); ++x) planes[k][y][x] = static_cast<imgpel>(value);
  }
  // The descriptor goes in by address because find_snr_planes sets it to -1 when the reference
  // runs out.
  void measure() { find_snr_planes(p_Vid, 0, 0, planes, 0, 0, &p_Vid->p_ref[0][0]); }
  SnrStats &snr() { return p_Vid->snr[0]; }
};

// One byte per sample: 32 luma bytes and twice 8 chroma bytes make 48.
constexpr int kFrameBytes = 8 * 4 + 2 * 4 * 2;

// A squared error sum of 64 over 64 samples is a mean error of 1, so the result is 10 *
// log10(65025), about 48.13 dB. A zero sum has no finite ratio and is reported as 0.
TEST(ShellQuality, PsnrOfIdenticalPicturesIsZeroAndOfADifferenceIsFinite) {
  EXPECT_EQ(psnr_of(0, 255, 64), 0.0f);
  EXPECT_FLOAT_EQ(psnr_of(64, 255, 64), 10.0f * std::log10(255.0f * 255.0f));
}

TEST(ShellQuality, ReferenceFrameIsReadAtTheOutputFrameNumber) {
  Measure m;
  Bytes ref(3 * kFrameBytes, 100);
  // Frame 2 starts at byte 96 of 144. Frames 0 and 1 both hold 100, so reading the next frame in
  // sequence instead of seeking to frame_no would give 0 in the second measurement.
  std::fill(ref.begin() + 2 * kFrameBytes, ref.end(), 101);  // frame 2 differs by one in every sample
  m.open_reference(ref);
  m.fill(100);
  m.p_Vid->frame_no = 0;
  m.measure();
  EXPECT_EQ(m.snr().snr[0], 0.0f);  // identical: 0, not infinity
  EXPECT_EQ(m.snr().snr[2], 0.0f);
  // One picture is already in the average, with a value of 0, so the second one gives (0 * 1 +
  // 48.13) / 2, about 24.07.
  m.snr().frame_ctr = 1;
  m.p_Vid->frame_no = 2;
  m.measure();
  const float expected = 10.0f * std::log10(255.0f * 255.0f);
  EXPECT_FLOAT_EQ(m.snr().snr[0], expected);
  EXPECT_FLOAT_EQ(m.snr().snr[1], expected);
  EXPECT_FLOAT_EQ(m.snr().snra[0], expected / 2);  // running average over two pictures
}

TEST(ShellQuality, ShortReferenceFileIsClosedWithAWarning) {
  Measure m;
  // With 45 of 48 bytes, luma and the first chroma plane are complete and only the last plane
  // comes up short, with 5 of its 8 bytes.
  m.open_reference(Bytes(kFrameBytes - 3, 100));
  m.fill(100);
  testing::internal::CaptureStdout();
  m.measure();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: could not read from reconstructed file\n");
  EXPECT_EQ(m.p_Vid->p_ref[0][0], -1);
}

TEST(ShellQuality, FourZeroZeroComparesOnlyLuma) {
  Measure m;
  Bytes ref(kFrameBytes, 50);
  m.open_reference(ref);
  m.fill(51);
  // Called directly because measure() passes 0 for the argument that leaves chroma out. The chroma
  // samples differ from the reference by one as well, so zeros in snr[1] and snr[2] show they were
  // not compared.
  find_snr_planes(m.p_Vid, 0, 0, m.planes, 1, 0, &m.p_Vid->p_ref[0][0]);
  EXPECT_GT(m.snr().snr[0], 0.0f);
  EXPECT_EQ(m.snr().snr[1], 0.0f);
  EXPECT_EQ(m.snr().snr[2], 0.0f);
}

TEST(ShellStatusLine, SliceTypeCodes) {
  VideoState *v = nullptr;
  alloc_video_params(&v);
  set_slice_type_code(v, FRAME, I_SLICE, 1, 1);
  EXPECT_STREQ(v->cslice_type, "IDR)    ");
  // The last two arguments are the IDR flag and the reference flag: a B slice that is not used for
  // reference gets a lower-case b.
  set_slice_type_code(v, FRAME, B_SLICE, 0, 0);
  EXPECT_STREQ(v->cslice_type, " b )    ");
  set_slice_type_code(v, FRAME, SP_SLICE, 0, 1);
  EXPECT_STREQ(v->cslice_type, "SP )    ");
  // A top field's code waits for its bottom field's.
  set_slice_type_code(v, TOP_FIELD, P_SLICE, 0, 1);
  EXPECT_STREQ(v->cslice_type, " P ");
  // The bottom field's code is appended to the text the top field left in cslice_type, so the two
  // calls must come in this order.
  set_slice_type_code(v, BOTTOM_FIELD, B_SLICE, 0, 1);
  EXPECT_STREQ(v->cslice_type, " P | B )");
  EXPECT_STREQ(chroma_format_text(0), "4:0:0");
  EXPECT_STREQ(chroma_format_text(3), "4:4:4");
  free_video_state(v);
}

TEST(ShellStatusLine, LineWithAndWithoutReferenceFile) {
  Measure m;
  set_slice_type_code(m.p_Vid, FRAME, I_SLICE, 1, 1);
  int64 start = 0;
  testing::internal::CaptureStdout();
  print_picture_status(m.p_Vid, 0, 0, FRAME, 0, 0, 28, 1, &start);
  m.open_reference(Bytes(kFrameBytes, 1));
  // The value is set by hand because the status line prints the stored figures and measures
  // nothing itself.
  m.snr().snr[0] = 40.5f;
  print_picture_status(m.p_Vid, 0, 0, FRAME, 4, 1, 30, 1, &start);
  print_picture_status(m.p_Vid, 0, 0, TOP_FIELD, 4, 1, 30, 1, &start);  // prints nothing
  const std::string out = testing::internal::GetCapturedStdout();
  // Without a reference the quality columns are blanks of the same width, which keeps the chroma
  // format aligned. The elapsed time varies, so any digits match, and the anchors at both ends
  // prove that the field call added no text.
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      out, testing::internal::RE("^00000\\(IDR\\)        0     0    28                             4:2:0 +[0-9]+\n"
                                 "00000\\(IDR\\)        4     1    30  40\\.5000   0\\.0000   0\\.0000  4:2:0 +[0-9]+\n$")))
      << out;
  // The silent form takes its number from frame_ctr and ends in a carriage return, so the next
  // picture overwrites it on a terminal.
  m.inp.silent = 1;
  m.snr().frame_ctr = 7;
  testing::internal::CaptureStdout();
  print_picture_status(m.p_Vid, 0, 0, FRAME, 4, 1, 30, 1, &start);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Completed Decoding frame 00007.\r");
}

}  // namespace
