// Driver helpers, the fatal-error exit and the tick API.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ceil_log2.h"
#include "encoder.h"
#include "error_exit.h"
#include "error_flush.h"
#include "image_state.h"
#include "resample.h"
#include "timing.h"
#include "clip.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The cases sit on both sides of a power of two: 16 gives 4 and 17 gives 5, so the result rounds
// up and is the number of bits that can number that many items. One item needs 0 bits.
TEST(CoreDriver, CeilLog2) {
  const int cases[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 5}};
  for (const auto &c : cases)
    EXPECT_EQ(ceil_log2(c[0]), c[1]) << c[0];
  // Log2MaxFNumMinus4 -1 derivation: 16 frames give 0, 17 give 1.
  EXPECT_EQ(clip3(0, 12, ceil_log2(16) - 4), 0);
  // The lower clip matters below 16 frames: 5 frames give 3 - 4 = -1, which is held at 0.
  EXPECT_EQ(clip3(0, 12, ceil_log2(17) - 4), 1);
}

// The index depends on the profile and the third argument as well as the level. Level 11 gives 2
// for profile 66, but 1 when that argument is set or for profiles 100 and 44; level 42 gives 13
// for profile 77 and 14 for 118.
TEST(CoreDriver, LevelIndex) {
  struct Case {
    int level, profile, set3, index;
  } cases[] = {{9, 66, 0, 1},   {10, 66, 0, 0},  {11, 66, 0, 2},  {11, 66, 1, 1},  {11, 100, 0, 1},
               {11, 44, 0, 1},  {13, 77, 0, 4},  {22, 77, 0, 7},  {32, 100, 0, 10}, {42, 77, 0, 13},
               {42, 118, 0, 14}, {50, 100, 0, 15}, {51, 100, 0, 16}, {52, 100, 0, 17}, {60, 100, 0, 18},
               {61, 100, 0, 19}, {62, 100, 0, 20}};
  for (const Case &c : cases)
    EXPECT_EQ(level_index_for(c.level, c.profile, c.set3), c.index) << c.level << " " << c.profile;
  // An unknown level is not fatal: 14 falls back to index 20, the same as level 62, and leaves one
  // warning on stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(level_index_for(14, 100, 0), 20);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: unknown LevelIDC, using maximum level 6.2 \n");
}

// The stem ends at the last dot, so "out.rec.yuv" keeps "out.rec", and a name without a dot is
// used whole. The view number follows the V.
TEST(CoreDriver, ReconstructionFileNames) {
  char name[255];
  ASSERT_TRUE(form_recon_view_name(name, sizeof name, "rec.yuv", 1));
  EXPECT_STREQ(name, "recV1.0000.yuv");
  ASSERT_TRUE(form_recon_view_name(name, sizeof name, "out.rec.yuv", 0));
  EXPECT_STREQ(name, "out.recV0.0000.yuv");
  ASSERT_TRUE(form_recon_view_name(name, sizeof name, "plain", 2));
  EXPECT_STREQ(name, "plainV2.0000.yuv");
  // A stem that leaves no room for the view suffix is refused, not cut.
  const std::string long_stem(250, 'a');
  // The name itself would fit: 254 characters and the terminator fill the 255 bytes. The stem with
  // "V1.0000.yuv" needs 250 + 11 + 1 = 262, so the call must return false.
  EXPECT_FALSE(form_recon_view_name(name, sizeof name, (long_stem + ".yuv").c_str(), 1));
}

// Both sizes are rounded up to whole macroblocks of 16: 180 becomes 192 with 12 columns to crop at
// the right, while 144 is already 9 * 16 and needs none.
TEST(CoreDriver, AutomaticCropping) {
  VideoState *v = nullptr;
  InputConfig *inp = nullptr;
  alloc_video_params(&v);
  alloc_params(&inp);
  inp->OutputWidth = 180;
  inp->OutputHeight = 144;
  testing::internal::CaptureStderr();
  automatic_cropping(v, inp);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Automatic cropping activated: Coded frame Size: 192x144\n");
  EXPECT_EQ(v->auto_crop_right, 12);
  EXPECT_EQ(v->auto_crop_bottom, 0);
  inp->MbInterlace = 1;
  inp->OutputHeight = 143;
  // The statement runs in a child process, so the exit there leaves v and inp of this process
  // intact for the release below.
  EXPECT_EXIT(automatic_cropping(v, inp), ::testing::ExitedWithCode(500 & 255),
              "even number of lines required for interlaced coding");
  // The release takes both records, so inp is deleted after it.
  release_img_buffers(v, inp);
  delete inp;
}

