#pragma once
// A reconstructed frame or field, and the frame store that holds a frame with
// its two fields. The decoded picture buffer owns both; the reconstruction
// writer reads them and keeps a store of its own for fields that go out
// without being stored.
#include <algorithm>
#include <cstdint>

#include "stats.h"
#include "picture_table.h"
#include "types.h"
#include "resample.h"

namespace quill::pack {

struct VideoState;

// Padding of every luma plane: rows above and below, columns left and right.
constexpr int IMG_PAD_SIZE_Y = 18;
constexpr int IMG_PAD_SIZE_X = 32;

enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };

struct StorablePicture {
  int structure = FRAME;  // 0 frame, 1 top field, 2 bottom field
  int poc = 0;
  int poc_top = 0;
  int poc_bottom = 0;
  int poc_frame = 0;  // the smaller of the two field POCs
  int frame_num = 0;
  int pic_num = 0;
  int long_term_pic_num = 0;
  int long_term_frame_idx = 0;
  int temporal_layer = 0;
  uint8_t marked_long_term = 0;
  int reference_in_use = 0;
  int written_out = 0;
  int gap_filler = 0;  // a non-existing frame inserted for a frame_num gap: never written

  int plane_width = 0, plane_height = 0;        // luma samples (a field has half the frame's height)
  int plane_width_cr = 0, plane_height_cr = 0;  // chroma samples
  int padded_width = 0, padded_height = 0;      // plane_width + 64, plane_height + 36
  int block_x_max = 0, block_y_max = 0;         // last 16x16 block origin inside the padded luma plane
  int block_x_max_cr = 0, block_y_max_cr = 0;   // the same for chroma
  int pad_y_cr = 0, pad_x_cr = 0;
  int coded_as_frame = 0;
  int mbaff_frame_flag = 0;

  // Planes address their first unpadded sample; rows and columns may be
  // indexed from -pad.
  imgpel **luma_plane = nullptr;
  imgpel ****luma_phase_planes = nullptr;   // [4][4] quarter-sample planes; [0][0] is luma_plane
  imgpel **chroma_planes[2] = {nullptr, nullptr};  // Cb, Cr (absent for 4:0:0)
  imgpel *****chroma_phase_planes = nullptr;       // [2][ny][nx]; [c][0][0] is chroma_planes[c]
  int chroma_grid_ny = 0, chroma_grid_nx = 0;      // phases of the chroma grid (0 without one)
  imgpel **colour_planes[3] = {nullptr, nullptr, nullptr};
  imgpel ****colour_phase_planes[3] = {nullptr, nullptr, nullptr};
  imgpel **current_plane = nullptr;
  imgpel ****current_phase_planes = nullptr;
  void *p_dec_img = nullptr;  // loss-simulation decoder pictures (RDOptimization 3)

  PicMotionRecord **motion_field = nullptr;  // [plane_height/4][plane_width/4]
  PicMotionRecord **motion_field_planes[3] = {nullptr, nullptr, nullptr};
  byte **mb_field = nullptr;
  byte **mb_field_plane[3] = {nullptr, nullptr, nullptr};
  int colour_plane_id = 0;

  PictureId id = kNoPicture;      // its number in *names, kept while the record lives
  PictureTable *names = nullptr;  // the layer's picture table
  StorablePicture *top_field = nullptr;  // links between a frame and its fields
  StorablePicture *bottom_field = nullptr;
  StorablePicture *frame = nullptr;
  StorablePicture *other_layer_picture = nullptr;

  int chroma_format_idc = 1;
  int force_yuv400 = 0;  // 4:0:0 coding of a 4:2:0 source: grey chroma planes are written
  int chroma_mask_mv_x = 0, chroma_mask_mv_y = 0;
  int chroma_shift_x = 0, chroma_shift_y = 0;
  int frame_mbs_only_flag = 1;
  int frame_cropping_flag = 0;
  int frame_crop_left_offset = 0;  // cropping rectangle in chroma units (0 without cropping)
  int frame_crop_right_offset = 0;
  int frame_crop_top_offset = 0;
  int frame_crop_bottom_offset = 0;

  CodingStats stats;  // counts of the macroblocks coded into this picture

