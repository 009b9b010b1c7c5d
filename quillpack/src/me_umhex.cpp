// UMHexagonS (SearchMode 1): an integer search from the predicted and start
// vectors that checks a few predicted candidates and then, unless the cost is
// already low, runs an unsymmetrical cross, a 5x5 square, rings of a big
// hexagon, an extended hexagon and a small diamond, leaving early whenever
// the best cost comes close to a cost predicted from earlier searches of the
// same or neighbouring blocks. Also the method's vector predictor with the
// dynamic search range, its bi-predictive search and a quarter-sample
// diamond for small blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "me_hex_walk.h"
#include "me_umhex.h"
#include "memalloc.h"
#include "motion_search.h"
#include "mv_pred.h"
#include "quant.h"
#include "slice.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

// Cost memories are plain arrays indexed by block type and 4x4 position.
struct UmhexState {
  // Together with pred_cost_scale these biases set how close a cost must come to its prediction
  // for the walk to jump ahead. Both are indexed by block type 1 to 7, with entry 0 unused.
  float hex_exit_bias[8] = {};
  float diamond_exit_bias[8] = {};
  int temporal_pred_valid = 0;
  int block_type_by_size[4][4] = {};
  // Indexed by block type. umhex_setup_mb fills them from the k tables below, so it must run
  // before a search, or they stay zero and the early exits do not trigger.
  distblk early_stop_thr[8] = {}, grid_stop_thr[8] = {}, prev_ref_stop_thr[8] = {}, dsr_thr[8] = {};
  int visit_side = 0;                 // 2 SearchRange + 1
  std::vector<uint8_t> visit_map;     // [dy + r][dx + r], row pitch visit_side
  uint8_t subpel_visit_map[7][7] = {};
  int refs = 0, w4 = 0, h4 = 0;
  // Holds list-0 costs for the 4x4 positions of one macroblock, with no picture position in the
  // index, so each macroblock overwrites the costs of the one before it.
  std::vector<distblk> ref_cost;      // [refs][9][4][4]
  std::vector<distblk> cost_l0, cost_l1, bi_cost_l0, bi_cost_l1;  // [9][h4][w4]
  // The lowest cost over the references searched so far, by block type less one and 4x4 column.
  // With no row in the index, it holds only while the references of one block are searched in
  // rising order from 0.
  std::vector<distblk> ref_min_cost;  // [7][w4]
  // Zero means that there is no prediction, and convergence_of then turns the jumps off.
  distblk pred_cost = 0;
  distblk neighbour_cost[4] = {};
  int bipred_active = 0;
  MotionVector temporal_pred_mv{0, 0}, uplayer_pred_mv{0, 0};
  int search_block_type = 0;
  float pred_cost_scale[8] = {};
  // One row of flags serves two macroblock rows: entries left of the current column belong to this
  // row, while the rest still describe the row above.
  std::vector<uint8_t> flag_intra;    // per macroblock column
  int intra_nearby = 0;

  // Reference 1, type 2, y 3, x 1 gives ((9 + 2) * 4 + 3) * 4 + 1 = 189. The caller must keep ref
  // below refs, as nothing is checked here.
  distblk &ref_cost_at(int ref, int t, int y, int x) { return ref_cost[(((size_t)ref * 9 + t) * 4 + y) * 4 + x]; }
  // Here y and x are 4x4 positions in the picture, not in the macroblock, so blocks of
  // neighbouring macroblocks can be read as well.
  distblk &at(std::vector<distblk> &m, int t, int y, int x) { return m[((size_t)t * h4 + y) * w4 + x]; }
  distblk &ref_min_at(int t1, int x) { return ref_min_cost[(size_t)t1 * w4 + x]; }
};

namespace {

// Offsets are in quarter samples, so the first ring reaches 4 whole samples to each side and
// grid() multiplies it by the ring number.
constexpr MotionVector kBigHexagon[16] = {{0, 8},    {-8, 12},  {-16, 8}, {-16, 4}, {-16, 0}, {-16, -4},
                                          {-16, -8}, {-8, -12}, {0, -16}, {8, -12}, {16, -8}, {16, -4},
                                          {16, 0},   {16, 4},   {16, 8},  {8, 12}};
constexpr MotionVector kSubDiamond[4] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};
// Base thresholds by block type, from 16x16 at 1 down to 4x4 at 7. umhex_setup_mb scales them:
// with UMHexScale 0 and QP 0 the factor is 32, so 750 becomes 24000.
constexpr int kEarlyStop[8] = {0, 750, 350, 350, 170, 80, 80, 40};
constexpr int kGridStop[8] = {0, 3000, 1500, 1500, 800, 400, 400, 200};
constexpr int kPrevRef[8] = {0, 300, 120, 120, 60, 30, 30, 15};
constexpr int kDynamicRange[8] = {0, 2200, 1000, 1000, 500, 250, 250, 120};

