// Motion-vector prediction of the decoder: the frame predictor with the
// depth-based substitutes of texture blocks, the MBAFF predictor with its
// field/frame scaling (H.264 8.4.1.3.1), and the disparities taken from the
// co-located depth picture.
#include <initializer_list>

#include "dpb_buffer.h"
#include "mb_layer.h"
#include "mv_predictor.h"

namespace quill::play {

namespace {

// Gives null for a negative index, for one past the end of the list and for an empty entry, so
// callers test the result and not the index. field_list_offset switches to the lists of a field
// macroblock.
const StorablePicture *target_picture(const Macroblock *mb, int list, int r) {
  const Slice *s = mb->slice;
  const int l = list + mb->field_list_offset;
  if (r < 0 || r >= s->listXsize[l]) return nullptr;
  return s->listX[l][r];
}

// The co-located depth picture of a texture block and its resolution shift.
const StorablePicture *depth_picture(const Macroblock *mb, int *shift) {
  // Returns null when there is no partner picture or it has no luma plane, and shift is then left
  // unwritten. The shift is decided by the width alone, yet callers apply it to both axes.
  const StorablePicture *pic = mb->slice->dec_picture;
  const StorablePicture *d = pic != nullptr ? pic->partner : nullptr;
  if (d == nullptr || d->imgY == nullptr) return nullptr;
  *shift = d->size_x * 2 == pic->size_x ? 1 : 0;
  return d;
}

// The table is indexed by a depth sample and its low 16 bits are the horizontal component. Views
// are displaced sideways, so the vertical one is 0. A missing table means no disparity.
MotionVector disparity_vector(const int *table, int depth) {
  if (table == nullptr) return MotionVector{0, 0};
  return MotionVector{static_cast<int16_t>(table[depth] & 0xFFFF), 0};
}

int clip_index(int v, int last) { return v < 0 ? 0 : (v > last ? last : v); }

// Works on copies, so the MBAFF predictor can scale them without altering the motion field.
// Unavailable neighbours get index -1 and a zero vector, the values select_mv_predictor receives
// for them.
void collect(const Macroblock *mb, const NeighbourPos nb[3], PicMotionRecord **motion, int list, int ref[3],
             MotionVector mv[3], int avail[3]) {
  (void)mb;
  for (int i = 0; i < 3; ++i) {
    avail[i] = nb[i].available;
    if (avail[i]) {
      const PicMotionRecord &m = motion[nb[i].pos_y][nb[i].pos_x];
      ref[i] = m.ref_idx[list];
      mv[i] = m.mv[list];
    } else {
      ref[i] = -1;
      mv[i] = MotionVector{0, 0};
    }
  }
}

}  // namespace

// Shares the signature of the two disparity functions, so prediction code calls through the
// slice's pointer without testing whether depth is in use.
MotionVector disparity_none(Macroblock *, int, int, int, int, const int *) { return MotionVector{0, 0}; }

void init_mv_prediction_functions(Slice *currSlice) {
  // Both pointers follow the same flag and belong together: the MBAFF predictor looks up each
  // neighbour's macroblock by mb_addr, which the neighbour search supplies. This has to run before
  // any vector of the slice is predicted.
  currSlice->mv_predict = currSlice->mb_aff_frame_flag ? predict_mv_mbaff : predict_mv_frame;
  currSlice->mvp_neighbours = currSlice->mb_aff_frame_flag ? mvp_neighbours<true> : mvp_neighbours<false>;
  // Frame and MBAFF slices alike: texture slices with depth-based motion
  // prediction take their disparities from depth, all others the zero vector.
  const bool from_depth = !currSlice->is_depth && currSlice->depth_based_mvp_flag;
  currSlice->depth_disparity_block = from_depth ? disparity_block_mean : disparity_none;
  currSlice->depth_disparity_corners = from_depth ? disparity_block_corners : disparity_none;
}

MotionVector disparity_block_corners(Macroblock *currMB, int x, int y, int width, int height, const int *table) {
  int s = 0;
  const StorablePicture *d = depth_picture(currMB, &s);
  if (d == nullptr) return MotionVector{0, 0};
  const int x0 = (currMB->luma_x + x) >> s, y0 = (currMB->luma_y + y) >> s;
  // The far corner is inclusive and held inside the depth picture. At half resolution, a 16 wide
  // block at luma x = 24 covers depth columns 12 to 12 + 8 - 1 = 19.
  const int x1 = clip_index(x0 + (width >> s) - 1, d->size_x - 1);
  const int y1 = clip_index(y0 + (height >> s) - 1, d->size_y - 1);
  // The largest of the four corner samples represents the block, which costs four reads instead of
  // a full scan.
  int m = d->imgY[y0][x0];
  for (int v : {static_cast<int>(d->imgY[y0][x1]), static_cast<int>(d->imgY[y1][x0]), static_cast<int>(d->imgY[y1][x1])})
    if (v > m) m = v;
  return disparity_vector(table, m);
}

MotionVector disparity_block_mean(Macroblock *currMB, int x, int y, int width, int height, const int *table) {
  int s = 0;
  const StorablePicture *d = depth_picture(currMB, &s);
  if (d == nullptr) return MotionVector{0, 0};
  const int x0 = (currMB->luma_x + x) >> s, y0 = (currMB->luma_y + y) >> s;
  const int w = width >> s, h = height >> s;
  int sum = 0;
  // Coordinates past the right or bottom edge are clipped, so edge samples are counted repeatedly
  // and the divisor stays w * h.
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) sum += d->imgY[clip_index(y0 + j, d->size_y - 1)][clip_index(x0 + i, d->size_x - 1)];
  const int count = w * h;
  // Adding 0.5 before the truncation rounds to nearest: a sum of 10 over 4 samples gives 2.5 and
  // then 3.
  const int mean = static_cast<int>(static_cast<double>(sum) / count + 0.5);
  return disparity_vector(table, mean);
}

