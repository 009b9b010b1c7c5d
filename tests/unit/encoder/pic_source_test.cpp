// Source input: file-name parsing, frame location, packed unpacking, plane
// order and sample conversion, on small files written by the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "source_input.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Picture plane for the tests. All samples lie in one vector, and rows holds a pointer to the
// start of each row, so calls that take imgpel ** get rows.data() while checks compare data whole.
// A copied Plane would still have rows pointing into the first one's samples, so hand it around by
// reference.
struct Plane {
  std::vector<imgpel> data;
  std::vector<imgpel *> rows;
  Plane(int h, int w, imgpel fill = 0) : data((size_t)h * w, fill), rows(h) {
    for (int i = 0; i < h; ++i) rows[i] = data.data() + (size_t)i * w;
  }
};

// Fills in a format with tightly packed planes. Chroma width is halved except in 4:4:4, chroma
// height only in 4:2:0. For 16 x 8 in 4:2:0 that gives 128 + 2 * 32 = 192. The size fields count
// samples, so with two-byte samples a frame buffer needs size * sample_bytes bytes.
PictureFormat make_format(int w, int h, int yuv, int sample_bytes = 1) {
  PictureFormat f;
  f.yuv_format = yuv;
  f.width[0] = w;
  f.height[0] = h;
  const int cw = yuv == YUV400 ? 0 : (yuv == YUV444 ? w : w / 2);
  const int ch = yuv == YUV400 ? 0 : (yuv == YUV420 ? h / 2 : h);
  f.width[1] = f.width[2] = cw;
  f.height[1] = f.height[2] = ch;
  f.size_cmp[0] = w * h;
  f.size_cmp[1] = f.size_cmp[2] = cw * ch;
  f.size = f.size_cmp[0] + 2 * f.size_cmp[1];
  f.sample_bytes = sample_bytes;
  f.sample_bits = 8 * sample_bytes;
  return f;
}

std::string temp_path(const std::string &leaf) {
  return std::string(::testing::TempDir()) + "pic_source_" + leaf;
}

// The ASSERT macros need a void function and leave only this helper, so a calling test runs on
// after a failure here. Mode "wb" empties a file left by an earlier run.
void write_file(const std::string &path, const std::vector<byte> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

}  // namespace

TEST(PicSourceNames, SizeAndRateFromFileName) {
  struct Case {
    const char *name;
    int result, width, height;
    double rate;  // -1: rate left unchanged
  };
  // my_xbox has an underscore and an x ahead of the real size, so parsing must not settle on the
  // first of either. A failed height still reports the width already read: clip_176xABC gives
  // result 0 with 176 and -1.
  const Case cases[] = {
      {"foreman_352x288_30ip.yuv", 1, 352, 288, 30.0},
      {"a_1920x1080.yuv", 1, 1920, 1080, -1},
      {"my_xbox_720x576.yuv", 1, 720, 576, -1},
      {"A_176x144_15ip.yuv", 1, 176, 144, 15.0},
      {"dir/clip_640x480_29.97ip.yuv", 1, 640, 480, 29.97},
      {"cif", 1, 352, 288, -1},
      {"QCIF", 1, 176, 144, -1},
      {"clip_176xABC.yuv", 0, 176, -1, -1},
      {"clip_176x6666666666.yuv", 0, 176, -1, -1},  // past the int range: no size
      {"clip_9999999999x144.yuv", 0, -1, -1, -1},
      {"nounderscore.yuv", 0, -1, -1, -1},
      {"cif.yuv", 0, -1, -1, -1},  // a named size must be the whole name
  };
  for (const Case &c : cases) {
    // No case expects 7, so a leftover 7 shows an output that was never written. Failure must
    // store -1 in the sizes, whereas the rate is written only when the name has one.
    int w = 7, h = 7;
    double rate = -1;
    EXPECT_EQ(size_from_file_name(c.name, &w, &h, &rate), c.result) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
    EXPECT_DOUBLE_EQ(rate, c.rate) << c.name;
  }
}

