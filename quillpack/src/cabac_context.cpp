// CABAC context sets of a slice: the mapping of their array entries to H.264
// ctxIdx, initialisation from (m, n) and the slice QP (H.264 9.3.1.1), and the
// per-slice choice of the initialisation model (fixed, or the model that
// would have coded the same slice of an earlier picture most cheaply).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "cabac.h"
#include "global.h"
#include "memalloc.h"
#include "slice.h"

namespace quill::pack {

// Gives every CABAC context of a slice its start state and picks the initialisation model. Tables
// built at compile time map each entry of the two context structs to a ctxIdx and then to an (m,
// n) pair per model; init_contexts turns the pairs into states for the slice QP. For a slice,
// select_context_model comes first, then init_cabac_contexts, then the coding, and
// store_best_context_model last, as it prices the adapted contexts. The choice is kept in
// per-structure, per-slice-type tables of VideoState, which alloc_context_model_tables must have
// created.
const uint8_t block_kind_cbf_row[NUM_BLOCK_KINDS] = {0,  1,  2,  3,  3,  4,  5,  6,  5,  5,  10,
                                                     11, 12, 13, 13, 14, 16, 17, 18, 19, 19, 20};
// Significance maps share fewer rows than coded_block_flag does: here kinds 6, 8 and 9 use row 6,
// while kinds 3 and 4 keep rows of their own. The rows must agree with kMapRowCat, just as the
// table above must agree with kCbfRowCat.
const uint8_t block_kind_map_row[NUM_BLOCK_KINDS] = {0,  1,  2,  3,  4,  5,  6,  7,  6,  6,  10,
                                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};

namespace {

struct MnPair {
  int8_t m, n;
};

constexpr int kNoCtx = -1;  // entry never coded: (0, 64)

// ---- flat positions of the arrays inside the two sets ----
constexpr int ctx_pos(size_t byte_offset) { return (int)(byte_offset / sizeof(ContextModel)); }
// These bases count in ContextModel units, so each struct can be walked as one flat array. That
// holds only while the structs consist of nothing but ContextModel arrays; a member of another
// type would shift the positions.
constexpr int kMbTypeBase = ctx_pos(offsetof(MotionInfoContexts, mb_type_contexts));
constexpr int kSubMbTypeBase = ctx_pos(offsetof(MotionInfoContexts, sub_mb_type_contexts));
constexpr int kMvdBase = ctx_pos(offsetof(MotionInfoContexts, mvd_contexts));
constexpr int kRefIdxBase = ctx_pos(offsetof(MotionInfoContexts, ref_idx_contexts));
constexpr int kIvmpBase = ctx_pos(offsetof(MotionInfoContexts, inside_view_mvp_contexts));
constexpr int kDispBase = ctx_pos(offsetof(MotionInfoContexts, disp_flag_contexts));
constexpr int kAlcBase = ctx_pos(offsetof(MotionInfoContexts, alc_contexts));
constexpr int kAlcSkipBase = ctx_pos(offsetof(MotionInfoContexts, alc_skip_contexts));

constexpr int kTsBase = ctx_pos(offsetof(TextureInfoContexts, transform_size_contexts));
constexpr int kIprBase = ctx_pos(offsetof(TextureInfoContexts, intra_pred_contexts));
constexpr int kCiprBase = ctx_pos(offsetof(TextureInfoContexts, chroma_pred_contexts));
constexpr int kCbpBase = ctx_pos(offsetof(TextureInfoContexts, cbp_contexts));
constexpr int kCbfBase = ctx_pos(offsetof(TextureInfoContexts, coded_block_flag_contexts));
constexpr int kDqpBase = ctx_pos(offsetof(TextureInfoContexts, delta_qp_contexts));
constexpr int kOneBase = ctx_pos(offsetof(TextureInfoContexts, level_first_contexts));
constexpr int kAbsBase = ctx_pos(offsetof(TextureInfoContexts, level_later_contexts));
constexpr int kFieldBase = ctx_pos(offsetof(TextureInfoContexts, field_contexts));
constexpr int kSigBase = ctx_pos(offsetof(TextureInfoContexts, significance_contexts));
constexpr int kLastBase = ctx_pos(offsetof(TextureInfoContexts, last_contexts));
constexpr int kDepthBase = ctx_pos(offsetof(TextureInfoContexts, depth_table_contexts));

// ---- residual categories (H.264 ctxBlockCat) by array row ----
// Row of the coded_block_flag / level arrays -> ctxBlockCat (-1: row unused).
constexpr int kCbfRowCat[NUM_BLOCK_KINDS] = {0,  1,  5,  -1, 2,  3,  4,  -1, -1, -1, 6,
                                             7,  9,  -1, 8,  -1, 10, 11, 13, -1, 12, -1};
// Row of the significance arrays -> ctxBlockCat.
constexpr int kMapRowCat[NUM_BLOCK_KINDS] = {0,  1,  5,  -1, -1, 2,  3,  4,  -1, -1, 6,
                                             7,  9,  -1, -1, 8,  10, 11, 13, -1, -1, 12};

// ctxBlockCatOffset (H.264 Table 9-40): coded_block_flag, significance/last, level.
constexpr int kCatOffsetCbf[14] = {0, 4, 8, 12, 16, 0, 0, 4, 8, 4, 0, 4, 8, 8};
// The offsets are running sums of the contexts used by the earlier categories of the same range:
// 15 for category 0 puts category 1 at 15, and its 14 put category 2 at 29.
constexpr int kCatOffsetMap[14] = {0, 15, 29, 44, 47, 0, 0, 15, 29, 0, 0, 15, 29, 0};
constexpr int kCatOffsetLevel[14] = {0, 10, 20, 30, 39, 0, 0, 10, 20, 0, 0, 10, 20, 0};
// Contexts per category of the significance map and of the levels.
constexpr int kCatMapCount[14] = {15, 14, 15, 3, 14, 15, 15, 14, 15, 15, 15, 14, 15, 15};
// Category 3, chroma DC, has 9 level contexts instead of 10, so its block ends at offset 39, where
// category 4 begins.
constexpr int kCatLevelCount[14] = {10, 10, 10, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};

// ctxIdxOffset (H.264 Table 9-34) by range of categories: 0-4, 5, 6-8, 9, 10-12, 13.
constexpr int cat_range(int cat) {
  // The result indexes the second dimension of the offset tables below. Categories 5, 9 and 13,
  // the 8x8 blocks, get ranges of their own because their contexts lie apart from the others.
  return cat < 5 ? 0 : cat == 5 ? 1 : cat < 9 ? 2 : cat == 9 ? 3 : cat < 13 ? 4 : 5;
}
constexpr int kCbfOffset[6] = {85, 1012, 460, 1012, 472, 1012};
// The first index is 0 for frame and 1 for field coding; the significance and last flags have
// separate contexts for the two scans, unlike the coded_block_flag and level tables.
constexpr int kSigOffset[2][6] = {{105, 402, 484, 660, 528, 718}, {277, 436, 776, 675, 820, 733}};
constexpr int kLastOffset[2][6] = {{166, 417, 572, 690, 616, 748}, {338, 451, 864, 699, 908, 757}};
constexpr int kLevelOffset[6] = {227, 426, 952, 708, 982, 766};

constexpr bool is_8x8_cat(int cat) { return cat == 5 || cat == 9 || cat == 13; }
constexpr bool is_ac_cat(int cat) { return cat == 1 || cat == 4 || cat == 7 || cat == 11; }

// Significance entry e -> ctxIdxInc, or -1.
constexpr int map_entry_inc(int cat, int e, bool last) {
  // AC blocks start at coefficient 1, so entry 0 is unused and entry 1 takes increment 0. For
  // category 1, entry 14 gives 13, the last of its 14 contexts.
  int inc = is_ac_cat(cat) ? e - 1 : e;
  // The 8x8 blocks have 15 significance contexts but only 9 for the last flag, so entries 9 to 14
  // yield -1 there.
  int count = (last && is_8x8_cat(cat)) ? 9 : kCatMapCount[cat];
  return (inc >= 0 && inc < count) ? inc : -1;
}

// ---- ctxIdx of every entry ----
struct CtxLayout {
  std::array<int, NUM_MOTION_CONTEXTS> motion{};
  std::array<int, NUM_TEXTURE_CONTEXTS> texture{};
};

// Builds the map from array position to ctxIdx. Entries that no rule below assigns stay kNoCtx and
// later receive the pair (0, 64).
constexpr CtxLayout build_layout() {
  CtxLayout l{};
  // The marking has to come before the assignments, since value initialisation leaves 0, which
  // would read as the valid ctxIdx 0.
  for (int &v : l.motion) v = kNoCtx;
  for (int &v : l.texture) v = kNoCtx;
  // The mb type contexts form rows of 11 entries, so row 2 and entry 4 land at kMbTypeBase + 26.
  auto mb = [&](int row, int e, int ctx) { l.motion[kMbTypeBase + 11 * row + e] = ctx; };
  for (int e = 0; e < 3; ++e) {
    mb(0, e, 3 + e);
    mb(1, e, 11 + e);
    mb(2, e, 27 + e);
    mb(4, e, 11 + e);        // mb_vsskip_flag of P slices: pairs of mb_skip_flag
    mb(2, 4 + e, 30 + e);
    mb(2, 7 + e, 24 + e);
    mb(5, 4 + e, 30 + e);    // mb_direct_type_flag: pairs of ctxIdx 30-32
    mb(5, 7 + e, 24 + e);    // mb_vsskip_flag of B slices: pairs of mb_skip_flag
  }
  for (int e = 4; e < 9; ++e) mb(0, e, 6 + e - 4);
  for (int e = 4; e < 11; ++e) mb(1, e, 14 + e - 4);
  l.motion[kSubMbTypeBase + 1] = 21;
  l.motion[kSubMbTypeBase + 3] = 22;
  l.motion[kSubMbTypeBase + 4] = 23;
  for (int e = 0; e < 4; ++e) l.motion[kSubMbTypeBase + 9 + e] = 36 + e;
  // The first three contexts of each component are not adjacent in the array: positions 0, 2 and 3
  // take ctxIdx 40 to 42, and positions 5, 7 and 8 take 47 to 49. Positions 1 and 4 of each row
  // stay unassigned.
  const int mvd_first[3] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    l.motion[kMvdBase + mvd_first[i]] = 40 + i;
    l.motion[kMvdBase + 5 + mvd_first[i]] = 47 + i;
  }
  for (int e = 0; e < 4; ++e) {
    l.motion[kMvdBase + 10 + e] = 43 + e;
    l.motion[kMvdBase + 15 + e] = 50 + e;
  }
  for (int e = 0; e < 6; ++e) l.motion[kRefIdxBase + e] = 54 + e;

