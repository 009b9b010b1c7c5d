// The NAL unit reader against an independent parser: on streams made by x264
// (CAVLC and CABAC, several slices, B pictures) it must find exactly the units
// that ffmpeg's trace_headers filter reports, in the same order. Skipped when
// ffmpeg or x264 is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell_stream_fixture.h"

using namespace quill;
using namespace quill::play;

namespace {

bool have(const char *tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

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

// NAL unit types in stream order as ffmpeg traces them; the units that the
// demuxer traces from its extradata, before the first packet, are left out.
std::vector<int> ffmpeg_unit_types(const std::string &file) {
  const std::string log =
      run("ffmpeg -nostdin -nostats -hide_banner -i '" + file + "' -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<int> types;
  bool in_packets = false;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("Packet:") != std::string::npos) in_packets = true;
    const size_t k = line.find("nal_unit_type");
    const size_t eq = line.rfind("= ");
    if (in_packets && k != std::string::npos && eq != std::string::npos && eq > k)
      types.push_back(std::atoi(line.c_str() + eq + 2));
  }
  return types;
}

std::vector<int> reader_unit_types(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StreamReader r(data, PAR_OF_ANNEXB);
  std::vector<int> types;
  testing::internal::CaptureStdout();  // zero_byte notices
  while (r.read() > 0) {
    check_zero_byte_vcl(r.p_Vid, &r.nalu());
    types.push_back(r.nalu().nal_unit_type);
  }
  testing::internal::GetCapturedStdout();
  return types;
}

class ShellInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (!have("ffmpeg") || !have("x264")) GTEST_SKIP() << "ffmpeg or x264 not installed";
    char tmpl[] = "/tmp/quill_interop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string src = dir_ + "/src.yuv";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 "
                           "-pix_fmt yuv420p -f rawvideo -y '" + src + "'").c_str()),
              0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

TEST_F(ShellInterop, ReaderFindsTheUnitsFfmpegReports) {
  struct Case {
    const char *name;
    const char *options;
  };
  const Case cases[] = {
      {"cavlc", "--no-cabac --slices 3 --bframes 2 --b-pyramid none"},
      {"cabac", "--slices 4 --bframes 3 --b-pyramid normal --keyint 5"},
      {"high profile, AUD and HRD SEI", "--profile high --aud --slices 2 --bframes 1 --nal-hrd cbr --bitrate 300 "
                                         "--vbv-maxrate 300 --vbv-bufsize 300 --filler"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/out.264";
    const std::string cmd = std::string("x264 --quiet --input-res 176x144 --frames 12 ") + c.options + " -o '" +
                            out + "' '" + dir_ + "/src.yuv' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<int> expected = ffmpeg_unit_types(out);
    ASSERT_GT(expected.size(), 12u);
    EXPECT_EQ(reader_unit_types(out), expected);
  }
}

// The encoder of this build, beside the tests directory.
std::string encoder_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../quillpack";
}

TEST_F(ShellInterop, ReaderFindsTheUnitsFfmpegReportsInTheEncodersOutput) {
  const std::string enc = encoder_path();
  if (access(enc.c_str(), X_OK) != 0) GTEST_SKIP() << "quillpack not built";
  const std::string out = dir_ + "/enc.264";
  const std::string cmd = "cd '" + dir_ + "' && '" + enc + "' -d '" QUILL_SOURCE_DIR "/cfg/encoder_texture.cfg' " +
                          "-p InputFile=src.yuv -p SourceWidth=176 -p SourceHeight=144 -p FramesToBeEncoded=4 " +
                          "-p OutputFile=enc.264 -p ReconFile1=rec.yuv -p NumberOfViews=1 -p 3DVCoding=0 " +
                          "-p ProfileIDC=100 -p SendAUD=1 -p ResendPPS=1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<int> expected = ffmpeg_unit_types(out);
  // ffmpeg reports units packet by packet, and a stream of parameter sets alone has no packets.
  if (expected.empty()) GTEST_SKIP() << "the encoder's stream holds no coded pictures yet";
  EXPECT_EQ(reader_unit_types(out), expected);
}

}  // namespace
