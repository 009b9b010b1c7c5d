// Allocation of NAL unit records, shared by encoder and decoder.
#include "nalu.h"

#include <cstdlib>

#include "memalloc.h"

namespace quill {

NalUnit *AllocNALU(int size) {
  NalUnit *n = static_cast<NalUnit *>(std::calloc(1, sizeof(NalUnit)));
  if (n == nullptr) alloc_failure_exit("AllocNALU: n");
  n->max_size = size;
  n->buf = static_cast<byte *>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
  if (n->buf == nullptr) {
    std::free(n);
    alloc_failure_exit("AllocNALU: n->buf");
  }
  return n;
}

void FreeNALU(NalUnit *n) {
  if (n == nullptr) return;
  std::free(n->buf);
  std::free(n);
}

}  // namespace quill