// A vector times num / den, each component by a floating-point division truncated toward zero.
MotionVector scaled_vector(MotionVector v, int num, int den) {
  // With 3 / 2, the vector (-3, 5) gives -4.5 and 7.5, stored as (-4, 7).
  return {(int16_t)((double)(v.mv_x * num) / den), (int16_t)((double)(v.mv_y * num) / den)};
}

UmhexState *state_of(const Macroblock *currMB) { return currMB->p_Vid->p_UMHex; }

// The walk of one search with the method's visit map: a candidate is
// measured once, inside the window, and only when its rate leaves room.
struct HexWalk : HexWalkBase<HexWalk> {
  UmhexState *st;

  // Vectors are in quarter samples, hence the shift by 2. Adding r moves the centre to row r,
  // column r, so the range must be the one clear_visits was given.
  uint8_t &visited(MotionVector c) {
    return st->visit_map[(size_t)(((c.mv_y - center.mv_y) >> 2) + r) * st->visit_side + (((c.mv_x - center.mv_x) >> 2) + r)];
  }
  void measure(MotionVector c) {
    // A candidate must lie less than r whole samples from the centre in both components, which
    // also keeps the map index in bounds. With r = 0 nothing but the centre is measured.
    if ((std::abs(c.mv_x - center.mv_x) >> 2) >= r || (std::abs(c.mv_y - center.mv_y) >> 2) >= r) return;
    uint8_t &v = visited(c);
    if (v) return;
    distblk m = rate(c);
    // The vector's rate alone already reaches the best cost, so no distortion is computed. The
    // point stays unmarked, but as min only falls, a later visit with the same rate is turned away
    // here too.
    if (m >= min) return;
    // The distortion gets only the room left under the best cost as its budget, so a kernel may
    // stop once it cannot win.
    m += distortion(c, min - m);
    v = 1;
    if (m < min) {
      min = m;
      best = c;
    }
  }
  // The centre: no pre-check, marked.
  void measure_centre(distblk budget_base) {
    const distblk m = rate(center);
    const distblk cost = m + distortion(center, budget_base - m);
    st->visit_map[(size_t)r * st->visit_side + r] = 1;
    if (cost < min) {
      min = cost;
      best = center;
    }
  }
  void cross() {
    // The arms stay on the point that was best at the start, although measure() may move best
    // meanwhile.
    const MotionVector now = best;
    // Steps of 8 quarter samples visit every second whole sample, and the horizontal arm is twice
    // as long as the vertical one. With r = 16 it tries 1, 3, ... 15 samples sideways but only 1,
    // 3, 5 and 7 up and down.
    for (int i = 4; i < 4 * r; i += 8) {
      measure(mv_add(now, {(int16_t)i, 0}));
      measure(mv_sub(now, {(int16_t)i, 0}));
    }
    for (int i = 4; i < 2 * r; i += 8) {
      measure(mv_add(now, {0, (int16_t)i}));
      measure(mv_sub(now, {0, (int16_t)i}));
    }
  }
  void square(MotionVector now) {
    const MotionSearchState *me = mb->p_Vid->p_ME;
    // Entry 0 is skipped and the next 24 are the rest of the 5x5 square. The second bound guards
    // against a spiral table built for a small search range.
    for (int k = 1; k <= 24 && k < me->spiral_size; ++k) measure(mv_add(now, me->spiral_qpel_search[k]));
  }
  // Rings of the big hexagon; true when the grid bound ended the search.
  bool grid(MotionVector now, int rings, distblk bound) {
    for (int m = 1; m <= rings; ++m) {
      for (const MotionVector &o : kBigHexagon) measure(mv_add(now, mv_scale(o, m)));
      // The bound is tested after a whole ring, so all 16 points of a ring are tried before the
      // search can end.
      if (min < bound) return true;
    }
    return false;
  }
};