  for (int e = 0; e < 3; ++e) l.texture[kTsBase + e] = 399 + e;
  for (int e = 0; e < 2; ++e) l.texture[kIprBase + e] = 68 + e;
  for (int e = 0; e < 4; ++e) l.texture[kCiprBase + e] = 64 + e;
  for (int e = 0; e < 12; ++e) l.texture[kCbpBase + e] = 73 + e;
  for (int e = 0; e < 4; ++e) l.texture[kDqpBase + e] = 60 + e;
  for (int e = 0; e < 3; ++e) l.texture[kFieldBase + e] = 70 + e;
  for (int row = 0; row < NUM_BLOCK_KINDS; ++row) {
    int cat = kCbfRowCat[row];
    if (cat >= 0) {
      // For row 11, category 7 falls in range 2, so its coded_block_flag entries run from 460 + 4
      // = 464 to 467.
      int r = cat_range(cat);
      for (int e = 0; e < 4; ++e)
        l.texture[kCbfBase + 4 * row + e] = kCbfOffset[r] + kCatOffsetCbf[cat] + e;
      for (int inc = 0; inc < kCatLevelCount[cat]; ++inc) {
        // One run of level contexts is split over two arrays of five per row: increments 0 to 4 go
        // to the first-level array and 5 to 9 to the later-level array.
        int base = inc < 5 ? kOneBase + 5 * row + inc : kAbsBase + 5 * row + inc - 5;
        l.texture[base] = kLevelOffset[r] + kCatOffsetLevel[cat] + inc;
      }
    }
    cat = kMapRowCat[row];
    if (cat >= 0) {
      int r = cat_range(cat);
      for (int field = 0; field < 2; ++field)
        for (int e = 0; e < 15; ++e) {
          int sig = map_entry_inc(cat, e, false), last = map_entry_inc(cat, e, true);
          // The field half follows the complete frame half, with 15 entries per row. For row 1 in
          // frame coding, entry 1 has increment 0 and becomes ctxIdx 105 + 15 + 0 = 120.
          int pos = field * NUM_BLOCK_KINDS * 15 + 15 * row + e;
          if (sig >= 0) l.texture[kSigBase + pos] = kSigOffset[field][r] + kCatOffsetMap[cat] + sig;
          if (last >= 0)
            l.texture[kLastBase + pos] = kLastOffset[field][r] + kCatOffsetMap[cat] + last;
        }
    }
  }
  return l;
}

// Being constexpr, the layout is computed by the compiler, and an index outside its arrays would
// stop the build rather than corrupt memory.
constexpr CtxLayout kLayout = build_layout();

// Initial pairs per column (0: I and SI, 1..3: models 0..2).
struct InitPairs {
  std::array<std::array<MnPair, NUM_MOTION_CONTEXTS>, 4> motion;
  std::array<std::array<MnPair, NUM_TEXTURE_CONTEXTS>, 4> texture;
};

// Resolves every entry to its pair for all four columns, so that initialising a slice needs no
// ctxIdx lookup. The pair (0, 64) gives 64 at any QP, which is state 0 with MPS 1, an even chance.
constexpr InitPairs build_init_pairs() {
  InitPairs p{};
  for (int col = 0; col < 4; ++col) {
    for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i) {
      int c = kLayout.motion[i];
      p.motion[col][i] = c >= 0 ? MnPair{cabac_init_mn[c][col][0], cabac_init_mn[c][col][1]}
                                : MnPair{0, 64};
    }
    for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i) {
      int c = kLayout.texture[i];
      p.texture[col][i] = c >= 0 ? MnPair{cabac_init_mn[c][col][0], cabac_init_mn[c][col][1]}
                                 : MnPair{0, 64};
    }
    if (col > 0) {
      // Luminance compensation flags, the same in every model.
      const MnPair alc[3] = {{14, 4}, {14, 27}, {10, 52}};
      for (int e = 0; e < 3; ++e) {
        p.motion[col][kAlcBase + e] = alc[e];
        p.motion[col][kAlcSkipBase + e] = alc[e];
      }
    }
  }
  // The I model's depth table row is (0, 64), (0, 0): its third context
  // takes the second pair.
  p.texture[0][kDepthBase + 2] = MnPair{0, 0};
  return p;
}

