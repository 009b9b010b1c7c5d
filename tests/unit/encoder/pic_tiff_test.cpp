// TIFF source frames: tiny files written by the test in both byte orders,
// and malformed files that must be refused with their message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "input_config.h"
#include "tiff.h"

using namespace quill;
using namespace quill::pack;

namespace {

// Checks the TIFF reader against files assembled in memory, saved to the temp directory and read
// back through ReadTIFFImage. A TiffBuilder holds pixels and directory entries; default_entries
// must follow the choice of size, depth and strip rows, and build then turns both into bytes.
// Well-formed files are compared byte by byte with the expected frame, in RGB and converted to
// 4:2:0. Malformed ones start from a good file that one edit spoils, either in the entries before
// another build or in the finished bytes.
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::vector<uint32_t> values;
};

// Builds a TIFF of w x h RGB pixels (bits 8 or 16) with one strip per
// `rows_per_strip` rows; `edit` may change the entries before writing.
struct TiffBuilder {
  bool little = true;
  int w = 4, h = 2, bits = 8, rows_per_strip = 2;
  std::vector<uint16_t> rgb;  // w * h * 3 values at the file's bit depth
  std::vector<Entry> entries;
  std::vector<byte> out;

  // The byte order of the whole file rests on this method, since put32, set16 and set32 go through
  // it. Only the low 16 bits of v are written.
  void put16(std::vector<byte> &o, uint32_t v) const {
    if (little) { o.push_back(v & 0xff); o.push_back((v >> 8) & 0xff); }
    else { o.push_back((v >> 8) & 0xff); o.push_back(v & 0xff); }
  }
  // The halves are ordered here and the bytes within them by put16: 0x01020304 becomes 04 03 02 01
  // in little-endian and 01 02 03 04 in big-endian.
  void put32(std::vector<byte> &o, uint32_t v) const {
    if (little) { put16(o, v & 0xffff); put16(o, v >> 16); }
    else { put16(o, v >> 16); put16(o, v & 0xffff); }
  }
  void set16(size_t at, uint32_t v) { std::vector<byte> t; put16(t, v); std::memcpy(&out[at], t.data(), 2); }
  // Overwrites bytes already laid out, so at + 4 must not exceed out.size().
  void set32(size_t at, uint32_t v) { std::vector<byte> t; put32(t, v); std::memcpy(&out[at], t.data(), 4); }

  // The strip count rounds up: 2 rows at 1 per strip give (2 + 1 - 1) / 1 = 2 strips, of 12 bytes
  // each at width 4 and 8 bits. Offsets of 0 mean "not placed yet" and are filled in by build.
  // Each strip is given the size of a full one, so h should be a multiple of rows_per_strip.
  void default_entries() {
    const int strips = (h + rows_per_strip - 1) / rows_per_strip;
    const uint32_t strip_bytes = (uint32_t)(rows_per_strip * w * 3 * bits / 8);
    std::vector<uint32_t> offs(strips, 0), counts(strips, strip_bytes);
    entries = {
        {256, 3, 1, {(uint32_t)w}},       {257, 3, 1, {(uint32_t)h}},
        {258, 3, 3, {(uint32_t)bits, (uint32_t)bits, (uint32_t)bits}},
        {259, 3, 1, {1}},                 {262, 3, 1, {2}},
        {273, 4, (uint32_t)strips, offs}, {274, 3, 1, {1}},
        {277, 3, 1, {3}},                 {278, 3, 1, {(uint32_t)rows_per_strip}},
        {279, 4, (uint32_t)strips, counts}, {282, 5, 1, {72, 1}},
        {283, 5, 1, {72, 1}},             {284, 3, 1, {1}},
    };
  }

