#pragma once
// Depth parameter sets (NAL unit type 16): the depth ranges and integer disparity
// parameters of all views, optionally predicted from an earlier set.
//
// Slots: VideoState::DepParSet[id] of the depth layer. Slot 0 mirrors the camera
// values of the subset sequence parameter set (id 0); every other set takes its
// id from EncoderHandle::dps_id_counter, which runs 1..31 and wraps to 1, so a
// slot is reused (and its old set released) after 31 further sets.
#include "acquisition.h"
#include "nalu.h"
#include "parset.h"

namespace quill::pack {

struct VideoState;
struct Bitstream;

// ---- records ----
// A zero-filled set with an allocated, initialised AcquisitionInfo.
DepParamSet *AllocDPS();
// Frees the set and its AcquisitionInfo; a null set is a programming error.
void ReleaseDPS(DepParamSet *dps);
// id, num_views_minus1 = NumberOfViews - 1, frame number from the texture layer.
void InitDepParameterSet(DepParamSet *dps, VideoState *p_Vid, int id);

// ---- coding ----
// Turns the current depth ranges and disparity tables of the depth layer's
// AcquisitionInfo into coded elements and differences against the chosen
// reference (sps_flag: no prediction, as in the subset SPS).
void refresh_depth_acquisition(VideoState *p_Vid_tex, VideoState *p_Vid, int sps_flag);
// Builds the NAL unit of the depth layer's active_dps. With camera data
// (AcquisitionIdc != 0) it first derives this frame's values and refreshes.
NalUnit *MakeDepParamSetNALU(VideoState *p_Vid);
// Writes the depth parameter set RBSP of `dps` into rbsp; returns its bytes.
int CamParameterSet(VideoState *p_Vid, DepParamSet *dps, byte *rbsp);
// The two syntax groups shared with the subset SPS 3DV extension; each returns
// the bits written.
int write_depth_ranges(AcquisitionInfo *info, Bitstream *bs, int sps_flag);
int write_disparity_parameters(AcquisitionInfo *info, Bitstream *bs, int sps_flag);
int write_acquisition_element(AcquisitionElement *elem, int num_views, Bitstream *bs, int pred_direction);

// ---- entry points for the set-up, the sequence start and the picture driver ----
// Parameter-set set-up of a depth layer with AcquisitionIdc 0: the first set
// (next id from the counter) becomes active_dps; start_sequence then writes it
// with MakeDepParamSetNALU.
void prepare_first_depth_parameter_set(VideoState *p_Vid);
// Subset SPS of a depth layer with AcquisitionIdc 1 or 2: rebuilds slot 0 (id 0)
// from this frame's camera values. Call before writing the 3DV extension, which
// then writes ThreeDV_acquisition_info with write_depth_ranges (sps_flag 1).
void rebuild_sps_depth_parameter_set(VideoState *p_Vid);
// The picture driver's camera-parameter step, after the base texture view's
// picture of each frame with 3DVCoding (p_Vid_tex: the texture layer): frame 0 or
// AcquisitionIdc 1 only take over the coded camera values; otherwise a new set
// is made, written through the depth layer's nalu_writer and kept as a
// reference. Returns the bits written (0 when none).
int write_frame_depth_parameter_set(VideoState *p_Vid_tex);
// Frees every occupied slot of the layer.
void release_depth_parameter_sets(VideoState *p_Vid);

}  // namespace quill::pack
