#pragma once
// Frame, field-pair and adaptive frame/field coding of a picture.
struct VideoState;
struct InputConfig;

// Sets the picture type and the rate-control QP range of that type.
void set_slice_type_qp_range(VideoState *p_Vid, InputConfig *p_Inp, int type);
