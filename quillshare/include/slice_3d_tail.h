#pragma once
// Which 3D fields the tail of a type-21 slice header carries (H.264 J.7.3.3).
// The writer and the reader decide from the same values, so that the two
// programs never disagree on the header's length.

namespace quill {

// A P or B texture slice in the 3D-AVC form (NAL unit type 21 with
// avc_3d_extension_flag 1) carries depth_based_mvp_flag when the depth
// component of its view precedes its texture component in the access unit.
// The form, not the profile, decides: a texture view of any profile written
// in the 3D-AVC form has the field. Positions are the components' places in
// the access unit, -1 for one that is not coded.
constexpr bool depth_based_mvp_flag_present(bool depth_slice, bool avc_3d_form, bool intra_slice,
                                            int depth_position, int texture_position) {
  return !depth_slice && avc_3d_form && !intra_slice && depth_position >= 0 && depth_position < texture_position;
}

}  // namespace quill
