#pragma once
// Basic sample and value types shared by both programs.
#include <cstdint>

using imgpel = uint8_t;   // one picture sample; the codec stores 8-bit samples
using byte = uint8_t;
using int64 = int64_t;
using distblk = int64_t;  // a block distortion or cost
