// Damaged parameter sets, SEI messages and slice headers: each mutation runs in
// a child process through the parsers, activation and the tables built from
// the sets. A child may refuse the data or end with a decoder error code; it
// must never crash (a signal) or trip the sanitizers (exit status 1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "dequant.h"
#include "fmo_map.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture_order.h"
#include "sei_read.h"
#include "slice_header.h"
#include "syntax_fixture.h"

using namespace quill;
using namespace quill::play;

using namespace syntax_test;

namespace {

std::vector<byte> unit_bytes(int type, BitWriter w) {
  w.trailing();
  std::vector<byte> u = to_bytes(w.bits);
  u.insert(u.begin(), static_cast<byte>(0x60 | type));
  return u;
}

std::vector<byte> mutate(std::vector<byte> u, std::mt19937 &rng) {
  switch (rng() % 4) {
    case 0:  // flip a few bits after the header byte
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && u.size() > 1; ++k)
        u[1 + rng() % (u.size() - 1)] ^= static_cast<byte>(1u << (rng() % 8));
      break;
    case 1:  // cut short
      if (u.size() > 2) u.resize(2 + rng() % (u.size() - 2));
      break;
    case 2:  // overwrite a byte
      if (u.size() > 1) u[1 + rng() % (u.size() - 1)] = static_cast<byte>(rng());
      break;
    default:  // insert random bytes
      for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k)
        u.insert(u.begin() + 1 + static_cast<long>(rng() % u.size()), static_cast<byte>(rng()));
      break;
  }
  return u;
}

NalUnit as_nalu(std::vector<byte> &u) {
  NalUnit n{};
  n.buf = u.data();
  n.len = static_cast<int>(u.size());
  n.max_size = n.len;
  n.nal_unit_type = u[0] & 0x1F;
  n.nal_reference_idc = (u[0] >> 5) & 3;
  return n;
}

// One unit of each kind, fed in order; the slice headers run activation and
// the tables that follow from the active sets.
int feed(Decoder &d, const std::vector<std::vector<byte>> &units) {
  int headers = 0;
  Slice slice{};
  DataPartition parts[3]{};
  Bitstream bs{};
  slice.partArr = parts;
  parts[0].bitstream = &bs;
  get_mem3Dint(&slice.wp_weight, 2, 32, 3);
  get_mem3Dint(&slice.wp_offset, 6, 32, 3);
  for (std::vector<byte> u : units) {
    NalUnit n = as_nalu(u);
    switch (n.nal_unit_type) {
      case NALU_TYPE_SPS: process_sps(d.p_Vid, &n); break;
      case NALU_TYPE_PPS: process_pps(d.p_Vid, &n); break;
      case NALU_TYPE_SUB_SPS: process_subset_sps(d.p_Vid, &n); break;
      case NALU_TYPE_DPS: process_dps(d.p_Vid, &n); break;
      case NALU_TYPE_SEI: interpret_sei_message(n.buf, n.len, d.p_Vid, &slice); break;
      default: {
        std::vector<byte> data(u.begin() + 1, u.end());
        data.resize(data.size() + 8, 0);
        bs = Bitstream{};
        bs.streamBuffer = data.data();
        bs.byte_length = static_cast<int>(u.size()) - 1;
        slice.p_Vid = d.p_Vid;
        slice.p_Inp = &d.inp;
        slice.nal_unit_type = n.nal_unit_type;
        slice.nal_reference_idc = n.nal_reference_idc;
        slice.idr_flag = n.nal_unit_type == NALU_TYPE_IDR;
        slice.svc_extension_flag = n.nal_unit_type == NALU_TYPE_SLC_3D ? 1 : -1;
        if (read_slice_header_first(&slice) >= 0 && use_parameter_sets(&slice) && read_slice_header_rest(&slice) >= 0) {
          ++headers;
          init_slice_groups(d.p_Vid, &slice);
          for (int mb = 0; mb >= 0; mb = next_mb_in_slice_group(d.p_Vid, mb)) {
          }
          build_dequant_tables(&slice);
          decode_picture_order_count(d.p_Vid, &slice);
          use_depth_parameter_set(&slice);
        }
        break;
      }
    }
  }
  free_slice_groups(d.p_Vid);
  free_slice_header_buffers(&slice);
  free_mem3Dint(slice.wp_weight);
  free_mem3Dint(slice.wp_offset);
  return headers;
}

// Runs feed in a child; returns false when the child died by a signal or
// reported a sanitizer error.
bool survives(const std::vector<std::vector<byte>> &units) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    Decoder d;
    feed(d, units);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) != 1;
}

