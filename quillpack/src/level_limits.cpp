// H.264 profile and level limits (Table A-1).
#include <algorithm>
#include <iterator>

#include "level_limits.h"
#include "error_exit.h"
#include "global.h"
#include "level_table.h"

namespace quill::pack {

namespace {

// Checks an encoder configuration against the H.264 profile and level rules, refusing bad
// combinations and correcting a few settings in place with a warning. profile_check looks at which
// coding tools the profile allows. level_check_values works out the picture size and macroblock
// rate and compares them and the bit rate with the limits that the three getMax functions read
// from the level table. Because settings are rewritten on the way, the order of the tests inside
// both functions matters.
const LevelLimits *find_level(int level_idc) { return find_level_limits(level_idc); }

}  // namespace

// The dereference after the null test relies on refuse_keys not returning; the same holds for the
// next two functions.
unsigned getMaxFs(int level_idc) {
  const LevelLimits *l = find_level(level_idc);
  if (l == nullptr) refuse_keys("LevelIDC", "getMaxFs: Unknown LevelIdc", 500);
  return l->max_fs;
}

unsigned getMaxMBPS(int level_idc) {
  const LevelLimits *l = find_level(level_idc);
  if (l == nullptr) refuse_keys("LevelIDC", "getMaxMBPS: Unknown LevelIdc", 500);
  return l->max_mbps;
}

// The result is in units of 1200 or 1500 bits per second, depending on the profile;
// level_check_values does the multiplication.
unsigned getMaxBR(int level_idc) {
  const LevelLimits *l = find_level(level_idc);
  if (l == nullptr) refuse_keys("LevelIDC", "getMaxBR: Unknown LevelIdc", 500);
  return l->max_br;
}

// May change FastCrIntraDecision, SeparateColourPlane, IntraProfile and NumberReferenceFrames, so
// code that reads these fields should run after it.
void profile_check(InputConfig *p_Inp) {
  int profile = p_Inp->ProfileIDC;
  static const int kProfiles[] = {66, 77, 88, 100, 110, 118, 128, 138, 139, 122, 244, 44};
  if (std::find(std::begin(kProfiles), std::end(kProfiles), profile) == std::end(kProfiles))
    refuse_keys("ProfileIDC", "Profile must be in\n\n  66 (Baseline),\n  77 (Main),\n  88 (Extended),\n 100 (High),\n"
               " 110 (High 10 or High 10 Intra)\n 122 (High 4:2:2 or High 4:2:2 Intra),\n"
               " 244 (High 4:4:4 predictive or High 4:4:4 Intra),\n  44 (CAVLC 4:4:4 Intra)\n"
               " 118 (MVC profile)\n 138 (3DV profile)\n",
               500);
  // This test comes before the one on the profile, so data partitioning with CABAC is refused in
  // Extended profile too.
  if (p_Inp->PartitionMode && p_Inp->SymbolMode == 1)
    refuse_keys("PartitionMode, SymbolMode", "Data partitioning and CABAC is not supported in any profile.", 500);
  if (p_Inp->UseRedundantPicture && profile != 66 && profile != 88)
    error_exit("Redundant pictures are only allowed in Baseline (ProfileIDC = 66) and Extended "
               "(ProfileIDC = 88) profiles.",
               500);
  if (p_Inp->PartitionMode && profile != 88)
    error_exit("Data partitioning is only allowed in Extended profile (ProfileIDC = 88).", 500);
  if (p_Inp->ChromaIntraDisable && p_Inp->FastCrIntraDecision) {
    fprintf(stderr, "\n Warning: ChromaIntraDisable and FastCrIntraDecision cannot be combined "
                    "together.\n Using only Chroma Intra DC mode.\n");
    p_Inp->FastCrIntraDecision = 0;
  }
  if (p_Inp->SPPicturePeriodicity && profile != 88)
    error_exit("SP pictures are only allowed in Extended profile (ProfileIDC = 88).", 500);
  if (profile == 66) {
    // A nonzero PReplaceBSlice lifts this ban, so a configuration with B frames can still pass for
    // Baseline.
    if ((p_Inp->NumberBFrames || p_Inp->BReferencePictures == 2) && p_Inp->PReplaceBSlice == 0)
      error_exit("B slices are not allowed in Baseline profile (ProfileIDC = 66).", 500);
    if (p_Inp->WeightedPrediction || p_Inp->WeightedBiprediction || p_Inp->DepthRangeBasedWP)
      error_exit("Weighted prediction is not allowed in Baseline profile (ProfileIDC = 66).", 500);
    if (p_Inp->SymbolMode == 1)
      error_exit("CABAC is not allowed in Baseline profile (ProfileIDC = 66).", 500);
    if (p_Inp->PicInterlace || p_Inp->MbInterlace)
      error_exit("Interlace tools are not allowed in Baseline profile (ProfileIDC = 66).", 500);
    if (p_Inp->GenerateMultiplePPS)
      error_exit("GenerateMultiplePPS is not supported for Baseline profile because it requires "
                 "enabling Weighted prediction.\n",
                 400);
  }
  if (profile == 77 && p_Inp->num_slice_groups_minus1)
    error_exit("num_slice_groups_minus1>0 (FMO) is not allowed in Main profile (ProfileIDC = 77).", 500);
  if (profile == 88) {
    if (p_Inp->DirectInferenceFlag == 0)
      error_exit("direct_8x8_inference flag must be equal to 1 in Extended profile (ProfileIDC = 88).", 500);
    if (p_Inp->SymbolMode == 1)
      error_exit("CABAC is not allowed in Extended profile (ProfileIDC = 88).", 500);
  }
  if (p_Inp->SeparateColourPlane) {
    // Clearing the flag first means that the ChromaMEEnable test below can only fail for 4:4:4
    // input.
    if (p_Inp->YUVFormat != 3) {
      fprintf(stderr, "\nWarning: SeparateColourPlane has only effect in 4:4:4 chroma mode "
                      "(YUVFormat=3),\n         disabling SeparateColourPlane.");
      p_Inp->SeparateColourPlane = 0;
    }
    if (p_Inp->SeparateColourPlane && p_Inp->ChromaMEEnable)
      error_exit("\nChromaMEEnable is not allowed when SeparateColourPlane is enabled.", 500);
  }
  if (profile == 44) {
    if (p_Inp->SymbolMode != 0)
      error_exit("\nCABAC is not allowed in CAVLC 4:4:4 Intra profile (ProfileIDC = 44).", 500);
    // Has to stay ahead of the IntraProfile block: once the flag is set here, profile 44 also has
    // to meet the period rules and loses its reference frames.
    if (p_Inp->IntraProfile == 0) {
      fprintf(stderr, "\nWarning: ProfileIDC equal to 44 implies an Intra only profile, setting "
                      "IntraProfile = 1.");
      p_Inp->IntraProfile = 1;
    }
  }
  if (p_Inp->IntraProfile) {
    // Profile 44 is exempt because it is intra-only despite its low number.
    if (profile < 100 && profile != 44) {
      error_exitf(500, "\nIntraProfile is allowed only with ProfileIDC %d to %d.", 100, 244);
    }
    // Intra-only streams keep no references, so every picture is an IDR picture.
    if (p_Inp->IDRPeriod == 0) error_exit("\nIntraProfile requires IDRPeriod >= 1.", 500);
    // Zero was refused above with its own message, so this catches the remaining values other than
    // 1.
    if (p_Inp->IDRPeriod != 1)
      error_exit("\nIntraProfile requires IDRPeriod equal 1: intra-only pictures keep no references.", 500);
    if (p_Inp->IntraPeriod != 1) error_exit("\nIntraProfile requires IntraPeriod equal 1.", 500);
    // Reference frames are corrected rather than refused, unlike the two periods, since an
    // intra-only stream can simply do without them.
    if (p_Inp->NumberReferenceFrames != 0) {
      fprintf(stderr, "\nWarning: Setting NumberReferenceFrames to 0 in IntraProfile.");
      p_Inp->NumberReferenceFrames = 0;
    }
  } else if (p_Inp->NumberReferenceFrames == 0) {
    error_exit("\nProfiles other than IntraProfile require NumberReferenceFrames > 0.", 500);
  }
}

// Needs no VideoState: the padding and the depth flag come as arguments. It may set
// DirectInferenceFlag to 1.
void level_check_values(InputConfig *p_Inp, int added_width, int added_height, int is_depth) {
  int L = p_Inp->LevelIDC;
  // Counts 16x16 macroblocks in the padded picture. For 1920x1080 with 8 added rows this is 1920 *
  // 1088 / 256 = 8160; the division is exact when both padded sizes are multiples of 16.
  unsigned N = static_cast<unsigned>(((p_Inp->OutputWidth + added_width) *
                                      (p_Inp->OutputHeight + added_height)) / 256);
  // Macroblocks per second, rounded to nearest: 8160 at 25 frames per second gives 204000.
  unsigned R = static_cast<unsigned>(N * p_Inp->output.frame_rate + 0.5);

  // LevelIDC is ten times the level number, so 30 stands for level 3.0; the messages divide by 10
  // to print it.
  if (L >= 30 && p_Inp->DirectInferenceFlag == 0) {
    fprintf(stderr, "\nWarning: LevelIDC 3.0 and above require direct_8x8_inference to be set to 1. "
                    "Please check your settings.\n");
    p_Inp->DirectInferenceFlag = 1;
  }
  if ((L < 21 || L > 41) && (p_Inp->PicInterlace > 0 || p_Inp->MbInterlace > 0))
    error_exit("\nInterlace modes only supported for LevelIDC in the range of 21 and 41. Please check "
               "your settings.\n",
               500);
  unsigned max_fs = getMaxFs(L);
  if (N > max_fs) {
    refuse_keysf(500, "LevelIDC, OutputWidth, OutputHeight",
                 "\nPicSizeInMbs exceeds maximum allowed size at specified LevelIdc %.1f\n", L / 10.0);
  }
  // 1620 macroblocks are a 720x576 picture (45 * 36). Above that size, slices must have a fixed
  // number of macroblocks, at most a quarter of the level's frame size: a limit of 8192 allows
  // 2048 per slice.
  if (p_Inp->IntraProfile && N > 1620) {
    if (p_Inp->SliceMode != 1)
      error_exit("\nIntraProfile with PicSizeInMbs > 1620 requires SliceMode equal 1.", 500);
    // The cast keeps the comparison signed; against an unsigned limit a negative SliceArgument
    // would turn into a huge number.
    if (p_Inp->SliceArgument > static_cast<int>(max_fs / 4)) {
      error_exitf(500, "\nIntraProfile requires SliceArgument smaller or equal to 1/4 MaxFs at specified "
               "LevelIdc %d.",
               L);
    }
  }
  unsigned max_mbps = getMaxMBPS(L);
  if (R > max_mbps) {
    refuse_keysf(500, "LevelIDC, FrameRate, OutputWidth, OutputHeight", "\nMB Processing Rate (%d) exceeds maximum allowed processing rate (%d) at specified "
             "LevelIdc %.1f\n",
             static_cast<int>(R), static_cast<int>(max_mbps), L / 10.0);
  }
  // A table value of 20000 allows 24000000 bits per second for profiles below 100 and 30000000
  // from 100 upwards.
  long long factor = p_Inp->ProfileIDC < 100 ? 1200 : 1500;
  long long max_bitrate = static_cast<long long>(getMaxBR(L)) * factor;
  if (p_Inp->Bitrate > max_bitrate) {
    refuse_keysf(500, "LevelIDC, Bitrate", "\nBit Rate (%d) exceeds maximum allowed bit rate (%lld) at specified LevelIdc %.1f for "
             "NAL HRD\n",
             p_Inp->Bitrate, max_bitrate, L / 10.0);
  }
  // Depth needs profile 138 or 139. Other layers may use these two only when ThreeDVCoding and
  // CompatibilityCategory are both nonzero.
  if (is_depth) {
    if (p_Inp->ProfileIDC != 138 && p_Inp->ProfileIDC != 139)
      refuse_keys("ProfileIDC", "The ProfileIDc for depth shall be set to 138 or 139", 500);
  } else if (!(p_Inp->ThreeDVCoding && p_Inp->CompatibilityCategory) &&
             (p_Inp->ProfileIDC == 138 || p_Inp->ProfileIDC == 139)) {
    refuse_keys("ProfileIDC, 3DVCoding, CompatibilityCategory", "The profileIDC cannot be larger than 128 for Multi-view compatible",
                500);
  }
}

// The cropped columns and rows are added back because the level limits apply to the coded picture,
// not to the visible part of it.
void level_check(VideoState *p_Vid, InputConfig *p_Inp) {
  level_check_values(p_Inp, p_Vid->auto_crop_right, p_Vid->auto_crop_bottom, p_Vid->is_depth);
}

}  // namespace quill::pack
