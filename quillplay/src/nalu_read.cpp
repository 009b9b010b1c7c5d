// NAL unit reading: the input layer's unit is checked for its zero_byte,
// cleared of emulation-prevention bytes and rejected when its forbidden bit
// is set; the MVC and 3D-AVC header extensions are read from a Bitstream.
#include <cstring>
#include <cstdio>

#include "bit_reader.h"
#include "error_exit.h"
#include "decoder_records.h"

namespace quill::play {

int remove_emulation_prevention(byte *buf, int end_pos, int begin_pos) {
  if (end_pos < begin_pos) return end_pos;
  int j = begin_pos;
  int zeros = 0;
  for (int i = begin_pos; i < end_pos; ++i) {
    if (zeros == 0) {
      // Up to the next zero byte nothing is removed or refused: the bytes move
      // as a whole (not at all before the first removal).
      const void *zero = std::memchr(buf + i, 0, static_cast<size_t>(end_pos - i));
      const int stop = zero != nullptr ? static_cast<int>(static_cast<const byte *>(zero) - buf) : end_pos;
      if (j != i) std::memmove(buf + j, buf + i, static_cast<size_t>(stop - i));
      j += stop - i;
      i = stop;
      if (i == end_pos) break;
    }
    if (zeros == 2 && buf[i] < 0x03) return -1;
    if (zeros == 2 && buf[i] == 0x03) {
      // emulation_prevention_three_byte: must be followed by 00..03
      if (i + 1 < end_pos && buf[i + 1] > 0x03) return -1;
      if (i == end_pos - 1) break;  // a final 0x03 is dropped; the RBSP ends in 00 00
      ++i;
      zeros = 0;
    }
    buf[j++] = buf[i];
    zeros = buf[i] == 0x00 ? zeros + 1 : 0;
  }
  return j;
}

void check_zero_byte_non_vcl(VideoState *p_Vid, NalUnit *nalu) {
  const int t = nalu->nal_unit_type;
  if (t >= NALU_TYPE_SLICE && t <= NALU_TYPE_IDR) return;
  bool required = t == NALU_TYPE_SPS || t == NALU_TYPE_PPS;
  // Types that may begin an access unit (H.264 clause 7.4.1.2.3).
  if ((t >= NALU_TYPE_SEI && t <= NALU_TYPE_AUD) || (t >= NALU_TYPE_SPS_EXT && t <= 18)) {
    if (p_Vid->access_unit_has_vcl) {
      p_Vid->access_unit_has_vcl = 0;
      p_Vid->nalu_count_in_access_unit = 0;
    }
  }
  ++p_Vid->nalu_count_in_access_unit;
  if (p_Vid->nalu_count_in_access_unit == 1) required = true;
  if (required && nalu->startcodeprefix_len == 3) std::printf("Warning: zero_byte shall exist\n");
}

void check_zero_byte_vcl(VideoState *p_Vid, NalUnit *nalu) {
  const int t = nalu->nal_unit_type;
  if (t < NALU_TYPE_SLICE || t > NALU_TYPE_IDR) return;
  if (p_Vid->access_unit_has_vcl) p_Vid->nalu_count_in_access_unit = 0;
  ++p_Vid->nalu_count_in_access_unit;
  p_Vid->access_unit_has_vcl = 1;
  if (p_Vid->nalu_count_in_access_unit == 1 && nalu->startcodeprefix_len == 3)
    std::printf("warning: zero_byte shall exist\n");
}

int read_nal_unit(VideoState *p_Vid, NalUnit *nalu) {
  int ret = p_Vid->bitsfile->get_nalu(p_Vid, nalu);
  if (ret < 0) {
    error_exitf(601, "Error while getting the NALU in file format %s, exit\n",
                  p_Vid->p_Inp->FileFormat != PAR_OF_ANNEXB ? "RTP" : "Annex B");
  }
  if (ret == 0) return 0;
  switch (nalu->nal_unit_type) {
    case NALU_TYPE_SLICE: case NALU_TYPE_DPA: case NALU_TYPE_DPB: case NALU_TYPE_DPC: case NALU_TYPE_IDR:
    case NALU_TYPE_SPS: case NALU_TYPE_PPS: case NALU_TYPE_SUB_SPS: case NALU_TYPE_SLC_EXT: case NALU_TYPE_SLC_3D:
      ++p_Vid->coded_units_read;
      break;
    default:
      break;
  }

  check_zero_byte_non_vcl(p_Vid, nalu);
  // The header byte is never examined for emulation prevention.
  ret = remove_emulation_prevention(nalu->buf, nalu->len, 1);
  if (ret < 0) error_exit("Invalid startcode emulation prevention found.", 602);
  nalu->len = ret;
  if (nalu->forbidden_bit) error_exit("Found NALU with forbidden_bit set, bit error?", 603);
  return nalu->len;
}

void read_nalu_mvc_extension(NaluMvcExtension *ext, Bitstream *bitstream) {
  ext->non_idr_flag = read_u(1, "non_idr_flag", bitstream);
  ext->priority_id = read_u(6, "priority_id", bitstream);
  ext->view_id = read_u(10, "view_id", bitstream);
  ext->temporal_id = read_u(3, "temporal_id", bitstream);
  ext->anchor_pic_flag = read_u(1, "anchor_pic_flag", bitstream);
  ext->inter_view_flag = read_u(1, "inter_view_flag", bitstream);
  ext->reserved_one_bit = read_u(1, "reserved_one_bit", bitstream);
  if (ext->reserved_one_bit != 1) std::printf("Nalu Header MVC Extension: reserved_one_bit is not 1!\n");
}

void read_nalu_3davc_extension(Nalu3dAvcExtension *ext, Bitstream *bitstream) {
  ext->view_id = read_u(8, "view_idx", bitstream);
  ext->depth_flag = read_u(1, "depth_flag", bitstream);
  ext->non_idr_flag = read_u(1, "non_idr_flag", bitstream);
  ext->temporal_id = read_u(3, "temporal_id", bitstream);
  ext->anchor_pic_flag = read_u(1, "anchor_pic_flag", bitstream);
  ext->inter_view_flag = read_u(1, "inter_view_flag", bitstream);
}

}  // namespace quill::play
