#pragma once
// RBSP to NAL unit packing, cabac_zero_word stuffing, access unit delimiters and
// the two NAL unit writers (Annex B byte stream, RTP packet file).
#include "bitstream.h"
#include "nalu.h"

namespace quill::pack {

struct VideoState;
struct CodingStats;

constexpr int RTP_PACKET_BUFFER_SIZE = 65508;

struct RtpPacket {
  int v, p, x, cc, m, pt;
  unsigned seq;
  unsigned timestamp;
  unsigned ssrc;
  byte *payload;
  int paylen;
  byte *packet;
  int packlen;
};

void write_rbsp_trailing_bits(Bitstream *bs);
// Copies an RBSP into a NAL payload with emulation prevention bytes; returns the
// payload length.
int insert_emulation_prevention(byte *dst, const byte *rbsp, int length);
int pack_rbsp_into_nalu(const byte *rbsp, NalUnit *nalu, int rbsp_size, int nal_unit_type, int nal_reference_idc,
                        int long_start_code);
int add_cabac_zero_words(VideoState *p_Vid, NalUnit *nalu, CodingStats *stats);
int write_access_unit_delimiter(VideoState *p_Vid);

// The header byte and the MVC / 3D-AVC header extension of a unit; returns the
// number of bytes (1 to 4) stored in out.
int nal_header_bytes(const NalUnit *nalu, byte out[4]);

// Ends the run on an output failure: the message on standard output and on
// the error stream, then the fatal exit with the code (its hook writes out
// what the encoder holds).
[[noreturn]] void end_on_output_failure(const char *message, int code);

int write_annexb_nalu(VideoState *p_Vid, NalUnit *nalu);
int RTPWriteNALU(VideoState *p_Vid, NalUnit *nalu);
// An output file that could not be opened: the message and the exit code,
// handed up to the encoder's driver, which ends the run with them. Code 0:
// the file is open.
struct OutputOpenStatus {
  int code = 0;
  char message[400] = {};
};
OutputOpenStatus open_annexb_output(VideoState *p_Vid, const char *name);
void close_annexb_output(VideoState *p_Vid);
OutputOpenStatus RTPOpenOutputFile(VideoState *p_Vid, const char *name);
void RTPCloseOutputFile(VideoState *p_Vid);
void RTPAdvanceTimestamp(VideoState *p_Vid, int frame_number);

}  // namespace quill::pack
