#pragma once
// Weighted-prediction reference duplication (WPMCPrecision): the first
// reference stands two or three times at the front of a list, each copy with
// a fixed small luma offset, so that motion search can choose a fine
// brightness correction per block.
#include <cstdint>

namespace quill::pack {

struct VideoState;
struct InputConfig;
struct Slice;

// Pass mode 9 is plain weighted prediction; modes 4 to 8 duplicate the first
// reference with the fixed offsets of wpx_fixed_offset.
constexpr int kWpxPlainMode = 9;

struct WpxState {
  int32_t wp_ref_count[2];      // valid entries of wp_ref_list per list
  int32_t wp_ref_list[2][32];   // pic_num of the reference at each list position
  int32_t current_pass;         // index into pass_modes of the pass in progress
  int32_t pass_modes[3];
};

void wpxInitWPXObject(VideoState *p_Vid);
void wpxFreeWPXObject(VideoState *p_Vid);
// Clears the lists and sets the pass modes of WPMCPrecision 1 (9, 6, 9) or 2 (9, 6, 7).
void wpxResetWPXObject(VideoState *p_Vid, InputConfig *p_Inp);
// Mode of the pass in progress; plain weighting without the object.
int wpx_current_mode(const VideoState *p_Vid);
// Points the pass in progress at pass `pass`; `plain` makes its mode 9.
void wpx_select_pass(VideoState *p_Vid, int pass, bool plain);
// Fixed luma offset of reference index n in a duplication mode (before doubling).
int wpx_fixed_offset(int mode, int n);
// Fills the duplicated list orders of the slice.
void wpxBuildRefLists(Slice *currSlice);
// 1 when the estimator shall estimate reference n of the list; 0 when the
// reference keeps the fixed values written here.
int wpxAdaptRefWeights(Slice *currSlice, int list, int n);

}  // namespace quill::pack
