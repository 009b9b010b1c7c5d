// Chroma sample fetch of motion compensation, the two forms of the layer's
// slot. Both give the H.264 chroma interpolation with coordinates clamped to
// the picture; the plane form reads the precomputed eighth-sample phases.
#include "chroma_fetch.h"

#include <algorithm>

#include "global.h"
#include "macroblock.h"
#include "storable_picture.h"
#include "subpel_filter.h"

namespace quill::pack {

namespace {

int log2_of(int n) { return n >= 8 ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0; }

}  // namespace

void chroma_fetch_plane(Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                        StorablePicture *ref, int uv) {
  // Masks and shifts follow the phase grid the reference was built with.
  const int mask_x = ref->chroma_grid_nx - 1, mask_y = ref->chroma_grid_ny - 1;
  const int sx = log2_of(ref->chroma_grid_nx), sy = log2_of(ref->chroma_grid_ny);
  const int adj = chroma_mv_adjust(currMB, ref);
  imgpel ****phases = ref->chroma_phase_planes[uv];
  for (int j = block_y; j < block_y + 4; ++j) {
    const MotionVector *mv_row = motion[j >> (4 - sy)];
    const int y0 = (currMB->source_chroma_y + j) << sy;
    for (int i = block_x; i < block_x + 4; i += 2) {
      const MotionVector v = mv_row[i >> (4 - sx)];
      const int x = ((currMB->chroma_x + i) << sx) + v.mv_x, y = y0 + v.mv_y + adj;
      imgpel **plane = phases[y & mask_y][x & mask_x];
      const int row = std::clamp(y >> sy, -ref->pad_y_cr, ref->block_y_max_cr);
      const int col = std::clamp(x >> sx, -ref->pad_x_cr, ref->block_x_max_cr);
      out[(j - block_y) * 4 + (i - block_x)] = plane[row][col];
      out[(j - block_y) * 4 + (i - block_x) + 1] = plane[row][col + 1];
    }
  }
}

namespace {

// The eighth-sample fetch with the chroma macroblock size (cw, ch) a constant,
// so that the divisions by the grid factors become shifts. The samples of one
// motion vector (a group of cw/4 x ch/4) share their phase; a group whose
// samples and right and lower neighbours lie inside the reference reads them
// without the clamps, which leave such positions as they are (and the
// division rounds down there, as the shift does).
template <int cw, int ch>
void fetch_eighth(const Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                  const StorablePicture *ref, int uv) {
  constexpr int Fx = 64 / cw, Fy = 64 / ch, gw = cw / 4, gh = ch / 4;
  constexpr int lx = Fx == 8 ? 3 : Fx == 4 ? 2 : 0, ly = Fy == 8 ? 3 : Fy == 4 ? 2 : 0;
  static_assert((1 << lx) == Fx && (1 << ly) == Fy);
  const int adj = chroma_mv_adjust(currMB, ref);
  // The reference's own size: a field reference has half the rows.
  const int max_x = ref->plane_width_cr - 1, max_y = ref->plane_height_cr - 1;
  imgpel **S = ref->chroma_planes[uv];
  // One vector for the whole block (a partition of 8x8 luma samples or more)
  // with the block and its right and lower neighbours inside the reference:
  // one fraction, the block kernel.
  const MotionVector v0 = motion[block_y / gh][block_x / gw];
  bool one_vector = true;
  for (int gj = block_y; gj < block_y + 4; gj += gh)
    for (int gi = block_x; gi < block_x + 4; gi += gw) {
      const MotionVector v = motion[gj / gh][gi / gw];
      one_vector &= v.mv_x == v0.mv_x && v.mv_y == v0.mv_y;
    }
  if (one_vector) {
    const int gx = (currMB->chroma_x + block_x) * Fx + v0.mv_x;
    const int gy = (currMB->source_chroma_y + block_y) * Fy + v0.mv_y + adj;
    if (gx >= 0 && gy >= 0 && (gx >> lx) + 4 <= max_x && (gy >> ly) + 4 <= max_y) {
      const int fx = gx & (Fx - 1), fy = gy & (Fy - 1);
      const int weights[4] = {(Fx - fx) * (Fy - fy), fx * (Fy - fy), (Fx - fx) * fy, fx * fy};
      const imgpel *rows[5];
      for (int r = 0; r < 5; ++r) rows[r] = S[(gy >> ly) + r] + (gx >> lx);
      currMB->p_Vid->subpel_kernels.chroma_4x4(rows, weights, lx + ly, out);
      return;
    }
  }
  for (int gj = block_y; gj < block_y + 4; gj += gh)
    for (int gi = block_x; gi < block_x + 4; gi += gw) {
      const MotionVector v = motion[gj / gh][gi / gw];
      const int gx = (currMB->chroma_x + gi) * Fx + v.mv_x;
      const int gy = (currMB->source_chroma_y + gj) * Fy + v.mv_y + adj;
      const int fx = gx & (Fx - 1), fy = gy & (Fy - 1);
      if (gx >= 0 && gy >= 0 && (gx >> lx) + gw <= max_x && (gy >> ly) + gh <= max_y) {
        const int dx = fx != 0, dy = fy != 0;
        for (int r = 0; r < gh; ++r) {
          const imgpel *r0 = S[(gy >> ly) + r] + (gx >> lx), *r1 = S[(gy >> ly) + r + dy] + (gx >> lx);
          imgpel *o = out + (gj - block_y + r) * 4 + (gi - block_x);
          for (int c = 0; c < gw; ++c)
            o[c] = (imgpel)chroma_bilinear(r0[c], r0[c + dx], r1[c], r1[c + dx], fx, fy, Fx, Fy);
        }
        continue;
      }
      for (int j = gj; j < gj + gh; ++j)
        for (int i = gi; i < gi + gw; ++i) {
          const int px = (currMB->chroma_x + i) * Fx + v.mv_x;
          const int py = (currMB->source_chroma_y + j) * Fy + v.mv_y + adj;
          const int x0 = std::clamp(px / Fx, 0, max_x), x1 = std::clamp((px + Fx - 1) / Fx, 0, max_x);
          const int y0 = std::clamp(py / Fy, 0, max_y), y1 = std::clamp((py + Fy - 1) / Fy, 0, max_y);
          out[(j - block_y) * 4 + (i - block_x)] =
              (imgpel)chroma_bilinear(S[y0][x0], S[y0][x1], S[y1][x0], S[y1][x1], fx, fy, Fx, Fy);
        }
    }
}

}  // namespace

void chroma_fetch_eighth(Macroblock *currMB, imgpel out[16], int block_x, int block_y, MotionVector **motion,
                         StorablePicture *ref, int uv) {
  const VideoState *p_Vid = currMB->p_Vid;
  const int cw = p_Vid->mb_cr_size_x, ch = p_Vid->mb_cr_size_y;
  if (cw == 8 && ch == 8) fetch_eighth<8, 8>(currMB, out, block_x, block_y, motion, ref, uv);
  else if (cw == 8 && ch == 16) fetch_eighth<8, 16>(currMB, out, block_x, block_y, motion, ref, uv);
  else fetch_eighth<16, 16>(currMB, out, block_x, block_y, motion, ref, uv);
}

}  // namespace quill::pack
