// Interoperability of the parameter-set and slice-header writers with ffmpeg as
// an independent peer: the encoder's own writers produce an Annex B stream,
// ffmpeg's trace_headers filter reports every field it parsed, and the fields
// are compared with what the configuration asked for. Small slices (I_PCM
// macroblocks, skipped P and B macroblocks) are decoded by ffmpeg and their
// samples compared with what the slices carry. Skipped when ffmpeg is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "encoder.h"
#include "sequence.h"
#include "bits_layer_fixture.h"
#include "bitstream.h"
#include "nal_output.h"
#include "parset.h"
#include "parset_write.h"
#include "quant.h"
#include "slice.h"
#include "slice_header.h"

using namespace quill;
using namespace quill::pack;


namespace {

// The shell returns 0 only when the program was found and ran successfully, so a missing binary
// and a broken one both skip the tests.
bool have_ffmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// The command's error output is merged into the result because ffmpeg logs there, header traces
// included. The status is the raw wait status of pclose, which is 0 just for a normal exit with
// code 0, or -1 when the pipe could not be opened.
std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char line[1024];
  while (std::fgets(line, sizeof(line), p) != nullptr) out += line;
  *status = pclose(p);
  return out;
}

// One unit of ffmpeg's header trace: its title and its fields in order.
struct TraceUnit {
  std::string title;
  // A vector keeps the order and the repetitions of names. Both matter for syntax that occurs
  // twice in a unit, such as the two HRD records.
  std::vector<std::pair<std::string, long long>> fields;
  bool has(const std::string &name) const {
    for (const auto &f : fields)
      if (f.first == name) return true;
    return false;
  }
  // This returns the first field of the name. A missing one records a failure and yields a value
  // that the expectations do not use, so the test goes on and reports the other fields as well.
  long long operator[](const std::string &name) const {
    for (const auto &f : fields)
      if (f.first == name) return f.second;
    ADD_FAILURE() << "ffmpeg reported no field " << name << " in " << title;
    return -999999;
  }
};

// Runs trace_headers over an Annex B file; every unit ffmpeg parsed, in order.
// ffmpeg refuses streams that it cannot decode (slice groups) after tracing
// their parameter sets: with `decodable` false its exit status is not checked.
std::vector<TraceUnit> trace_headers(const std::string &path, bool decodable = true) {
  int status = 0;
  // Stream copy hands the packets to the filter without decoding, and the null muxer discards
  // them. The text log is the only result that is used.
  const std::string out =
      run("ffmpeg -hide_banner -nostdin -f h264 -i '" + path + "' -c copy -bsf:v trace_headers -f null -", &status);
  if (decodable) {
    EXPECT_EQ(status, 0) << out;
  }
  // Decoder complaints while ffmpeg probes a stream without decodable slice
  // data are not the parser's: only the header parser's messages count.
  EXPECT_EQ(out.find("Failed to read unit"), std::string::npos) << out;
  EXPECT_EQ(out.find("out of range"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error applying"), std::string::npos) << out;
  // A field line holds a bit position, a name, the raw bits and the value, as in "] 24 level_idc
  // 00011110 = 30". Group 2 is the name and group 4 the value.
  static const std::regex field(R"(\] (\d+)\s+(\S+)\s+([01]+) = (-?\d+)\s*$)");
  // A title starts with a letter after the log prefix, while a field line starts with a digit
  // there, so the two patterns do not compete for a line.
  static const std::regex title(R"(\[trace_headers @ [^\]]*\] ([A-Za-z].*?)\s*$)");
  std::vector<TraceUnit> units;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a newline. Ending it at the end of the text also ends the loop,
    // because start then lies past the size.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (line.find("[trace_headers") == std::string::npos) continue;
    if (std::regex_search(line, m, field)) {
      // Fields that precede the first title have no unit to go to and are dropped.
      if (!units.empty()) units.back().fields.emplace_back(m[2].str(), std::stoll(m[4].str()));
    } else if (std::regex_search(line, m, title)) {
      units.push_back({m[1].str(), {}});
    }
  }
  return units;
}

// The pointers refer into the vector passed in, so that vector has to be a named object that
// outlives the result and is not changed meanwhile.
std::vector<const TraceUnit *> units_titled(const std::vector<TraceUnit> &units, const std::string &title) {
  std::vector<const TraceUnit *> r;
  for (const auto &u : units)
    if (u.title == title) r.push_back(&u);
  return r;
}

// A slice over its own partition buffer.
struct TestSlice {
  std::vector<byte> buf = std::vector<byte>(MAXRBSPSIZE, 0);
  Bitstream bs;
  DataPartition part;
  Slice s;
  // The weights and offsets are indexed by list, reference index and colour component (0 luma, 1
  // and 2 chroma). They start at zero, so a weighted slice has to fill in what it uses.
  int16_t weight[6][32][3] = {};
  int16_t offset[6][32][3] = {};
  // The active parameter sets are copied from the layer as pointers at construction, so
  // start_layer must have run before. The slice also points to members of this object, which
  // therefore must not be copied or moved.
  TestSlice(TestLayer &layer, int type) {
    bs.buffer_size = MAXRBSPSIZE;
    bs.streamBuffer = buf.data();
    part.bitstream = &bs;
    s.partArr = &part;
    s.p_Vid = layer.vid.get();
    s.p_Inp = layer.inp.get();
    s.active_sps = layer.vid->active_sps;
    s.active_pps = layer.vid->active_pps;
    s.slice_type = static_cast<int16_t>(type);
    s.qp = 28;
    s.wp_weight = weight;
    s.wp_offset = offset;
  }
  // Closes the RBSP and writes the unit through the layer's writer.
  void emit(TestLayer &layer, int nal_type, int ref_idc) {
    // The trailing bits come first because they complete the last byte: byte_pos counts finished
    // bytes, and only after this does it cover the whole RBSP.
    write_rbsp_trailing_bits(&bs);
    NalUnit *n = AllocNALU(MAXRBSPSIZE);
    pack_rbsp_into_nalu(buf.data(), n, bs.byte_pos, nal_type, ref_idc, 1);
    layer.vid->nalu_writer(layer.vid.get(), n);
    FreeNALU(n);
  }
};

// A 4:2:0 picture of the coded size, planes in raster order.
struct Planes {
  int w, h;
  std::vector<byte> y, u, v;
  // The sizes assume even dimensions, and the macroblock writer further needs multiples of 16.
  // Pass the coded size here, not the cropped one.
  Planes(int width, int height) : w(width), h(height), y(width * height), u(width * height / 4), v(width * height / 4) {}
};

Planes pattern_picture(int w, int h, unsigned seed) {
  Planes p(w, h);
  // A linear congruential generator on unsigned arithmetic, which wraps without undefined
  // behaviour, so a seed reproduces the same picture. Bits 16 to 23 are taken because the low bits
  // of such a generator repeat after short periods.
  unsigned x = seed;
  auto next = [&x]() {
    x = x * 1103515245u + 12345u;
    return static_cast<byte>((x >> 16) & 0xFF);
  };
  for (auto &b : p.y) b = next();
  for (auto &b : p.u) b = next();
  for (auto &b : p.v) b = next();
  return p;
}

// Macroblock data of an I slice made of I_PCM macroblocks (mb_type 25).
void write_pcm_macroblocks(Bitstream *bs, const Planes &pic) {
  // Macroblocks go out in raster order, and each one carries its 256 luma samples before its 64 Cb
  // and 64 Cr samples. The chroma planes have half the stride, hence pic.w / 2 in their index.
  for (int my = 0; my < pic.h / 16; ++my)
    for (int mx = 0; mx < pic.w / 16; ++mx) {
      // The code of 25 is 26 = 11010b behind four zeros, nine bits, so the samples would start
      // inside a byte. Zero bits follow until bits_to_go is back at 8, as PCM samples must be byte
      // aligned.
      write_ue_traced("MB: mb_type", 25, bs);
      while (bs->bits_to_go != 8) write_bit_traced("MB: pcm_alignment_zero_bit", 0, bs);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) write_bits_traced(8, "MB: pcm_sample_luma", pic.y[(my * 16 + y) * pic.w + mx * 16 + x], bs);
      for (const auto *plane : {&pic.u, &pic.v})
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            write_bits_traced(8, "MB: pcm_sample_chroma", (*plane)[(my * 8 + y) * (pic.w / 2) + mx * 8 + x], bs);
    }
}

