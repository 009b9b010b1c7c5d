#pragma once
// Motion search set-up of a layer.
#include <cstdint>
#include <cstdio>

struct VideoState;
struct InputConfig;

void Init_Motion_Search_Module(VideoState *p_Vid, InputConfig *p_Inp);
void free_motion_search_module(VideoState *p_Vid, InputConfig *p_Inp);

// Search-method state made with the layer's buffers (by SearchMode); each
// allocator returns the bytes taken.
int64_t UMHEX_get_mem(VideoState *p_Vid, InputConfig *p_Inp);
void umhex_free_mem(VideoState *p_Vid, InputConfig *p_Inp);
void smp_umhex_load_thresholds(VideoState *p_Vid);
int64_t smpUMHEX_get_mem(VideoState *p_Vid);
void smp_umhex_free_mem(VideoState *p_Vid, InputConfig *p_Inp);
int64_t epzs_setup_patterns(VideoState *p_Vid);
void epzs_free(VideoState *p_Vid);

// The EPZS settings block: form 1 for the statistics file, otherwise the console.
void epzs_report_settings(const InputConfig *p_Inp, FILE *file, int form);