constexpr InitPairs kInitPairs = build_init_pairs();

bool is_intra_slice_type(int slice_type) { return slice_type == 2 || slice_type == 4; }

// Motion contexts an I slice initialises and prices: mb type rows 0 to 2 and
// the disparity flags; other slices use all but the luminance compensation flags.
constexpr int kMbTypeRows0to2End = kMbTypeBase + 33;

// The shift rounds towards minus infinity, which a division would not: m = -28, n = 127 and QP 26
// give -728 >> 4 = -46 and so 81, not 82. The result is unclamped; callers limit it to their own
// range.
int pre_ctx_state(int m, int n, int qp) { return ((m * qp) >> 4) + n; }

// ---- model-cost tables ----
void build_model_costs(ContextModelCosts &c) {
  // The less probable symbol's chance falls geometrically from 0.5 at state 0 to 0.01875 at state
  // 63, so alpha is the 63rd root of their ratio.
  const double alpha = std::pow(0.01875 / 0.5, 1.0 / 63.0);
  for (int s = 0; s < 64; ++s) {
    double p = std::floor(0.5 * std::pow(alpha, s) * 1e6 + 0.5) / 1e6;
    c.probability[64 + s] = p;
    c.probability[63 - s] = 1.0 - p;
  }
  for (int k = 0; k < 128; ++k) c.entropy[k] = std::log2(c.probability[k]);
  // This needs its own loop, as it reads entropy at the mirrored index 127 - k, which must already
  // be filled.
  for (int k = 0; k < 128; ++k) c.enorm[k] = c.entropy[k] - c.entropy[127 - k];
}

