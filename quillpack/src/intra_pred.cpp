// Intra luma prediction of 16x16, 8x8 and 4x4 blocks: reference samples with
// their availability, the H.264 predictors, and forming the block residual.
#include <cstdio>
#include <cstring>

#include "depth_intra.h"
#include "global.h"
#include "input_config.h"
#include "intra_directional.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "slice.h"
#include "storable_picture.h"
#include "transform.h"

namespace quill::pack {

// Collects the reconstructed samples around a luma block into a flat byte array and forms intra
// predictions from that array. The neighbour functions fill the array kept in the macroblock for a
// block size and plane and report which sides are usable; the predict functions then read it, so
// the fetch for the same block must come first. Unusable sides hold the neutral value, which lets
// the predictors run without testing each sample. Predictions land in slice buffers indexed by
// plane and mode, so several modes of a block can be compared side by side. DC is special: it may
// be handed to the two-region depth predictor instead.
bool intra_neighbour_usable(const Macroblock *mb, const PixelPos &p) {
  if (!p.available) return false;
  if (!mb->p_Inp->UseConstrainedIntraPred) return true;
  // Nor, in an SI slice, are SI macroblocks neighbours of one that is not SI
  // (H.264 8.3.1.2): their samples come from the switching decoding.
  if (mb->p_Slice->slice_type == SI_SLICE && !mb->si_macroblock) {
    const Macroblock &n = mb->p_Vid->mb_data[p.mb_addr];
    if (n.si_macroblock && n.mb_mode != MB_IPCM) return false;
  }
  // Without a map no neighbour is ruled out here; with one, a zero entry marks a macroblock that
  // constrained intra prediction may not use.
  const int16_t *intra_block = mb->p_Vid->intra_block;
  return intra_block == nullptr || intra_block[p.mb_addr] != 0;
}

namespace {

bool usable(const Macroblock *mb, const PixelPos &p) { return intra_neighbour_usable(mb, p); }

PixelPos locate(Macroblock *mb, int x, int y) {
  PixelPos p{};
  VideoState *p_Vid = mb->p_Vid;
  p_Vid->locate_neighbour(mb, x, y, p_Vid->mb_size[0], &p);
  return p;
}

imgpel neutral(const Macroblock *mb, int plane) { return mb->p_Vid->dc_pred_value_comp[plane]; }

// The left column of a block: in frame pictures it is one run of samples down
// A's column; in MBAFF pictures each sample is located on its own, since the
// rows can fall into different macroblocks of the left pair. With constrained
// intra prediction one inter sample makes the whole column unavailable.
bool fetch_left_column(Macroblock *mb, imgpel **pic, int x0, int y0, int n, bool mbaff, const PixelPos &a,
                       imgpel dc, uint8_t *out) {
  if (!mbaff) {
    const bool av = usable(mb, a);
    for (int i = 0; i < n; ++i) out[i] = av ? pic[a.pos_y + i][a.pos_x] : dc;
    return av;
  }
  PixelPos rows[16];
  // Without constrained intra prediction the availability of A alone decides for the whole column;
  // the rows are still located one by one for their positions.
  bool av = a.available;
  for (int i = 0; i < n; ++i) {
    rows[i] = locate(mb, x0 - 1, y0 + i);
    if (mb->p_Inp->UseConstrainedIntraPred && !usable(mb, rows[i])) av = false;
  }
  // Samples are read only after every row has been checked, because a late row can still turn the
  // whole column to the neutral value.
  for (int i = 0; i < n; ++i) out[i] = av ? pic[rows[i].pos_y][rows[i].pos_x] : dc;
  return av;
}

// Fetches the reference samples of an N x N block (N 4 or 8) into ref:
// [0] corner, [1..2N] the row above (upper right repeated when unavailable),
// [2N+1..3N] the column to the left.
void fetch_block_refs(Macroblock *mb, int plane, int block_x, int block_y, int n, bool mbaff, uint8_t *ref,
                      int *left, int *up, int *up_left, int *all) {
  imgpel **pic = mb->p_Vid->current_recon->current_plane;
  // The low four bits give the block's position inside its macroblock, so picture and macroblock
  // coordinates both work.
  const int x0 = block_x & 15, y0 = block_y & 15;
  const PixelPos a = locate(mb, x0 - 1, y0), b = locate(mb, x0, y0 - 1), c = locate(mb, x0 + n, y0 - 1),
                 d = locate(mb, x0 - 1, y0 - 1);
  bool av_b = usable(mb, b), av_c = usable(mb, c), av_d = usable(mb, d);
  // Blocks to the upper right of these are coded later inside the macroblock.
  if (n == 4 && x0 == 4 && (y0 == 4 || y0 == 12)) av_c = false;
  // For the last 8x8 block the upper right starts at (16, 7), inside the macroblock to the right,
  // which is coded later.
  if (n == 8 && x0 == 8 && y0 == 8) av_c = false;
  const imgpel dc = neutral(mb, plane);
  for (int i = 0; i < n; ++i) ref[1 + i] = av_b ? pic[b.pos_y][b.pos_x + i] : dc;
  // This must follow the row above: ref[n] is that row's last sample, or the neutral value when
  // the row is missing. For n = 4, ref[5..8] then repeat ref[4].
  for (int i = 0; i < n; ++i) ref[1 + n + i] = av_c ? pic[c.pos_y][c.pos_x + i] : ref[n];
  const bool av_a = fetch_left_column(mb, pic, x0, y0, n, mbaff, a, dc, ref + 1 + 2 * n);
  ref[0] = av_d ? pic[d.pos_y][d.pos_x] : dc;
  *left = av_a;
  *up = av_b;
  *up_left = av_d;
  *all = av_a && av_b && av_d;
}

// Fills 33 entries: the corner, 16 samples above, then 16 to the left from index 17. There is no
// upper right part, as no 16x16 mode reads one. In joint 4:4:4 the plane argument picks the
// reconstructed plane; otherwise the current plane is read and the argument selects only the
// neutral value and the destination array.
void fetch_intra16_refs(Macroblock *mb, int plane, bool mbaff, int *left, int *up, int *up_left) {
  StorablePicture *rec = mb->p_Vid->current_recon;
  imgpel **pic = mb->p_Slice->joint_444 ? (plane == 0 ? rec->luma_plane : rec->chroma_planes[plane - 1])
                                        : rec->current_plane;
  const PixelPos d = locate(mb, -1, -1), a = locate(mb, -1, 0), b = locate(mb, 0, -1);
  const bool av_b = usable(mb, b), av_d = usable(mb, d);
  uint8_t *ref = mb->intra16_ref[plane];
  const imgpel dc = neutral(mb, plane);
  for (int i = 0; i < 16; ++i) ref[1 + i] = av_b ? pic[b.pos_y][b.pos_x + i] : dc;
  const bool av_a = fetch_left_column(mb, pic, 0, 0, 16, mbaff, a, dc, ref + 17);
  ref[0] = av_d ? pic[d.pos_y][d.pos_x] : dc;
  *left = av_a;
  *up = av_b;
  *up_left = av_d;
}

// Directional prediction of an N x N block from the corner, 2N upper and N
// left samples (H.264 8.3.1.2 for N = 4, 8.3.2.2 for N = 8).
struct Refs {
  const uint8_t *top;   // p[0..2N-1, -1]
  const uint8_t *left;  // p[-1, 0..N-1]
  int corner;           // p[-1, -1]
};

// Modes 0 to 8 of an N x N block from its references: DC fills the block,
// the directional modes lay the references out as one edge (the left column
// from the bottom up, the corner, the row above) for the shared predictor.
template <int N> void predict_nxn(const Refs &r, int mode, int dc_value, imgpel **out) {
  if (mode == kIntraDc) {
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) out[y][x] = static_cast<imgpel>(dc_value);
    return;
  }
  // For N = 4, e[0..3] hold the left column from bottom to top, e[4] the corner and e[5..12] the
  // eight upper samples, so neighbouring entries are neighbours along the block's edge.
  int e[3 * N + 1];
  for (int k = 0; k < N; ++k) e[k] = r.left[N - 1 - k];
  e[N] = r.corner;
  for (int i = 0; i < 2 * N; ++i) e[N + 1 + i] = r.top[i];
  predict_intra_directional(e, N, mode, out, 0);
}

// Rounded mean of the usable sides. With n = 4 and both sides, sums of 40 and 80 give (40 + 80 +
// 4) >> 3 = 15.
int block_dc(const uint8_t *top, const uint8_t *left, int n, int log2n, int left_av, int up_av) {
  int st = 0, sl = 0;
  for (int i = 0; i < n; ++i) {
    st += top[i];
    sl += left[i];
  }
  if (left_av && up_av) return (st + sl + n) >> (log2n + 1);
  if (up_av) return (st + (n >> 1)) >> log2n;
  if (left_av) return (sl + (n >> 1)) >> log2n;
  // With neither side usable the fetch has filled the row above with the neutral value, so its
  // first sample is the DC.
  return top[0];
}

bool psip_for(const Macroblock *mb, int flag) { return mb->p_Slice->psip_enabled && flag; }

}  // namespace

