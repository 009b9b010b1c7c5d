// Reconstructed pictures and frame stores: creation with the sample planes
// (and, for pictures that can be referenced, the sub-sample grids), motion
// field and maps; release; and the merge of two fields into a frame.
#include "storable_picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "global.h"
#include "macroblock.h"
#include "errdo_state.h"
#include "memalloc.h"
#include "seq_records.h"

namespace quill::pack {

namespace {

// Chroma sub-sample phases (vertical, horizontal) by chroma format.
void chroma_grid_phases(int yuv_format, int *ny, int *nx) {
  *ny = yuv_format == YUV420 ? 8 : 4;
  *nx = yuv_format == YUV444 ? 4 : 8;
}

// A picture gets sub-sample grids when it can be referenced: temporally, or by
// a later view of the same time instance.
bool picture_can_be_referenced(const VideoState *p_Vid) {
  // A nonzero nal_reference_idc settles the question. Otherwise the inter-view flag of the current
  // entry decides, and with no current entry the answer is false.
  if (p_Vid->nal_reference_idc != 0) return true;
  return p_Vid->current_frame_entry && p_Vid->current_frame_entry->inter_view_flag != 0;
}

// The loss-aware decision's simulated decoders keep a luma copy of each frame.
void alloc_decoder_pictures(VideoState *p_Vid, StorablePicture *p) {
  const ErrdoState *st = p_Vid->p_Errdo;
  if (st == nullptr) return;
  // Indexed as decoder, row, column: one copy of the luma plane without padding for each simulated
  // decoder.
  get_mem3Dpel(&p->errdo_luma, st->decoders, p->plane_height, p->plane_width);
}

void free_decoder_pictures(StorablePicture *p) {
  if (p->errdo_luma) free_mem3Dpel(p->errdo_luma);
  p->errdo_luma = nullptr;
}

}  // namespace

void alloc_mb_field_map(VideoState *, byte ***map, int rows, int columns) {
  // The allocator returns the size it obtained, so zero or less means failure.
  if (get_mem2D(map, rows, columns) <= 0) alloc_failure_exit("alloc_storable_picture: motion->mb_field");
}

StorablePicture *alloc_storable_picture(VideoState *p_Vid, int structure, int plane_width, int plane_height,
                                        int plane_width_cr, int plane_height_cr) {
  StorablePicture *s = new (std::nothrow) StorablePicture();
  if (!s) alloc_failure_exit("alloc_storable_picture: s");
  // The picture keeps the pointer to the registry and its own id, so release can unregister it
  // without consulting the VideoState.
  s->names = &p_Vid->pictures;
  s->id = add_picture(s->names, s);
  const InputConfig *p_Inp = p_Vid->p_Inp;

  s->structure = structure;
  s->plane_width = plane_width;
  s->plane_height = plane_height;
  s->plane_width_cr = plane_width_cr;
  s->plane_height_cr = plane_height_cr;
  s->padded_width = plane_width + 2 * IMG_PAD_SIZE_X;
  s->padded_height = plane_height + 2 * IMG_PAD_SIZE_Y;
  // Largest start position that keeps a 16-sample block within the padded plane. With a width of
  // 176 and a pad of 32 this gives 191: the block ends at column 206, and the last padded column
  // is 207.
  s->block_x_max = plane_width + IMG_PAD_SIZE_X - 1 - 16;
  s->block_y_max = plane_height + IMG_PAD_SIZE_Y - 1 - 16;
  s->pad_x_cr = p_Vid->pad_size_uv_x;
  s->pad_y_cr = p_Vid->pad_size_uv_y;
  s->block_x_max_cr = plane_width_cr + s->pad_x_cr - 1 - p_Vid->mb_cr_size_x;
  s->block_y_max_cr = plane_height_cr + s->pad_y_cr - 1 - p_Vid->mb_cr_size_y;

  const bool has_chroma = p_Vid->yuv_format != YUV400 && plane_width_cr > 0 && plane_height_cr > 0;
  if (picture_can_be_referenced(p_Vid)) {
    // Sixteen separately padded planes, one for each quarter-sample phase. Entry [0][0] holds the
    // integer samples.
    get_mem4DpelWithPadSeparately(&s->luma_phase_planes, 4, 4, plane_height, plane_width, IMG_PAD_SIZE_Y,
                                  IMG_PAD_SIZE_X);
    // An alias into the grid, not a second allocation. Release relies on luma_phase_planes being
    // set to know that luma_plane must not be freed on its own.
    s->luma_plane = s->luma_phase_planes[0][0];
    s->colour_phase_planes[0] = s->luma_phase_planes;
    const bool chroma_grid = p_Inp && (p_Inp->ChromaMCBuffer || p_Inp->YUVFormat == YUV444);
    if (has_chroma && chroma_grid) {
      chroma_grid_phases(p_Vid->yuv_format, &s->chroma_grid_ny, &s->chroma_grid_nx);
      // The first index is the chroma component, then come the vertical and horizontal phases. For
      // 4:2:0 that makes 8 x 8 = 64 planes per component, for 4:2:2 4 x 8 = 32, and for 4:4:4 4 x
      // 4 = 16.
      get_mem5DpelWithPadSeparately(&s->chroma_phase_planes, 2, s->chroma_grid_ny, s->chroma_grid_nx,
                                    plane_height_cr, plane_width_cr, s->pad_y_cr, s->pad_x_cr);
      for (int c = 0; c < 2; ++c) {
        s->chroma_planes[c] = s->chroma_phase_planes[c][0][0];
        s->colour_phase_planes[c + 1] = s->chroma_phase_planes[c];
      }
    } else if (has_chroma) {
      for (int c = 0; c < 2; ++c)
        get_mem2DpelWithPad(&s->chroma_planes[c], plane_height_cr, plane_width_cr, s->pad_y_cr, s->pad_x_cr);
    }
  } else {
    // Without a grid, luma_plane and chroma_planes own their memory, and the phase pointers stay
    // null to record that.
    get_mem2DpelWithPad(&s->luma_plane, plane_height, plane_width, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X);
    if (has_chroma)
      for (int c = 0; c < 2; ++c)
        get_mem2DpelWithPad(&s->chroma_planes[c], plane_height_cr, plane_width_cr, s->pad_y_cr, s->pad_x_cr);
  }
  // The by-component tables are filled only now, since they copy pointers set by either branch
  // above. Chroma entries are null when the picture has no chroma. Luma is the component selected
  // at the start.
  s->colour_planes[0] = s->luma_plane;
  s->colour_planes[1] = s->chroma_planes[0];
  s->colour_planes[2] = s->chroma_planes[1];
  s->current_plane = s->luma_plane;
  s->current_phase_planes = s->colour_phase_planes[0];

  // Motion is stored per 4x4 block: a 176x144 picture has 36 rows of 44 entries, and a 176x72
  // field has 18 rows.
  const int rows4 = plane_height / 4, cols4 = plane_width / 4;
  if (rows4 > 0 && cols4 > 0) {
    get_mem2Dmp(&s->motion_field, rows4, cols4);
    alloc_mb_field_map(p_Vid, &s->mb_field, rows4, cols4);
    // With separately coded colour planes, each of the three also gets its own motion field and
    // field map, in addition to the shared pair.
    if (p_Inp && p_Inp->SeparateColourPlane)
      for (int k = 0; k < 3; ++k) {
        get_mem2Dmp(&s->motion_field_planes[k], rows4, cols4);
        alloc_mb_field_map(p_Vid, &s->mb_field_plane[k], rows4, cols4);
      }
  }
  // One summary per whole macroblock, zeroed by calloc: 176x144 gives 9 x 11 = 99. Integer
  // division drops a partial macroblock, so a field of 72 rows counts 4 macroblock rows.
  const size_t mbs = (size_t)(plane_height / 16) * (size_t)(plane_width / 16);
  if (mbs > 0) {
    s->mb_summary = static_cast<MbModeSummary *>(std::calloc(mbs, sizeof(MbModeSummary)));
    if (!s->mb_summary) alloc_failure_exit("alloc_storable_picture: mb_summary");
  }

  s->output_size_x = p_Vid->original_width;
  s->output_size_y = p_Vid->original_height;
  s->output_size_x_cr = p_Vid->original_width_cr;
  s->output_size_y_cr = p_Vid->original_height_cr;
  s->resample_output = p_Vid->resample_output;
  // Borrowed from the VideoState; releasing the picture leaves it alone.
  s->resampler = p_Vid->resample_output ? p_Vid->output_resize : nullptr;
  s->is_depth = p_Vid->is_depth;
  if (p_Inp) reset_coding_stats(&s->stats, p_Inp->NumberBFrames);
  // Only frames carry the simulated decoders' copies. For a field errdo_luma stays null, which
  // free_decoder_pictures accepts.
  if (structure == FRAME) alloc_decoder_pictures(p_Vid, s);
  return s;
}

// With full set, all sample planes of the grids go. With full zero, only the interpolated phases
// go and the integer planes stay readable through luma_plane and chroma_planes. The shared motion
// field and field map are freed either way. Planes allocated without a grid are left to
// release_storable_picture.
void release_picture_planes(StorablePicture *p, int full) {
  if (p->luma_phase_planes) {
    if (full) {
      free_mem4DpelWithPadSeparately(p->luma_phase_planes, 16, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X);
      p->luma_phase_planes = nullptr;
      p->luma_plane = nullptr;
      p->colour_phase_planes[0] = nullptr;
    } else {
      // The 16 planes are one flat table below the [4][4] index; keep [0][0].
      imgpel ***flat = p->luma_phase_planes[0];
      // Index k stands for phase [k / 4][k % 4], so 6 is [1][2]. Starting at 1 spares the integer
      // plane, and clearing each entry makes a repeated call harmless.
      for (int k = 1; k < 16; ++k)
        if (flat[k]) {
          free_mem2DpelWithPad(flat[k], IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X);
          flat[k] = nullptr;
        }
    }
  }
  if (p->chroma_phase_planes) {
    const int per = p->chroma_grid_ny * p->chroma_grid_nx;
    if (full) {
      free_mem5DpelWithPadSeparately(p->chroma_phase_planes, 2 * per, p->pad_y_cr, p->pad_x_cr);
      p->chroma_phase_planes = nullptr;
      p->chroma_planes[0] = p->chroma_planes[1] = nullptr;
      p->colour_phase_planes[1] = p->colour_phase_planes[2] = nullptr;
    } else {
      imgpel ***flat = p->chroma_phase_planes[0][0];
      // Both components lie in one run of 2 * per planes. The multiples of per are the integer
      // planes: for 4:2:0, per is 64, so 0 and 64 are kept.
      for (int k = 0; k < 2 * per; ++k)
        if (k % per != 0 && flat[k]) {
          free_mem2DpelWithPad(flat[k], p->pad_y_cr, p->pad_x_cr);
          flat[k] = nullptr;
        }
    }
  }
  if (p->motion_field) {
    free_mem2Dmp(p->motion_field);
    p->motion_field = nullptr;
  }
  if (p->mb_field) {
    free_mem2D(p->mb_field);
    p->mb_field = nullptr;
  }
}

void release_storable_picture(VideoState *, StorablePicture *p) {
  if (!p) return;
  free_decoder_pictures(p);
  std::free(p->mb_summary);
  p->mb_summary = nullptr;
  // Only a plane allocated without a grid is freed here. With a grid, luma_plane is its [0][0]
  // entry and goes with the grid below; freeing it here as well would free it twice.
  if (!p->luma_phase_planes && p->luma_plane) free_mem2DpelWithPad(p->luma_plane, IMG_PAD_SIZE_Y, IMG_PAD_SIZE_X);
  // Chroma is tested separately from luma, because a referenced picture can have a luma grid and
  // plain chroma planes.
  if (!p->chroma_phase_planes)
    for (int c = 0; c < 2; ++c)
      if (p->chroma_planes[c]) free_mem2DpelWithPad(p->chroma_planes[c], p->pad_y_cr, p->pad_x_cr);
  release_picture_planes(p, 1);
  for (int k = 0; k < 3; ++k) {
    if (p->motion_field_planes[k]) free_mem2Dmp(p->motion_field_planes[k]);
    if (p->mb_field_plane[k]) free_mem2D(p->mb_field_plane[k]);
    p->motion_field_planes[k] = nullptr;
    p->mb_field_plane[k] = nullptr;
  }
  // Must precede the delete, since both the registry pointer and the id are read from the picture.
  remove_picture(p->names, p->id);
  delete p;
}

FrameStore *alloc_frame_store() {
  FrameStore *f = new (std::nothrow) FrameStore();
  if (!f) alloc_failure_exit("alloc_frame_store: f");
  return f;  // view_id -1, everything else zero
}

void release_frame_store(VideoState *p_Vid, FrameStore *fs) {
  if (!fs) return;
  // The store owns all three pictures, and any of them may be null. The links between a frame and
  // its fields carry no ownership, so each picture is released exactly once, from here.
  release_storable_picture(p_Vid, fs->frame);
  release_storable_picture(p_Vid, fs->top_field);
  release_storable_picture(p_Vid, fs->bottom_field);
  delete fs;
}

namespace {

// Field row i goes to frame row 2i for the top field and 2i + 1 for the bottom, so row 3 of each
// lands in rows 6 and 7. The width serves as a byte count because a sample is one byte. Padding is
// not copied.
void interleave_rows(imgpel **frame, imgpel **top, imgpel **bottom, int field_rows, int width) {
  for (int i = 0; i < field_rows; ++i) {
    std::memcpy(frame[2 * i], top[i], (size_t)width);
    std::memcpy(frame[2 * i + 1], bottom[i], (size_t)width);
  }
}

}  // namespace

// Both fields must be present and equal in size, as the top field's dimensions govern both copies.
// The fields remain valid in the store beside the new frame.
void merge_fields_to_frame(VideoState *p_Vid, FrameStore *fs) {
  StorablePicture *top = fs->top_field, *bot = fs->bottom_field;
  // Two 176x72 fields give a 176x144 frame. Whether it gets sub-sample grids depends on the
  // VideoState's reference state at this moment, not on the fields.
  StorablePicture *fr = alloc_storable_picture(p_Vid, FRAME, top->plane_width, 2 * top->plane_height,
                                               top->plane_width_cr, 2 * top->plane_height_cr);
  fs->frame = fr;
  interleave_rows(fr->luma_plane, top->luma_plane, bot->luma_plane, top->plane_height, top->plane_width);
  for (int c = 0; c < 2; ++c)
    if (fr->chroma_planes[c] && top->chroma_planes[c] && bot->chroma_planes[c])
      interleave_rows(fr->chroma_planes[c], top->chroma_planes[c], bot->chroma_planes[c], top->plane_height_cr,
                      top->plane_width_cr);

  // The frame takes the earlier count: fields at 8 and 9 give 8. Each field also learns the
  // frame's count and that of its opposite field.
  fs->poc = fr->poc = fr->poc_frame = std::min(top->poc, bot->poc);
  top->poc_frame = bot->poc_frame = fr->poc;
  fr->poc_top = bot->poc_top = top->poc;
  fr->poc_bottom = top->poc_bottom = bot->poc;

  // The frame counts as a reference, or as long-term, only when both fields do. One field alone is
  // not enough, and the long-term index is then not copied.
  fr->reference_in_use = top->reference_in_use && bot->reference_in_use;
  fr->marked_long_term = top->marked_long_term && bot->marked_long_term;
  if (fr->marked_long_term) fr->long_term_frame_idx = fs->long_term_frame_idx;

  // Cross-links let any of the three reach the others; the frame also points to itself.
  fr->top_field = top;
  fr->bottom_field = bot;
  fr->frame = fr;
  top->top_field = bot->top_field = top;
  top->bottom_field = bot->bottom_field = bot;
  top->frame = bot->frame = fr;
  fr->coded_as_frame = 0;

  // What the writer needs of the frame comes from the top field.
  fr->chroma_format_idc = top->chroma_format_idc;
  fr->force_yuv400 = top->force_yuv400;
  fr->frame_mbs_only_flag = top->frame_mbs_only_flag;
  fr->chroma_mask_mv_x = top->chroma_mask_mv_x;
  fr->chroma_mask_mv_y = top->chroma_mask_mv_y;
  fr->chroma_shift_x = top->chroma_shift_x;
  fr->chroma_shift_y = top->chroma_shift_y;
  fr->frame_cropping_flag = top->frame_cropping_flag;
  if (fr->frame_cropping_flag) {
    fr->frame_crop_left_offset = top->frame_crop_left_offset;
    fr->frame_crop_right_offset = top->frame_crop_right_offset;
    fr->frame_crop_top_offset = top->frame_crop_top_offset;
    fr->frame_crop_bottom_offset = top->frame_crop_bottom_offset;
  }
  fr->is_depth = top->is_depth;
  fr->view_id = top->view_id;
  fr->nonlinear_depth_segments = top->nonlinear_depth_segments;
  std::memcpy(fr->nonlinear_depth_table, top->nonlinear_depth_table, sizeof fr->nonlinear_depth_table);
  // The allocation filled the output settings from the VideoState's present values; those recorded
  // with the top field replace them.
  fr->resample_output = top->resample_output;
  fr->resampler = top->resampler;
  fr->output_size_x = top->output_size_x;
  fr->output_size_y = top->output_size_y;
  fr->output_size_x_cr = top->output_size_x_cr;
  fr->output_size_y_cr = top->output_size_y_cr;
}

// Points the source, the reconstruction and the sample limits at component k, from 0 to 2, so that
// code working on the current plane needs no component index. The choice lasts until it is set
// again. The phase planes become null if the picture has no grid for k.
void select_colour_plane(VideoState *p_Vid, int k) {
  p_Vid->source_plane = p_Vid->source_planes[k];
  if (StorablePicture *r = p_Vid->current_recon) {
    r->current_plane = r->colour_planes[k];
    r->current_phase_planes = r->colour_phase_planes[k];
  }
  p_Vid->max_imgpel_value = p_Vid->max_imgpel_value_comp[k];
  p_Vid->dc_pred_value = p_Vid->dc_pred_value_comp[k];
}

}  // namespace quill::pack