// Where the convergence test sends the search.
enum class Jump { None, Hexagon, Diamond };

struct Convergence {
  distblk pred_cost;
  float beta_h, beta_d;
  Jump test(distblk min) const {
    // Positive when the search is still worse than predicted. With pred_cost 10000, beta_d -0.06
    // and beta_h -0.01, a min below 9400 goes to the diamond, one below 9900 to the hexagon, and
    // any other continues with the next stage.
    const double d = (double)(min - pred_cost);
    // The diamond has the larger bias and so the stricter bound. It must be tested first, since a
    // cost that passes it passes the hexagon test as well.
    if ((double)pred_cost * beta_d > d) return Jump::Diamond;
    if ((double)pred_cost * beta_h > d) return Jump::Hexagon;
    return Jump::None;
  }
};

Convergence convergence_of(const UmhexState *st, int t, distblk pred_cost, bool integer_square) {
  // Avoids dividing by zero. With both betas zero, a min of zero or more gives Jump::None, so
  // every stage runs.
  if (pred_cost == 0) return {0, 0.0f, 0.0f};
  const long double sq = integer_square ? (long double)(pred_cost * pred_cost) : (long double)pred_cost * (long double)pred_cost;
  // The scale term shrinks with the square of the predicted cost. For large costs the betas
  // approach the negated biases, and min must then fall below the prediction by that fraction.
  return {pred_cost, (float)(st->pred_cost_scale[t] / sq - st->hex_exit_bias[t]),
          (float)(st->pred_cost_scale[t] / sq - st->diamond_exit_bias[t])};
}

// Cross, square and grid with their convergence tests, then the extended
// hexagon and the final diamond; returns early when the grid bound is met.
void staged_walk(HexWalk &w, const Convergence &cv, Jump first, int grid_rings, distblk grid_bound) {
  Jump jump = first;
  if (jump == Jump::None) {
    w.cross();
    jump = cv.test(w.min);
  }
  // The grid is later centred on this point, the best before the square, and not on whatever the
  // square finds.
  MotionVector square_centre = w.best;
  if (jump == Jump::None) {
    square_centre = w.best;
    w.square(square_centre);
    jump = cv.test(w.min);
  }
  // Meeting the grid bound skips the closing hexagon and diamond as well, so the ring point found
  // is final.
  if (jump == Jump::None && w.grid(square_centre, grid_rings, grid_bound)) return;
  // A Hexagon jump lands here and still runs the diamond after it, while a Diamond jump skips the
  // hexagon.
  if (jump != Jump::Diamond) w.repeat(kHexHexagon, 6);
  w.repeat(kHexDiamond, 4);
}

int search_range_of(const MotionSearchBlock *blk, const UmhexState *st) {
  // The window is in quarter samples and the range in whole ones. The upper clamp equals the
  // SearchRange for which the map was allocated.
  return std::clamp(blk->search_window[1] >> 2, 0, (st->visit_side - 1) / 2);
}

void clear_visits(UmhexState *st, int r) {
  // Rows keep the full pitch visit_side whatever r is, so clearing the first 2r + 1 whole rows
  // covers each index that visited() can form for this range.
  const size_t n = (size_t)(2 * r + 1) * st->visit_side;
  std::memset(st->visit_map.data(), 0, std::min(n, st->visit_map.size()));
}

