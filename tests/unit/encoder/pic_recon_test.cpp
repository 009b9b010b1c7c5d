// Reconstruction writer: what reaches the file for cropped, 4:0:0, wide,
// RGB, depth and reduced-resolution pictures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "recon_output.h"
#include "resample.h"

using namespace quill;
using namespace quill::pack;

namespace {

struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel *> rows;
  Plane(int h, int w, imgpel fill = 0) : data((size_t)h * w, fill), rows(h) {
    for (int i = 0; i < h; ++i) rows[i] = data.data() + (size_t)i * w;
  }
};

// A picture with its own planes: luma w x h, chroma cw x ch.
struct TestPicture {
  Plane y, u, v;
  StorablePicture p;
  TestPicture(int w, int h, int cw, int ch, int cf) : y(h, w), u(ch > 0 ? ch : 1, cw > 0 ? cw : 1),
                                                       v(ch > 0 ? ch : 1, cw > 0 ? cw : 1) {
    p.plane_width = w; p.plane_height = h; p.plane_width_cr = cw; p.plane_height_cr = ch;
    p.chroma_format_idc = cf;
    p.luma_plane = y.rows.data();
    p.chroma_planes[0] = u.rows.data();
    p.chroma_planes[1] = v.rows.data();
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) y.rows[i][j] = (imgpel)(i * 16 + j);
    for (imgpel &s : u.data) s = 0xC0;
    for (imgpel &s : v.data) s = 0xD0;
  }
};

PictureFormat out_format(int yuv, int sample_bytes = 1, int rgb = 0) {
  PictureFormat f;
  f.yuv_format = yuv;
  f.rgb_format = rgb;
  f.sample_bytes = sample_bytes;
  return f;
}

// Writes the picture to a fresh file and returns the file's bytes.
std::vector<byte> written(StorablePicture *p, const PictureFormat &f) {
  const std::string path = std::string(::testing::TempDir()) + "pic_recon_out.yuv";
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  EXPECT_GE(fd, 0);
  write_out_picture(p, &f, fd);
  const off_t n = ::lseek(fd, 0, SEEK_END);
  std::vector<byte> bytes((size_t)n);
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), (ssize_t)n);
  ::close(fd);
  return bytes;
}

}  // namespace

TEST(PicRecon, CodedPictureLargerThanDisplayWritesTheCroppedSize) {
  // 180 wide coded as 192 (right offset 6 in chroma units), 4:2:0.
  TestPicture t(192, 4, 96, 2, 1);
  t.p.frame_cropping_flag = 1;
  t.p.frame_crop_right_offset = 6;
  const std::vector<byte> out = written(&t.p, out_format(1));
  ASSERT_EQ(out.size(), (size_t)(180 * 4 + 2 * 90 * 2));
  EXPECT_EQ(out[179], t.y.rows[0][179]);
  EXPECT_EQ(out[180], t.y.rows[1][0]);
  EXPECT_EQ(out[180 * 4], 0xC0);
  EXPECT_EQ(out.back(), 0xD0);
}

TEST(PicRecon, TopAndLeftCropOfAFieldCodedPicture) {
  // frame_mbs_only_flag 0 doubles the vertical offsets: top offset 1 in 4:2:0
  // is 4 luma rows and 2 chroma rows.
  TestPicture t(8, 8, 4, 4, 1);
  t.p.frame_mbs_only_flag = 0;
  t.p.frame_cropping_flag = 1;
  t.p.frame_crop_top_offset = 1;
  t.p.frame_crop_left_offset = 1;
  const std::vector<byte> out = written(&t.p, out_format(1));
  ASSERT_EQ(out.size(), (size_t)(6 * 4 + 2 * 3 * 2));
  EXPECT_EQ(out[0], t.y.rows[4][2]);
}

TEST(PicRecon, TwoByteSamplesAreLittleEndian) {
  TestPicture t(2, 2, 0, 0, 0);
  const std::vector<byte> out = written(&t.p, out_format(0, 2));
  EXPECT_EQ(out, (std::vector<byte>{0, 0, 1, 0, 16, 0, 17, 0}));
}