// Estimates the bits per bin if a context that ended in its present state had started from the
// pair mn. It is the cross entropy -(p0 log2 q0 + (1 - p0) log2 q1), with p0 from the adapted
// state and q from the start state; enorm holds log2 q0 - log2 q1. A start at k = 64 costs one bit
// before weighting.
double context_cost(const ContextModelCosts &c, const ContextModel &ctx, MnPair mn, int qp) {
  // A context that coded no bin says nothing about the models and must not add to the sum.
  if (ctx.count == 0) return 0.0;
  int k = pre_ctx_state(mn.m, mn.n, qp);
  k = k < 0 ? 0 : k > 127 ? 127 : k;
  double p0 = ctx.MPS ? c.probability[64 + ctx.state] : c.probability[63 - ctx.state];
  // Contexts with few bins have hardly adapted, so they count in proportion: 8 bins weigh 0.25,
  // and 32 or more weigh 1.
  double weight = ctx.count >= 32 ? 1.0 : ctx.count / 32.0;
  return -(p0 * c.enorm[k] + c.entropy[127 - k]) * weight;
}

int slice_type_index(int slice_type) { return slice_type == 4 ? 2 : slice_type; }

}  // namespace

// A pre-state of 81 gives state 17 with MPS 1, and 50 gives state 13 with MPS 0. Clamping to 1 and
// 126 keeps the state within 0 to 62.
void init_context_model(ContextModel *ctx, int m, int n, int qp) {
  if (qp < 0) qp = 0;
  int pre = pre_ctx_state(m, n, qp);
  if (pre >= 64) {
    ctx->state = (uint8_t)((pre > 126 ? 126 : pre) - 64);
    ctx->MPS = 1;
  } else {
    ctx->state = (uint8_t)(63 - (pre < 1 ? 1 : pre));
    ctx->MPS = 0;
  }
  // Starting the count at zero makes the later cost estimate reflect the bins of this slice alone.
  ctx->count = 0;
}

