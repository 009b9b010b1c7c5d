// RTP packet-file input: each record of the file is a 32-bit little-endian
// packet length, a 32-bit time stamp and one RTP packet (12-byte header and
// one NAL unit).
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "rtp.h"

namespace quill::play {

namespace {

// Reads exactly n bytes unless the file ends first; returns the bytes read.
int64 read_fully(int fd, byte *dst, int64 n) {
  // read() may deliver fewer bytes than asked, so each pass continues at dst + done. End of file
  // and a read error both end the loop, which is why callers compare the returned count with the
  // size they wanted.
  int64 done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, dst + done, static_cast<size_t>(n - done));
    if (got <= 0) break;
    done += got;
  }
  return done;
}

// Builds the value from single bytes, so the result does not depend on the host's byte order. The
// bytes 2C 01 00 00 give 0x12C, or 300.
uint32_t le32(const byte *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void open_rtp_file(VideoState *p_Vid, const char *fn) {
  p_Vid->rtp_file_handle = ::open(fn, O_RDONLY);
  if (p_Vid->rtp_file_handle < 0) {
    error_exitf(500, "Cannot open RTP file '%s'", fn);
  }
  // While this flag is set, GetRTPNALU takes its starting sequence number from the first packet,
  // so the 0 stored below is not compared with anything.
  p_Vid->rtp_first_packet = 1;
  p_Vid->rtp_previous_seq = 0;
}

void close_rtp_file(VideoState *p_Vid) {
  // -1 marks a closed file, so a second call does nothing.
  if (p_Vid->rtp_file_handle != -1) {
    ::close(p_Vid->rtp_file_handle);
    p_Vid->rtp_file_handle = -1;
  }
}

// Needs packet and packlen filled in, and a payload buffer that can hold the rest of the packet.
// On -1, paylen and payload are left as they were.
int DecomposeRTPpacket(RtpPacket *p) {
  const byte *b = p->packet;
  p->v = (b[0] >> 6) & 0x03;
  p->p = (b[0] >> 5) & 0x01;
  p->x = (b[0] >> 4) & 0x01;
  p->cc = b[0] & 0x0f;
  p->m = (b[1] >> 7) & 0x01;
  p->pt = b[1] & 0x7f;
  uint16_t seq;
  uint32_t ts, ssrc;
  // The header fields are in network byte order, unlike the little-endian record words. memcpy
  // avoids reading them through a possibly misaligned pointer.
  std::memcpy(&seq, b + 2, 2);
  std::memcpy(&ts, b + 4, 4);
  std::memcpy(&ssrc, b + 8, 4);
  p->seq = ntohs(seq);
  p->timestamp = static_cast<int>(ntohl(ts));
  p->ssrc = static_cast<int>(ntohl(ssrc));
  // The payload is taken from a fixed offset, so padding, an extension or CSRC entries would spoil
  // it. A first byte of 0x80 is the one value that passes.
  if (p->v != 2 || p->p != 0 || p->x != 0 || p->cc != 0) {
    std::printf("DecomposeRTPpacket, RTP header consistency problem, header follows\n");
    dump_rtp_header(p);
    return -1;
  }
  p->paylen = p->packlen - RTP_HEADER_SIZE;
  std::memcpy(p->payload, p->packet + RTP_HEADER_SIZE, static_cast<size_t>(p->paylen));
  return 0;
}

void dump_rtp_header(const RtpPacket *p) {
  int shown = p->packlen < 30 ? p->packlen : 30;
  for (int i = 0; i < shown; ++i) std::printf("%02x ", p->packet[i]);
  std::printf("Version (V): %d\n", p->v);
  std::printf("Padding (P): %d\n", p->p);
  std::printf("Extension (X): %d\n", p->x);
  std::printf("CSRC count (CC): %d\n", p->cc);
  std::printf("Marker bit (M): %d\n", p->m);
  std::printf("Payload Type (PT): %d\n", p->pt);
  std::printf("Sequence Number: %d\n", p->seq);
  std::printf("Timestamp: %d\n", p->timestamp);
  std::printf("SSRC: %d\n", p->ssrc);
}

// Returns the packet length, or 0 when no complete length word is left. The other failures go to
// fatal_exit.
int RTPReadPacket(RtpPacket *p, int fd) {
  byte word[4];
  if (read_fully(fd, word, 4) != 4) return 0;
  uint32_t n = le32(word);
  // A packet must hold the RTP header and at least the NAL unit header byte,
  // and fit the packet buffer.
  if (n <= static_cast<uint32_t>(RTP_HEADER_SIZE) || n > static_cast<uint32_t>(RTP_PACKET_BUFFER_SIZE)) {
    std::printf("RTPReadPacket: File corruption, packet length %u outside %d..%d, exit\n", n,
                RTP_HEADER_SIZE + 1, RTP_PACKET_BUFFER_SIZE);
    std::fflush(stdout);
    fatal_exit(-1, FatalExitKind::flush);
  }
  p->packlen = static_cast<int>(n);
  // The time stamp word is read just to move past it; the time stamp kept in the packet comes from
  // the RTP header.
  if (read_fully(fd, word, 4) != 4) {
    std::printf("RTPReadPacket: File corruption, could not read Timestamp, exit\n");
    std::fflush(stdout);
    fatal_exit(-1, FatalExitKind::flush);
  }
  if (read_fully(fd, p->packet, n) != static_cast<int64>(n)) {
    std::printf("RTPReadPacket: File corruption, could not read %d bytes\n", p->packlen);
    std::fflush(stdout);
    fatal_exit(-1, FatalExitKind::flush);
  }
  if (DecomposeRTPpacket(p) < 0) {
    std::printf("Errors reported by DecomposePacket(), exit\n");
    std::fflush(stdout);
    fatal_exit(-700, FatalExitKind::flush);
  }
  return p->packlen;
}

int GetRTPNALU(VideoState *p_Vid, NalUnit *nalu) {
  RtpPacket *p = static_cast<RtpPacket *>(std::calloc(1, sizeof(RtpPacket)));
  if (p == nullptr) alloc_failure_exit("GetRTPNALU-1");
  p->packet = static_cast<byte *>(std::malloc(RTP_PACKET_BUFFER_SIZE));
  if (p->packet == nullptr) alloc_failure_exit("GetRTPNALU-2");
  p->payload = static_cast<byte *>(std::malloc(RTP_PACKET_BUFFER_SIZE));
  if (p->payload == nullptr) alloc_failure_exit("GetRTPNALU-3");

  // These values remain if no unit is delivered.
  nalu->forbidden_bit = 1;
  nalu->len = 0;
  int ret = RTPReadPacket(p, p_Vid->rtp_file_handle);
  if (ret > 0) {
    uint16_t seq = static_cast<uint16_t>(p->seq);
    if (p_Vid->rtp_first_packet) {
      // Starting one below the first number makes its loss count 0, wherever the stream begins.
      p_Vid->rtp_previous_seq = static_cast<uint16_t>(seq - 1);
      p_Vid->rtp_first_packet = 0;
    }
    // The 16-bit cast handles wraparound: 65535 followed by 0 gives 0 lost, and 10 followed by 13
    // gives 2. A repeated number gives 65535.
    nalu->lost_packet_count = static_cast<uint16_t>(seq - p_Vid->rtp_previous_seq - 1);
    p_Vid->rtp_previous_seq = seq;
    // The payload never exceeds the packet buffer, which is far below the
    // NAL unit buffer; check anyway, since the unit's capacity is a parameter.
    if (p->paylen > nalu->max_size) {
      std::printf("GetRTPNALU: NAL unit larger than %d bytes\n", nalu->max_size);
      ret = -1;
    } else {
      std::memcpy(nalu->buf, p->payload, static_cast<size_t>(p->paylen));
      nalu->len = p->paylen;
      // RTPReadPacket demands at least one byte after the header, so buf[0] exists. A byte of 0x67
      // splits into 0, 3 and 7.
      nalu->forbidden_bit = (nalu->buf[0] >> 7) & 1;
      nalu->nal_reference_idc = (nalu->buf[0] >> 5) & 3;
      nalu->nal_unit_type = nalu->buf[0] & 0x1f;
      if (nalu->lost_packet_count != 0) std::printf("Warning: RTP sequence number discontinuity detected\n");
    }
  }
  std::free(p->payload);
  std::free(p->packet);
  std::free(p);
  if (ret < 0) return -1;
  // ret counts the RTP header too, so the unit's own length is returned instead.
  return ret == 0 ? 0 : nalu->len;
}

}  // namespace quill::play