void get_intra16_neighbours(Macroblock *mb, int plane, int *left, int *up, int *up_left) {
  fetch_intra16_refs(mb, plane, false, left, up, up_left);
}

void get_intra16_neighbours_mbaff(Macroblock *mb, int plane, int *left, int *up, int *up_left) {
  fetch_intra16_refs(mb, plane, true, left, up, up_left);
}

void get_intra4_neighbours(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all) {
  int up_left;
  fetch_block_refs(mb, plane, block_x, block_y, 4, false, mb->intra4_ref[plane], left, up, &up_left, all);
}

void get_intra4_neighbours_mbaff(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up,
                                 int *all) {
  int up_left;
  fetch_block_refs(mb, plane, block_x, block_y, 4, true, mb->intra4_ref[plane], left, up, &up_left, all);
}

void get_intra8_neighbours(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up, int *all) {
  int up_left;
  fetch_block_refs(mb, plane, block_x, block_y, 8, false, mb->intra8_ref[plane], left, up, &up_left, all);
  // The filter works in place, so the references must be fetched afresh before it runs again; a
  // second pass would smooth them twice.
  intra8_ref_filter(mb->intra8_ref[plane], up_left, *up, *left);
}

void get_intra8_neighbours_mbaff(Macroblock *mb, int plane, int block_x, int block_y, int *left, int *up,
                                 int *all) {
  int up_left;
  fetch_block_refs(mb, plane, block_x, block_y, 8, true, mb->intra8_ref[plane], left, up, &up_left, all);
  intra8_ref_filter(mb->intra8_ref[plane], up_left, *up, *left);
}

