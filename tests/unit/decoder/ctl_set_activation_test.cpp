// The values the decoder derives from its active sets (MaxFrameNum, picture
// size, bit depth, the 3DV extension of the subset set) are those of the sets
// it names active, after every picture of every stream: a set that became
// active again by a bare pointer write kept the values of the set active
// before it, and a damaged multiview stream whose base-view slice joined a
// non-base picture then ran its next base picture with the subset set's
// MaxFrameNum (a frame_num past it hung the gap loop). The inputs are the
// damaged streams kept from the fuzzing campaigns, decoded in memory with the
// keys their first byte chooses, as the fuzzing entry point decodes them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoder_records.h"
#include "decoder_session.h"
#include "error_exit.h"
#include "parset_read.h"
#include "picture.h"

using namespace quill;
using namespace quill::play;

namespace {

class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  Quiet(const Quiet &) = delete;
  Quiet &operator=(const Quiet &) = delete;

 private:
  int saved_;
};

// What does not match the active sets, one entry per value.
std::set<std::string> stale_values(const VideoState *v) {
  std::set<std::string> out;
  if (const SeqParamSet *sps = v->active_sps; sps != nullptr) {
    if (v->MaxFrameNum != 1u << (sps->log2_max_frame_num_minus4 + 4)) out.insert("MaxFrameNum");
    if (v->PicWidthInMbs != static_cast<unsigned>(sps->pic_width_in_mbs_minus1 + 1)) out.insert("PicWidthInMbs");
    if (v->FrameHeightInMbs != static_cast<unsigned>((2 - sps->frame_mbs_only_flag) *
                                                     (sps->pic_height_in_map_units_minus1 + 1)))
      out.insert("FrameHeightInMbs");
    if (v->bitdepth_luma != sps->bit_depth_luma_minus8 + 8) out.insert("bitdepth_luma");
    if (v->yuv_format != (sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc)) out.insert("yuv_format");
  }
  if (const SubsetSeqParamSet *sub = v->active_subset_sps; sub != nullptr) {
    const int id = sub->sps.seq_parameter_set_id;
    const Sps3dvExtension *ext = id >= 0 && id < MAXSPS ? v->Sps3dvExt[id] : nullptr;
    if (v->active_3dv_ext != (ext != nullptr && ext->Valid ? ext : nullptr)) out.insert("active_3dv_ext");
  }
  return out;
}

std::vector<byte> read_file(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Decodes a fuzzing input picture by picture: the values found stale after
// any picture, separated by spaces (empty: none).
std::string stale_after_pictures(const std::vector<byte> &input) {
  if (input.empty()) return {};
  InputConfig inp;
  init_key_defaults(&inp);
  inp.silent = 1;
  inp.outfile_texture[0] = inp.outfile_depth[0] = '\0';
  inp.conceal_mode = (input[0] & 3) % 3;
  inp.DecodeAllLayers = (input[0] >> 2) & 1;
  inp.max_picture_area = 256 * 256;
  inp.max_gap_frames = 16;
  DecoderHandle *decoder = nullptr;
  if (open_decoder_on_bytes(&decoder, &inp, input.data() + 1, input.size() - 1) != 0) return {};
  install_fatal_exit_hook(&decoder->exit_hook);
  std::set<std::string> found;
  try {
    FatalErrorScope unwind(true);
    OutputFrame *frames = nullptr;
    for (int n = 0; n < 300; ++n) {
      const int ret = decoder_decode_picture(decoder, &frames);
      write_output_frames(frames, 0);
      found.merge(stale_values(decoder->p_Vid));
      if (ret != 0) break;
    }
  } catch (const FatalError &) {
  }
  install_fatal_exit_hook(nullptr);
  release_decoder(decoder);
  std::string out;
  for (const std::string &f : found) out += (out.empty() ? "" : " ") + f;
  return out;
}

TEST(CtlSetActivation, DerivedValuesAreThoseOfTheActiveSets) {
  const std::filesystem::path dir = std::filesystem::path(QUILL_SOURCE_DIR) / "tests/fuzz/regressions";
  std::vector<std::pair<std::string, std::string>> results;  // input, first stale value
  {
    Quiet quiet;  // gtest writes to the same stream: its messages wait until after
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("decoder_", 0) == 0) results.emplace_back(name, stale_after_pictures(read_file(e.path())));
    }
  }
  EXPECT_GT(results.size(), 10u);
  for (const auto &[name, stale] : results) EXPECT_EQ(stale, "") << name;
}

}  // namespace
