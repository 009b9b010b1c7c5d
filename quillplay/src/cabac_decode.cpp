// The decoder's binary arithmetic decoder (H.264 9.3.3.2) with 16-bit
// renormalisation steps, and the initialisation of a slice's context sets
// from the (m, n) tables (H.264 9.3.1.1).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bit_reader.h"
#include "error_exit.h"
#include "cabac_decode.h"
#include "memalloc.h"

namespace quill::play {


// ---- Engine -------------------------------------------------------------------

void arith_decoder_start(ArithDecoder *dep, const byte *buffer, int first_byte, int32_t *position, int length) {
  dep->buffer = buffer;
  dep->position = position;
  dep->length = length;
  *position = first_byte;
  // Loads 24 bits, one byte and then a 16-bit word. With bits_left at 15, the top 9 bits are the
  // offset that is compared with the 9-bit range, and the other 15 are read ahead. The fetches
  // take only dep, so buffer, position, length and the start position have to be set before them.
  dep->value = arith_next_byte(dep) << 16;
  dep->value |= arith_next_word(dep);
  dep->bits_left = 15;
  dep->range = 510;
}

// Decodes a bin that has no context model: the top 2 units of the range stand for 1, the rest for
// 0. A result of 1 leaves value and bits_left as they were and does not renormalise.
int decode_terminate_bin(ArithDecoder *dep) {
  dep->range -= 2;
  if (dep->value < (dep->range << dep->bits_left)) {
    if (dep->range < 256) {
      // The range was at least 256 before the subtraction, so it is now at least 254 and one
      // doubling is enough. Value is not shifted; bits_left drops instead, which keeps range <<
      // bits_left the same: 254 << 1 equals 508 << 0.
      dep->range <<= 1;
      if (--dep->bits_left <= 0) {
        // The read-ahead bits are used up, so 16 new ones go in below the offset. From bits_left 0
        // the count becomes 16, one more than after a start.
        dep->value = (dep->value << 16) | arith_next_word(dep);
        dep->bits_left += 16;
      }
    }
    return 0;
  }
  return 1;
}

// ---- Context sets -----------------------------------------------------------

MotionInfoContexts *create_contexts_MotionInfo() {
  // The zero-filled set is only storage; init_cabac_contexts has to give the contexts their start
  // states before bins are decoded with them.
  auto *c = static_cast<MotionInfoContexts *>(std::calloc(1, sizeof(MotionInfoContexts)));
  if (c == nullptr) alloc_failure_exit("create_contexts_MotionInfo: deco_ctx");
  return c;
}

TextureInfoContexts *create_contexts_TextureInfo() {
  auto *c = static_cast<TextureInfoContexts *>(std::calloc(1, sizeof(TextureInfoContexts)));
  if (c == nullptr) alloc_failure_exit("create_contexts_TextureInfo: deco_ctx");
  return c;
}

void free_contexts_MotionInfo(MotionInfoContexts *ctx) { std::free(ctx); }
void free_contexts_TextureInfo(TextureInfoContexts *ctx) { std::free(ctx); }

// Turns (m, n) into a start state at the given QP. With (23, 33) and qp 26, p = (598 >> 4) + 33 =
// 70, giving state 6 with most probable symbol 1. With (-46, 127) and qp 28, the shift rounds
// -80.5 down to -81, so p = 46, giving state 17 with symbol 0. Clamping p to 1..126 keeps the
// state within 0..62.
void init_context_model(int qp, ContextModel *ctx, int m, int n) {
  const int q = qp < 0 ? 0 : qp;
  const int p = ((m * q) >> 4) + n;
  if (p >= 64) *ctx = make_context((p > 126 ? 126 : p) - 64, 1);
  else *ctx = make_context(63 - (p < 1 ? 1 : p), 0);
}

namespace {

// Fills contexts from the standard table column `col` (0 I/SI, 1..3 P/B models).
struct ContextFiller {
  int qp;
  int col;
  void idx(ContextModel *ctx, int ctx_idx) const {
    init_context_model(qp, ctx, cabac_init_mn[ctx_idx][col][0], cabac_init_mn[ctx_idx][col][1]);
  }
  // count consecutive contexts from first ctxIdx
  void run(ContextModel *ctx, int first_idx, int count) const {
    for (int i = 0; i < count; ++i) idx(ctx + i, first_idx + i);
  }
  void mn(ContextModel *ctx, int m, int n) const { init_context_model(qp, ctx, m, n); }
  void fill(ContextModel *ctx, int count, int m, int n) const {
    for (int i = 0; i < count; ++i) init_context_model(qp, ctx + i, m, n);
  }
};

// (m, n) of the 3D skip-type flags by cabac_init_idc.
constexpr int8_t kVsskipP[3][3][2] = {{{23, 33}, {23, 2}, {21, 0}}, {{22, 25}, {34, 0}, {16, 0}}, {{29, 16}, {25, 0}, {14, 0}}};
constexpr int8_t kDirectType[3][3][2] = {
    {{-46, 127}, {-20, 104}, {1, 67}}, {{-45, 127}, {-15, 101}, {-4, 76}}, {{-32, 127}, {-22, 117}, {-2, 74}}};
constexpr int8_t kVsskipB[3][3][2] = {{{18, 64}, {9, 43}, {29, 0}}, {{26, 34}, {19, 22}, {40, 0}}, {{20, 40}, {20, 10}, {29, 0}}};
constexpr int8_t kAlcFlag[3][2] = {{14, 4}, {14, 27}, {10, 52}};

// Lays down neutral values first and then overwrites the entries that have a ctxIdx, so the order
// matters. The pair (0, 64) gives p = 64 at every QP, which is state 0 with symbol 1.
void init_motion_contexts(MotionInfoContexts *mc, const ContextFiller &f, bool intra_slice, int model) {
  ContextModel *all = &mc->mb_type_ctx[0][0];
  // Everything that stands for no ctxIdx holds (0, 64).
  f.fill(all, 3 * 11, 0, 64);
  f.fill(&mc->sub_mb_type_ctx[0][0], 2 * 9, 0, 64);
  f.fill(&mc->mvd_ctx[0][0], 2 * 10, 0, 64);
  f.fill(&mc->ref_idx_ctx[0][0], 2 * 6, 0, 64);
  f.fill(mc->field_flag_ctx, 4, 0, 64);
  if (intra_slice) {
    f.run(&mc->mb_type_ctx[0][0], 3, 3);
    f.run(&mc->mb_type_ctx[0][4], 6, 5);
    f.run(&mc->mb_type_ctx[1][0], 0, 3);
  } else {
    f.run(&mc->mb_type_ctx[1][0], 11, 3);
    f.run(&mc->mb_type_ctx[1][4], 14, 7);
    f.run(&mc->mb_type_ctx[2][0], 27, 3);
    f.run(&mc->mb_type_ctx[2][4], 30, 3);
    f.run(&mc->mb_type_ctx[2][7], 24, 3);
  }
  f.idx(&mc->sub_mb_type_ctx[0][1], 21);
  f.idx(&mc->sub_mb_type_ctx[0][3], 22);
  f.idx(&mc->sub_mb_type_ctx[0][4], 23);
  f.run(&mc->sub_mb_type_ctx[1][0], 36, 4);
  // The table order is interleaved between the two rows: 40 to 42 and 47 to 49 go to row 0, 43 to
  // 46 and 50 to 53 to row 1. The gaps, such as entries 1, 4 and 6 of row 0, stay neutral.
  f.idx(&mc->mvd_ctx[0][0], 40);
  f.run(&mc->mvd_ctx[0][2], 41, 2);
  f.idx(&mc->mvd_ctx[0][5], 47);
  f.run(&mc->mvd_ctx[0][7], 48, 2);
  f.run(&mc->mvd_ctx[1][0], 43, 4);
  f.run(&mc->mvd_ctx[1][5], 50, 4);
  f.run(&mc->ref_idx_ctx[0][0], 54, 6);
  f.run(mc->qp_delta_ctx, 60, 4);
  f.run(mc->field_flag_ctx, 70, 3);
  f.fill(&mc->disp_flag_ctx[0][0], 9, 0, 64);
  if (intra_slice) return;  // the remaining 3D flags never occur in I and SI slices
  f.fill(&mc->mb_3dv_flag_ctx[0][0], 3 * 11, 0, 64);
  for (int i = 0; i < 3; ++i) {
    f.mn(&mc->mb_3dv_flag_ctx[1][i], kVsskipP[model][i][0], kVsskipP[model][i][1]);
    f.mn(&mc->mb_3dv_flag_ctx[2][4 + i], kDirectType[model][i][0], kDirectType[model][i][1]);
    f.mn(&mc->mb_3dv_flag_ctx[2][7 + i], kVsskipB[model][i][0], kVsskipB[model][i][1]);
    // Unlike the three tables above, kAlcFlag is indexed by context alone, so these start values
    // are the same for every model.
    f.mn(&mc->alc_flag_ctx[i], kAlcFlag[i][0], kAlcFlag[i][1]);
    f.mn(&mc->alc_skip_flag_ctx[i], kAlcFlag[i][0], kAlcFlag[i][1]);
  }
  f.fill(&mc->inside_view_mvp_ctx[0][0], 6, 0, 64);
}

void init_texture_contexts(TextureInfoContexts *tc, const ContextFiller &f, bool intra_slice) {
  // Clears the whole structure through its first array. This holds only while transform_size_ctx
  // is the first member and the structure contains nothing but ContextModel entries; another kind
  // of member would be overwritten.
  f.fill(&tc->transform_size_ctx[0], static_cast<int>(sizeof(TextureInfoContexts) / sizeof(ContextModel)), 0, 64);
  f.run(tc->transform_size_ctx, 399, 3);
  f.run(tc->intra_pred_ctx, 68, 2);
  f.run(tc->chroma_pred_ctx, 64, 4);
  for (int r = 0; r < 3; ++r) f.run(tc->cbp_ctx[r], 73 + 4 * r, 4);
  f.run(tc->coded_block_ctx[0], 85, 4);
  f.run(tc->coded_block_ctx[1], 89, 4);
  // Rows 2 and 4 start from the same four table entries but adapt separately afterwards. Row 3 has
  // no entries of its own and stays neutral.
  f.run(tc->coded_block_ctx[2], 93, 4);
  f.run(tc->coded_block_ctx[4], 93, 4);
  f.run(tc->coded_block_ctx[5], 97, 4);
  f.run(tc->coded_block_ctx[6], 101, 4);
  // Significance and last rows: frame-coded first ctxIdx, field-coded first ctxIdx.
  struct MapRow { int row, first_entry, count, sig_frame, sig_field, last_frame, last_field; };
  // Rows 1 and 7 start at entry 1 and have 14 contexts, so entry 0 stays neutral: row 1 puts
  // ctxIdx 120 to 133 into entries 1 to 14.
  constexpr MapRow kMapRows[] = {
      {0, 0, 15, 105, 277, 166, 338}, {1, 1, 14, 120, 292, 181, 353}, {5, 0, 15, 134, 306, 195, 367},
      {6, 0, 3, 149, 321, 210, 382},  {7, 1, 14, 152, 324, 213, 385},
  };
  for (const MapRow &m : kMapRows) {
    f.run(&tc->significant_ctx[0][m.row][m.first_entry], m.sig_frame, m.count);
    f.run(&tc->significant_ctx[1][m.row][m.first_entry], m.sig_field, m.count);
    f.run(&tc->last_significant_ctx[0][m.row][m.first_entry], m.last_frame, m.count);
    f.run(&tc->last_significant_ctx[1][m.row][m.first_entry], m.last_field, m.count);
  }
  // Row 2 is kept out of kMapRows because its two maps differ in length, 15 significance contexts
  // against 9 for the last coefficient, and a MapRow holds a single count.
  f.run(tc->significant_ctx[0][2], 402, 15);
  f.run(tc->significant_ctx[1][2], 436, 15);
  f.run(tc->last_significant_ctx[0][2], 417, 9);
  f.run(tc->last_significant_ctx[1][2], 451, 9);
  // Each pair is a row and its first ctxIdx. Row 0 takes 227 to 231 here and continues with 232 to
  // 236 in kRestRows.
  constexpr int kFirstRows[6][2] = {{0, 227}, {1, 237}, {4, 247}, {5, 257}, {6, 266}, {2, 426}};
  for (const auto &r : kFirstRows) f.run(tc->abs_level_first_ctx[r[0]], r[1], 5);
  constexpr int kRestRows[5][2] = {{0, 232}, {1, 242}, {4, 252}, {6, 271}, {2, 431}};
  for (const auto &r : kRestRows) f.run(tc->abs_level_rest_ctx[r[0]], r[1], 5);
  // Row 5 has only four contexts here, 262 to 265; a fifth would take 266, which is the first one
  // of row 6.
  f.run(tc->abs_level_rest_ctx[5], 262, 4);
  // 4:4:4 Cb (types 10-15) and Cr (16-21) repeat the luma rows 0-5.
  for (int base : {10, 16}) {
    // Copies finished start states, so it has to come after all the runs that fill rows 0 to 5.
    std::memcpy(tc->coded_block_ctx[base], tc->coded_block_ctx[0], 6 * sizeof(tc->coded_block_ctx[0]));
    for (int fld = 0; fld < 2; ++fld) {
      std::memcpy(tc->significant_ctx[fld][base], tc->significant_ctx[fld][0], 6 * sizeof(tc->significant_ctx[0][0]));
      std::memcpy(tc->last_significant_ctx[fld][base], tc->last_significant_ctx[fld][0],
                  6 * sizeof(tc->last_significant_ctx[0][0]));
    }
    std::memcpy(tc->abs_level_first_ctx[base], tc->abs_level_first_ctx[0], 6 * sizeof(tc->abs_level_first_ctx[0]));
    std::memcpy(tc->abs_level_rest_ctx[base], tc->abs_level_rest_ctx[0], 6 * sizeof(tc->abs_level_rest_ctx[0]));
  }
  f.fill(tc->mb_table_ctx, 3, 0, 64);
  // The pair (0, 0) gives p = 0, clamped to 1: state 62 with symbol 0, a strong bias towards 0 at
  // every QP.
  if (intra_slice) f.mn(&tc->mb_table_ctx[2], 0, 0);
}

}  // namespace

void init_cabac_contexts(MotionInfoContexts *mot, TextureInfoContexts *tex, int qp, bool intra_slice, int model) {
  if (model < 0 || model > 2) model = 0;  // the slice header refuses other values
  const ContextFiller f{qp, intra_slice ? 0 : model + 1};
  init_motion_contexts(mot, f, intra_slice, model);
  init_texture_contexts(tex, f, intra_slice);
}

// Restarts the engine of each partition at its current read position, for instance to resume on a
// byte boundary; the context models keep their adapted states. Each engine must have been started
// before, since its position pointer and length are reused.
void restart_arith_decoders(DataPartition *parts, int n) {
  for (int i = 0; i < n; ++i) {
    DataPartition *dp = &parts[i];
    Bitstream *bs = dp->bitstream;
    // The old position is read as an argument before the call stores the new pointer and writes
    // the value through it, so the restart byte is kept even if the two pointers differ.
    arith_decoder_start(dp->de_cabac, bs->streamBuffer, *dp->de_cabac->position, &bs->cabac_read_pos,
                        dp->de_cabac->length);
  }
}

}  // namespace quill::play
