// CABAC writers of the macroblock-layer syntax elements: binarisation
// (H.264 9.3.2), context index increments from the left (A) and upper (B)
// neighbours (H.264 9.3.3.1), and the bins handed to the arithmetic encoder of
// the element's data partition.
#include <cstdio>
#include <cstdlib>

#include "bitstream.h"
#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "slice.h"

namespace quill::pack {

namespace {

// Bin strings of B-slice mb_type 0..22 (H.264 Table 9-37) and the prefix of
// the intra types.
constexpr const char *kBMbTypeBins[23] = {
    "0",       "100",     "101",     "110000",  "110001",  "110010",  "110011",  "110100",
    "110101",  "110110",  "110111",  "111110",  "1110000", "1110001", "1110010", "1110011",
    "1110100", "1110101", "1110110", "1110111", "1111000", "1111001", "111111"};
// Coded before encode_intra_suffix for B values from 23 up; it differs from the 23 strings above,
// so the intra types stay distinguishable.
constexpr const char *kBIntraPrefix = "111101";

// Bin strings of sub_mb_type (H.264 Table 9-38).
constexpr const char *kPSubMbTypeBins[4] = {"1", "00", "011", "010"};
// Indexed directly by the element's value, so a B sub-type must lie in 0..12. The longest string
// has 6 bins, which sets the size of the context list in write_sub_mb_type_b_cabac.
constexpr const char *kBSubMbTypeBins[13] = {"0",     "100",    "101",    "11000", "11001",
                                             "11010", "11011",  "111000", "111001", "111010",
                                             "111011", "11110", "11111"};

// Last coded scan position of a block kind, and its first scan position.
constexpr int kMaxPos[NUM_BLOCK_KINDS] = {15, 14, 63, 31, 31, 15, 3,  14, 7,  15, 15,
                                          14, 63, 31, 31, 15, 15, 14, 63, 31, 31, 15};
// AC blocks start at scan position 1 because their DC coefficient is coded in a block of its own.
// Their coefficient index 0 therefore means scan position 1, and their last index is 14.
constexpr bool is_ac_kind(int kind) {
  return kind == LUMA_16AC || kind == CHROMA_AC || kind == CB_16AC || kind == CR_16AC;
}
constexpr bool is_8x8_kind(int kind) { return kind == LUMA_8x8 || kind == CB_8x8 || kind == CR_8x8; }
constexpr bool is_chroma_dc_kind(int kind) {
  return kind == CHROMA_DC || kind == CHROMA_DC_2x4 || kind == CHROMA_DC_4x4;
}

// ctxIdxInc of the 8x8 significance map (H.264 Table 9-43), by scan position.
constexpr uint8_t kSig8x8Inc[2][63] = {
    {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
     3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
     14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12},
    {0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
     11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
     10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14}};
// One row serves frame and field blocks. It has 63 entries because position 63 has no flags of its
// own: when the walk gets that far, its coefficient is known to be the last.
constexpr uint8_t kLast8x8Inc[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                     2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                     4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// The significance and last-significant context entries of every scan
// position of every block kind (by position from the kind's first), tabled
// once so that the map walk of a block reads one entry a position instead of
// choosing the rule by kind at each.
struct MapIncrements {
  // Entries at or beyond a kind's kMaxPos stay 0; significance_map stops before them.
  uint8_t sig[2][NUM_BLOCK_KINDS][64];  // [frame, field][kind][position]
  uint8_t last[NUM_BLOCK_KINDS][64];
};
// i is the scan position within the full block, not the index from the kind's first. The 4:2:2
// chroma DC rule is min(i / 2, 2), so position 3 gives 1 and position 5 gives 2; 4:4:4 chroma DC
// divides by 4 instead.
constexpr int map_entry(int kind, int field, int i, bool last) {
  if (is_8x8_kind(kind)) return last ? kLast8x8Inc[i] : kSig8x8Inc[field][i];
  if (kind == CHROMA_DC_2x4) return (i >> 1) < 2 ? (i >> 1) : 2;
  if (kind == CHROMA_DC_4x4) return (i >> 2) < 2 ? (i >> 2) : 2;
  return i;
}
constexpr MapIncrements make_map_increments() {
  MapIncrements t{};
  for (int kind = 0; kind < NUM_BLOCK_KINDS; ++kind) {
    const int first = is_ac_kind(kind) ? 1 : 0;
    // The tables are indexed from the kind's first position but filled from the scan position: for
    // an AC kind, entry 0 holds the value for position 1. Readers must subtract residual_first_pos
    // to match.
    for (int p = 0; p < kMaxPos[kind]; ++p) {
      for (int f = 0; f < 2; ++f) t.sig[f][kind][p] = static_cast<uint8_t>(map_entry(kind, f, p + first, false));
      t.last[kind][p] = static_cast<uint8_t>(map_entry(kind, 0, p + first, true));
    }
  }
  return t;
}
constexpr MapIncrements kMapIncrements = make_map_increments();

inline ArithEncoder *encoder_of(DataPartition *part) { return part->arith_encoder; }
inline MotionInfoContexts *motion_of(DataPartition *part) { return part->p_Slice->motion_contexts; }
inline TextureInfoContexts *texture_of(DataPartition *part) {
  return part->p_Slice->texture_contexts;
}

// Finishes an element: its length, the partition's written flag and the trace.
void finish_element(SyntaxElement *se, DataPartition *part, int bits_before) {
  // The difference includes bits the encoder still holds back, so an element has a length even
  // when no byte has reached the output. It can be 0 when its bins cause no renormalisation.
  se->len = arienco_bits_written(encoder_of(part)) - bits_before;
  part->bitstream->write_flag = 1;
#if TRACE
  if (part->bitstream->trace_enabled) trace_cabac_element(se, part->bitstream->trace);
#endif
}

// The macroblock array of a macroblock (the layer's array, or a colour
// plane's array with separately coded planes).
inline Macroblock *mb_array_of(Macroblock *mb) { return mb - mb->mb_addr; }

// The 4x4 block covering a luma or chroma position: the installed neighbour
// location, with the coordinates in 4x4-block units when available.
void locate_4x4(Macroblock *mb, int x, int y, const int32_t mb_size[2], PixelPos *pix) {
  const int size[2] = {mb_size[0], mb_size[1]};
  mb->p_Vid->locate_neighbour(mb, x, y, size, pix);
  // The coordinates are converted only for an available neighbour. Sample 13 becomes block 3, and
  // pos_x and pos_y become indices into the picture's 4x4 motion field.
  if (pix->available) {
    pix->x >>= 2;
    pix->y >>= 2;
    pix->pos_x >>= 2;
    pix->pos_y >>= 2;
  }
}

void encode_bin_string(ArithEncoder *eep, const char *bins, ContextModel *const *ctx) {
  // ctx needs an entry for each bin of the string, since nothing here checks its length. An empty
  // string codes nothing.
  for (int i = 0; bins[i]; ++i) arienco_encode_decision(eep, bins[i] == '1', ctx[i]);
}

// The bins of an intra mb_type after its first bin (I slices) or after the
// intra prefix (P, B): the terminating bin, then for I_16x16 the AC flag,
// the chroma bins and the two prediction-mode bits. i_type is the I-slice
// mb_type (0 I_NxN, 1..24 I_16x16, 25 I_PCM).
void encode_intra_type_rest(ArithEncoder *eep, int i_type, ContextModel *ac, ContextModel *chroma1,
                            ContextModel *chroma2, ContextModel *pred1, ContextModel *pred2) {
  // The I_PCM type ends with this bin set to 1; the other types that come here code a 0 and go on.
  arienco_encode_terminate(eep, i_type == 25);
  if (i_type == 25) return;
  // For I_16x16, i_type - 1 is 12 * AC + 4 * chroma + prediction mode. Type 18 gives AC 1, chroma
  // 1 and mode 1, so the bins after the terminating one are 1, 1 0, 0 1.
  const int c = (i_type - 1) % 12;
  arienco_encode_decision(eep, (i_type - 1) / 12, ac);
  arienco_encode_decision(eep, c / 4 != 0, chroma1);
  if (c / 4 != 0) arienco_encode_decision(eep, c / 4 != 1, chroma2);
  arienco_encode_decision(eep, (c >> 1) & 1, pred1);
  arienco_encode_decision(eep, c & 1, pred2);
}

// Suffix of an intra mb_type in P and B slices; its first bin in `first`.
void encode_intra_suffix(ArithEncoder *eep, int i_type, ContextModel *first,
                         MotionInfoContexts *mc) {
  arienco_encode_decision(eep, i_type != 0, first);
  if (i_type == 0) return;
  // The remaining bins use row 1 for B slices as well as P slices; only the first bin has a
  // context chosen by the caller. Passing a context twice, as for row[9] and row[10], makes two
  // bins share one adaptive state.
  ContextModel *row = mc->mb_type_contexts[1];
  encode_intra_type_rest(eep, i_type, &row[8], &row[9], &row[9], &row[10], &row[10]);
}

// The term is evaluated before the call, so this null test does not protect it. Callers must test
// the pointer inside the argument too, as they do below.
inline int cond(const Macroblock *n, bool term) { return n != nullptr && term; }

}  // namespace

// A non-zero structure is a field picture, where each macroblock counts as field coded; in a frame
// the macroblock's own flag decides. The 0 or 1 result also selects the frame or field context set
// in map_and_levels.
int is_field_coded(const Macroblock *mb) { return mb->p_Slice->structure != 0 || mb->mb_field; }

namespace {

}  // namespace

// ---------------------------------------------------------------------------
// Neighbours
// ---------------------------------------------------------------------------

void cabac_neighbour_availability(Macroblock *currMB) {
  VideoState *p_Vid = currMB->p_Vid;
  Macroblock *mbs = mb_array_of(currMB);
  PixelPos left, up;
  const int size[2] = {p_Vid->mb_size[0][0], p_Vid->mb_size[0][1]};
  p_Vid->locate_neighbour(currMB, -1, 0, size, &left);
  p_Vid->locate_neighbour(currMB, 0, -1, size, &up);
  // The writers below read the neighbours through these pointers, so this must run for a
  // macroblock before its elements are coded. Null marks a missing neighbour and gives most
  // context terms the value 0.
  currMB->left_mb = left.available ? &mbs[left.mb_addr] : nullptr;
  currMB->upper_mb = up.available ? &mbs[up.mb_addr] : nullptr;
}

int both_neighbours_flagged(Macroblock *currMB) {
  // The current flags are cleared even when a neighbour is missing, so they hold 0 until a flag
  // writer sets them. The result depends on left_mb and upper_mb being installed already.
  currMB->vsskip_flag = 0;
  currMB->skip_flag = 0;
  return currMB->left_mb && currMB->upper_mb && currMB->left_mb->vsskip_flag &&
         currMB->upper_mb->vsskip_flag;
}

// ---------------------------------------------------------------------------
// Bin-string helpers
// ---------------------------------------------------------------------------

void encode_unary(ArithEncoder *eep, unsigned value, ContextModel *first, ContextModel *rest) {
  // A value of 3 becomes 1 1 1 0: the first bin uses `first`, the others including the closing 0
  // use `rest`. Value 0 is the single bin 0.
  arienco_encode_decision(eep, value != 0, first);
  if (value == 0) return;
  while (--value) arienco_encode_decision(eep, 1, rest);
  arienco_encode_decision(eep, 0, rest);
}

void encode_truncated_unary(ArithEncoder *eep, unsigned value, ContextModel *first,
                            ContextModel *rest, unsigned max_value) {
  // The closing 0 is left out at max_value, where the decoder can infer it: with a maximum of 3,
  // value 2 is 1 1 0 and value 3 is 1 1 1. The value must not exceed max_value, as it is not
  // clipped.
  arienco_encode_decision(eep, value != 0, first);
  if (value == 0 || max_value == 1) return;
  for (unsigned i = 1; i < value; ++i) arienco_encode_decision(eep, 1, rest);
  if (value < max_value) arienco_encode_decision(eep, 0, rest);
}

namespace {

// Where the bins of a bin string go: the partition's encoder, or, for the
// trial codings of the mode decisions, a count of the bits they take (the
// encoder's bits follow from its range and the contexts alone; a bypass bin
// is one bit). The contexts move on alike.
struct EncoderBins {
  // Borrowed from the partition; the wrapper neither owns nor resets the encoder.
  ArithEncoder *eep;
  void decision(int bin, ContextModel *ctx) { arienco_encode_decision(eep, bin, ctx); }
  void bypass(int bin) { arienco_encode_bypass(eep, bin); }
};
struct CountedBins {
  // A copy of the encoder's range. If later bins are to be costed from the right state, the caller
  // must store it back after the count.
  uint32_t range;
  // The sum of the renormalisation shifts, which is how many bits the bins push out of low. No low
  // register is kept because its value has no effect on the count.
  int bits = 0;
  void decision(int bin, ContextModel *ctx) { bits += arienco_decision_step(&range, bin, ctx); }
  // A bypass bin leaves the range alone, so its value does not matter for the cost.
  void bypass(int) { ++bits; }
};

// Each leading 1 takes 2^k off the value and raises k; after the 0, k bits hold the remainder,
// highest first. Value 5 with k = 0 gives 1 (left 4), 1 (left 2), 0, then 2 in two bits: 11010.
template <class Bins>
void exp_golomb_bypass(Bins &out, unsigned value, int k) {
  while (value >= (1u << k)) {
    out.bypass(1);
    value -= 1u << k;
    ++k;
  }
  out.bypass(0);
  while (k--) out.bypass((value >> k) & 1);
}

// The value is the level magnitude minus 2, because the caller has already coded whether it
// exceeds 1. Up to 13 ones share one context, and thirteen without a closing 0 lead into the
// Exp-Golomb suffix. Magnitude 17 gives value 15: 13 ones, then 101 for the remaining 2.
template <class Bins>
void level_prefix(Bins &out, unsigned value, ContextModel *ctx) {
  const unsigned ones = value < 13 ? value : 13;
  for (unsigned i = 0; i < ones; ++i) out.decision(1, ctx);
  if (value < 13)
    out.decision(0, ctx);
  else
    exp_golomb_bypass(out, value - 13, 0);
}

}  // namespace

void encode_exp_golomb_bypass(ArithEncoder *eep, unsigned value, int k) {
  EncoderBins out{eep};
  exp_golomb_bypass(out, value, k);
}

// The caller must have coded that the magnitude is not zero, so the bins start with the question
// whether it exceeds 1. Magnitude 3 gives 1 1 0. Magnitude 12 gives eight ones, then 3 in
// third-order Exp-Golomb: 0 011.
void encode_mvd_prefix(ArithEncoder *eep, unsigned abs_value, ContextModel *ctx) {
  for (unsigned i = 1; i < 9; ++i) {
    const int bin = abs_value > i;
    // The first three bins have contexts of their own and the remaining five share ctx[3].
    arienco_encode_decision(eep, bin, &ctx[i < 4 ? i - 1 : 3]);
    if (!bin) return;
  }
  encode_exp_golomb_bypass(eep, abs_value - 9, 3);
}

void encode_level_prefix(ArithEncoder *eep, unsigned value, ContextModel *ctx) {
  EncoderBins out{eep};
  level_prefix(out, value, ctx);
}

// ---------------------------------------------------------------------------
// Macroblock type and flags
// ---------------------------------------------------------------------------

void write_mb_type_i_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  // The bit position must be taken before the first bin, since finish_element derives the length
  // from it.
  const int before = arienco_bits_written(eep);
  ContextModel *row = motion_of(part)->mb_type_contexts[0];
  // A neighbour raises the context index unless it is 4x4 or 8x8 intra, the types coded as value
  // 0. Two 16x16 intra neighbours give index 2, a missing one adds nothing.
  auto not_nxn = [](const Macroblock *n) { return n->mb_mode != MB_I4x4 && n->mb_mode != MB_I8x8; };
  const int a = cond(currMB->left_mb, currMB->left_mb && not_nxn(currMB->left_mb));
  const int b = cond(currMB->upper_mb, currMB->upper_mb && not_nxn(currMB->upper_mb));
  const int value = se->value1;
  arienco_encode_decision(eep, value != 0, &row[a + b]);
  // Value 0 is complete after its first bin; the other types continue with the terminating bin
  // and, unless I_PCM, the 16x16 details.
  if (value != 0) encode_intra_type_rest(eep, value, &row[4], &row[5], &row[6], &row[7], &row[8]);
  se->context = a + b;
  finish_element(se, part, before);
}

void write_mb_type_p_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  (void)currMB;
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  MotionInfoContexts *mc = motion_of(part);
  ContextModel *row = mc->mb_type_contexts[1];
  const int value = se->value1;
  // A negative type has no bin string, so the process ends here before any bin is coded.
  if (value < 0) {
    printf("Unsupported MB-MODE in write_mb_type_p_cabac!\n");
    exit(1);
  }
  // Values from 6 up are intra types shifted by 6: 6 is I_NxN, 7 the first I_16x16 type and 31
  // I_PCM. Value 0 matches neither branch and codes no bins.
  if (value >= 6) {
    arienco_encode_decision(eep, 1, &row[4]);
    encode_intra_suffix(eep, value - 6, &row[7], mc);
  } else if (value > 0) {
    // P_L0_16x16 000, P_L0_L0_16x8 011, P_L0_L0_8x16 010, P_8x8 (and P_8x8ref0) 001.
    static constexpr const char *kPrefix[6] = {"", "000", "011", "010", "001", "001"};
    const char *bins = kPrefix[value];
    // The context of the third bin depends on the second one: row[7] after a 1, row[6] after a 0.
    // row[7] also carries the first bin of the intra suffix.
    ContextModel *ctx[3] = {&row[4], &row[5], bins[1] == '1' ? &row[7] : &row[6]};
    encode_bin_string(eep, bins, ctx);
  }
  se->context = 0;
  finish_element(se, part, before);
}