  // Lays out: header, pixel data, out-of-line values, directory.
  void build() {
    // Starting afresh lets an edit change entries and build again. Strip offsets filled in by the
    // first build stay in the entries and remain right, because the pixels start at byte 8 each
    // time.
    out.clear();
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put16(out, 42);
    put32(out, 0);  // directory offset, set below
    const size_t data_at = out.size();
    for (uint16_t v : rgb) {
      if (bits == 8) out.push_back((byte)v);
      else put16(out, v);
    }
    // Strip offsets follow from the data position.
    for (Entry &e : entries)
      if (e.tag == 273)
        for (size_t s = 0; s < e.values.size(); ++s)
          if (e.values[s] == 0) e.values[s] = (uint32_t)(data_at + s * rows_per_strip * w * 3 * bits / 8);
    // Arrays too long for an entry are written before the directory, and their positions are kept
    // here for the entries to point to. Inline values leave their slot at 0.
    std::vector<size_t> value_at(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry &e = entries[i];
      const unsigned size = e.type == 3 ? 2 : 4;
      // A type 5 value is a fraction of two 32-bit numbers, so a count of 1 takes 8 bytes and goes
      // out of line.
      const size_t n = e.type == 5 ? 2 * e.count : e.count;
      if (n * size > 4) {
        value_at[i] = out.size();
        for (size_t k = 0; k < n; ++k) {
          // A count larger than the list is padded with zeros here; the inline branch below has no
          // such padding and needs at least n values.
          const uint32_t v = k < e.values.size() ? e.values[k] : 0;
          if (size == 2) put16(out, v); else put32(out, v);
        }
      }
    }
    // TIFF wants the directory to begin at an even offset.
    if (out.size() & 1) out.push_back(0);
    // The directory position is known only now, so the placeholder at byte 4 of the header is
    // patched.
    set32(4, (uint32_t)out.size());
    put16(out, (uint32_t)entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry &e = entries[i];
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      const unsigned size = e.type == 3 ? 2 : 4;
      const size_t n = e.type == 5 ? 2 * e.count : e.count;
      if (n * size > 4) {
        put32(out, (uint32_t)value_at[i]);
      } else {
        std::vector<byte> field;
        for (size_t k = 0; k < n; ++k) {
          if (size == 2) put16(field, e.values[k]); else put32(field, e.values[k]);
        }
        // Short values sit at the start of the four-byte field in both byte orders, so the padding
        // follows them: width 4 in a big-endian file is 00 04 00 00.
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      }
    }
    // A next-directory offset of 0 ends the chain. These 4 bytes are the ones the edits subtract
    // when they locate the entries from the end of the file.
    put32(out, 0);
  }
  // Returns a reference into entries, so edits take effect at the next build. An unknown tag
  // throws, as there is no entry to refer to.
  Entry &entry(uint16_t tag) {
    for (Entry &e : entries)
      if (e.tag == tag) return e;
    throw 0;
  }
};

// Opening with "wb" replaces an earlier file of the same leaf, so a leaf can be reused once its
// previous content has been read.
std::string write_temp(const std::string &leaf, const std::vector<byte> &bytes) {
  const std::string path = std::string(::testing::TempDir()) + "pic_tiff_" + leaf;
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// Three full-size planes of one byte per sample, whatever the depth of the file: 4 x 2 gives 8 per
// plane and 24 in all.
PictureFormat rgb_format(int w, int h) {
  PictureFormat f;
  f.yuv_format = 3;
  f.rgb_format = 1;
  f.width[0] = f.width[1] = f.width[2] = w;
  f.height[0] = f.height[1] = f.height[2] = h;
  f.size_cmp[0] = f.size_cmp[1] = f.size_cmp[2] = w * h;
  f.size = 3 * w * h;
  return f;
}

// Interleaved is set because the reader refuses an RGB source without it.
struct Fixture {
  InputConfig inp{};
  SourceFile sf;
  Fixture(const std::string &path) {
    inp.Interleaved = 1;
    std::snprintf(sf.name, sizeof sf.name, "%s", path.c_str());
  }
};

// For the 24 samples of a 4 x 2 picture the largest value is 23 * 7 + 3 = 164, so they all fit in
// 8 bits.
std::vector<uint16_t> ramp(int n) {
  std::vector<uint16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = (uint16_t)(i * 7 + 3);
  return v;
}

}  // namespace

