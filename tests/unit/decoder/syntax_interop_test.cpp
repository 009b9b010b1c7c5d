// The decoder's header parsers against ffmpeg's trace_headers on streams that
// x264 makes over a spread of settings: every element both list must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "header_dump.h"

using namespace quill;
using namespace quill::play;

namespace {

// Both listings are reduced to this name and value pair, so compare need not know either tool's
// layout. The value is a long long so that full 32-bit unsigned fields fit beside negative ones.
struct Element {
  std::string name;
  long long value;
};
using Unit = std::vector<Element>;

// Asks the shell whether it can find the tool; exit status 0 means yes. The tests use the answer
// to skip instead of failing on a machine without the tool.
bool have(const char *tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The directory name is fixed and mkdir -p accepts an existing one, so both tests write into the
// same place and later runs overwrite earlier files.
std::string work_dir() {
  std::string dir = testing::TempDir() + "quill_syntax_interop";
  std::system(("mkdir -p " + dir).c_str());
  return dir;
}

// Returns what the command wrote to standard output; a caller that also needs standard error adds
// 2>&1 itself. The exit status is dropped, and a failed popen gives an empty string.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// ffmpeg's listing: units begin with forbidden_zero_bit; the stream's own units
// follow the first "Packet:" line (the extradata copy before it is skipped). A
// stream of parameter sets alone has no packets: then the extradata is the stream.
std::vector<Unit> ffmpeg_units(const std::string &trace, bool extradata = false) {
  std::vector<Unit> units;
  std::istringstream in(trace);
  std::string line;
  bool started = extradata;
  const std::string tag = "[trace_headers @ ";
  while (std::getline(in, line)) {
    // The last tag on the line counts, so anything printed before it on the same line, even
    // another tagged text, is dropped.
    size_t at = line.rfind(tag);
    if (at == std::string::npos) continue;
    size_t close = line.find("] ", at);
    if (close == std::string::npos) continue;
    std::string text = line.substr(close + 2);
    if (text.rfind("Packet:", 0) == 0) {
      // With extradata set, listing starts at once and ends at the first packet; without it,
      // listing starts there.
      if (extradata) break;
      started = true;
    }
    if (!started) continue;
    std::istringstream f(text);
    // An element line splits into position, name, bits, "=" and value: "3 nal_unit_type 00111 = 7"
    // gives five tokens, with the name at index 1 and the value last. Headings such as a parameter
    // set's title fail the test for "=" and are skipped.
    std::vector<std::string> tok{std::istream_iterator<std::string>(f), std::istream_iterator<std::string>()};
    if (tok.size() < 5 || tok[tok.size() - 2] != "=") continue;
    Element e{tok[1], std::strtoll(tok.back().c_str(), nullptr, 10)};
    if (e.name == "forbidden_zero_bit") units.emplace_back();
    if (!units.empty()) units.back().push_back(e);
  }
  return units;
}

std::vector<Unit> our_units(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<byte> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char *text = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&text, &len);
  dump_stream_headers(data.data(), data.size(), mem);
  // open_memstream sets text and len when the stream is flushed or closed, so the close must come
  // before they are read. The buffer then belongs to this function, which copies it into a string
  // and frees it.
  std::fclose(mem);
  std::vector<Unit> units;
  std::istringstream ss(std::string(text, len));
  std::free(text);
  std::string name, eq;
  long long v;
  while (ss >> name >> eq >> v) {
    // Our units open at nal_unit_type while ffmpeg's open at forbidden_zero_bit; compare steps
    // over the extra leading elements.
    if (name == "nal_unit_type") units.emplace_back();
    if (!units.empty()) units.back().push_back({name, v});
  }
  return units;
}

// Every element we list must appear in ffmpeg's unit, in order, with our value.
void compare(const std::vector<Unit> &ours, const std::vector<Unit> &theirs, const std::string &what,
             int at_least = 100) {
  // The units are paired by index, so the counts must match before the loop. A failed ASSERT
  // leaves only this function, and the caller goes on with its next setting.
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  int compared = 0;
  for (size_t u = 0; u < ours.size(); ++u) {
    // The position in ffmpeg's unit only moves forward. Elements we do not list are stepped over,
    // a repeated name matches its next occurrence, and a name that is absent or out of order runs
    // the position to the end, which fails the assertion.
    size_t pos = 0;
    for (const Element &e : ours[u]) {
      while (pos < theirs[u].size() && theirs[u][pos].name != e.name) ++pos;
      ASSERT_LT(pos, theirs[u].size()) << what << ": unit " << u << " has no " << e.name;
      long long expect = theirs[u][pos].value;
      // Slice types 5 to 9 mean the same as 0 to 4, with the promise that the whole picture uses
      // that type. ffmpeg prints the coded number, so its 7 is compared as 2.
      if (e.name == "slice_type") expect %= 5;
      EXPECT_EQ(e.value, expect) << what << ": unit " << u << " " << e.name;
      ++pos;
      ++compared;
    }
  }
  // Without a minimum, two empty listings would agree and the test would pass having compared
  // nothing.
  EXPECT_GT(compared, at_least) << what;
}

TEST(SyntaxInterop, X264StreamsAgreeWithFfmpeg) {
  if (!have("x264") || !have("ffmpeg")) GTEST_SKIP() << "x264 or ffmpeg missing";
  const std::string dir = work_dir();
  const std::string yuv = dir + "/in.yuv";
  // Raw video carries no size, so the 176x144 here must match the --input-res given to x264 below.
  run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 8 -pix_fmt yuv420p "
      "-f rawvideo -y " + yuv);
  struct Setting {
    const char *name;
    const char *options;
  } settings[] = {
      {"baseline_cavlc", "--profile baseline --ref 2"},
      {"main_cabac_b_pyramid", "--profile main --bframes 3 --b-pyramid normal"},
      {"high_weighted_refs", "--profile high --ref 4 --weightp 2 --bframes 2"},
      {"slices", "--slices 3 --bframes 1"},
      {"interlaced_mbaff", "--tff --bframes 2"},
      {"scaling_matrices", "--profile high --cqm jvt --8x8dct"},
      {"hrd_vui", "--nal-hrd vbr --vbv-maxrate 500 --vbv-bufsize 500 --bitrate 400 --overscan show "
                  "--videoformat pal --colorprim bt709 --chromaloc 1 --crop-rect 0,0,0,8"},
  };
  for (const Setting &s : settings) {
    const std::string out = dir + "/" + s.name + ".264";
    run(std::string("x264 --quiet --input-res 176x144 --fps 25 ") + s.options + " -o " + out + " " + yuv +
        " 2>&1");
    // The trace is written to standard error, hence 2>&1. Copying the stream instead of decoding
    // it leaves the headers as x264 wrote them.
    std::string trace = run("ffmpeg -hide_banner -i " + out + " -c copy -bsf:v trace_headers -f null - 2>&1");
    compare(our_units(out), ffmpeg_units(trace), s.name);
  }
}

