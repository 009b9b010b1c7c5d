// Decoder records: the parameter record from the command line, derived coding
// values, layer buffer sets, slices and the decoded-picture output list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bit_reader.h"
#include "decoder_records.h"
#include "decoder_session.h"
#include "layer_buffers.h"
#include "picture.h"

using namespace quill;
using namespace quill::play;

namespace {

struct State {
  VideoState *p_Vid = nullptr;
  InputConfig inp{};
  State() {
    alloc_video_params(&p_Vid);
    p_Vid->p_Inp = &inp;
  }
  ~State() {
    free_global_buffers(p_Vid);
    free_global_buffers_depth(p_Vid);
    free_video_state(p_Vid);
  }
};

// The key table's defaults reach the parameter record whether a default file
// is read or not, and a value given by an option holds until a later setting
// names its key.
TEST(ShellRecords, CommandLineFillsTheParameterRecord) {
  struct Case {
    std::vector<std::string> args;
    const char *infile;
    int silent, poc_scale;
  };
  const Case cases[] = {
      {{"-d", "null"}, "test.264", 0, 2},
      {{"-d", "null", "-i", "a.264", "-p", "POCScale=3"}, "a.264", 0, 3},
      {{"-d", "null", "-s", "-p", "InputFile=b.264", "-p", "POCScale=4"}, "b.264", 1, 4},
      {{"-d", "null", "-p", "InputFile=b.264", "-i", "c.264"}, "c.264", 0, 2},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv{const_cast<char *>("quillplay")};
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    SCOPED_TRACE(argv[2]);
    InputConfig inp{};
    testing::internal::CaptureStdout();
    set_default_params(&inp, static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(inp.infile, c.infile);
    EXPECT_EQ(inp.silent, c.silent);
    EXPECT_EQ(inp.poc_scale, c.poc_scale);
    // Numeric keys not named anywhere hold the table's defaults.
    EXPECT_EQ(inp.ref_poc_gap, 2);
    EXPECT_EQ(inp.poc_gap, 2);
    EXPECT_EQ(inp.intra_profile_deblocking, 1);
    EXPECT_EQ(inp.bDisplayDecParams, 1);
    EXPECT_EQ(inp.write_uv_texture, 0);
  }
  // A default file that -d names must be there: without it the run would go
  // on with built-in values the user did not ask for.
  std::vector<char *> argv{const_cast<char *>("quillplay"), const_cast<char *>("-d"),
                           const_cast<char *>("/nonexistent/decoder.cfg")};
  InputConfig inp{};
  EXPECT_EXIT(set_default_params(&inp, 3, argv.data()), ::testing::ExitedWithCode(300 & 255),
              "Cannot open configuration file /nonexistent/decoder.cfg: No such file or directory.");
}

TEST(ShellRecords, CodingValuesFollowBitDepthAndChromaFormat) {
  struct Case {
    int bl, bc, cf;
    int disk_bits, qp_scale, max_luma, max_chroma, cr_w, cr_h, blk8x8_uv, cdc;
  };
  const Case cases[] = {
      {8, 8, 1, 8, 0, 255, 255, 8, 8, 2, 4},
      {8, 8, 0, 8, 0, 255, 0, 0, 0, 0, 0},
      {8, 10, 2, 16, 0, 255, 1023, 8, 16, 4, 8},
      {10, 8, 3, 16, 12, 1023, 255, 16, 16, 8, 16},
      {8, 10, 0, 8, 0, 255, 0, 0, 0, 0, 0},  // chroma depth does not count for 4:0:0
  };
  for (const Case &c : cases) {
    State s;
    set_coding_par(s.p_Vid, c.bl, c.bc, c.cf);
    SCOPED_TRACE(testing::Message() << c.bl << "/" << c.bc << " cf " << c.cf);
    EXPECT_EQ(s.p_Vid->pic_unit_bitsize_on_disk, c.disk_bits);
    EXPECT_EQ(s.p_Vid->bitdepth_luma_qp_scale, c.qp_scale);
    EXPECT_EQ(s.p_Vid->max_pel_value_comp[0], c.max_luma);
    EXPECT_EQ(s.p_Vid->max_pel_value_comp[1], c.max_chroma);
    EXPECT_EQ(s.p_Vid->mb_cr_size_x, c.cr_w);
    EXPECT_EQ(s.p_Vid->mb_cr_size_y, c.cr_h);
    EXPECT_EQ(s.p_Vid->num_blk8x8_uv, c.blk8x8_uv);
    EXPECT_EQ(s.p_Vid->num_cdc_coeff, c.cdc);
  }
}

TEST(ShellRecords, TextureAndDepthBufferSetsAreSeparateAndSwitch) {
  State s;
  VideoState *v = s.p_Vid;
  set_coding_par(v, 8, 8, 1);
  // Texture 64x32 (4x2 macroblocks).
  v->width = 64, v->height = 32, v->width_cr = 32, v->height_cr = 16;
  v->PicWidthInMbs = 4, v->FrameHeightInMbs = 2, v->FrameSizeInMbs = 8;
  EXPECT_GT(init_global_buffers(v), 0);
  // Depth at half size (2x1 macroblocks).
  v->width = 32, v->height = 16, v->width_cr = 16, v->height_cr = 8;
  v->PicWidthInMbs = 2, v->FrameHeightInMbs = 1, v->FrameSizeInMbs = 2;
  EXPECT_GT(init_global_buffers_depth(v), 0);
  EXPECT_EQ(v->depth_reduced_resolution, 1);

  LayerBuffers &t = v->layer_buf[LAYER_TEXTURE], &d = v->layer_buf[LAYER_DEPTH];
  EXPECT_TRUE(t.allocated && d.allocated);
  EXPECT_NE(t.imgY_ref, d.imgY_ref);
  EXPECT_EQ(t.PicPos[5][0], 1);  // x = 5 mod 4
  EXPECT_EQ(t.PicPos[5][1], 1);  // y = 5 / 4
  EXPECT_EQ(t.PicPos[8][1], 2);  // FrameSizeInMbs + 1 entries
  EXPECT_EQ(d.PicPos[1][0], 1);
  t.imgY_ref[31][63] = 7;  // last sample of the texture plane
  d.imgY_ref[15][31] = 9;

  select_layer_buffers(v, 1);
  EXPECT_EQ(v->imgY_ref, d.imgY_ref);
  EXPECT_EQ(v->cur_buf, &d);
  select_layer_buffers(v, 0);
  EXPECT_EQ(v->imgY_ref, t.imgY_ref);
  EXPECT_EQ(v->imgUV_ref, t.imgUV_ref);

  // Re-activation with other sizes reallocates the set.
  v->width = 16, v->height = 16, v->width_cr = 8, v->height_cr = 8;
  v->PicWidthInMbs = 1, v->FrameHeightInMbs = 1, v->FrameSizeInMbs = 1;
  init_global_buffers(v);
  EXPECT_EQ(v->oldFrameSizeInMbs, 1u);
  EXPECT_TRUE(v->layer_buf[LAYER_TEXTURE].allocated);
}

TEST(ShellRecords, NewSliceDefaults) {
  State s;
  Slice *sl = malloc_slice(&s.inp, s.p_Vid);
  EXPECT_EQ(sl->view_id, -1);
  EXPECT_EQ(sl->max_part_nr, 3);
  EXPECT_EQ(sl->coeff_ctr, -1);
  for (int f : sl->ref_flag) EXPECT_EQ(f, 1);
  // Partition buffers are allocated by their first unit, small, and grow to
  // the unit they must hold, up to the largest unit; a smaller unit keeps the
  // buffer.
  Bitstream *bs = sl->partArr[2].bitstream;
  EXPECT_EQ(bs->buffer_size, 0);
  reserve_partition_buffer(bs, 0);
  ASSERT_NE(bs->streamBuffer, nullptr);
  const int start = bs->buffer_size;
  EXPECT_GT(start, 0);
  EXPECT_LT(start, 65536);
  reserve_partition_buffer(bs, start + 1);
  EXPECT_GE(bs->buffer_size, start + 1);
  reserve_partition_buffer(bs, MAX_CODED_FRAME_SIZE);
  EXPECT_EQ(bs->buffer_size, MAX_CODED_FRAME_SIZE);
  bs->streamBuffer[MAX_CODED_FRAME_SIZE - 1] = 1;
  reserve_partition_buffer(bs, 100);
  EXPECT_EQ(bs->buffer_size, MAX_CODED_FRAME_SIZE);
  sl->listX[5][MAX_LIST_SIZE - 1] = nullptr;
  sl->mb_rres[2][15][15] = -1;
  free_slice(sl);
}

TEST(ShellRecords, OutputFrameListReusesFreeEntriesAndKeepsUsedOnesFirst) {
  State s;
  VideoState *v = s.p_Vid;
  OutputFrame **list = &v->p_out_frame;
  OutputFrame *a = get_free_output_frame(list, 0);
  EXPECT_EQ(a, *list);  // the list starts with one free entry
  a->state = 1;
  OutputFrame *b = get_free_output_frame(list, 0);
  EXPECT_NE(b, a);
  b->state = 3;
  OutputFrame *c = get_free_output_frame(list, 1);  // field mode: first entry not holding a pair
  EXPECT_EQ(c, a);

  write_output_frames(*list, 0);  // releases only the first used entry
  EXPECT_EQ(a->state, 0);
  EXPECT_EQ(b->state, 3);
  compact_output_frame_list(v);  // free leading entry moves behind the used one
  EXPECT_EQ(v->p_out_frame, b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(a->next, nullptr);

  OutputFrame *d = get_free_output_frame(list, 0);
  EXPECT_EQ(d, a);
  a->state = 1;
  write_output_frames(*list, 1);  // releases every used entry in a row
  EXPECT_EQ(a->state, 0);
  EXPECT_EQ(b->state, 0);
}

}  // namespace