TEST(PicRecon, PlaneOrderOfRgbOutput) {
  TestPicture t(2, 1, 2, 1, 3);
  const std::vector<byte> rgb = written(&t.p, out_format(3, 1, 1));
  EXPECT_EQ(rgb, (std::vector<byte>{0xD0, 0xD0, 0, 1, 0xC0, 0xC0}));
  const std::vector<byte> yuv = written(&t.p, out_format(3));
  EXPECT_EQ(yuv, (std::vector<byte>{0, 1, 0xC0, 0xC0, 0xD0, 0xD0}));
}

TEST(PicRecon, FourZeroZeroWritesGreyChromaOnlyWhenForced) {
  TestPicture t(4, 2, 2, 1, 0);
  EXPECT_EQ(written(&t.p, out_format(0)).size(), 8u);
  t.p.force_yuv400 = 1;
  const std::vector<byte> out = written(&t.p, out_format(0));
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(std::vector<byte>(out.begin() + 8, out.end()), std::vector<byte>(4, 128));
  // Two-byte grey samples: 128 then 0.
  const std::vector<byte> wide = written(&t.p, out_format(0, 2));
  ASSERT_EQ(wide.size(), 24u);
  EXPECT_EQ(wide[16], 128);
  EXPECT_EQ(wide[17], 0);
}

TEST(PicRecon, DepthMaximumFilterGrowsASampleAndLeavesTheStoredPicture) {
  TestPicture t(5, 4, 0, 0, 0);
  for (imgpel &s : t.y.data) s = 10;
  t.y.rows[1][2] = 200;  // inner sample: a full 3x3 square
  t.y.rows[3][4] = 90;   // corner sample: clipped to 2x2
  t.p.is_depth = 1;
  const std::vector<imgpel> stored = t.y.data;
  const std::vector<byte> out = written(&t.p, out_format(0));
  const byte want[4][5] = {
      {10, 200, 200, 200, 10},
      {10, 200, 200, 200, 10},
      {10, 200, 200, 200, 90},
      {10, 10, 10, 90, 90},
  };
  ASSERT_EQ(out.size(), 20u);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(out[i * 5 + j], want[i][j]) << i << "," << j;
  EXPECT_EQ(t.y.data, stored);  // the reference keeps its coded samples

  // Through the nonlinear depth table too: the mapped copy is filtered.
  t.p.nonlinear_depth_segments = 1;
  t.p.nonlinear_depth_table[1] = 20;
  written(&t.p, out_format(0));
  EXPECT_EQ(t.y.data, stored);
}

TEST(PicRecon, PaddedPictureAtItsOriginalSizeIsNotReduced) {
  // Displayed 16 x 8, coded 16 x 16 (bottom offset 4): equal to the original
  // size, so nothing is resampled and the padding rows are never read.
  TestPicture t(16, 16, 8, 8, 1);
  t.p.frame_cropping_flag = 1;
  t.p.frame_crop_bottom_offset = 4;
  t.p.resample_output = 1;
  t.p.output_size_x = 16; t.p.output_size_y = 8;
  t.p.output_size_x_cr = 8; t.p.output_size_y_cr = 4;
  ResizeParams *rp = alloc_resize_params();
  initSampleResize(rp, 16, 16, 16, 8, 1);
  t.p.resampler = rp;
  const std::vector<byte> out = written(&t.p, out_format(1));
  ASSERT_EQ(out.size(), (size_t)(16 * 8 + 2 * 8 * 4));
  EXPECT_EQ(out[16 * 8 - 1], t.y.rows[7][15]);
  free_sample_resize(rp);
}

