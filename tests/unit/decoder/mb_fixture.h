#pragma once
// Test fixtures of the macroblock layer: a bit-serial CABAC encoder written
// from H.264 9.3.4, reference contexts indexed by ctxIdx from the table pack,
// a bit writer, and a small picture of macroblocks with the records the
// parsing routines read (slice, decoder state, motion field, coefficient
// counts, context sets).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "cabac_decode.h"
#include "cabac_tables.h"
#include "dpb_buffer.h"
#include "decoder_records.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "parset_read.h"

using namespace quill;
using namespace quill::play;

// Bit-serial arithmetic encoder of H.264 9.3.4.2 to 9.3.4.5.
struct TestEncoder {
  uint32_t low = 0, range = 510;
  int outstanding = 0;
  bool first = true;
  std::vector<uint8_t> bytes;
  int bit_count = 0;
  uint8_t cur = 0;

  void put(int b) {
    if (first) first = false;
    else push(b);
    for (; outstanding > 0; --outstanding) push(1 - b);
  }
  void push(int b) {
    cur = static_cast<uint8_t>((cur << 1) | b);
    if (++bit_count == 8) {
      bytes.push_back(cur);
      bit_count = 0;
      cur = 0;
    }
  }
  void renorm() {
    while (range < 256) {
      if (low < 256) put(0);
      else if (low >= 512) {
        low -= 512;
        put(1);
      } else {
        low -= 256;
        ++outstanding;
      }
      range <<= 1;
      low <<= 1;
    }
  }
  void decision(ContextModel *c, int bin) {
    const int state = context_state(*c), mps = context_mps(*c);
    const uint32_t rlps = kRangeTabLPS[state][(range >> 6) & 3];
    range -= rlps;
    if (bin != mps) {
      low += range;
      range = rlps;
      *c = make_context(kTransIdxLPS[state], state == 0 ? 1 - mps : mps);
    } else {
      *c = make_context(kTransIdxMPS[state], mps);
    }
    renorm();
  }
  void bypass(int bin) {
    low <<= 1;
    if (bin) low += range;
    if (low >= 1024) {
      put(1);
      low -= 1024;
    } else if (low < 512) {
      put(0);
    } else {
      low -= 512;
      ++outstanding;
    }
  }
  void terminate(int bin) {
    range -= 2;
    if (bin) {
      low += range;
      range = 2;
      renorm();
      put((low >> 9) & 1);
      push((low >> 8) & 1);
      push(1);  // rbsp_stop_one_bit
      while (bit_count != 0) push(0);
    } else {
      renorm();
    }
  }
};


// Contexts by ctxIdx, initialised from the table pack's (m, n) values the way
// H.264 9.3.1.1 does, independently of the decoder's own context layout.
struct StandardContexts {
  ContextModel ctx[1024]{};
  // col 0: I and SI slices, 1..3: cabac_init_idc 0..2
  StandardContexts(int qp, int col) {
    const std::string name = std::string(QUILL_TABLES_DIR) + "/table-9-12-to-9-33-cabac-init-mn.txt";
    FILE *f = std::fopen(name.c_str(), "r");
    if (f == nullptr) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (line[0] == '#') continue;
      int idx;
      char v[8][16];
      if (std::sscanf(line, "%d %15s %15s %15s %15s %15s %15s %15s %15s", &idx, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                      v[7]) != 9 || idx < 0 || idx > 1023)
        continue;
      if (std::strcmp(v[2 * col], "-") == 0) continue;
      const int m = std::atoi(v[2 * col]), n = std::atoi(v[2 * col + 1]);
      const int q = qp < 0 ? 0 : qp;
      int p = ((m * q) >> 4) + n;
      p = p < 1 ? 1 : (p > 126 ? 126 : p);
      ctx[idx] = make_context(p <= 63 ? 63 - p : p - 64, p <= 63 ? 0 : 1);
    }
    std::fclose(f);
  }
  ContextModel *operator[](int idx) { return &ctx[idx]; }
};