// The storage comes back zeroed; init_contexts must still set the start states before coding. The
// caller owns it and releases it with free_contexts_MotionInfo.
MotionInfoContexts *create_contexts_MotionInfo() {
  auto *ctx = (MotionInfoContexts *)calloc(1, sizeof(MotionInfoContexts));
  if (!ctx) alloc_failure_exit("create_contexts_MotionInfo: enco_ctx");
  return ctx;
}

TextureInfoContexts *create_contexts_TextureInfo() {
  auto *ctx = (TextureInfoContexts *)calloc(1, sizeof(TextureInfoContexts));
  if (!ctx) alloc_failure_exit("create_contexts_TextureInfo: enco_ctx");
  return ctx;
}

void free_contexts_MotionInfo(MotionInfoContexts *ctx) { free(ctx); }
void free_contexts_TextureInfo(TextureInfoContexts *ctx) { free(ctx); }

void init_contexts(MotionInfoContexts *mc, TextureInfoContexts *tc, int slice_type, int model,
                   int qp) {
  const InitPairs &p = kInitPairs;
  ContextModel *motion = reinterpret_cast<ContextModel *>(mc);
  ContextModel *texture = reinterpret_cast<ContextModel *>(tc);
  if (is_intra_slice_type(slice_type)) {
    const auto &mp = p.motion[0];
    for (int i = kMbTypeBase; i < kMbTypeRows0to2End; ++i)
      init_context_model(&motion[i], mp[i].m, mp[i].n, qp);
    for (int i = kDispBase; i < kDispBase + 9; ++i)
      init_context_model(&motion[i], mp[i].m, mp[i].n, qp);
    // Setting the model to -1 makes model + 1 select column 0 for the texture contexts below.
    model = -1;
  } else {
    const auto &mp = p.motion[model + 1];
    for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i)
      init_context_model(&motion[i], mp[i].m, mp[i].n, qp);
  }
  const auto &tp = p.texture[model + 1];
  for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i)
    init_context_model(&texture[i], tp[i].m, tp[i].n, qp);
}