struct Valid {
  std::vector<byte> sps, pps, pps_fmo, subset, dps, sei, idr, p_slice, b_slice;
  Valid() {
    SpsFields sf;
    sf.profile_idc = 100;
    sf.scaling = true;
    sf.vui = true;
    sf.poc_type = 1;
    sf.poc_cycle = {2, 2};
    sps = unit_bytes(NALU_TYPE_SPS, sps_bits(sf));
    PpsFields pf;
    pf.weighted_pred = 1;
    pf.l0_minus1 = 1;
    pf.extension = true;
    pf.transform_8x8 = 1;
    pps = unit_bytes(NALU_TYPE_PPS, pps_bits(pf));
    PpsFields ff;
    ff.pps_id = 1;
    ff.num_slice_groups_minus1 = 2;
    ff.map_type = 2;
    ff.group_values = {0, 12, 13, 40};
    pps_fmo = unit_bytes(NALU_TYPE_PPS, pps_bits(ff));
    BitWriter s;  // subset set of profile 139 with depth values, one view
    SpsFields tf;
    tf.profile_idc = 139;
    tf.sps_id = 1;
    s = sps_bits(tf);
    s.flag(1).ue(0).ue(0).ue(0).u(8, 30).ue(0).u(3, 0).ue(0).ue(0).ue(0);
    s.flag(1).u(2, 2).ue(0).ue(3).flag(1).flag(1);
    s.u(5, 7).flag(0).u(7, 30).u(8, 1).u(5, 7).flag(0).u(7, 40).u(8, 2);
    s.flag(1).ue(0).ue(1);  // disp_param_flag, texture_voidx_delta
    s.u(2, 1).ue(3).flag(0).flag(0).flag(1).flag(0).flag(1).ue(2).ue(5).ue(9);
    s.flag(0).flag(0);
    subset = unit_bytes(NALU_TYPE_SUB_SPS, s);
    BitWriter dp;
    dp.ue(2).u(2, 1).ue(0).ue(0).flag(1).flag(1);  // id 2 predicted from slot 0, one view, both ranges
    dp.flag(0).flag(0).flag(1).se(2).flag(1);      // near: new sign, same exponent, mantissa + 2; far skipped
    dp.flag(1).flag(1);                            // vsp_param_flag, disp_param_flag
    dps = unit_bytes(NALU_TYPE_DPS, dp);
    BitWriter se;  // recovery point, then tone mapping model 3
    se.u(8, 6).u(8, 1).u(8, 0xA0);
    BitWriter tm;
    tm.ue(0).flag(0).ue(1).u(8, 8).u(8, 8).ue(3).u(16, 2).u(8, 50).u(8, 10).u(8, 200).u(8, 240).trailing();
    se.u(8, 23).u(8, static_cast<uint64_t>(tm.bits.size() / 8)).raw(tm.bits);
    sei = unit_bytes(NALU_TYPE_SEI, se);
    BitWriter i;
    i.ue(0).ue(7).ue(0).u(4, 0).ue(0).se(0).flag(0).flag(0).se(0).ue(0).se(0).se(0);
    idr = unit_bytes(NALU_TYPE_IDR, i);
    BitWriter p;
    p.ue(3).ue(5).ue(0).u(4, 1).se(4).flag(1).ue(1).flag(1).ue(0).ue(0).ue(3);
    p.ue(2).ue(1).flag(1).se(3).se(-1).flag(0).flag(0).flag(0);
    p.flag(1).ue(1).ue(0).ue(0).se(-2).ue(0).se(1).se(1);
    p_slice = unit_bytes(NALU_TYPE_SLICE, p);
    BitWriter b;
    b.ue(0).ue(1).ue(1).u(4, 2).se(-2).flag(1).flag(1).ue(2).ue(1).flag(0).flag(0).flag(0).se(0).ue(1).u(7, 5);
    b_slice = unit_bytes(NALU_TYPE_SLICE, b);
  }
};

// The seeds of the mutations are sound units that the readers accept.
TEST(SyntaxFuzz, SeedUnitsAreAccepted) {
  Valid v;
  Decoder d;
  EXPECT_EQ(feed(d, {v.sps, v.pps, v.pps_fmo, v.subset, v.dps, v.sei, v.idr, v.p_slice, v.b_slice}), 3);
  EXPECT_TRUE(d.p_Vid->SeqParSet[0] && d.p_Vid->SeqParSet[0]->Valid);
  EXPECT_TRUE(d.p_Vid->PicParSet[1] && d.p_Vid->PicParSet[1]->Valid);
  EXPECT_EQ(d.p_Vid->SubsetSeqParSet[1]->Valid, 1);
  EXPECT_TRUE(d.p_Vid->DepParSet[2] && d.p_Vid->DepParSet[2]->Valid);
  EXPECT_EQ(d.p_Vid->recovery_point, 1);
  ASSERT_NE(d.p_Vid->seiToneMapping, nullptr);
  EXPECT_EQ(d.p_Vid->seiToneMapping->tone_mapping_present, 1);
  free_tone_mapping(d.p_Vid);
}

TEST(SyntaxFuzz, DamagedUnitsNeverCrash) {
  Valid v;
  std::mt19937 rng(2024);
  const std::vector<byte> *targets[] = {&v.sps, &v.pps, &v.pps_fmo, &v.subset, &v.dps,
                                        &v.sei, &v.idr, &v.p_slice, &v.b_slice};
  int failures = 0;
  for (int round = 0; round < 120; ++round) {
    for (size_t t = 0; t < std::size(targets); ++t) {
      std::vector<std::vector<byte>> units = {v.sps, v.pps, v.pps_fmo, v.subset, v.dps,
                                              v.sei, v.idr, v.p_slice, v.b_slice};
      units[t] = mutate(*targets[t], rng);
      if (!survives(units)) {
        ++failures;
        ADD_FAILURE() << "unit kind " << t << " round " << round;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