  int is_vsp = 0;
  // Output size of the layer, copied at creation: the original size when the
  // picture is resampled on output.
  int output_size_x = 0, output_size_y = 0;
  int output_size_x_cr = 0, output_size_y_cr = 0;
  int resample_output = 0;
  ResizeParams *resampler = nullptr;  // null when resample_output is 0
  int slice_type = 0;
  // Nonlinear depth representation of a depth picture: the model's points and
  // their count (0 for texture and for linear depth).
  byte nonlinear_depth_table[256] = {};
  int nonlinear_depth_segments = 0;
  int is_depth = 0;
  int view_id = 0;
  int inter_view_flag[2] = {0, 0};
  int anchor_pic_flag[2] = {0, 0};
  double z_near = 0.0, z_far = 0.0;
  int subpel_ready = 0;
  // The mode summary of every macroblock (written as each macroblock ends,
  // read by the depth layer's motion inheritance; filled once a frame's
  // slices wrote it), and, written at each slice end, the active list sizes
  // and the view-synthesis switch of the view.
  struct MbModeSummary *mb_summary = nullptr;
  int mb_summary_filled = 0;
  int active_list_size[2] = {0, 0};
  int vsp_flag = 0;
  imgpel ***errdo_luma = nullptr;  // [decoder][row][column]: the simulated decoders' luma (loss-aware decision)
};

// The picture the table names by `id` (kNoPicture: none).
inline StorablePicture *picture_of(const PictureTable *t, PictureId id) {
  return static_cast<StorablePicture *>(t->slot[id]);
}

struct FrameStore {
  int is_used = 0;  // 0 empty, bit 0 top field, bit 1 bottom field; 3 frame or both fields
  int marked_reference = 0;
  int marked_long_term = 0;
  int stored_as_reference = 0;
  int frame_num = 0;
  int frame_num_wrap = 0;
  int long_term_frame_idx = 0;
  int written_out = 0;
  int poc = 0;
  StorablePicture *frame = nullptr;
  StorablePicture *top_field = nullptr;
  StorablePicture *bottom_field = nullptr;
  int temporal_layer = 0;
  int view_id = -1;
  int inter_view_flag[2] = {0, 0};
  int anchor_pic_flag[2] = {0, 0};
  int output_done = 0;  // set once the reconstruction writer has written the store
};

// A picture with padded luma and chroma planes of the given sizes (a field has
// the field height), carrying structure and the layer's output sizes.
inline PictureId picture_id(const StorablePicture *p) { return p != nullptr ? p->id : kNoPicture; }

StorablePicture *alloc_storable_picture(VideoState *p_Vid, int structure, int plane_width, int plane_height,
                                        int plane_width_cr, int plane_height_cr);
// Frees the picture and everything it owns; null is ignored.
void release_storable_picture(VideoState *p_Vid, StorablePicture *p);
// Frees the sub-sample planes, the motion field and the field map. full 1:
// the whole luma and chroma grids (sample planes included); full 0: every
// plane but the sample planes, so the picture stays displayable.
void release_picture_planes(StorablePicture *p, int full);
// One zeroed byte per 4x4 block.
void alloc_mb_field_map(VideoState *p_Vid, byte ***map, int rows, int columns);
// A zeroed store with view id -1.
FrameStore *alloc_frame_store();
// Releases the pictures the store holds, then the store; null is ignored.
void release_frame_store(VideoState *p_Vid, FrameStore *fs);
// Builds fs->frame from fs->top_field and fs->bottom_field: rows interleaved
// (top on even rows), POCs of both fields, marking and links, and the top
// field's colour format and cropping.
void merge_fields_to_frame(VideoState *p_Vid, FrameStore *fs);

// Makes colour plane k (0, 1, 2) the current plane of source, reconstruction
// and sample range.
void select_colour_plane(VideoState *p_Vid, int k);

// The first reference line of a block at quarter position (x, y) of the
// current luma-style phase planes, or at eighth position of a chroma
// component's planes: the plane of the position's phase, the origin clamped
// to the margins (blocks up to 16 samples then stay inside the plane).
inline const imgpel *luma_ref_line(const StorablePicture *ref, int y, int x) {
  imgpel **plane = ref->current_phase_planes[y & 3][x & 3];
  const int row = std::clamp(y >> 2, -IMG_PAD_SIZE_Y, ref->block_y_max);
  const int col = std::clamp(x >> 2, -IMG_PAD_SIZE_X, ref->block_x_max);
  return plane[row] + col;
}
inline const imgpel *chroma_ref_line(const StorablePicture *ref, int component, int y, int x) {
  const int mask_x = ref->chroma_grid_nx - 1, mask_y = ref->chroma_grid_ny - 1;
  const int sx = ref->chroma_grid_nx == 8 ? 3 : 2, sy = ref->chroma_grid_ny == 8 ? 3 : 2;
  imgpel **plane = ref->colour_phase_planes[component][y & mask_y][x & mask_x];
  const int row = std::clamp(y >> sy, -ref->pad_y_cr, ref->block_y_max_cr);
  const int col = std::clamp(x >> sx, -ref->pad_x_cr, ref->block_x_max_cr);
  return plane[row] + col;
}

}  // namespace quill::pack
