// EPZS slice preparation: the vector scale table between the references of
// each list (ratio of POC distances), and the co-located motion that the
// temporal predictors read, turned into list-0 and list-1 candidates: per
// frame block, and in MBAFF frames per field row for the field macroblocks.
#include <algorithm>
#include <cstdlib>

#include "epzs.h"
#include "global.h"
#include "input_config.h"
#include "parset.h"
#include "slice.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

int clip_poc(int v) { return std::min(127, std::max(-128, v)); }

// POC of the picture being coded as seen by list l (frame, top or bottom field lists).
int target_poc(const Slice *s, int l) {
  const VideoState *p_Vid = s->p_Vid;
  if (l < 2) return s->this_poc;
  return l < 4 ? p_Vid->toppoc : p_Vid->bottompoc;
}

struct ColocatedSources {
  StorablePicture *fs, *fs1;
};

// The field of frame X whose order count lies nearer `poc` (the bottom one on
// equal distance); X itself when its fields are not kept.
const StorablePicture *nearer_field_of(const StorablePicture *X, int poc) {
  if (X->top_field == nullptr || X->bottom_field == nullptr) return X;
  return std::abs(poc - X->top_field->poc) < std::abs(poc - X->bottom_field->poc) ? X->top_field : X->bottom_field;
}

// One co-located vector: T decides which picture X holds the motion, R and V
// are read from it (R at row j for the reference, V at row vj for the vector;
// with `v_from_field` V is read from X's field nearer the current picture).
void derive(const Slice *s, const int (*epzs_scale)[6][33], const PicMotionRecord &T, ColocatedSources src, int j,
            int i, int vj, int list_l, int N, int row, MotionVector *out0, MotionVector *out1,
            bool v_from_field = false) {
  int tempmv_scale[2] = {256, 0};
  int set = 0;
  StorablePicture *X = src.fs;
  if (T.ref_pic_id[0] == kNoPicture && s->listXsize[0] > 1) {
    X = src.fs1;
    set = 1;
  }
  if (X == nullptr || X->motion_field == nullptr) {
    *out0 = *out1 = {0, 0};
    return;
  }
  const StorablePicture *V = v_from_field ? nearer_field_of(X, s->this_poc) : X;
  if (V->motion_field == nullptr) V = X;
  const PicMotionRecord &R = X->motion_field[j][i];
  if (R.ref_pic_id[0] == kNoPicture) {
    *out0 = *out1 = {0, 0};
    return;
  }
  const int n = std::min(N, (int)s->listXsize[list_l]);
  for (int k = 0; k < n; ++k)
    if (picture_id(s->listX[list_l][k]) == R.ref_pic_id[0]) {
      tempmv_scale[0] = epzs_scale[set][row][k];
      tempmv_scale[1] = epzs_scale[set][row + 1][k];
      break;
    }
  epzs_scale_colocated_mv(out0, out1, tempmv_scale, V->motion_field[vj][i].mv[0], 8);
}

// The co-located vectors of the field macroblocks of an MBAFF frame, per
// field row: each field reads the motion of the first field of its own parity
// in the co-located list (its second entry as the fallback for a block
// without list-0 reference), and a vector that a frame macroblock left comes
// to field units.
void prepare_field_mb_motion(const Slice *s, const int (*epzs_scale)[6][33], const StorablePicture *fs,
                             int nact, EpzsColocated *col) {
  if (col->top_mv[0].empty()) return;
  const int c = s->slice_type == 1 ? 1 : 0;
  const int cols = std::min(fs->plane_width / 4, col->width / 4);
  for (const int offset : {4, 2}) {  // bottom field, then top field
    const int l = c + offset;
    if (s->listX[l] == nullptr || s->listXsize[l] == 0) continue;
    ColocatedSources src{s->listX[l][0], s->listX[l][s->listXsize[l] > 1 ? 1 : 0]};
    if (src.fs->motion_field == nullptr) continue;
    std::vector<MotionVector> *out = offset == 2 ? col->top_mv : col->bottom_mv;
    const int rows = std::min({src.fs->plane_height / 4, fs->plane_height / 8, col->height / 8});
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < cols; ++i) {
        MotionVector &v0 = out[0][(size_t)j * (col->width / 4) + i], &v1 = out[1][(size_t)j * (col->width / 4) + i];
        derive(s, epzs_scale, src.fs->motion_field[j][i], src, j, i, j, offset, 2 * nact, offset, &v0, &v1);
        if (fs->motion_field[2 * j][i].field == 0) {
          v0.mv_y = (int16_t)((v0.mv_y + 1) >> 1);
          v1.mv_y = (int16_t)((v1.mv_y + 1) >> 1);
        }
      }
  }
}

}  // namespace

int epzs_scale_factor(int tb, int td) {
  if (td == 0) return 256;
  const int q = (16384 + std::abs(td / 2)) / td;
  return std::min(2047, std::max(-2048, (tb * q + 32) >> 6));
}

