#pragma once
// Test support for the SEI and depth parameter set tests: a layer with its own
// records, a NAL unit writer that keeps the units, and a bit-string builder for
// hand-built expected payloads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream.h"
#include "global.h"
#include "input_config.h"
#include "nalu.h"
#include "sei.h"
#include "stats.h"

using namespace quill;
using namespace quill::pack;

namespace acqtest {

struct CapturedUnit {
  int nal_unit_type;
  int nal_reference_idc;
  std::vector<uint8_t> payload;  // after the header byte, with emulation prevention
};

inline std::vector<CapturedUnit> &captured() {
  static std::vector<CapturedUnit> units;
  return units;
}

inline int capture_writer(VideoState *, NalUnit *n) {
  captured().push_back({n->nal_unit_type, n->nal_reference_idc, std::vector<uint8_t>(n->buf, n->buf + n->len)});
  return 8 * (n->len + 1 + n->startcodeprefix_len);
}

// One encoder layer with zeroed records.
struct Layer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  std::unique_ptr<SeiState> sei = std::make_unique<SeiState>();
  std::unique_ptr<CodingStats> stats = std::make_unique<CodingStats>();
  Layer() {
    vid->p_Inp = inp.get();
    vid->p_SEI = sei.get();
    vid->p_Stats = stats.get();
    vid->nalu_writer = capture_writer;
    inp->NumberOfViews = 1;
    inp->FramesToBeEncoded = 1;
  }
};

// MSB-first bit string; bytes() applies the payload alignment (a 1 bit and
// zeros up to the byte boundary, nothing when aligned).
struct Bits {
  std::string s;
  Bits &u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
    return *this;
  }
  Bits &ue(uint32_t v) {
    const uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    return u(len, 0).u(len + 1, x);
  }
  Bits &se(int v) { return ue(v > 0 ? 2 * v - 1 : -2 * v); }
  std::vector<uint8_t> bytes(bool align = true) const {
    std::string t = s;
    if (align && t.size() % 8) {
      t += '1';
      while (t.size() % 8) t += '0';
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 8 <= t.size(); i += 8) out.push_back(static_cast<uint8_t>(std::stoi(t.substr(i, 8), nullptr, 2)));
    return out;
  }
};

inline std::vector<uint8_t> payload_of(const Bitstream *bs) {
  return std::vector<uint8_t>(bs->streamBuffer, bs->streamBuffer + bs->byte_pos);
}

}  // namespace acqtest
