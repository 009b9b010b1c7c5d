// NAL units out of RBSPs (emulation prevention, header extensions) and the
// Annex B and RTP writers.
#include "nal_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "cabac.h"
#include "error_exit.h"
#include "global.h"
#include "memalloc.h"
#include "stats.h"

namespace quill::pack {

namespace {

// Every write or close failure below ends here with exit code -1; as it never returns, callers
// need no error path after it.
[[noreturn]] void fatal_stdout(const char *message) { end_on_output_failure(message, -1); }

// Payload length after emulation prevention, without writing it.
int emulation_prevented_size(const byte *rbsp, int length) {
  // Must count exactly as insert_emulation_prevention writes, since pack_rbsp_into_nalu relies on
  // this figure to know that the result fits; change both loops together.
  int out = 0;
  int zeros = 0;
  for (int i = 0; i < length; ++i) {
    if (zeros == 2 && rbsp[i] < 4) {
      ++out;
      zeros = 0;
    }
    ++out;
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

// The message goes to standard output, and to the error stream as well so
// that it is seen when the report is sent elsewhere.
void end_on_output_failure(const char *message, int code) {
  // The text passes through %s, so a percent sign in a message, for example from a file name, is
  // printed as it is.
  std::printf("%s", message);
  std::fflush(stdout);
  std::fputs(message, stderr);
  fatal_exit(code, FatalExitKind::flush);
}

// Expects bits_to_go in 1 to 8, with the pending bits in the low end of byte_buf. With bits 101
// pending and bits_to_go 5, the stop bit gives 1011, the shift by 4 gives 10110000, and 0xB0 is
// stored. On a byte boundary (bits_to_go 8) a whole extra byte 0x80 is written. Either way the
// stream ends aligned with an empty byte buffer.
void write_rbsp_trailing_bits(Bitstream *bs) {
  bs->byte_buf = static_cast<uint8_t>((bs->byte_buf << 1) | 1);  // rbsp_stop_one_bit
  bs->bits_to_go--;
  bs->byte_buf = static_cast<uint8_t>(bs->byte_buf << bs->bits_to_go);  // alignment zeros
  bs->streamBuffer[bs->byte_pos++] = bs->byte_buf;
  bs->bits_to_go = 8;
  bs->byte_buf = 0;
}

// Puts 0x03 before a byte below 4 that follows two zeros, so the payload cannot imitate a start
// code. The buffers must not overlap, as dst runs ahead of rbsp. Four zero bytes become 00 00 03
// 00 00.
int insert_emulation_prevention(byte *dst, const byte *rbsp, int length) {
  int out = 0;
  int zeros = 0;
  for (int i = 0; i < length; ++i) {
    const byte b = rbsp[i];
    if (zeros == 2 && b < 4) {
      dst[out++] = 0x03;
      // The inserted byte breaks the run, so counting restarts with b itself; this also keeps
      // zeros from passing 2, which the equality test needs.
      zeros = 0;
    }
    dst[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Fills buf with the escaped payload only; the header is built later by nal_header_bytes when the
// unit is written. The return value therefore counts neither header nor start code.
int pack_rbsp_into_nalu(const byte *rbsp, NalUnit *nalu, int rbsp_size, int nal_unit_type, int nal_reference_idc,
                        int long_start_code) {
  QUILL_CHECK(nalu != nullptr);
  QUILL_CHECK(nal_reference_idc >= 0 && nal_reference_idc <= 3);
  QUILL_CHECK(nal_unit_type >= 1 && nal_unit_type <= NALU_TYPE_SLC_EXT);
  // The cheap worst-case bound is tried first, and the payload is scanned for its exact size only
  // when that bound does not fit.
  QUILL_CHECK(rbsp_size < MAXRBSPSIZE);
  // Emulation prevention can grow an RBSP by up to half its size: the unit's
  // buffer must hold the result.
  QUILL_CHECK(rbsp_size + rbsp_size / 2 <= nalu->max_size || emulation_prevented_size(rbsp, rbsp_size) <= nalu->max_size);
  nalu->startcodeprefix_len = long_start_code ? 4 : 3;
  nalu->forbidden_bit = 0;
  nalu->nal_reference_idc = nal_reference_idc;
  nalu->nal_unit_type = nal_unit_type;
  // With the flag at 0, nal_header_bytes gives a NALU_TYPE_SLC_3D unit the four-byte header; a
  // caller that wants the three-byte one has to set the flag after packing. The view and temporal
  // fields are not touched here.
  nalu->svc_extension_flag = 0;
  nalu->len = insert_emulation_prevention(nalu->buf, rbsp, rbsp_size);
  return nalu->len;
}

// Pads a picture whose bin count is too high for its coded size. It must run after the unit is
// packed, because packing sets len afresh, and before it is written. Returns the bytes appended, 0
// if none were needed.
int add_cabac_zero_words(VideoState *p_Vid, NalUnit *nalu, CodingStats *stats) {
  static constexpr int kMbWidthC[4] = {0, 8, 8, 16};
  static constexpr int kMbHeightC[4] = {0, 8, 16, 16};
  // An unknown chroma format is treated as 4:2:0; format 0 has no chroma, so only luma counts
  // towards the raw macroblock size.
  const int cf = p_Vid->yuv_format >= 0 && p_Vid->yuv_format <= 3 ? p_Vid->yuv_format : 1;
  const int raw_mb_bits = 256 * p_Vid->bitdepth_luma + 2 * kMbWidthC[cf] * kMbHeightC[cf] * p_Vid->bitdepth_chroma;
  const int bins = static_cast<int>(get_pic_bin_count(p_Vid));
  // Bytes needed = (96 * bins - 3 * raw bits of the picture) / 1024, rounded up. For 8-bit 4:2:0 a
  // macroblock has 3072 raw bits; with 99 macroblocks and 20000 bins this is (1920000 - 912384) /
  // 1024 = 984. With few bins the result is negative and the next test returns 0.
  const int min_bytes = (96 * bins - raw_mb_bits * p_Vid->PicSizeInMbs * 3 + 1023) / 1024;
  if (min_bytes <= p_Vid->picture_bytes) return 0;
  const int stuffing = min_bytes - p_Vid->picture_bytes;
  std::printf("Inserting %d/%d cabac_zero_word syntax elements/bytes (Clause 7.4.2.10)\n", (stuffing + 2) / 3,
              stuffing);
  // Stuffing goes out in whole three-byte groups: 4 missing bytes become 6. The loop below stops
  // at this same total, so the capacity check covers all that it writes.
  const int needed = (stuffing + 2) / 3 * 3;
  if (nalu->len + needed > nalu->max_size) {
    // The slice buffer is sized for the slice data; grow it to hold the stuffing.
    byte *grown = static_cast<byte *>(std::realloc(nalu->buf, static_cast<size_t>(nalu->len + needed)));
    if (grown == nullptr) alloc_failure_exit("add_cabac_zero_words");
    // The block may have moved, so pointers taken from buf before this call must not be used
    // again.
    nalu->buf = grown;
    nalu->max_size = nalu->len + needed;
  }
  int appended = 0;
  // The 0x03 is written by hand because these bytes are added after emulation prevention has run.
  while (appended < stuffing) {
    nalu->buf[nalu->len + appended++] = 0x00;
    nalu->buf[nalu->len + appended++] = 0x00;
    nalu->buf[nalu->len + appended++] = 0x03;
  }
  if (stats != nullptr) stats->stuffing_bits[p_Vid->type] += 8 * appended;
  nalu->len += appended;
  return appended;
}

int write_access_unit_delimiter(VideoState *p_Vid) {
  // primary_pic_type (Table 7-5): I 0, P 1, B 2; SP and SI pictures keep the
  // previous value.
  switch (p_Vid->type) {
    case 0: p_Vid->primary_pic_type = 1; break;
    case 1: p_Vid->primary_pic_type = 2; break;
    case 2: p_Vid->primary_pic_type = 0; break;
    default: break;
  }
  // Three bits of picture type, then the stop bit and four alignment zeros, so no Bitstream is
  // needed. A P picture has value 1 and gives 0x30.
  const byte rbsp[1] = {static_cast<byte>((p_Vid->primary_pic_type << 5) | 0x10)};
  NalUnit *nalu = AllocNALU(MAXRBSPSIZE);
  pack_rbsp_into_nalu(rbsp, nalu, 1, NALU_TYPE_AUD, NALU_PRIORITY_DISPOSABLE, 1);
  // Goes through the layer's configured writer, so the delimiter takes the same output path as
  // other units, and the bit count is whatever that writer reports.
  const int bits = p_Vid->nalu_writer(p_Vid, nalu);
  FreeNALU(nalu);
  return bits;
}

// Returns how many bytes of out are set: 4, 3 or 1. The rest stay uninitialised, so callers must
// use the returned length.
int nal_header_bytes(const NalUnit *n, byte out[4]) {
  out[0] = static_cast<byte>((n->forbidden_bit << 7) | (n->nal_reference_idc << 5) | n->nal_unit_type);
  const int type = n->nal_unit_type;
  if (type == NALU_TYPE_PREFIX || type == NALU_TYPE_SLC_EXT || (type == NALU_TYPE_SLC_3D && n->svc_extension_flag == 0)) {
    // svc_extension_flag and nal_unit_header_mvc_extension
    out[1] = static_cast<byte>(((n->svc_extension_flag & 1) << 7) | ((n->non_idr_flag & 1) << 6) | (n->priority_id & 63));
    // The ten-bit view_id is split 8 + 2: view 5 puts 1 here and 01 in the top bits of the next
    // byte.
    out[2] = static_cast<byte>((n->view_id >> 2) & 0xFF);
    out[3] = static_cast<byte>(((n->view_id & 3) << 6) | ((n->temporal_id & 7) << 3) | ((n->anchor_pic_flag & 1) << 2) |
                               ((n->inter_view_flag & 1) << 1) | (n->reserved_one_bit & 1));
    return 4;
  }
  // Reached only with svc_extension_flag set, hence the constant 0x80. Here view_id has eight
  // bits, split 7 + 1: view 5 gives 0x82, then a leading 1 bit.
  if (type == NALU_TYPE_SLC_3D) {
    // avc_3d_extension_flag and nal_unit_header_3davc_extension
    out[1] = static_cast<byte>(0x80 | ((n->view_id >> 1) & 0x7F));
    out[2] = static_cast<byte>(((n->view_id & 1) << 7) | ((n->depth_flag & 1) << 6) | ((n->non_idr_flag & 1) << 5) |
                               ((n->temporal_id & 7) << 2) | ((n->anchor_pic_flag & 1) << 1) | (n->inter_view_flag & 1));
    return 3;
  }
  return 1;
}

// ---- Annex B ----

static void annexb_write(VideoState *p_Vid, const byte *data, int count) {
  // A unit with an empty payload is valid here and writes nothing.
  if (count <= 0) return;
  if (std::fwrite(data, 1, static_cast<size_t>(count), p_Vid->annexb_file) != static_cast<size_t>(count)) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "Fatal: cannot write %d bytes to bitstream file, exit (-1)\n", count);
    fatal_stdout(msg);
  }
}

int write_annexb_nalu(VideoState *p_Vid, NalUnit *n) {
  QUILL_CHECK(n != nullptr);
  QUILL_CHECK(n->forbidden_bit == 0);
  QUILL_CHECK(p_Vid->annexb_file != nullptr);
  QUILL_CHECK(n->startcodeprefix_len == 3 || n->startcodeprefix_len == 4);
  static constexpr byte kStartCode[4] = {0, 0, 0, 1};
  // A three-byte prefix starts one byte into the table and so drops the leading zero.
  annexb_write(p_Vid, kStartCode + (4 - n->startcodeprefix_len), n->startcodeprefix_len);
  byte header[4];
  const int header_len = nal_header_bytes(n, header);
  // One write per header byte, as the unit's fields are written one by one.
  for (int i = 0; i < header_len; ++i) annexb_write(p_Vid, header + i, 1);
  annexb_write(p_Vid, n->buf, n->len);
  // Flushing after each unit makes a failure of buffered data show up at this unit rather than at
  // close.
  if (std::fflush(p_Vid->annexb_file) != 0) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "Fatal: cannot write %d bytes to bitstream file, exit (-1)\n", n->len);
    fatal_stdout(msg);
  }
#if TRACE
  if (FILE *t = trace_file(p_Vid)) {
    std::fprintf(t, "\nAnnex B NALU w/ %s startcode, len %d,", n->startcodeprefix_len == 4 ? "long" : "short", n->len + 1);
    std::fprintf(t, "\n                forbidden_bit       %d,", n->forbidden_bit);
    std::fprintf(t, "\n                nal_reference_idc   %d,", n->nal_reference_idc);
    std::fprintf(t, "\n                nal_unit_type       %d ", n->nal_unit_type);
    std::fprintf(t, "\n----------------------------------------------------------------------------\n\n\n");
    std::fflush(t);
  }
#endif
  // Counts start code and header as well, unlike RTPWriteNALU, which reports payload bits only.
  return 8 * (n->startcodeprefix_len + header_len + n->len);
}

// An open failure is returned to the caller instead of ending the program; annexb_file is then
// null, which close_annexb_output accepts. An existing file is truncated.
OutputOpenStatus open_annexb_output(VideoState *p_Vid, const char *name) {
  OutputOpenStatus status;
  p_Vid->annexb_file = std::fopen(name, "wb");
  if (p_Vid->annexb_file == nullptr) {
    status.code = -1;
    std::snprintf(status.message, sizeof(status.message),
                  "Fatal: cannot open Annex B bytestream file '%s' (OutputFile: %s), exit (-1)\n", name,
                  std::strerror(errno));
  }
  return status;
}

void close_annexb_output(VideoState *p_Vid) {
  if (p_Vid->annexb_file == nullptr) return;
  FILE *f = p_Vid->annexb_file;
  // Cleared before closing, so a repeated call returns at once and the stream is not closed twice.
  p_Vid->annexb_file = nullptr;
  if (std::fclose(f) != 0) fatal_stdout("Fatal: cannot close Annex B bytestream file, exit (-1)\n");
}

// ---- RTP ----

static void put_be(byte *p, unsigned value, int bytes) {
  // Fills from the last byte backwards: 0x1234 in two bytes gives 12 34. Higher bits that do not
  // fit are dropped.
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<byte>(value & 0xFF);
    value >>= 8;
  }
}

// Accepts only the plain 12-byte header: version 2, no padding, extension or contributing sources.
// On -1 the packet buffer is untouched. The payload limit keeps the whole packet at 65507 bytes or
// less.
static int compose_rtp_packet(RtpPacket *p) {
  if (p->v != 2 || p->p != 0 || p->x != 0 || p->cc != 0 || (p->m != 0 && p->m != 1) || p->pt >= 128 ||
      p->payload == nullptr || p->packet == nullptr || p->paylen >= 65536 - 40)
    return -1;
  p->packet[0] = static_cast<byte>((p->v << 6) | ((p->p & 1) << 5) | ((p->x & 1) << 4) | (p->cc & 15));
  p->packet[1] = static_cast<byte>(((p->m & 1) << 7) | (p->pt & 127));
  // The sequence number wraps from 65535 to 0 in the packet, while the layer's counter may run on.
  put_be(p->packet + 2, p->seq & 0xFFFF, 2);
  put_be(p->packet + 4, p->timestamp, 4);
  put_be(p->packet + 8, p->ssrc, 4);
  std::memcpy(p->packet + 12, p->payload, static_cast<size_t>(p->paylen));
  p->packlen = p->paylen + 12;
  return 0;
}

int RTPWriteNALU(VideoState *p_Vid, NalUnit *n) {
  QUILL_CHECK(p_Vid->f_rtp != nullptr);
  QUILL_CHECK(n != nullptr);
  // A unit this large comes from the input (a large slice), not from a fault of
  // the caller: refuse it with a message rather than an assertion.
  if (n->len >= 65000) {
    char msg[200];
    std::snprintf(msg, sizeof(msg), "NAL unit of %d bytes is too large for an RTP packet (at most 64999), exit\n", n->len);
    fatal_stdout(msg);
  }
  // The zeroed structure supplies the p, x and cc values of 0 that compose_rtp_packet insists on.
  RtpPacket *p = static_cast<RtpPacket *>(std::calloc(1, sizeof(RtpPacket)));
  if (p == nullptr) alloc_failure_exit("RTPWriteNALU-1");
  p->packet = static_cast<byte *>(std::malloc(RTP_PACKET_BUFFER_SIZE));
  if (p->packet == nullptr) alloc_failure_exit("RTPWriteNALU-2");
  p->payload = static_cast<byte *>(std::malloc(RTP_PACKET_BUFFER_SIZE));
  if (p->payload == nullptr) alloc_failure_exit("RTPWriteNALU-3");
  p->v = 2;
  // The marker bit follows the start code length, so the long_start_code choice made at packing
  // also matters for RTP output.
  p->m = n->startcodeprefix_len == 4 ? 1 : 0;
  p->pt = 105;
  p->seq = p_Vid->rtp_seq_number++;
  p->timestamp = p_Vid->rtp_timestamp;
  p->ssrc = 0x12345678u;
  byte header[4];
  const int header_len = nal_header_bytes(n, header);
  std::memcpy(p->payload, header, static_cast<size_t>(header_len));
  std::memcpy(p->payload + header_len, n->buf, static_cast<size_t>(n->len));
  p->paylen = header_len + n->len;
  if (compose_rtp_packet(p) < 0) fatal_stdout("Cannot compose RTP packet, exit\n");
  byte record_head[8];
  const unsigned len = static_cast<unsigned>(p->packlen);
  // Each packet is preceded by an eight-byte record head: the length, low byte first, then four
  // 0xFF bytes. A 300-byte packet starts with 2C 01 00 00. The length covers the RTP header but
  // not the record head.
  for (int i = 0; i < 4; ++i) record_head[i] = static_cast<byte>((len >> (8 * i)) & 0xFF);  // little-endian
  std::memset(record_head + 4, 0xFF, 4);
  if (std::fwrite(record_head, 1, 4, p_Vid->f_rtp) != 4 || std::fwrite(record_head + 4, 1, 4, p_Vid->f_rtp) != 4 ||
      std::fwrite(p->packet, 1, static_cast<size_t>(p->packlen), p_Vid->f_rtp) != static_cast<size_t>(p->packlen)) {
    char msg[128];
    std::snprintf(msg, sizeof(msg), "Cannot write %d bytes of RTP packet to outfile, exit\n", p->packlen);
    fatal_stdout(msg);
  }
  std::free(p->packet);
  std::free(p->payload);
  std::free(p);
  return 8 * n->len;
}

OutputOpenStatus RTPOpenOutputFile(VideoState *p_Vid, const char *name) {
  OutputOpenStatus status;
  p_Vid->f_rtp = std::fopen(name, "wb");
  if (p_Vid->f_rtp == nullptr) {
    status.code = -1;
    std::snprintf(status.message, sizeof(status.message), "Fatal: cannot open bitstream file '%s', exit (-1)\n", name);
  }
  return status;
}

void RTPCloseOutputFile(VideoState *p_Vid) {
  if (p_Vid->f_rtp == nullptr) return;
  FILE *f = p_Vid->f_rtp;
  // The pointer is cleared first for the same reason as in close_annexb_output.
  p_Vid->f_rtp = nullptr;
  // A failed close may lose buffered packets: report it.
  if (std::fclose(f) != 0) fatal_stdout("Fatal: cannot close bitstream file, exit (-1)\n");
}

// Sets the time that later RTPWriteNALU calls stamp on their packets, so it has to run before the
// units of the frame are written. The first call only starts the clock at 0 and ignores
// frame_number; the next step is measured from frame 0.
void RTPAdvanceTimestamp(VideoState *p_Vid, int frame_number) {
  // Each layer keeps its own last frame number: both layers step through the
  // same frame numbers, so a shared one would stop the second layer's clock.
  if (!p_Vid->rtp_timestamp_started) {
    p_Vid->rtp_timestamp_started = 1;
    p_Vid->rtp_timestamp = 0;
    p_Vid->rtp_last_frame_no = 0;
    return;
  }
  int d = frame_number - p_Vid->rtp_last_frame_no;
  // A large backward jump is taken as a wrap of the frame number at 256: from 255 to 1 gives -254,
  // then 2, so the clock advances by 2000. Steps back of up to 10 stay negative, and the unsigned
  // addition moves the timestamp back, by 2000 when going from 8 to 6.
  if (d < -10) d += 256;
  p_Vid->rtp_timestamp += static_cast<uint32_t>(1000 * d);
  p_Vid->rtp_last_frame_no = frame_number;
}

}  // namespace quill::pack
