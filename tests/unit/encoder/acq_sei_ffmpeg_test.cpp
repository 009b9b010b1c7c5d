// SEI messages that ffmpeg knows, written by the SEI framework into a small
// H.264 stream (hand-built SPS, PPS and one I_PCM picture around them), must be
// parsed by ffmpeg's trace_headers filter without error and with our values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "acq_sei_support.h"
#include "parset.h"
#include "sei.h"

using namespace quill;
using namespace quill::pack;

using acqtest::Bits;
using acqtest::captured;
using acqtest::Layer;

namespace {

// Ends an RBSP with its stop bit, then pads with zeros to a byte boundary. The stop bit is added
// even when b is already aligned, so 16 bits become three bytes ending in 0x80. Bits::bytes would
// add nothing in that case, hence its own alignment is turned off.
std::vector<uint8_t> with_trailing_bits(Bits b) {
  b.u(1, 1);
  while (b.s.size() % 8) b.u(1, 0);
  return b.bytes(false);
}

// Appends a start code, the header byte and the payload. With escape set, a 3 is inserted before
// any byte of 0 to 3 that follows two zeros, so 00 00 01 becomes 00 00 03 01 and cannot be taken
// for a start code.
void put_nal(std::vector<uint8_t> &out, uint8_t header, const std::vector<uint8_t> &rbsp, bool escape = true) {
  const uint8_t start[] = {0, 0, 0, 1};
  out.insert(out.end(), start, start + 4);
  out.push_back(header);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (escape && zeros == 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    // The current byte counts towards the next run, also right after an inserted 3.
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

// Baseline, one macroblock, picture order count type 2, VUI with a NAL HRD
// (24-bit delays and time offset) and pic_struct_present_flag.
std::vector<uint8_t> sps_rbsp() {
  Bits b;
  // The first ue(0) after the parameter set id makes frame_num 4 bits wide, which the slice header
  // must follow. Order count type 2 needs no order count fields there.
  b.u(8, 66).u(8, 0).u(8, 10).ue(0).ue(0).ue(2).ue(1).u(1, 0).ue(0).ue(0).u(1, 1).u(1, 1).u(1, 0);
  b.u(1, 1);                                        // vui_parameters_present_flag
  b.u(1, 0).u(1, 0).u(1, 0).u(1, 0);                // aspect, overscan, video signal, chroma loc
  b.u(1, 1).u(32, 1).u(32, 50).u(1, 1);             // timing
  b.u(1, 1);                                        // nal_hrd_parameters_present_flag
  b.ue(0).u(4, 0).u(4, 0).ue(999).ue(999).u(1, 0);  // one CPB
  // The first three lengths are coded minus 1, the time offset length directly. They must agree
  // with the HrdParameters given to the SEI writer below, or ffmpeg would read the delays at the
  // wrong bit positions.
  b.u(5, 23).u(5, 23).u(5, 23).u(5, 24);
  b.u(1, 0);                                        // vcl_hrd_parameters_present_flag
  b.u(1, 0);                                        // low_delay_hrd_flag
  b.u(1, 1);                                        // pic_struct_present_flag
  b.u(1, 0);                                        // bitstream_restriction_flag
  return with_trailing_bits(b);
}

std::vector<uint8_t> pps_rbsp() {
  Bits b;
  // The u(1, 1) near the end announces deblocking control, so the slice header has to carry that
  // field.
  b.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
  return with_trailing_bits(b);
}

std::vector<uint8_t> idr_pcm_rbsp() {
  Bits b;
  // The final ue(1) switches deblocking off, and with that value no filter offsets follow.
  b.ue(0).ue(7).ue(0).u(4, 0).ue(0).u(1, 0).u(1, 0).se(0).ue(1);
  b.ue(25);  // I_PCM
  while (b.s.size() % 8) b.u(1, 0);
  // 256 luma and 2 * 64 chroma samples, all mid-grey.
  for (int i = 0; i < 384; ++i) b.u(8, 0x80);
  return with_trailing_bits(b);
}

// A trace line "<bit position> <name> <bits> = <value>".
bool has_field(const std::string &log, const std::string &name, long value) {
  size_t at = 0;
  while ((at = log.find(name, at)) != std::string::npos) {
    const size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at += name.size();
    // A name may also occur inside a longer one. Searching for cpb_removal_delay hits
    // initial_cpb_removal_delay[0], where the next character is '[' and the match is skipped. The
    // position has already moved on, so the search still advances.
    if (line.size() <= name.size() || line[name.size()] != ' ') continue;
    const size_t eq = line.rfind(" = ");
    // Everything after the last " = " is compared, so 3 does not match 30.
    if (eq != std::string::npos && line.substr(eq + 3) == std::to_string(value)) return true;
  }
  return false;
}

// Only standard output is collected, so commands must redirect the error stream themselves. A pipe
// that fails to open gives an empty string, the same as a silent command.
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

TEST(AcqSeiFfmpeg, KnownMessagesParseWithTheirValues) {
  if (std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";

  // This describes to the SEI writer the same sequence that sps_rbsp() describes to ffmpeg, so the
  // two must change together.
  SeqParamSet sps{};
  sps.seq_parameter_set_id = 0;
  sps.frame_mbs_only_flag = 1;
  sps.vui_parameters_present_flag = 1;
  VuiParameters &vui = sps.vui_seq_parameters;
  vui.nal_hrd_parameters_present_flag = 1;
  vui.pic_struct_present_flag = 1;
  HrdParameters &h = vui.nal_hrd_parameters;
  h.cpb_cnt_minus1 = 0;
  h.initial_cpb_removal_delay_length_minus1 = 23;
  h.cpb_removal_delay_length_minus1 = 23;
  h.dpb_output_delay_length_minus1 = 23;
  h.time_offset_length = 24;

  Layer l;
  l.vid->active_sps = &sps;
  InitSEIMessages(l.vid.get(), l.inp.get());
  SeiState *s = l.sei.get();
  SeiUserDataUnregistered &ud = s->seiUser_data_unregistered;
  const char text[] = "0123456789abcdefquill test";  // 16-byte UUID, then the text
  ud.pending = 1;
  // Drops the terminating zero, leaving 16 + 10 = 26 bytes. UUID byte 15 is therefore 'f' and the
  // first text byte 'q'.
  ud.total_byte = static_cast<int>(sizeof(text) - 1);
  std::memcpy(ud.byte_data, text, ud.total_byte);
  s->seiRandomAccess.pending = 1;
  s->seiRandomAccess.recovery_frame_cnt = 3;
  s->seiRandomAccess.exact_match_flag = 1;
  s->seiBufferingPeriod.pending = 1;
  s->seiBufferingPeriod.nal_initial_cpb_removal_delay[0] = 90000;
  s->seiBufferingPeriod.nal_initial_cpb_removal_delay_offset[0] = 7;
  SeiPicTiming &pt = s->seiPicTiming;
  pt.pending = 1;
  pt.cpb_removal_delay = 2;
  pt.dpb_output_delay = 4;
  // Structure 0 has one clock timestamp, so only flag 0 is set.
  pt.pic_struct = 0;
  pt.clock_timestamp_flag[0] = 1;
  pt.nuit_field_based_flag = 1;
  // A full timestamp carries seconds, minutes and hours without a presence flag for each.
  pt.full_timestamp_flag = 1;
  pt.n_frames = 5;
  pt.seconds_value = 10;
  pt.minutes_value = 20;
  pt.hours_value = 3;
  pt.time_offset = 0;
  l.vid->type = 2;

  captured().clear();
  ASSERT_GT(write_picture_sei_messages(l.vid.get(), l.inp.get(), 0, 0), 0);
  // All four pending messages must share one unit.
  ASSERT_EQ(captured().size(), 1u);

  std::vector<uint8_t> stream;
  // Parameter sets come first because the SEI and the slice can only be parsed with them.
  put_nal(stream, 0x67, sps_rbsp());
  put_nal(stream, 0x68, pps_rbsp());
  put_nal(stream, 0x06, captured()[0].payload, false);  // already escaped by the packer
  put_nal(stream, 0x65, idr_pcm_rbsp());
  const std::string path = testing::TempDir() + "acq_sei.264";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), stream.size());

  const std::string args = " -f h264 -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1";
  // At this log level any output is an error, while the second run prints the traced fields.
  const std::string errors = run("ffmpeg -hide_banner -nostdin -loglevel error" + args);
  EXPECT_EQ(errors, "");
  const std::string log = run("ffmpeg -hide_banner -nostdin -loglevel info" + args);
  const struct {
    const char *name;
    long value;
  } expected[] = {
      {"initial_cpb_removal_delay[0]", 90000},
      {"initial_cpb_removal_delay_offset[0]", 7},
      {"cpb_removal_delay", 2},
      {"dpb_output_delay", 4},
      {"n_frames", 5},
      {"seconds_value", 10},
      {"minutes_value", 20},
      {"hours_value", 3},
      {"recovery_frame_cnt", 3},
      {"exact_match_flag", 1},
      {"uuid_iso_iec_11578[15]", 'f'},
      {"user_data_payload_byte[0]", 'q'},
  };
  for (const auto &e : expected) EXPECT_TRUE(has_field(log, e.name, e.value)) << e.name << "\n" << log;
  EXPECT_NE(log.find("Picture Timing"), std::string::npos);
  FreeSEIMessages(l.vid.get(), l.inp.get());
}

}  // namespace
