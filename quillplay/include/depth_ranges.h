#pragma once
#include "acquisition.h"

namespace quill::play {
// Reading the depth ranges and disparity parameters that the 3DV extension of a
// subset sequence parameter set and every depth parameter set carry, coded
// directly or as differences to one or two earlier sets.
//
// Readers return 1, or 0 when the data does not fit the records (more than 16
// views, a reserved exponent, a short unit): the set being read is refused.
struct Bitstream;

int read_acquisition_element(AcquisitionElement *elem, const AcquisitionInfo *info, const AcquisitionElement *ref0,
                             const AcquisitionElement *ref1, Bitstream *s);
int read_depth_ranges(AcquisitionInfo *info, const AcquisitionInfo *fallback, const AcquisitionInfo *ref0,
                      const AcquisitionInfo *ref1, Bitstream *s);
int read_disparity_parameters(AcquisitionInfo *info, const AcquisitionInfo *ref0, const AcquisitionInfo *ref1,
                              Bitstream *s);

}  // namespace quill::play