// Writes CABAC bins with the standard contexts and hands the finished slice
// data to a decoder engine.
struct CabacWriter {
  StandardContexts std_ctx;
  TestEncoder enc;
  CabacWriter(int qp, int col) : std_ctx(qp, col) {}
  void bin(int ctx_idx, int value) { enc.decision(std_ctx[ctx_idx], value); }
  void bypass(int value) { enc.bypass(value); }
  void terminate(int value) { enc.terminate(value); }
  // Bins of a string such as "1001" with one ctxIdx per bin position.
  void bins(const std::string &s, const std::vector<int> &ctx_of_bin) {
    for (size_t i = 0; i < s.size(); ++i) bin(ctx_of_bin[i < ctx_of_bin.size() ? i : ctx_of_bin.size() - 1], s[i] - '0');
  }
  // k-th order Exp-Golomb suffix in bypass bins (H.264 9.3.2.3).
  void exp_golomb(unsigned value, int k) {
    for (;;) {
      if (value >= (1u << k)) {
        bypass(1);
        value -= 1u << k;
        ++k;
      } else {
        bypass(0);
        while (k--) bypass((value >> k) & 1);
        break;
      }
    }
  }
  // Ends the slice data with end_of_slice_flag 1 unless the last bin already
  // was a terminating one (I_PCM).
  std::vector<uint8_t> finish(bool terminated = false) {
    if (!terminated) enc.terminate(1);
    std::vector<uint8_t> out = enc.bytes;
    out.resize(out.size() + 4, 0);
    return out;
  }
};

// MSB-first bit writer for CAVLC data.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void put_string(const char *s) {
    for (; *s; ++s)
      if (*s == '0' || *s == '1') put(static_cast<uint32_t>(*s - '0'), 1);
  }
  void ue(uint32_t v) {
    const uint32_t x = v + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    put(0, n);
    put(x, n + 1);
  }
  void se(int v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
};

// A picture of w x h macroblocks (frame or MBAFF) with one slice and the
// records that parsing reads and writes.
struct MbScene {
  VideoState vid{};
  LayerBuffers buf{};
  Slice slice{};
  SeqParamSet sps{};
  PicParamSet pps{};
  StorablePicture pic{};
  std::vector<Macroblock> mbs;
  std::vector<PicMotionRecord> motion;
  std::vector<PicMotionRecord *> motion_rows;
  std::vector<short> pos;
  std::vector<char> intra;
  std::vector<byte> mode_map;
  std::vector<byte *> mode_rows;
  std::vector<StorablePicture *> lists[6];
  StorablePicture refs[4]{};
  Bitstream bs{};
  ArithDecoder dec{};
  DataPartition part{};
  std::vector<uint8_t> data;
  int w, h;