// Sums the cost of every context the slice type uses, for one candidate model. The contexts must
// still hold the states and counts left by coding the slice.
double context_model_cost(const ContextModelCosts &costs, const MotionInfoContexts *mc,
                          const TextureInfoContexts *tc, int slice_type, int model, int qp) {
  if (qp < 0) qp = 0;
  const InitPairs &p = kInitPairs;
  const ContextModel *motion = reinterpret_cast<const ContextModel *>(mc);
  const ContextModel *texture = reinterpret_cast<const ContextModel *>(tc);
  const int col = is_intra_slice_type(slice_type) ? 0 : model + 1;
  double cost = 0.0;
  if (col == 0) {
    for (int i = kMbTypeBase; i < kMbTypeRows0to2End; ++i)
      cost += context_cost(costs, motion[i], p.motion[0][i], qp);
  } else {
    // This range relies on the field order of MotionInfoContexts: the priced arrays lie before the
    // disparity flags, which the shared loop below adds for every slice type.
    for (int i = kMbTypeBase; i < kDispBase; ++i)
      cost += context_cost(costs, motion[i], p.motion[col][i], qp);
  }
  for (int i = kDispBase; i < kDispBase + 9; ++i)
    cost += context_cost(costs, motion[i], p.motion[col][i], qp);
  for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i)
    cost += context_cost(costs, texture[i], p.texture[col][i], qp);
  return cost;
}

// Sizes the tables as structure by slice type by slice number. The slice count is rounded up: 396
// macroblocks with 100 per slice give (396 + 99) / 100 = 4. Without a fixed slice size, the whole
// frame counts as one slice.
void alloc_context_model_tables(VideoState *p_Vid, InputConfig *p_Inp) {
  const int frame_mbs = p_Vid->FrameSizeInMbs;
  p_Vid->num_mb_per_slice =
      (p_Inp->SliceMode == 1 && p_Inp->SliceArgument > 0) ? p_Inp->SliceArgument : frame_mbs;
  p_Vid->number_of_slices = (frame_mbs + p_Vid->num_mb_per_slice - 1) / p_Vid->num_mb_per_slice;
  if (p_Vid->number_of_slices < 1) p_Vid->number_of_slices = 1;
  get_mem3Dint(&p_Vid->model_initialized, 3, 4, p_Vid->number_of_slices);
  get_mem3Dint(&p_Vid->model_best, 3, 4, p_Vid->number_of_slices);
  build_model_costs(p_Vid->model_costs);
}

// Clearing the pointers lets a second call find null and do nothing.
void free_context_model_tables(VideoState *p_Vid) {
  if (p_Vid->model_initialized) free_mem3Dint(p_Vid->model_initialized);
  if (p_Vid->model_best) free_mem3Dint(p_Vid->model_best);
  p_Vid->model_initialized = nullptr;
  p_Vid->model_best = nullptr;
}