void write_mb_type_b_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  MotionInfoContexts *mc = motion_of(part);
  ContextModel *row = mc->mb_type_contexts[2];
  // Skipped and direct neighbours do not raise the index, so a surrounding of such blocks selects
  // the context in which the one-bin value 0 is likely to become cheap.
  auto coded = [](const Macroblock *n) { return n->mb_mode != MB_SKIP_DIRECT && n->mb_mode != MB_VSSKIP; };
  const int a = cond(currMB->left_mb, currMB->left_mb && coded(currMB->left_mb));
  const int b = cond(currMB->upper_mb, currMB->upper_mb && coded(currMB->upper_mb));
  const int value = se->value1;
  // Values from 23 up are intra types; 23 is I_NxN, and 48 would be I_PCM after the shift by 23.
  const char *bins = value < 23 ? kBMbTypeBins[value] : kBIntraPrefix;
  ContextModel *ctx[7];
  ctx[0] = &row[a + b];
  ctx[1] = &row[4];
  // For the one-bin string of value 0, bins[1] is the terminating null character, so this read
  // stays in bounds and the context picked is not used.
  ctx[2] = (bins[1] == '1') ? &row[5] : &row[6];
  for (int i = 3; i < 7; ++i) ctx[i] = &row[6];
  if (value == 0) {
    arienco_encode_decision(eep, 0, ctx[0]);
  } else {
    encode_bin_string(eep, bins, ctx);
    if (value >= 23) encode_intra_suffix(eep, value - 23, &row[6], mc);
  }
  se->context = a + b;
  finish_element(se, part, before);
}

