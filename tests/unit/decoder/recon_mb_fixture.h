/*
 * Builds in memory the decoder state that reconstruction and deblocking functions work on, so a
 * test can call them without parsing a stream. TestPicture owns samples and motion and points a
 * StorablePicture at them; TestScene owns one such picture and ties it to the slice, parameter
 * sets and macroblock records through raw pointers. A test constructs a scene, overwrites the
 * fields it cares about, enters reference pictures into the lists and reads results from the work
 * arrays or the picture. Since the decoder structures point into these objects, the vectors behind
 * them must not be resized after construction.
 */
#pragma once
// A small decoding scene for the macroblock reconstruction tests: one
// picture of w x h macroblocks (4:2:0) with its motion field, a slice, the
// decoder state and the macroblock records.
#include <cstring>
#include <memory>
#include <vector>

#include "deblock_filter.h"
#include "decoder_session.h"
#include "dpb_buffer.h"
#include "decoder_records.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"

using namespace quill;
using namespace quill::play;

// Must stay where it was built: pic.imgUV points at the member uv, so a copied object would still
// refer to the planes of its source.
struct TestPicture {
  StorablePicture pic{};
  std::vector<imgpel> y, u, v;
  std::vector<imgpel *> y_rows, u_rows, v_rows;
  imgpel **uv[2];
  std::vector<PicMotionRecord> motion;
  std::vector<PicMotionRecord *> motion_rows;

  // Sizes are in luma samples. A 32 x 16 picture gets 512 luma samples, 128 per chroma plane and 8
  // x 4 motion records, one per 4x4 block.
  TestPicture(int width, int height, imgpel value = 0) {
    y.assign(size_t(width * height), value);
    u.assign(size_t(width * height / 4), value);
    v.assign(size_t(width * height / 4), value);
    // The row tables take addresses inside the planes, so the planes need their final size first.
    for (int r = 0; r < height; ++r) y_rows.push_back(&y[size_t(r * width)]);
    for (int r = 0; r < height / 2; ++r) {
      u_rows.push_back(&u[size_t(r * width / 2)]);
      v_rows.push_back(&v[size_t(r * width / 2)]);
    }
    uv[0] = u_rows.data();
    uv[1] = v_rows.data();
    // Index -1 in both lists means no reference, so a block that a test leaves alone looks as if
    // it had no inter motion.
    motion.assign(size_t(width / 4 * height / 4), PicMotionRecord{{{0, 0}, {0, 0}}, {kNoPicture, kNoPicture}, {-1, -1}, 0});
    for (int r = 0; r < height / 4; ++r) motion_rows.push_back(&motion[size_t(r * width / 4)]);
    pic.size_x = width;
    pic.size_y = height;
    pic.size_x_cr = width / 2;
    pic.size_y_cr = height / 2;
    pic.imgY = y_rows.data();
    pic.imgUV = uv;
    pic.mv_info = motion_rows.data();
    pic.chroma_format_idc = 1;
    pic.structure = FRAME;
  }
};

struct TestScene {
  VideoState vid{};
  LayerBuffers buf{};
  Slice slice{};
  InterPredWork inter;
  SeqParamSet sps{};
  PicParamSet pps{};
  std::unique_ptr<TestPicture> cur;
  std::vector<Macroblock> mbs;
  std::vector<StorablePicture *> lists[2];
  // 16x16 work arrays per plane.
  imgpel pel[3][3][16][16]{};  // [array: pred, rec, spare][plane]
  int ints[2][3][16][16]{};    // [array: cof, rres][plane]
  // Slice arrays are reached as plane, row, column through two levels of pointers; these tables
  // supply the levels over the flat arrays above, which tests can then index directly.
  imgpel *pel_rows[3][3][16];
  int *int_rows[2][3][16];
  imgpel **pel_planes[3][3];
  int **int_planes[2][3];
  std::vector<short> pos;  // PicPos: (x, y) per macroblock address
  std::vector<char> intra;
  std::vector<byte> mode_map;
  std::vector<byte *> mode_rows;