// Smooths the 25 references of an 8x8 block with weights 1, 2, 1: the corner at 0, the row above
// at 1 to 16 and the left column at 17 to 24. It reads from a copy, since each result needs the
// unfiltered values of its neighbours. Unusable sides keep their neutral fill.
void intra8_ref_filter(uint8_t *ref, int up_left, int up, int left) {
  uint8_t p[25];
  std::memcpy(p, ref, 25);
  if (up) {
    // Without a corner the first sample stands in for it: p[1] = 100 and p[2] = 108 give (108 +
    // 200 + 100 + 2) >> 2 = 102.
    const int c = up_left ? p[0] : p[1];
    ref[1] = static_cast<uint8_t>((p[2] + 2 * p[1] + c + 2) >> 2);
    for (int x = 2; x <= 15; ++x) ref[x] = static_cast<uint8_t>((p[x - 1] + 2 * p[x] + p[x + 1] + 2) >> 2);
    // The last sample has no right neighbour and counts three times.
    ref[16] = static_cast<uint8_t>((p[15] + 3 * p[16] + 2) >> 2);
  }
  // The corner takes in only the usable sides, and stays as it is when neither is usable.
  if (up_left) {
    if (up && left)
      ref[0] = static_cast<uint8_t>((p[1] + 2 * p[0] + p[17] + 2) >> 2);
    else if (up)
      ref[0] = static_cast<uint8_t>((3 * p[0] + p[1] + 2) >> 2);
    else if (left)
      ref[0] = static_cast<uint8_t>((3 * p[0] + p[17] + 2) >> 2);
  }
  if (left) {
    const int c = up_left ? p[0] : p[17];
    ref[17] = static_cast<uint8_t>((p[18] + 2 * p[17] + c + 2) >> 2);
    for (int y = 18; y <= 23; ++y) ref[y] = static_cast<uint8_t>((p[y - 1] + 2 * p[y] + p[y + 1] + 2) >> 2);
    ref[24] = static_cast<uint8_t>((p[23] + 3 * p[24] + 2) >> 2);
  }
}