TEST(PicSourceNames, FrameNumberPatternAndKind) {
  struct Case {
    const char *name;
    int kind, digits, zero_pad, concatenated;
    const char *head, *tail;
  };
  // A digit count of -1 stands for a name without a sized number pattern. The bare %d therefore
  // counts as one concatenated file, and a name too short for an extension falls back to raw YUV.
  const Case cases[] = {
      {"seq_%04d.yuv", FILE_KIND_YUV, 4, 1, 0, "seq_", ".yuv"},
      {"seq_%4d.RGB", FILE_KIND_RGB, 4, 0, 0, "seq_", ".RGB"},
      {"seq%d.yuv", FILE_KIND_YUV, -1, 0, 1, nullptr, nullptr},
      {"frame.TIF", FILE_KIND_TIFF, -1, 0, 0, nullptr, nullptr},  // TIFF: one file per frame
      {"clip.avi", FILE_KIND_AVI, -1, 0, 1, nullptr, nullptr},
      {"ab", FILE_KIND_YUV, -1, 0, 1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SourceFile sf;
    std::snprintf(sf.name, sizeof sf.name, "%s", c.name);
    EXPECT_EQ(file_kind_from_extension(&sf), c.kind) << c.name;
    frame_number_pattern_from_name(&sf);
    EXPECT_EQ(sf.num_digits, c.digits) << c.name;
    EXPECT_EQ(sf.zero_pad, c.zero_pad) << c.name;
    EXPECT_EQ(sf.is_concatenated, c.concatenated) << c.name;
    // A null head marks the cases without a number pattern, where fhead and ftail are not
    // compared.
    if (c.head) {
      EXPECT_STREQ(sf.fhead, c.head);
      EXPECT_STREQ(sf.ftail, c.tail);
    }
  }
}

// Every frame of a 4:2:0 file is filled with its own frame number, so the
// first luma sample read tells which byte offset was reached.
TEST(PicSourceRead, StartFrameAndHeaderReachTheRightOffset) {
  const PictureFormat f = make_format(16, 8, YUV420);
  const int frame_bytes = f.size;
  const int header = 100;
  // The header byte 0xEE differs from the frame fills 0 to 13, so a read that starts inside the
  // header shows up in the first sample.
  std::vector<byte> bytes(header, 0xEE);
  for (int n = 0; n < 14; ++n) bytes.insert(bytes.end(), frame_bytes, (byte)n);
  const std::string path = temp_path("seq.yuv");
  write_file(path, bytes);

  SourceFile sf;
  std::snprintf(sf.name, sizeof sf.name, "%s", path.c_str());
  frame_number_pattern_from_name(&sf);
  open_input_sequence(&sf);
  ASSERT_NE(sf.f_handle, -1);
  std::vector<byte> buf(frame_bytes);
  // Frame 0 with start frame 10 lies at byte 100 + 10 * 192 = 2020. Checking the last byte too
  // proves that the chroma comes from the same frame.
  ASSERT_EQ(read_frame_from_sequence_file(&sf, 0, 10, header, &f, buf.data()), 1);
  EXPECT_EQ(buf.front(), 10);
  EXPECT_EQ(buf.back(), 10);
  // The frame index adds to the start frame: 3 + 10 = 13, the last frame in the file, ending
  // exactly at byte 2788.
  ASSERT_EQ(read_frame_from_sequence_file(&sf, 3, 10, header, &f, buf.data()), 1);
  EXPECT_EQ(buf.front(), 13);

  // Past the end: the first incomplete row ends the read with 0.
  testing::internal::CaptureStdout();
  // Frame 14 would start right at the end of the file, so even its first luma row of 16 bytes
  // cannot be read. Stdout is captured around this call because the message goes there.
  EXPECT_EQ(read_frame_from_sequence_file(&sf, 4, 10, header, &f, buf.data()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot read 16 bytes from input file, unexpected EOF!"),
            std::string::npos);
  close_input_sequence(&sf);
  EXPECT_EQ(sf.f_handle, -1);
}

TEST(PicSourceRead, OffsetOfALateFrameIsComputedIn64Bits) {
  // 1080p 4:2:0 frames: frame 1200 starts beyond 2 GB. A sparse file holds a
  // marker there.
  const PictureFormat f = make_format(1920, 1080, YUV420);
  // 1200 * 3110400 = 3732480000, which does not fit a 32-bit int. The LL suffix makes the test's
  // own product 64-bit.
  const int64_t offset = 1200LL * f.size;
  const std::string path = temp_path("big.yuv");
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The file is extended by a whole frame past the offset so that the read can complete. The
  // unwritten part reads as zeros, so the nonzero marker is found only at the right offset.
  ASSERT_EQ(::ftruncate(fd, offset + f.size), 0);
  const byte marker = 0x5A;
  ASSERT_EQ(::pwrite(fd, &marker, 1, (off_t)offset), 1);
  ::close(fd);

  SourceFile sf;
  std::snprintf(sf.name, sizeof sf.name, "%s", path.c_str());
  open_input_sequence(&sf);
  std::vector<byte> buf(f.size);
  ASSERT_EQ(read_frame_from_sequence_file(&sf, 1190, 10, 0, &f, buf.data()), 1);
  EXPECT_EQ(buf[0], marker);
  close_input_sequence(&sf);
  ::unlink(path.c_str());
}

TEST(PicSourceRead, NumberedFilesCarryTheirOwnHeader) {
  const PictureFormat f = make_format(4, 2, YUV400);
  for (int n : {5, 6}) {
    char name[64];
    std::snprintf(name, sizeof name, "v_%03d.yuv", n);
    // Each file gets its own header, so the reader must skip two bytes every time and not just in
    // the first file.
    std::vector<byte> bytes = {0xAA, 0xBB};  // header of two bytes
    bytes.insert(bytes.end(), 8, (byte)n);
    write_file(temp_path(name), bytes);
  }
  SourceFile sf;
  std::snprintf(sf.name, sizeof sf.name, "%s", temp_path("v_%03d.yuv").c_str());
  frame_number_pattern_from_name(&sf);
  ASSERT_EQ(sf.is_concatenated, 0);
  std::vector<byte> buf(8);
  // Frame 0 with start frame 5 opens v_005.yuv, and the next call, with frame 1, opens v_006.yuv.
  ASSERT_EQ(read_frame_from_numbered_file(&sf, 0, 5, 2, &f, buf.data()), 1);
  EXPECT_EQ(buf, std::vector<byte>(8, 5));
  ASSERT_EQ(read_frame_from_numbered_file(&sf, 1, 5, 2, &f, buf.data()), 1);
  EXPECT_EQ(buf, std::vector<byte>(8, 6));
  EXPECT_EQ(sf.f_handle, -1);
}

TEST(PicSourceRead, MissingNumberedFileEndsWithReport) {
  SourceFile sf;
  std::snprintf(sf.name, sizeof sf.name, "%s", temp_path("absent_%02d.yuv").c_str());
  frame_number_pattern_from_name(&sf);
  // The call ends the process, so EXPECT_EXIT runs it in a child. Only the low 8 bits of an exit
  // status survive, so 255 is also what exit(-1) yields. The empty pattern accepts any error text.
  EXPECT_EXIT(OpenFrameFile(&sf, 3), testing::ExitedWithCode(255), "");
}

TEST(PicSourceRead, DroppedChromaIsConsumedButNotStored) {
  // 4:0:0 coding of a 4:2:0 file: each frame is luma plus two 4:2:0 chroma
  // planes; the next frame must start after them.
  PictureFormat f = make_format(4, 2, YUV400);
  // make_format gives 4:0:0 no chroma, so the sizes of the file's chroma planes are set by hand
  // below. f.size stays at the 8 luma samples, while a frame takes 8 + 2 + 2 = 12 bytes in the
  // file.
  f.drop_chroma = 1;
  f.width[1] = f.width[2] = 2;
  f.height[1] = f.height[2] = 1;
  f.size_cmp[1] = f.size_cmp[2] = 2;
  std::vector<byte> bytes;
  for (int n = 0; n < 2; ++n) {
    bytes.insert(bytes.end(), 8, (byte)(10 + n));
    bytes.insert(bytes.end(), 4, 0x80);
  }
  const std::string path = temp_path("drop.yuv");
  write_file(path, bytes);
  SourceFile sf;
  std::snprintf(sf.name, sizeof sf.name, "%s", path.c_str());
  open_input_sequence(&sf);
  std::vector<byte> buf(8 + 2, 0x33);  // two guard bytes after the luma
  // Frame 1 must be read from byte 12. Stepping by the luma alone would start at byte 8 and return
  // the 0x80 chroma first.
  ASSERT_EQ(read_frame_from_sequence_file(&sf, 1, 0, 0, &f, buf.data()), 1);
  EXPECT_EQ(std::vector<byte>(buf.begin(), buf.begin() + 8), std::vector<byte>(8, 11));
  EXPECT_EQ(buf[8], 0x33);
  close_input_sequence(&sf);
}

TEST(PicSourceUnpack, PackedOrdersBecomePlanar) {
  // 4:2:2 line Y0 U0 Y1 V0 Y2 U1 Y3 V1.
  {
    const PictureFormat f = make_format(4, 1, YUV422);
    std::vector<byte> a = {0, 100, 1, 200, 2, 101, 3, 201}, b(8);
    byte *buf = a.data(), *ibuf = b.data();
    // Both pointers are passed by address and the result is read through buf rather than a, so the
    // check holds whichever vector buf points to after the call.
    deinterleave_frame(&buf, &ibuf, &f, 1);
    EXPECT_EQ(std::vector<byte>(buf, buf + 8), (std::vector<byte>{0, 1, 2, 3, 100, 101, 200, 201}));
  }
  // 4:2:0 groups U Y Y V Y Y, the luma consecutive in raster order.
  {
    const PictureFormat f = make_format(4, 2, YUV420);
    std::vector<byte> a = {100, 0, 1, 200, 2, 3, 101, 4, 5, 201, 6, 7}, b(12);
    byte *buf = a.data(), *ibuf = b.data();
    deinterleave_frame(&buf, &ibuf, &f, 1);
    EXPECT_EQ(std::vector<byte>(buf, buf + 12), (std::vector<byte>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 200, 201}));
  }
  // 4:4:4 Y U V with two-byte samples.
  {
    const PictureFormat f = make_format(2, 1, YUV444, 2);
    // The low bytes number the samples in file order and the high bytes are 0, so moving single
    // bytes instead of pairs would break the expected pattern.
    std::vector<byte> a = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}, b(12);
    byte *buf = a.data(), *ibuf = b.data();
    deinterleave_frame(&buf, &ibuf, &f, 2);
    EXPECT_EQ(std::vector<byte>(buf, buf + 12), (std::vector<byte>{1, 0, 4, 0, 2, 0, 5, 0, 3, 0, 6, 0}));
  }
}