void write_mb_skip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  // A neighbour counts when it exists and was not skipped, so the index rises with the number of
  // coded neighbours.
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->skip_flag == 0);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->skip_flag == 0);
  // The bin is 1 for a skipped macroblock: the mode alone is not enough, value1 must be 0 too. It
  // has to be computed before value1 is overwritten below.
  const int bin = currMB->mb_mode == MB_SKIP_DIRECT && se->value1 == 0;
  // Stored for the macroblocks to the right and below, whose contexts read it through left_mb and
  // upper_mb.
  currMB->skip_flag = bin;
  arienco_encode_decision(eep, bin, &motion_of(part)->mb_type_contexts[1][a + b]);
  // The caller gets value1 back inverted, 0 for skipped and 1 for coded, whatever non-zero value
  // it passed in.
  se->value1 = 1 - bin;
  se->context = a + b;
  finish_element(se, part, before);
}

void write_mb_skip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->skip_flag == 0);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->skip_flag == 0);
  // Unlike in P slices, value2 must be 0 as well, so a direct macroblock with either value set is
  // coded as not skipped.
  const int bin = currMB->mb_mode == MB_SKIP_DIRECT && se->value1 == 0 && se->value2 == 0;
  currMB->skip_flag = bin;
  // Entries 7 to 9 of the B row hold the skip contexts; the lower entries belong to mb_type, which
  // starts its own index at 0.
  arienco_encode_decision(eep, bin, &motion_of(part)->mb_type_contexts[2][7 + a + b]);
  se->value1 = 1 - bin;
  se->context = a + b + 7;
  finish_element(se, part, before);
}