// Marks neighbours in place as unavailable when their reference is of another kind than the
// target, since temporal and inter-view vectors do not predict each other. It therefore has to run
// before the predictor reads nb.
void dmvp_filter_candidates(Macroblock *currMB, NeighbourPos nb[3], PicMotionRecord **motion, int list, int ref_idx) {
  const StorablePicture *R = target_picture(currMB, list, ref_idx);
  if (R == nullptr) return;
  const bool vsp = is_vsp_picture(R);
  for (int i = 0; i < 3; ++i) {
    if (!nb[i].available) continue;
    const int n = motion[nb[i].pos_y][nb[i].pos_x].ref_idx[list];
    // A neighbour that does not use this list stays available, because availability itself
    // influences the choice of predictor.
    if (n < 0) continue;
    const StorablePicture *N = target_picture(currMB, list, n);
    const bool same_kind = vsp ? is_vsp_picture(N) : N != nullptr && N->view_id == R->view_id;
    if (!same_kind) nb[i].available = 0;
  }
}

void interview_motion_candidate(Macroblock *currMB, int width, int height, int list, int view_id, int8_t *ref_idx,
                                MotionVector *mv) {
  *ref_idx = -1;
  *mv = MotionVector{0, 0};
  Slice *s = currMB->slice;
  // Each early return leaves index -1 and a zero vector, which the caller treats as no candidate.
  // A view has nothing to borrow from itself.
  if (view_id == s->view_id) return;
  const StorablePicture *ref = nullptr;
  // The search runs through list 0 even for list 1 motion; the list parameter selects which half
  // of the record found is returned.
  for (int i = 0; i < s->listXsize[0]; ++i) {
    const StorablePicture *p = s->listX[0][i];
    if (p != nullptr && p->view_id == view_id && p->frame_poc == s->framepoc) {
      ref = p;
      break;
    }
  }
  if (ref == nullptr || ref->mv_info == nullptr) return;
  int d = 0;
  if (!s->is_depth) d = disparity_block_corners(currMB, 0, 0, width, height, currMB->p_Vid->disparity_table_l0).mv_x;
  // The disparity is in quarter samples, hence the shift. With luma_x 32, width 16 and d = -20, px
  // is 32 + 8 - 5 = 35, which falls in block column 8.
  int px = currMB->luma_x + width / 2 + (d >> 2);
  int py = currMB->luma_y + height / 2;
  const int col = px <= 3 ? 0 : clip_index(px >> 2, ref->size_x / 4 - 1);
  const int row = py <= 3 ? 0 : clip_index(py >> 2, ref->size_y / 4 - 1);
  const PicMotionRecord &m = ref->mv_info[row][col];
  *ref_idx = m.ref_idx[list];
  *mv = m.mv[list];
}

