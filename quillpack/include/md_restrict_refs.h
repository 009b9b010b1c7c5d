#pragma once

namespace quill::pack {
// Restricted references (RestrictRefFrames): the refresh age of every luma
// sample and the test of a partition's reference against it.
struct Macroblock;
struct VideoState;
struct InputConfig;

// The reference test is on: RestrictRefFrames with a rate-distortion
// decision, in a P or SP slice.
bool restricted_refs_active(const Macroblock *mb);

// Marks the macroblock's four 8x8 blocks of intra_refresh_map: 1 when the
// macroblock was forced intra (an intra slice or an intra refresh), else 0.
void update_intra_refresh_flags(Macroblock *mb, bool forced_intra);

// After a reference picture: every sample of an I picture gets age 1; in other
// pictures the samples of refreshed 8x8 blocks get 1 and the others age by one,
// up to NumberReferenceFrames + 1.
void update_refresh_age_map(VideoState *p_Vid, const InputConfig *p_Inp);

// Every sample that the list-`list` motion of reference `ref` of partition
// `block` of `mode` reaches, the interpolation support included and clipped
// into the picture, has an age of at least ref + 1.
bool ref_area_is_reliable(const Macroblock *mb, int block, int list, int ref, int mode);

}  // namespace quill::pack
