#pragma once
// The working record of one RTP packet read from a packet file.
#include "types.h"

namespace quill::play {

constexpr int RTP_HEADER_SIZE = 12;
constexpr int RTP_PACKET_BUFFER_SIZE = 65508;  // packet and payload buffers

struct RtpPacket {
  int v, p, x, cc;     // version, padding, extension, CSRC count
  int m, pt;           // marker, payload type (not used)
  int seq;             // 16-bit sequence number
  int timestamp;
  int ssrc;
  byte *payload;
  int paylen;
  byte *packet;
  int packlen;
};

// Reads one packet record; returns its length, 0 at the end of the file.
// Corrupt records end the program at once (codes -1 and -700).
int RTPReadPacket(RtpPacket *p, int fd);
// Splits the header fields off; -1 unless V = 2 and P, X, CC are 0.
int DecomposeRTPpacket(RtpPacket *p);
void dump_rtp_header(const RtpPacket *p);

}  // namespace quill::play
