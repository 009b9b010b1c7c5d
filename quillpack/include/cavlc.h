#pragma once
// CAVLC code-word writers of the residual syntax (H.264 9.2) and the level/run
// rate estimates of the SP-slice quantisers.
#include "bitstream.h"

namespace quill::pack {

struct DataPartition;
struct VideoState;

// len = table class (0: 0<=nC<2, 1: 2<=nC<4, 2: 4<=nC<8, 3: 8<=nC), value1 = TotalCoeff,
// value2 = TrailingOnes.
int write_coeff_token(SyntaxElement *se, DataPartition *part);
// value1 = TotalCoeff, value2 = TrailingOnes; the table of the layer's chroma format.
int write_coeff_token_chroma_dc(VideoState *p_Vid, SyntaxElement *se, DataPartition *part);
// len = TotalCoeff - 1, value1 = total_zeros.
int write_total_zeros(SyntaxElement *se, DataPartition *part);
int write_total_zeros_chroma_dc(VideoState *p_Vid, SyntaxElement *se, DataPartition *part);
// len = min(zerosLeft - 1, 6), value1 = run_before.
int write_run_before(SyntaxElement *se, DataPartition *part);
// value1 = a non-zero level. A level that needs level_prefix above 15 where the
// profile does not allow it returns 0xFFFF and writes nothing.
int write_level_vlc0(SyntaxElement *se, DataPartition *part, int profile_idc);
int write_level_vlcn(SyntaxElement *se, DataPartition *part, int suffix_length, int profile_idc);

// The same codes for a given chroma format (1 4:2:0, 2 4:2:2, 3 4:4:4).
int write_coeff_token_chroma_dc_format(int chroma_format_idc, SyntaxElement *se, DataPartition *part);
int write_total_zeros_chroma_dc_format(int chroma_format_idc, SyntaxElement *se, DataPartition *part);

// Rate estimates (length only is used): 2x2 chroma DC and 4x4 blocks.
void levrun_code_2x2(int level, int run, int *len, int *info);
void levrun_code_4x4(int level, int run, int *len, int *info);

// Length marking a level that the profile cannot code.
constexpr int CAVLC_LEVEL_LIMIT_EXCEEDED = 0xFFFF;

}  // namespace quill::pack
