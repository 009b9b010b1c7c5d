// The SP level files. One record per SP picture, 32-bit signed levels in the
// machine's byte order: the luma rows, then the rows of Cb and of Cr (4:2:0).
// A file is opened by the name the configuration gives and nothing else: no
// directory is prepended and no command is run.
#include "sp_level_files.h"

#include <cstdint>
#include <cstdio>

#include "error_exit.h"
#include "global.h"
#include "input_config.h"

namespace quill::pack {

namespace {

struct FileCloser {
  std::FILE *f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

[[noreturn]] void fail(const char *text) {
  std::printf("%s", text);
  error_exit(text, -1);
}

[[noreturn]] void fail_to_open(const char *what, const char *name) {
  char text[ERRORTEXT_SIZE];
  std::snprintf(text, sizeof text, "Fatal: cannot open SP %s file '%.200s', exit (-1)\n", what, name);
  fail(text);
}

long record_bytes(const VideoState *p_Vid) {
  return 4L * (static_cast<long>(p_Vid->height) * p_Vid->width + 2L * p_Vid->height_cr * p_Vid->width_cr);
}

// Each row of the record's three planes, in order, through `io`.
template <typename RowIo>
bool for_each_row(VideoState *p_Vid, RowIo io) {
  for (int y = 0; y < p_Vid->height; ++y)
    if (!io(p_Vid->lrec[y], p_Vid->width)) return false;
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < p_Vid->height_cr; ++y)
      if (!io(p_Vid->lrec_uv[c][y], p_Vid->width_cr)) return false;
  return true;
}

}  // namespace

void write_sp_coefficients(VideoState *p_Vid, const InputConfig *p_Inp) {
  const char *mode = p_Vid->sp_frame_count == 0 ? "wb" : "ab";
  FileCloser file{std::fopen(p_Inp->SP_output_name, mode)};
  if (file.f == nullptr) fail_to_open("output", p_Inp->SP_output_name);
  p_Vid->sp_frame_count = 1;
  const bool written = for_each_row(p_Vid, [&](int *row, int n) {
    return std::fwrite(row, sizeof(int32_t), static_cast<size_t>(n), file.f) == static_cast<size_t>(n);
  });
  if (!written) error_exit("cannot write to SP output file", -1);
}

void read_sp2_coefficients(VideoState *p_Vid, const InputConfig *p_Inp) {
  const int period = p_Inp->SPSwitchPeriod, n = p_Vid->sp_frame_count;
  const char *name = period > 0 && n % (2 * period) >= period ? p_Inp->SP2_input_name1 : p_Inp->SP2_input_name2;
  FileCloser file{std::fopen(name, "rb")};
  if (file.f == nullptr) fail_to_open("input", name);
  if (std::fseek(file.f, n * record_bytes(p_Vid), SEEK_SET) != 0) fail("Fatal: cannot seek in SP input file, exit (-1)\n");
  ++p_Vid->sp_frame_count;
  const bool read = for_each_row(p_Vid, [&](int *row, int count) {
    return std::fread(row, sizeof(int32_t), static_cast<size_t>(count), file.f) == static_cast<size_t>(count);
  });
  if (!read) fail("Fatal: cannot read in SP input file, exit (-1)\n");
}

}  // namespace quill::pack