void epzs_scale_colocated_mv(MotionVector *out0, MotionVector *out1, const int *tempmv_scale, MotionVector v,
                             int shift) {
  const int round = 1 << (shift - 1);
  auto one = [&](int c, int f) { return (int16_t)std::min(32767, std::max(-32768, (c * f + round) >> shift)); };
  *out0 = {one(v.mv_x, tempmv_scale[0]), one(v.mv_y, tempmv_scale[0])};
  *out1 = {one(v.mv_x, tempmv_scale[1]), one(v.mv_y, tempmv_scale[1])};
}

void epzs_prepare_slice(Slice *s) {
  EpzsState *st = s->p_EPZS;
  if (st == nullptr) return;
  const InputConfig *p_Inp = s->p_Inp;
  const bool mbaff = s->mb_aff_frame_flag != 0;
  const int lists = mbaff ? 6 : 2;

  // 1. Scale table between references of one list.
  for (int l = 0; l < lists; ++l) {
    if (s->listX[l] == nullptr) continue;
    const int P = target_poc(s, l);
    for (int k = 0; k < s->listXsize[l] && k < 32; ++k)
      for (int i = 0; i < s->listXsize[l] && i < 32; ++i) {
        const int tb = clip_poc(P - s->listX[l][i]->poc), td = clip_poc(P - s->listX[l][k]->poc);
        st->mv_scale[l][i][k] = epzs_scale_factor(tb, td);
      }
  }
  if (!p_Inp->EPZSTemporal || st->colocated == nullptr) return;

  // 2. Co-located scale factors.
  const int c = s->slice_type == 1 ? 1 : 0;
  if (s->listX[c] == nullptr || s->listXsize[c] == 0) return;
  int epzs_scale[2][6][33];
  for (auto &set : epzs_scale)
    for (auto &row : set)
      for (int &e : row) e = 256;
  for (int r = 0; r < (mbaff ? 6 : 1); r += 2) {
    if (s->listX[r] == nullptr || s->listX[c + r] == nullptr || s->listXsize[c + r] == 0) continue;
    const int P = target_poc(s, r);
    for (int i = 0; i < s->listXsize[r] && i < 32; ++i) {
      const int tb = clip_poc(P - s->listX[r][i]->poc);
      for (int set = 0; set < 2; ++set) {
        const int second = set == 1 && s->listXsize[c + r] >= 2 ? 1 : 0;
        const int td = clip_poc(s->listX[c + r][second]->poc - s->listX[r][i]->poc);
        const int g = epzs_scale_factor(tb, td);
        epzs_scale[set][r][i] = (st->mv_scale[r][second][i] * g + 128) >> 8;
        epzs_scale[set][r + 1][i] = g - 256;
      }
    }
  }

  // 3. Co-located pictures.
  ColocatedSources src{s->listX[c][0], s->listXsize[c] >= 2 ? s->listX[c][1] : s->listX[c][0]};
  if (!mbaff && s->structure != 0 && src.fs->structure != s->structure && src.fs->coded_as_frame) {
    StorablePicture *frame = s->listX[c][0];
    if (frame->top_field && frame->bottom_field) {
      src.fs = s->structure == 1 ? frame->top_field : frame->bottom_field;
      src.fs1 = s->structure == 1 ? frame->bottom_field : frame->top_field;
    }
  }
  StorablePicture *fs = src.fs;
  if (fs == nullptr || fs->motion_field == nullptr) return;

  // 4./5. Passes over the blocks of fs.
  EpzsColocated *col = st->colocated;
  const int frame_mbs_only = s->active_sps ? s->active_sps->frame_mbs_only_flag : 1;
  const int nact = s->num_ref_idx_active[0];
  const int rows = std::min(fs->plane_height / 4, col->height / 4), cols = std::min(fs->plane_width / 4, col->width / 4);
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) {
      MotionVector *o0 = &col->frame(0, j)[i], *o1 = &col->frame(1, j)[i];
      derive(s, epzs_scale, fs->motion_field[j][i], src, j, i, j, 0, nact, 0, o0, o1);
    }
  if (frame_mbs_only) return;
  if (s->structure == 0) {
    // A field block of the co-located frame, seen from a frame slice: the
    // reference of its pair's top macroblock row, the vector from the field
    // of the picture holding the motion nearer the current picture.
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < cols; ++i) {
        if (fs->motion_field[j][i].field == 0) continue;
        const int jj = 8 * (j >> 3) + ((j & 7) >> 1);
        derive(s, epzs_scale, fs->motion_field[jj][i], src, jj, i, j >> 1, 0, nact, 0, &col->frame(0, j)[i],
               &col->frame(1, j)[i], true);
      }
  }
  if (mbaff) prepare_field_mb_motion(s, epzs_scale, fs, nact, col);
  // Then the vertical components come to the slice's own structure.
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) {
      const bool field_block = fs->motion_field[j][i].field != 0;
      MotionVector &v0 = col->frame(0, j)[i], &v1 = col->frame(1, j)[i];
      if (field_block && (mbaff || s->structure == 0)) {
        v0.mv_y = (int16_t)(v0.mv_y * 2);
        v1.mv_y = (int16_t)(v1.mv_y * 2);
      } else if (!field_block && s->structure != 0) {
        v0.mv_y = (int16_t)((v0.mv_y + 1) >> 1);
        v1.mv_y = (int16_t)((v1.mv_y + 1) >> 1);
      }
    }
}

}  // namespace quill::pack
