// Start banners, the final report of a layer and the statistics files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "banner.h"
#include "global.h"
#include "image_state.h"
#include "report.h"
#include "stats.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Runs the banner, header and report functions on a small hand-filled layer and compares the
// captured standard output and the written files with exact text. The CoreReport fixture supplies
// the configuration and a scratch working directory; a test adds its statistics, calls the
// function between the start and end of a capture, and then reads the files back. Some files are
// appended to, so the order of calls within a test decides how many records they hold. A file that
// does not exist reads as an empty string, just like an empty one.
std::string read_file(const char *name) {
  std::ifstream f(name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

// Runs each test in a fresh scratch directory (the statistics files go to the
// working directory).
class CoreReport : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/quill_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old directory is saved before chdir, because TearDown needs it to leave the scratch
    // directory again.
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    alloc_video_params(&p_Vid);
    alloc_params(&p_Inp);
    p_Vid->p_Inp = p_Inp;
    p_Inp->NumberOfViews = 1;
    p_Inp->OutputWidth = 176;
    p_Inp->OutputHeight = 144;
    p_Inp->output.frame_rate = 30.0;
    // The component sizes follow 4:2:0 sampling: 176 * 144 = 25344 luma samples and 88 * 72 = 6336
    // samples for each chroma component.
    p_Inp->output.size_cmp[0] = 176 * 144;
    p_Inp->output.size_cmp[1] = p_Inp->output.size_cmp[2] = 88 * 72;
    p_Inp->QPISlice = 28;
    p_Inp->QPPSlice = 30;
    p_Inp->QPBSlice = 32;
    p_Inp->FramesToBeEncoded = 2;
    p_Inp->NumberReferenceFrames = 1;
    std::snprintf(p_Inp->input_file[0].name, sizeof p_Inp->input_file[0].name, "%s", "foreman.yuv");
    std::snprintf(p_Inp->OutputFile, sizeof p_Inp->OutputFile, "%s", "out.264");
    p_Vid->width = 176;
    p_Vid->height = 144;
    p_Vid->yuv_format = 1;
  }
  void TearDown() override {
    // The release still takes p_Inp as an argument, so the configuration is deleted only
    // afterwards.
    release_img_buffers(p_Vid, p_Inp);
    delete p_Inp;
    // The process leaves the scratch directory before it is removed, so the next test does not
    // start in a directory that is gone.
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
  char old_cwd_[4096];
  VideoState *p_Vid = nullptr;
  InputConfig *p_Inp = nullptr;
};

TEST_F(CoreReport, SequenceTypeText) {
  const struct {
    // b is the number of B pictures handed to format_sequence_type; the other numbers go into
    // configuration keys. In the second case the reference B quantizer would be 50 + 5 = 55, and
    // the text shows it limited to 51.
    int b, hierarchy, bref, ip, idr, sp, qpb, bref_offset;
    const char *text;
  } cases[] = {
      {1, 0, 0, 0, 0, 0, 32, 0, " I-B-P-B-P (QP: I 28, P 30, B 32) \n"},
      {2, 0, 1, 0, 0, 0, 50, 5, " I-RB-RB-P-RB-RB-P (QP: I 28, P 30, RB 51) \n"},
      {2, 1, 0, 0, 0, 0, 32, 0, " Hierarchy (QP: I 28, P 30, B 32) \n"},
      {0, 0, 0, 1, 0, 0, 32, 0, " IIII (QP: I 28) \n"},
      {0, 0, 0, 0, 1, 0, 32, 0, " IIII (QP: I 28) \n"},
      {0, 0, 0, 0, 0, 4, 32, 0, " I-P-P-SP-P (QP: I 28, P 30, SP (0, 0)) \n"},
      {0, 0, 0, 0, 0, 0, 32, 0, " IPPP (QP: I 28, P 30) \n"},
  };
  // Each round sets all seven keys again, so no case inherits a value from the one before it.
  for (const auto &c : cases) {
    p_Inp->HierarchicalCoding = c.hierarchy;
    p_Inp->BReferencePictures = c.bref;
    p_Inp->IntraPeriod = c.ip;
    p_Inp->IDRPeriod = c.idr;
    p_Inp->SPPicturePeriodicity = c.sp;
    p_Inp->QPBSlice = c.qpb;
    p_Inp->BRefPicQPOffset = c.bref_offset;
    char text[160];
    format_sequence_type(text, sizeof text, p_Inp, c.b);
    EXPECT_STREQ(text, c.text);
  }
  // A long pattern keeps whole pieces within 79 characters.
  p_Inp->BReferencePictures = 1;
  p_Inp->HierarchicalCoding = 0;
  char text[160];
  // Forty B pictures would need 40 pieces of three characters. Only 26 fit after the "I", since 1
  // + 26 * 3 = 79, and the text must not end in a partial piece.
  format_sequence_type(text, sizeof text, p_Inp, 40);
  const std::string t(text);
  // The text starts with a space, so the search for the end of the pattern begins at index 1 and
  // finds the space in front of the quantizer part.
  const std::string pattern = t.substr(1, t.find(' ', 1) - 1);
  EXPECT_EQ(pattern.size(), 79u);  // "I" and 26 pieces of "-RB"
  EXPECT_EQ(pattern.substr(pattern.size() - 3), "-RB");
}

TEST_F(CoreReport, PlainBannerAtVerboseZero) {
  p_Inp->Verbose = 0;
  p_Inp->NumberOfViews = 2;
  std::snprintf(p_Inp->input_file[1].name, sizeof p_Inp->input_file[1].name, "%s", "second.yuv");
  std::snprintf(p_Inp->recon_view_name[1], sizeof p_Inp->recon_view_name[1], "%s", "recV1.0000.yuv");
  p_Vid->recon_view_files[1] = 7;  // view 0 has no open reconstruction file
  testing::internal::CaptureStdout();
  print_banner(p_Vid, p_Inp, p_Vid->p_Stats);
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole banner is compared, trailing spaces and tabs included. Views are printed counting
  // from 1, so index 1 shows as "Output YUV file  2", and view 0 gets no such line.
  EXPECT_EQ(out,
            "------------------------------- Kestrel  1.0 LOW Pro -------------------------------\n"
            " Input YUV file  1                  : foreman.yuv \n"
            " Input YUV file  2                  : second.yuv \n"
            " Output H.264 bitstream            : out.264 \n"
            " Output YUV file  2                : recV1.0000.yuv \n"
            " YUV Format                        : YUV 4:2:0 \n"
            " Force YUV400\t\t\t\t\t   : 0\n"
            " Frames to be encoded              : 2\n" +
                std::string(79, '-') + "\n\nEncoding. Please Wait.\n\n");
  // The number 7 was made up and belongs to no opened file, so it is taken back before TearDown
  // releases the layer.
  p_Vid->recon_view_files[1] = -1;
}

TEST_F(CoreReport, TextureAndDepthBannerOnlyFromTheDepthLayer) {
  testing::internal::CaptureStdout();
  print_3dv_banner(p_Vid, p_Inp, p_Vid->p_Stats);  // texture layer: nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CoreReport, ColumnHeaders) {
  const struct {
    // The dash count is the width of the rules above and below the column titles. It depends on
    // the verbosity and, as the first two cases show, on whether several views are coded.
    int verbose, several, ssim, dashes;
    const char *starts;
  } cases[] = {{1, 0, 1, 79, "Frame     Bit/pic    QP"}, {1, 1, 0, 84, "Frame     View  TId"},
               {2, 0, 1, 121, "Frame     Bit/pic WP QP QL   SnrY    SnrU    SnrV   SsimY"},
               {3, 1, 0, 109, "Frame      View Bit/pic NVB"}, {4, 1, 1, 143, "Frame     View Bit/pic   Filler"}};
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    print_column_header(stdout, c.verbose, c.several, c.ssim);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string dash(c.dashes, '-');
    EXPECT_EQ(out.substr(0, c.dashes + 1), dash + "\n") << c.verbose;
    // The titles have to start right after the first rule and its line break, which take up dashes
    // + 1 characters.
    EXPECT_EQ(out.find(c.starts), static_cast<size_t>(c.dashes + 1)) << c.verbose;
    EXPECT_EQ(out.substr(out.size() - c.dashes - 1), dash + "\n") << c.verbose;
  }
}