// Sets up the layer's parameter sets and opens its Annex B output.
void start_layer(TestLayer &layer, const std::string &path) {
  // The output name has to be set before start_sequence opens the stream, and the parameter sets
  // have to exist by then as well.
  std::snprintf(layer.inp->OutputFile, sizeof(layer.inp->OutputFile), "%s", path.c_str());
  MakeParameterSets(layer.vid.get(), layer.inp.get());
  start_sequence(layer.vid.get(), layer.inp.get());
}

// An IDR picture with a slice header from the writer: I_PCM macroblocks with
// CAVLC; with CABAC only the header, the alignment ones and filler bytes, which
// the header parser does not look into.
void write_pcm_idr(TestLayer &layer, const Planes &pic) {
  // These picture-level values are set in the VideoState rather than the slice and must be in
  // place before write_slice_header. An IDR picture needs frame_num 0 and here takes order count
  // 0.
  VideoState &v = *layer.vid;
  v.frame_num = 0;
  v.nal_reference_idc = 3;
  v.toppoc = v.bottompoc = 0;
  v.type = 2;
  TestSlice t(layer, 2);
  // The flag makes the header carry its IDR syntax and has to agree with the NALU_TYPE_IDR used
  // when the unit is emitted.
  t.s.idr_flag = 1;
  write_slice_header(&t.s);
  if (t.s.active_pps->entropy_coding_mode_flag) {
    // CABAC slice data starts on a byte boundary after one bits, unlike the zero bits used before
    // PCM samples.
    align_with_ones(&v, &t.bs, &layer.stats);
    for (int i = 0; i < 8; ++i) write_bits_traced(8, "filler", 0x5A, &t.bs);
  } else {
    write_pcm_macroblocks(&t.bs, pic);
  }
  t.emit(layer, NALU_TYPE_IDR, 3);
}

// ---- parameter sets against trace_headers ----

struct SetCase {
  const char *name;
  // The order of these members is the order of the initializers in the case table. A level of 9
  // stands for level 1b, and a refs of 0 for intra-only coding.
  int profile, level, width, height, poc_type, refs, cabac, vui, interlace, multiple_pps;
};

