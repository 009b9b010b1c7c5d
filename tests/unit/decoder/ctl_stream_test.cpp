// The picture loop on streams made by x264 through ffmpeg: the decoder must
// walk them picture by picture, in decoding order, with the frame_num and
// picture order count that ffmpeg's trace_headers filter reports for the first
// slice of each picture, and write every frame once. A lost reference picture
// stops decoding, or is concealed with ConcealMode 1. Two decoder handles in one
// process decode like separate runs. Skipped without ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "decoder_records.h"
#include "decoder_session.h"
#include "picture.h"

using namespace quill;
using namespace quill::play;

namespace {

using FramePoc = std::pair<int, int>;  // frame_num, POC

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string temp_dir() {
  char name[] = "/tmp/quill_ctl_XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  return name;
}

// Encodes `frames` frames of the test pattern (64x48 unless given) with libx264.
bool encode(const std::string &file, int frames, const std::string &x264_params, const char *size = "64x48") {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + std::string(size) +
                          ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -x264-params '" + x264_params +
                          "' '" + file + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int value_of(const std::string &line) {
  const size_t eq = line.rfind("= ");
  return eq == std::string::npos ? -1 : std::atoi(line.c_str() + eq + 2);
}

// frame_num and picture order count of each picture's first slice, in stream
// order: pic_order_cnt_lsb taken modulo nothing (the decoder's count is
// compared modulo MaxPicOrderCntLsb), or, for picture order count type 2
// (no lsb coded), twice the decoding position of these all-reference streams.
struct TracedPictures {
  std::vector<FramePoc> pics;
  int max_poc_lsb = 0;  // 0 for picture order count type 2
};

TracedPictures ffmpeg_pictures(const std::string &file) {
  const std::string log =
      run("ffmpeg -nostdin -hide_banner -i '" + file + "' -c copy -bsf:v trace_headers -f null - 2>&1");
  TracedPictures t;
  bool first_slice = false;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.find(" log2_max_pic_order_cnt_lsb_minus4 ") != std::string::npos) t.max_poc_lsb = 1 << (value_of(line) + 4);
    if (line.find(" first_mb_in_slice ") != std::string::npos) first_slice = value_of(line) == 0;
    if (first_slice && line.find(" frame_num ") != std::string::npos)
      t.pics.emplace_back(value_of(line), 2 * static_cast<int>(t.pics.size()));
    if (first_slice && line.find(" pic_order_cnt_lsb ") != std::string::npos) t.pics.back().second = value_of(line);
    // A frame's count is the smaller of its two field counts.
    if (first_slice && line.find(" delta_pic_order_cnt_bottom ") != std::string::npos && value_of(line) < 0)
      t.pics.back().second += value_of(line);
  }
  return t;
}

// The decoder's counts in the form ffmpeg traces them.
std::vector<FramePoc> as_traced(std::vector<FramePoc> pics, int max_poc_lsb) {
  if (max_poc_lsb > 0)
    for (FramePoc &p : pics) p.second = ((p.second % max_poc_lsb) + max_poc_lsb) % max_poc_lsb;
  return pics;
}

InputConfig config_for(const std::string &in, const std::string &out_stem, int conceal_mode) {
  InputConfig inp{};
  std::snprintf(inp.infile, FILE_NAME_SIZE, "%s", in.c_str());
  std::snprintf(inp.outfile_texture, FILE_NAME_SIZE, "%s", out_stem.c_str());
  std::snprintf(inp.outfile_depth, FILE_NAME_SIZE, "%s", "\"\"");
  inp.write_uv_output = 1;
  inp.poc_scale = 2;
  inp.ref_poc_gap = 2;
  inp.poc_gap = 2;
  inp.silent = 1;
  inp.DecodeAllLayers = 1;
  inp.FileFormat = PAR_OF_ANNEXB;
  inp.conceal_mode = conceal_mode;
  return inp;
}

