// Motion search set-up: no search tables are needed while no inter picture is
// coded, so the search-method states hold nothing yet. The EPZS settings
// report is complete.
#include "motion_search.h"

#include "input_config.h"

void Init_Motion_Search_Module(VideoState *, InputConfig *) {}
void free_motion_search_module(VideoState *, InputConfig *) {}

int64_t UMHEX_get_mem(VideoState *, InputConfig *) { return 0; }
void umhex_free_mem(VideoState *, InputConfig *) {}
void smp_umhex_load_thresholds(VideoState *) {}
int64_t smpUMHEX_get_mem(VideoState *) { return 0; }
void smp_umhex_free_mem(VideoState *, InputConfig *) {}
int64_t epzs_setup_patterns(VideoState *) { return 0; }
void epzs_free(VideoState *) {}

namespace {

constexpr const char *kPatternNames[] = {"Diamond",       "Square",            "Extended Diamond",
                                         "Large Diamond", "SBP Large Diamond", "PMVFAST"};
constexpr const char *kDualPatternNames[] = {"Disabled",      "Diamond",           "Square", "Extended Diamond",
                                             "Large Diamond", "SBP Large Diamond", "PMVFAST"};
constexpr const char *kFixedPredictorNames[] = {"Disabled", "All P", "All P + B"};
constexpr const char *kOnOffNames[] = {"Disabled", "Enabled"};
constexpr const char *kSubPelNames[] = {"Full", "Basic", "Enhanced"};

template <size_t N> const char *name_of(const char *const (&names)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "Unknown";
}

}  // namespace

void epzs_report_settings(const InputConfig *p_Inp, FILE *file, int form) {
  // The label is padded so that the colon stands in column 31 (file) or 36 (console).
  const int width = form == 1 ? 30 : 35;
  auto line = [&](const char *label, const char *value) { std::fprintf(file, "%-*s: %s\n", width, label, value); };
  line(" EPZS Pattern", name_of(kPatternNames, p_Inp->EPZSPattern));
  line(" EPZS Dual Pattern", name_of(kDualPatternNames, p_Inp->EPZSDualRefinement));
  line(" EPZS Fixed Predictors", name_of(kFixedPredictorNames, p_Inp->EPZSFixedPredictors));
  line(" EPZS Temporal Predictors", name_of(kOnOffNames, p_Inp->EPZSTemporal));
  line(" EPZS Spatial Predictors", name_of(kOnOffNames, p_Inp->EPZSSpatialMem));
  std::fprintf(file, "%-*s: (%d %d %d)\n", width, " EPZS Threshold Multipliers", p_Inp->EPZSMedThresScale,
               p_Inp->EPZSMinThresScale, p_Inp->EPZSMaxThresScale);
  line(" EPZS Subpel ME", name_of(kSubPelNames, p_Inp->EPZSSubPelME));
  line(" EPZS Subpel ME BiPred", name_of(kSubPelNames, p_Inp->EPZSSubPelMEBiPred));
}