namespace {
void write_vsskip_flag(Macroblock *currMB, SyntaxElement *se, DataPartition *part,
                       ContextModel *row, int first_entry) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  // Existing neighbours whose flag is 0 raise the index, the same sense as for the skip flag.
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->vsskip_flag == 0);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->vsskip_flag == 0);
  arienco_encode_decision(eep, se->value1 != 0, &row[first_entry + a + b]);
  // The flag is kept for later neighbours and is 1 for value1 == 1 alone, while the bin above is 1
  // for every non-zero value1. Callers should pass 0 or 1 so that the two agree.
  currMB->vsskip_flag = se->value1 == 1;
  se->context = first_entry + a + b;
  finish_element(se, part, before);
}
}  // namespace

void write_mb_vsskip_flag_p_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  write_vsskip_flag(currMB, se, part, motion_of(part)->mb_type_contexts[4], 0);
}

void write_mb_vsskip_flag_b_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  // Entries 7 to 9 of row 5 are used here; entries 4 to 6 of the same row serve
  // write_mb_direct_type_flag_cabac, so the two elements do not share contexts.
  write_vsskip_flag(currMB, se, part, motion_of(part)->mb_type_contexts[5], 7);
}

void write_mb_direct_type_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  // Here the index counts neighbours in MB_VSSKIP mode, tested by mode and not by vsskip_flag.
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->mb_mode == MB_VSSKIP);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->mb_mode == MB_VSSKIP);
  arienco_encode_decision(eep, se->value1 != 0, &motion_of(part)->mb_type_contexts[5][4 + a + b]);
  se->context = a + b + 4;
  finish_element(se, part, before);
}

void write_inside_view_mvp_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  const int slice_type = part->p_Slice->slice_type;
  // The rows exist for P and B slices only.
  if (slice_type != currMB->p_Slice->slice_type || slice_type > 1) {
    printf("ERROR ivmp ctx\n");
    exit(-1);
  }
  // A missing neighbour adds 1 here, the opposite of the writers that use cond. At the first
  // macroblock of a slice, with neither neighbour, the index is therefore 2.
  const int a = !currMB->left_mb || currMB->left_mb->inside_view_mvp != 1;
  const int b = !currMB->upper_mb || currMB->upper_mb->inside_view_mvp != 1;
  const int bin = se->value1 == 1;
  arienco_encode_decision(eep, bin, &motion_of(part)->inside_view_mvp_contexts[slice_type][a + b]);
  // Saved after coding so that the next macroblocks can form their index from it.
  currMB->inside_view_mvp = bin;
  se->context = a + b;
  finish_element(se, part, before);
}

void write_mb_disp_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  // Rows: P (and SP) 0, B 1, I (and SI) 2.
  static constexpr int kRow[5] = {0, 1, 2, 0, 2};
  // The slice type indexes a table of five entries, so it must lie in 0..4.
  const int row = kRow[part->p_Slice->slice_type];
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->mb_disp_value == 0);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->mb_disp_value == 0);
  // The bin is the inverse of value1, and the inverse is also what mb_disp_value stores. A value1
  // of 5 codes 0, stores 0 and comes back to the caller as 1.
  const int bin = se->value1 == 0;
  arienco_encode_decision(eep, bin, &motion_of(part)->disp_flag_contexts[row][a + b]);
  currMB->mb_disp_value = bin;
  se->value1 = 1 - bin;
  se->context = a + b;
  finish_element(se, part, before);
}

namespace {
// Shared by both ALC flags. Each takes its index from the neighbours' alc_flag, and they differ in
// the context set alone. The current macroblock's alc_flag is not set here, so the caller has to
// keep it up to date for later neighbours.
void write_alc_bin(Macroblock *currMB, SyntaxElement *se, DataPartition *part, ContextModel *ctx) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->alc_flag == 1);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->alc_flag == 1);
  arienco_encode_decision(eep, se->value1 != 0, &ctx[a + b]);
  se->context = a + b;
  finish_element(se, part, before);
}
}  // namespace

void write_alc_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  write_alc_bin(currMB, se, part, motion_of(part)->alc_contexts);
}

void write_alc_skip_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  write_alc_bin(currMB, se, part, motion_of(part)->alc_skip_contexts);
}

void write_mb_field_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  Macroblock *mbs = mb_array_of(currMB);
  // The neighbours come from mb_addr_a and mb_addr_b with their availability flags, not from
  // left_mb and upper_mb, so those addresses must be valid for the current macroblock before the
  // call.
  const int a = currMB->mb_avail_a && mbs[currMB->mb_addr_a].mb_field;
  const int b = currMB->mb_avail_b && mbs[currMB->mb_addr_b].mb_field;
  arienco_encode_decision(eep, se->value1 != 0, &texture_of(part)->field_contexts[a + b]);
  se->context = a + b;
  finish_element(se, part, before);
}

void write_transform_size_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  const int a = cond(currMB->left_mb, currMB->left_mb && currMB->left_mb->luma_transform_size_8x8_flag);
  const int b = cond(currMB->upper_mb, currMB->upper_mb && currMB->upper_mb->luma_transform_size_8x8_flag);
  // The bin is taken from the macroblock and not from value1, so luma_transform_size_8x8_flag must
  // be final before this call.
  arienco_encode_decision(eep, currMB->luma_transform_size_8x8_flag,
                          &texture_of(part)->transform_size_contexts[a + b]);
  se->context = a + b;
  finish_element(se, part, before);
}

namespace {

// The bins of an intra prediction mode: the most probable mode's flag, else
// the flag and the three bins of the remaining mode.
template <class Bins>
void intra_pred_mode_bins(Bins &out, int value, ContextModel *ctx) {
  // A value of -1 stands for the most probable mode and takes one bin. Other values send the flag
  // 0 and three bits, lowest first: 6 gives 0, then 0 1 1, with the three bits sharing ctx[1].
  if (value == -1) {
    out.decision(1, &ctx[0]);
    return;
  }
  out.decision(0, &ctx[0]);
  for (int i = 0; i < 3; ++i) out.decision((value >> i) & 1, &ctx[1]);
}

}  // namespace

void write_intra_pred_mode_cabac(SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  EncoderBins out{eep};
  intra_pred_mode_bins(out, se->value1, texture_of(part)->intra_pred_contexts);
  finish_element(se, part, before);
}

int intra_pred_mode_trial_bits_cabac(int value, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  // Counts from the encoder's current range, so a sequence of trials costs what real coding in
  // that order would.
  CountedBins out{eep->range};
  intra_pred_mode_bins(out, value, texture_of(part)->intra_pred_contexts);
  // The range and the contexts stay changed after the call, while low and the output are
  // untouched. A caller that rejects the mode must restore both itself.
  eep->range = out.range;
  return out.bits;
}