  MbScene(int mbs_x, int mbs_y, int mbaff = 0) : w(mbs_x), h(mbs_y) {
    const int n = mbs_x * mbs_y;
    vid.PicWidthInMbs = static_cast<unsigned>(mbs_x);
    vid.PicSizeInMbs = vid.FrameSizeInMbs = static_cast<unsigned>(n);
    vid.yuv_format = 1;
    vid.mb_size[0][0] = vid.mb_size[0][1] = 16;
    vid.mb_size[1][0] = vid.mb_size[1][1] = 8;
    vid.mb_size[2][0] = vid.mb_size[2][1] = 8;
    vid.num_cdc_coeff = 4;
    vid.cur_buf = &buf;
    vid.dec_picture = &pic;
    pic.id = add_picture(&vid.picture_pool.names, &pic);
    for (StorablePicture &r : refs) r.id = add_picture(&vid.picture_pool.names, &r);
    install_neighbour_locators(&vid, mbaff);
    get_mem4D(&buf.nz_coeff, n, 3, 4, 4);
    for (int a = 0; a <= n; ++a) {
      // MBAFF pairs: PicPos holds the pair position (x, pair row).
      pos.push_back(static_cast<short>(a % mbs_x));
      pos.push_back(static_cast<short>(a / mbs_x));
    }
    buf.PicPos = reinterpret_cast<short(*)[2]>(pos.data());
    motion.assign(static_cast<size_t>(16 * n), PicMotionRecord{{{0, 0}, {0, 0}}, {kNoPicture, kNoPicture}, {-1, -1}, 0});
    for (int r = 0; r < 4 * mbs_y; ++r) motion_rows.push_back(&motion[static_cast<size_t>(r * 4 * mbs_x)]);
    pic.mv_info = motion_rows.data();
    pic.size_x = 16 * mbs_x;
    pic.size_y = 16 * mbs_y;
    mode_map.assign(static_cast<size_t>(16 * n), 0);
    for (int r = 0; r < 4 * mbs_y; ++r) mode_rows.push_back(&mode_map[static_cast<size_t>(r * 4 * mbs_x)]);
    buf.ipredmode = mode_rows.data();
    intra.assign(static_cast<size_t>(n), 0);
    slice.p_Vid = &vid;
    slice.active_sps = &sps;
    slice.active_pps = &pps;
    slice.dec_picture = &pic;
    slice.structure = FRAME;
    slice.slice_type = P_SLICE;
    slice.mb_aff_frame_flag = mbaff;
    slice.ipredmode = mode_rows.data();
    slice.intra_block = intra.data();
    slice.coeff_ctr = -1;
    slice.qp = 26;
    for (int l = 0; l < 6; ++l) {
      lists[l].assign(MAX_LIST_SIZE, nullptr);
      slice.listX[l] = lists[l].data();
    }
    for (int l = 0; l < 2; ++l) {
      slice.listXsize[l] = 4;
      slice.num_ref_idx_active[l] = 4;
      for (int r = 0; r < 4; ++r) lists[l][static_cast<size_t>(r)] = &refs[r];
    }
    slice.mot_ctx = create_contexts_MotionInfo();
    slice.tex_ctx = create_contexts_TextureInfo();
    mbs.assign(static_cast<size_t>(n), Macroblock{});
    for (int a = 0; a < n; ++a) {
      Macroblock &m = mbs[static_cast<size_t>(a)];
      m.slice = &slice;
      m.p_Vid = &vid;
      m.mb_addr = a;
      place(m, a);
      m.mb_type = P16x16;
      m.slice_number = 0;
      m.qp = 26;
    }
    buf.mb_data = mbs.data();
    slice.mb_data = mbs.data();
    part.bitstream = &bs;
    part.de_cabac = &dec;
    slice.partArr = &part;
  }
  ~MbScene() {
    free_picture_table(&vid.picture_pool.names);
    free_mem4D(buf.nz_coeff);
    free_contexts_MotionInfo(slice.mot_ctx);
    free_contexts_TextureInfo(slice.tex_ctx);
  }
  MbScene(const MbScene &) = delete;
  MbScene &operator=(const MbScene &) = delete;

  // Block and sample positions of macroblock addr.
  void place(Macroblock &m, int a) const {
    int x, y;
    if (slice.mb_aff_frame_flag) {
      x = (a / 2) % w;
      y = 2 * ((a / 2) / w) + a % 2;
    } else {
      x = a % w;
      y = a / w;
    }
    m.mb_col = static_cast<int16_t>(x);
    m.mb_row = static_cast<int16_t>(y);
    m.blk_col = 4 * x;
    m.blk_row = m.blk_row_aff = 4 * y;
    m.luma_x = 16 * x;
    m.luma_y = 16 * y;
    m.chroma_x = 8 * x;
    m.chroma_y = 8 * y;
  }
  Macroblock *mb(int addr) { return &mbs[static_cast<size_t>(addr)]; }
  // Makes addr the current macroblock: neighbours from the slice records.
  Macroblock *current(int addr) {
    Macroblock *m = mb(addr);
    slice.current_mb_nr = addr;
    check_neighbour_availability(m);
    cabac_neighbour_availability(m);
    return m;
  }
  // Context sets of the slice type at the given QP and cabac_init_idc.
  void init_contexts(int slice_type, int qp, int idc) {
    slice.slice_type = slice_type;
    slice.qp = qp;
    slice.model_number = idc;
    init_cabac_contexts(slice.mot_ctx, slice.tex_ctx, qp, slice_type == I_SLICE || slice_type == SI_SLICE, idc);
  }
  void start_cabac(std::vector<uint8_t> bytes) {
    data = std::move(bytes);
    bs.streamBuffer = data.data();
    bs.byte_length = static_cast<int>(data.size());
    arith_decoder_start(&dec, data.data(), 0, &bs.cabac_read_pos, static_cast<int>(data.size()));
  }
  void start_cavlc(const BitWriter &w) {
    data = w.bytes;
    data.resize(data.size() + 8, 0);
    bs.streamBuffer = data.data();
    bs.byte_length = static_cast<int>(data.size());
    bs.bit_offset = 0;
  }
};