void configure(TestLayer &layer, const SetCase &c) {
  InputConfig &i = *layer.inp;
  i.ProfileIDC = c.profile;
  i.LevelIDC = c.level;
  i.PicOrderCntType = c.poc_type;
  i.NumberReferenceFrames = c.refs;
  i.SymbolMode = c.cabac;
  i.PicInterlace = c.interlace;
  i.GenerateMultiplePPS = c.multiple_pps;
  i.DFParametersFlag = 1;
  // The three offsets differ so that the test can tell which one was written: profiles from 100 up
  // are expected to carry the Cb and Cr values, the others the common -2.
  i.ChromaQPOffset = -2;
  i.CbQPOffset = 3;
  i.CrQPOffset = -4;
  i.Transform8x8Mode = c.profile >= 100 ? 1 : 0;
  layer.set_size(c.width, c.height);
  VideoState &v = *layer.vid;
  // The stored values are the widths less 4, so frame_num takes 5 bits and the order count LSB 7
  // bits. They are set before start_layer builds the parameter sets.
  v.log2_max_frame_num_minus4 = 1;
  v.log2_max_pic_order_cnt_lsb_minus4 = 3;
  // The offsets mix positive and negative values, so that the signed Exp-Golomb mapping is
  // exercised in both directions.
  if (c.poc_type == 1) {
    v.delta_pic_order_always_zero_flag = 0;
    v.offset_for_non_ref_pic = -2;
    v.offset_for_top_to_bottom_field = 1;
    v.num_ref_frames_in_pic_order_cnt_cycle = 2;
    v.offset_for_ref_frame[0] = 4;
    v.offset_for_ref_frame[1] = -3;
  }
  // Neighbouring fields mostly get different values, so a swapped, missing or misplaced field
  // shows up in the comparison instead of matching by chance.
  if (c.vui) {
    i.EnableVUISupport = 1;
    i.VUI_aspect_ratio_info_present_flag = 1;
    // 255 is the extended aspect ratio, the one value for which the sample aspect width and height
    // follow in the stream.
    i.VUI_aspect_ratio_idc = 255;
    i.VUI_sar_width = 12;
    i.VUI_sar_height = 11;
    i.VUI_video_signal_type_present_flag = 1;
    i.VUI_video_format = 5;
    i.VUI_colour_description_present_flag = 1;
    i.VUI_colour_primaries = 1;
    i.VUI_transfer_characteristics = 6;
    i.VUI_matrix_coefficients = 1;
    i.VUI_timing_info_present_flag = 1;
    // With a fixed frame rate a frame lasts two ticks, so 60000 / (2 * 1001) is about 29.97 frames
    // per second.
    i.VUI_num_units_in_tick = 1001;
    i.VUI_time_scale = 60000;
    i.VUI_fixed_frame_rate_flag = 1;
    i.VUI_nal_hrd_parameters_present_flag = 1;
    // The count is stored less one, so the NAL record has two CPBs. The VCL count is left unset,
    // and the test expects one CPB there.
    i.VUI_nal_cpb_cnt_minus1 = 1;
    i.VUI_nal_bit_rate_scale = 2;
    i.VUI_nal_cpb_size_scale = 3;
    i.VUI_nal_bit_rate_value_minus1 = 1000;
    i.VUI_nal_cpb_size_value_minus1 = 2000;
    i.VUI_nal_vbr_cbr_flag = 1;
    i.VUI_nal_initial_cpb_removal_delay_length_minus1 = 23;
    i.VUI_nal_cpb_removal_delay_length_minus1 = 22;
    i.VUI_nal_dpb_output_delay_length_minus1 = 21;
    i.VUI_nal_time_offset_length = 24;
    i.VUI_vcl_hrd_parameters_present_flag = 1;
    i.VUI_vcl_bit_rate_scale = 1;
    i.VUI_vcl_cpb_size_scale = 4;
    i.VUI_vcl_bit_rate_value_minus1 = 500;
    i.VUI_vcl_cpb_size_value_minus1 = 700;
    i.VUI_vcl_initial_cpb_removal_delay_length_minus1 = 17;
    i.VUI_vcl_cpb_removal_delay_length_minus1 = 16;
    i.VUI_vcl_dpb_output_delay_length_minus1 = 15;
    i.VUI_vcl_time_offset_length = 0;
    // This flag is coded once, after both HRD records, and is present when at least one of them
    // is.
    i.VUI_low_delay_hrd_flag = 1;
    i.VUI_bitstream_restriction_flag = 1;
    i.VUI_motion_vectors_over_pic_boundaries_flag = 1;
    i.VUI_max_bytes_per_pic_denom = 2;
    i.VUI_max_bits_per_mb_denom = 1;
    i.VUI_log2_max_mv_length_horizontal = 11;
    i.VUI_log2_max_mv_length_vertical = 9;
    i.VUI_num_reorder_frames = 1;
    i.VUI_max_dec_frame_buffering = 3;
  }
}