void set_predictors(Macroblock *currMB, int ref, int list, int by, int bx, int t, MotionVector *****all_mv) {
  UmhexState *st = state_of(currMB);
  const VideoState *p_Vid = currMB->p_Vid;
  const Slice *s = currMB->p_Slice;
  const int B = currMB->p_Inp->NumberBFrames;
  const int b_pictures = p_Vid->p_Stats ? p_Vid->p_Stats->pictures_by_type[B_SLICE] : 0;
  // Position in the cycle of B pictures, used below to scale a list-1 vector. With B = 2 and 4 B
  // pictures coded, k is 1 and the factor is -1 / 2.
  const int k = B ? b_pictures % (B + 1) : 0;
  st->temporal_pred_valid = 0;
  // Type 1 has no parent, so the field keeps an older value there and umhex_integer_search reads
  // it only for t > 1.
  if (all_mv != nullptr && t > 1) st->uplayer_pred_mv = all_mv[list][ref][kHexParentType[t]][by][bx];
  if (all_mv != nullptr && list == 0) {
    const bool field = p_Vid->field_picture != 0;
    const int step = field ? 2 : 1;
    if (ref >= step) {
      // Extends the vector found for the previous reference to the current distance: reference 2
      // of a frame scales the vector of reference 1 by 3 / 2. In field pictures the step is two,
      // and reference 2 scales that of reference 0 by 2 / 1.
      const int rr = field ? ref >> 1 : ref;
      st->temporal_pred_mv = scaled_vector(all_mv[0][ref - step][t][by][bx], rr + 1, rr);
      st->temporal_pred_valid = 1;
    } else if (s->slice_type == B_SLICE) {
      st->temporal_pred_mv = scaled_vector(all_mv[1][0][t][by][bx], -k, B - k + 1);
      st->temporal_pred_valid = 1;
    }
  }
  st->pred_cost = 0;
  if (list == 0 && ref > 0) {
    // After a nearby intra macroblock the prediction stays 0, which keeps the convergence jumps
    // off.
    if (!st->intra_nearby) {
      const bool field = p_Vid->field_picture != 0;
      const int prev = field ? (ref > 1 ? ref - 2 : 0) : ref - 1;
      // Reads what umhex_integer_search stored for an earlier reference at the same position and
      // type, so references must be searched in rising order.
      st->pred_cost = st->ref_cost_at(prev, t, by, bx);
    }
  } else if (t > 1 && !st->intra_nearby) {
    std::vector<distblk> &m = list == 1 ? st->cost_l1 : st->cost_l0;
    // Half the cost stored for the enclosing larger block type, which must therefore have been
    // searched before this one.
    st->pred_cost = st->at(m, kHexParentType[t], currMB->block_row + by, currMB->block_col + bx) / 2;
  }
}

}  // namespace

distblk umhex_early_stop_threshold(const UmhexState *st, int block_type) { return st->early_stop_thr[block_type]; }

void umhex_define_constants(VideoState *p_Vid) {
  UmhexState *st = p_Vid->p_UMHex;
  const float hex[8] = {0, 0.01f, 0.01f, 0.01f, 0.02f, 0.03f, 0.03f, 0.04f};
  const float dia[8] = {0, 0.06f, 0.07f, 0.07f, 0.08f, 0.12f, 0.11f, 0.15f};
  for (int t = 0; t < 8; ++t) {
    st->hex_exit_bias[t] = hex[t];
    st->diamond_exit_bias[t] = dia[t];
  }
  // Sizes not set below stay 0. umhex_mv_predict uses the entry as a divisor factor, so it must be
  // given one of these seven partition sizes.
  std::memset(st->block_type_by_size, 0, sizeof st->block_type_by_size);
  st->block_type_by_size[0][0] = 7;  // [width / 4 - 1][height / 4 - 1]
  st->block_type_by_size[0][1] = 6;
  st->block_type_by_size[1][0] = 5;
  st->block_type_by_size[1][1] = 4;
  st->block_type_by_size[1][3] = 3;
  st->block_type_by_size[3][1] = 2;
  st->block_type_by_size[3][3] = 1;
}

int64_t UMHEX_get_mem(VideoState *p_Vid, InputConfig *p_Inp) {
  UmhexState *st = new (std::nothrow) UmhexState();
  if (st == nullptr) alloc_failure_exit("init_mv_block: p_Vid->p_UMHex");
  p_Vid->p_UMHex = st;
  const int W = p_Vid->width, H = p_Vid->height, S = p_Inp->SearchRange;
  // The extra entry lets umhex_intra_sad_init read column + 1 at the right edge.
  st->flag_intra.assign((size_t)W / 16 + 1, 0);
  st->visit_side = 2 * S + 1;
  st->visit_map.assign((size_t)st->visit_side * st->visit_side, 0);
  // Takes the count from p_ME when that exists, so the motion search state should be set up first.
  // At least one reference is kept so that the table is not empty.
  st->refs = std::max(1, p_Vid->p_ME ? p_Vid->p_ME->ref_count_max : p_Vid->max_num_references);
  st->w4 = W / 4;
  st->h4 = H / 4;
  st->ref_cost.assign((size_t)st->refs * 9 * 16, 0);
  const size_t plane = (size_t)9 * st->h4 * st->w4;
  st->cost_l0.assign(plane, 0);
  st->cost_l1.assign(plane, 0);
  st->ref_min_cost.assign((size_t)7 * st->w4, 0);
  if (p_Inp->BiPredMotionEstimation) {
    st->bi_cost_l0.assign(plane, 0);
    st->bi_cost_l1.assign(plane, 0);
  }
  umhex_define_constants(p_Vid);
  return (int64_t)(st->flag_intra.size() + st->visit_map.size() +
                   sizeof(distblk) * (st->ref_cost.size() + 4 * plane + st->ref_min_cost.size()));
}

