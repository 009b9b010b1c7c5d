// Key values that the run's configuration leaves without effect. The encoder
// keeps such a value (the checks have already adjusted what they adjust) and
// prints one warning line that names the key and says why it does nothing,
// so that a setting is never silently ignored. One row per key and the
// condition under which its value does nothing; the row goes when the value
// acts.
#include <cstdio>
#include <cstring>

#include "config_keys.h"
#include "config_warnings.h"

namespace quill::pack {

namespace {

// A row's condition besides "the value differs from the key's default";
// null: that alone.
using WarnWhen = bool (*)(const InputConfig *given, const InputConfig *texture);

enum WarnLayers : int { kWarnTexture = 1, kWarnDepth = 2, kWarnBoth = 3 };

struct ValueWarning {
  const char *key;
  int layers;
  WarnWhen when;
  const char *reason;  // continues "Key = value has no effect"
};

bool without_rdoq(const InputConfig *c, const InputConfig *) { return c->UseRDOQuant != 1; }
bool with_rdoq_one_qp(const InputConfig *c, const InputConfig *) { return c->UseRDOQuant == 1 && c->RDOQ_QP_Num < 2; }
bool without_wpmc_precision(const InputConfig *c, const InputConfig *) { return c->WPMCPrecision == 0; }
bool outside_multi_pass_wp(const InputConfig *c, const InputConfig *) {
  return !(c->RDPictureDecision == 1 && c->GenerateMultiplePPS == 1);
}

// The depth layer codes the texture layer's pictures from the same source
// frames: its own value of these keys is replaced by the texture layer's.
bool unlike_texture_frame_skip(const InputConfig *c, const InputConfig *t) {
  return t != nullptr && c->FrameSkip != t->FrameSkip;
}
bool unlike_texture_pulldown(const InputConfig *c, const InputConfig *t) {
  return t != nullptr && c->Enable32Pulldown != t->Enable32Pulldown;
}
constexpr const char kTexturePicturesReason[] =
    "in the depth layer: both layers code the texture layer's pictures from the same source frames (set it for the "
    "texture layer)";

constexpr const char kViewSynthesisReason[] =
    ": it sets up a view renderer, which the encoder does not build (ViewSynRDO weighs depth errors by the camera "
    "set-up alone)";
constexpr const char kDepthAcquisitionReason[] =
    "in the texture layer: the depth acquisition message takes the depth layer's value (set it with -depp)";

constexpr ValueWarning kWarnings[] = {
    // Loss-aware decision
    {"FirstFrameCorrect", kWarnBoth, nullptr,
     ": the loss-aware decision (RDOptimization 3) does not read it; every picture may be lost at the loss rates"},
    {"ErrorConcealment", kWarnBoth, nullptr,
     ": the loss-aware decision (RDOptimization 3) conceals a lost macroblock one way whatever its value (the "
     "co-located samples of the reference picture)"},
    // 3D tools
    {"ThresholdForDMVP", kWarnTexture, nullptr,
     ": depth-based motion vector prediction (DepthBasedMVP) derives its vectors from the depth without a threshold"},
    {"AlcSearchRangeX", kWarnDepth, nullptr,
     "in the depth layer: luminance compensation acts on texture views only, with the texture layer's range"},
    {"AlcSearchRangeY", kWarnDepth, nullptr,
     "in the depth layer: luminance compensation acts on texture views only, with the texture layer's range"},
    {"PrecTranslation", kWarnTexture, nullptr, kDepthAcquisitionReason},
    {"PrecFocalLength", kWarnTexture, nullptr, kDepthAcquisitionReason},
    {"PrecPrincipalPoint", kWarnTexture, nullptr, kDepthAcquisitionReason},
    {"MantissaLenDepthRange", kWarnTexture, nullptr,
     "in the texture layer: the depth acquisition message and the depth parameter sets take the depth layer's value "
     "(set it with -depp)"},
    {"SplattingOption", kWarnBoth, nullptr, kViewSynthesisReason},
    {"SubPelOption", kWarnBoth, nullptr, kViewSynthesisReason},
    {"BoundaryNoiseRemoval", kWarnBoth, nullptr, kViewSynthesisReason},
    {"UpsampleRefs", kWarnBoth, nullptr, kViewSynthesisReason},
    {"BoundaryGrowth", kWarnBoth, nullptr, kViewSynthesisReason},
    {"MergingOption", kWarnBoth, nullptr, kViewSynthesisReason},
    {"DepthThreshold", kWarnBoth, nullptr, kViewSynthesisReason},
    {"HoleCountThreshold", kWarnBoth, nullptr, kViewSynthesisReason},
    {"TemporalImprovement", kWarnBoth, nullptr, kViewSynthesisReason},
    {"Filter", kWarnBoth, nullptr, kViewSynthesisReason},
    {"Precision", kWarnBoth, nullptr, kViewSynthesisReason},
    // The pictures both layers code
    {"FrameSkip", kWarnDepth, unlike_texture_frame_skip, kTexturePicturesReason},
    {"Enable32Pulldown", kWarnDepth, unlike_texture_pulldown, kTexturePicturesReason},
    // Rate-distortion optimised quantisation: the QP trials and their copies
    {"RDOQ_QP_Num", kWarnBoth, without_rdoq, "without UseRDOQuant 1"},
    {"RDOQ_CP_Mode", kWarnBoth, without_rdoq, "without UseRDOQuant 1"},
    {"RDOQ_CP_MV", kWarnBoth, without_rdoq, "without UseRDOQuant 1"},
    {"RDOQ_Fast", kWarnBoth, without_rdoq, "without UseRDOQuant 1"},
    {"RDOQ_CP_Mode", kWarnBoth, with_rdoq_one_qp, "with RDOQ_QP_Num 1: there is one QP trial, no mode to copy"},
    {"RDOQ_CP_MV", kWarnBoth, with_rdoq_one_qp, "with RDOQ_QP_Num 1: there is one QP trial, no vector to copy"},
    {"RDOQ_Fast", kWarnBoth, with_rdoq_one_qp, "with RDOQ_QP_Num 1: there is one QP trial, none to stop early"},
    // Weighted prediction
    {"WPMCPrecFullRef", kWarnBoth, without_wpmc_precision, "without WPMCPrecision"},
    {"WPMCPrecBSlice", kWarnBoth, without_wpmc_precision, "without WPMCPrecision"},
    {"WPIterMC", kWarnBoth, outside_multi_pass_wp,
     "outside the multi-pass picture decision (RDPictureDecision 1 with GenerateMultiplePPS 1): reference pictures "
     "take the DC estimate, also in place of WPMethod 1's regional one"},
};

// The value of an integer or real row in `record`; false for a text row.
bool row_value(const ConfigMapEntry &row, const InputConfig *record, double *value) {
  const char *field = reinterpret_cast<const char *>(record) + row.offset;
  if (row.type == CFG_INT) {
    int v = 0;
    std::memcpy(&v, field, sizeof v);
    *value = v;
    return true;
  }
  if (row.type == CFG_REAL) {
    std::memcpy(value, field, sizeof *value);
    return true;
  }
  return false;
}

// Prints the warning when the row's value in `given` differs from its default.
bool warn_if_set(const ConfigMapEntry &row, const InputConfig *given, int is_depth, const char *reason) {
  double value = 0;
  if (!row_value(row, given, &value) || value == row.default_value) return false;
  // A reason that begins with ':' follows the words directly, any other after a space.
  const char *space = reason[0] == ':' ? "" : " ";
  const char *layer = is_depth ? " (depth layer)" : "";
  if (row.type == CFG_INT)
    std::fprintf(stderr, "Warning: %s = %d%s has no effect%s%s.\n", row.name, static_cast<int>(value), layer, space,
                 reason);
  else
    std::fprintf(stderr, "Warning: %s = %g%s has no effect%s%s.\n", row.name, value, layer, space, reason);
  return true;
}

}  // namespace

int warn_values_without_effect(const InputConfig *given, const InputConfig *p_TextInp, int is_depth) {
  const int layer = is_depth ? kWarnDepth : kWarnTexture;
  int lines = 0;
  for (const ValueWarning &w : kWarnings) {
    if (!(w.layers & layer)) continue;
    if (w.when != nullptr && !w.when(given, p_TextInp)) continue;
    const ConfigMapEntry *row = layer_key_row(is_depth, w.key);
    if (row != nullptr && warn_if_set(*row, given, is_depth, w.reason)) ++lines;
  }
  // Every VUI and HRD element travels in the VUI only.
  if (given->EnableVUISupport == 0) {
    for (const ConfigMapEntry *row = layer_key_map(is_depth); row->name != nullptr; ++row)
      if (std::strncmp(row->name, "VUI_", 4) == 0 && warn_if_set(*row, given, is_depth, "without EnableVUISupport 1: no VUI is written"))
        ++lines;
  }
  return lines;
}

}  // namespace quill::pack
