// Sequence start and end of a layer: the bitstream output, the NAL unit writer
// and the parameter-set units.
#include <cstdio>
#include <cstring>

#include "sequence.h"

#include "dps.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "nal_output.h"
#include "parset_write.h"
#include "stats.h"

namespace quill::pack {

int write_parameter_set_nalu(VideoState *p_Vid, int bits, int pps_index) {
  NalUnit *nalu = MakePicParamSetNALU(p_Vid, pps_index);
  bits += p_Vid->nalu_writer(p_Vid, nalu);
  FreeNALU(nalu);
  return bits;
}

static int write_and_release(VideoState *p_Vid, NalUnit *nalu) {
  const int bits = p_Vid->nalu_writer(p_Vid, nalu);
  FreeNALU(nalu);
  return bits;
}

// Steps shared by the sequence start and the rewrite: the units of the layer.
// `start` chooses how the subset SPS bits are booked.
static void write_layer_parameter_sets(VideoState *p_Vid, InputConfig *p_Inp, bool start) {
  CodingStats *stats = p_Vid->p_Stats;
  int bits = 0;
  if (p_Inp->SendAUD) bits += write_access_unit_delimiter(p_Vid);
  if (!p_Vid->is_depth) bits += write_and_release(p_Vid, MakeSeqParamSetNALU(p_Vid));
  if (p_Inp->NumberOfViews > 1) {
    // At the start the subset SPS goes with the other units into the layer's
    // parameter-set bits (through picture_non_vcl_bits); subset_parameter_set_bits
    // keeps only the depth parameter sets sent with pictures, which no layer counts.
    const int subset_bits = write_and_release(p_Vid, MakeSubsetSeqParamSetNALU(p_Vid));
    bits += subset_bits;
    if (!start) stats->view_picture_non_vcl_bits[1] = subset_bits;
    if (p_Vid->is_depth && p_Inp->AcquisitionIdc == 0) {
      const int dps_bits = write_and_release(p_Vid, MakeDepParamSetNALU(p_Vid));
      bits += dps_bits;
      stats->view_picture_non_vcl_bits[1] = dps_bits;
    }
  } else if (start) {
    stats->view_picture_non_vcl_bits[1] = 0;
  }
  const int pps_count = p_Inp->GenerateMultiplePPS ? 3 : 1;
  for (int i = 0; i < pps_count; ++i) bits = write_parameter_set_nalu(p_Vid, bits, i);
  if (p_Inp->GenerateSEIMessage) bits += write_and_release(p_Vid, MakeUserDataSEINALU(p_Vid));
  stats->picture_non_vcl_bits = bits;
  if (p_Inp->NumberOfViews > 1) stats->view_picture_non_vcl_bits[0] = bits - stats->view_picture_non_vcl_bits[1];
}

OutputOpenStatus start_sequence(VideoState *p_Vid, InputConfig *p_Inp) {
  switch (p_Inp->OutFileMode) {
    case 0:
      if (p_Vid->is_depth) {
        p_Vid->annexb_file = p_Vid->p_OtherVid->annexb_file;
      } else if (OutputOpenStatus status = open_annexb_output(p_Vid, p_Inp->OutputFile); status.code != 0) {
        return status;
      }
      p_Vid->nalu_writer = write_annexb_nalu;
      break;
    case 1:
      // Each layer writes its own packet file: two writers on one file would
      // overwrite each other's packets.
      if (p_Vid->is_depth && p_Vid->p_OtherInp != nullptr &&
          std::strcmp(p_Inp->OutputFile, p_Vid->p_OtherInp->OutputFile) == 0) {
        error_exitf(500, "The depth layer's OutputFile '%.200s' is the texture layer's RTP output file; name another file",
                      p_Inp->OutputFile);
      }
      if (OutputOpenStatus status = RTPOpenOutputFile(p_Vid, p_Inp->OutputFile); status.code != 0) return status;
      p_Vid->nalu_writer = RTPWriteNALU;
      break;
    default:
      refuse_keysf(1, "OutFileMode", "Output File Mode %d not supported", p_Inp->OutFileMode);
  }
  write_layer_parameter_sets(p_Vid, p_Inp, true);
  return {};
}

int rewrite_parameter_sets(VideoState *p_Vid) {
  write_layer_parameter_sets(p_Vid, p_Vid->p_Inp, false);
  return 0;
}

void terminate_sequence(VideoState *p_Vid, InputConfig *p_Inp) {
  if (p_Vid->is_depth) {
    // Its Annex B output is the texture layer's file; its own RTP file is
    // closed here so that a failure to write out its last packets is reported.
    if (p_Inp->OutFileMode == 1) RTPCloseOutputFile(p_Vid);
    return;
  }
  switch (p_Inp->OutFileMode) {
    case 0: close_annexb_output(p_Vid); break;
    case 1: RTPCloseOutputFile(p_Vid); break;
    default:
      refuse_keysf(1, "OutFileMode", "Output File Mode %d not supported", p_Inp->OutFileMode);
  }
}

}  // namespace quill::pack