void umhex_free_mem(VideoState *p_Vid, InputConfig *) {
  delete p_Vid->p_UMHex;
  // With the pointer cleared, a second call deletes null and does nothing.
  p_Vid->p_UMHex = nullptr;
}

void umhex_setup_mb(VideoState *p_Vid, InputConfig *p_Inp) {
  UmhexState *st = p_Vid->p_UMHex;
  const int qp = p_Inp->QPPSlice, U = p_Inp->UMHexScale, W = p_Vid->width;
  // W / 176 is an integer division: width 352 gives 2, and with UMHexScale 10 the factor s is 1 -
  // 1 + 2 = 2.
  const float s = (float)(1 - 0.1 * U + 0.1 * U * (W / 176));
  const float g = (float)(1 - (qp / 51.0) * 0.9);
  const int qshift = qp / 6 + 15;
  int L = p_Vid->p_Quant ? p_Vid->p_Quant->coeff_params_4x4[0][1][qp % 6][0][0].quant_scale : 0;
  // Keeps the division below defined when there are no quantiser tables or the entry is zero.
  if (L < 1) L = 1;
  // Five sixths of 2^qshift over the quantiser scale. At QP 28 qshift is 19, and with L = 8192 the
  // result is 436907 / 8192 = 53.
  const int q = ((1 << qshift) - (1 << qshift) / 6) / L;
  const float t = (float)(2 * q / (double)22.44f * s);
  float *c = st->pred_cost_scale;
  c[7] = t * 256 * 32;
  c[6] = c[7] * 4 * 32;
  c[5] = c[7] * 4 * 32;
  c[4] = c[5] * 4 * 32;
  c[3] = c[4] * 4 * 32;
  c[2] = c[4] * 4 * 32;
  c[1] = c[2] * 4 * 32;
  for (int b = 1; b < 8; ++b) {
    const long double f = (long double)s * g * 32;
    st->early_stop_thr[b] = (distblk)(kEarlyStop[b] * f);
    st->grid_stop_thr[b] = (distblk)(kGridStop[b] * f);
    st->prev_ref_stop_thr[b] = (distblk)(kPrevRef[b] * f);
    st->dsr_thr[b] = (distblk)(kDynamicRange[b] * f);
  }
}

void umhex_intra_sad_init(Macroblock *currMB) {
  UmhexState *st = state_of(currMB);
  const Slice *s = currMB->p_Slice;
  // Intra slices leave intra_nearby as it was, since they run no motion search.
  if (s->slice_type == I_SLICE || s->slice_type == SI_SLICE) return;
  const int col = currMB->sample_x / 16;
  const std::vector<uint8_t> &f = st->flag_intra;
  // The first macroblock has no neighbours, the first column looks only above, and the first row
  // only to the left. Elsewhere left, above and above right count, which relies on raster order
  // and on umhex_reset_mb_stats having run for the left macroblock.
  if (currMB->sample_x == 0 && currMB->sample_y == 0) st->intra_nearby = 0;
  else if (currMB->sample_x == 0) st->intra_nearby = f[0];
  else if (currMB->sample_y == 0) st->intra_nearby = f[col - 1];
  else st->intra_nearby = (f[col - 1] || f[col] || f[col + 1]) ? 1 : 0;
}

