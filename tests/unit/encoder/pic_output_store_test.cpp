// The writer's output-side frame store: frames, field pairs that go out
// directly, single fields completed with a grey partner, stored frames and the
// flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "recon_output.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

namespace {

// A 4:2:0 layer of 8x4 frames (fields of 8x2): grey is 128 in every plane.
struct Layer {
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  PictureFormat out;
  int fd = -1;
  std::string path;
  Layer() {
    vid->yuv_format = YUV420;
    vid->dc_pred_value_comp[0] = vid->dc_pred_value_comp[1] = vid->dc_pred_value_comp[2] = 128;
    vid->mb_cr_size_x = vid->mb_cr_size_y = 8;
    alloc_output_frame_store(vid.get());
    out.yuv_format = YUV420;
    path = std::string(::testing::TempDir()) + "pic_output_store.yuv";
    fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  }
  ~Layer() {
    free_output_frame_store(vid.get());
    ::close(fd);
  }
  // A picture whose luma samples are all `luma` and chroma `chroma`.
  StorablePicture *picture(int structure, imgpel luma, imgpel chroma) {
    const int h = structure == FRAME ? 4 : 2;
    StorablePicture *p = alloc_storable_picture(vid.get(), structure, 8, h, 4, h / 2);
    p->frame_mbs_only_flag = structure == FRAME;
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < 8; ++j) p->luma_plane[i][j] = luma;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < h / 2; ++i)
        for (int j = 0; j < 4; ++j) p->chroma_planes[c][i][j] = chroma;
    return p;
  }
  std::vector<byte> bytes() const {
    const off_t n = ::lseek(fd, 0, SEEK_END);
    std::vector<byte> b((size_t)n);
    EXPECT_EQ(::pread(fd, b.data(), b.size(), 0), (ssize_t)n);
    return b;
  }
  FrameStore *store() const { return vid->output_frame_store; }
};

constexpr size_t kFrameBytes = 8 * 4 + 2 * 4 * 2;

// Luma rows of written frame k (8 samples per row).
std::vector<imgpel> luma_column(const std::vector<byte> &b, int frame) {
  std::vector<imgpel> col;
  for (int i = 0; i < 4; ++i) col.push_back(b[frame * kFrameBytes + i * 8]);
  return col;
}

}  // namespace

TEST(PicOutputStore, DirectFieldPairIsWrittenAsOneInterleavedFrame) {
  Layer l;
  direct_output_picture(l.vid.get(), l.picture(TOP_FIELD, 10, 50), &l.out, l.fd);
  EXPECT_TRUE(l.bytes().empty());  // the top field waits for its partner
  EXPECT_EQ(l.store()->is_used, 1);
  direct_output_picture(l.vid.get(), l.picture(BOTTOM_FIELD, 20, 60), &l.out, l.fd);
  const std::vector<byte> b = l.bytes();
  ASSERT_EQ(b.size(), kFrameBytes);
  EXPECT_EQ(luma_column(b, 0), (std::vector<imgpel>{10, 20, 10, 20}));
  EXPECT_EQ(b[32], 50);  // Cb row 0 from the top field
  EXPECT_EQ(b[36], 60);  // Cb row 1 from the bottom field
  EXPECT_EQ(l.store()->is_used, 0);
  EXPECT_EQ(l.store()->frame, nullptr);
}