TEST(PicSourceConvert, RgbFilePlanesBecomeGbr) {
  PictureFormat f = make_format(2, 1, YUV444);
  f.rgb_format = 1;
  const std::vector<byte> buf = {'R', 'R', 'G', 'G', 'B', 'B'};
  Plane p0(1, 2), p1(1, 2), p2(1, 2);
  imgpel **const planes[3] = {p0.rows.data(), p1.rows.data(), p2.rows.data()};
  // The file holds R, G, B, but the planes must come out as G, B, R. One format serves as both
  // source and destination, so no depth change takes part.
  convert_frame_planes(sample_converter_for(&f, &f), buf.data(), &f, &f, 1, planes);
  EXPECT_EQ(p0.data[0], 'G');
  EXPECT_EQ(p1.data[1], 'B');
  EXPECT_EQ(p2.data[0], 'R');
}

TEST(PicSourceConvert, WindowIsCutOrCentred) {
  // Larger source: its top-left part. Smaller source: centred, border kept.
  std::vector<byte> big(6 * 4);
  for (size_t i = 0; i < big.size(); ++i) big[i] = (byte)i;
  Plane small(2, 4, 0xFF);
  // The source is 6 wide and the target 4 x 2, so the second row must start at sample 6, not 4:
  // the reader steps by the source width.
  convert_source_equal_depth(small.rows.data(), big.data(), 6, 4, 4, 2, 1, 0);
  EXPECT_EQ(small.data, (std::vector<imgpel>{0, 1, 2, 3, 6, 7, 8, 9}));

  const std::vector<byte> tiny = {1, 2, 3, 4};  // 2 x 2
  Plane dst(4, 6, 0xFF);
  // Centring 2 x 2 in 6 x 4 leaves (6 - 2) / 2 = 2 columns and (4 - 2) / 2 = 1 row before it, so
  // source sample (0, 0) lands at row 1, column 2.
  convert_source_equal_depth(dst.rows.data(), tiny.data(), 2, 2, 6, 4, 1, 0);
  EXPECT_EQ(dst.rows[1][2], 1);
  EXPECT_EQ(dst.rows[2][3], 4);
  EXPECT_EQ(dst.rows[0][0], 0xFF);
  EXPECT_EQ(dst.rows[3][5], 0xFF);
}