TEST_F(CoreReport, CsnrAndSequenceTail) {
  // A squared error of zero would make the ratio infinite; the function returns 0 for it.
  EXPECT_EQ(compute_csnr(65025.0f, 25344.0f, 0.0f), 0.0f);
  // A mean SSE of one per sample gives 10 log10(65025).
  EXPECT_NEAR(compute_csnr(65025.0f, 25344.0f, 25344.0f), 48.1308f, 1e-3);
  const std::string name = "/a/very/long/path/to/the/sequence/file_name_foreman.yuv";
  // The expected result is the last 30 characters of the name. A name shorter than the limit comes
  // back whole.
  EXPECT_STREQ(sequence_tail(name.c_str(), 30), name.c_str() + name.size() - 30);
  EXPECT_STREQ(sequence_tail("short.yuv", 30), "short.yuv");
}

TEST_F(CoreReport, FinalReportTotalsAndFiles) {
  CodingStats &s = *p_Vid->p_Stats;
  p_Inp->Verbose = 0;
  s.coded_pictures = 2;
  s.pictures_by_type[2] = 1;
  s.pictures_by_type[0] = 1;
  s.bits_by_type[2] = 6000;
  s.bits_by_type[0] = 1500;
  s.bits_by_type[3] = 500;  // SP bits count in the total only
  // The total is 6000 + 1500 + 500 + 100 = 8100 bits. The 8 stuffing bits set below are reported
  // on their own line and are not part of this sum.
  s.parameter_set_bits = 100;
  s.stuffing_bits[0] = 8;
  p_Vid->total_coding_time = 0;

  testing::internal::CaptureStdout();
  report_layer(p_Vid, p_Inp, &s);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("-------------------------------------- Texture Average data all frames  "), 0u);
  // With a coding time of zero the frame rate is printed as 0.00, so the report must not divide by
  // the time unguarded.
  EXPECT_NE(out.find(" Total encoding time for the seq.  : 0.000 sec ( 0.00 fps)\n\n"), std::string::npos);
  EXPECT_NE(out.find(" Total bits                        : 8100 (I 6000, P 1500, NVB 100) \n"), std::string::npos);
  // 8100 bits over 2 pictures at 30 Hz.
  EXPECT_NE(out.find(" Bit rate (kbit/s)  @ 30.00 Hz     : 121.50\n"), std::string::npos);
  EXPECT_NE(out.find(" Bits to avoid Startcode Emulation : 8 \n"), std::string::npos);
  EXPECT_EQ(out.find(" Y { PSNR"), std::string::npos);
  // report_layer also stores its results in the statistics: the total and the rate per slice type,
  // here 6000 * 30 / 2 = 90000 bits per second for type 2.
  EXPECT_EQ(s.total_bits, 8100);
  EXPECT_FLOAT_EQ(s.bit_rate_by_type[2], 6000.0f * 30.0f / 2.0f);

  // An empty StatsFile is written as "stats.dat" and stored into the key.
  EXPECT_STREQ(p_Inp->StatsFile, "stats.dat");
  const std::string stats = read_file("stats.dat");
  EXPECT_NE(stats.find(" No.of coded pictures         :    2\n"), std::string::npos);
  // No B pictures were counted, so the B reference list and the B mode table are left out, while
  // the P table is present.
  EXPECT_EQ(stats.find("List0 refs for B slices"), std::string::npos);
  EXPECT_NE(stats.find("   P Slice            |   Mode used"), std::string::npos);
  EXPECT_EQ(stats.find("   B Slice            |   Mode used"), std::string::npos);

  // "log.dat" gets its title block once; a second run appends its record only.
  testing::internal::CaptureStdout();
  report_layer(p_Vid, p_Inp, &s);
  testing::internal::GetCapturedStdout();
  const std::string log = read_file("log.dat");
  EXPECT_EQ(count_of(log, "Encoder statistics. This file is generated"), 1);
  EXPECT_EQ(count_of(log, "foreman.yuv|"), 2);
  const std::string data = read_file("data.txt");
  EXPECT_EQ(count_of(data, "\n"), 2);
  EXPECT_EQ(data.substr(0, 10), "  2 28 30 ");
}

