#pragma once
// The parameter sets of a layer: their records made from the configuration,
// their RBSP writers and NAL units, and the user-data SEI of the sequence start.
#include "nalu.h"
#include "parset.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;

SeqParamSet *AllocSPS();
void FreeSPS(SeqParamSet *sps);
PicParamSet *AllocPPS();
void FreePPS(PicParamSet *pps);

// Set-up of a layer's sets (SPS, one or three PPS; depth parameter set of a depth
// layer without camera data), and their release.
void MakeParameterSets(VideoState *p_Vid, InputConfig *p_Inp);
void ReleaseParameterSets(VideoState *p_Vid);
void GenerateSequenceParameterSet(SeqParamSet *sps, VideoState *p_Vid, InputConfig *p_Inp, int id);
void GeneratePictureParameterSet(PicParamSet *pps, SeqParamSet *sps, VideoState *p_Vid, InputConfig *p_Inp, int id,
                                 int weighted_pred_flag, int weighted_bipred_idc, int cb_qp_index_offset,
                                 int cr_qp_index_offset);

NalUnit *MakeSeqParamSetNALU(VideoState *p_Vid);
NalUnit *MakeSubsetSeqParamSetNALU(VideoState *p_Vid);
NalUnit *MakePicParamSetNALU(VideoState *p_Vid, int slot);
NalUnit *MakeUserDataSEINALU(VideoState *p_Vid);

// RBSP writers: each returns the RBSP length in bytes.
int SeqParameterSet(VideoState *p_Vid, SeqParamSet *sps, byte *rbsp, int subset);
int PicParameterSet(VideoState *p_Vid, PicParamSet *pps, byte *rbsp);
int write_user_data_sei_rbsp(VideoState *p_Vid, byte *rbsp);

}  // namespace quill::pack