void write_chroma_pred_mode_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  auto term = [](const Macroblock *n) {
    // I_PCM neighbours are excluded explicitly, so whatever prediction mode they hold has no
    // effect on the context.
    return n && n->chroma_pred_mode != 0 && n->mb_mode != MB_IPCM;
  };
  const int a = term(currMB->left_mb), b = term(currMB->upper_mb);
  ContextModel *ctx = texture_of(part)->chroma_pred_contexts;
  // Values 0 to 3 are allowed. Only the first bin depends on the neighbours; the later ones share
  // ctx[3], and mode 3 needs no closing 0.
  encode_truncated_unary(eep, (unsigned)se->value1, &ctx[a + b], &ctx[3], 3);
  se->context = a + b;
  finish_element(se, part, before);
}

// ---------------------------------------------------------------------------
// Sub-macroblock types, reference indices, motion vector differences
// ---------------------------------------------------------------------------

void write_sub_mb_type_p_cabac(SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  ContextModel *row = motion_of(part)->sub_mb_type_contexts[0];
  // The three bins have fixed contexts and no neighbour is looked at; value1 must lie in 0..3
  // because it indexes the string table.
  ContextModel *ctx[3] = {&row[1], &row[3], &row[4]};
  encode_bin_string(eep, kPSubMbTypeBins[se->value1], ctx);
  finish_element(se, part, before);
}

void write_sub_mb_type_b_cabac(SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  ContextModel *row = motion_of(part)->sub_mb_type_contexts[1];
  const char *bins = kBSubMbTypeBins[se->value1];
  // The third bin is split by the second, row[2] after a 1 and row[3] after a 0. The bins from the
  // fourth on use row[3] as well.
  ContextModel *ctx[6] = {&row[0], &row[1], bins[1] == '1' ? &row[2] : &row[3],
                          &row[3], &row[3], &row[3]};
  encode_bin_string(eep, bins, ctx);
  finish_element(se, part, before);
}

namespace {
void write_ref_idx(SyntaxElement *se, DataPartition *part, bool b_slice) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  VideoState *p_Vid = part->p_Vid;
  // No macroblock is passed in, so it is taken from the current address; current_mb_addr,
  // block_offset_x and block_offset_y must describe the block whose index is being written.
  Macroblock *currMB = &p_Vid->mb_data[p_Vid->current_mb_addr];
  Macroblock *mbs = mb_array_of(currMB);
  const int list = se->value2;
  const int x = currMB->block_offset_x, y = currMB->block_offset_y;
  PixelPos nb[2];
  locate_4x4(currMB, x - 1, y, p_Vid->mb_size[0], &nb[0]);
  locate_4x4(currMB, x, y - 1, p_Vid->mb_size[0], &nb[1]);
  int term[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (!nb[i].available) continue;
    const Macroblock *n = &mbs[nb[i].mb_addr];
    if (b_slice) {
      // References of skipped and direct macroblocks are derived and not transmitted, so they
      // count as 0 in the context unless use_direct_refs is set.
      if ((n->mb_mode == MB_SKIP_DIRECT || n->mb_mode == MB_VSSKIP) && !p_Vid->use_direct_refs)
        continue;
      // Picks the neighbour's 8x8 block from 4x4 coordinates: x 2 and y 3 give block 3. A block
      // with mode 0 adds nothing, even when use_direct_refs is set.
      if (n->b8_info[2 * (nb[i].y >> 1) + (nb[i].x >> 1)].mode == 0) continue;
    }
    // Field macroblocks number the references of each field separately, about twice as many as
    // frames. For a frame macroblock next to a field one, index 1 still means the first frame, so
    // the index must exceed 1 to count.
    const int t = (currMB->p_Slice->mb_aff_frame_flag && !currMB->mb_field && n->mb_field) ? 1 : 0;
    term[i] = p_Vid->enc_motion_field[nb[i].pos_y][nb[i].pos_x].ref_idx[list] > t;
  }
  // The left term weighs 1 and the upper term 2, giving four separate contexts. The writers that
  // simply add their terms do not distinguish which neighbour it was.
  const int inc = term[0] + 2 * term[1];
  ContextModel *row = motion_of(part)->ref_idx_contexts[0];
  const unsigned value = (unsigned)se->value1;
  arienco_encode_decision(eep, value > 0, &row[inc]);
  // The second bin uses row[4] and the later ones row[5]. Index 2 is coded as 1 with row[inc], 1
  // with row[4] and 0 with row[5].
  if (value > 0) encode_unary(eep, value - 1, &row[4], &row[5]);
  se->context = inc;
  finish_element(se, part, before);
}
}  // namespace

void write_ref_idx_p_cabac(SyntaxElement *se, DataPartition *part) { write_ref_idx(se, part, false); }
void write_ref_idx_b_cabac(SyntaxElement *se, DataPartition *part) { write_ref_idx(se, part, true); }

void write_mvd_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  VideoState *p_Vid = currMB->p_Vid;
  Macroblock *mbs = mb_array_of(currMB);
  // value2 packs both selectors: bit 0 is the list and the bits above it the component, so 3 means
  // list 1, vertical.
  const int list = se->value2 & 1, comp = se->value2 >> 1;
  const int x = currMB->block_offset_x, y = currMB->block_offset_y;
  PixelPos nb[2];
  locate_4x4(currMB, x - 1, y, p_Vid->mb_size[0], &nb[0]);
  locate_4x4(currMB, x, y - 1, p_Vid->mb_size[0], &nb[1]);
  int sum = 0;
  for (int i = 0; i < 2; ++i) {
    if (!nb[i].available) continue;
    const Macroblock *n = &mbs[nb[i].mb_addr];
    int v = abs(n->mvd[list][nb[i].y][nb[i].x][comp]);
    // Vertical differences count in field lines in a field macroblock and in frame lines
    // otherwise. The neighbour's value is brought to the current unit before summing; horizontal
    // ones need no scaling.
    if (comp == 1 && currMB->p_Slice->mb_aff_frame_flag) {
      if (!currMB->mb_field && n->mb_field)
        v *= 2;
      else if (currMB->mb_field && !n->mb_field)
        v /= 2;
    }
    sum += v;
  }
  static constexpr int kFirstEntry[3] = {0, 2, 3};
  // The sum of the two neighbouring magnitudes picks one of three contexts: 0 to 2, 3 to 32, or
  // more than 32.
  const int inc = sum < 3 ? 0 : sum <= 32 ? 1 : 2;
  MotionInfoContexts *mc = motion_of(part);
  // Each component has its own group of five entries. A vertical difference with a neighbour sum
  // of 10 uses entry 5 + 2 = 7.
  const int entry = 5 * comp + kFirstEntry[inc];
  const int value = se->value1;
  const unsigned abs_value = (unsigned)(value < 0 ? -value : value);
  arienco_encode_decision(eep, abs_value != 0, &mc->mvd_contexts[0][entry]);
  if (abs_value != 0) {
    encode_mvd_prefix(eep, abs_value, &mc->mvd_contexts[1][5 * comp]);
    // The sign follows the magnitude, and a zero difference has none. It is a bypass bin because
    // both signs are taken as equally likely.
    arienco_encode_bypass(eep, value < 0);
  }
  se->context = entry;
  finish_element(se, part, before);
}

// ---------------------------------------------------------------------------
// Coded block pattern, QP delta, depth DC-replacement values
// ---------------------------------------------------------------------------

