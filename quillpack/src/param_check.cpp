// Parameter checks of one configuration pass: the limit test, refusals of
// unsupported combinations, corrections with a notice, and the derived
// source and output picture formats.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "check.h"
#include "config_keys.h"
#include "config_refusals.h"
#include "level_limits.h"
#include "param_check.h"
#include "parset.h"
#include "error_exit.h"
#include "global.h"
#include "level_table.h"
#include "source_input.h"

namespace quill::pack {

namespace {

[[noreturn]] void refuse(const char *message, int code) { error_exit(message, code); }

// Chroma size factors in sixteenths, by yuv_format.
constexpr int kChromaWidthFactor[4] = {0, 8, 8, 16};
constexpr int kChromaHeightFactor[4] = {0, 8, 16, 16};

// Some view from `first_view` on has one component coded before the other
// (its depth before its texture when depth_first) in the joint coding order
// ("T0D0D1T1...": letter and view order index per component).
bool component_first_in_a_view(const InputConfig *p_Inp, bool depth_first, int first_view) {
  int texture_pos[MAX_VIEWS], depth_pos[MAX_VIEWS];
  for (int v = 0; v < MAX_VIEWS; ++v) texture_pos[v] = depth_pos[v] = -1;
  int pos = 0;
  for (const char *c = p_Inp->ThreeDVCodingOrder; *c; ++pos) {
    const bool depth = *c == 'D' || *c == 'd';
    ++c;
    int k = 0;
    while (*c >= '0' && *c <= '9' && k < MAX_VIEWS) k = 10 * k + (*c++ - '0');
    if (k >= MAX_VIEWS) return false;
    (depth ? depth_pos : texture_pos)[k] = pos;
  }
  for (int v = first_view; v < MAX_VIEWS && v < p_Inp->NumberOfViews; ++v)
    if (depth_pos[v] >= 0 && texture_pos[v] >= 0 && (depth_pos[v] < texture_pos[v]) == depth_first) return true;
  return false;
}

bool depth_before_texture_in_a_later_view(const InputConfig *p_Inp) { return component_first_in_a_view(p_Inp, true, 1); }

// The joint coding order begins with the base texture view: "T0", however
// many zeros the index is written with.
bool coding_order_starts_with_base_texture(const InputConfig *p_Inp) {
  const char *c = p_Inp->ThreeDVCodingOrder;
  if (*c != 'T' && *c != 't') return false;
  ++c;
  if (*c != '0') return false;
  while (*c == '0') ++c;
  return *c < '0' || *c > '9';
}

void fill_sizes(PictureFormat *f, int bit_depth_luma, int bit_depth_chroma) {
  f->size_cmp[0] = f->width[0] * f->height[0];
  f->size_cmp[1] = f->width[1] * f->height[1];
  f->size_cmp[2] = f->size_cmp[1];
  f->size = f->size_cmp[0] + f->size_cmp[1] + f->size_cmp[2];
  f->mb_width = f->width[0] / 16;
  f->mb_height = f->height[0] / 16;
  f->bit_depth[0] = bit_depth_luma;
  f->bit_depth[1] = bit_depth_chroma;
  f->bit_depth[2] = bit_depth_chroma;
  int larger = bit_depth_luma > bit_depth_chroma ? bit_depth_luma : bit_depth_chroma;
  f->sample_bits = larger < 9 ? 8 : 16;
  f->sample_bytes = f->sample_bits / 8;
}

// The QP ranges' offset of a bit depth (6 a bit above 8). The depth is as the
// text gave it, before its own limit test refuses a value outside 8 to 14: it
// is taken within that range, so that no offset overflows.
int bit_depth_offset(int depth) { return 6 * (std::clamp(depth, 8, 14) - 8); }

// Picture sizes come from outside: a size whose products would overflow, or that
// no level allows, is refused before any size is multiplied or any buffer made.
// The bounds are the largest level's frame size in macroblocks and its side,
// sqrt(8 * MaxFS) macroblocks.
void refuse_oversized_pictures(const InputConfig *p_Inp) {
  const int64_t max_fs = largest_level_max_fs();
  int64_t max_side = 0;
  while ((max_side + 1) * (max_side + 1) <= 8 * max_fs) ++max_side;
  struct Size {
    const char *width_key, *height_key;
    int width, height;
  };
  const Size sizes[] = {{"SourceWidth", "SourceHeight", p_Inp->SourceWidth, p_Inp->SourceHeight},
                        {"OutputWidth", "OutputHeight", p_Inp->OutputWidth, p_Inp->OutputHeight},
                        {"OriginalWidth", "OriginalHeight", p_Inp->OriginalWidth, p_Inp->OriginalHeight}};
  for (const Size &z : sizes) {
    const int64_t w_mbs = (static_cast<int64_t>(z.width) + 15) / 16, h_mbs = (static_cast<int64_t>(z.height) + 15) / 16;
    const char *key = w_mbs > max_side ? z.width_key : h_mbs > max_side ? z.height_key : nullptr;
    if (key == nullptr && w_mbs * h_mbs <= max_fs) continue;
    error_exitf(500, "%s x %s = %d x %d passes the largest picture any level allows (%d macroblocks a side, %d in all); "
             "check %s.",
             z.width_key, z.height_key, z.width, z.height, static_cast<int>(max_side), static_cast<int>(max_fs),
             key ? key : (z.width >= z.height ? z.width_key : z.height_key));
  }
}

}  // namespace

void set_max_sample_values(PictureFormat *format) {
  for (int i = 0; i < 3; ++i) {
    format->max_sample_value[i] = (1 << format->bit_depth[i]) - 1;
    format->max_sample_value_sq[i] = format->max_sample_value[i] * format->max_sample_value[i];
  }
}

void derive_frame_formats(InputConfig *p_Inp, bool scale_for_pulldown) {
  PictureFormat *src = &p_Inp->source;
  PictureFormat *out = &p_Inp->output;
  int yuv = p_Inp->YUVFormat;
  src->yuv_format = out->yuv_format = yuv;
  src->drop_chroma = p_Inp->ForceYUV400;
  src->frame_rate = p_Inp->FrameRate;
  src->rgb_format = p_Inp->RGBInput;

  if (p_Inp->SourceResize == 0) {
    p_Inp->OutputWidth = p_Inp->SourceWidth;
    p_Inp->OutputHeight = p_Inp->SourceHeight;
  }
  src->width[0] = p_Inp->SourceWidth;
  src->height[0] = p_Inp->SourceHeight;
  out->width[0] = p_Inp->OutputWidth;
  out->height[0] = p_Inp->OutputHeight;

  if (yuv != 0) {
    src->width[1] = src->width[2] = (p_Inp->SourceWidth * kChromaWidthFactor[yuv]) >> 4;
    src->height[1] = src->height[2] = (p_Inp->SourceHeight * kChromaHeightFactor[yuv]) >> 4;
    out->width[1] = out->width[2] = (p_Inp->OutputWidth * kChromaWidthFactor[yuv]) >> 4;
    out->height[1] = out->height[2] = (p_Inp->OutputHeight * kChromaHeightFactor[yuv]) >> 4;
  } else {
    p_Inp->SourceBitDepthChroma = 8;
    p_Inp->OutputBitDepthChroma = 8;
    src->width[1] = src->width[2] = src->height[1] = src->height[2] = 0;
    out->width[1] = out->width[2] = out->height[1] = out->height[2] = 0;
  }
  if (p_Inp->ForceYUV400 == 1) {
    src->width[1] = src->width[2] = p_Inp->SourceWidth / 2;
    src->height[1] = src->height[2] = p_Inp->SourceHeight / 2;
  }

  fill_sizes(src, p_Inp->SourceBitDepthLuma, p_Inp->SourceBitDepthChroma);
  if (p_Inp->SourceBitDepthRescale == 0) {
    p_Inp->OutputBitDepthLuma = p_Inp->SourceBitDepthLuma;
    p_Inp->OutputBitDepthChroma = p_Inp->SourceBitDepthChroma;
  }
  fill_sizes(out, p_Inp->OutputBitDepthLuma, p_Inp->OutputBitDepthChroma);

  // The depth layer copies these from the texture layer once they are scaled.
  if (p_Inp->Enable32Pulldown != 0 && scale_for_pulldown) {
    p_Inp->FrameRate = p_Inp->FrameRate * 5 / 4;
    p_Inp->IDRPeriod = p_Inp->IDRPeriod * 5 / 4;
    p_Inp->IntraPeriod = p_Inp->IntraPeriod * 5 / 4;
    p_Inp->FramesToBeEncoded = p_Inp->FramesToBeEncoded * 5 / 4;
  }
  out->frame_rate = p_Inp->FrameRate / (p_Inp->FrameSkip + 1);
  out->rgb_format = src->rgb_format;
  set_max_sample_values(src);
  set_max_sample_values(out);
}

namespace {

// ---- The steps of patch_input_config, in their order ----

// The limit test of every key with the bit-depth offsets (on the values as parsed), then the key values not built.
void test_limits_and_refusals(const InputConfig *p_Inp, const InputConfig *parsed, int is_depth) {
  // 1. Limit test with the bit-depth offsets.
  int offsets[3];
  if (p_Inp->SourceBitDepthRescale) {
    offsets[0] = bit_depth_offset(p_Inp->OutputBitDepthLuma);
    offsets[1] = offsets[2] = bit_depth_offset(p_Inp->OutputBitDepthChroma);
  } else {
    offsets[0] = bit_depth_offset(p_Inp->SourceBitDepthLuma);
    offsets[1] = offsets[2] = bit_depth_offset(p_Inp->SourceBitDepthChroma);
  }
  TestInputConfig(layer_key_map(is_depth), parsed, offsets);
  check_key_refusals(p_Inp, is_depth);
}

void refuse_samples_other_than_8_bits(const InputConfig *p_Inp) {
  // Samples are 8-bit throughout the codec: a deeper source is coded only when
  // SourceBitDepthRescale brings it to 8-bit output; any other bit depth would give
  // corrupted pictures, so it is refused here.
  const bool eight_bit_output = p_Inp->SourceBitDepthRescale
                                    ? p_Inp->OutputBitDepthLuma == 8 && p_Inp->OutputBitDepthChroma == 8
                                    : p_Inp->SourceBitDepthLuma == 8 && p_Inp->SourceBitDepthChroma == 8;
  if (!eight_bit_output)
    refuse("Only 8-bit samples are supported: set SourceBitDepthLuma, SourceBitDepthChroma, "
           "OutputBitDepthLuma and OutputBitDepthChroma to 8, or SourceBitDepthRescale to 1 with "
           "8-bit OutputBitDepthLuma and OutputBitDepthChroma.",
           500);
}

// The frame rate, the kind and frame-number pattern of each view's source file, and the source size (from the file name when not given).
void derive_source_files_and_size(InputConfig *p_Inp) {
  if (p_Inp->FrameRate == 0.0) p_Inp->FrameRate = 30.0;  // 2

  int views = p_Inp->NumberOfViews;
  if (views > MAX_VIEWS) views = MAX_VIEWS;
  for (int v = 0; v < views; ++v) {  // 3
    file_kind_from_extension(&p_Inp->input_file[v]);
    frame_number_pattern_from_name(&p_Inp->input_file[v]);
    // Frames are read as raw planes: the stream and frame headers of a
    // YUV4MPEG2 file would shift every frame.
    const char *name = p_Inp->input_file[v].name;
    const size_t n = std::strlen(name);
    if (n >= 4 && strcasecmp(name + n - 4, ".y4m") == 0) {
      error_exitf(500,
                  "The source file '%.80s' of view %d (InputFile) is a YUV4MPEG2 file, which is not read: convert it "
                  "to raw planar YUV, for example with ffmpeg -i %.60s -f rawvideo out.yuv.",
                  name, v, name);
    }
  }

  if (p_Inp->SourceWidth == 0 || p_Inp->SourceHeight == 0) {  // 4
    if (!size_from_file_name(p_Inp->input_file[0].name, &p_Inp->SourceWidth,
                             &p_Inp->SourceHeight, &p_Inp->FrameRate))
      refuse_keys("SourceWidth, SourceHeight, InputFile", "File name does not contain resolution information.", 500);
  }
  refuse_oversized_pictures(p_Inp);
}

// The depth ranges of the camera information: the disparity of a depth step
// follows 1/ZNear - 1/ZFar, so an end of 0 (or one that is not a number) has
// no disparity and would overflow the depth parameter set's fixed-point values.
void refuse_depth_ranges_without_disparity(const InputConfig *p_Inp) {
  if (p_Inp->AcquisitionIdc == 0) return;
  const int entries = p_Inp->AcquisitionIdc == 2 && p_Inp->FramesToBeEncoded > 0 ? p_Inp->FramesToBeEncoded : 1;
  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v) {
    const struct {
      const char *key;
      const double *values;
    } ends[] = {{p_Inp->AcquisitionIdc == 2 ? "ZNearFile" : "ZNear", p_Inp->ZNear[v]},
                {p_Inp->AcquisitionIdc == 2 ? "ZFarFile" : "ZFar", p_Inp->ZFar[v]}};
    for (const auto &end : ends) {
      for (int k = 0; end.values != nullptr && k < entries; ++k) {
        if (std::isfinite(end.values[k]) && end.values[k] != 0.0) continue;
        char message[512];
        std::snprintf(message, sizeof message,
                      "%s of view %d is %g (frame %d) in the 3DV view file %s (3DVConfigFile): a depth range needs "
                      "two finite non-zero ends, since the disparity of a depth step follows 1/ZNear - 1/ZFar",
                      end.key, p_Inp->ViewCodingOrder[v], end.values[k], k, p_Inp->ThreeDVConfigFile);
        refuse(message, 500);
      }
    }
  }
}

// The depth layer's tools: what each needs of the profile, the camera information, the decision and the texture layer.
void check_depth_layer_tools(InputConfig *p_Inp, const InputConfig *p_TextInp) {
  int acquisition_idc = p_Inp->AcquisitionIdc;
  refuse_depth_ranges_without_disparity(p_Inp);
  if (acquisition_idc == 0 && p_Inp->PreJVFMode)  // 5
    refuse_keys("PreJVFMode, 3DVConfigFile", "Without camera and depth range information, Pre-JVF cannot be enabled\n", 500);
  if (p_Inp->PreJVFMode && p_Inp->ProcessInput != 1)  // 6
    refuse("To enble Pre-JVF,Please set ProcessInput to 1\n", 500);
  if (acquisition_idc == 0 && p_Inp->InLoopJVF)  // 7
    refuse_keys("InLoopJVF, 3DVConfigFile", "Without camera and depth range information, Inloop-JVF cannot be enabled\n", 500);
  if (p_Inp->InLoopJVF == 1 && p_Inp->ThresholdForInLoopJVF == 0) {  // 8
    printf("Threshold for InLoop-JVF is equal to zero, so it is disabled to reduce the complexity\n");
    p_Inp->InLoopJVF = 0;
  }
  if (p_TextInp != nullptr && p_TextInp->SliceHeaderPred && p_Inp->ProfileIDC != 139)
    refuse("SliceHeaderPred needs the depth layer at ProfileIDC 139, whose sequence set carries the switch", 500);
  // The flag travels in profile-139 depth slice headers, and the weights
  // follow from the depth ranges of the camera information.
  if (p_Inp->DepthRangeBasedWP && p_Inp->ProfileIDC != 139)
    refuse("DepthRangeBasedWP needs the depth layer at ProfileIDC 139, whose slice headers carry the flag", 500);
  if (p_Inp->DepthRangeBasedWP && acquisition_idc == 0)
    refuse("DepthRangeBasedWP needs the depth ranges of the camera information (AcquisitionIdc 1 or 2)", 500);
  if (p_Inp->WPMethod == 2 && acquisition_idc == 0)
    refuse("WPMethod 2 derives weights from depth ranges and needs the camera information (AcquisitionIdc 1 or 2)",
           500);
  // The depth macroblock tools: their switches travel in the profile-139
  // depth sequence set. A depth picture inherits texture motion of its own
  // view's texture, which must be coded first.
  const char *depth_tools[3] = {"IVMP", "DISP", "PSIP"};
  const int depth_tool_on[3] = {p_Inp->IVMP, p_Inp->DISP, p_Inp->PSIP};
  for (int k = 0; k < 3; ++k) {
    if (!depth_tool_on[k]) continue;
    if (p_Inp->ProfileIDC != 139) {
      error_exitf(500, "%s needs the depth layer at ProfileIDC 139, whose sequence set carries the switch",
                  depth_tools[k]);
    }
    // The candidates of inside-view inheritance (IVMP) and of depth intra
    // skip (DISP) are tried by the plain rate-distortion decision only; the
    // others still write the tool's flags (all 0). The low-complexity
    // decision has no place for depth intra skip or edge DC values.
    if (k < 2 && p_Inp->RDOptimization != 1 && (k == 0 || p_Inp->RDOptimization != 0)) {
      std::fprintf(stderr,
                   "Warning: %s = 1 has no candidate in the mode decision of RDOptimization = %d (only "
                   "RDOptimization = 1 tries it): the sequence set and the depth macroblocks carry its flags, "
                   "all 0.\n",
                   depth_tools[k], p_Inp->RDOptimization);
    } else if (k > 0 && p_Inp->RDOptimization == 0) {
      error_exitf(500,
                  "%s is tried by the rate-distortion mode decisions only: set RDOptimization = 1, 2 or 3 in the "
                  "depth configuration",
                  depth_tools[k]);
    }
  }
  // Edge DC values have CABAC codes only, and the decoder forms the edge DC
  // of 4x4 and 8x8 blocks from neighbours whatever their coding, which
  // constrained intra prediction forbids.
  if (p_Inp->PSIP && p_Inp->SymbolMode == 0)
    refuse("PSIP values are coded with CABAC only: set SymbolMode = 1 in the depth configuration", 500);
  if (p_Inp->PSIP && p_Inp->UseConstrainedIntraPred)
    refuse("PSIP predicts 4x4 and 8x8 blocks from inter neighbours too and is not supported with "
           "UseConstrainedIntraPred",
           500);
  if (p_Inp->IVMP && p_TextInp != nullptr && !component_first_in_a_view(p_TextInp, false, 0))
    refuse("IVMP needs a view whose texture is coded before its depth (3DVCodingOrder, for example T0D0T1D1)", 500);
  // The texture and the depth of an access unit share its order count (a
  // depth picture finds its texture by it). Type 2 counts a non-reference
  // picture one below a reference picture in its place: the layers agree only
  // where both code their disposable pictures that way.
  if (p_TextInp != nullptr &&
      (p_TextInp->PicOrderCntType == 2 && p_TextInp->DisposableP) != (p_Inp->PicOrderCntType == 2 && p_Inp->DisposableP))
    refuse_keys("PicOrderCntType, DisposableP",
                "the texture and depth pictures of an access unit would take different order counts: with "
                "PicOrderCntType 2 a disposable P picture counts one below a reference picture; set PicOrderCntType "
                "and DisposableP alike in both layers, or use another PicOrderCntType",
                500);
  if (acquisition_idc == 0 && p_TextInp != nullptr && p_TextInp->DepthBasedMVP)  // 9
    refuse_keys("DepthBasedMVP, 3DVConfigFile", "Without camera and depth range information,Depth based MVP cannot be opened", 500);
  // Texture tools set in the depth configuration would do nothing.
  if (p_Inp->AdaptiveLuminanceCompensation)
    refuse("AdaptiveLuminanceCompensation compensates texture views and is not supported in the depth layer; set "
           "AdaptiveLuminanceCompensation = 0 in the depth configuration",
           500);
  // The view-synthesis scale comes from the camera set-up of two or three
  // views, and the mix needs a weight.
  if (p_Inp->ViewSynRDO && p_Inp->NumberOfViews != 2 && p_Inp->NumberOfViews != 3)
    refuse("ViewSynRDO weighs depth errors by the camera set-up of two or three views; set ViewSynRDO = 0 in the "
           "depth configuration",
           500);
  if (p_Inp->ViewSynRDO && p_Inp->VSDWeight + p_Inp->SSEWeight == 0)
    refuse("ViewSynRDO needs VSDWeight or SSEWeight above 0", 500);
  if (p_Inp->ViewSynRDO) {  // 10
    bool same = p_Inp->OriginalWidth == p_Inp->SourceWidth &&
                p_Inp->OriginalHeight == p_Inp->SourceHeight;
    bool twice = p_Inp->OriginalWidth == 2 * p_Inp->SourceWidth &&
                 p_Inp->OriginalHeight == 2 * p_Inp->SourceHeight;
    if (!same && !twice) {
      printf("ViewSynRDO cannot support the current texture/depth resolution \n");
      p_Inp->ViewSynRDO = 0;
    }
  }
  // The distortion weighs a depth error by the disparity of one depth step,
  // which the base view's depth range gives: without camera information there
  // is no disparity to weigh by and the plain distortion serves.
  if (p_Inp->ViewSynRDO && acquisition_idc == 0)
    std::fprintf(stderr, "Warning: ViewSynRDO = %d (depth layer) has no effect without the camera information "
                         "(AcquisitionIdc 0): no depth range gives the disparity of a depth step.\n",
                 p_Inp->ViewSynRDO);
}

// The texture layer's tools: depth-only keys refused, and what the 3D tools need of the profile and the coding order.
void check_texture_layer_tools(const InputConfig *p_Inp) {
  // The joint view filter works on depth pictures only; in the texture layer
  // the keys would have no effect (and the pre-filter has no view planes there).
  if (p_Inp->PreJVFMode)
    refuse("PreJVFMode filters depth views only and is not supported in the texture layer; set PreJVFMode = 0 "
           "there and enable it in the depth configuration",
           500);
  if (p_Inp->InLoopJVF)
    refuse("InLoopJVF filters depth views only and is not supported in the texture layer; set InLoopJVF = 0 "
           "there and enable it in the depth configuration",
           500);
  if (p_Inp->DepthRangeBasedWP)
    refuse("DepthRangeBasedWP weights depth views only and is not supported in the texture layer; set "
           "DepthRangeBasedWP = 0 there and enable it in the depth configuration",
           500);
  // The switch travels in the profile-139 texture sequence set and acts on
  // views after the base view.
  if (p_Inp->AdaptiveLuminanceCompensation && (p_Inp->ProfileIDC != 139 || p_Inp->NumberOfViews < 2))
    refuse("AdaptiveLuminanceCompensation needs the texture layer at ProfileIDC 139 with more than one view", 500);
  // Only the plain rate-distortion decision runs the compensated passes.
  if (p_Inp->AdaptiveLuminanceCompensation && p_Inp->RDOptimization != 1)
    std::fprintf(stderr,
                 "Warning: AdaptiveLuminanceCompensation = 1 has no compensated candidate in the mode decision of "
                 "RDOptimization = %d (only RDOptimization = 1 tries them).\n",
                 p_Inp->RDOptimization);
  // Depth-based prediction acts in 3D-AVC texture views whose depth is coded
  // before them; elsewhere the slice header cannot carry it.
  if (p_Inp->DepthBasedMVP && p_Inp->ThreeDVCoding &&
      (p_Inp->ProfileIDC != 139 || p_Inp->CompatibilityCategory != 1 || p_Inp->NumberOfViews < 2 ||
       !depth_before_texture_in_a_later_view(p_Inp)))
    refuse("DepthBasedMVP needs the texture layer at ProfileIDC 139 with CompatibilityCategory 1 and a view after "
           "the base view whose depth is coded before its texture (3DVCodingOrder, for example T0D0D1T1)",
           500);
  // H.264 begins every access unit with the base view's texture (the slices of
  // NAL unit type 1 or 5); a depth component before it has no access unit.
  if (p_Inp->ThreeDVCoding && p_Inp->ThreeDVCodingOrder[0] != '\0' && !coding_order_starts_with_base_texture(p_Inp))
    refuse("3DVCodingOrder must begin with T0: every access unit starts with the base view's texture", 500);
  if (p_Inp->SliceHeaderPred && p_Inp->PredSliceHeaderSrc == 0)  // 11
    refuse("PredSliceHeaderSrc cannot be 0 when slice header prediction is enabled\n", 500);
  if (p_Inp->ThreeDVCoding == 0) {
    if (p_Inp->WPMethod == 2)
      refuse("WPMethod 2 derives weights from depth ranges, which only texture plus depth (3DVCoding = 1) carries",
             500);
    if (p_Inp->CompatibilityCategory)  // 12
      refuse_keys("CompatibilityCategory, 3DVCoding", "3DV is disabled, please enable MVC-compatible\n", 500);
    if (p_Inp->DepthBasedMVP)  // 13
      refuse("DepthBasedMVP cannot be applied when 3DV is disabled\n", 500);
    if (p_Inp->SliceHeaderPred &&
        (p_Inp->PredSliceHeaderSrc == 2 || p_Inp->PredRefListsSrc == 2 ||
         p_Inp->PredDecRefPicMarkingSrc == 2 || p_Inp->PredWeightTableSrc == 2))  // 14
      refuse_keys("SliceHeaderPred, PredSliceHeaderSrc, PredRefListsSrc, PredDecRefPicMarkingSrc, PredWeightTableSrc", "slice header prediction from same view cannot be applied\n", 500);
    // The switch travels in the depth sequence set; without depth it would do nothing.
    if (p_Inp->SliceHeaderPred)
      refuse("SliceHeaderPred needs texture plus depth (3DVCoding = 1) with the depth layer at ProfileIDC 139", 500);
  }
}

void keep_first_view_source_format(InputConfig *p_Inp) {
  // 15. The first view's file keeps the source format as it stands now.
  p_Inp->source.frame_rate = p_Inp->FrameRate;
  p_Inp->source.rgb_format = p_Inp->RGBInput;
  p_Inp->source.width[0] = p_Inp->SourceWidth;
  p_Inp->source.height[0] = p_Inp->SourceHeight;
  p_Inp->source.bit_depth[0] = p_Inp->SourceBitDepthLuma;
  p_Inp->source.bit_depth[1] = p_Inp->SourceBitDepthChroma;
  p_Inp->input_file[0].format = p_Inp->source;
}

// A source file that can be measured now; a missing one is reported when coding opens it.
bool source_file_exists(const SourceFile &sf) {
  if (!sf.is_concatenated || sf.name[0] == '\0') return false;
  std::FILE *f = std::fopen(sf.name, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The distance between non-B frames, the source and output picture formats, and the number of frames to code.
void derive_frame_count_and_formats(InputConfig *p_Inp, int is_depth) {
  if (p_Inp->IDRPeriod && p_Inp->IntraDelay && p_Inp->IntraDelay >= p_Inp->IDRPeriod)  // 16
    refuse(" IntraDelay cannot be larger than or equal to IDRPeriod.", 500);

  // Both keys have no upper limit of their own: their product, the source
  // frames between coded non-B frames, must stay a count.
  if ((int64_t(p_Inp->NumberBFrames) + 1) * (int64_t(p_Inp->FrameSkip) + 1) > INT_MAX)
    refuse(" NumberBFrames and FrameSkip: (NumberBFrames + 1) x (FrameSkip + 1) source frames between coded frames is out of range.", 500);
  p_Inp->jumpd = (p_Inp->NumberBFrames + 1) * (p_Inp->FrameSkip + 1) - 1;  // 17
  derive_frame_formats(p_Inp, !is_depth);                                 // 18

  if (p_Inp->FramesToBeEncoded == -1) {  // 19
    open_input_sequence(&p_Inp->input_file[0]);
    if (p_Inp->input_file[0].f_handle >= 0) frames_in_input_file(p_Inp, &p_Inp->input_file[0]);
    close_input_sequence(&p_Inp->input_file[0]);
  } else if (p_Inp->FramesToBeEncoded > 0 && source_file_exists(p_Inp->input_file[0])) {
    // A source shorter than the frames asked for is found before the coding
    // order is planned: found while coding, a B picture whose later anchor
    // lies past the source end was coded without it.
    open_input_sequence(&p_Inp->input_file[0]);
    if (p_Inp->input_file[0].f_handle >= 0) {
      const int asked = p_Inp->FramesToBeEncoded;
      frames_in_input_file(p_Inp, &p_Inp->input_file[0]);
      const int in_file = p_Inp->FramesToBeEncoded;
      p_Inp->FramesToBeEncoded = asked;
      if (in_file >= 1 && in_file < asked) {
        std::printf("\nIncorrect FramesToBeEncoded: actual number is %6d frames!\n", in_file);
        p_Inp->FramesToBeEncoded = in_file;
      }
    }
    close_input_sequence(&p_Inp->input_file[0]);
  }
  if (p_Inp->FramesToBeEncoded < 1) {  // 20
    refuse_keysf(500, "FramesToBeEncoded, StartFrame, InputFile", "Not enough frames to encode (%d)", p_Inp->FramesToBeEncoded);
  }
}

void check_direct_prediction(InputConfig *p_Inp) {
  if (p_Inp->NumberBFrames && p_Inp->DirectModeType != 0 && p_Inp->DirectModeType != 1) {  // 21
    refuse_keysf(400, "DirectModeType", "Unsupported direct mode=%d, use TEMPORAL=0 or SPATIAL=1",
             p_Inp->DirectModeType);
  }
  if (p_Inp->PicInterlace > 0 || p_Inp->MbInterlace > 0) {  // 22
    if (p_Inp->DirectInferenceFlag == 0)
      printf("\nWarning: DirectInferenceFlag set to 1 due to interlace coding.");
    p_Inp->DirectInferenceFlag = 1;
  }
}

// Texture pass: the trace file that TraceFile names, handed to the caller.
void open_trace_file(const InputConfig *p_Inp, int is_depth, FILE **p_trace) {
  if (!is_depth && p_Inp->TraceFile[0] != '\0' && p_trace != nullptr) {  // 23
    *p_trace = std::fopen(p_Inp->TraceFile, "w");
    if (*p_trace == nullptr) {
      refuse_keysf(500, "TraceFile", "Error open file %s", p_Inp->TraceFile);
    }
  }
}

// Interlace with several views, and slice sizes that interlace or the entropy coder constrain.
void check_views_interlace_and_slices(InputConfig *p_Inp) {
  if (p_Inp->NumberOfViews > 1 && p_Inp->PicInterlace)  // 24
    refuse_keys("PicInterlace, NumberOfViews", "Unsupported field or field/frame adaptive picture in multi-view coding.", 500);
  if (p_Inp->NumberOfViews > 1 && p_Inp->MbInterlace)  // 25
    refuse_keys("MbInterlace, NumberOfViews", "Unsupported field or field/frame adaptive MB in multi-view coding.", 500);
  if (p_Inp->SliceMode == 1 && p_Inp->MbInterlace && (p_Inp->SliceArgument & 1)) {  // 26
    fprintf(stderr, "Warning: slice border within macroblock pair. ");
    p_Inp->SliceArgument = p_Inp->SliceArgument == 1 ? 2 : p_Inp->SliceArgument - 1;
    fprintf(stderr, "Using %d MBs per slice.\n", p_Inp->SliceArgument);
  }
  // A picture holds at most MAXSLICEPERPICTURE slices: a macroblock count per
  // slice that needs more is refused before any picture is coded.
  if (p_Inp->SliceMode == 1 && p_Inp->SliceArgument > 0) {
    const bool fields = p_Inp->PicInterlace || p_Inp->MbInterlace;
    const int rows = fields ? (p_Inp->OutputHeight + 31) / 32 * 2 : (p_Inp->OutputHeight + 15) / 16;
    const int mbs = (p_Inp->OutputWidth + 15) / 16 * (p_Inp->PicInterlace == 1 ? rows / 2 : rows);
    const int slices = (mbs + p_Inp->SliceArgument - 1) / p_Inp->SliceArgument;
    if (slices > MAXSLICEPERPICTURE) {
      error_exitf(500,
                  "SliceMode = 1 with SliceArgument = %d gives %d slices per picture of %d macroblocks; a picture "
                  "holds at most %d slices: set SliceArgument to %d or more.",
                  p_Inp->SliceArgument, slices, mbs, MAXSLICEPERPICTURE,
                  (mbs + MAXSLICEPERPICTURE - 1) / MAXSLICEPERPICTURE);
    }
  }
}

// The weighted-prediction precision passes: what they need, and the extra reference of WPMCPrecFullRef.
void check_weighted_mc_precision(InputConfig *p_Inp) {
  if (p_Inp->WPMCPrecision && !(p_Inp->RDPictureDecision == 1 && p_Inp->GenerateMultiplePPS == 1))  // 27
    refuse("WPMCPrecision requires both RDPictureDecision=1 and GenerateMultiplePPS=1.\n", 400);
  if (p_Inp->WPMCPrecision && p_Inp->WPMCPrecFullRef) {
    if (p_Inp->NumberReferenceFrames < 16) {  // 28
      p_Inp->NumberReferenceFrames++;
      int *lists[3] = {&p_Inp->PList0References, &p_Inp->BList0References, &p_Inp->BList1References};
      for (int *l : lists) *l = *l ? *l + 1 : p_Inp->NumberReferenceFrames;
    } else {  // 29
      refuse("WPMCPrecFullRef requires NumberReferenceFrames < 16.\n", 400);
    }
  }
  const bool interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;
  if (p_Inp->WPMCPrecision && interlace)  // 30
    refuse("WPMCPrecision does not work for PicInterlace > 0 or MbInterlace > 0.\n", 400);
}

// Reference list reordering and memory management against field coding, MBAFF and long-term references.
void check_reference_handling(InputConfig *p_Inp) {
  if (p_Inp->PicInterlace && p_Inp->ReferenceReorder == 2)  // 31
    refuse("ReferenceReorder = 2 is not supported with field encoding\n", 400);
  if (p_Inp->PicInterlace && p_Inp->PocMemoryManagement >= 2)  // 32
    refuse("PocMemoryManagement >= 2 is not supported with field encoding\n", 400);
  if (p_Inp->ReferenceReorder && p_Inp->MbInterlace)  // 33
    refuse("ReferenceReorder is not supported with MBAFF\n", 400);
  if (p_Inp->SetFirstAsLongTerm && (p_Inp->ReferenceReorder == 1 || p_Inp->ReferenceReorder == 2)) {  // 34
    printf("SetFirstAsLongTerm is set. ReferenceReorder is not supported and therefore disabled. \n");
    p_Inp->ReferenceReorder = 0;
  }
  // The long-term first frame stays beside the short-term references: with
  // room for one frame the buffer would overflow at the first P picture.
  if (p_Inp->SetFirstAsLongTerm && p_Inp->NumberReferenceFrames < 2)
    refuse("SetFirstAsLongTerm keeps the first frame as a long-term reference beside the short-term ones: it "
           "needs NumberReferenceFrames >= 2\n", 400);
  if (p_Inp->PocMemoryManagement && p_Inp->MbInterlace)  // 35
    refuse("PocMemoryManagement is not supported with MBAFF\n", 400);
  if (p_Inp->MbInterlace && p_Inp->RDPictureDecision && p_Inp->GenerateMultiplePPS) {  // 36
    printf("RDPictureDecision+GenerateMultiplePPS not supported with MBAFF. RDPictureDecision therefore disabled\n");
    p_Inp->RDPictureDecision = 0;
  }
}

// Mode decision against MBAFF and the profile, enhanced GOPs, spare pictures and weighted prediction with MBAFF.
void check_decision_gop_and_spare_pictures(const InputConfig *p_Inp) {
  const bool interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;
  if (p_Inp->RDOptimization == 0 && p_Inp->MbInterlace == 2)  // 37
    refuse_keys("MbInterlace, RDOptimization", "MB AFF is not compatible with non-rd-optimized coding.", 500);
  if (p_Inp->RDOptimization == 2 && (p_Inp->ProfileIDC > 99 || p_Inp->ProfileIDC == 44))  // 38
    refuse_keys("RDOptimization, ProfileIDC", "Fast Mode Decision methods not supported in FREX Profiles", 500);
  if (p_Inp->NumFramesInELayerSubSeq > p_Inp->NumberReferenceFrames ||
      p_Inp->NumFramesInELayerSubSeq < 0) {  // 39
    refuse_keysf(500, "NumFramesInELayerSubSeq, NumberReferenceFrames", "NumFramesInELSubSeq (%d) is out of range [0,%d).",
             p_Inp->NumFramesInELayerSubSeq, p_Inp->NumberReferenceFrames);
  }
  if (p_Inp->NumFramesInELayerSubSeq > 0)  // 40
    error_exitf(500,
                "NumFramesInELayerSubSeq = %d is not supported by this encoder: enhanced GOPs (sub-sequences of an "
                "enhancement layer) are not built; set NumFramesInELayerSubSeq = 0.",
                p_Inp->NumFramesInELayerSubSeq);
  if (interlace && p_Inp->SparePictureOption == 1)  // 41
    refuse_keys("SparePictureOption, PicInterlace, MbInterlace", "AFF is not compatible with spare picture.", 500);
  if (p_Inp->OutFileMode != 1 && p_Inp->SparePictureOption == 1)  // 42
    refuse_keys("SparePictureOption, OutFileMode", "Only RTP output mode is compatible with spare picture features.", 500);
  // The message is written for single-view streams: the SEI of a non-base
  // view or of depth would need the nesting of several views.
  if (p_Inp->SparePictureOption == 1 && (p_Inp->NumberOfViews > 1 || p_Inp->ThreeDVCoding))
    refuse("SparePictureOption = 1 is not supported by this encoder with several views or depth "
           "(NumberOfViews above 1 or 3DVCoding): spare picture messages are written for single-view streams.",
           500);
  if ((p_Inp->DepthRangeBasedWP || p_Inp->WeightedPrediction > 0 || p_Inp->WeightedBiprediction > 0) &&
      p_Inp->MbInterlace)  // 43
    refuse_keys("MbInterlace, WeightedPrediction, WeightedBiprediction, DepthRangeBasedWP", "Weighted prediction coding is not supported for MB AFF currently.", 500);
}

// The original resolution of each layer, the depth size against the texture size, and what 3DV coding is built on.
void check_resolutions_and_3dv(const InputConfig *p_Inp, const InputConfig *p_TextInp, int is_depth) {
  const char *layer = is_depth ? "depth" : "texture";
  if (p_Inp->OriginalWidth < p_Inp->SourceWidth || p_Inp->OriginalHeight < p_Inp->SourceHeight) {  // 44, 46
    error_exitf(500,
                "The original resolution for %s shall be not smaller than encoding resolution: OriginalWidth x "
                "OriginalHeight %d x %d, SourceWidth x SourceHeight %d x %d.",
                layer, p_Inp->OriginalWidth, p_Inp->OriginalHeight, p_Inp->SourceWidth, p_Inp->SourceHeight);
  }
  if (is_depth) {
    if (p_TextInp != nullptr && (p_Inp->SourceWidth > p_TextInp->SourceWidth ||
                                 p_Inp->SourceHeight > p_TextInp->SourceHeight)) {  // 45
      error_exitf(500,
                  "The encoding resolution for depth shall be not larger than texture's coding resolution: "
                  "SourceWidth x SourceHeight %d x %d in the depth layer, %d x %d in the texture layer.",
                  p_Inp->SourceWidth, p_Inp->SourceHeight, p_TextInp->SourceWidth, p_TextInp->SourceHeight);
    }
  } else {
    if (p_Inp->ThreeDVCoding && p_Inp->RDOptimization != 1)  // 47
      refuse_keys("RDOptimization, 3DVCoding", "Current 3DV coding is built on high complexity RDO mode.", 500);
  }
  if (p_Inp->ThreeDVCoding && p_Inp->SearchMode != 3)  // 48
    refuse_keys("SearchMode, 3DVCoding", "Current 3DV coding is built on fast motion estimation with EPZS.", 500);
}

void check_rate_control(const InputConfig *p_Inp) {
  if (p_Inp->RateControlEnable) {
    if (p_Inp->RCUpdateMode == 1 &&
        (!(p_Inp->IntraPeriod == 1 || p_Inp->IDRPeriod == 1 || p_Inp->BReferencePictures == 2) ||
         p_Inp->NumberBFrames != 0))  // 49
      refuse("Use RCUpdateMode = 1 only for all intra or all B-slice coding.", 500);
    if ((p_Inp->RCUpdateMode == 0 || p_Inp->RCUpdateMode == 2 || p_Inp->RCUpdateMode == 3) &&
        p_Inp->PReplaceBSlice && p_Inp->NumberBFrames)  // 50
      refuse("PReplaceBSlice is not supported with RCUpdateMode=0,2,3.", 500);
    if (p_Inp->BReferencePictures == 2 && p_Inp->IntraPeriod == 0 && p_Inp->RCUpdateMode != 1)  // 51
      refuse("Use RCUpdateMode = 1 for all B-slice coding.", 500);
    if (p_Inp->HierarchicalCoding && p_Inp->RCUpdateMode != 2 && p_Inp->RCUpdateMode != 3)  // 52
      refuse("Use RCUpdateMode = 2 or 3 for hierarchical B-picture coding.", 500);
    if (p_Inp->RCUpdateMode != 1 && p_Inp->IntraPeriod == 1)  // 53
      refuse("Use RCUpdateMode = 1 for all intra coding.", 500);
  }
  // A crossed range has no QP in it; the rate control and the picture
  // decision would clip to one end or the other depending on the routine.
  struct QpRange {
    int InputConfig::*min, InputConfig::*max;
    const char *keys;
  };
  static constexpr QpRange kRanges[] = {
      {&InputConfig::RCMinQPPSlice, &InputConfig::RCMaxQPPSlice, "RCMinQPPSlice, RCMaxQPPSlice"},
      {&InputConfig::RCMinQPBSlice, &InputConfig::RCMaxQPBSlice, "RCMinQPBSlice, RCMaxQPBSlice"},
      {&InputConfig::RCMinQPISlice, &InputConfig::RCMaxQPISlice, "RCMinQPISlice, RCMaxQPISlice"},
      {&InputConfig::RCMinQPSPSlice, &InputConfig::RCMaxQPSPSlice, "RCMinQPSPSlice, RCMaxQPSPSlice"},
      {&InputConfig::RCMinQPSISlice, &InputConfig::RCMaxQPSISlice, "RCMinQPSISlice, RCMaxQPSISlice"},
  };
  for (const QpRange &r : kRanges)
    if (p_Inp->*r.min > p_Inp->*r.max)
      refuse_keysf(500, r.keys, "The minimum QP (%d) is above the maximum QP (%d).", p_Inp->*r.min, p_Inp->*r.max);
}

// Stored B pictures and temporal direct, and the distortion measures of motion search against the mode decision.
void check_b_pictures_and_distortions(const InputConfig *p_Inp) {
  if (p_Inp->NumberBFrames && p_Inp->BReferencePictures && p_Inp->IDRPeriod && p_Inp->PicOrderCntType)  // 54
    refuse_keys("BReferencePictures, IDRPeriod, PicOrderCntType", "Stored B pictures combined with IDR pictures only supported in Picture Order Count type 0\n", -1000);
  // Order counts of type 2 follow frame_num: B pictures, coded after the later
  // picture they predict from, would come out of order (H.264 8.2.1.3). Refused
  // here rather than at the first B picture, after coding began.
  if (p_Inp->PicOrderCntType == 2 && p_Inp->NumberBFrames > 0)
    refuse_keys("PicOrderCntType, NumberBFrames",
                "POC type 2 cannot be applied for the coding pattern where the encoding /decoding order of pictures are "
                "different from the output order.\n",
                -1000);
  if (p_Inp->DirectModeType == 0 && p_Inp->NumberReferenceFrames < 2 && p_Inp->NumberBFrames > 0)  // 55
    refuse_keys("DirectModeType, NumberReferenceFrames, NumberBFrames", "temporal direct needs at least 2 ref frames\n", -1000);
  if (p_Inp->SearchMode == 0 && p_Inp->MEDistortionFPel > 1)  // 56
    refuse_keys("MEDistortionFPel, SearchMode", "\nOnly SAD and SSE distortion computation supported with Fast Full Search.", 500);
  if (p_Inp->RDOptimization == 0 && p_Inp->DisableSubpelME == 0 &&
      p_Inp->MEDistortionQPel != p_Inp->MDDistortion) {  // 57
    error_exitf(500, "\nLast refinement level (QPel) distortion not the same as Mode decision distortion.\n"
             "Please update MEDistortionQPel (%d) and/or  MDDistortion(%d).",
             p_Inp->MEDistortionQPel, p_Inp->MDDistortion);
  }
  if (p_Inp->RDOptimization == 0 && p_Inp->DisableSubpelME &&
      p_Inp->MEDistortionFPel != p_Inp->MDDistortion) {  // 58
    error_exitf(500, "\nLast refinement level (FPel) distortion not the same as Mode decision distortion.\n"
             "Please update MEDistortionFPel (%d) and/or  MDDistortion(%d).",
             p_Inp->MEDistortionFPel, p_Inp->MDDistortion);
  }
}

// The 8x8 transform, SP and SI switching, intra modes, scaling matrices and chroma formats against the profile.
void check_transform_sp_and_profiles(const InputConfig *p_Inp) {
  bool high_profile = p_Inp->ProfileIDC >= 100 || p_Inp->ProfileIDC == 44;
  if (p_Inp->Transform8x8Mode && p_Inp->SPPicturePeriodicity)  // 59
    refuse_keys("Transform8x8Mode, SPPicturePeriodicity", "\nThe new 8x8 mode is not implemented for sp-frames.", 500);
  // The SP switching keys act on SP pictures only, and each needs its file.
  if ((p_Inp->SP_output || p_Inp->SP2_FRAMES || p_Inp->SI_FRAMES) && p_Inp->SPPicturePeriodicity <= 0)
    refuse("SP_output, SP2_FRAMES and SI_FRAMES need SP pictures (SPPicturePeriodicity above 0).", 500);
  if (p_Inp->SP_output && p_Inp->SP_output_name[0] == '\0') refuse("SP_output = 1 needs an SP_output_name.", 500);
  if (p_Inp->SP2_FRAMES && (p_Inp->SP2_input_name2[0] == '\0' ||
                            (p_Inp->SPSwitchPeriod > 0 && p_Inp->SP2_input_name1[0] == '\0')))
    refuse("SP2_FRAMES = 1 needs SP2_input_name2 (and SP2_input_name1 with SPSwitchPeriod above 0).", 500);
  if (p_Inp->Transform8x8Mode && !high_profile) {  // 60
    error_exitf(500, "\nTransform8x8Mode may be used only with ProfileIDC %d to %d.", 100, 244);
  }
  if (p_Inp->DisableIntra4x4 == 1 && p_Inp->DisableIntra16x16 == 1 && p_Inp->EnableIPCM == 0 &&
      p_Inp->Transform8x8Mode == 0)  // 61
    refuse_keys("DisableIntra4x4, DisableIntra16x16, EnableIPCM, Transform8x8Mode", "\nAt least one intra prediction mode needs to be enabled.", 500);
  if (p_Inp->ScalingMatrixPresentFlag && !high_profile) {  // 62
    error_exitf(500, "\nScalingMatrixPresentFlag may be used only with ProfileIDC %d to %d.", 100, 244);
  }
  if (p_Inp->YUVFormat == 2 && p_Inp->ProfileIDC < 122 && p_Inp->ProfileIDC != 44) {  // 63
    error_exitf(500, "\nFRExt Profile(YUV Format) Error!\nYUV422 can be used only with ProfileIDC %d or %d\n", 122, 244);
  }
  if (p_Inp->YUVFormat == 3 && p_Inp->ProfileIDC < 244 && p_Inp->ProfileIDC != 44) {  // 64
    error_exitf(500, "\nFRExt Profile(YUV Format) Error!\nYUV444 can be used only with ProfileIDC %d.\n", 244);
  }
}

// Bi-predictive search and chroma motion search settings.
void derive_motion_search_settings(InputConfig *p_Inp) {
  if (p_Inp->NumberBFrames && p_Inp->BiPredMotionEstimation &&
      p_Inp->SearchRange < p_Inp->BiPredMESearchRange)  // 65
    refuse("\nBiPredMESearchRange must be smaller or equal SearchRange.", 500);
  if (p_Inp->BiPredMotionEstimation) {  // 66
    p_Inp->BiPredMotionEstimation = (p_Inp->BiPredSearch16x16 || p_Inp->BiPredSearch16x8 ||
                                     p_Inp->BiPredSearch8x16 || p_Inp->BiPredSearch8x8)
                                        ? 1
                                        : 0;
  } else {  // 67
    p_Inp->BiPredSearch16x16 = p_Inp->BiPredSearch16x8 = 0;
    p_Inp->BiPredSearch8x16 = p_Inp->BiPredSearch8x8 = 0;
  }
  if (p_Inp->ChromaMEEnable && p_Inp->ChromaMCBuffer == 0)  // 68
    refuse("\nChromaMCBuffer must be set to 1 if ChromaMEEnable is set.", 500);
  if (p_Inp->ChromaMEEnable && p_Inp->YUVFormat == 0) {  // 69
    fprintf(stderr, "Warning: ChromaMEEnable cannot be used with monochrome color format, disabling ChromaMEEnable.\n");
    p_Inp->ChromaMEEnable = 0;
  }
  if (p_Inp->ChromaMCBuffer == 0 && p_Inp->YUVFormat == 3 && p_Inp->SeparateColourPlane == 0) {  // 70
    fprintf(stderr, "Warning: Enabling ChromaMCBuffer for 4:4:4 combined color coding.\n");
    p_Inp->ChromaMCBuffer = 1;
  }
}

// Open GOPs, gradual view refresh and the multiview profiles; the EPZS sub-sample grid outside EPZS.
void check_gop_views_and_subpel_grid(InputConfig *p_Inp) {
  if (p_Inp->EnableOpenGOP) {  // 71
    if (p_Inp->ReferenceReorder == 2) printf("If OpenGOP is enabled than ReferenceReorder is set to 1. \n");
    p_Inp->ReferenceReorder = 1;
  }
  // The refresh runs over periods of 4 x IntraPeriod pictures, which needs intra pictures.
  if (p_Inp->GradualViewRefresh == 1 && p_Inp->IntraPeriod <= 0)
    refuse("GradualViewRefresh = 1 needs IntraPeriod > 0: the views refresh over 4 x IntraPeriod pictures.", 500);
  if ((p_Inp->ProfileIDC == 118 || p_Inp->ProfileIDC == 128) && p_Inp->NumberOfViews < 2)  // 72
    refuse("NumberOfViews must be more than one if ProfileIDC is set to 118 (Multiview High Profile). "
           "Otherwise (for a single view) please select a non-multiview profile such as 100.",
           500);
  // The views after the base view stand in subset sequence sets, which only
  // the multiview and 3D profiles have.
  if (p_Inp->NumberOfViews > 1 && !is_multiview_profile(p_Inp->ProfileIDC))
    refuse_keysf(500, "ProfileIDC, NumberOfViews",
                 "NumberOfViews = %d needs a multiview profile (ProfileIDC 118, 128, 138 or 139), not %d.",
                 p_Inp->NumberOfViews, p_Inp->ProfileIDC);
  if (p_Inp->SearchMode != 3) p_Inp->EPZSSubPelGrid = 0;  // 73
}

void check_redundant_pictures(const InputConfig *p_Inp) {
  const bool interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;
  if (p_Inp->UseRedundantPicture) {
    if (interlace)  // 74
      refuse_keys("UseRedundantPicture, PicInterlace, MbInterlace", "Redundant pictures cannot be used with interlaced tools.", 500);
    if (p_Inp->RDPictureDecision)  // 75
      refuse("Redundant pictures cannot be used with RDPictureDecision.", 500);
    if (p_Inp->NumberBFrames)  // 76
      refuse_keys("UseRedundantPicture, NumberBFrames", "Redundant pictures cannot be used with B frames.", 500);
    if (p_Inp->PrimaryGOPLength < (1 << p_Inp->NumRedundantHierarchy))  // 77
      refuse("PrimaryGOPLength must be equal or greater than 2^NumRedundantHierarchy.", 500);
    if (p_Inp->NumberReferenceFrames < p_Inp->PrimaryGOPLength)  // 78
      refuse("NumberReferenceFrames must be greater than or equal to PrimaryGOPLength.", 500);
    // A redundant picture predicts from the key picture PrimaryGOPLength frame
    // numbers back; disposable P pictures take no frame number, so that
    // picture is not there.
    if (p_Inp->DisposableP)
      refuse("UseRedundantPicture cannot be used with DisposableP: the redundant picture's reference is counted in "
             "frames that disposable pictures do not number.",
             500);
    if (p_Inp->SetFirstAsLongTerm)
      refuse("UseRedundantPicture cannot be used with SetFirstAsLongTerm: the redundant picture's reference is a "
             "short-term picture, and the first one becomes a long-term picture.",
             500);
  }
}

// Decision switches against the mode decision that reads them.
void check_mode_decision_switches(const InputConfig *p_Inp) {
  if (p_Inp->UseRDOQuant == 1 && p_Inp->RDOptimization == 0)  // 79
    refuse_keys("UseRDOQuant, RDOptimization", "RDO Quantization not supported with low complexity RDO.", 500);
  // Decision switches that only some decisions read: refused with the
  // others rather than accepted and ignored.
  if (p_Inp->EarlySkipEnable && p_Inp->RDOptimization != 2)
    refuse("EarlySkipEnable acts in the fast mode decision only (RDOptimization 2).", 500);
  if (p_Inp->SelectiveIntraEnable && p_Inp->RDOptimization != 2)
    refuse("SelectiveIntraEnable acts in the fast mode decision only (RDOptimization 2).", 500);
  if (p_Inp->RDOptimization == 3) {
    if (p_Inp->DistortionEstimation != 0)
      refuse("RDOptimization 3 needs DistortionEstimation 0 (the simulated decoders, the only estimate built).", 500);
    // Field pictures lose nothing in the simulated decoders, so the loss
    // rates could not act there; field macroblocks of MBAFF frames would
    // predict from field copies of the decoders' frames, which are not kept.
    if (p_Inp->PicInterlace)
      refuse("RDOptimization 3 simulates no losses in field pictures (PicInterlace 1 and 2), where the loss rates "
             "would not act.",
             500);
    if (p_Inp->MbInterlace)
      refuse("RDOptimization 3 with MbInterlace is not built: the simulated decoders keep no field copies of their "
             "reference frames for field macroblocks to predict from.",
             500);
    // The decoders' copies are luma only: the candidates of a Cb or Cr plane
    // would be measured against luma samples, and most would fail the bound.
    if (p_Inp->SeparateColourPlane)
      refuse("RDOptimization 3 with SeparateColourPlane is not built: the simulated decoders keep luma copies only, "
             "and the Cb and Cr planes have none to be measured against.",
             500);
  }
  if (p_Inp->SkipIntraInInterSlices && p_Inp->RDOptimization == 0)
    refuse("SkipIntraInInterSlices does not act in the low-complexity mode decision (RDOptimization 0).", 500);
  if (p_Inp->RestrictRefFrames) {
    if (p_Inp->RDOptimization == 0)
      refuse("RestrictRefFrames does not act in the low-complexity mode decision (RDOptimization 0).", 500);
    // The refresh ages are kept per sample of coded frames; field pictures
    // update none, and a field macroblock's vectors and reference indices
    // address fields, for which no age is kept.
    if (p_Inp->PicInterlace)
      refuse("RestrictRefFrames keeps no refresh ages for field pictures (PicInterlace 1 and 2).", 500);
    if (p_Inp->MbInterlace)
      refuse("RestrictRefFrames with MbInterlace is not built: the refresh ages are kept per frame sample, and field "
             "macroblocks reach fields of the references, for which no age is kept.",
             500);
    if (p_Inp->NumberOfViews > 1)
      refuse("RestrictRefFrames keeps the refresh ages of one view only (NumberOfViews 1).", 500);
  }
  // The state a sub-partition trial is measured from moves its rate through
  // the CABAC contexts only; CAVLC rates do not depend on it, and the
  // low-complexity decision codes no sub-partition trials.
  if (p_Inp->SubMBCodingState != 2 && p_Inp->RDOptimization == 0)
    refuse("SubMBCodingState does not act in the low-complexity mode decision (RDOptimization 0).", 500);
  if (p_Inp->SubMBCodingState != 2 && p_Inp->SymbolMode == 0)
    refuse("SubMBCodingState acts with CABAC only (SymbolMode 1): CAVLC rates do not depend on the coding state.", 500);
  if (p_Inp->I16RDOpt && p_Inp->RDOptimization == 0)
    refuse("I16RDOpt does not act in the low-complexity mode decision (RDOptimization 0).", 500);
}

// Rate-distortion optimised quantisation: adaptive rounding off, and the QP trials and their copies.
void derive_rdoq_settings(InputConfig *p_Inp) {
  if (p_Inp->UseRDOQuant == 1) {  // 81
    p_Inp->AdaptiveRounding = 0;
    printf("AdaptiveRounding is disabled when RDO Quantization is used\n");
    if (p_Inp->RDOQ_QP_Num < 2) {
      p_Inp->RDOQ_CP_MV = 0;
      p_Inp->RDOQ_CP_Mode = 0;
    }
  } else {  // 82
    p_Inp->RDOQ_QP_Num = 1;
    p_Inp->RDOQ_CP_MV = 0;
    p_Inp->RDOQ_CP_Mode = 0;
  }
}

// The passes of the picture-level decision, reset when it is off.
void reset_picture_decision_passes(InputConfig *p_Inp) {
  if (p_Inp->RDPictureDecision == 0) {  // 85
    p_Inp->RDPictureMaxPassISlice = 1;
    p_Inp->RDPictureMaxPassPSlice = 1;
    p_Inp->RDPictureMaxPassBSlice = 1;
    p_Inp->RDPictureDeblocking = 0;
    p_Inp->RDPictureDirectMode = 0;
    p_Inp->RDPictureFrameQPPSlice = 0;
    p_Inp->RDPictureFrameQPBSlice = 0;
  }
}

// Header prediction copies a slice's frame number, order count, deblocking
// values, direct mode and entropy model from a slice of the other layer in the
// same access unit, and the decoder reads the predicted form wherever that
// slice exists: the layers must agree on every key that decides these values
// (the GOP keys the depth layer takes from the texture layer aside), and no
// layer may choose them picture by picture from its own content.
constexpr const char *kHeaderPredictionSameKeys[] = {
    "BReferencePictures", "DisposableP", "PReplaceBSlice", "PicOrderCntType", "DirectModeType", "DFParametersFlag"};
constexpr const char *kHeaderPredictionDeblockingKeys[] = {
    "DFDisableRefISlice", "DFAlphaRefISlice", "DFBetaRefISlice", "DFDisableNRefISlice", "DFAlphaNRefISlice",
    "DFBetaNRefISlice", "DFDisableRefPSlice", "DFAlphaRefPSlice", "DFBetaRefPSlice", "DFDisableNRefPSlice",
    "DFAlphaNRefPSlice", "DFBetaNRefPSlice", "DFDisableRefBSlice", "DFAlphaRefBSlice", "DFBetaRefBSlice",
    "DFDisableNRefBSlice", "DFAlphaNRefBSlice", "DFBetaNRefBSlice"};

int int_key(const InputConfig *p_Inp, int is_depth, const char *key) {
  const ConfigMapEntry *row = layer_key_row(is_depth, key);
  QUILL_CHECK(row != nullptr && row->type == CFG_INT);
  int value = 0;
  std::memcpy(&value, reinterpret_cast<const char *>(p_Inp) + row->offset, sizeof value);
  return value;
}

void refuse_unlike_layers(const InputConfig *p_Dep, const InputConfig *p_Tex, const char *key) {
  const int d = int_key(p_Dep, 1, key), t = int_key(p_Tex, 0, key);
  if (d == t) return;
  char keys[96];
  std::snprintf(keys, sizeof keys, "SliceHeaderPred, %s", key);
  refuse_keysf(500, keys,
               "SliceHeaderPred copies slice header values between the layers: %s must be the same in the depth "
               "configuration (%d) as in the texture configuration (%d)",
               key, d, t);
}

// The cabac_init_idc a layer's P and B slices carry: -1 when chosen per slice.
int layer_context_model(const InputConfig *p_Inp) {
  if (!p_Inp->SymbolMode) return 0;
  return p_Inp->ContextInitMethod ? -1 : p_Inp->FixedModelNumber;
}

}  // namespace

void check_header_prediction_layers(const InputConfig *p_Dep, const InputConfig *p_Tex) {
  for (const char *key : kHeaderPredictionSameKeys) refuse_unlike_layers(p_Dep, p_Tex, key);
  if (p_Tex->DFParametersFlag)
    for (const char *key : kHeaderPredictionDeblockingKeys) refuse_unlike_layers(p_Dep, p_Tex, key);
  for (const InputConfig *p : {p_Tex, p_Dep}) {
    const char *layer = p == p_Tex ? "texture" : "depth";
    if (p->RDPictureDecision && (p->RDPictureDeblocking || p->RDPictureDirectMode || p->RDPSliceBTest))
      refuse_keysf(500, "SliceHeaderPred, RDPictureDeblocking, RDPictureDirectMode, RDPSliceBTest",
                   "SliceHeaderPred copies slice header values between the layers: the %s layer's picture decision "
                   "must not choose the deblocking, the direct mode or the slice type per picture "
                   "(RDPictureDeblocking = 0, RDPictureDirectMode = 0, RDPSliceBTest = 0)",
                   layer);
    if (layer_context_model(p) < 0)
      refuse_keysf(500, "SliceHeaderPred, ContextInitMethod",
                   "SliceHeaderPred copies slice header values between the layers: the %s layer's CABAC model "
                   "must be fixed (ContextInitMethod = 0)",
                   layer);
  }
  // Depth slices always predict (the base texture view comes first); texture
  // slices where a view's depth precedes its texture.
  const int tex_model = layer_context_model(p_Tex), dep_model = layer_context_model(p_Dep);
  if (tex_model != dep_model && (p_Dep->SymbolMode || depth_before_texture_in_a_later_view(p_Tex)))
    refuse_keysf(500, "SliceHeaderPred, SymbolMode, FixedModelNumber",
                 "SliceHeaderPred copies the CABAC model number between the layers: the depth layer's P and B "
                 "slices would carry %d, the texture layer's %d (SymbolMode, FixedModelNumber)",
                 dep_model, tex_model);
}


void patch_input_config(InputConfig *p_Inp, const InputConfig *parsed, const InputConfig *p_TextInp, int is_depth,
                        FILE **p_trace) {
  test_limits_and_refusals(p_Inp, parsed, is_depth);
  refuse_samples_other_than_8_bits(p_Inp);
  derive_source_files_and_size(p_Inp);
  if (is_depth)
    check_depth_layer_tools(p_Inp, p_TextInp);
  else
    check_texture_layer_tools(p_Inp);
  keep_first_view_source_format(p_Inp);
  derive_frame_count_and_formats(p_Inp, is_depth);
  check_direct_prediction(p_Inp);
  open_trace_file(p_Inp, is_depth, p_trace);
  check_views_interlace_and_slices(p_Inp);
  check_weighted_mc_precision(p_Inp);
  check_reference_handling(p_Inp);
  check_decision_gop_and_spare_pictures(p_Inp);
  check_resolutions_and_3dv(p_Inp, p_TextInp, is_depth);
  check_rate_control(p_Inp);
  check_b_pictures_and_distortions(p_Inp);
  check_transform_sp_and_profiles(p_Inp);
  derive_motion_search_settings(p_Inp);
  check_gop_views_and_subpel_grid(p_Inp);
  check_redundant_pictures(p_Inp);
  check_mode_decision_switches(p_Inp);
  derive_rdoq_settings(p_Inp);
  if (p_Inp->num_slice_groups_minus1 > 0 && p_Inp->GenerateMultiplePPS == 1 &&
      p_Inp->RDPictureDecision == 1)  // 83
    printf("Warning: Weighted Prediction may not function correctly for multiple slices\n");
  profile_check(p_Inp);  // 84
  reset_picture_decision_passes(p_Inp);
}

}  // namespace quill::pack