TEST(PicTiff, LittleAndBigEndianFilesGiveTheSameFrame) {
  for (int bits : {8, 16}) {
    std::vector<std::vector<byte>> frames;
    for (bool little : {true, false}) {
      TiffBuilder b;
      b.little = little;
      b.bits = bits;
      b.rows_per_strip = 1;  // two strips
      b.rgb = ramp(b.w * b.h * 3);
      if (bits == 16)
        for (uint16_t &v : b.rgb) v = (uint16_t)(v * 257);
      b.default_entries();
      b.build();
      Fixture fx(write_temp(little ? "le.tif" : "be.tif", b.out));
      PictureFormat f = rgb_format(b.w, b.h);
      // 0xEE does not occur in the ramp, so a byte the reader leaves unwritten shows up in the
      // comparison.
      std::vector<byte> buf(f.size, 0xEE);
      ASSERT_EQ(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), 1);
      frames.push_back(buf);
    }
    EXPECT_EQ(frames[0], frames[1]) << bits << " bits";
    // Declared RGB with one-byte samples: the high byte of each value, i.e.
    // the file's 8-bit samples in file order.
    const std::vector<uint16_t> expect = ramp(4 * 2 * 3);
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(frames[0][i], (byte)expect[i]) << i;
  }
}

TEST(PicTiff, RgbToYuv420AtFullRange) {
  RgbToYuv c;
  // The weights are in units of 1/16384: 4899, 9617 and 1868 are 0.299, 0.587 and 0.114 and add up
  // to exactly 16384.
  ASSERT_EQ(RGB_YUV_initialize(&c, 3, 0, 65535), 0);
  EXPECT_EQ(c.yr, 4899);
  EXPECT_EQ(c.yg, 9617);
  EXPECT_EQ(c.yb, 1868);
  EXPECT_EQ(c.ub, 8192);
  EXPECT_EQ(c.vr, 8192);
  EXPECT_LT(c.ur, 0);
  EXPECT_LT(c.vb, 0);
  // Code 2 returns 1. As c is used again for U below, that check also relies on the coefficients c
  // holds after this call.
  EXPECT_EQ(RGB_YUV_initialize(&c, 2, 0, 65535), 1);

  TiffBuilder b;
  b.rgb.clear();
  for (int i = 0; i < b.w * b.h; ++i) {
    b.rgb.push_back(200);
    b.rgb.push_back(100);
    b.rgb.push_back(50);
  }
  b.default_entries();
  b.build();
  Fixture fx(write_temp("yuv.tif", b.out));
  fx.inp.VideoCode = 3;
  fx.inp.StandardRange = 0;
  PictureFormat f;
  f.yuv_format = 1;
  f.width[0] = 4; f.height[0] = 2;
  f.width[1] = f.width[2] = 2; f.height[1] = f.height[2] = 1;
  f.size_cmp[0] = 8; f.size_cmp[1] = f.size_cmp[2] = 2;
  // 8 luma bytes, then 2 each for U and V, so U starts at buf[8].
  f.size = 12;
  std::vector<byte> buf(f.size);
  ASSERT_EQ(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), 1);
  // 8-bit samples are scaled to the high byte of 16 bits and the result is shifted back. Here R is
  // 51200, Y comes to 31795 and the stored byte is 31795 >> 8 = 124.
  const int R = 200 << 8, G = 100 << 8, B = 50 << 8;
  const int Y = (4899 * R + 9617 * G + 1868 * B + 8192) >> 14;
  const int U = (c.ur * R + c.ug * G + 8192 * B + c.chroma_offset) >> 14;
  EXPECT_EQ(buf[0], Y >> 8);
  EXPECT_EQ(buf[7], Y >> 8);
  // A uniform picture passes both chroma filters unchanged (taps sum to one).
  RgbToYuv c3;
  RGB_YUV_initialize(&c3, 3, 0, 65535);
  EXPECT_EQ(buf[8], (byte)(((c3.ur * R + c3.ug * G + c3.ub * B + c3.chroma_offset) >> 14) >> 8));
  EXPECT_EQ(buf[8], U >> 8);
  EXPECT_EQ(buf[9], buf[8]);
}