void write_cbp_bit_cabac(Macroblock *currMB, int b8, int bit, int cbp, ArithEncoder *eep,
                         TextureInfoContexts *tc) {
  // The 8x8 block of a neighbour macroblock holding the luma sample next to
  // this block: in MBAFF frames it can lie in either macroblock of the pair
  // and in another row of 8x8 blocks.
  auto outside = [currMB](int x, int y) {
    PixelPos pix{};
    const int size[2] = {16, 16};
    currMB->p_Vid->locate_neighbour(currMB, x, y, size, &pix);
    // A missing neighbour counts like a coded block and adds 0, as does I_PCM. The term is 1 for
    // an existing block whose pattern bit is 0.
    if (!pix.available) return 0;
    const Macroblock *n = &mb_array_of(currMB)[pix.mb_addr];
    const int b8n = 2 * (pix.y >> 3) + (pix.x >> 3);
    return n->mb_mode != MB_IPCM && ((n->cbp >> b8n) & 1) == 0 ? 1 : 0;
  };
  // Blocks 1 and 3 have their left neighbour inside the macroblock and read it from the pattern
  // being coded, since currMB->cbp need not hold it yet. For block 2 the left neighbour is outside
  // at (-1, 8) and the upper one is block 0.
  const int a = (b8 & 1) ? ((cbp >> (b8 - 1)) & 1) == 0 : outside(-1, 8 * (b8 >> 1));
  const int b = (b8 & 2) ? ((cbp >> (b8 - 2)) & 1) == 0 : outside(8 * (b8 & 1), -1);
  arienco_encode_decision(eep, bit, &tc->cbp_contexts[0][a + 2 * b]);
}

// Really codes the bin, so the encoder and the context move on; the result is its cost in bits.
// For a mere trial the caller must save the state before and restore it after.
int write_cbp_bit_cabac_bits(Macroblock *currMB, int b8, int bit, int cbp) {
  DataPartition *part = partition_of(currMB->p_Slice, SE_CBP);
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  write_cbp_bit_cabac(currMB, b8, bit, cbp, eep, texture_of(part));
  return arienco_bits_written(eep) - before;
}

void write_cbp_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  TextureInfoContexts *tc = texture_of(part);
  const int cbp = se->value1;
  // Each bit gets the whole pattern, because its context can depend on the bits of blocks coded
  // before it. The order 0 to 3 keeps those known to the decoder.
  for (int b8 = 0; b8 < 4; ++b8) write_cbp_bit_cabac(currMB, b8, (cbp >> b8) & 1, cbp, eep, tc);
  const int chroma_format = currMB->p_Vid->yuv_format;
  // Only 4:2:0 and 4:2:2 have a chroma part in the pattern; for the other formats the luma bits
  // are the whole element.
  if (chroma_format == 1 || chroma_format == 2) {
    auto any = [](const Macroblock *n) { return n && (n->mb_mode == MB_IPCM || n->cbp > 15); };
    auto both = [](const Macroblock *n) {
      return n && (n->mb_mode == MB_IPCM || (n->cbp > 15 && (n->cbp >> 4) == 2));
    };
    const Macroblock *l = currMB->left_mb, *u = currMB->upper_mb;
    // The chroma part is value >> 4: 0 for none, 1 for DC only, 2 for DC and AC. Pattern 47 has
    // luma 15 and chroma 2, so it sends four ones for luma and 1 1 for chroma.
    arienco_encode_decision(eep, cbp > 15, &tc->cbp_contexts[1][any(l) + 2 * any(u)]);
    if (cbp > 15)
      arienco_encode_decision(eep, (cbp >> 4) == 2, &tc->cbp_contexts[2][both(l) + 2 * both(u)]);
  }
  finish_element(se, part, before);
}

void write_mb_qp_delta_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  ContextModel *ctx = texture_of(part)->delta_qp_contexts;
  const int v = se->value1;
  // Signed values map to 0, 1, 2, 3, 4 for 0, 1, -1, 2, -2, so small changes of either sign stay
  // short. A delta of 2 becomes 3 and is coded as 1 1 1 0.
  unsigned u = v > 0 ? 2u * v - 1 : 2u * (unsigned)(-v);
  // The index depends on last_dqp of the current macroblock, which is read but not updated here;
  // the caller has to set it before the call.
  const int inc = currMB->last_dqp != 0;
  arienco_encode_decision(eep, u != 0, &ctx[inc]);
  if (u != 0) {
    --u;
    arienco_encode_decision(eep, u != 0, &ctx[2]);
    // The first bin uses ctx[inc], the second ctx[2], and the rest, including the closing 0,
    // ctx[3].
    if (u != 0) encode_unary(eep, u - 1, &ctx[3], &ctx[3]);
  }
  se->context = inc;
  finish_element(se, part, before);
}

void write_mb_table_first_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  (void)currMB;
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  // A flag with one fixed context; entry 0 is kept apart from entries 1 and 2, which
  // write_mb_table_value_cabac uses.
  arienco_encode_decision(eep, se->value1 != 0, &texture_of(part)->depth_table_contexts[0]);
  finish_element(se, part, before);
}

void write_mb_table_value_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  (void)currMB;
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  ContextModel *ctx = texture_of(part)->depth_table_contexts;
  const int v = se->value1;
  // The same mapping of signed values as for the QP delta: -1 becomes 2 and is coded as 1 1 0. The
  // unary code has no upper limit, so large values get long.
  const unsigned u = v > 0 ? 2u * v - 1 : 2u * (unsigned)(-v);
  encode_unary(eep, u, &ctx[1], &ctx[2]);
  finish_element(se, part, before);
}

// ---------------------------------------------------------------------------
// Residual blocks
// ---------------------------------------------------------------------------