// The encoder of this build, beside the tests directory.
std::string encoder_path() {
  char self[4096];
  // readlink does not terminate the string, so one byte is held back for the zero. On failure the
  // empty path makes the access check fail and the test is skipped.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  const std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/../quillpack";
}

TEST(SyntaxInterop, EncoderStreamsAgreeWithFfmpeg) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const std::string enc = encoder_path();
  if (access(enc.c_str(), X_OK) != 0) GTEST_SKIP() << "quillpack not built";
  const std::string dir = work_dir();
  // Two black-box 4:2:0 frames of zero bytes: 176 * 144 * 3 / 2 = 38016 bytes each, 76032 in all,
  // matching FramesToBeEncoded=2.
  run("head -c " + std::to_string(176 * 144 * 3 / 2 * 2) + " /dev/zero > " + dir + "/src.yuv");
  struct Setting {
    const char *name;
    const char *options;
  } settings[] = {
      {"baseline", "-p ProfileIDC=66 -p SymbolMode=0 -p NumberReferenceFrames=2"},
      {"main_cabac_poc1", "-p ProfileIDC=77 -p SymbolMode=1 -p PicOrderCntType=1 -p NumberBFrames=1 -p NumberReferenceFrames=2"},
      {"high_vui_hrd_crop", "-p ProfileIDC=100 -p OutputHeight=136 -p EnableVUISupport=1 "
                            "-p VUI_nal_hrd_parameters_present_flag=1 -p VUI_vcl_hrd_parameters_present_flag=1 "
                            "-p VUI_timing_info_present_flag=1 -p Transform8x8Mode=1"},
  };
  for (const Setting &s : settings) {
    const std::string out = dir + "/" + s.name + ".264";
    // The source and reconstruction names are relative, so the command first changes into the work
    // directory; the encoder and output paths must stay valid after that.
    const std::string cmd = "cd " + dir + " && " + enc + " -d " QUILL_SOURCE_DIR "/cfg/encoder_texture.cfg" +
                            " -p InputFile=src.yuv -p FramesToBeEncoded=2 -p NumberOfViews=1 -p 3DVCoding=0" +
                            " -p OutputFile=" + out + " -p ReconFile1=rec.yuv " + s.options + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string trace = run("ffmpeg -hide_banner -i " + out + " -c copy -bsf:v trace_headers -f null - 2>&1");
    const std::vector<Unit> ours = our_units(out), theirs = ffmpeg_units(trace);
    ASSERT_GE(ours.size(), 4u) << s.name;  // parameter sets and the slices of two pictures
    // These streams hold just two pictures, so fewer elements are demanded than the default of
    // 100.
    compare(ours, theirs, s.name, 40);
  }
}

}  // namespace
