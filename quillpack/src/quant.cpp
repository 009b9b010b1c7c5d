// Scaling matrices and rounding offsets of a layer: the quantisation matrix
// and offset files, the default lists and offsets, and the per-QP scales and
// offsets that every quantiser multiplies, adds and shifts with.
#include "quant.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configfile.h"
#include "error_exit.h"
#include "global.h"
#include "h264_tables.h"
#include "memalloc.h"
#include "parset.h"

namespace quill::pack {

// Builds the tables that the quantisers read. load_QMatrix and load_QOffsets allocate them and
// take optional text files through the shared tokeniser and entry parser. The calc_quant_params
// functions then turn the lists of the active parameter sets into scales per QP index, and the
// calc_offset_params functions turn rounding rows into offsets for the current slice type. Both
// families write different fields of the same coeff_params entries, so either can be refreshed
// without the other. Allocation must come first, because the calc functions read qp_count and
// qp_per_matrix.
const char *const kMatrixNames4x4[6] = {"INTRA4X4_LUMA",  "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                                        "INTER4X4_LUMA",  "INTER4X4_CHROMAU", "INTER4X4_CHROMAV"};
// Intra and inter alternate here, unlike in the 4x4 names. The position is the row in input_8x8,
// and check_qmatrix_lists relies on it for its 6 + j keys and its even/odd choice of default.
const char *const kMatrixNames8x8[6] = {"INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
                                        "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};

namespace {

// The position of a name is the row that kRows in calc_offset_params_4x4 selects:
// INTER4X4_LUMA_INTERP is 9, the inter luma row of P. The last ten rows of the table have no name,
// so a file cannot set them.
const char *const kOffsetNames4x4[kOffsetRows4x4 - 10] = {
    "INTRA4X4_LUMA_INTRA",   "INTRA4X4_CHROMAU_INTRA", "INTRA4X4_CHROMAV_INTRA", "INTRA4X4_LUMA_INTERP",
    "INTRA4X4_CHROMAU_INTERP", "INTRA4X4_CHROMAV_INTERP", "INTRA4X4_LUMA_INTERB", "INTRA4X4_CHROMAU_INTERB",
    "INTRA4X4_CHROMAV_INTERB", "INTER4X4_LUMA_INTERP", "INTER4X4_CHROMAU_INTERP", "INTER4X4_CHROMAV_INTERP",
    "INTER4X4_LUMA_INTERB",  "INTER4X4_CHROMAU_INTERB", "INTER4X4_CHROMAV_INTERB"};
// Five rows per plane, luma first, so a chroma row is its luma row plus 5 or 10. The order must
// agree with kRows in calc_offset_params_8x8.
const char *const kOffsetNames8x8[kOffsetRows8x8] = {
    "INTRA8X8_LUMA_INTRA",   "INTRA8X8_LUMA_INTERP",    "INTRA8X8_LUMA_INTERB",    "INTER8X8_LUMA_INTERP",
    "INTER8X8_LUMA_INTERB",  "INTRA8X8_CHROMAU_INTRA",  "INTRA8X8_CHROMAU_INTERP", "INTRA8X8_CHROMAU_INTERB",
    "INTER8X8_CHROMAU_INTERP", "INTER8X8_CHROMAU_INTERB", "INTRA8X8_CHROMAV_INTRA", "INTRA8X8_CHROMAV_INTERP",
    "INTRA8X8_CHROMAV_INTERB", "INTER8X8_CHROMAV_INTERP", "INTER8X8_CHROMAV_INTERB"};

// An entry takes 18 or 66 tokens (name, "=", values). One entry for each of the twelve matrix
// names makes 504 tokens, and one for each of the thirty offset names makes 1260.
constexpr int kMaxMatrixTokens = 1000;
constexpr int kMaxOffsetTokens = 2000;

// Most QP indices of a layer: 6 * B + 4 with B the larger output bit depth.
int qp_index_count(int depth_luma, int depth_chroma) { return 6 * std::max(depth_luma, depth_chroma) + 4; }

// Lists 0 to 5 are the 4x4 lists and 6 to 11 the 8x8 lists; the index is not checked.
int scaling_list_present_key(const InputConfig *p_Inp, int list) {
  const int keys[12] = {p_Inp->ScalingListPresentFlag0, p_Inp->ScalingListPresentFlag1,
                        p_Inp->ScalingListPresentFlag2, p_Inp->ScalingListPresentFlag3,
                        p_Inp->ScalingListPresentFlag4, p_Inp->ScalingListPresentFlag5,
                        p_Inp->ScalingListPresentFlag6, p_Inp->ScalingListPresentFlag7,
                        p_Inp->ScalingListPresentFlag8, p_Inp->ScalingListPresentFlag9,
                        p_Inp->ScalingListPresentFlag10, p_Inp->ScalingListPresentFlag11};
  return keys[list];
}

// Cuts buf into tokens in place, each character looked at once. A carriage
// return is skipped inside the matrix file and ends a line in the offset file.
int tokenise(char *buf, int64_t length, char **tokens, int max_tokens, bool cr_ends_line) {
  int count = 0;
  bool in_token = false, in_string = false;
  char *end = buf + length;
  // Tokens are pointers into buf, so buf must outlive them. Past max_tokens a token is dropped,
  // but in_token is still set so that its remaining characters are not taken for new starts.
  auto start = [&](char *p) {
    if (count < max_tokens) tokens[count++] = p;
    in_token = true;
  };
  for (char *p = buf; p < end && *p != '\0'; ++p) {
    switch (*p) {
      case ' ':
      case '\t':
        // Blanks inside quotes are kept as part of the token.
        if (!in_string) {
          *p = '\0';
          in_token = false;
        }
        break;
      case '\r':
        if (!cr_ends_line) break;
        [[fallthrough]];
      case '\n':
        *p = '\0';
        in_token = in_string = false;
        break;
      case '"':
        *p = '\0';
        if (!in_string) {
          in_string = true;
          // Starting here also sets in_token, so the letters that follow do not open a second
          // token.
          start(p + 1);
        } else {
          in_string = in_token = false;
        }
        break;
      // The skip stops one character short of the line end; the loop's own step then lands on the
      // newline, which closes the line as usual.
      case '#':
        *p = '\0';
        while (p + 1 < end && p[1] != '\0' && p[1] != '\n' && !(cr_ends_line && p[1] == '\r')) ++p;
        in_token = in_string = false;
        break;
      case ',':
        // The comma itself stays in the text: "16,18" yields the tokens "16,18" and "18", and
        // reading the first with %d stops at the comma and gives 16.
        in_token = false;
        break;
      default:
        if (!in_token) start(p);
        break;
    }
  }
  return count;
}

// The entries of a matrix or offset file: name, "=", 16 or 64 values.
struct EntryTexts {
  const char *config_file;   // "quantization matrix config file"
  const char *values_file;   // "quantization matrix file"
  const char *key;           // the key naming the file
};

// Walks the tokens entry by entry. find maps a name to its row, or a negative number, and reports
// the block size; store receives the row, the size flag, the position in the list and the value.
// The "=" has to stand apart from its neighbours, since the tokeniser does not cut at it.
template <typename FindFn, typename StoreFn>
void parse_entries(char **tokens, int count, const EntryTexts &texts, FindFn find, StoreFn store) {
  int i = 0;
  // An entry needs at least a name and "=", so a single token left at the end is ignored, and an
  // empty file runs no pass.
  while (i < count - 1) {
    int is_8x8 = 0;
    const int row = find(tokens[i], &is_8x8);
    // Nothing below tests row again before store uses it as an index, so refuse_keysf must not
    // return.
    if (row < 0) {
      refuse_keysf(300, texts.key, " Parsing error in %s: Parameter Name '%s' not recognized.", texts.config_file,
                   tokens[i]);
    }
    if (std::strcmp(tokens[i + 1], "=") != 0) {
      refuse_keysf(300, texts.key, " Parsing error in %s: '=' expected as the second token in each item.",
                   texts.config_file);
    }
    const int n = is_8x8 ? 64 : 16;
    int k = 0;
    // Values past the last token of the file are not read; the entry ends there.
    for (; k < n && i + 2 + k < count; ++k) {
      int value = 0;
      // An entry with too few values in mid-file is refused here, because the next entry's name is
      // then read as a number.
      if (std::sscanf(tokens[i + 2 + k], "%d", &value) != 1) {
        refuse_keysf(300, texts.key,
                     " Parsing error in %s: Expected numerical value for Parameter of %s, found '%s'.", texts.values_file, tokens[i], tokens[i + 2 + k]);
      }
      store(row, is_8x8, k, value);
    }
    std::printf(".");
    // k is the number of values taken, so a full 4x4 entry advances by 18 to the next name.
    i += 2 + k;
  }
}

}  // namespace

// The result is the row within its own block size, not a number from 0 to 11, so it means nothing
// without is_8x8. On an unknown name is_8x8 is left untouched.
int find_qmatrix_name(const char *name, int *is_8x8) {
  for (int i = 0; i < 6; ++i)
    if (std::strcmp(name, kMatrixNames4x4[i]) == 0) {
      *is_8x8 = 0;
      return i;
    }
  for (int i = 0; i < 6; ++i)
    if (std::strcmp(name, kMatrixNames8x8[i]) == 0) {
      *is_8x8 = 1;
      return i;
    }
  return -1;
}

// Searches the named rows, which is why the 4x4 bound leaves out the last ten. As with the matrix
// names, the match is exact and case-sensitive.
int find_qoffset_name(const char *name, int *is_8x8) {
  for (int i = 0; i < kOffsetRows4x4 - 10; ++i)
    if (std::strcmp(name, kOffsetNames4x4[i]) == 0) {
      *is_8x8 = 0;
      return i;
    }
  for (int i = 0; i < kOffsetRows8x8; ++i)
    if (std::strcmp(name, kOffsetNames8x8[i]) == 0) {
      *is_8x8 = 1;
      return i;
    }
  return -1;
}

// Cuts buf up in place, so the caller's text is spent afterwards. If a name occurs twice, the
// later values overwrite the earlier ones.
void parse_qmatrix_file(ScalingListSet *q, char *buf, int64_t length) {
  std::vector<char *> tokens(kMaxMatrixTokens);
  const int count = tokenise(buf, length, tokens.data(), kMaxMatrixTokens, false);
  parse_entries(tokens.data(), count,
                {"quantization matrix config file", "quantization matrix file", "QmatrixFile"}, find_qmatrix_name,
                [q](int row, int is_8x8, int k, int value) {
                  if (is_8x8) {
                    q->input_8x8[row][k] = static_cast<int16_t>(value);
                    // Tells check_qmatrix_lists to test this list's range instead of replacing it
                    // outright.
                    q->read_8x8[row] = 1;
                  } else {
                    q->input_4x4[row][k] = static_cast<int16_t>(value);
                    q->read_4x4[row] = 1;
                  }
                });
}

// Fills the input tables, which allocate_QOffsets must have created. The values take effect when
// init_qoffsets copies them into the working sets.
void parse_qoffset_file(QuantState *p_Quant, char *buf, int64_t length) {
  std::vector<char *> tokens(kMaxOffsetTokens);
  const int count = tokenise(buf, length, tokens.data(), kMaxOffsetTokens, true);
  parse_entries(tokens.data(), count,
                {"quantization offset config file", "quantization offset file", "QOffsetMatrixFile"}, find_qoffset_name,
                [p_Quant](int row, int is_8x8, int k, int value) {
                  int16_t **rows = is_8x8 ? p_Quant->offset_input_8x8 : p_Quant->offset_input_4x4;
                  rows[row][k] = static_cast<int16_t>(value);
                });
}

// Settles the lists whose present key is set and leaves the others as they are. A single value out
// of range, say 300, discards the whole list for its default, as does a list that was not read.
void check_qmatrix_lists(ScalingListSet *q, InputConfig *p_Inp) {
  auto check = [](int16_t *list, int n, int read, const char *name, const int *fallback) {
    if (read) {
      bool bad = false;
      for (int k = 0; k < n; ++k) bad = bad || list[k] < 0 || list[k] > 255;
      // A list in range leaves here; reaching the copy below means that the default is wanted.
      if (!bad) return;
      std::printf("\n%s value exceed range. (Value must be 1 to 255)\n", name);
      std::printf("Setting default values for this matrix.");
    } else {
      std::printf("\n%s matrix definition not found. Setting default values.", name);
    }
    for (int k = 0; k < n; ++k) list[k] = static_cast<int16_t>(fallback[k]);
  };
  for (int i = 0; i < 6; ++i) {
    if (!scaling_list_present_key(p_Inp, i)) continue;
    check(q->input_4x4[i], 16, q->read_4x4[i], kMatrixNames4x4[i],
          i < 3 ? h264::kDefault4x4Intra.v : h264::kDefault4x4Inter.v);
  }
  for (int j = 0; j < 6; ++j) {
    if (!scaling_list_present_key(p_Inp, 6 + j)) continue;
    // Even 8x8 lists (INTRA8X8_*) take the intra default.
    check(q->input_8x8[j], 64, q->read_8x8[j], kMatrixNames8x8[j],
          (j % 2 == 0) ? h264::kDefault8x8Intra.v : h264::kDefault8x8Inter.v);
  }
}

// The count covers QP 0 to 51 plus six more indices for each bit above 8: 8 bits give 52 entries
// and 10 bits give 64. The tables are indexed by plane, intra flag, QP index, row and column.
void allocate_QMatrix(QuantState *p_Quant, InputConfig *p_Inp) {
  const int n = qp_index_count(p_Inp->OutputBitDepthLuma, p_Inp->OutputBitDepthChroma);
  p_Quant->qp_count = n;
  get_mem5Dquant(&p_Quant->coeff_params_4x4, 3, 2, n, 4, 4);
  get_mem5Dquant(&p_Quant->coeff_params_8x8, 3, 2, n, 8, 8);
  p_Quant->qp_per_matrix = static_cast<int32_t *>(std::calloc(n, sizeof(int32_t)));
  if (!p_Quant->qp_per_matrix) alloc_failure_exit("allocate_QMatrix: p_Quant->qp_per_matrix");
  p_Quant->qp_rem_matrix = static_cast<int32_t *>(std::calloc(n, sizeof(int32_t)));
  if (!p_Quant->qp_rem_matrix) alloc_failure_exit("allocate_QMatrix: p_Quant->qp_rem_matrix");
  for (int i = 0; i < n; ++i) {
    // Splits a QP index into a power-of-two part and a table row: 28 gives 4 and 4.
    p_Quant->qp_per_matrix[i] = i / 6;
    p_Quant->qp_rem_matrix[i] = i % 6;
  }
}

void load_QMatrix(VideoState *p_Vid, InputConfig *p_Inp) {
  // Done before the early return because flat scaling fills the same tables.
  allocate_QMatrix(p_Vid->p_Quant, p_Inp);
  if (!p_Inp->ScalingMatrixPresentFlag) return;
  std::printf("Parsing QMatrix file %s ", p_Inp->QmatrixFile);
  char error[ERRORTEXT_SIZE];
  char *content = GetConfigFileContent(p_Inp->QmatrixFile, error);
  if (!content)
    std::printf("\nError: %s\nProceeding with default values for all matrices.", error);
  else
    parse_qmatrix_file(p_Vid->p_QScale, content, static_cast<int64_t>(std::strlen(content)));
  // Also runs when the file could not be opened; lists without a read flag then take their
  // defaults.
  check_qmatrix_lists(p_Vid->p_QScale, p_Inp);
  std::printf("\n");
  // A set flag would make the calc functions take the default list in place of the stored one.
  for (int i = 0; i < 6; ++i) p_Vid->p_QScale->use_default_4x4[i] = p_Vid->p_QScale->use_default_8x8[i] = 0;
  std::free(content);
}

void free_QMatrix(QuantState *p_Quant) {
  if (!p_Quant) return;
  if (p_Quant->coeff_params_4x4) free_mem5Dquant(p_Quant->coeff_params_4x4);
  if (p_Quant->coeff_params_8x8) free_mem5Dquant(p_Quant->coeff_params_8x8);
  std::free(p_Quant->qp_rem_matrix);
  std::free(p_Quant->qp_per_matrix);
  // Cleared so that a second call finds nothing to free.
  p_Quant->coeff_params_4x4 = p_Quant->coeff_params_8x8 = nullptr;
  p_Quant->qp_rem_matrix = p_Quant->qp_per_matrix = nullptr;
}

// With AdaptRoundingFixed one set serves every QP index, otherwise each index has its own. The
// calc_offset_params functions choose the set by the same flag, so it must not change after this
// allocation.
void allocate_QOffsets(QuantState *p_Quant, InputConfig *p_Inp) {
  const int n = qp_index_count(p_Inp->OutputBitDepthLuma, p_Inp->OutputBitDepthChroma);
  p_Quant->offset_row_sets = p_Inp->AdaptRoundingFixed ? 1 : n;
  get_mem3Dshort(&p_Quant->offset_4x4, p_Quant->offset_row_sets, kOffsetRows4x4, 16);
  get_mem3Dshort(&p_Quant->offset_8x8, p_Quant->offset_row_sets, kOffsetRows8x8, 64);
  get_mem2Dshort(&p_Quant->offset_input_4x4, kOffsetRows4x4, 16);
  get_mem2Dshort(&p_Quant->offset_input_8x8, kOffsetRows8x8, 64);
}

// Gives each row set the same starting values, either from the file or built in. It overwrites the
// working sets, so calling it again discards changes made to them.
void init_qoffsets(QuantState *p_Quant, InputConfig *p_Inp) {
  for (int s = 0; s < p_Quant->offset_row_sets; ++s) {
    if (p_Inp->OffsetMatrixPresentFlag) {
      for (int r = 0; r < kOffsetRows4x4; ++r) std::copy_n(p_Quant->offset_input_4x4[r], 16, p_Quant->offset_4x4[s][r]);
      for (int r = 0; r < kOffsetRows8x8; ++r) std::copy_n(p_Quant->offset_input_8x8[r], 64, p_Quant->offset_8x8[s][r]);
      continue;
    }
    // Only intra blocks of I slices start at a third of a step; all others at a sixth.
    for (int r = 0; r < kOffsetRows4x4; ++r) std::fill_n(p_Quant->offset_4x4[s][r], 16, int16_t(r < 3 ? 682 : 342));
    for (int r = 0; r < kOffsetRows8x8; ++r)
      std::fill_n(p_Quant->offset_8x8[s][r], 64, int16_t((r == 0 || r == 5 || r == 10) ? 682 : 342));
  }
}

void load_QOffsets(VideoState *p_Vid) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  QuantState *p_Quant = p_Vid->p_Quant;
  allocate_QOffsets(p_Quant, p_Inp);
  if (p_Inp->OffsetMatrixPresentFlag) {
    std::printf("Parsing Quantization Offset Matrix file %s ", p_Inp->QOffsetMatrixFile);
    char error[ERRORTEXT_SIZE];
    char *content = GetConfigFileContent(p_Inp->QOffsetMatrixFile, error);
    if (!content) {
      std::printf("\nError: %s\nProceeding with default values for all matrices.", error);
      // Clearing the flag sends init_qoffsets to its built-in values; the change stays in the
      // configuration for later readers.
      p_Inp->OffsetMatrixPresentFlag = 0;
    } else {
      parse_qoffset_file(p_Quant, content, static_cast<int64_t>(std::strlen(content)));
    }
    std::printf("\n");
    std::free(content);
  }
  // Has to follow the parsing, since it copies from the input tables.
  init_qoffsets(p_Quant, p_Inp);
}

void free_QOffsets(QuantState *p_Quant, InputConfig *) {
  if (!p_Quant) return;
  if (p_Quant->offset_8x8) free_mem3Dshort(p_Quant->offset_8x8);
  if (p_Quant->offset_4x4) free_mem3Dshort(p_Quant->offset_4x4);
  if (p_Quant->offset_input_8x8) free_mem2Dshort(p_Quant->offset_input_8x8);
  if (p_Quant->offset_input_4x4) free_mem2Dshort(p_Quant->offset_input_4x4);
  p_Quant->offset_8x8 = p_Quant->offset_4x4 = nullptr;
  p_Quant->offset_input_8x8 = p_Quant->offset_input_4x4 = nullptr;
}

namespace {

// QP indices of the layer's current bit depths (chroma counts as 0 for 4:0:0).
int current_qp_indices(const VideoState *p_Vid) {
  // Without chroma its depth must not raise the count.
  const int chroma_depth = p_Vid->yuv_format == YUV400 ? 0 : p_Vid->bitdepth_chroma;
  const int n = 6 * std::max<int>(p_Vid->bitdepth_luma, chroma_depth) + 4;
  // The tables were sized from the output bit depths, so the count is held to what was allocated.
  return std::min(n, p_Vid->p_Quant->qp_count);
}

// Scaling-list presence of the active parameter sets for n lists starting at
// `first` (0 for the 4x4 lists, 6 for the 8x8 lists). Returns false when no
// matrix is present at all (flat tables).
bool list_presence(const VideoState *p_Vid, int first, int n, int present[6]) {
  const SeqParamSet *sps = p_Vid->active_sps;
  const PicParamSet *pps = p_Vid->active_pps;
  const bool seq = sps && sps->seq_scaling_matrix_present_flag;
  const bool pic = pps && pps->pic_scaling_matrix_present_flag;
  // present is not written in this case; the caller must use flat weights and not read it.
  if (!seq && !pic) return false;
  // The first luma lists of each kind (intra and inter) OR the two sets; the
  // chroma lists follow the picture set when it carries a matrix.
  const int ored_a = 0, ored_b = first == 0 ? 3 : 1;
  // Clears six entries even when n is 2, because calc_quant_params_8x8 reads them all; the zeros
  // make chroma fall back to luma.
  for (int i = 0; i < 6; ++i) present[i] = 0;
  for (int i = 0; i < n; ++i) {
    if (seq) present[i] = sps->seq_scaling_list_present_flag[first + i];
    // If the sequence set has list 1 and the picture set carries a matrix with just list 0, list 1
    // ends up absent and falls back to list 0.
    if (pic) {
      if (i == ored_a || i == ored_b)
        present[i] |= pps->pic_scaling_list_present_flag[first + i];
      else
        present[i] = pps->pic_scaling_list_present_flag[first + i];
    }
  }
  return true;
}

// The least magnitude |c| with |c| * scale >= 2^(shift - 1): below it a
// coefficient lies under half a quantisation step (shift = q_bits). The
// trellis quantiser tests its blocks against it without the product.
int32_t half_step_of(int32_t scale, int shift) {
  // Rounds the quotient up; scale must be positive. With scale 13107 and shift 15 the half is
  // 16384 and the result is 2, as one times the scale stays below it.
  const int64_t half = int64_t{1} << (shift - 1);
  return static_cast<int32_t>((half + scale - 1) / scale);
}

}  // namespace

// Picks one weight list for each plane and prediction kind, then fills scales for the QP indices
// of the current bit depth. It must run again when the active parameter sets or their lists
// change. rounding_offset is left alone.
void calc_quant_params_4x4(VideoState *p_Vid) {
  QuantState *p_Quant = p_Vid->p_Quant;
  const ScalingListSet *q = p_Vid->p_QScale;
  int present[6];
  const bool scaled = list_presence(p_Vid, 0, 6, present);
  // Weights per (plane, intra): [0 inter, 1 intra][plane].
  const int16_t *w[2][3] = {};
  int16_t flat[16], d_intra[16], d_inter[16];
  for (int k = 0; k < 16; ++k) {
    flat[k] = 16;
    d_intra[k] = static_cast<int16_t>(h264::kDefault4x4Intra.v[k]);
    d_inter[k] = static_cast<int16_t>(h264::kDefault4x4Inter.v[k]);
  }
  // A weight of 16 cancels the factor 16 in quant_scale, so the flat case gives the plain table
  // value.
  if (!scaled) {
    for (int p = 0; p < 3; ++p) w[0][p] = w[1][p] = flat;
  } else {
    const int *ud = q->use_default_4x4;
    // The first list of a kind has none before it, so its absence means the default. An absent
    // chroma list takes the one chosen just before it, which fixes the order of these lines: if
    // just list 0 is present, the three intra planes share it.
    w[1][0] = (!present[0] || ud[0]) ? d_intra : q->scaling_4x4[0];
    w[1][1] = present[1] ? (ud[1] ? d_intra : q->scaling_4x4[1]) : w[1][0];
    w[1][2] = present[2] ? (ud[2] ? d_intra : q->scaling_4x4[2]) : w[1][1];
    w[0][0] = (!present[3] || ud[3]) ? d_inter : q->scaling_4x4[3];
    w[0][1] = present[4] ? (ud[4] ? d_inter : q->scaling_4x4[4]) : w[0][0];
    w[0][2] = present[5] ? (ud[5] ? d_inter : q->scaling_4x4[5]) : w[0][1];
  }
  const int n = current_qp_indices(p_Vid);
  for (int k = 0; k < n; ++k) {
    const int m = k % 6;
    for (int p = 0; p < 3; ++p)
      for (int intra = 0; intra < 2; ++intra)
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) {
            QuantCoeffParams &cp = p_Quant->coeff_params_4x4[p][intra][k][r][c];
            const int cls = h264::class_4x4(r, c);
            const int weight = w[intra][p][4 * r + c];
            // A weight of 0 (an unchecked list) would divide by zero; treat it as flat.
            const int wq = weight > 0 ? weight : 16;
            // The weight divides here and multiplies in dequant_scale, so the two stay matched: a
            // table value of 13107 with weight 32 gives 6553, half the flat scale, while
            // dequant_scale doubles.
            cp.quant_scale = (h264::kQuantCoef4x4[m][cls] * 16) / wq;
            cp.dequant_scale = weight * h264::kNormAdjust4x4[m][cls];
            cp.half_step = half_step_of(cp.quant_scale, 15 + p_Quant->qp_per_matrix[k]);
          }
  }
}

// Works like the 4x4 version, but the lists alternate intra and inter, and chroma has lists of its
// own just for chroma_format_idc 3.
void calc_quant_params_8x8(VideoState *p_Vid) {
  QuantState *p_Quant = p_Vid->p_Quant;
  const ScalingListSet *q = p_Vid->p_QScale;
  const SeqParamSet *sps = p_Vid->active_sps;
  const int lists = (sps && sps->chroma_format_idc == 3) ? 6 : 2;
  int present[6];
  const bool scaled = list_presence(p_Vid, 6, lists, present);
  int16_t flat[64], d_intra[64], d_inter[64];
  for (int k = 0; k < 64; ++k) {
    flat[k] = 16;
    d_intra[k] = static_cast<int16_t>(h264::kDefault8x8Intra.v[k]);
    d_inter[k] = static_cast<int16_t>(h264::kDefault8x8Inter.v[k]);
  }
  const int16_t *w[2][3] = {};
  if (!scaled) {
    for (int p = 0; p < 3; ++p) w[0][p] = w[1][p] = flat;
  } else {
    const int *ud = q->use_default_8x8;
    // Both luma lists are settled before chroma, since each chroma choice falls back on the
    // previous plane of the same kind.
    w[1][0] = (!present[0] || ud[0]) ? d_intra : q->scaling_8x8[0];
    w[0][0] = (!present[1] || ud[1]) ? d_inter : q->scaling_8x8[1];
    w[1][1] = present[2] ? (ud[2] ? d_intra : q->scaling_8x8[2]) : w[1][0];
    w[0][1] = present[3] ? (ud[3] ? d_inter : q->scaling_8x8[3]) : w[0][0];
    w[1][2] = present[4] ? (ud[4] ? d_intra : q->scaling_8x8[4]) : w[1][1];
    w[0][2] = present[5] ? (ud[5] ? d_inter : q->scaling_8x8[5]) : w[0][1];
  }
  // Outside 4:4:4 the chroma entries of the 8x8 tables are not written.
  const int planes = lists == 6 ? 3 : 1;
  const int n = current_qp_indices(p_Vid);
  for (int k = 0; k < n; ++k) {
    const int m = k % 6;
    for (int p = 0; p < planes; ++p)
      for (int intra = 0; intra < 2; ++intra)
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            QuantCoeffParams &cp = p_Quant->coeff_params_8x8[p][intra][k][r][c];
            const int cls = h264::class_8x8(r, c);
            const int weight = w[intra][p][8 * r + c];
            const int wq = weight > 0 ? weight : 16;
            cp.quant_scale = (h264::kQuantCoef8x8[m][cls] * 16) / wq;
            cp.dequant_scale = weight * h264::kNormAdjust8x8[m][cls];
            // One bit more than the 4x4 shift; calc_offset_params_8x8 adds the same extra bit to
            // its rounding.
            cp.half_step = half_step_of(cp.quant_scale, 16 + p_Quant->qp_per_matrix[k]);
          }
  }
}