TEST(PicRecon, ReducedDepthIsResampledFromTheDisplayedWindow) {
  // Displayed 8 x 8 (coded 8 x 16), original 16 x 16: the exact 2x path.
  TestPicture t(8, 16, 4, 8, 1);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) t.y.rows[i][j] = 77;
  for (int i = 8; i < 16; ++i)
    for (int j = 0; j < 8; ++j) t.y.rows[i][j] = 250;  // padding: must not show
  t.p.is_depth = 1;
  t.p.frame_cropping_flag = 1;
  t.p.frame_crop_bottom_offset = 4;
  t.p.resample_output = 1;
  t.p.output_size_x = 16; t.p.output_size_y = 16;
  t.p.output_size_x_cr = 8; t.p.output_size_y_cr = 8;
  ResizeParams *rp = alloc_resize_params();
  initSampleResize(rp, 8, 8, 16, 16, 1);
  t.p.resampler = rp;
  const std::vector<byte> out = written(&t.p, out_format(1));
  ASSERT_EQ(out.size(), (size_t)(16 * 16 + 2 * 8 * 8));
  EXPECT_EQ(std::vector<byte>(out.begin(), out.begin() + 256), std::vector<byte>(256, 77));
  EXPECT_EQ(out[256], 0xC0);
  EXPECT_EQ(out.back(), 0xD0);
  free_sample_resize(rp);
}

TEST(PicRecon, ReducedDepthChromaKeepsItsFormat) {
  // An 8 x 8 depth picture written at 16 x 16: the chroma planes of 4:2:2 and
  // 4:4:4 keep their subsampling (the resampler once took every chroma plane
  // for half size in both directions and refused these).
  struct Case {
    int cf, cw, ch, out_cw, out_ch;
  };
  for (const Case &c : {Case{1, 4, 4, 8, 8}, Case{2, 4, 8, 8, 16}, Case{3, 8, 8, 16, 16}}) {
    TestPicture t(8, 8, c.cw, c.ch, c.cf);
    for (imgpel &s : t.y.data) s = 77;
    t.p.is_depth = 1;
    t.p.resample_output = 1;
    t.p.output_size_x = 16; t.p.output_size_y = 16;
    t.p.output_size_x_cr = c.out_cw; t.p.output_size_y_cr = c.out_ch;
    ResizeParams *rp = alloc_resize_params();
    initSampleResize(rp, 8, 8, 16, 16, c.cf);
    t.p.resampler = rp;
    const std::vector<byte> out = written(&t.p, out_format(c.cf));
    const size_t chroma = (size_t)c.out_cw * c.out_ch;
    ASSERT_EQ(out.size(), 256 + 2 * chroma) << "format " << c.cf;
    EXPECT_EQ(std::vector<byte>(out.begin(), out.begin() + 256), std::vector<byte>(256, 77)) << "format " << c.cf;
    EXPECT_EQ(std::vector<byte>(out.begin() + 256, out.begin() + 256 + chroma), std::vector<byte>(chroma, 0xC0))
        << "format " << c.cf;
    EXPECT_EQ(std::vector<byte>(out.end() - chroma, out.end()), std::vector<byte>(chroma, 0xD0)) << "format " << c.cf;
    free_sample_resize(rp);
  }
}

TEST(PicReconDeathTest, ResamplerSetUpForTheCodedSizeIsRefused) {
  TestPicture t(8, 16, 4, 8, 1);
  t.p.frame_cropping_flag = 1;
  t.p.frame_crop_bottom_offset = 4;
  t.p.resample_output = 1;
  t.p.output_size_x = 16; t.p.output_size_y = 32;
  t.p.output_size_x_cr = 8; t.p.output_size_y_cr = 16;
  ResizeParams *rp = alloc_resize_params();
  initSampleResize(rp, 8, 16, 16, 32, 1);  // coded, not displayed, size
  t.p.resampler = rp;
  EXPECT_EXIT(written(&t.p, out_format(1)), testing::ExitedWithCode(500 & 255),
              "resampler input 8x16 does not match the displayed 8x8");
  free_sample_resize(rp);
}

TEST(PicRecon, NothingIsWrittenForAClosedFileOrANonExistingFrame) {
  TestPicture t(4, 2, 2, 1, 1);
  write_out_picture(&t.p, nullptr, -1);  // handle -1 returns before reading the format
  t.p.gap_filler = 1;
  EXPECT_TRUE(written(&t.p, out_format(1)).empty());
}