TEST(PicTiff, WhiteAtFullRange) {
  RgbToYuv c;
  ASSERT_EQ(RGB_YUV_initialize(&c, 3, 0, 65535), 0);
  const int64_t w = 65535;
  // White must stay at the top of the 16-bit range; a weight sum only 1 too high would add about 4
  // and overflow it. In the same way the chroma weights have to cancel for grey to land on 32768.
  EXPECT_EQ((c.yr * w + c.yg * w + c.yb * w + c.luma_offset) >> 14, 65535);
  EXPECT_EQ((c.ur * w + c.ug * w + c.ub * w + c.chroma_offset) >> 14, 32768);
}

// Each malformed file ends the program through the fatal exit with report
// (code -1) after its message on the error stream.
TEST(PicTiffDeathTest, MalformedFilesAreRefused) {
  // The edit runs on a builder that has already been built. Changes to out act directly, while
  // changes to entries or rgb need another build, which would discard earlier changes to out.
  struct Case {
    const char *name;
    void (*edit)(TiffBuilder &);
    const char *message;
  };
  const Case cases[] = {
      {"magic", [](TiffBuilder &b) { b.out[0] = 'X'; }, "Not a TIFF file"},
      {"version", [](TiffBuilder &b) { b.set16(2, 43); }, "arbitrary != 42"},
      {"directory", [](TiffBuilder &b) { b.set32(4, (uint32_t)b.out.size() + 100); }, "directory lies outside"},
      {"truncated", [](TiffBuilder &b) { b.out.resize(b.out.size() - 20); }, "directory lies outside"},
      {"strip", [](TiffBuilder &b) {
         b.entry(273).values = {100000};
         b.build();
       }, "strip 0 lies outside the file"},
      {"short strips", [](TiffBuilder &b) {
         b.entry(279).values = {3};
         b.build();
       }, "the image needs 24"},
      {"long strips", [](TiffBuilder &b) {
         b.entry(279).values = {30};
         // The pixel data grows along with the byte count, so the strip still lies inside the file
         // and only the total differs from 4 * 2 * 3 = 24.
         b.rgb.resize(30);
         b.build();
       }, "the image needs 24"},
      {"length", [](TiffBuilder &b) {
         b.entry(257).values = {1081};
         b.build();
       }, "ImageLength \\(1081\\) exceeds builtin maximum of 1080"},
      {"bits count", [](TiffBuilder &b) {
         b.entry(258).count = 1;
         b.entry(258).values = {8};
         b.build();
       }, "only \\[3\\] supported"},
      {"bits differ", [](TiffBuilder &b) {
         b.entry(258).values = {8, 16, 8};
         b.build();
       }, "must be the same for all samples"},
      {"bits 12", [](TiffBuilder &b) {
         b.entry(258).values = {12, 12, 12};
         b.build();
       }, "Only 8 or 16 BitsPerSample"},
      {"compressed", [](TiffBuilder &b) {
         b.entry(259).values = {5};
         b.build();
       }, "Only uncompressed TIFF files supported"},
      {"orientation", [](TiffBuilder &b) {
         b.entry(274).values = {3};
         b.build();
       }, "Only Orientation 1 is supported"},
      {"planar", [](TiffBuilder &b) {
         b.entry(284).values = {2};
         b.build();
       }, "PlanarConfiguration 1"},
      {"values outside", [](TiffBuilder &b) {
         // BitsPerSample values pointed past the end of the file.
         b.build();
         // The file ends with 12 bytes per entry and the 4-byte end mark, so this is the first
         // entry. An entry's value field is 8 bytes into it.
         const size_t dir = b.out.size() - 4 - 12 * b.entries.size();
         for (size_t i = 0; i < b.entries.size(); ++i)
           if (b.entries[i].tag == 258) b.set32(dir + 12 * i + 8, 0x7ffffff0u);
       }, "values of tag 258 lie outside the file"},
      {"width outside", [](TiffBuilder &b) {
         // Any value array of a used tag is checked, not only the strip tables.
         b.entry(256) = {256, 4, 2, {4, 0}};
         b.build();
         const size_t dir = b.out.size() - 4 - 12 * b.entries.size();
         // Tag 256 is the first entry, so no index is needed. Two 4-byte values exceed the field,
         // which makes it an offset.
         b.set32(dir + 8, 0xfffffff0u);
       }, "values of tag 256 lie outside the file"},
      {"width", [](TiffBuilder &b) {
         b.entry(256).values = {6};
         // 6 * 2 * 3 = 36 bytes keep the strip consistent with the new width, leaving the mismatch
         // with the encoder's width as the only error.
         b.rgb.resize(36);
         b.entry(279).values = {36};
         b.build();
       }, "Tiff width \\(6\\) different from encoder input width \\(4\\)"},
  };
  for (const Case &c : cases) {
    TiffBuilder b;
    b.rgb = ramp(b.w * b.h * 3);
    b.default_entries();
    b.build();
    c.edit(b);
    Fixture fx(write_temp("bad.tif", b.out));
    PictureFormat f = rgb_format(4, 2);
    std::vector<byte> buf(f.size);
    // The reader runs in a child process, so its exit does not end the loop. The exit status keeps
    // only the low 8 bits, turning -1 into 255, and the message is a regular expression, hence the
    // escaped brackets.
    EXPECT_EXIT(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), testing::ExitedWithCode(255), c.message)
        << c.name;
  }
}

