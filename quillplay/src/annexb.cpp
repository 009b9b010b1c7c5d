// Annex B byte-stream input: finds start codes and delivers one NAL unit per
// call into the decoder's NalUnit, and the routine table that selects Annex B
// or RTP input.
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"

namespace quill::play {

namespace {

constexpr int kIoBufferSize = 524288;
constexpr int kLongestStartCode = 4;

// Refills the read buffer; a read that returns nothing marks the end of file.
void refill(AnnexBReader *r) {
  ssize_t got = ::read(r->file_handle, r->io_buffer, static_cast<size_t>(r->io_buffer_size));
  if (got <= 0) {
    r->at_end_of_file = 1;
    r->bytes_in_buffer = 0;
  } else {
    r->bytes_in_buffer = static_cast<int>(got);
  }
  r->io_read_pos = r->io_buffer;
}

// One byte of the stream; at the end of the file the fetch yields 0 and sets
// at_end_of_file (returns false).
inline bool fetch_byte(AnnexBReader *r, byte *b) {
  if (r->bytes_in_buffer == 0) {
    if (r->at_end_of_file || r->file_handle < 0 || r->io_buffer == nullptr) {
      r->at_end_of_file = 1;
      *b = 0;
      return false;
    }
    refill(r);
    if (r->at_end_of_file) {
      *b = 0;
      return false;
    }
  }
  *b = *r->io_read_pos++;
  --r->bytes_in_buffer;
  return true;
}

}  // namespace

void initBitsFile(VideoState *p_Vid, int filemode) {
  p_Vid->bitsfile = static_cast<BitsFile *>(std::calloc(1, sizeof(BitsFile)));
  if (p_Vid->bitsfile == nullptr) alloc_failure_exit("initBitsFile : p_Vid->bitsfile");
  switch (filemode) {
    case PAR_OF_ANNEXB:
      p_Vid->bitsfile->open_file = OpenAnnexBFile;
      p_Vid->bitsfile->close_file = close_annex_b_file;
      p_Vid->bitsfile->get_nalu = GetAnnexbNALU;
      alloc_annex_b_reader(p_Vid);
      break;
    case PAR_OF_RTP:
      p_Vid->bitsfile->open_file = open_rtp_file;
      p_Vid->bitsfile->close_file = close_rtp_file;
      p_Vid->bitsfile->get_nalu = GetRTPNALU;
      break;
    default:
      error_exit("initBitsFile: Unknown bitstream file mode", 255);
  }
}

void alloc_annex_b_reader(VideoState *p_Vid) {
  AnnexBReader *r = static_cast<AnnexBReader *>(std::calloc(1, sizeof(AnnexBReader)));
  if (r == nullptr) error_exit("Memory allocation for Annex_B file failed", 100);
  r->file_handle = -1;
  // Room for the NAL unit and the start code that ends it, which is
  // collected before it can be recognised.
  int unit_size = p_Vid->nalu != nullptr ? p_Vid->nalu->max_size : MAX_CODED_FRAME_SIZE;
  r->nal_buffer_size = unit_size + kLongestStartCode;
  r->nal_buffer = static_cast<byte *>(std::malloc(static_cast<size_t>(r->nal_buffer_size)));
  if (r->nal_buffer == nullptr) {
    std::free(r);
    error_exit("GetAnnexbNALU: Buf", 101);
  }
  r->first_nal_unit = 1;
  p_Vid->annex_b = r;
}

void free_annex_b_reader(VideoState *p_Vid) {
  if (p_Vid->annex_b == nullptr) return;
  std::free(p_Vid->annex_b->nal_buffer);
  std::free(p_Vid->annex_b);
  p_Vid->annex_b = nullptr;
}

void OpenAnnexBFile(VideoState *p_Vid, const char *fn) {
  AnnexBReader *r = p_Vid->annex_b;
  if (r->io_buffer != nullptr) error_exit("OpenAnnexBFile: tried to open Annex B file twice", 500);
  r->file_handle = ::open(fn, O_RDONLY);
  if (r->file_handle < 0) {
    error_exitf(500, "Cannot open Annex B ByteStream file '%s'", fn);
  }
  r->io_buffer_size = kIoBufferSize;
  r->io_buffer = static_cast<byte *>(std::malloc(static_cast<size_t>(r->io_buffer_size)));
  if (r->io_buffer == nullptr) error_exit("OpenAnnexBFile: cannot allocate IO buffer", 500);
  r->at_end_of_file = 0;
  refill(r);
}

void open_annex_b_bytes(VideoState *p_Vid, const byte *data, size_t size) {
  AnnexBReader *r = p_Vid->annex_b;
  if (r->io_buffer != nullptr) error_exit("OpenAnnexBFile: tried to open Annex B file twice", 500);
  if (size > static_cast<size_t>(INT32_MAX)) error_exit("open_annex_b_bytes: stream too large", 500);
  // No file behind the buffer: once it is read, the stream ends.
  r->file_handle = -1;
  r->io_buffer_size = static_cast<int>(size > 0 ? size : 1);
  r->io_buffer = static_cast<byte *>(std::malloc(static_cast<size_t>(r->io_buffer_size)));
  if (r->io_buffer == nullptr) error_exit("OpenAnnexBFile: cannot allocate IO buffer", 500);
  if (size > 0) std::memcpy(r->io_buffer, data, size);
  r->io_read_pos = r->io_buffer;
  r->bytes_in_buffer = static_cast<int>(size);
  r->at_end_of_file = 0;
}

void close_annex_b_file(VideoState *p_Vid) {
  AnnexBReader *r = p_Vid->annex_b;
  if (r == nullptr) return;
  if (r->file_handle != -1) {
    ::close(r->file_handle);
    r->file_handle = -1;
  }
  std::free(r->io_buffer);
  r->io_buffer = nullptr;
  r->io_read_pos = nullptr;
  r->bytes_in_buffer = 0;
}

void reset_annex_b_reader(AnnexBReader *annex_b) {
  annex_b->at_end_of_file = 0;
  annex_b->bytes_in_buffer = 0;
  annex_b->io_read_pos = annex_b->io_buffer;
}

int GetAnnexbNALU(VideoState *p_Vid, NalUnit *nalu) {
  AnnexBReader *r = p_Vid->annex_b;
  byte *buf = r->nal_buffer;
  const int cap = r->nal_buffer_size;

  // 1. Leading start code. Its zero bytes are only counted, not stored, so a
  // long run of zeros cannot overrun the assembly buffer.
  int leading = 0;
  byte last = 0;
  if (r->next_start_code_bytes != 0) {
    leading = r->next_start_code_bytes;
    last = 1;
  } else {
    while (!r->at_end_of_file) {
      fetch_byte(r, &last);
      ++leading;
      if (last != 0) break;
    }
  }

  // 2. End of stream, or bytes that never reach a start code.
  if (r->at_end_of_file && r->next_start_code_bytes == 0) {
    if (leading == 0) return 0;
    std::printf("GetAnnexbNALU can't read start code\n");
    return -1;
  }
  // 3.
  if (last != 1 || leading < 3) {
    std::printf("GetAnnexbNALU: no Start Code at the beginning of the NALU, return -1\n");
    return -1;
  }
  // 4.
  if (leading == 3) {
    nalu->startcodeprefix_len = 3;
  } else {
    nalu->startcodeprefix_len = 4;
    if (leading > 4 && !r->first_nal_unit) {
      std::printf(
          "GetAnnexbNALU: The leading_zero_8bits syntax can only be present in the first byte stream NAL unit, "
          "return -1\n");
      return -1;
    }
  }
  r->first_nal_unit = 0;

  // 5. and 6. Payload up to the next start code or the end of the file. The
  // bytes up to the next 0x01 of the input buffer are taken as a whole; a
  // 0x01 ends the unit where two zero bytes stand before it.
  int n = 0;
  int consumed = leading;
  auto at_start_code = [&]() {
    if (n < 3 || buf[n - 2] != 0 || buf[n - 3] != 0) return false;
    if (n >= 4 && buf[n - 4] == 0) {
      n -= 4;
      while (n > 0 && buf[n - 1] == 0) --n;  // trailing zero bytes before a 4-byte start code
      r->next_start_code_bytes = 4;
    } else {
      n -= 3;
      r->next_start_code_bytes = 3;
    }
    return true;
  };
  for (;;) {
    const int room = std::min(r->bytes_in_buffer, cap - n);
    if (room > 0) {
      const byte *src = r->io_read_pos;
      const void *one = std::memchr(src, 1, static_cast<size_t>(room));
      const int take = one != nullptr ? static_cast<int>(static_cast<const byte *>(one) - src) + 1 : room;
      std::memcpy(buf + n, src, static_cast<size_t>(take));
      n += take;
      consumed += take;
      r->io_read_pos += take;
      r->bytes_in_buffer -= take;
      if (one != nullptr && at_start_code()) break;
      continue;
    }
    // An empty input buffer (refilled here, or the end of the file) or a full unit.
    byte b;
    if (!fetch_byte(r, &b)) {
      while (n > 0 && buf[n - 1] == 0) --n;  // trailing zero bytes at the end of the file
      r->next_start_code_bytes = 0;
      break;
    }
    if (n == cap) {
      std::printf("GetAnnexbNALU: NAL unit larger than %d bytes, return -1\n", nalu->max_size);
      r->next_start_code_bytes = 0;
      return -1;
    }
    buf[n++] = b;
    ++consumed;
    if (b == 1 && at_start_code()) break;
  }

  // 7.
  if (n == 0) {
    std::printf("GetAnnexbNALU: start code without a NAL unit, return -1\n");
    return -1;
  }
  if (n > nalu->max_size) {
    std::printf("GetAnnexbNALU: NAL unit larger than %d bytes, return -1\n", nalu->max_size);
    return -1;
  }
  std::memcpy(nalu->buf, buf, static_cast<size_t>(n));
  nalu->len = n;
  nalu->lost_packet_count = 0;
  nalu->forbidden_bit = (nalu->buf[0] >> 7) & 1;
  nalu->nal_reference_idc = (nalu->buf[0] >> 5) & 3;
  nalu->nal_unit_type = nalu->buf[0] & 0x1f;
  return consumed;
}

}  // namespace quill::play