// The resamplers start from the displayed size: a 1080-row picture is coded
// with 1088 rows, and reading 1088 rows would run past the displayed picture.
TEST(CoreDriver, ResizeRecordsStartFromTheDisplayedSize) {
  VideoState tex{}, dep{};
  InputConfig tex_inp{}, dep_inp{};
  tex.p_Inp = &tex_inp;
  dep.p_Inp = &dep_inp;
  dep.is_depth = 1;
  dep.p_OtherVid = &tex;
  tex.width = 1920;
  tex.height = 1088;
  tex_inp.OutputWidth = 1920;
  tex_inp.OutputHeight = 1080;
  tex_inp.OriginalWidth = 960;
  tex_inp.OriginalHeight = 540;
  tex_inp.OutputOriResPic = 1;
  dep.width = 960;
  dep.height = 544;
  dep_inp.OutputWidth = dep_inp.OriginalWidth = 960;
  dep_inp.OutputHeight = dep_inp.OriginalHeight = 540;

  // The texture layer goes first; the depth call then reads the texture's size through p_OtherVid
  // and also writes to the texture record.
  setup_resize_records(&tex, &tex_inp);
  EXPECT_EQ(tex.resample_output, 1);
  ASSERT_NE(tex.output_resize, nullptr);
  EXPECT_EQ(tex.output_resize->input_width, 1920);
  EXPECT_EQ(tex.output_resize->input_height, 1080);
  EXPECT_EQ(tex.output_resize->output_width, 960);
  EXPECT_EQ(tex.output_resize->output_height, 540);

  setup_resize_records(&dep, &dep_inp);
  EXPECT_EQ(dep.resample_output, 1);       // 544 coded rows differ from the 540 original ones
  EXPECT_EQ(dep.output_resize, nullptr);   // without OutputOriResPic
  EXPECT_EQ(dep.resample_depth_to_texture, 1);
  // The flag is set in both layers by the one call for the depth layer.
  EXPECT_EQ(tex.resample_depth_to_texture, 1);
  ASSERT_NE(dep.depth_resize, nullptr);
  EXPECT_EQ(dep.depth_resize->input_width, 960);
  EXPECT_EQ(dep.depth_resize->input_height, 540);
  // The target is the displayed texture size, 1920x1080, and not its 1088 coded rows.
  EXPECT_EQ(dep.depth_resize->output_width, 1920);
  EXPECT_EQ(dep.depth_resize->output_height, 1080);
  // The layer records live on the stack, so the two resize records they point to are released by
  // hand.
  free_sample_resize(tex.output_resize);
  free_sample_resize(dep.depth_resize);
}

// Expected values are built from the timer's own frequency: f ticks are one second, whatever the
// clock's resolution.
TEST(CoreDriver, TicksToMilliseconds) {
  const int64 f = get_timer_frequency();
  EXPECT_GT(f, 0);
  EXPECT_EQ(ticks_to_ms(f), 1000);
  EXPECT_EQ(ticks_to_ms(0), 0);
  EXPECT_EQ(ticks_to_ms(f / 2), 500);
  EXPECT_EQ(ticks_to_ms(-f), -1000);
  TIME_T a = 0, b = 0;
  get_time_ticks(&a);
  get_time_ticks(&b);
  // Two close readings may fall on the same tick, so a difference of 0 is accepted.
  EXPECT_GE(time_diff_ticks(&a, &b), 0);
}

using CoreDriverDeathTest = ::testing::Test;

// A process status keeps the low eight bits of the code: 300 & 255 is 44, and -1 arrives as 255.
TEST_F(CoreDriverDeathTest, ErrorExitPrintsAndEndsWithTheCode) {
  EXPECT_EXIT(error_exit("some fatal text", 300), ::testing::ExitedWithCode(300 & 255), "some fatal text\n");
  EXPECT_EXIT(error_exit("negative", -1), ::testing::ExitedWithCode(255), "negative");
  // With the exit hook of both layers' records, and after the depth layer was freed.
  EXPECT_EXIT(
      {
        EncoderHandle *enc = nullptr;
        alloc_encoder(&enc);
        install_fatal_exit_hook(&enc->exit_hook);
        error_exit("with layers", 500);
      },
      ::testing::ExitedWithCode(500 & 255), "with layers");
  // With the depth layer freed, its pointers in the handle are null, and the hook must still get
  // through with the texture layer alone.
  EXPECT_EXIT(
      {
        EncoderHandle *enc = nullptr;
        alloc_encoder(&enc);
        install_fatal_exit_hook(&enc->exit_hook);
        free_depth_layer(enc);
        error_exit("texture only", 400);
      },
      ::testing::ExitedWithCode(400 & 255), "texture only");
}

// A flush that fails inside error_exit calls error_exit again: the program
// must end there with the first code, after one flush, not recurse or take
// the second code.
int flush_calls = 0;
// The count goes to stderr because the child's memory is lost at exit. Code 150 differs from the
// first code's status, 400 & 255 = 144, so the status shows which of the two won.
void failing_flush(void *, FatalExitKind) {
  ++flush_calls;
  std::fprintf(stderr, "flush %d\n", flush_calls);
  error_exit("flush failed", 150);
}

// The anchors make the pattern cover the whole of stderr: a second flush would add "flush 2" and
// fail the match. The order also shows that the message is printed before the hook runs.
TEST_F(CoreDriverDeathTest, ErrorExitReenteredByItsFlushEndsOnceWithTheFirstCode) {
  EXPECT_EXIT(
      {
        FatalExitHook hook;
        hook.run = failing_flush;
        install_fatal_exit_hook(&hook);
        error_exit("first failure", 400);
      },
      ::testing::ExitedWithCode(400 & 255), "^first failure\nflush 1\nflush failed\n$");
}

// The handle is freed last because the releases before it take the texture layer's pointers from
// it; release_params follows release_img_buffers, which still needs p_Inp.
TEST(CoreDriver, FreeDepthLayerClearsLinks) {
  EncoderHandle *enc = nullptr;
  alloc_encoder(&enc);
  free_depth_layer(enc);
  EXPECT_EQ(enc->p_VidDepth, nullptr);
  EXPECT_EQ(enc->p_InpDepth, nullptr);
  release_img_buffers(enc->p_Vid, enc->p_Inp);
  release_params(enc->p_Inp);
  std::free(enc);
}

}  // namespace