MotionVector predict_mv_frame(Macroblock *currMB, const NeighbourPos nb[3], int ref_idx, PicMotionRecord **motion,
                              int list, int x, int y, int width, int height, int depth_based) {
  int ref[3], avail[3];
  MotionVector mv[3];
  collect(currMB, nb, motion, list, ref, mv, avail);
  const StorablePicture *target = target_picture(currMB, list, ref_idx);
  // Blocks predicted from a view synthesis picture start from the zero vector, whatever their
  // neighbours hold.
  if (is_vsp_picture(target)) return MotionVector{0, 0};
  const MvpShape shape = mvp_shape(x, y, width, height);
  // The substitutes apply only when no single neighbour is selected by shape or by a unique
  // reference match. Otherwise the normal rule at the end decides.
  if (depth_based && target != nullptr && mvp_matching_source(ref, ref_idx, shape) < 0) {
    MotionVector v[3];
    for (int i = 0; i < 3; ++i) {
      // Neighbours with the wanted reference keep their vector. The others are replaced by the
      // disparity if the target belongs to another view, or by motion borrowed from the other view
      // if it belongs to the same one.
      if (avail[i] && ref[i] == ref_idx) {
        v[i] = mv[i];
      } else if (target->view_id != currMB->slice->view_id) {
        const int *table = list == 0 ? currMB->p_Vid->disparity_table_l0 : currMB->p_Vid->disparity_table_l1;
        v[i] = currMB->slice->depth_disparity_corners(currMB, x, y, width, height, table);
      } else {
        int8_t cand_ref;
        MotionVector cand;
        interview_motion_candidate(currMB, width, height, list, currMB->ivmp_view_id, &cand_ref, &cand);
        v[i] = cand_ref == ref_idx ? cand : MotionVector{0, 0};
      }
    }
    // The median is taken for each component separately, so the result may combine two neighbours:
    // x values 4, 10 and -2 give 4.
    return MotionVector{static_cast<int16_t>(median3(v[0].mv_x, v[1].mv_x, v[2].mv_x)),
                        static_cast<int16_t>(median3(v[0].mv_y, v[1].mv_y, v[2].mv_y))};
  }
  return select_mv_predictor(ref, mv, avail, ref_idx, shape);
}

MotionVector predict_mv_mbaff(Macroblock *currMB, const NeighbourPos nb[3], int ref_idx, PicMotionRecord **motion,
                              int list, int x, int y, int width, int height, int depth_based) {
  (void)depth_based;
  int ref[3], avail[3];
  MotionVector mv[3];
  collect(currMB, nb, motion, list, ref, mv, avail);
  const Macroblock *mbs = currMB->slice->mb_data;
  for (int i = 0; i < 3; ++i) {
    if (!avail[i]) continue;
    const bool nb_field = mbs[nb[i].mb_addr].mb_field != 0;
    // A field has half the lines of a frame and each frame contributes two fields, so the index
    // doubles and the vertical component halves. The division truncates towards zero: -5 becomes
    // -2, where a shift would give -3.
    if (currMB->mb_field && !nb_field) {
      if (ref[i] >= 0) ref[i] *= 2;
      mv[i].mv_y = static_cast<int16_t>(mv[i].mv_y / 2);
    } else if (!currMB->mb_field && nb_field) {
      // The reverse case: field indices 2 and 3 both belong to frame index 1, and the vertical
      // component doubles. This scaling must precede the selection, which compares indices with
      // ref_idx.
      ref[i] = ref[i] < 0 ? -1 : ref[i] >> 1;
      mv[i].mv_y = static_cast<int16_t>(mv[i].mv_y * 2);
    }
  }
  return select_mv_predictor(ref, mv, avail, ref_idx, mvp_shape(x, y, width, height));
}

}  // namespace quill::play