TEST(BitsInterop, ParameterSetFieldsAsFfmpegParsesThem) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not on PATH";
  // The cases cover the three order count types, CAVLC and CABAC, cropping to the right (180
  // columns) and at the bottom (72 rows with fields), and both sides of the profile 100 border
  // where extra fields appear.
  const SetCase cases[] = {
      {"baseline_poc2", 66, 30, 176, 144, 2, 1, 0, 0, 0, 0},
      {"main_level1b_crop_poc0", 77, 9, 180, 144, 0, 3, 1, 0, 0, 0},
      {"high_poc1_vui_hrd", 100, 40, 64, 48, 1, 2, 1, 1, 0, 1},
      {"high_fields_crop_intra_only", 100, 31, 64, 72, 0, 0, 0, 0, 1, 0},
  };
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestHandle handle;
    TestLayer layer;
    configure(layer, c);
    const std::string path = testing::TempDir() + "bits_interop_" + c.name + ".264";
    start_layer(layer, path);
    const SeqParamSet *sps = layer.vid->active_sps;
    // The picture is made in the coded size, because PCM macroblocks include the cropped area. A
    // map unit covers two macroblock rows when frame_mbs_only_flag is 0: 72 rows with fields
    // become 3 units and 3 * 2 * 16 = 96 coded rows.
    write_pcm_idr(layer, pattern_picture(static_cast<int>(sps->pic_width_in_mbs_minus1 + 1) * 16,
                                         static_cast<int>(sps->pic_height_in_map_units_minus1 + 1) *
                                             (2 - sps->frame_mbs_only_flag) * 16,
                                         7));
    // The sequence is ended before ffmpeg opens the file, so that the output is complete on disk.
    terminate_sequence(layer.vid.get(), layer.inp.get());

    const auto units = trace_headers(path);
    const auto spss = units_titled(units, "Sequence Parameter Set");
    ASSERT_FALSE(spss.empty());
    const TraceUnit &s = *spss.front();
    EXPECT_EQ(s["nal_unit_type"], 7);
    EXPECT_EQ(s["nal_ref_idc"], 3);
    EXPECT_EQ(s["profile_idc"], c.profile);
    // In the Main profile level 1b has no number of its own: it is sent as level_idc 11 together
    // with constraint_set3_flag.
    EXPECT_EQ(s["constraint_set3_flag"], c.level == 9 ? 1 : 0);
    EXPECT_EQ(s["level_idc"], c.level == 9 ? 11 : c.level);
    EXPECT_EQ(s["seq_parameter_set_id"], 0);
    // The chroma format, bit depth and scaling fields exist in the SPS from the High profile on,
    // so for the others even their presence would be an error.
    EXPECT_EQ(s.has("chroma_format_idc"), c.profile >= 100);
    if (c.profile >= 100) {
      EXPECT_EQ(s["chroma_format_idc"], 1);
      EXPECT_EQ(s["bit_depth_luma_minus8"], 0);
      EXPECT_EQ(s["seq_scaling_matrix_present_flag"], 0);
    }
    EXPECT_EQ(s["log2_max_frame_num_minus4"], 1);
    EXPECT_EQ(s["pic_order_cnt_type"], c.poc_type);
    if (c.poc_type == 0) {
      EXPECT_EQ(s["log2_max_pic_order_cnt_lsb_minus4"], 3);
    }
    if (c.poc_type == 1) {
      EXPECT_EQ(s["delta_pic_order_always_zero_flag"], 0);
      EXPECT_EQ(s["offset_for_non_ref_pic"], -2);
      EXPECT_EQ(s["offset_for_top_to_bottom_field"], 1);
      EXPECT_EQ(s["num_ref_frames_in_pic_order_cnt_cycle"], 2);
      EXPECT_EQ(s["offset_for_ref_frame[0]"], 4);
      EXPECT_EQ(s["offset_for_ref_frame[1]"], -3);
    }
    EXPECT_EQ(s["max_num_ref_frames"], c.refs);
    // The expected sizes are worked out from the picture size, not read from the encoder's
    // structures. For 180 columns this gives (180 + 15) / 16 = 12 macroblocks, and for 72 rows
    // with fields (72 + 31) / 32 = 3 map units.
    const int mb_w = (c.width + 15) / 16;
    const int map_h = c.interlace ? (c.height + 31) / 32 : (c.height + 15) / 16;
    EXPECT_EQ(s["pic_width_in_mbs_minus1"], mb_w - 1);
    EXPECT_EQ(s["pic_height_in_map_units_minus1"], map_h - 1);
    EXPECT_EQ(s["frame_mbs_only_flag"], c.interlace ? 0 : 1);
    if (c.interlace) {
      EXPECT_EQ(s["mb_adaptive_frame_field_flag"], 0);
    }
    EXPECT_EQ(s["direct_8x8_inference_flag"], 1);
    // Crop offsets count in chroma-sized steps: 2 columns, 2 rows for frames, and 4 rows when
    // fields are possible. 180 columns give (192 - 180) / 2 = 6, and 72 interlaced rows give (96 -
    // 72) / 4 = 6.
    const int crop_right = (mb_w * 16 - c.width) / 2;
    const int crop_bottom = (map_h * 16 * (c.interlace ? 2 : 1) - c.height) / (c.interlace ? 4 : 2);
    EXPECT_EQ(s["frame_cropping_flag"], crop_right || crop_bottom ? 1 : 0);
    if (crop_right || crop_bottom) {
      EXPECT_EQ(s["frame_crop_left_offset"], 0);
      EXPECT_EQ(s["frame_crop_right_offset"], crop_right);
      EXPECT_EQ(s["frame_crop_top_offset"], 0);
      EXPECT_EQ(s["frame_crop_bottom_offset"], crop_bottom);
    }
    EXPECT_EQ(s["vui_parameters_present_flag"], c.vui);
    if (c.vui) {
      EXPECT_EQ(s["aspect_ratio_idc"], 255);
      EXPECT_EQ(s["sar_width"], 12);
      EXPECT_EQ(s["sar_height"], 11);
      EXPECT_EQ(s["overscan_info_present_flag"], 0);
      EXPECT_EQ(s["video_format"], 5);
      EXPECT_EQ(s["colour_primaries"], 1);
      EXPECT_EQ(s["transfer_characteristics"], 6);
      EXPECT_EQ(s["matrix_coefficients"], 1);
      EXPECT_EQ(s["chroma_loc_info_present_flag"], 0);
      EXPECT_EQ(s["num_units_in_tick"], 1001);
      EXPECT_EQ(s["time_scale"], 60000);
      EXPECT_EQ(s["fixed_frame_rate_flag"], 1);
      EXPECT_EQ(s["nal_hrd_parameters_present_flag"], 1);
      EXPECT_EQ(s["vcl_hrd_parameters_present_flag"], 1);
      EXPECT_EQ(s["low_delay_hrd_flag"], 1);
      EXPECT_EQ(s["max_bytes_per_pic_denom"], 2);
      EXPECT_EQ(s["log2_max_mv_length_horizontal"], 11);
      EXPECT_EQ(s["log2_max_mv_length_vertical"], 9);
      EXPECT_EQ(s["max_num_reorder_frames"], 1);
      EXPECT_EQ(s["max_dec_frame_buffering"], 3);
      // Both HRD records, in order: the NAL one (two CPBs) then the VCL one.
      std::vector<long long> cpb_cnt, br_scale, br_value, size_value, cbr, delay_len, offset_len;
      // The named lookup would return the first record only, so the fields are walked and
      // collected in stream order. The indexed names are matched by their beginning, since rfind
      // with position 0 succeeds just for a prefix.
      for (const auto &f : s.fields) {
        if (f.first == "cpb_cnt_minus1") cpb_cnt.push_back(f.second);
        if (f.first == "bit_rate_scale") br_scale.push_back(f.second);
        if (f.first.rfind("bit_rate_value_minus1", 0) == 0) br_value.push_back(f.second);
        if (f.first.rfind("cpb_size_value_minus1", 0) == 0) size_value.push_back(f.second);
        if (f.first.rfind("cbr_flag", 0) == 0) cbr.push_back(f.second);
        if (f.first == "initial_cpb_removal_delay_length_minus1") delay_len.push_back(f.second);
        if (f.first == "time_offset_length") offset_len.push_back(f.second);
      }
      EXPECT_EQ(cpb_cnt, (std::vector<long long>{1, 0}));
      EXPECT_EQ(br_scale, (std::vector<long long>{2, 1}));
      // The single configured NAL value is repeated for both of its CPBs, and the VCL value
      // follows once.
      EXPECT_EQ(br_value, (std::vector<long long>{1000, 1000, 500}));
      EXPECT_EQ(size_value, (std::vector<long long>{2000, 2000, 700}));
      EXPECT_EQ(cbr, (std::vector<long long>{1, 1, 0}));
      EXPECT_EQ(delay_len, (std::vector<long long>{23, 17}));
      EXPECT_EQ(offset_len, (std::vector<long long>{24, 0}));
    }

    // Keying by id folds repeated copies of a set into one entry, the last one seen. The count
    // below is thus the number of distinct sets.
    std::map<long long, const TraceUnit *> ppss;
    for (const TraceUnit *u : units_titled(units, "Picture Parameter Set")) ppss[(*u)["pic_parameter_set_id"]] = u;
    ASSERT_EQ(ppss.size(), c.multiple_pps ? 3u : 1u);
    // Indexed by set id: set 0 has no weighting, set 1 explicit weights for P and B slices, and
    // set 2 explicit weights for P with implicit ones for B.
    const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
    for (const auto &[id, u] : ppss) {
      const TraceUnit &p = *u;
      EXPECT_EQ(p["seq_parameter_set_id"], 0);
      EXPECT_EQ(p["entropy_coding_mode_flag"], c.cabac);
      EXPECT_EQ(p["num_slice_groups_minus1"], 0);
      // Intra-only settings (no reference frames) give a default count of one.
      const long long refs_minus1 = c.refs == 0 ? 0 : (c.interlace ? 2 * c.refs - 1 : c.refs - 1);
      // The defaults are counted in fields when interlace is on, which doubles them. For the Main
      // case three frames give 2 in both lists.
      EXPECT_EQ(p["num_ref_idx_l0_default_active_minus1"], refs_minus1);
      EXPECT_EQ(p["num_ref_idx_l1_default_active_minus1"], refs_minus1);
      if (c.multiple_pps) {
        EXPECT_EQ(p["weighted_pred_flag"], weights[id][0]);
        EXPECT_EQ(p["weighted_bipred_idc"], weights[id][1]);
      }
      EXPECT_EQ(p["pic_init_qp_minus26"], 0);
      EXPECT_EQ(p["chroma_qp_index_offset"], c.profile >= 100 ? 3 : -2);
      EXPECT_EQ(p["deblocking_filter_control_present_flag"], 1);
      EXPECT_EQ(p.has("transform_8x8_mode_flag"), c.profile >= 100);
      if (c.profile >= 100) {
        EXPECT_EQ(p["transform_8x8_mode_flag"], 1);
        EXPECT_EQ(p["second_chroma_qp_index_offset"], -4);
      }
    }
  }
}