TEST(PicOutputStore, WaitingFieldGetsAGreyPartnerWhenTheNextPictureGoesOut) {
  // A top field followed by a direct frame: the field goes out first, with
  // grey bottom lines; then the frame.
  Layer l;
  direct_output_picture(l.vid.get(), l.picture(TOP_FIELD, 10, 50), &l.out, l.fd);
  direct_output_picture(l.vid.get(), l.picture(FRAME, 30, 70), &l.out, l.fd);
  std::vector<byte> b = l.bytes();
  ASSERT_EQ(b.size(), 2 * kFrameBytes);
  EXPECT_EQ(luma_column(b, 0), (std::vector<imgpel>{10, 128, 10, 128}));
  EXPECT_EQ(b[36], 128);  // grey chroma on the odd rows
  EXPECT_EQ(luma_column(b, 1), (std::vector<imgpel>{30, 30, 30, 30}));
  EXPECT_EQ(l.store()->is_used, 0);

  // A second top field pushes the first one out; a stored frame then flushes
  // the waiting bottom field into the same file before itself.
  Layer m;
  direct_output_picture(m.vid.get(), m.picture(TOP_FIELD, 1, 50), &m.out, m.fd);
  direct_output_picture(m.vid.get(), m.picture(TOP_FIELD, 2, 50), &m.out, m.fd);
  direct_output_picture(m.vid.get(), m.picture(BOTTOM_FIELD, 3, 50), &m.out, m.fd);
  b = m.bytes();
  ASSERT_EQ(b.size(), 2 * kFrameBytes);
  EXPECT_EQ(luma_column(b, 0), (std::vector<imgpel>{1, 128, 1, 128}));
  EXPECT_EQ(luma_column(b, 1), (std::vector<imgpel>{2, 3, 2, 3}));

  direct_output_picture(m.vid.get(), m.picture(BOTTOM_FIELD, 4, 50), &m.out, m.fd);
  FrameStore *stored = alloc_frame_store();
  stored->frame = m.picture(FRAME, 5, 50);
  stored->is_used = 3;
  write_stored_frame_out(m.vid.get(), stored, &m.out, m.fd);
  b = m.bytes();
  ASSERT_EQ(b.size(), 4 * kFrameBytes);
  EXPECT_EQ(luma_column(b, 2), (std::vector<imgpel>{128, 4, 128, 4}));
  EXPECT_EQ(luma_column(b, 3), (std::vector<imgpel>{5, 5, 5, 5}));
  EXPECT_EQ(stored->output_done, 1);
  EXPECT_EQ(m.store()->is_used, 0);
  release_frame_store(m.vid.get(), stored);
}

TEST(PicOutputStore, StoredSingleFieldKeepsItsGreyPartnerAndCropping) {
  // A bottom field alone in a store of the buffer: the grey top field takes
  // the bottom field's cropping, so the merged frame is cropped like it.
  Layer l;
  FrameStore *fs = alloc_frame_store();
  fs->bottom_field = l.picture(BOTTOM_FIELD, 40, 90);
  fs->bottom_field->frame_cropping_flag = 1;
  fs->bottom_field->frame_crop_right_offset = 1;  // 2 luma columns, 1 chroma column
  fs->is_used = 2;
  write_stored_frame_out(l.vid.get(), fs, &l.out, l.fd);
  const std::vector<byte> b = l.bytes();
  ASSERT_EQ(b.size(), 6u * 4 + 2 * 3 * 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i * 6], i % 2 ? 40 : 128) << i;
  EXPECT_EQ(fs->is_used, 3);
  ASSERT_NE(fs->frame, nullptr);
  EXPECT_EQ(fs->output_done, 1);
  release_frame_store(l.vid.get(), fs);  // partner and merged frame go with the store
}

TEST(PicOutputStore, UnstorableFrameDropsTheWaitingFieldAndFlushWritesNothingWhenEmpty) {
  Layer l;
  flush_output_frame_store(l.vid.get(), &l.out, l.fd);
  EXPECT_TRUE(l.bytes().empty());

  direct_output_picture(l.vid.get(), l.picture(TOP_FIELD, 10, 50), &l.out, l.fd);
  ::testing::internal::CaptureStdout();
  output_unstorable_frame(l.vid.get(), l.picture(FRAME, 30, 70), &l.out, l.fd);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning!!! Frame can't fit in DPB. Displayed out of sequence.\n");
  const std::vector<byte> b = l.bytes();
  ASSERT_EQ(b.size(), kFrameBytes);  // only the frame: the waiting field is dropped
  EXPECT_EQ(luma_column(b, 0), (std::vector<imgpel>{30, 30, 30, 30}));

  ::testing::internal::CaptureStdout();
  direct_output_picture(l.vid.get(), l.picture(7, 1, 1), &l.out, l.fd);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid picture type\n");
  EXPECT_EQ(l.bytes().size(), kFrameBytes);
  EXPECT_EQ(l.store()->is_used, 0);
}

TEST(PicOutputStoreDeathTest, CompleteStoreCannotTakeAGreyPartner) {
  Layer l;
  FrameStore fs;
  fs.is_used = 3;
  EXPECT_DEATH(write_field_with_grey_partner(l.vid.get(), &fs, &l.out, l.fd), "fs->is_used<3");
}
