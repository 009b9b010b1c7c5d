#pragma once
// Test fixture: a decoder state reading NAL units from a byte string written
// to a temporary file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder_records.h"
#include "decoder_session.h"
#include "nalu.h"

using namespace quill;
using namespace quill::play;

using Bytes = std::vector<unsigned char>;

inline std::string write_temp_file(const Bytes &data) {
  char name[] = "/tmp/quill_shell_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  close(fd);
  return name;
}

struct StreamReader {
  VideoState *p_Vid = nullptr;
  InputConfig inp{};
  std::string path;

  // nal_size: capacity of the NAL unit buffer (the decoder's for a file is 8000000).
  StreamReader(const Bytes &data, int format, int nal_size = MAX_CODED_FRAME_SIZE) {
    path = write_temp_file(data);
    alloc_video_params(&p_Vid);
    inp.FileFormat = format;
    p_Vid->p_Inp = &inp;
    if (p_Vid->nalu == nullptr || nal_size != p_Vid->nalu->max_size) {
      FreeNALU(p_Vid->nalu);
      p_Vid->nalu = AllocNALU(nal_size);
    }
    initBitsFile(p_Vid, format);
    p_Vid->bitsfile->open_file(p_Vid, path.c_str());
  }
  ~StreamReader() {
    p_Vid->bitsfile->close_file(p_Vid);
    free_video_state(p_Vid);
    unlink(path.c_str());
  }
  int get() { return p_Vid->bitsfile->get_nalu(p_Vid, p_Vid->nalu); }
  int read() { return read_nal_unit(p_Vid, p_Vid->nalu); }
  NalUnit &nalu() { return *p_Vid->nalu; }
  Bytes payload() { return Bytes(p_Vid->nalu->buf, p_Vid->nalu->buf + p_Vid->nalu->len); }
};