namespace {

// The reference-dependent weighting factor of adaptive rounding for slice kind t (0 P, 1 B, 2 I).
int ar_weight_for(const InputConfig *p_Inp, int t, bool reference) {
  // t must already be mapped by offset_slice_kind; a value other than 0 or 2 is taken as B.
  if (reference) return t == 2 ? p_Inp->AdaptRndWFactorIRef : t == 0 ? p_Inp->AdaptRndWFactorPRef : p_Inp->AdaptRndWFactorBRef;
  return t == 2 ? p_Inp->AdaptRndWFactorINRef : t == 0 ? p_Inp->AdaptRndWFactorPNRef : p_Inp->AdaptRndWFactorBNRef;
}

// Slice kind of the picture for the offset tables: SP and SI count as P. An
// SI picture codes the intra 16x16 macroblocks of its SP picture once more
// and must reach the same levels, so it rounds as the SP picture did.
int offset_slice_kind(int type) { return type == 4 || type == 3 ? 0 : type; }

}  // namespace

// Depends on the slice type and on whether the picture is a reference, so it must run again when
// either changes. It also sets ar_weight, which the 8x8 version does not.
void calc_offset_params_4x4(VideoState *p_Vid) {
  QuantState *p_Quant = p_Vid->p_Quant;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int t = offset_slice_kind(p_Vid->type);
  p_Vid->ar_weight = ar_weight_for(p_Inp, t, p_Vid->nal_reference_idc != 0);
  // Rows per [plane][0 inter, 1 intra]; -1: not touched (inter entries of I pictures).
  static constexpr int kRows[3][3][2] = {
      {{9, 3}, {10, 4}, {11, 5}},    // P
      {{12, 6}, {13, 7}, {14, 8}},   // B
      {{-1, 0}, {-1, 1}, {-1, 2}}};  // I
  // The highest QP index in use, held inside the tables: a luma scale of 12 with chroma 0 gives
  // 63, which needs a qp_count of 64.
  const int last = std::min(51 + std::max(p_Vid->bitdepth_luma_qp_scale, p_Vid->bitdepth_chroma_qp_scale),
                            p_Quant->qp_count - 1);
  for (int i = 0; i <= last; ++i) {
    const int s = p_Inp->AdaptRoundingFixed ? 0 : i;
    // Rows hold fractions of 2048. At QP index 0 the value 682 becomes 682 << 4 = 10912, a third
    // of the 32768 that a shift of 15 stands for, and the ratio holds as both shifts grow with the
    // index.
    const int shift = p_Quant->qp_per_matrix[i] + 4;
    for (int p = 0; p < 3; ++p)
      for (int intra = 0; intra < 2; ++intra) {
        const int row = kRows[t][p][intra];
        if (row < 0) continue;
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c)
            p_Quant->coeff_params_4x4[p][intra][i][r][c].rounding_offset = p_Quant->offset_4x4[s][row][4 * r + c]
                                                                            << shift;
      }
  }
}