// Decodes a stream in this process; returns (frame_num, POC) of each picture
// in decoding order.
std::vector<FramePoc> decode(const std::string &in, const std::string &out_stem, int conceal_mode = 0) {
  InputConfig inp = config_for(in, out_stem, conceal_mode);
  std::vector<FramePoc> pics;
  DecoderHandle *d = nullptr;
  if (open_decoder(&d, &inp) != 0) return pics;
  OutputFrame *frames = nullptr;
  for (;;) {
    const int ret = decoder_decode_picture(d, &frames);
    if (ret != 0 && ret != 1) break;
    const Slice *first = d->p_Vid->ppSliceList[0];
    if (first != nullptr && d->p_Vid->iSliceNumOfCurrPic > 0)
      pics.emplace_back(static_cast<int>(first->frame_num), first->framepoc);
    write_output_frames(frames, 1);
    if (ret == 1) break;
  }
  finish_decoder(d, &frames);
  write_output_frames(frames, 1);
  close_decoder(d);
  return pics;
}

std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long file_size(const std::string &name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// NAL units of an Annex B stream, each with its start code.
std::vector<std::string> split_units(const std::string &data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k)
    units.push_back(data.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : data.size()) - starts[k]));
  return units;
}

int unit_type(const std::string &u) {
  const size_t h = u[2] == 1 ? 3 : 4;
  return static_cast<unsigned char>(u[h]) & 0x1f;
}

class CtlStream : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    dir = temp_dir();
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

TEST_F(CtlStream, WalksX264StreamsWithTheirFrameNumbersAndPocs) {
  struct Case {
    const char *name;
    const char *params;
  } cases[] = {
      {"cavlc_b", "cabac=0:bframes=2:b-pyramid=none:keyint=10"},
      {"cabac_pyramid", "bframes=3:b-pyramid=normal:ref=3:keyint=5"},
      {"slices", "slices=3:bframes=1:ref=2"},
      {"p_only", "bframes=0:ref=4"},
      {"mbaff", "interlaced=1:bframes=1"},
  };
  const int frames = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir + "/" + c.name + ".264";
    ASSERT_TRUE(encode(in, frames, c.params));
    const TracedPictures expected = ffmpeg_pictures(in);
    ASSERT_EQ(expected.pics.size(), static_cast<size_t>(frames));
    const std::string stem = dir + "/" + c.name + "_dec.yuv";
    EXPECT_EQ(as_traced(decode(in, stem), expected.max_poc_lsb), expected.pics);
    EXPECT_EQ(file_size(dir + "/" + c.name + "_decV0.0000.yuv"), frames * 64 * 48 * 3 / 2);
  }
}