void umhex_reset_mb_stats(Macroblock *currMB, int list0_size) {
  UmhexState *st = state_of(currMB);
  const VideoState *p_Vid = currMB->p_Vid;
  const bool intra = currMB->mb_mode == MB_I4x4 || currMB->mb_mode == MB_I16x16;
  if (p_Vid->frame_index > 0) st->flag_intra[currMB->sample_x / 16] = intra ? 1 : 0;
  const int type = currMB->p_Slice->slice_type;
  if (!intra || !(type == P_SLICE || type == B_SLICE || type == SP_SLICE)) return;
  for (int t = 0; t < 9; ++t)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // An intra macroblock has no meaningful motion cost. Zeroing it keeps old values out of
        // later predictions, where a zero means no prediction.
        st->at(st->cost_l0, t, currMB->block_row + j, currMB->block_col + i) = 0;
        st->at(st->cost_l1, t, currMB->block_row + j, currMB->block_col + i) = 0;
        for (int l = 0; l < list0_size && l < st->refs; ++l) st->ref_cost_at(l, t, j, i) = 0;
      }
}

void umhex_mv_predict(Macroblock *currMB, MotionVector *pred, int ref_idx, int list, int x, int y, int width,
                      int height, MotionSearchBlock *blk) {
  UmhexState *st = state_of(currMB);
  VideoState *p_Vid = currMB->p_Vid;
  const InputConfig *p_Inp = currMB->p_Inp;
  // umhex_prepare_search must have set bipred_active and search_block_type for this block, as they
  // pick the cost plane and the type row read below.
  std::vector<distblk> &P = st->bipred_active ? (list == 1 ? st->bi_cost_l1 : st->bi_cost_l0)
                                              : (list == 1 ? st->cost_l1 : st->cost_l0);
  for (distblk &c : st->neighbour_cost) c = 0;
  PixelPos nb[4];
  get_neighbour_blocks(currMB, nb, x, y, width);
  const int t = st->search_block_type;
  // The bi-predictive planes are allocated only with BiPredMotionEstimation, so an empty one is
  // skipped and the neighbour costs stay zero.
  if ((p_Inp->UMHexDSR || p_Inp->BiPredMotionEstimation) && !P.empty()) {
    for (int k : {0, 1, 3})
      if (nb[k].available) st->neighbour_cost[k] = st->at(P, t, nb[k].pos_y, nb[k].pos_x);
    // As in H.264 motion prediction, the fourth neighbour stands in when the third is unavailable.
    st->neighbour_cost[2] = nb[2].available ? st->at(P, t, nb[2].pos_y, nb[2].pos_x) : st->neighbour_cost[3];
  }
  // The predictor of the block: the common median rules, without the depth cases.
  currMB->p_Slice->search.mv_predict(currMB, nb, pred, (int16_t)ref_idx, p_Vid->enc_motion_field, list, x, y, width, height,
                              0);
  if (!p_Inp->UMHexDSR) return;
  const int S = p_Inp->SearchRange;
  int available = 0;
  for (int k = 0; k < 3; ++k) available += nb[k].available ? 1 : 0;
  const distblk largest_cost = std::max({st->neighbour_cost[0], st->neighbour_cost[1], st->neighbour_cost[2]});
  int range[2] = {S, S};
  // With fewer than two neighbours there is too little evidence to narrow the window, and the full
  // range stays.
  if (available >= 2) {
    for (int comp = 0; comp < 2; ++comp) {
      int a[3];
      for (int k = 0; k < 3; ++k) {
        const MotionVector v = nb[k].available ? p_Vid->enc_motion_field[nb[k].pos_y][nb[k].pos_x].mv[list] : MotionVector{0, 0};
        a[k] = std::abs(comp == 0 ? v.mv_x : v.mv_y);
      }
      const int m = std::max({a[0], a[1], a[2]}), sum = a[0] + a[1] + a[2];
      // Small neighbour motion gives a small base range. With S = 32 it is 4 for all-zero vectors,
      // 6 for a sum up to 3 and 8 above that. Components of 5, 2 and 0 give a base of 8, raised to
      // 2 * 5 = 10.
      const int base = sum == 0 ? (S + 4) >> 3 : sum <= 3 ? (3 * S + 8) >> 4 : (S + 2) >> 2;
      range[comp] = std::min(S, std::max(base, 2 * m));
      // A costly neighbour suggests that its vector predicts poorly, so the narrowing is dropped.
      if (largest_cost > st->dsr_thr[t]) range[comp] = S;
    }
  }
  // The larger range serves both directions, converted to quarter samples.
  const int R = 4 * std::max(range[0], range[1]);
  int d = 1;
  if (p_Inp->RestrictSearchRange == 1) d = 1 + std::min(ref_idx, 1);
  else if (p_Inp->RestrictSearchRange == 0) {
    const int wt = st->block_type_by_size[std::clamp(width / 4 - 1, 0, 3)][std::clamp(height / 4 - 1, 0, 3)];
    // Halved for references after the first and halved again for blocks below 16x16: an 8x8 block
    // at reference 1 with R = 128 gets d = 4 and a window of -32 to 32.
    d = (1 + std::min(ref_idx, 1)) * std::min(2, wt);
  }
  blk->search_window[0] = -R / d;
  blk->search_window[1] = R / d;
  blk->search_window[2] = -R / d;
  blk->search_window[3] = R / d;
}

