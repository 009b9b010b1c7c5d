// View-synthesis reference picture: the nearest coded neighbour view's texture
// warped into the current view by the disparity of the current view's depth.
#include <cmath>

#include "acquisition.h"
#include "configure.h"
#include "depth_tools.h"
#include "dpb.h"
#include "global.h"
#include "input_config.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Expects low <= high; the low bound is tested first.
int image_clip3(int low, int high, int value) { return value < low ? low : (value > high ? high : value); }

// The disparity scales are read from the depth layer's state. A texture state reaches them through
// p_OtherVid, so the result is null when it has no partner layer.
const AcquisitionInfo *depth_acquisition(const VideoState *p_Vid) {
  const VideoState *depth = p_Vid->is_depth ? p_Vid : p_Vid->p_OtherVid;
  return depth ? depth->ThreeDV_acquisition_info : nullptr;
}

// Tests the slice-written flags of view order index k: [k][0] for texture, [k][1] for depth. A
// texture view also needs its depth written when ThreeDVCoding is 1, otherwise its texture alone
// is enough.
bool coded_in_access_unit(const VideoState *p_Vid, int k) {
  if (p_Vid->is_depth) return p_Vid->view_slice_written[k][1] != 0;
  return p_Vid->view_slice_written[k][0] != 0 && (p_Vid->p_Inp->ThreeDVCoding != 1 || p_Vid->view_slice_written[k][1]);
}

// view_id -1 means no neighbour was found. The initial magnitude is the bound the first candidate
// must beat, so a scale of 999999 or more would not be picked.
struct Neighbour {
  int view_id = -1;
  double magnitude = 999999.0;
};

// sign +1: positive scales, -1: negative scales.
Neighbour nearest_view(VideoState *p_Vid, int view_id, int sign) {
  Neighbour best;
  const InputConfig *inp = p_Vid->p_Inp;
  const AcquisitionInfo *acq = depth_acquisition(p_Vid);
  const int current = get_view_order_index(inp, view_id);
  // Without acquisition data or an order index for the view, the row of disparity_scale cannot be
  // looked up, and the caller gets the "none" value.
  if (acq == nullptr || current < 0) return best;
  for (int k = 0; k < inp->NumberOfViews; ++k) {
    if (k == current || !coded_in_access_unit(p_Vid, k)) continue;
    // Both subscripts are view order indices, not view ids, which is why the winner is translated
    // through ViewCodingOrder below.
    const int scale = acq->disparity_scale[current][k];
    // Drops scales of the other sign and also zero: with sign -1, a scale of -40 gives 40 and
    // stays, while 40 gives -40 and is skipped.
    if (sign * scale <= 0) continue;
    // The strict comparison keeps the view that comes first in coding order when two scales have
    // equal size.
    if (std::fabs(static_cast<double>(scale)) < best.magnitude) {
      best.magnitude = std::fabs(static_cast<double>(scale));
      best.view_id = inp->ViewCodingOrder[k];
    }
  }
  return best;
}

imgpel clip_pel(int v) { return static_cast<imgpel>(image_clip3(0, 255, v)); }

}  // namespace

int nearest_view_positive(VideoState *p_Vid, int view_id) { return nearest_view(p_Vid, view_id, 1).view_id; }
int nearest_view_negative(VideoState *p_Vid, int view_id) { return nearest_view(p_Vid, view_id, -1).view_id; }

// Looks up the source view's picture in the buffers of both layers. *texture comes from p_Vid's
// own layer and *depth from the other one; either is null when nothing matches.
void find_vsp_sources(VideoState *p_Vid, int source_view_id, StorablePicture **texture, StorablePicture **depth) {
  const auto find = [&](const VideoState *layer) -> StorablePicture * {
    const DecodedPictureBuffer *dpb = layer ? layer->p_Dpb : nullptr;
    if (dpb == nullptr || dpb->fs == nullptr) return nullptr;
    for (unsigned i = 0; i < dpb->stores_in_use; ++i) {
      const FrameStore *fs = dpb->fs[i];
      // The frame number and order count come from p_Vid for both layers, so a match belongs to
      // the access unit being coded.
      if (fs->frame_num == p_Vid->frame_num && fs->poc == p_Vid->framepoc && fs->view_id == source_view_id)
        return fs->frame;
    }
    return nullptr;
  };
  *texture = find(p_Vid);
  *depth = find(p_Vid->p_OtherVid);
}

