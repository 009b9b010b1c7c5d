#pragma once
// One encoder layer's records for the parameter-set and slice-header tests:
// the handle, the settings and the state, filled as the layer set-up would
// leave them for a small progressive 4:2:0 picture.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "input_config.h"
#include "stats.h"

using namespace quill;
using namespace quill::pack;

// Installs a fresh encoder handle for the duration of a test: the layers made
// while it lives belong to it (their parameter-set ids count in it).
struct TestHandle {
  EncoderHandle enc{};
  EncoderHandle *saved = current();
  TestHandle() { current() = &enc; }
  ~TestHandle() { current() = saved; }
  static EncoderHandle *&current() {
    static EncoderHandle *handle = nullptr;
    return handle;
  }
};

struct TestLayer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  CodingStats stats;

  TestLayer() {
    InputConfig &i = *inp;
    i.ProfileIDC = 100;
    i.LevelIDC = 40;
    i.OutputWidth = 64;
    i.OutputHeight = 48;
    i.YUVFormat = 1;
    i.OutputBitDepthLuma = 8;
    i.OutputBitDepthChroma = 8;
    i.NumberReferenceFrames = 1;
    i.DirectInferenceFlag = 1;
    i.NumberOfViews = 1;
    VideoState &v = *vid;
    v.p_Inp = inp.get();
    v.handle = TestHandle::current();
    v.p_Stats = &stats;
    v.bitdepth_luma = 8;
    v.bitdepth_chroma = 8;
    v.yuv_format = 1;
  }
  // The cropping that brings the coded size to whole macroblocks (pairs for fields).
  void set_size(int width, int height) {
    inp->OutputWidth = width;
    inp->OutputHeight = height;
    const int frame_only = !(inp->PicInterlace || inp->MbInterlace);
    const int mb_h = frame_only ? 16 : 32;
    vid->auto_crop_right = (16 - width % 16) % 16;
    vid->auto_crop_bottom = (mb_h - height % mb_h) % mb_h;
    vid->PicWidthInMbs = (width + vid->auto_crop_right) / 16;
    vid->FrameHeightInMbs = (height + vid->auto_crop_bottom) / 16;
    vid->PicHeightInMapUnits = vid->FrameHeightInMbs / (frame_only ? 1 : 2);
    vid->PicSizeInMbs = vid->PicWidthInMbs * vid->FrameHeightInMbs;
  }
};


inline std::vector<unsigned char> read_whole_file(const std::string &path) {
  std::vector<unsigned char> v;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) v.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
  }
  return v;
}
