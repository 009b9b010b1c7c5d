#pragma once
// Test helpers: bit strings to bytes and bitstreams, an Exp-Golomb writer.
#include <cstdint>
#include <string>
#include <vector>

#include "bit_reader.h"

using namespace quill;
using namespace quill::play;

namespace syntax_test {

// Appends fields to a bit string ("0"/"1" characters).
struct BitWriter {
  std::string bits;
  BitWriter &u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits += ((v >> i) & 1) ? '1' : '0';
    return *this;
  }
  BitWriter &flag(int v) { return u(1, v ? 1 : 0); }
  BitWriter &ue(uint64_t v) {
    uint64_t code = v + 1;
    int n = 0;
    while ((code >> (n + 1)) != 0) ++n;
    bits.append(static_cast<size_t>(n), '0');
    return u(n + 1, code);
  }
  BitWriter &se(int64_t v) { return ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  BitWriter &raw(const std::string &s) {
    bits += s;
    return *this;
  }
  // rbsp_trailing_bits: the stop bit and zero bits to the byte boundary.
  BitWriter &trailing() {
    bits += '1';
    while (bits.size() % 8) bits += '0';
    return *this;
  }
};

inline std::vector<byte> to_bytes(const std::string &bits) {
  std::vector<byte> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] |= static_cast<byte>(0x80 >> (i % 8));
  return out;
}

// A bitstream over its own bytes; byte_length is the byte count of the bits.
struct TestStream {
  std::vector<byte> data;
  Bitstream bs{};
  explicit TestStream(const std::string &bits, int extra_bytes = 0) : data(to_bytes(bits)) {
    bs.byte_length = static_cast<int>(data.size());
    data.resize(data.size() + static_cast<size_t>(extra_bytes), 0);
    if (data.empty()) data.push_back(0);
    bs.streamBuffer = data.data();
    bs.cabac_code_len = bs.byte_length;
  }
};

}  // namespace syntax_test