namespace {

// coded_block_flag bits of the neighbour block N for the block at (x, y) of
// the current macroblock (luma or chroma samples per mb_size); `default_term`
// stands for a missing neighbour.
int cbf_neighbour_term(Macroblock *currMB, const PixelPos &pix, int base, bool per_4x4,
                       int word, bool use_8x8_word, int default_term) {
  if (!pix.available) return default_term;
  const Macroblock *n = &mb_array_of(currMB)[pix.mb_addr];
  // I_PCM blocks carry no coefficient flags but count as coded, so cbp_bits is not looked at for
  // them.
  if (n->mb_mode == MB_IPCM) return 1;
  // pix must be in 4x4-block units here. Block (2, 1) with base 1 is bit 1 + 4 + 2 = 7; for DC
  // blocks the base is the whole bit number.
  const int bit = base + (per_4x4 ? 4 * pix.y + pix.x : 0);
  const int64_t bits = use_8x8_word ? n->cbp_bits_8x8[word] : n->cbp_bits[word];
  return (int)((bits >> bit) & 1);
}

// ctxIdxInc of a coded_block_flag from the neighbours left of and above the
// current block.
int cbf_increment(Macroblock *currMB, int base, bool per_4x4, const int32_t mb_size[2], int word,
                  bool use_8x8_word) {
  const bool whole_mb = !per_4x4;
  const int x = whole_mb ? 0 : currMB->block_offset_x, y = whole_mb ? 0 : currMB->block_offset_y;
  // For a missing neighbour the flag is assumed to be 1 in an intra macroblock, where coefficients
  // are likely, and 0 in an inter one.
  const int default_term = mb_mode_is_intra(currMB->mb_mode) ? 1 : 0;
  auto term = [&](int xn, int yn) {
    // A neighbour inside the macroblock is a block of the macroblock itself
    // (H.264 6.4.12, frame and field macroblocks alike): no search.
    if (per_4x4 && xn >= 0 && yn >= 0) {
      // pos_x and pos_y are left at 0 because cbf_neighbour_term does not read them. The lookup
      // relies on the flags of earlier blocks being in the macroblock's bit word already, so
      // blocks must be coded in order.
      const PixelPos inside{1, currMB->mb_addr, static_cast<int16_t>(xn >> 2), static_cast<int16_t>(yn >> 2), 0, 0};
      return cbf_neighbour_term(currMB, inside, base, true, word, use_8x8_word, default_term);
    }
    PixelPos pix;
    locate_4x4(currMB, xn, yn, mb_size, &pix);
    return cbf_neighbour_term(currMB, pix, base, per_4x4, word, use_8x8_word, default_term);
  };
  return term(x - 1, y) + 2 * term(x, y - 1);
}

void code_cbf_bin(Macroblock *currMB, DataPartition *part, int kind, int flag, int base,
                  bool per_4x4, const int32_t mb_size[2], int word, bool use_8x8_word) {
  const int inc = cbf_increment(currMB, base, per_4x4, mb_size, word, use_8x8_word);
  arienco_encode_decision(encoder_of(part), flag,
                          &texture_of(part)->coded_block_flag_contexts[block_kind_cbf_row[kind]][inc]);
}

// Sample position (8, 4) gives block 4 + 2 = 6, in raster order over the macroblock and not in
// coding order.
inline int block_bit(int x, int y) { return 4 * (y >> 2) + (x >> 2); }

// The significance map of `count` coefficients; returns the index of the last
// significant one (its flags are inferred when the walk reaches the last position).
template <class Bins>
int significance_map(Bins &out, TextureInfoContexts *tc, int field, int kind, const int *coeff, int count) {
  // count must be the exact number of non-zero values in coeff and greater than 0: it is what
  // tells the last one. With one coefficient at index 0 the bins are 1 1 and the result is 0.
  const int row = block_kind_map_row[kind];
  ContextModel *sig = tc->significance_contexts[field][row];
  ContextModel *last = tc->last_contexts[field][row];
  const uint8_t *sig_inc = kMapIncrements.sig[field][kind];
  const uint8_t *last_inc = kMapIncrements.last[kind];
  const int end = kMaxPos[kind];
  int coded = 0;
  for (int p = 0; p < end; ++p) {
    const int significant = coeff[p] != 0;
    out.decision(significant, &sig[sig_inc[p]]);
    if (significant) {
      const int is_last = ++coded == count;
      out.decision(is_last, &last[last_inc[p]]);
      if (is_last) return p;
    }
  }
  // No last flag was set before the end, so the coefficient here must be the last one and needs no
  // bins.
  return end;
}

// The levels from the last significant one (index `last`) backwards.
template <class Bins>
void levels(Bins &out, TextureInfoContexts *tc, int kind, const int *coeff, int count, int last) {
  const int row = block_kind_cbf_row[kind];
  // Chroma DC blocks have one context fewer for large levels, so their index is capped at 3
  // instead of 4.
  const int max_c2 = is_chroma_dc_kind(kind) ? 3 : 4;
  // c1 is 1 plus the number of ones seen so far and drops to 0 for good after the first larger
  // level; c2 counts the larger ones. Magnitudes 1, 1, 3, 1, in coding order, use first-bin
  // contexts 1, 2, 3, 0.
  int c1 = 1, c2 = 0;
  for (int j = last; j >= 0 && count > 0; --j) {
    const int level = coeff[j];
    if (level == 0) continue;
    --count;
    const unsigned a = (unsigned)(level < 0 ? -level : level);
    out.decision(a > 1, &tc->level_first_contexts[row][c1 < 4 ? c1 : 4]);
    if (a == 1) {
      if (c1) ++c1;
    } else {
      // The magnitude is at least 2 here, so the subtraction cannot wrap around.
      level_prefix(out, a - 2, &tc->level_later_contexts[row][c2 < max_c2 ? c2 : max_c2]);
      ++c2;
      c1 = 0;
    }
    out.bypass(level < 0);
  }
}

// The map and levels of a block with `count` > 0 coefficients; returns the index of the last.
template <class Bins>
int map_and_levels(Bins &out, Macroblock *currMB, DataPartition *part, int kind, const int *coeff, int count) {
  TextureInfoContexts *tc = texture_of(part);
  // The map must come before the levels, both for the order of the bitstream and because it
  // supplies the index from which the levels run back.
  const int last = significance_map(out, tc, is_field_coded(currMB), kind, coeff, count);
  levels(out, tc, kind, coeff, count, last);
  return last;
}

// The coded_block_flag of a block of `count` coefficients, through the slice's writer.
void write_block_flag(Macroblock *currMB, const SyntaxElement &se, DataPartition *part, int kind, int count) {
  // Works on a copy, so the caller's element keeps its own value and context while the flag writer
  // receives the flag and the block kind in those fields.
  SyntaxElement cbf = se;
  cbf.value1 = count > 0;
  cbf.context = kind;
  currMB->p_Slice->writers.write_coded_block_flag(currMB, &cbf, part);
}

}  // namespace

// Counted from the kind's first position: 14 for an AC kind, whose last scan position is 15.
int residual_max_pos(int kind) { return kMaxPos[kind]; }
int residual_first_pos(int kind) { return is_ac_kind(kind) ? 1 : 0; }

void residual_map_entries(int kind, int field, int i, int *sig_entry, int *last_entry) {
  // i is a scan position, so it must not be below the first position of the kind. For an AC kind,
  // position 1 reads table index 0.
  const int p = i - residual_first_pos(kind);
  *sig_entry = kMapIncrements.sig[field][kind][p];
  *last_entry = kMapIncrements.last[kind][p];
}