// Must run before init_cabac_contexts, which reads cabac_init_idc. With adaptive choice, a slice
// takes the model stored for its own position, else that of the preceding slice, else model 0.
void select_context_model(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  InputConfig *p_Inp = currSlice->p_Inp;
  if (is_intra_slice_type(currSlice->slice_type)) {
    currSlice->cabac_init_idc = 0;
    return;
  }
  if (p_Inp->ContextInitMethod == 0) {
    currSlice->cabac_init_idc = p_Inp->FixedModelNumber;
    return;
  }
  const int s = currSlice->structure, t = slice_type_index(currSlice->slice_type);
  // The position comes from the first macroblock: with 100 macroblocks per slice, a slice starting
  // at 200 uses entry 2.
  const int i = currSlice->start_mb_nr / p_Vid->num_mb_per_slice;
  int32_t *initialized = p_Vid->model_initialized[s][t];
  int32_t *best = p_Vid->model_best[s][t];
  if (initialized[i])
    currSlice->cabac_init_idc = best[i];
  else if (i > 0 && initialized[i - 1])
    currSlice->cabac_init_idc = best[i - 1];
  else
    currSlice->cabac_init_idc = 0;
}

void init_cabac_contexts(Slice *currSlice) {
  init_contexts(currSlice->motion_contexts, currSlice->texture_contexts, currSlice->slice_type,
                currSlice->cabac_init_idc, currSlice->qp);
}

// Call it after the slice is coded and before its contexts are initialised again, since
// initialisation clears the states and counts it prices.
void store_best_context_model(Slice *currSlice) {
  VideoState *p_Vid = currSlice->p_Vid;
  if (currSlice->p_Inp->ContextInitMethod != 1) return;
  const int s = currSlice->structure, t = slice_type_index(currSlice->slice_type);
  const int i = currSlice->start_mb_nr / p_Vid->num_mb_per_slice;
  const int models = is_intra_slice_type(currSlice->slice_type) ? 1 : 3;
  double min_cost = 1e30;
  int best = 0;
  for (int model = 0; model < models; ++model) {
    double cost = context_model_cost(p_Vid->model_costs, currSlice->motion_contexts, currSlice->texture_contexts,
                                     currSlice->slice_type, model, currSlice->qp);
    // The strict comparison keeps the lower model number on a tie; if no context coded a bin,
    // every cost is 0 and model 0 stays.
    if (cost < min_cost) {
      min_cost = cost;
      best = model;
    }
  }
  p_Vid->model_initialized[s][t][i] = 1;
  p_Vid->model_best[s][t][i] = best;
}

// Carries the stored choices between structure indexes 0 and 1, so that a switch of coding
// structure does not start without history; index 2 is left alone. A non-zero direction copies
// from 1 to 0.
void copy_context_models_frame_field(VideoState *p_Vid, int direction) {
  const int n = p_Vid->number_of_slices;
  for (int t = 0; t < 4; ++t) {
    if (direction) {
      for (int j = 0; j < n; ++j) {
        // Two slices of structure 0 share one entry of structure 1: with n equal to 5, entries 0
        // to 4 read 0, 0, 1, 1 and 2.
        p_Vid->model_initialized[0][t][j] = p_Vid->model_initialized[1][t][j / 2];
        p_Vid->model_best[0][t][j] = p_Vid->model_best[1][t][j / 2];
      }
    } else {
      // Rounding up covers an odd count: with n equal to 5, three entries are filled from 0, 2 and
      // 4, and 2 * j stays below n.
      for (int j = 0; j < (n + 1) / 2; ++j) {
        p_Vid->model_initialized[1][t][j] = p_Vid->model_initialized[0][t][2 * j];
        p_Vid->model_best[1][t][j] = p_Vid->model_best[0][t][2 * j];
      }
    }
  }
}

}  // namespace quill::pack