distblk umhex_integer_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                             int lambda) {
  UmhexState *st = state_of(currMB);
  const int t = blk->block_type, L = blk->list, ref = blk->ref_idx;
  const MotionVector pos{blk->qpel_x, blk->qpel_y};
  const int r = search_range_of(blk, st);
  HexWalk w{{currMB, blk, hex_reference_of(currMB, L, ref), nullptr, mv_add(pos, blk->mv[L]), mv_add(pos, *pred),
             {0, 0}, {0, 0}, r, lambda, false, min_cost, {0, 0}},
            st};
  clear_visits(st, r);
  w.measure_centre(w.min);
  w.diamond();
  // The zero vector is tried as a second start unless the first start was already there.
  if (!mv_same(w.center, pos)) {
    w.measure(pos);
    w.diamond();
  }
  // Gives up early on a later reference when an earlier one already did very well for this block
  // type and column. The costs are still stored below.
  const bool prev_ref_end = ref > 0 && currMB->p_Slice->structure == FRAME && w.min > st->early_stop_thr[t] &&
                            st->ref_min_at(t - 1, blk->block_col) < st->prev_ref_stop_thr[t];
  if (!prev_ref_end && w.min >= st->early_stop_thr[t]) {
    // Must come before the convergence set-up and the two candidates below, which read the fields
    // it fills.
    set_predictors(currMB, ref, L, blk->block_y, blk->block_x, t, currMB->p_Slice->all_mv);
    const Convergence cv = convergence_of(st, t, st->pred_cost, false);
    if (t > 1) w.measure(mv_add(pos, mv_whole_toward_zero(st->uplayer_pred_mv)));
    if (st->temporal_pred_valid) w.measure(mv_add(pos, mv_whole_toward_zero(st->temporal_pred_mv)));
    w.diamond();
    Jump first = cv.test(w.min);
    // 4x4 blocks go straight to the hexagon and skip the cross, square and grid.
    if (first == Jump::None && t == 7) first = Jump::Hexagon;
    // Ring m reaches 4m samples, so r >> 2 rings span the window: 4 rings for r = 16.
    staged_walk(w, cv, first, r >> 2, st->grid_stop_thr[t]);
  }
  // Store the result costs for later predictions.
  for (int j = 0; j < blk->height / 4; ++j)
    for (int i = 0; i < blk->width / 4; ++i) {
      const int y4 = currMB->block_row + blk->block_y + j, x4 = currMB->block_col + blk->block_x + i;
      if (L == 0) {
        if (ref < st->refs) st->ref_cost_at(ref, t, blk->block_y + j, blk->block_x + i) = w.min;
        if (ref == 0) st->at(st->cost_l0, t, y4, x4) = w.min;
      } else {
        st->at(st->cost_l1, t, y4, x4) = w.min;
      }
    }
  distblk &rm = st->ref_min_at(t - 1, blk->block_col);
  // Reference 0 starts a new minimum for the block and later references can only lower it.
  rm = ref == 0 ? w.min : std::min(rm, w.min);
  // The walk works in picture positions, so the block's own position is taken off again to give a
  // motion vector.
  blk->mv[L] = mv_sub(w.best, pos);
  return w.min;
}