  TestScene(int mbs_x, int mbs_y) : cur(std::make_unique<TestPicture>(16 * mbs_x, 16 * mbs_y)) {
    for (int a = 0; a < 3; ++a)
      for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < 16; ++r) pel_rows[a][p][r] = pel[a][p][r];
        pel_planes[a][p] = pel_rows[a][p];
      }
    for (int a = 0; a < 2; ++a)
      for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < 16; ++r) int_rows[a][p][r] = ints[a][p][r];
        int_planes[a][p] = int_rows[a][p];
      }
    slice.mb_pred = pel_planes[0];
    slice.mb_rec = pel_planes[1];
    slice.cof = int_planes[0];
    slice.mb_rres = int_planes[1];
    slice.p_Vid = &vid;
    slice.inter_work = &inter;
    slice.active_sps = &sps;
    slice.active_pps = &pps;
    slice.dec_picture = &cur->pic;
    slice.structure = FRAME;
    slice.slice_type = P_SLICE;
    for (int l = 0; l < 2; ++l) {
      // Full length from the start, so tests can store entries by index and listX never points at
      // reallocated memory. Entries that no test fills stay null.
      lists[l].assign(MAX_LIST_SIZE, nullptr);
      slice.listX[l] = lists[l].data();
    }
    vid.PicWidthInMbs = unsigned(mbs_x);
    vid.PicSizeInMbs = unsigned(mbs_x * mbs_y);
    vid.mb_cr_size_x = vid.mb_cr_size_y = 8;
    for (int p = 0; p < 3; ++p) {
      // Values of 8-bit samples: 255 is the largest and 128 the middle one used when there is
      // nothing to predict from.
      vid.max_pel_value_comp[p] = 255;
      vid.dc_pred_value_comp[p] = 128;
    }
    vid.bitdepth_scale[0] = vid.bitdepth_scale[1] = 1;
    vid.max_vmv_r = 2048;
    vid.cur_buf = &buf;
    vid.dec_picture = &cur->pic;
    name(*cur);
    // The kernels the decoder picks when it starts.
    install_sample_kernels(&vid);
    // One mode per 4x4 block, 16 to a macroblock, laid out in rows across the whole picture: block
    // (x, y) of the picture is mode_rows[y][x].
    mode_map.assign(size_t(16 * mbs_x * mbs_y), 0);
    for (int r = 0; r < 4 * mbs_y; ++r) mode_rows.push_back(&mode_map[size_t(r * 4 * mbs_x)]);
    buf.ipredmode = mode_rows.data();
    slice.ipredmode = mode_rows.data();
    mbs.assign(size_t(mbs_x * mbs_y), Macroblock{});
    // Macroblock 3 of a 2 x 2 scene gets column 1 and row 1, block position (4, 4), luma (16, 16)
    // and chroma (8, 8).
    for (int a = 0; a < mbs_x * mbs_y; ++a) {
      Macroblock &m = mbs[size_t(a)];
      m.slice = &slice;
      m.p_Vid = &vid;
      m.mb_addr = a;
      m.mb_col = int16_t(a % mbs_x);
      m.mb_row = int16_t(a / mbs_x);
      m.blk_col = 4 * m.mb_col;
      m.blk_row = m.blk_row_aff = 4 * m.mb_row;
      m.luma_x = 16 * m.mb_col;
      m.luma_y = 16 * m.mb_row;
      m.chroma_x = 8 * m.mb_col;
      m.chroma_y = 8 * m.mb_row;
      // Inter by default; tests of intra types have to set mb_type and the intra flag themselves.
      m.mb_type = P16x16;
      m.qp = 30;
      m.chroma_qp[0] = m.chroma_qp[1] = 29;
    }
    buf.mb_data = mbs.data();
    // Runs one address past the last macroblock, so the table also has a position for the address
    // that follows the picture.
    for (int a = 0; a <= mbs_x * mbs_y; ++a) {
      pos.push_back(short(a % mbs_x));
      pos.push_back(short(a / mbs_x));
    }
    buf.PicPos = reinterpret_cast<short(*)[2]>(pos.data());
    // Marks every macroblock as intra. Tests clear an entry to make that neighbour unusable under
    // constrained intra prediction.
    intra.assign(size_t(mbs_x * mbs_y), 1);
    slice.intra_block = intra.data();
  }
  // Releases the table that the name calls filled; the pictures themselves belong to the test.
  ~TestScene() { free_picture_table(&vid.picture_pool.names); }
  TestScene(const TestScene &) = delete;
  TestScene &operator=(const TestScene &) = delete;
  // Gives the picture its number in the scene's picture table, as allocation does.
  StorablePicture *name(TestPicture &t) {
    t.pic.id = add_picture(&vid.picture_pool.names, &t.pic);
    return &t.pic;
  }
  Macroblock *mb(int addr) { return &mbs[size_t(addr)]; }
};
