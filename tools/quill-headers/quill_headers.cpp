// quill-headers: lists the parsed header fields of every NAL unit of an
// Annex B byte stream, read with the decoder's own parsers (a test tool).
#include <cstdio>
#include <vector>

#include "header_dump.h"

using namespace quill;
using namespace quill::play;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quill-headers <bitstream>\n");
    return 2;
  }
  std::FILE *f = std::fopen(argv[1], "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<byte> data;
  byte chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  return dump_stream_headers(data.data(), data.size(), stdout) < 0 ? 1 : 0;
}