TEST(PicSourceConvert, SixteenBitSourceIsRoundedToEightWithoutWrapping) {
  const std::vector<byte> raw = {0x7F, 0x12, 0x80, 0x12, 0xFF, 0xFF};  // LE 0x127F, 0x1280, 0xFFFF
  Plane dst(1, 3);
  // The shift of 8 rounds at half: 0x127F is just below and gives 0x12, 0x1280 gives 0x13. 0xFFFF
  // would round up to 0x100, whose low byte is 0, so it must be clipped to 0xFF.
  convert_source_rescale(dst.rows.data(), raw.data(), 3, 1, 3, 1, 2, 8);
  EXPECT_EQ(dst.data, (std::vector<imgpel>{0x12, 0x13, 0xFF}));
}

// Each refused call exits in a child with 500 & 255 = 244. The rescale pairs are sample bytes and
// shift: a shift of 1 means 9 bits in one byte, 9 means 17 bits in two, and -1 a source below 8
// bits.
TEST(PicSourceConvert, UnsupportedDepthsAreRefused) {
  const std::vector<byte> raw(8);
  Plane dst(1, 4);
  EXPECT_EXIT(convert_source_equal_depth(dst.rows.data(), raw.data(), 4, 1, 4, 1, 2, 0),
              testing::ExitedWithCode(500 & 255), "higher bit depth than imgpel");
  // The rescale takes a source depth that fits its samples' bytes down to 8 bits.
  for (const auto &[bytes, shift] : {std::pair{1, 1}, std::pair{2, 9}, std::pair{1, -1}})
    EXPECT_EXIT(convert_source_rescale(dst.rows.data(), raw.data(), 4, 1, 4, 1, bytes, shift),
                testing::ExitedWithCode(500 & 255), "higher bit depth than imgpel")
        << bytes << " " << shift;
}