// Backward warp: each destination sample fetches from src at its own position plus the disparity
// table[d], in quarter luma samples. The loops take their size from src, so dst must be at least
// as large, and table needs an entry for each depth value that occurs.
void synthesize_vsp_picture(StorablePicture *dst, const StorablePicture *src, const imgpel *const *depth,
                            int depth_shift, const int *table) {
  const int W = src->plane_width, H = src->plane_height, Wc = src->plane_width_cr;
  const bool chroma = src->chroma_planes[0] != nullptr && dst->chroma_planes[0] != nullptr && Wc > 0;
  for (int y = 0; y < H; ++y) {
    const imgpel *row = src->luma_plane[y];
    // Rounding x and y down to even makes the four luma samples of a 2x2 block share one depth
    // value, and the chroma sample of that block uses it too.
    const int y0 = y - (y % 2);
    for (int x = 0; x < W; ++x) {
      const int x0 = x - (x % 2);
      int d;
      if (depth_shift >= 1) {
        d = depth[y0 >> depth_shift][x0 >> depth_shift];
      } else {
        // Full-size depth: the nearest sample of the 2x2 block decides.
        d = depth[y0][x0];
        // The largest value of the block wins. The reads at x0 + 1 and y0 + 1 mean that the depth
        // plane must cover complete 2x2 blocks.
        if (depth[y0][x0 + 1] > d) d = depth[y0][x0 + 1];
        if (depth[y0 + 1][x0] > d) d = depth[y0 + 1][x0];
        if (depth[y0 + 1][x0 + 1] > d) d = depth[y0 + 1][x0 + 1];
      }
      const int p = table[d] + 4 * x;
      // The mask and the arithmetic shift round towards minus infinity, so negative positions
      // split properly: p = -3 gives i = -1 and f = 1, that is -1 + 1/4.
      const int f = p & 3, i = p >> 2;
      // Clamping the column repeats the edge sample for positions and filter taps outside the row.
      // There is no vertical displacement, so one row is enough.
      const auto s = [&](int k) { return static_cast<int>(row[image_clip3(0, W - 1, i + k)]); };
      int v;
      if (f == 0) {
        v = s(0);
      } else {
        // The H.264 six-tap half-sample filter; its taps add up to 32, hence + 16 and >> 5.
        // Quarter positions average this value with the nearer full sample, s(0) for f = 1 and
        // s(1) for f = 3.
        const int h = image_clip3(0, 255, (s(-2) - 5 * s(-1) + 20 * s(0) + 20 * s(1) - 5 * s(2) + s(3) + 16) >> 5);
        if (f == 1) v = (s(0) + h + 1) >> 1;
        else if (f == 2) v = h;
        else v = (h + s(1) + 1) >> 1;
      }
      dst->luma_plane[y][x] = static_cast<imgpel>(v);
      if (chroma && (x % 2) == 0 && (y % 2) == 0) {
        // Chroma has half the luma width, so the same p counts eighths of a chroma sample. With x
        // = 6 and table[d] = 5, p is 29: c = 3, g = 5, and samples 3 and 4 are weighted 3 and 5.
        const int g = p & 7, c = p >> 3;
        const int c0 = image_clip3(0, Wc - 1, c), c1 = image_clip3(0, Wc - 1, c + 1);
        for (int comp = 0; comp < 2; ++comp) {
          const imgpel *crow = src->chroma_planes[comp][y / 2];
          dst->chroma_planes[comp][y / 2][x / 2] = clip_pel((crow[c0] * (8 - g) + crow[c1] * g + 4) >> 3);
        }
      }
    }
  }
}

// Returns 1 when the picture for the current view was built and 0 when there was nothing to warp.
// The per-view results are indexed by view order index.
int build_vsp_reference(VideoState *p_Vid) {
  const Neighbour pos = nearest_view(p_Vid, p_Vid->current_view_id, 1);
  const Neighbour neg = nearest_view(p_Vid, p_Vid->current_view_id, -1);
  if (pos.view_id < 0 && neg.view_id < 0) return 0;
  // Neighbours on both sides: the nearer one (smaller disparity scale) is used.
  const bool use_pos = pos.view_id >= 0 && (neg.view_id < 0 || pos.magnitude < neg.magnitude);
  const int source_view = use_pos ? pos.view_id : neg.view_id;
  const int voidx = get_view_order_index(p_Vid->p_Inp, p_Vid->current_view_id);
  if (voidx < 0) return 0;

  StorablePicture *tex = nullptr, *dep = nullptr;
  find_vsp_sources(p_Vid, source_view, &tex, &dep);
  // Slot 0 holds the source for a positive scale, slot 1 for a negative one. They are filled
  // before the checks below, so they may receive null.
  p_Vid->vsp_src_texture[use_pos ? 0 : 1] = tex;
  p_Vid->vsp_src_depth[use_pos ? 0 : 1] = dep;
  // Without the neighbour's picture, the current depth or the disparity table
  // there is nothing to warp.
  if (tex == nullptr || p_Vid->vsp_depth_recon == nullptr || p_Vid->vsp_disparity_table == nullptr) return 0;

  // A reference to the array slot, so the picture allocated below stays there and is reused by
  // later calls for the same view.
  StorablePicture *&vsp = p_Vid->vsp_pictures[voidx];
  if (vsp == nullptr) {
    const int saved_ref_idc = p_Vid->nal_reference_idc;
    // The allocation sees a nonzero nal_reference_idc whatever the current picture has; the saved
    // value is put back right after it.
    p_Vid->nal_reference_idc = 1;
    vsp = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr, p_Vid->height_cr);
    p_Vid->nal_reference_idc = saved_ref_idc;
  }
  // The picture object is reused, so its identity, order counts and depth range are refreshed on
  // each build.
  vsp->is_vsp = 1;
  vsp->reference_in_use = 1;
  vsp->view_id = p_Vid->current_view_id;
  vsp->poc = p_Vid->framepoc;
  vsp->poc_frame = p_Vid->framepoc;
  vsp->poc_top = p_Vid->toppoc;
  vsp->poc_bottom = p_Vid->bottompoc;
  vsp->frame_num = p_Vid->frame_num;
  vsp->z_near = p_Vid->coded_z_near[voidx];
  vsp->z_far = p_Vid->coded_z_far[voidx];
  vsp->vsp_source_view_id = source_view;

  synthesize_vsp_picture(vsp, tex, p_Vid->vsp_depth_recon->luma_plane, p_Vid->depth_shift, p_Vid->vsp_disparity_table);
  // Must follow the warp, since the interpolated planes are derived from the finished picture. The
  // ready marks are set last.
  make_subpel_planes(p_Vid, vsp);
  vsp->subpel_ready = 1;
  p_Vid->vsp_ready[voidx] = 1;
  if (p_Vid->p_OtherVid != nullptr) vsp->other_layer_picture = p_Vid->p_OtherVid->vsp_pictures[voidx];
  return 1;
}

}  // namespace quill::pack