// ---- slices decoded by ffmpeg ----

byte clip(int v) { return static_cast<byte>(v < 0 ? 0 : v > 255 ? 255 : v); }

// An I_PCM IDR picture, a P picture of skipped macroblocks with explicit
// weights, list modification and marking (it turns the IDR picture into a
// long-term reference), and a non-reference B picture of skipped macroblocks
// that picks the long-term picture for list 0 and the P picture for list 1 and
// weights them explicitly. The decoded samples follow from the slice headers
// alone: any misplaced header bit changes them or breaks decoding.
TEST(BitsInterop, FfmpegDecodesSlicesAsTheirHeadersSay) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not on PATH";
  TestHandle handle;
  TestLayer layer;
  InputConfig &i = *layer.inp;
  i.ProfileIDC = 100;
  i.LevelIDC = 30;
  // Two reference frames are just enough for the IDR picture, kept as a long-term reference, and
  // the P picture. Both must be present when the B picture is decoded.
  i.NumberReferenceFrames = 2;
  // This creates set 1 with explicit weighting, which the P and B slices select below.
  i.GenerateMultiplePPS = 1;
  i.DFParametersFlag = 1;
  i.EnableVUISupport = 1;
  i.VUI_bitstream_restriction_flag = 1;
  i.VUI_motion_vectors_over_pic_boundaries_flag = 1;
  i.VUI_log2_max_mv_length_horizontal = 15;
  i.VUI_log2_max_mv_length_vertical = 15;
  // The B picture is coded after the P picture but shown before it, so the stream has to announce
  // one reordered frame.
  i.VUI_num_reorder_frames = 1;
  i.VUI_max_dec_frame_buffering = 2;
  layer.set_size(40, 32);  // 48 x 32 coded, 4 columns cropped on the right
  VideoState &v = *layer.vid;
  v.log2_max_frame_num_minus4 = 1;
  v.log2_max_pic_order_cnt_lsb_minus4 = 3;
  const std::string path = testing::TempDir() + "bits_interop_decode.264";
  start_layer(layer, path);
  const int W = 48, H = 32, mbs = (W / 16) * (H / 16);
  const Planes idr = pattern_picture(W, H, 99);
  write_pcm_idr(layer, idr);

  // P: frame_num 1, POC 4, weighted (PPS 1), one active reference reached by
  // a list modification; marking: max long-term index 0, then the IDR picture
  // (picture number 0) becomes long-term frame 0.
  {
    v.frame_num = 1;
    v.toppoc = v.bottompoc = 4;
    v.nal_reference_idc = 2;
    v.type = 0;
    // The chain is built from its tail, so it runs max_long, to_long, end. Command 4 with argument
    // 1 must come first, as it permits long-term index 0 that command 3 then assigns. Command 3
    // names its picture by a difference of 0 + 1 from number 1, which is the IDR picture.
    DecRefPicMarking end{0, 0, 0, 0, 0, nullptr};
    DecRefPicMarking to_long{3, 0, 0, 0, 0, &end};
    DecRefPicMarking max_long{4, 0, 0, 0, 1, &to_long};
    v.dec_ref_pic_marking_buffer = &max_long;
    TestSlice t(layer, 0);
    t.s.active_pps = v.PicParSet[1];
    // With two reference frames the set's default is two active references, so a count of 1 makes
    // the header carry the override flag checked further down.
    t.s.num_ref_idx_active[0] = 1;
    // Command 0 subtracts diff + 1 = 1 from the current picture number 1 and reaches 0, the IDR
    // picture. Command 3 ends the list, and its diff entry is not used.
    int idc[] = {0, 3}, diff[] = {0, 0};
    t.s.ref_pic_list_reordering_flag[0] = 1;
    t.s.remapping_of_pic_nums_idc[0] = idc;
    t.s.abs_diff_pic_num_minus1[0] = diff;
    // A denominator of 5 makes 32 the neutral luma weight, so 40 scales by 1.25. For chroma 8 is
    // neutral, and 10 and 6 scale by 1.25 and 0.75.
    t.s.luma_log_weight_denom = 5;
    t.s.chroma_log_weight_denom = 3;
    t.weight[0][0][0] = 40, t.offset[0][0][0] = -10;
    t.weight[0][0][1] = 10, t.offset[0][0][1] = 3;
    t.weight[0][0][2] = 6, t.offset[0][0][2] = -2;
    // With the loop filter off, the decoded samples are the weighted prediction and nothing else.
    t.s.disable_deblocking_filter_idc = 1;
    write_slice_header(&t.s);
    // One run of six skipped macroblocks covers the whole picture. They have no residual and zero
    // motion here, so each copies the reference block at its own position.
    write_ue_traced("MB: mb_skip_run", mbs, &t.bs);
    t.emit(layer, NALU_TYPE_SLICE, 2);
    // The chain lives in this block, so the pointer is cleared before it goes out of scope and the
    // B picture's header could follow it.
    v.dec_ref_pic_marking_buffer = nullptr;
  }
  // B: frame_num 2, POC 2, not a reference; list 0 = long-term picture 0 (the
  // IDR picture), list 1 = picture number 1 (the P picture).
  {
    v.frame_num = 2;
    // The order count 2 lies between the IDR picture (0) and the P picture (4), which places this
    // picture between them in the output.
    v.toppoc = v.bottompoc = 2;
    v.nal_reference_idc = 0;
    v.type = 1;
    TestSlice t(layer, 1);
    t.s.active_pps = v.PicParSet[1];
    t.s.weighted_prediction_mode = 1;
    // Skipped B macroblocks take their motion from spatial direct prediction. With no neighbours
    // that move, it yields index 0 in both lists and zero vectors, so each sample blends the two
    // pictures at the same position.
    t.s.direct_spatial_mv_pred_flag = 1;
    t.s.num_ref_idx_active[0] = 1;
    t.s.num_ref_idx_active[1] = 1;
    // List 0 uses command 2, which names long-term picture 0 through lt0. List 1 uses command 0
    // with a difference of 1, from the current number 2 to the P picture's number 1. In both
    // arrays 3 is the end mark.
    int idc0[] = {2, 3}, lt0[] = {0, 0}, idc1[] = {0, 3}, diff1[] = {0, 0};
    t.s.ref_pic_list_reordering_flag[0] = 1;
    t.s.remapping_of_pic_nums_idc[0] = idc0;
    t.s.long_term_pic_idx[0] = lt0;
    t.s.ref_pic_list_reordering_flag[1] = 1;
    t.s.remapping_of_pic_nums_idc[1] = idc1;
    t.s.abs_diff_pic_num_minus1[1] = diff1;
    t.s.luma_log_weight_denom = 4;
    t.s.chroma_log_weight_denom = 2;
    t.weight[0][0][0] = 20, t.offset[0][0][0] = 5;
    t.weight[0][0][1] = 4, t.weight[0][0][2] = 4;  // the default chroma weights: no chroma entry
    t.weight[1][0][0] = 12, t.offset[1][0][0] = -3;
    t.weight[1][0][1] = 3, t.offset[1][0][1] = 2;
    t.weight[1][0][2] = 5, t.offset[1][0][2] = -1;
    // The filter is on so that its offsets are coded, but it changes no sample: neighbouring
    // blocks share references and vectors and have no coefficients, which gives a boundary
    // strength of 0.
    t.s.disable_deblocking_filter_idc = 0;
    t.s.slice_alpha_c0_offset = 4;
    t.s.slice_beta_offset = -2;
    write_slice_header(&t.s);
    write_ue_traced("MB: mb_skip_run", mbs, &t.bs);
    t.emit(layer, NALU_TYPE_SLICE, 0);
  }
  // The writer has to be finished here, as the file is read twice below, by the trace and by the
  // decoder.
  terminate_sequence(layer.vid.get(), layer.inp.get());

  // The headers parse, and the slices carry what was set.
  const auto units = trace_headers(path);
  const auto slices = units_titled(units, "Slice Header");
  ASSERT_EQ(slices.size(), 3u);
  // Slice types 5 to 9 repeat 0 to 4 and add that the whole picture has this type: 7 is I, 5 is P
  // and 6 is B.
  EXPECT_EQ((*slices[0])["slice_type"], 7);
  EXPECT_EQ((*slices[1])["slice_type"], 5);
  EXPECT_EQ((*slices[2])["slice_type"], 6);
  EXPECT_EQ((*slices[1])["pic_order_cnt_lsb"], 4);
  EXPECT_EQ((*slices[2])["pic_order_cnt_lsb"], 2);
  EXPECT_EQ((*slices[1])["num_ref_idx_active_override_flag"], 1);
  // The header carries half the offsets, so 4 becomes 2 and -2 becomes -1.
  EXPECT_EQ((*slices[2])["slice_alpha_c0_offset_div2"], 2);
  EXPECT_EQ((*slices[2])["slice_beta_offset_div2"], -1);

  // Expected pictures in output order: IDR (POC 0), B (POC 2), P (POC 4).
  Planes p(W, H), b(W, H);
  // Prediction from one list rounds by half the divisor, shifts by the denominator and then adds
  // the offset. A sample of 100 gives (4000 + 16) >> 5 = 125, less 10 is 115.
  for (size_t k = 0; k < idr.y.size(); ++k) p.y[k] = clip(((idr.y[k] * 40 + 16) >> 5) - 10);
  for (size_t k = 0; k < idr.u.size(); ++k) {
    p.u[k] = clip(((idr.u[k] * 10 + 4) >> 3) + 3);
    p.v[k] = clip(((idr.v[k] * 6 + 4) >> 3) - 2);
  }
  // Two lists shift by one more than the denominator 4 and add the rounded mean of both offsets,
  // (5 - 3 + 1) >> 1 = 1. The sample 100 with its P value 115 gives (2000 + 1380 + 16) >> 5 = 106,
  // plus 1 is 107. The P planes must already be filled, as in decoding order.
  for (size_t k = 0; k < idr.y.size(); ++k) b.y[k] = clip(((idr.y[k] * 20 + p.y[k] * 12 + 16) >> 5) + 1);
  for (size_t k = 0; k < idr.u.size(); ++k) {
    // For Cb the offsets 0 and 2 average to 1, and for Cr 0 and -1 average to 0. The weight 4 for
    // list 0 is the neutral one at denominator 2.
    b.u[k] = clip(((idr.u[k] * 4 + p.u[k] * 3 + 4) >> 3) + 1);
    b.v[k] = clip(((idr.v[k] * 4 + p.v[k] * 5 + 4) >> 3) + 0);
  }
  const std::string yuv = testing::TempDir() + "bits_interop_decode.yuv";
  int status = 0;
  const std::string out =
      run("ffmpeg -hide_banner -nostdin -v error -y -f h264 -i '" + path + "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'",
          &status);
  ASSERT_EQ(status, 0) << out;
  // At this log level ffmpeg prints errors alone, so an empty output means that nothing was
  // reported or concealed.
  EXPECT_EQ(out, "");
  const std::vector<unsigned char> got = read_whole_file(yuv);
  // ffmpeg writes the cropped picture: 40 * 32 * 3 / 2 = 1920 bytes a frame, 5760 for the three.
  const int w = 40, h = 32, frame = w * h * 3 / 2;
  ASSERT_EQ(got.size(), static_cast<size_t>(3 * frame));
  const Planes *order[3] = {&idr, &b, &p};
  for (int f = 0; f < 3; ++f) {
    const Planes &e = *order[f];
    // Differences are counted per frame to get one message instead of thousands. The decoded side
    // uses the cropped stride of 40 and the expected side the coded stride of 48, halved for
    // chroma, so the four extra columns are left out.
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) mismatches += got[f * frame + y * w + x] != e.y[y * W + x];
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
          mismatches += got[f * frame + w * h + c * (w * h / 4) + y * (w / 2) + x] != (c ? e.v : e.u)[y * (W / 2) + x];
    EXPECT_EQ(mismatches, 0) << "output frame " << f;
  }
}