// DC passes in every case, so at least one mode remains whatever the neighbours and settings are.
bool intra16_mode_usable(const Macroblock *mb, int mode, int left, int up, int up_left) {
  const InputConfig *p_Inp = mb->p_Inp;
  const int t = mb->p_Slice->slice_type;
  const bool lifted = p_Inp->IntraDisableInterOnly && (t == I_SLICE || t == SI_SLICE);
  if (!lifted && p_Inp->Intra16x16ParDisable && (mode == 0 || mode == 1)) return false;
  if (!lifted && p_Inp->Intra16x16PlaneDisable && mode == 3) return false;
  return !((mode == 0 && !up) || (mode == 1 && !left) || (mode == 3 && !(left && up && up_left)));
}

// Derives the 16x16 mode from the neighbouring samples and modes instead of searching for it,
// forms that prediction for plane 0 and returns the mode. The availability outputs are optional
// and may be null.
int predict_depth_intra_skip(Macroblock *mb, int *left_out, int *up_out, int *up_left_out) {
  int left = 0, up = 0, up_left = 0;
  fetch_intra16_refs(mb, 0, mb->p_Slice->mb_aff_frame_flag != 0, &left, &up, &up_left);
  if (left_out != nullptr) *left_out = left;
  if (up_out != nullptr) *up_out = up;
  if (up_left_out != nullptr) *up_left_out = up_left;
  const uint8_t *ref = mb->intra16_ref[0];
  int up_line[16], left_line[16];
  for (int i = 0; i < 16; ++i) {
    up_line[i] = ref[1 + i];
    left_line[i] = ref[17 + i];
  }
  // The value 4, just past the real modes 0 to 3, means that the neighbour offers no 16x16 mode.
  int mode_up = 4, mode_left = 4;
  // Neighbour modes are looked up only when both sides are usable, which also guarantees that both
  // macroblock addresses are valid.
  if (up && left) {
    const Macroblock *mbs = mb - mb->mb_addr;  // the picture's macroblocks
    auto mode16 = [](const Macroblock &n) {
      return n.mb_mode == MB_I16x16 || n.mb_mode == MB_DEPTH_INTRA_SKIP ? n.i16_pred_mode : 4;
    };
    mode_up = mode16(mbs[locate(mb, 0, -1).mb_addr]);
    mode_left = mode16(mbs[locate(mb, -1, 0).mb_addr]);
  }
  const int mode = depth_intra_skip_mode(up, left, up_line, left_line, mode_up, mode_left);
  predict_intra16(mb, 0, mode, left, up);
  return mode;
}