// Gives the context index that the flag writers would use, without coding a bin, or -1 where no
// flag is coded. Its bit numbers must match the two writers below, or estimate and coding would
// use different contexts.
int coded_block_flag_increment(Macroblock *currMB, int kind) {
  if (currMB->p_Vid->yuv_format == 3) {
    const bool separate = currMB->p_Inp->SeparateColourPlane != 0;
    if (separate && is_8x8_kind(kind)) return -1;
    // The comparisons rely on the order of the block kinds: luma first, then Cb from CB_16DC on,
    // then Cr from CR_16DC on. With separate planes, each plane uses word 0 of its own
    // macroblocks.
    const int colour = separate ? 0 : kind >= CR_16DC ? 2 : kind >= CB_16DC ? 1 : 0;
    const bool dc = kind == LUMA_16DC || kind == CB_16DC || kind == CR_16DC;
    return cbf_increment(currMB, dc ? 0 : 1, !dc, currMB->p_Vid->mb_size[0], colour, is_8x8_kind(kind));
  }
  if (is_8x8_kind(kind)) return -1;
  const int cr = currMB->p_Vid->current_chroma_component;
  if (kind == LUMA_16DC) return cbf_increment(currMB, 0, false, currMB->p_Vid->mb_size[0], 0, false);
  // Outside 4:4:4 one word holds the flags: bit 0 luma DC, 1 to 16 luma blocks, 17 and 18 chroma
  // DC, 19 to 34 Cb AC, 35 to 50 Cr AC. This needs more than 32 bits, hence the 64-bit shifts.
  if (is_chroma_dc_kind(kind)) return cbf_increment(currMB, cr ? 18 : 17, false, currMB->p_Vid->mb_size[1], 0, false);
  if (kind == CHROMA_AC) return cbf_increment(currMB, cr ? 35 : 19, true, currMB->p_Vid->mb_size[1], 0, false);
  return cbf_increment(currMB, 1, true, currMB->p_Vid->mb_size[0], 0, false);
}

void write_coded_block_flag_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  const int kind = se->context, flag = se->value1 != 0;
  const int x = currMB->block_offset_x, y = currMB->block_offset_y;
  const int cr = currMB->p_Vid->current_chroma_component;
  int base, bit;
  bool per_4x4 = true, chroma = false;
  if (kind == LUMA_16DC) {
    base = bit = 0;
    per_4x4 = false;
  } else if (is_chroma_dc_kind(kind)) {
    base = bit = cr ? 18 : 17;
    per_4x4 = false;
    chroma = true;
  } else if (kind == CHROMA_AC) {
    base = cr ? 35 : 19;
    bit = base + block_bit(x, y);
    chroma = true;
  } else {
    base = 1;
    bit = base + block_bit(x, y);
  }
  // 0x33 sets bits 0, 1, 4 and 5, the four 4x4 blocks of an 8x8 block in raster order. For x = 8,
  // y = 0 the bit is 3, so bits 3, 4, 7 and 8 are set. A zero flag clears nothing, so the word
  // must start at 0 for each macroblock.
  if (flag) currMB->cbp_bits[0] |= is_8x8_kind(kind) ? (int64_t)0x33 << bit : (int64_t)1 << bit;
  // An 8x8 block has no flag of its own here, but its bits had to be recorded first, because
  // neighbouring 4x4 blocks read them.
  if (is_8x8_kind(kind)) return;
  const int32_t *mb_size = currMB->p_Vid->mb_size[chroma ? 1 : 0];
  code_cbf_bin(currMB, part, kind, flag, base, per_4x4, mb_size, 0, false);
}

void write_coded_block_flag_444_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  const int kind = se->context, flag = se->value1 != 0;
  const int x = currMB->block_offset_x, y = currMB->block_offset_y;
  const bool separate = currMB->p_Inp->SeparateColourPlane != 0;
  const int colour = separate ? 0 : kind >= CR_16DC ? 2 : kind >= CB_16DC ? 1 : 0;
  const bool dc = kind == LUMA_16DC || kind == CB_16DC || kind == CR_16DC;
  const int base = dc ? 0 : 1;
  const int bit = dc ? 0 : base + block_bit(x, y);
  if (flag) {
    if (is_8x8_kind(kind)) {
      currMB->cbp_bits[colour] |= (int64_t)0x33 << bit;
      // An 8x8 block is entered in both words: 4x4 blocks form their context from cbp_bits, 8x8
      // blocks from cbp_bits_8x8. A neighbour coded with 4x4 blocks therefore appears as 0 to an
      // 8x8 block, unless it is I_PCM.
      currMB->cbp_bits_8x8[colour] |= (int64_t)0x33 << bit;
    } else {
      currMB->cbp_bits[colour] |= (int64_t)1 << bit;
    }
  }
  // With separately coded planes an 8x8 block has no flag, which matches the -1 of
  // coded_block_flag_increment.
  if (separate && is_8x8_kind(kind)) return;
  code_cbf_bin(currMB, part, kind, flag, base, !dc, currMB->p_Vid->mb_size[0], colour,
               is_8x8_kind(kind));
}

void write_residual_block_cabac(Macroblock *currMB, SyntaxElement *se, DataPartition *part) {
  Slice *currSlice = currMB->p_Slice;
  int *coeff = currSlice->cabac_coeff;
  // Called once per coefficient with the level in value1 and the zeros before it in value2, then
  // once with level 0 to code the block. Level 5 after 0 zeros and -1 after 2 fill coeff[0] and
  // coeff[3], leaving count 2 and position 4.
  if (se->value1 != 0) {
    currSlice->cabac_coeff_pos += se->value2;
    coeff[currSlice->cabac_coeff_pos++] = se->value1;
    ++currSlice->cabac_coeff_count;
    // Nothing is coded yet; the bits of the whole block are reported by the closing element.
    se->len = 0;
    return;
  }
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  const int kind = se->context, count = currSlice->cabac_coeff_count;
  // The flag is handled even for an empty block, where it is the only thing that may be coded.
  write_block_flag(currMB, *se, part, kind, count);
  int counted = 0;
  if (count > 0) {
    int last;
    if (currSlice->counted_residual) {
      // A trial write: the map and levels move the range and the contexts as
      // coding would, so that the bins after them cost what they would.
      CountedBins out{eep->range};
      last = map_and_levels(out, currMB, part, kind, coeff, count);
      eep->range = out.range;
      counted = out.bits;
    } else {
      EncoderBins out{eep};
      last = map_and_levels(out, currMB, part, kind, coeff, count);
    }
    // Clearing up to the last coefficient is enough, since the values after it are 0 already. The
    // next block relies on an all-zero buffer because it stores its non-zero levels only.
    for (int j = 0; j <= last; ++j) coeff[j] = 0;
  }
  currSlice->cabac_coeff_count = 0;
  currSlice->cabac_coeff_pos = 0;
  finish_element(se, part, before);
  // Counted bins never reach the encoder, so finish_element sees the flag's bits alone. The rest
  // must be added after it, because it overwrites len.
  se->len += counted;
}

int residual_block_trial_bits_cabac(Macroblock *currMB, const SyntaxElement &se, DataPartition *part,
                                    const int *coeff, int count) {
  ArithEncoder *eep = encoder_of(part);
  const int before = arienco_bits_written(eep);
  // The flag goes through the real encoder and updates cbp_bits of the macroblock, unlike the map
  // and levels, which are counted.
  write_block_flag(currMB, se, part, se.context, count);
  const int flag_bits = arienco_bits_written(eep) - before;
  if (count == 0) return flag_bits;
  // The counted range is not stored back, in contrast to the trial branch of
  // write_residual_block_cabac, though the contexts do move on. The caller must restore the
  // encoder, the contexts and the flag bits before coding the block for real. coeff is left as it
  // is.
  CountedBins out{eep->range};
  map_and_levels(out, currMB, part, se.context, coeff, count);
  return flag_bits + out.bits;
}

}  // namespace quill::pack
