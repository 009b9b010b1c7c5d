/*
 * The constructor sizes flat vectors, builds tables of row pointers over them and hands the raw
 * pointers to a VideoState, so code that indexes by row and column runs on plain test storage.
 * Everything is laid out for 8-bit 4:2:0, and samples, coefficient counts and intra marks start at
 * zero. The macroblocks get their links back to this state from one_slice, which has to run before
 * code that follows them.
 */
#pragma once
// A small hand-built layer for the slice and macroblock tests: a picture of
// w x h macroblocks with its macroblock array, position table, non-zero
// counts, motion field, parameter sets and one reconstructed picture.
#include <cstring>
#include <memory>
#include <vector>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "neighbour.h"
#include "parset.h"
#include "slice.h"
#include "stats.h"
#include "storable_picture.h"

using namespace quill;
using namespace quill::pack;

// The state points straight at members such as sps, pps, stats and pic, so a copy would still
// refer to the original object. The vectors must not be resized once the constructor has taken
// their addresses.
struct MbLayer {
  int w, h;
  VideoState vid{};
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  SeqParamSet sps{};
  PicParamSet pps{};
  CodingStats stats;
  Picture pic{};
  std::vector<Macroblock> mbs;
  std::vector<int16_t> pos_rows;
  std::vector<int16_t *> pos;
  std::vector<int> nz_store;
  std::vector<int *> nz_cols;
  std::vector<int **> nz;
  std::vector<PicMotionRecord> motion_store;
  std::vector<PicMotionRecord *> motion_rows;
  std::vector<imgpel> luma, cb, cr;
  std::vector<imgpel *> luma_rows, cb_rows, cr_rows;
  StorablePicture recon;
  std::vector<int16_t> intra_block;

  MbLayer(int width_mbs, int height_mbs, bool mbaff = false) : w(width_mbs), h(height_mbs) {
    const int n = w * h;
    vid.p_Inp = inp.get();
    vid.active_sps = &sps;
    vid.active_pps = &pps;
    vid.PicWidthInMbs = w;
    vid.PicHeightInMapUnits = h;
    vid.FrameHeightInMbs = h;
    vid.FrameSizeInMbs = n;
    vid.PicSizeInMbs = n;
    vid.width = 16 * w;
    vid.height = 16 * h;
    vid.bitdepth_luma = vid.bitdepth_chroma = 8;
    vid.yuv_format = 1;
    vid.num_blk8x8_uv = 2;
    vid.num_cdc_coeff = 4;
    vid.mb_cr_size_x = vid.mb_cr_size_y = 8;
    vid.mb_size[0][0] = vid.mb_size[0][1] = 16;
    for (int p = 1; p < 3; ++p) vid.mb_size[p][0] = vid.mb_size[p][1] = 8;
    vid.p_Stats = &stats;
    vid.current_picture = &pic;
    vid.mbaff_frame_flag = mbaff;
    sps.profile_idc = 77;
    sps.frame_mbs_only_flag = 1;
    sps.direct_8x8_inference_flag = 1;
    mbs.assign(n, Macroblock{});
    vid.mb_data = mbs.data();
    // Sized up front because the loop keeps addresses into it. The extra entry gives address n a
    // position just below the picture: with w = 3 and h = 2, address 6 maps to (0, 2).
    pos_rows.resize(2 * (n + 1));
    for (int i = 0; i <= n; ++i) {
      pos_rows[2 * i] = static_cast<int16_t>(i % w);
      pos_rows[2 * i + 1] = static_cast<int16_t>(i / w);
      pos.push_back(&pos_rows[2 * i]);
    }
    vid.PicPos = pos.data();
    install_neighbour_routines(&vid, mbaff);
    // Six counters per row, four for luma and two for chroma, indexed as
    // [macroblock][row][column].
    const int cols = 4 + vid.num_blk8x8_uv;
    nz_store.assign(n * 4 * cols, 0);
    for (int i = 0; i < n * 4; ++i) nz_cols.push_back(&nz_store[i * cols]);
    // Needs the finished nz_cols, since growing it would move the elements addressed here.
    for (int i = 0; i < n; ++i) nz.push_back(&nz_cols[4 * i]);
    vid.nz_coeff = nz.data();
    motion_store.assign(16 * n, PicMotionRecord{});
    // One record per 4x4 block in picture order, so macroblock (1, 1) starts at row 4, column 4.
    for (int r = 0; r < 4 * h; ++r) motion_rows.push_back(&motion_store[r * 4 * w]);
    vid.enc_motion_field = motion_rows.data();
    luma.assign(256 * n, 0);
    cb.assign(64 * n, 0);
    cr.assign(64 * n, 0);
    for (int r = 0; r < 16 * h; ++r) luma_rows.push_back(&luma[r * 16 * w]);
    for (int r = 0; r < 8 * h; ++r) {
      cb_rows.push_back(&cb[r * 8 * w]);
      cr_rows.push_back(&cr[r * 8 * w]);
    }
    // The picture being coded is on its luma plane, as alloc_storable_picture leaves it.
    recon.luma_plane = recon.current_plane = luma_rows.data();
    recon.chroma_planes[0] = cb_rows.data();
    recon.chroma_planes[1] = cr_rows.data();
    vid.current_recon = &recon;
    intra_block.assign(n, 0);
    vid.intra_block = intra_block.data();
    inp->SliceArgument = 1;
  }
  ~MbLayer() {
    // The sample rows belong to the vectors, so recon drops its pointers before the members are
    // destroyed.
    recon.luma_plane = recon.current_plane = nullptr;
    recon.chroma_planes[0] = recon.chroma_planes[1] = nullptr;
  }
  // Puts every macroblock in slice 0 with address and layer links set.
  void one_slice() {
    // p_Slice is not touched; a test that needs it sets it itself.
    for (int i = 0; i < w * h; ++i) {
      mbs[i].mb_addr = i;
      mbs[i].p_Vid = &vid;
      mbs[i].p_Inp = inp.get();
      mbs[i].slice_number = 0;
    }
  }
};