TEST(PicSourceConvert, TenBitSourceIsRoundedToEight) {
  // LE 10-bit samples 0, 1, 2, 1021 and 1023.
  const std::vector<byte> raw = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0xFD, 0x03, 0xFF, 0x03};
  Plane dst(1, 5);
  // With a shift of 2 the result is (v + 2) >> 2: 1 gives 0, 2 gives 1, 1021 gives 255, and 1023
  // would give 256 but is clipped to 255.
  convert_source_rescale(dst.rows.data(), raw.data(), 5, 1, 5, 1, 2, 2);
  EXPECT_EQ(dst.data, (std::vector<imgpel>{0, 0, 1, 255, 255}));
}

TEST(PicSourcePrep, PaddingReplicatesEdges) {
  PictureFormat f = make_format(2, 2, YUV400);
  Plane p(4, 4, 0);
  p.rows[0][0] = 1; p.rows[0][1] = 2;
  p.rows[1][0] = 3; p.rows[1][1] = 4;
  imgpel **const planes[3] = {p.rows.data(), nullptr, nullptr};
  // The 2 x 2 picture grows to 4 x 4 in place. The chroma target is 0 x 0, which goes with the
  // null chroma planes.
  pad_picture(&f, 4, 4, 0, 0, planes);
  EXPECT_EQ(p.data, (std::vector<imgpel>{1, 2, 2, 2, 3, 4, 4, 4, 3, 4, 4, 4, 3, 4, 4, 4}));
}

TEST(PicSourcePrep, ChromaExchangeAndSixTapFilter) {
  ImageBuffer in, out;
  in.format = make_format(4, 4, YUV420);
  out.format = in.format;
  Plane y(4, 4), u(2, 2, 10), v(2, 2, 20), oy(4, 4), ou(2, 2), ov(2, 2);
  for (int i = 0; i < 16; ++i) y.data[i] = (imgpel)(i * 10);
  // The buffers only borrow the rows of the Plane objects, which must outlive every call below.
  in.frm_data[0] = y.rows.data(); in.frm_data[1] = u.rows.data(); in.frm_data[2] = v.rows.data();
  out.frm_data[0] = oy.rows.data(); out.frm_data[1] = ou.rows.data(); out.frm_data[2] = ov.rows.data();

  // Mode 2 copies luma and swaps the two chroma planes. It leaves 20 in ou, so the 10 expected
  // after mode 4 proves that the plane was written again.
  process_input_planes(2, &in, &out, nullptr, nullptr);
  EXPECT_EQ(oy.data, y.data);
  EXPECT_EQ(ou.data[0], 20);
  EXPECT_EQ(ov.data[0], 10);

  // A constant plane passes the 6-tap filter unchanged (taps sum to 32 x 32).
  process_input_planes(4, &in, &out, nullptr, nullptr);
  EXPECT_EQ(ou.data, std::vector<imgpel>(4, 10));
  // Sample (1, 1) of the ramp, clamped taps worked out by hand: horizontal
  // t(y, 1) = 1*x0 -5*x0 +20*x1 +20*x2 -5*x3 +1*x3 over row y.
  auto t = [&](int r) {
    // The taps cover columns -1 to 4, clamped to 0 to 3, so the outer tap and its neighbour share
    // a sample at each end.
    const imgpel *row = y.rows[r];
    return row[0] - 5 * row[0] + 20 * row[1] + 20 * row[2] - 5 * row[3] + row[3];
  };
  // The same taps run over the row results 480, 1760, 3040 and 4320 and give 76800. Dividing by 32
  // * 32 = 1024 gives 75, halfway between samples (1, 1) = 50 and (2, 2) = 100.
  const int s = t(0) - 5 * t(0) + 20 * t(1) + 20 * t(2) - 5 * t(3) + t(3);
  EXPECT_EQ(oy.rows[1][1], std::min(255, (s + 512) >> 10));
}
