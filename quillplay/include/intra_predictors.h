#pragma once
// Intra prediction of the decoder (H.264 8.3): the Intra_4x4, Intra_8x8 and
// Intra_16x16 luma modes, the chroma modes and the edge DC predictor of depth
// slices. The predictors work on the neighbour samples of one block, gathered
// by the macroblock drivers from the picture under reconstruction, and write
// only the samples of that block into the prediction array.
#include "intra_directional.h"
#include "types.h"

namespace quill::play {

// Intra_16x16 and chroma mode numbers.
enum Intra16Mode { VERT_PRED_16 = 0, HOR_PRED_16 = 1, DC_PRED_16 = 2, PLANE_16 = 3 };
enum IntraChromaMode { DC_PRED_8 = 0, HOR_PRED_8 = 1, VERT_PRED_8 = 2, PLANE_8 = 3 };
// The Intra_4x4 / Intra_8x8 mode numbers are quill::IntraNxNMode, which both
// programs share with the directional predictions.

// Result of a predictor.
enum IntraStatus {
  INTRA_OK = 0,
  INTRA_ILLEGAL_MODE = 1,     // mode number outside the table; nothing predicted
  INTRA_MISSING_NEIGHBOUR = 2 // a neighbour the mode needs is unusable
};

// Neighbour samples of one block: the row above with the above-right samples
// following it, the left column top to bottom and the above-left corner, with
// their usability (availability and the constrained-intra test already applied).
struct IntraNeighbours {
  imgpel above[32];
  imgpel left[16];
  imgpel corner;
  bool above_ok;
  bool above_right_ok;
  bool left_ok;        // whole left column
  bool left_half_ok[2];  // chroma in MBAFF pictures: upper and lower half of the left column
  bool corner_ok;
};

// Values of one colour component the predictors need.
struct IntraSampleRange {
  int dc_default;  // 1 << (bit depth - 1)
  int max_value;   // (1 << bit depth) - 1
};

// Intra_16x16: writes pred[0..15][0..15].
int predict_intra16x16(const IntraNeighbours &nb, int mode, IntraSampleRange range, imgpel **pred);

// Intra_4x4 at (ioff, joff) of pred. An unusable above-right is replaced by
// the last sample above before the call or here (above[4..7] are overwritten
// when above_right_ok is false).
int predict_intra4x4(IntraNeighbours nb, int mode, IntraSampleRange range, imgpel **pred, int ioff, int joff);

// Intra_8x8 at (ioff, joff): builds the reference array with substitutes for
// unusable neighbours, filters the real parts and predicts. *missing is set
// when a neighbour the mode needs is unusable (the caller warns; the block is
// still predicted). Returns INTRA_ILLEGAL_MODE for modes above 8.
int predict_intra8x8(const IntraNeighbours &nb, int mode, IntraSampleRange range, imgpel **pred, int ioff, int joff,
                     bool *missing);
// The 25-sample reference array of Intra_8x8 after substitution and filtering:
// p[0] corner, p[1..8] above, p[9..16] above-right, p[17..24] left.
void build_intra8x8_refs(const IntraNeighbours &nb, int mode, IntraSampleRange range, int p[25]);

// Chroma (one component) of a width x height chroma macroblock, chroma_format_idc 1..3.
int predict_intra_chroma(const IntraNeighbours &nb, int mode, IntraSampleRange range, int chroma_format_idc,
                         int width, int height, imgpel **pred);

}  // namespace quill::play