TEST(PicTiffDeathTest, RgbSourceMustBeInterleavedAndFileMustExist) {
  Fixture fx(std::string(::testing::TempDir()) + "pic_tiff_absent.tif");
  PictureFormat f = rgb_format(4, 2);
  std::vector<byte> buf(f.size);
  EXPECT_EXIT(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), testing::ExitedWithCode(255),
              "Couldn't open to read:  .*pic_tiff_absent.tif");
  // The file is still absent, so getting this message shows that interleaving is checked before
  // the file is opened.
  fx.inp.Interleaved = 0;
  EXPECT_EXIT(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), testing::ExitedWithCode(255),
              "has not been declared as interleaved");
}

TEST(PicTiff, NumberedNameUsesStartFrame) {
  TiffBuilder b;
  b.rgb = ramp(b.w * b.h * 3);
  b.default_entries();
  b.build();
  write_temp("num_0003.tif", b.out);
  Fixture fx("");
  // Frame 0 counted from StartFrame 3, with four zero-padded digits between head and tail, gives
  // pic_tiff_num_0003.tif, the file written above.
  fx.inp.StartFrame = 3;
  std::snprintf(fx.sf.fhead, sizeof fx.sf.fhead, "%spic_tiff_num_", ::testing::TempDir().c_str());
  std::snprintf(fx.sf.ftail, sizeof fx.sf.ftail, ".tif");
  fx.sf.num_digits = 4;
  fx.sf.zero_pad = 1;
  PictureFormat f = rgb_format(4, 2);
  std::vector<byte> buf(f.size);
  EXPECT_EQ(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), 1);

  // A composed name that does not fit gives 0 without reading.
  std::string longhead(250, 'a');
  // 250 + 4 digits + 4 for the tail make 258 characters. Unlike the malformed files, this case
  // returns to the caller, so standard error can be captured in the same process.
  std::snprintf(fx.sf.fhead, sizeof fx.sf.fhead, "%s", longhead.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadTIFFImage(&fx.inp, &fx.sf, 0, &f, buf.data()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("file name is too large"), std::string::npos);
}