// Scaling lists of the SPS and the PPS: the deltas in zig-zag order, wrapped
// into -128..127, and a list whose first delta selects the default.
TEST(BitsInterop, ScalingListsAsFfmpegParsesThem) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not on PATH";
  TestHandle handle;
  TestLayer layer;
  InputConfig &i = *layer.inp;
  i.ProfileIDC = 100;
  // The PPS can carry 8x8 lists only when the 8x8 transform is enabled, and the High profile is
  // needed for scaling lists at all.
  i.Transform8x8Mode = 1;
  i.ScalingMatrixPresentFlag = 3;  // bit 0: SPS, bit 1: PPS
  i.ScalingListPresentFlag0 = 3;   // 4x4 intra Y: both
  i.ScalingListPresentFlag1 = 1;   // 4x4 intra Cb: SPS only, all zero: the default
  i.ScalingListPresentFlag6 = 2;   // 8x8 intra Y: PPS only
  layer.set_size(64, 48);
  // Value initialization leaves the other input lists at zero, and the intra Cb list depends on
  // this. The set has to be attached and filled before start_layer writes the parameter sets.
  ScalingListSet q{};
  layer.vid->p_QScale = &q;
  // The list rises in raster order from 6 to 51 in steps of 3, so a wrong scan order changes the
  // deltas. Position 14 holds 48, the value before the last step.
  for (int pos = 0; pos < 16; ++pos) q.input_4x4[0][pos] = static_cast<int16_t>(6 + 3 * pos);
  q.input_4x4[0][15] = 255;  // the last step is large: 255 - 48 = 207 wraps to -49
  for (int pos = 0; pos < 64; ++pos) q.input_8x8[0][pos] = static_cast<int16_t>(16 + pos % 7);
  const std::string path = testing::TempDir() + "bits_interop_scaling.264";
  start_layer(layer, path);
  write_pcm_idr(layer, pattern_picture(64, 48, 3));
  terminate_sequence(layer.vid.get(), layer.inp.get());

  // The expected deltas, from the H.264 zig-zag scans written out here.
  const int zz4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  const int zz8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                       41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                       30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // The first delta is taken from 8 and the others from the previous entry in scan order, so list
  // 0 starts with 6 - 8 = -2. Only the upper wrap is handled, because these lists do not fall by
  // more than 128 in one step.
  auto deltas = [](const int16_t *list, const int *zz, int n) {
    std::vector<long long> d;
    int last = 8;
    for (int j = 0; j < n; ++j) {
      int delta = list[zz[j]] - last;
      if (delta > 127) delta -= 256;
      d.push_back(delta);
      last = list[zz[j]];
    }
    return d;
  };
  const std::vector<long long> list0 = deltas(q.input_4x4[0], zz4, 16);
  EXPECT_EQ(list0.back(), -49);
  const std::vector<long long> list8 = deltas(q.input_8x8[0], zz8, 64);
  // The deltas of all lists are gathered in stream order without regard to their index, so the
  // comparison also fails when a list is missing or extra.
  auto reported = [](const TraceUnit &u) {
    std::vector<long long> d;
    for (const auto &f : u.fields)
      if (f.first.find("delta_scale") != std::string::npos) d.push_back(f.second);
    return d;
  };
  const auto units = trace_headers(path);
  const auto sps = units_titled(units, "Sequence Parameter Set");
  const auto pps = units_titled(units, "Picture Parameter Set");
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  std::vector<long long> sps_expected = list0;
  // A delta of -8 from the start value 8 gives a next scale of 0. In the first position this
  // selects the default list, and no further deltas follow for it.
  sps_expected.push_back(-8);  // list 1: the first delta reaches 0
  EXPECT_EQ(reported(*sps.front()), sps_expected);
  // The PPS carries the intra Y list again and then the 64 deltas of the 8x8 list. The Cb list was
  // given to the SPS alone.
  std::vector<long long> pps_expected = list0;
  pps_expected.insert(pps_expected.end(), list8.begin(), list8.end());
  EXPECT_EQ(reported(*pps.front()), pps_expected);
  // The writer records the choice of the default for the Cb list, while the lists with values keep
  // their entries unchanged, including the 255 that was sent as a wrapped delta.
  EXPECT_EQ(q.use_default_4x4[1], 1);
  EXPECT_EQ(q.use_default_4x4[0], 0);
  EXPECT_EQ(q.scaling_4x4[0][15], 255);
  EXPECT_EQ(q.scaling_8x8[0][63], q.input_8x8[0][63]);
}

