// Writing decoded pictures: per-view file names, cropping, grey chroma for
// 4:0:0 depth, reduced-resolution depth upsampled to the texture size, and a
// lone field completed with grey lines.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "dpb_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

class CtlOutput : public DpbFixture {
 protected:
  std::string dir;
  void SetUp() override {
    DpbFixture::SetUp();
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/quill_out_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    // The descriptors are reached through vid, so they are closed before the base class tears
    // down; -1 marks a slot with no open file.
    for (auto &l : vid->p_out)
      for (int &fd : l)
        if (fd != -1) close(fd);
    DpbFixture::TearDown();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // Walks both output lists and keeps the last record whose state is 1, so a match in list 1 wins
  // over one in list 0. Null means that no such record exists yet. The record stays owned by its
  // list.
  const OutputFrame *last_record() const {
    const OutputFrame *last = nullptr;
    for (int l = 0; l < 2; ++l)
      for (const OutputFrame *f = vid->out_frame_list[l]; f != nullptr; f = f->next)
        if (f->state == 1) last = f;
    return last;
  }
  // A file that cannot be opened reads as an empty string, so the size checks of the tests also
  // catch a missing file.
  std::string contents(const std::string &name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
};

TEST_F(CtlOutput, CroppedTexturePerViewFile) {
  std::snprintf(inp.outfile_texture, FILE_NAME_SIZE, "%s/dec.yuv", dir.c_str());
  StorablePicture *p = frame(0, 0, false, 2);
  p->frame_cropping_flag = 1;
  p->frame_crop_bottom_offset = 4;  // 2 x 4 luma rows
  for (int y = 0; y < 16; ++y) std::memset(p->imgY[y], 10 + y, 16);
  write_out_picture(vid, p);
  const std::string out = contents("decV2.0000.yuv");
  // 8 of the 16 luma rows remain, and each 4:2:0 chroma plane keeps 4 rows of 8: 128 + 64 = 192
  // bytes.
  ASSERT_EQ(out.size(), 16u * 8 + 2 * 8 * 4);
  // Row 7 is the last one kept and was filled with 10 + 7.
  EXPECT_EQ(out[16 * 7], 17);
  release_storable_picture(p);
}

TEST_F(CtlOutput, MonochromeDepthGetsGreyChroma) {
  std::snprintf(inp.outfile_depth, FILE_NAME_SIZE, "%s/depth.yuv", dir.c_str());
  inp.write_uv_depth = 1;
  sps.chroma_format_idc = 0;
  sps.is_depth = 1;
  StorablePicture *p = alloc_storable_picture(vid, FRAME, 16, 16, 0, 0);
  p->is_depth = 1;
  p->view_id = 0;
  build_nonlinear_lut(p->depth_lut, 0, reinterpret_cast<const byte *>("\0\0"), 0);
  build_nonlinear_lut(p->view_depth_lut, 0, reinterpret_cast<const byte *>("\0\0"), 0);
  p->imgY[5][5] = 200;
  write_out_picture(vid, p);
  const std::string out = contents("depthV0.0000.yuv");
  // The picture has no chroma, yet two 8x8 planes follow the 256 luma bytes.
  ASSERT_EQ(out.size(), 256u + 2 * 64);
  EXPECT_EQ(static_cast<unsigned char>(out[4 * 16 + 4]), 200);  // 3x3 maximum around (5, 5)
  // (3, 3) is two samples away from (5, 5), outside the reach of the filter.
  EXPECT_EQ(static_cast<unsigned char>(out[3 * 16 + 3]), 0);
  EXPECT_EQ(static_cast<unsigned char>(out[256]), 128);
  release_storable_picture(p);
}

TEST_F(CtlOutput, ReducedResolutionDepthIsWrittenAtTheTextureSize) {
  vid->texture_width = vid->texture_height = 32;
  StorablePicture *p = frame(0, 0, false);
  p->is_depth = 1;
  p->reduced_resolution = 1;
  build_nonlinear_lut(p->depth_lut, 0, reinterpret_cast<const byte *>("\0\0"), 0);
  build_nonlinear_lut(p->view_depth_lut, 0, reinterpret_cast<const byte *>("\0\0"), 0);
  // A flat plane keeps its value under interpolation, so the check of the last sample shows that
  // the enlarged picture is filled to its far corner.
  for (int y = 0; y < 16; ++y) std::memset(p->imgY[y], 50, 16);
  write_out_picture(vid, p);
  const OutputFrame *f = last_record();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 32);
  EXPECT_EQ(f->height, 32);
  EXPECT_EQ(f->pY[31 * 32 + 31], 50);
  release_storable_picture(p);
}

TEST_F(CtlOutput, LoneTopFieldIsCompletedWithGrey) {
  StorablePicture *top = field(TOP_FIELD, 0, 0, false);
  for (int y = 0; y < top->size_y; ++y) std::memset(top->imgY[y], 7, 16);
  direct_output_picture(vid, top);
  // A lone field produces no record by itself: it waits for its partner until the flush completes
  // the frame.
  EXPECT_EQ(last_record(), nullptr);
  flush_pending_field_output(vid);
  const OutputFrame *f = last_record();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->height, 16);
  EXPECT_EQ(f->pY[0], 7);
  EXPECT_EQ(f->pY[16], 128);  // second line: the grey bottom field
}

}  // namespace
