#pragma once
// A zero-filled decoder state with its parameter-set slots, NAL units built
// from bit strings, and writers of small valid parameter sets.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder_records.h"
#include "layer_buffers.h"
#include "nalu.h"
#include "parset_read.h"
#include "sei_read.h"
#include "syntax_bits.h"

using namespace quill;
using namespace quill::play;

namespace syntax_test {

struct Decoder {
  VideoState *p_Vid;
  InputConfig inp{};
  Decoder() {
    p_Vid = static_cast<VideoState *>(std::calloc(1, sizeof(VideoState)));
    p_Vid->p_Inp = &inp;
    init_subset_sps_slots(p_Vid);
    init_3dv_extension_slots(p_Vid);
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->view_depth_table[v] = static_cast<byte *>(std::calloc(256, 1));
  }
  ~Decoder() {
    free_parameter_set_slots(p_Vid);
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) std::free(p_Vid->view_depth_table[v]);
    free_global_buffers(p_Vid);
    free_global_buffers_depth(p_Vid);
    free_tone_mapping(p_Vid);
    if (p_Vid->camera_file) std::fclose(p_Vid->camera_file);
    std::free(p_Vid);
  }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;
};

// A NAL unit of the given type whose RBSP is the bit string (trailing bits added).
struct Nal {
  std::vector<byte> buf;
  NalUnit nalu{};
  Nal(int type, BitWriter w, int ref_idc = 3) {
    w.trailing();
    std::vector<byte> rbsp = to_bytes(w.bits);
    buf.push_back(static_cast<byte>((ref_idc << 5) | type));
    buf.insert(buf.end(), rbsp.begin(), rbsp.end());
    nalu.buf = buf.data();
    nalu.len = static_cast<int>(buf.size());
    nalu.max_size = nalu.len;
    nalu.nal_unit_type = type;
    nalu.nal_reference_idc = ref_idc;
  }
};

// Sequence parameter set fields of a small stream; tests change what they need.
struct SpsFields {
  int profile_idc = 66, constraint_flags = 0, level_idc = 30, sps_id = 0;
  int chroma_format_idc = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  bool scaling = false;
  int log2_max_frame_num_minus4 = 0, poc_type = 0, log2_max_poc_lsb_minus4 = 2;
  std::vector<int> poc_cycle;  // offset_for_ref_frame (type 1)
  int num_ref_frames = 1, width_mbs = 11, height_map_units = 9;
  int frame_mbs_only = 1, mbaff = 0;
  bool crop = false;
  int crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  bool vui = false;
};

inline bool high_profile(int p) {
  return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
         p == 138 || p == 139;
}

inline BitWriter sps_bits(const SpsFields &f) {
  BitWriter w;
  w.u(8, f.profile_idc).u(8, f.constraint_flags).u(8, f.level_idc).ue(f.sps_id);
  if (high_profile(f.profile_idc)) {
    w.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.flag(0);
    w.ue(f.bit_depth_luma_minus8).ue(f.bit_depth_chroma_minus8).flag(0);
    w.flag(f.scaling);
    if (f.scaling) {
      // list 0 present with deltas making an all-8... then 16s; list 6 "use default"; others absent
      w.flag(1);
      for (int j = 0; j < 16; ++j) w.se(j == 0 ? 8 : 0);  // 16 everywhere
      for (int i = 1; i < 6; ++i) w.flag(0);
      w.flag(1).se(-8);  // 8x8 intra: first delta makes next 0: use the default
      w.flag(0);
    }
  }
  w.ue(f.log2_max_frame_num_minus4).ue(f.poc_type);
  if (f.poc_type == 0) {
    w.ue(f.log2_max_poc_lsb_minus4);
  } else if (f.poc_type == 1) {
    w.flag(0).se(-2).se(1).ue(f.poc_cycle.size());
    for (int o : f.poc_cycle) w.se(o);
  }
  w.ue(f.num_ref_frames).flag(0).ue(f.width_mbs - 1).ue(f.height_map_units - 1).flag(f.frame_mbs_only);
  if (!f.frame_mbs_only) w.flag(f.mbaff);
  w.flag(1).flag(f.crop);
  if (f.crop) w.ue(f.crop_l).ue(f.crop_r).ue(f.crop_t).ue(f.crop_b);
  w.flag(f.vui);
  if (f.vui) {
    w.flag(1).u(8, 255).u(16, 4).u(16, 3);  // aspect ratio: extended SAR 4:3
    w.flag(0);                             // overscan
    w.flag(1).u(3, 5).flag(1).flag(1).u(8, 1).u(8, 1).u(8, 1);
    w.flag(0);                                       // chroma loc
    w.flag(1).u(32, 1).u(32, 50).flag(1);            // timing
    w.flag(1);                                       // NAL HRD
    w.ue(0).u(4, 1).u(4, 2).ue(999).ue(1999).flag(0).u(5, 23).u(5, 15).u(5, 5).u(5, 24);
    w.flag(0);                                       // VCL HRD
    w.flag(0);                                       // low_delay_hrd_flag
    w.flag(1);                                       // pic_struct_present_flag
    w.flag(1).flag(1).ue(2).ue(1).ue(16).ue(15).ue(2).ue(4);
  }
  return w;
}

struct PpsFields {
  int pps_id = 0, sps_id = 0, entropy = 0, num_slice_groups_minus1 = 0, map_type = 0;
  std::vector<int> group_values;  // per map type: run lengths / rectangles / ids
  int change_dir = 0, change_rate_minus1 = 0;
  int l0_minus1 = 0, l1_minus1 = 0, weighted_pred = 0, weighted_bipred = 0;
  int init_qp_minus26 = 0, chroma_qp_offset = 0;
  int deblocking_control = 1, redundant_pic_cnt_present = 0;
  bool extension = false;  // transform_8x8_mode_flag and the rest
  int transform_8x8 = 0, second_chroma_qp_offset = 0;
};

inline BitWriter pps_bits(const PpsFields &f) {
  BitWriter w;
  w.ue(f.pps_id).ue(f.sps_id).flag(f.entropy).flag(0).ue(f.num_slice_groups_minus1);
  if (f.num_slice_groups_minus1 > 0) {
    w.ue(f.map_type);
    if (f.map_type == 0 || f.map_type == 2) {
      for (int v : f.group_values) w.ue(v);
    } else if (f.map_type >= 3 && f.map_type <= 5) {
      w.flag(f.change_dir).ue(f.change_rate_minus1);
    } else if (f.map_type == 6) {
      w.ue(f.group_values.size() - 1);
      const int groups = f.num_slice_groups_minus1 + 1;
      const int bits = groups > 4 ? 3 : groups > 2 ? 2 : 1;
      for (int v : f.group_values) w.u(bits, v);
    }
  }
  w.ue(f.l0_minus1).ue(f.l1_minus1).flag(f.weighted_pred).u(2, f.weighted_bipred);
  w.se(f.init_qp_minus26).se(0).se(f.chroma_qp_offset);
  w.flag(f.deblocking_control).flag(0).flag(f.redundant_pic_cnt_present);
  if (f.extension) w.flag(f.transform_8x8).flag(0).se(f.second_chroma_qp_offset);
  return w;
}

// Runs fn with standard output joined to the error stream, so that a death
// test's pattern sees both.
template <typename Fn>
void with_stdout_on_stderr(Fn fn) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  dup2(2, 1);
  fn();
}

}  // namespace syntax_test