// Follows the 4x4 version with the 8x8 row order, where P inter for the second plane is 8 and its
// intra row is 6. Rows are again read from the set that matches the QP index, or from set 0 when
// rounding is fixed.
void calc_offset_params_8x8(VideoState *p_Vid) {
  QuantState *p_Quant = p_Vid->p_Quant;
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int t = offset_slice_kind(p_Vid->type);
  static constexpr int kRows[3][3][2] = {
      {{3, 1}, {8, 6}, {13, 11}},     // P
      {{4, 2}, {9, 7}, {14, 12}},     // B
      {{-1, 0}, {-1, 5}, {-1, 10}}};  // I
  const int last = std::min(51 + std::max(p_Vid->bitdepth_luma_qp_scale, p_Vid->bitdepth_chroma_qp_scale),
                            p_Quant->qp_count - 1);
  for (int i = 0; i <= last; ++i) {
    const int s = p_Inp->AdaptRoundingFixed ? 0 : i;
    // The extra bit keeps the fraction: 682 << 5 = 21824 is a third of 65536, the 8x8 step at QP
    // index 0.
    const int shift = p_Quant->qp_per_matrix[i] + 5;
    for (int p = 0; p < 3; ++p)
      for (int intra = 0; intra < 2; ++intra) {
        const int row = kRows[t][p][intra];
        if (row < 0) continue;
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c)
            p_Quant->coeff_params_8x8[p][intra][i][r][c].rounding_offset = p_Quant->offset_8x8[s][row][8 * r + c]
                                                                            << shift;
      }
  }
}

}  // namespace quill::pack