distblk umhex_bipred_search(Macroblock *currMB, int list, MotionVector *pred1, MotionVector *pred2, MotionVector *mv1,
                            MotionVector *mv2, MotionSearchBlock *blk, int search_range, distblk min_cost, int lambda) {
  UmhexState *st = state_of(currMB);
  const InputConfig *p_Inp = currMB->p_Inp;
  const int t = blk->block_type;
  const MotionVector pos{blk->qpel_x, blk->qpel_y};
  const int r = std::clamp(search_range >> 2, 0, (st->visit_side - 1) / 2);
  HexWalk w{{currMB, blk, hex_reference_of(currMB, list, blk->ref_idx), hex_reference_of(currMB, list ^ 1, 0),
             mv_add(pos, *mv1), mv_add(pos, *pred1), mv_add(pos, *mv2), mv_add(pos, *pred2), r, lambda, true, min_cost,
             {0, 0}},
            st};
  clear_visits(st, r);
  w.measure_centre(DISTBLK_MAX);
  w.diamond();
  if (!mv_same(w.center, pos)) {
    w.measure(pos);
    w.diamond();
  }
  if (w.min >= st->early_stop_thr[t]) {
    const int B = p_Inp->NumberBFrames;
    const int b_pictures = currMB->p_Vid->p_Stats ? currMB->p_Vid->p_Stats->pictures_by_type[B_SLICE] : 0;
    const int k = b_pictures % (B + 1);
    MotionVector *****sets = currMB->p_Slice->bipred_motion_sets[0];
    if (list == 0 && sets != nullptr)
      st->temporal_pred_mv = scaled_vector(sets[1][0][t][blk->block_y][blk->block_x], -k, B - k + 1);
    // Uses the costs that umhex_mv_predict left for this block. A missing left or upper neighbour
    // leaves a zero, which turns the convergence jumps off.
    const distblk pc = std::min({st->neighbour_cost[0], st->neighbour_cost[1], st->neighbour_cost[2]});
    const Convergence cv = convergence_of(st, t, pc, true);
    if (list == 0) w.measure(mv_add(pos, mv_whole_toward_zero(st->temporal_pred_mv)));
    w.diamond();
    // The ring count comes from the full SearchRange and not from r. Points outside the window are
    // dropped by measure().
    staged_walk(w, cv, cv.test(w.min), p_Inp->SearchRange >> 2, st->grid_stop_thr[t]);
  }
  std::vector<distblk> &m = list == 0 ? st->bi_cost_l0 : st->bi_cost_l1;
  if (!m.empty())
    for (int j = 0; j < blk->height / 4; ++j)
      for (int i = 0; i < blk->width / 4; ++i)
        st->at(m, t, currMB->block_row + blk->block_y + j, currMB->block_col + blk->block_x + i) = w.min;
  *mv1 = mv_sub(w.best, pos);
  return w.min;
}

namespace {

// Starts from the integer result. The first point keeps only the quarter-sample phase of the
// predictor, 0 to 3 per component: a predictor of -3 against a vector of 4 gives -7 & 3 = 1.
distblk umhex_subpel_diamond(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min, int lambda) {
  UmhexState *st = state_of(currMB);
  const MotionVector mv = blk->mv[blk->list];
  SubpelDiamond d{currMB, blk, hex_reference_of(currMB, blk->list, blk->ref_idx), *pred, lambda, st->subpel_visit_map,
                  mv, mv, min};
  d.start();
  // The predictor's quarter-sample phase first; no early stop.
  d.walk({(int16_t)((pred->mv_x - mv.mv_x) & 3), (int16_t)((pred->mv_y - mv.mv_y) & 3)}, kSubDiamond, 0);
  return d.finish();
}

}  // namespace

distblk umhex_sub_pel_search(Macroblock *currMB, MotionVector *pred, MotionSearchBlock *blk, distblk min_cost,
                             int *lambda_factor) {
  // Types 1 to 3 (16x16, 16x8 and 8x16) take the common sub-sample search, and smaller blocks take
  // the diamond with the quarter-sample entry of lambda_factor.
  if (blk->block_type <= 3) return subpel_search(currMB, pred, blk, min_cost, lambda_factor);
  return umhex_subpel_diamond(currMB, pred, blk, min_cost, lambda_factor[2]);
}

// Call this before umhex_mv_predict, whose cost lookups and range threshold depend on both values.
void umhex_prepare_search(Macroblock *currMB, int block_type, int bipred) {
  UmhexState *st = state_of(currMB);
  st->search_block_type = block_type;
  st->bipred_active = bipred;
}

}  // namespace quill::pack