// Writes one 16x16 mode into its own buffer. The left and up flags affect only DC, so the caller
// must rule out modes whose neighbours are missing; they would otherwise be built from the neutral
// fill. An invalid mode leaves the buffers untouched.
void predict_intra16(Macroblock *mb, int plane, int mode, int left, int up) {
  if (mode < 0 || mode > 3) {
    std::printf("invalid prediction mode \n");
    return;
  }
  imgpel **out = mb->p_Slice->intra16x16_predictions[plane][mode];
  const uint8_t *ref = mb->intra16_ref[plane];
  // A depth intra skip macroblock keeps the plain DC mean even when its two-region flag is set.
  if (mode == 2 && psip_for(mb, mb->psip_flag.mb) && mb->mb_mode != MB_DEPTH_INTRA_SKIP) {
    predict_psip_16x16(out, mb);
    return;
  }
  switch (mode) {
    case 0:
      // Copying 16 bytes fills a row only because a sample takes one byte.
      for (int y = 0; y < 16; ++y) std::memcpy(out[y], ref + 1, 16);
      break;
    case 1:
      for (int y = 0; y < 16; ++y) std::memset(out[y], ref[17 + y], 16);
      break;
    case 2: {
      const int dc = block_dc(ref + 1, ref + 17, 16, 4, left, up);
      for (int y = 0; y < 16; ++y) std::memset(out[y], dc, 16);
      break;
    }
    case 3: {
      int h = 0, v = 0;
      for (int i = 0; i < 8; ++i) {
        h += (i + 1) * (ref[1 + 8 + i] - ref[1 + 6 - i]);  // ref[1 + 6 - 7] is the corner
        // At i = 7 the index would reach ref[16], the last sample above, rather than the corner,
        // so the corner is named explicitly.
        v += (i + 1) * (ref[17 + 8 + i] - (6 - i < 0 ? ref[0] : ref[17 + 6 - i]));
      }
      const int a = 16 * (ref[17 + 15] + ref[16]);
      // A row above that rises by 1 per sample from the corner gives h = 2 * 204 = 408 and b =
      // (2040 + 32) >> 6 = 32, which the final shift by 5 turns back into 1 per column.
      const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
      const int max = mb->p_Vid->max_imgpel_value_comp[plane];
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          out[y][x] = static_cast<imgpel>(clip_to_sample(max, (a + b * (x - 7) + c * (y - 7) + 16) >> 5));
      break;
    }
  }
}

void predict_intra4(Macroblock *mb, int plane, int mode, int block_x, int block_y, int left, int up) {
  if (mode < 0 || mode > 8) {
    std::printf("invalid prediction mode \n");
    return;
  }
  imgpel **out = mb->p_Slice->intra4x4_predictions[plane][mode];
  const uint8_t *ref = mb->intra4_ref[plane];
  // The block index must be set to the current block beforehand: it selects the flag here and the
  // block's position and output slots in the two-region predictor. The block coordinates passed in
  // are used on that path alone.
  if (mode == 2 && psip_for(mb, mb->psip_flag.b4[mb->dc_block_4x4])) {
    predict_psip_4x4(out, mb, block_x, block_y);
    return;
  }
  const Refs r{ref + 1, ref + 9, ref[0]};
  predict_nxn<4>(r, mode, mode == 2 ? block_dc(ref + 1, ref + 9, 4, 2, left, up) : 0, out);
}

// Expects references already smoothed by the 8x8 neighbour functions, so its DC is the mean of
// filtered samples.
void predict_intra8(Macroblock *mb, int plane, int mode, int left, int up) {
  if (mode < 0 || mode > 8) {
    std::printf("invalid prediction mode \n");
    return;
  }
  imgpel **out = mb->p_Slice->intra8x8_predictions[plane][mode];
  const uint8_t *ref = mb->intra8_ref[plane];
  if (mode == 2 && psip_for(mb, mb->psip_flag.b8[mb->dc_block_8x8])) {
    predict_psip_8x8(out, mb);
    return;
  }
  const Refs r{ref + 1, ref + 17, ref[0]};
  predict_nxn<8>(r, mode, mode == 2 ? block_dc(ref + 1, ref + 17, 8, 3, left, up) : 0, out);
}

}  // namespace quill::pack