// Slice-group maps of the picture parameter set (64 x 48: 12 map units), as
// ffmpeg parses them. ffmpeg decodes no slice groups, so it stops after the
// parameter sets.
TEST(BitsInterop, SliceGroupMapsAsFfmpegParsesThem) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not on PATH";
  // The configuration holds pointers to these arrays, so they are declared outside the loop and
  // outlive every layer made in it.
  int run_length[3] = {3, 4, 2};
  unsigned top_left[2] = {1, 5};
  unsigned bottom_right[2] = {50, 6};  // past the last map unit: bounded by unit 11
  byte ids[12];
  for (int k = 0; k < 12; ++k) ids[k] = static_cast<byte>(k % 3);
  for (const int map_type : {0, 2, 4, 6}) {
    SCOPED_TRACE(map_type);
    TestHandle handle;
    TestLayer layer;
    InputConfig &i = *layer.inp;
    i.ProfileIDC = 66;
    i.LevelIDC = 30;
    // Map types 2 and 4 use two groups here, types 0 and 6 three. Type 4 is defined for exactly
    // two groups.
    i.num_slice_groups_minus1 = map_type == 2 || map_type == 4 ? 1 : 2;
    i.slice_group_map_type = map_type;
    i.run_length_minus1 = run_length;
    i.top_left = top_left;
    i.bottom_right = bottom_right;
    i.slice_group_id = ids;
    i.slice_group_change_direction_flag = 1;
    i.slice_group_change_rate_minus1 = 6;
    layer.set_size(64, 48);
    const std::string path = testing::TempDir() + "bits_interop_groups.264";
    start_layer(layer, path);
    write_pcm_idr(layer, pattern_picture(64, 48, 5));
    terminate_sequence(layer.vid.get(), layer.inp.get());
    // Decoding is not expected to succeed, so the exit status is ignored, but complaints of the
    // header parser still fail the test.
    const auto units = trace_headers(path, false);
    const auto pps = units_titled(units, "Picture Parameter Set");
    ASSERT_FALSE(pps.empty());
    const TraceUnit &p = *pps.front();
    EXPECT_EQ(p["num_slice_groups_minus1"], i.num_slice_groups_minus1);
    EXPECT_EQ(p["slice_group_map_type"], map_type);
    switch (map_type) {
      case 0:
        EXPECT_EQ(p["run_length_minus1[0]"], 3);
        EXPECT_EQ(p["run_length_minus1[1]"], 4);
        EXPECT_EQ(p["run_length_minus1[2]"], 2);
        break;
      case 2:
        EXPECT_EQ(p["top_left[0]"], 1);
        // The configured 50 is bounded to 11, the last of the 4 * 3 map units. One rectangle is
        // sent for two groups, as the last group takes the units left over, so no second corner
        // may appear.
        EXPECT_EQ(p["bottom_right[0]"], 11);
        EXPECT_FALSE(p.has("top_left[1]"));
        break;
      case 4:
        EXPECT_EQ(p["slice_group_change_direction_flag"], 1);
        EXPECT_EQ(p["slice_group_change_rate_minus1"], 6);
        break;
      case 6:
        EXPECT_EQ(p["pic_size_in_map_units_minus1"], 11);
        // The ids were set to k % 3, so adjacent units differ and a shift by one entry would be
        // seen.
        for (int k = 0; k < 12; ++k) EXPECT_EQ(p["slice_group_id[" + std::to_string(k) + "]"], k % 3);
        break;
    }
    // This field follows the slice-group syntax in the set. Reading it correctly shows that the
    // group data had the right length for each map type.
    EXPECT_EQ(p["num_ref_idx_l0_default_active_minus1"], 0);
  }
}

}  // namespace