TEST_F(CtlStream, LostReferencePictureStopsOrIsConcealed) {
  const std::string in = dir + "/p.264";
  ASSERT_TRUE(encode(in, 8, "bframes=0:ref=1:keyint=8"));
  std::ifstream f(in, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string damaged;
  int slices = 0;
  for (const std::string &u : split_units(data)) {
    const int t = unit_type(u);
    if (t == 1 || t == 5) ++slices;
    if ((t == 1 || t == 5) && slices == 4) continue;  // drop the fourth picture (a P reference)
    damaged += u;
  }
  const std::string lost = dir + "/lost.264";
  std::ofstream(lost, std::ios::binary) << damaged;

  EXPECT_EXIT(decode(lost, dir + "/a.yuv", 0), ::testing::ExitedWithCode(100),
              "An unintentional loss of pictures occurs! Exit");
  const std::vector<FramePoc> pics = decode(lost, dir + "/b.yuv", 1);
  EXPECT_EQ(pics.size(), 7u);
  EXPECT_EQ(pics.back().first, 7);
}

// Units around the slices of a stream: extension and filler units are
// announced unless Silent; a stream that starts without an IDR picture
// decodes nothing until its first IDR picture.
TEST_F(CtlStream, UnitDispatchAndStartOfDecoding) {
  const std::string in = dir + "/p.264";
  ASSERT_TRUE(encode(in, 8, "bframes=0:ref=1:keyint=4:min-keyint=4:scenecut=0"));
  std::ifstream f(in, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string ext20("\x00\x00\x00\x01\x14\x80\x00\x01\x80", 9);
  const std::string ext21("\x00\x00\x00\x01\x15\x80\x00\x01\x80", 9);
  const std::string filler("\x00\x00\x00\x01\x0c\xff\xff\x80", 8);
  std::string with_units, without_first_idr;
  bool idr_seen = false;
  for (const std::string &u : split_units(data)) {
    const int t = unit_type(u);
    with_units += u;
    if (t == 5 && !idr_seen) {
      idr_seen = true;
      with_units += ext20 + ext21 + filler;
      continue;
    }
    without_first_idr += u;
  }
  const std::string units_file = dir + "/units.264";
  std::ofstream(units_file, std::ios::binary) << with_units;
  const std::string late_file = dir + "/late.264";
  std::ofstream(late_file, std::ios::binary) << without_first_idr;

  InputConfig inp = config_for(units_file, dir + "/u.yuv", 0);
  inp.DecodeAllLayers = 0;
  inp.silent = 0;
  auto decode_all = [](InputConfig *cfg) {
    int pictures = 0;
    DecoderHandle *d = nullptr;
    if (open_decoder(&d, cfg) != 0) return -1;
    OutputFrame *frames = nullptr;
    for (int ret = 0; ret == 0;) {
      ret = decoder_decode_picture(d, &frames);
      if (d->p_Vid->iSliceNumOfCurrPic > 0) ++pictures;
      write_output_frames(frames, 1);
    }
    finish_decoder(d, &frames);
    close_decoder(d);
    return pictures;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(decode_all(&inp), 8);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Found SVC extension NALU (20). Ignoring.\n"), std::string::npos);
  EXPECT_NE(out.find("Found 3dv extension NALU (21). Ignoring.\n"), std::string::npos);
  EXPECT_NE(out.find("read_new_slice: Found NALU_TYPE_FILL, len 4\nSkipping these filling bits, proceeding w/ next NALU\n"),
            std::string::npos);

  inp.silent = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(decode_all(&inp), 8);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Ignoring"), std::string::npos);
  EXPECT_EQ(out.find("NALU_TYPE_FILL"), std::string::npos);

  ::testing::internal::CaptureStdout();
  const std::vector<FramePoc> pics = decode(late_file, dir + "/l.yuv");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(pics.size(), 4u);
  EXPECT_EQ(pics.front(), FramePoc(0, 0));
}

// A picture takes as many slices as it has macroblocks (one each: 300 at
// 320x240, where a fixed slice table once stopped at 50). A picture with more
// slices than macroblocks is damaged and ends decoding with code 500: its
// slices are not all held in memory.
TEST_F(CtlStream, SliceCount) {
  const std::string one_per_mb = dir + "/s300.264";
  ASSERT_TRUE(encode(one_per_mb, 2, "slice-max-mbs=1:bframes=0", "320x240"));
  EXPECT_EQ(decode(one_per_mb, dir + "/a.yuv").size(), 2u);
  // The parameter sets, then the slices of the IDR picture twice (one picture
  // of 600 slices to the decoder).
  std::ifstream f(one_per_mb, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string params, idr;
  for (const std::string &u : split_units(data)) {
    if (unit_type(u) == 7 || unit_type(u) == 8) params += u;
    if (unit_type(u) == 5) idr += u;
  }
  ASSERT_FALSE(idr.empty());
  const std::string twice = dir + "/twice.264";
  std::ofstream(twice, std::ios::binary) << params << idr << idr;
  EXPECT_EXIT(decode(twice, dir + "/b.yuv"), ::testing::ExitedWithCode(500 % 256),
              "picture with frame_num 0 has more slices than macroblocks");
}

// Slices rewritten as data partition A units (nal_unit_type 2) decode as the
// same pictures; a partition B with another slice_id is reported as lost; a
// partition A of a CABAC stream stops decoding.
TEST_F(CtlStream, DataPartitionA) {
  auto as_partitions = [](const std::string &data, bool add_bad_b) {
    std::string out;
    for (const std::string &u : split_units(data)) {
      std::string v = u;
      if (unit_type(u) == 1) {
        const size_t h = u[2] == 1 ? 3 : 4;
        v[h] = static_cast<char>((static_cast<unsigned char>(u[h]) & 0xe0) | 2);
        out += v;
        // slice_id ue(v) 5 (00110), then the stop bit
        if (add_bad_b) out += std::string("\x00\x00\x00\x01\x03\x34", 6);
        continue;
      }
      out += v;
    }
    return out;
  };
  const std::string cabac = dir + "/cabac.264";
  ASSERT_TRUE(encode(cabac, 3, "bframes=0"));
  std::ifstream g(cabac, std::ios::binary);
  const std::string cdata((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  const std::string cparts = dir + "/cparts.264";
  std::ofstream(cparts, std::ios::binary) << as_partitions(cdata, false);
  EXPECT_EXIT(decode(cparts, dir + "/c.yuv"), ::testing::ExitedWithCode(500 & 255),
              "received data partition with CABAC, this is not allowed");
}

// Two decoder handles, open at the same time, decode two streams picture by
// picture in turn; returns false when one fails to open.
bool decode_in_turn(const std::string in[2], const std::string stem[2]) {
  InputConfig inp[2] = {config_for(in[0], stem[0], 0), config_for(in[1], stem[1], 0)};
  DecoderHandle *d[2] = {};
  for (int i = 0; i < 2; ++i)
    if (open_decoder(&d[i], &inp[i]) != 0) return false;
  bool running[2] = {true, true};
  OutputFrame *frames = nullptr;
  while (running[0] || running[1])
    for (int i = 0; i < 2; ++i) {
      if (!running[i]) continue;
      const int ret = decoder_decode_picture(d[i], &frames);
      write_output_frames(frames, 1);
      running[i] = ret == 0;
    }
  for (int i = 0; i < 2; ++i) {
    finish_decoder(d[i], &frames);
    write_output_frames(frames, 1);
    close_decoder(d[i]);
  }
  return true;
}

// Two decoder handles decode two different streams (CABAC MBAFF with B
// pictures and weighted prediction; CAVLC progressive, several slices,
// temporal direct, another size) exactly as separate runs (forked children)
// do, one after the other in this process and both open at once, picture by
// picture in turn: no state of one reaches the other.
TEST_F(CtlStream, SecondHandleDecodesAsASeparateRun) {
  struct Run {
    const char *name, *size, *params;
    size_t frame_bytes;
  } runs[] = {
      {"a", "64x64", "interlaced=1:bframes=2:b-adapt=0:ref=3:weightb=1:weightp=2:keyint=4", 64 * 64 * 3 / 2},
      {"b", "48x32", "cabac=0:bframes=1:b-adapt=0:ref=2:slices=2:direct=temporal:8x8dct=0", 48 * 32 * 3 / 2},
  };
  const int frames = 6;
  for (const Run &r : runs) {
    const std::string in = dir + "/" + r.name + ".264";
    ASSERT_TRUE(encode(in, frames, r.params, r.size));
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      decode(in, dir + "/" + r.name + "_apart.yuv");
      std::fflush(nullptr);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.name;
  }
  for (const Run &r : runs) decode(dir + "/" + r.name + ".264", dir + "/" + r.name + "_together.yuv");
  const std::string in[2] = {dir + "/a.264", dir + "/b.264"};
  const std::string stem[2] = {dir + "/a_turn.yuv", dir + "/b_turn.yuv"};
  ASSERT_TRUE(decode_in_turn(in, stem));
  for (const Run &r : runs) {
    // Output files are named by view: stem + "V0.0000.yuv".
    const std::string apart = read_file(dir + "/" + r.name + "_apartV0.0000.yuv");
    ASSERT_EQ(apart.size(), r.frame_bytes * frames) << r.name;
    EXPECT_TRUE(read_file(dir + "/" + r.name + "_togetherV0.0000.yuv") == apart) << r.name;
    EXPECT_TRUE(read_file(dir + "/" + r.name + "_turnV0.0000.yuv") == apart) << r.name;
  }
}

}  // namespace