TEST_F(CoreReport, NoPicturesWritesNoDataLine) {
  p_Inp->Verbose = 0;
  testing::internal::CaptureStdout();
  report_layer(p_Vid, p_Inp, p_Vid->p_Stats);
  testing::internal::GetCapturedStdout();
  // With no coded pictures data.txt gets no line, yet log.dat still receives its record.
  EXPECT_EQ(read_file("data.txt"), "");
  EXPECT_NE(read_file("log.dat"), "");
}

TEST_F(CoreReport, FrameStatisticsFile) {
  p_Inp->ReportFrameStats = 1;
  // This flag asks for the title block. The first write clears it, so the second call adds only a
  // record.
  p_Vid->frame_stats_first_record = 1;
  p_Vid->p_Stats->bits_by_type[2] = 4242;
  CodingStats picture;
  picture.mode_count[2][9] = 17;  // I4 column
  p_Vid->current_picture_stats = &picture;
  write_frame_stats(p_Vid, p_Inp);
  p_Vid->frame_index = 1;
  p_Vid->p_Stats->bit_counter_at_last_picture = 5000;
  write_frame_stats(p_Vid, p_Inp);
  // The pointer refers to a local object of this test, so it is cleared before the final report
  // and TearDown use the layer.
  p_Vid->current_picture_stats = nullptr;
  const std::string f = read_file("stat_frame.dat");
  EXPECT_EQ(count_of(f, "Encoder statistics."), 1);
  EXPECT_EQ(count_of(f, "|     ver     | Date  | Time  |    Sequence"), 1);
  // The first view component reports the I bits, later ones the bits since the last record.
  EXPECT_NE(f.find("      4242|"), std::string::npos);
  EXPECT_NE(f.find("      5000|"), std::string::npos);
  EXPECT_NE(f.find("|    17|"), std::string::npos);
  EXPECT_EQ(p_Vid->frame_stats_first_record, 0);

  // The final report closes the run's records and logs the layer's modes.
  p_Inp->Verbose = 0;
  p_Vid->p_Stats->mode_count[0][1] = 23;  // P0..P3: the 16x16 column P1
  testing::internal::CaptureStdout();
  report_layer(p_Vid, p_Inp, p_Vid->p_Stats);
  testing::internal::GetCapturedStdout();
  const std::string closed = read_file("stat_frame.dat");
  const std::string dash465 = " " + std::string(465, '-') + " \n";
  // Only the end of the file is compared, because the closing rule has to come after both records.
  EXPECT_EQ(closed.substr(closed.size() - dash465.size()), dash465);
  const std::string modes = read_file("log_mode.dat");
  EXPECT_EQ(count_of(modes, "Encoder statistics."), 1);
  EXPECT_NE(modes.find("|    Sequence                  | QP |  I4  |  I8  |"), std::string::npos);
  // Columns I4, I8, I16, IC0..IC3, PI4, PI8, PI16, P0, then P1.
  const size_t rec = modes.find("foreman.yuv|");
  ASSERT_NE(rec, std::string::npos);
  // The file name and its bar take 12 characters, the quantizer field 5, and each of the 12 mode
  // columns 7. Eleven columns are zero, and the last one holds the 23 set above.
  EXPECT_EQ(modes.substr(rec + 12, 5 + 12 * 7), "  0 |" + std::string("     0|") + "     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|    23|");
}

// The fatal exit with report may come before a layer was set up: the
// finishing closes and frees only what exists, writes the statistics files of
// both layers and ends with -1.
TEST_F(CoreReport, ExitWithReportBeforeSetUp) {
  // The statement runs in a child process, so its exit does not end the test run, and an exit code
  // of -1 arrives as 255. The files it leaves in the scratch directory are read by the parent
  // below.
  EXPECT_EXIT(
      {
        EncoderHandle *enc = nullptr;
        alloc_encoder(&enc);
        install_fatal_exit_hook(&enc->exit_hook);
        enc->p_Vid->is_depth = 0;
        enc->p_VidDepth->is_depth = 1;
        enc->p_Inp->NumberOfViews = enc->p_InpDepth->NumberOfViews = 1;
        error_exit_with_report();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_NE(read_file("log.dat").find("|  1.0/LOW Profile|"), std::string::npos);
  // The line break in the search text ties each match to the start of a record.
  EXPECT_EQ(count_of(read_file("log.dat"), "\n|  1.0/"), 2);  // one record per layer
}

}  // namespace
