// Decoded picture buffers: picture and frame-store allocation, buffer sizing
// by level (H.264 Table A-1) and by views, set-up, growth, release and the
// per-view short-term and long-term reference indexes.
#include "dpb_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "error_exit.h"
#include "level_table.h"
#include "memalloc.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// MaxDPB of H.264 Table A-1 in bytes; -1 for an unknown level.
int max_dpb_bytes(const SeqParamSet *sps) {
  // The quall:: qualifier is needed: without it the lookup would stop at this function, which
  // hides the level table's function of the same name.
  return quill::max_dpb_bytes(static_cast<int>(sps->level_idc), static_cast<int>(sps->profile_idc), sps->constrained_set3_flag);
}

// The VUI's max_dec_frame_buffering, when the VUI restricts the bitstream,
// replaces a level size (it may not exceed it).
int apply_vui_buffering(const SeqParamSet *sps, int size) {
  // Without both flags the level's size stands. With a size of 4, a VUI value of 2 gives 2, a
  // value of 0 is raised to 1 so that one store remains, and a value of 5 ends in error_exit.
  if (sps->vui_parameters_present_flag && sps->vui_seq_parameters.bitstream_restriction_flag) {
    const int frames = sps->vui_seq_parameters.max_dec_frame_buffering;
    if (frames > size) error_exit("max_dec_frame_buffering larger than MaxDpbSize", 500);
    size = frames > 1 ? frames : 1;
  }
  return size;
}

// The layer is told by the address of the buffer, not by the active parameter set, which may
// already belong to the other layer. A buffer without a decoder counts as texture.
int layer_of_buffer(const DecodedPictureBuffer *p_Dpb) {
  const VideoState *p_Vid = p_Dpb->p_Vid;
  return (p_Vid != nullptr && p_Vid->p_Dpb_layer[LAYER_DEPTH] == p_Dpb) ? LAYER_DEPTH : LAYER_TEXTURE;
}

// Falls back to one view when no valid subset parameter set is active, so a size multiplied by the
// result never becomes zero through it.
int active_view_count(const VideoState *p_Vid) {
  const SubsetSeqParamSet *sub = p_Vid->active_subset_sps;
  return (sub != nullptr && sub->Valid && sub->num_views_minus1 >= 0) ? sub->num_views_minus1 + 1 : 1;
}

// Replaces the layer's placeholder picture with one of the current picture size. The width and
// height fields of p_Vid must therefore be set before the call.
void alloc_no_reference_picture(VideoState *p_Vid, int layer) {
  release_storable_picture(p_Vid->no_reference_picture[layer]);
  p_Vid->no_reference_picture[layer] = nullptr;
  StorablePicture *p = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height, p_Vid->width_cr,
                                              p_Vid->height_cr);
  // The allocator leaves these links null. Pointing them at the picture itself means that
  // following a field or frame link from the placeholder still arrives at a picture.
  p->top_field = p->bottom_field = p->frame = p;
  p->is_depth = layer;
  p_Vid->no_reference_picture[layer] = p;
}

// Rebuilds one reference index from the stores in use, keeping their order in fs. The out array
// borrows the stores, which still belong to fs. A store whose top field is short-term and whose
// bottom field is long-term can appear in both indexes, because each field is tested by itself.
void collect_refs(DecodedPictureBuffer *p_Dpb, int view_id, bool long_term) {
  FrameStore **out = long_term ? p_Dpb->fs_ltref : p_Dpb->fs_ref;
  unsigned int n = 0;
  for (unsigned int i = 0; i < p_Dpb->used_size; ++i) {
    FrameStore *fs = p_Dpb->fs[i];
    if (fs->view_id != view_id) continue;
    auto qualifies = [long_term](const StorablePicture *p) {
      return p != nullptr && p->used_for_reference && (p->is_long_term != 0) == long_term;
    };
    bool take = false;
    // Bit 0 of is_used stands for the top field and bit 1 for the bottom field, so 3 means both
    // are present. The frame is looked at only then, while a single field qualifies through its
    // own bit.
    if (fs->is_used == 3 && qualifies(fs->frame)) take = true;
    if ((fs->is_used & 1) && qualifies(fs->top_field)) take = true;
    if ((fs->is_used & 2) && qualifies(fs->bottom_field)) take = true;
    if (take) out[n++] = fs;
  }
  // Clears the tail up to the full size, not just up to used_size, so no pointer from an earlier
  // and longer index is left behind.
  for (unsigned int i = n; i < p_Dpb->size; ++i) out[i] = nullptr;
  if (long_term) p_Dpb->ltref_count = n;
  else p_Dpb->ref_count = n;
}

// This is the function behind p_Vid->flush_dpb. A buffer that is missing or not yet set up has
// nothing to flush and is passed over.
void flush_dpb_slot(DecodedPictureBuffer *p_Dpb, int view_id) {
  if (p_Dpb != nullptr && p_Dpb->init_done) dpb_flush(p_Dpb, view_id);
}

}  // namespace

// ---- Pictures and frame stores ----------------------------------------------

namespace {

// The fields of a picture whose buffers exist (sizes are those of the frame or
// field itself).
StorablePicture *alloc_storable_picture_into(VideoState *p_Vid, StorablePicture *s, int structure, int size_x,
                                             int size_y, int size_x_cr, int size_y_cr) {
  // Expects a zeroed record and sizes already halved for a field; nothing is halved here. Both the
  // fresh and the pooled path come through this function, so a new derived member belongs here.
  const SeqParamSet *sps = p_Vid->active_sps;
  s->structure = structure;
  s->chroma_format_idc = sps != nullptr ? sps->chroma_format_idc : p_Vid->yuv_format;
  s->luma_pad_x = p_Vid->iLumaPadX;
  s->luma_pad_y = p_Vid->iLumaPadY;
  s->chroma_pad_x = p_Vid->iChromaPadX;
  s->chroma_pad_y = p_Vid->iChromaPadY;
  s->PicWidthInMbs = static_cast<unsigned>(size_x / 16);
  // A macroblock covers 256 luma samples: a 1920x1088 frame gives 8160, and one of its 1920x544
  // fields gives 4080.
  s->PicSizeInMbs = static_cast<unsigned>(size_x * size_y / 256);
  s->separate_colour_plane_flag = p_Vid->separate_colour_plane_flag;
  s->size_x = size_x;
  s->size_y = size_y;
  s->size_x_cr = size_x_cr;
  s->size_y_cr = size_y_cr;
  s->size_x_minus1 = size_x - 1;
  s->size_y_minus1 = size_y - 1;
  s->size_x_cr_minus1 = size_x_cr - 1;
  s->size_y_cr_minus1 = size_y_cr - 1;
  // A row holds the padding on both sides, so stepping by the stride from one row reaches the same
  // column of the next.
  s->luma_stride = size_x + 2 * s->luma_pad_x;
  s->chroma_stride = size_x_cr + 2 * s->chroma_pad_x;
  s->luma_padded_height = size_y + 2 * s->luma_pad_y;
  s->chroma_padded_height = size_y_cr + 2 * s->chroma_pad_y;
  // These stay the size of the whole frame even when the picture is a field, since they come from
  // the decoder's frame dimensions and not from size_y.
  s->full_width = static_cast<int>(p_Vid->PicWidthInMbs * 16);
  s->full_height = static_cast<int>(p_Vid->FrameHeightInMbs * 16);
  // Format 1 halves both chroma dimensions, 2 halves the width alone and 3 halves neither.
  // Monochrome leaves the zeros of the cleared record.
  switch (s->chroma_format_idc) {
    case 1: s->full_width_cr = s->full_width / 2; s->full_height_cr = s->full_height / 2; break;
    case 2: s->full_width_cr = s->full_width / 2; s->full_height_cr = s->full_height; break;
    case 3: s->full_width_cr = s->full_width; s->full_height_cr = s->full_height; break;
    default: break;
  }
  s->view_id = -1;
  const int layer = (sps != nullptr && sps->is_depth) ? LAYER_DEPTH : LAYER_TEXTURE;
  s->is_depth = layer;
  // Linked to its frame or fields once stored; until then it names none. A
  // link to the layer's no-reference picture would outlive that picture:
  // a new sequence set's buffers replace it while pictures allocated before
  // can stay in use (and in the lists).
  s->top_field = s->bottom_field = s->frame = nullptr;
  // release_storable_picture finds its way back to the pool through this pointer, and
  // free_picture_buffers uses it to withdraw the picture's number.
  s->pool = &p_Vid->picture_pool;
  return s;
}

}  // namespace

// Takes frame heights even for a field and makes new buffers without looking in the pool. Decoding
// goes through alloc_decoded_picture, which falls back to this function.
StorablePicture *alloc_storable_picture(VideoState *p_Vid, int structure, int size_x, int size_y, int size_x_cr,
                                        int size_y_cr) {
  const SeqParamSet *sps = p_Vid->active_sps;
  // A field has half the rows: 1088 luma rows become 544 before any buffer is sized.
  if (structure != FRAME) {
    size_y /= 2;
    size_y_cr /= 2;
  }
  StorablePicture *s = calloc_or_exit<StorablePicture>(1, "alloc_storable_picture: s");
  const int cfi = sps != nullptr ? sps->chroma_format_idc : p_Vid->yuv_format;
  get_mem2DpelWithPad(&s->imgY, size_y, size_x, p_Vid->iLumaPadY, p_Vid->iLumaPadX);
  // Monochrome pictures keep a null imgUV. same_shape and pad_picture both test that pointer.
  if (cfi != 0) get_mem3DpelWithPad(&s->imgUV, 2, size_y_cr, size_x_cr, p_Vid->iChromaPadY, p_Vid->iChromaPadX);
  // Motion is kept per 4x4 block, so a 1920x1088 frame has 272 rows of 480 records.
  const int blk_rows = size_y / 4, blk_cols = size_x / 4;
  get_mem2Dmp(&s->mv_info, blk_rows, blk_cols);
  // The field maps hold one flag per macroblock.
  const size_t mbs = static_cast<size_t>(size_x * size_y / 256);
  s->mb_field = calloc_or_exit<byte>(mbs, "alloc_storable_picture: motion->mb_field");
  s->mb_records = calloc_or_exit<MbModeRecord>(mbs, "get_memmd_dir: array1D");
  if (p_Vid->separate_colour_plane_flag) {
    for (int pl = 0; pl < 3; ++pl) {
      get_mem2Dmp(&s->plane_mv_info[pl], blk_rows, blk_cols);
      s->plane_mb_field[pl] = calloc_or_exit<byte>(mbs, "alloc_storable_picture: motion->mb_field");
    }
  }
  // Motion records name their reference by this number instead of by pointer, and temporal direct
  // turns it back into a picture through picture_named.
  s->id = add_picture(&p_Vid->picture_pool.names, s);
  return alloc_storable_picture_into(p_Vid, s, structure, size_x, size_y, size_x_cr, size_y_cr);
}

namespace {

// Gives the memory back for good, unlike release_storable_picture. The padding passed on must be
// that of the allocation, which is why it is read from the picture and not from the decoder's
// current settings. The tone mapping table and marking operations are not handled here; they were
// released before the picture entered the pool.
void free_picture_buffers(StorablePicture *p) {
  if (p->imgY) free_mem2DpelWithPad(p->imgY, p->luma_pad_y, p->luma_pad_x);
  if (p->imgUV) free_mem3DpelWithPad(p->imgUV, p->chroma_pad_y, p->chroma_pad_x);
  if (p->mv_info) free_mem2Dmp(p->mv_info);
  std::free(p->mb_field);
  for (int pl = 0; pl < 3; ++pl) {
    if (p->plane_mv_info[pl]) free_mem2Dmp(p->plane_mv_info[pl]);
    std::free(p->plane_mb_field[pl]);
  }
  std::free(p->mb_records);
  // The number has to be withdrawn while the record still exists, because both the pool pointer
  // and the id are read from it.
  remove_picture(&p->pool->names, p->id);
  std::free(p);
}

// The buffers of a pooled picture, kept across its reuse.
struct PictureBuffers {
  imgpel **imgY;
  imgpel ***imgUV;
  PicMotionRecord **mv_info, **plane_mv_info[3];
  byte *mb_field, *plane_mb_field[3];
  MbModeRecord *mb_records;
};

// Heights are compared as stored, so the caller must pass a field's halved heights. Padding counts
// as part of the shape because the row pointers and strides depend on it.
bool same_shape(const StorablePicture *p, const VideoState *v, int structure, int size_x, int size_y, int size_x_cr,
                int size_y_cr) {
  const SeqParamSet *sps = v->active_sps;
  const int cfi = sps != nullptr ? sps->chroma_format_idc : v->yuv_format;
  return p->structure == structure && p->size_x == size_x && p->size_y == size_y && p->size_x_cr == size_x_cr &&
         p->size_y_cr == size_y_cr && p->chroma_format_idc == cfi && p->luma_pad_x == v->iLumaPadX &&
         p->luma_pad_y == v->iLumaPadY && p->chroma_pad_x == v->iChromaPadX && p->chroma_pad_y == v->iChromaPadY &&
         p->separate_colour_plane_flag == v->separate_colour_plane_flag &&
         // A picture's format may have been rewritten since its buffers were
         // made (fields of two sequence sets combined); its planes decide.
         (p->imgUV != nullptr) == (cfi != 0);
}

}  // namespace

// Usually parks the picture in its pool with the buffers intact. The caller must drop its pointer,
// as alloc_decoded_picture may soon hand out the same record as another picture. Null is accepted.
void release_storable_picture(StorablePicture *p) {
  if (p == nullptr) return;
  if (p->tone_mapping_present) std::free(p->tone_mapping_lut);
  p->tone_mapping_present = 0;
  p->tone_mapping_lut = nullptr;
  // Marking operations not consumed (a non-reference picture that never ran
  // adaptive marking) belong to the picture.
  free_dec_ref_pic_marking(&p->marking_operations);
  PicturePool *pool = p->pool;
  if (pool != nullptr && p->imgY != nullptr) {
    // A full pool gives up its oldest picture.
    if (pool->count == PicturePool::kCapacity) {
      free_picture_buffers(pool->pictures[0]);
      // Index 0 is the oldest picture, so the rest move down one place and the newest stays at the
      // end.
      for (int i = 1; i < pool->count; ++i) pool->pictures[i - 1] = pool->pictures[i];
      --pool->count;
    }
    pool->pictures[pool->count++] = p;
    return;
  }
  free_picture_buffers(p);
}

// Frees the parked pictures and leaves the pool empty but usable. Each one removes its number from
// the pool's names on the way, so the pool must outlive this call.
void drain_picture_pool(PicturePool *pool) {
  for (int i = 0; i < pool->count; ++i) free_picture_buffers(pool->pictures[i]);
  pool->count = 0;
}

StorablePicture *alloc_decoded_picture(VideoState *p_Vid, int structure, int size_x, int size_y, int size_x_cr,
                                       int size_y_cr) {
  PicturePool &pool = p_Vid->picture_pool;
  // The halved heights serve the search and the reuse. The fallback at the end passes the original
  // heights, since alloc_storable_picture does its own halving; passing ys there would halve a
  // field twice.
  const int ys = structure != FRAME ? size_y / 2 : size_y, ycs = structure != FRAME ? size_y_cr / 2 : size_y_cr;
  // Searches from the most recently released picture back to the oldest.
  for (int i = pool.count - 1; i >= 0; --i) {
    StorablePicture *p = pool.pictures[i];
    if (!same_shape(p, p_Vid, structure, size_x, ys, size_x_cr, ycs)) continue;
    // Closes the gap without changing the order, on which giving up pictures[0] as the oldest
    // relies.
    for (int k = i + 1; k < pool.count; ++k) pool.pictures[k - 1] = pool.pictures[k];
    --pool.count;
    // The pointers are set aside because the record is wiped below; without this copy the buffers
    // would be lost.
    PictureBuffers b{p->imgY,     p->imgUV,          p->mv_info,    {p->plane_mv_info[0], p->plane_mv_info[1], p->plane_mv_info[2]},
                           p->mb_field, {p->plane_mb_field[0], p->plane_mb_field[1], p->plane_mb_field[2]},
                           p->mb_records};
    const size_t mbs = size_t(size_x * ys / 256);
    // The motion records are not cleared: decoding writes the record of every
    // block of a picture that is kept (a picture with macroblocks missing is
    // dropped), and at 1080p clearing them writes 2 MB per picture.
    // Marking frees the field map of a picture that stops being a reference.
    if (b.mb_field != nullptr) std::memset(b.mb_field, 0, mbs);
    else b.mb_field = calloc_or_exit<byte>(mbs, "alloc_storable_picture: motion->mb_field");
    // The plane maps exist only with separately coded colour planes, so null entries are skipped.
    for (auto *field_map : b.plane_mb_field)
      if (field_map) std::memset(field_map, 0, mbs);
    std::memset(b.mb_records, 0, mbs * sizeof(MbModeRecord));
    // The record starts as a fresh allocation would, around the kept buffers
    // and its number.
    const PictureId id = p->id;
    // Reference marks, order counts and links from the previous use go to zero here. The id must
    // survive, because the pool's names still map it to this record.
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->id = id;
    p->imgY = b.imgY;
    p->imgUV = b.imgUV;
    p->mv_info = b.mv_info;
    p->mb_field = b.mb_field;
    p->mb_records = b.mb_records;
    for (int pl = 0; pl < 3; ++pl) {
      p->plane_mv_info[pl] = b.plane_mv_info[pl];
      p->plane_mb_field[pl] = b.plane_mb_field[pl];
    }
    return alloc_storable_picture_into(p_Vid, p, structure, size_x, ys, size_x_cr, ycs);
  }
  return alloc_storable_picture(p_Vid, structure, size_x, size_y, size_x_cr, size_y_cr);
}

// The view of -1 keeps an unused store from matching a real view in collect_refs.
FrameStore *alloc_frame_store() {
  FrameStore *fs = calloc_or_exit<FrameStore>(1, "alloc_frame_store: f");
  fs->view_id = -1;
  return fs;
}

// The store owns its frame and both fields as separate pictures. The same picture in two of these
// members would enter the pool twice and could then be handed out for two pictures at once.
void release_frame_store(VideoState *p_Vid, FrameStore *fs) {
  if (fs == nullptr) return;
  forget_jvf_store(p_Vid, fs);
  release_storable_picture(fs->frame);
  release_storable_picture(fs->top_field);
  release_storable_picture(fs->bottom_field);
  std::free(fs);
}

// ---- Buffer sizes -----------------------------------------------------------

bool is_multiview_profile(int profile_idc) {
  // These H.264 profiles can carry several views, so the set-up and growth of the buffer allow for
  // the view count when one of them is in use.
  return profile_idc == 118 || profile_idc == 128 || profile_idc == 138 || profile_idc == 139;
}


// Divides the level's bytes by the bytes of one frame and rounds down, with 16 as the ceiling. For
// 12582912 bytes and 1920x1088 frames of 3133440 bytes the result is 4. The VUI may then lower it.
int dpb_size_for_level(const SeqParamSet *sps) {
  const int bytes = max_dpb_bytes(sps);
  if (bytes < 0) error_exit("undefined level", 500);
  // With frame_mbs_only_flag 0 a map unit spans two macroblock rows, hence the factor 2: 120 x 34
  // x 2 x 384 is 3133440. The 384 bytes are a macroblock's 256 luma and 128 chroma samples in
  // 4:2:0 at 8 bits. The cast makes the whole product 64 bits wide.
  const int64 frame_bytes = static_cast<int64>(2 - sps->frame_mbs_only_flag) * (sps->pic_width_in_mbs_minus1 + 1) *
                            (sps->pic_height_in_map_units_minus1 + 1) * 384;
  int64 frames = frame_bytes > 0 ? bytes / frame_bytes : 16;
  if (frames > 16) frames = 16;
  return apply_vui_buffering(sps, static_cast<int>(frames));
}

// Takes the largest need among the stored valid parameter sets, not just the active ones. It
// relies on level_dpb_size having been filled in already and returns 0 when no set is valid, which
// init_dpb raises to 1.
int dpb_size_for_views(VideoState *p_Vid) {
  int size = 0;
  for (const SubsetSeqParamSet *sub : p_Vid->SubsetSeqParSet) {
    if (sub == nullptr || !sub->Valid || sub->sps.seq_parameter_set_id >= MAXSPS) continue;
    const int s = apply_vui_buffering(&sub->sps, sub->sps.level_dpb_size);
    if (s > size) size = s;
  }
  for (const SeqParamSet *sps : p_Vid->SeqParSet) {
    if (sps == nullptr || !sps->Valid) continue;
    const int s = apply_vui_buffering(sps, sps->level_dpb_size);
    if (s > size) size = s;
  }
  return size;
}

// ---- Set-up, growth, release ------------------------------------------------

void init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb) {
  const SeqParamSet *sps = p_Vid->active_sps;
  QUILL_CHECK(sps != nullptr);
  const int views = active_view_count(p_Vid);
  // Must come before dpb_free, which reads the decoder from the buffer to release the old stores.
  p_Dpb->p_Vid = p_Vid;
  if (p_Dpb->init_done) dpb_free(p_Dpb);
  int size = is_multiview_profile(p_Vid->profile_idc) ? dpb_size_for_views(p_Vid) : dpb_size_for_level(sps);
  // Each view gets its own share, with two stores on top: a size of 4 with two views gives 10.
  if (sps->profile_idc == 118 || sps->profile_idc == 128 || p_Vid->profile_idc == 138 || p_Vid->profile_idc == 139)
    size = size * views + 2;
  p_Dpb->num_ref_frames = sps->num_ref_frames;
  if (sps->level_dpb_size < sps->num_ref_frames)
    error_exit("DPB size at specified level is smaller than the specified number of reference frames. This is not "
               "allowed.\n",
               1000);
  if (size < 1) size = 1;
  p_Dpb->size = static_cast<unsigned>(size);
  p_Dpb->used_size = 0;
  p_Dpb->pending_field_store = nullptr;
  p_Dpb->ref_count = p_Dpb->ltref_count = 0;
  // Only fs owns its stores. fs_ref and fs_ltref are as long, because every store might be a
  // reference, but they merely point into fs.
  p_Dpb->fs = calloc_or_exit<FrameStore *>(p_Dpb->size, "init_dpb: p_Dpb->fs");
  p_Dpb->fs_ref = calloc_or_exit<FrameStore *>(p_Dpb->size, "init_dpb: p_Dpb->fs_ref");
  p_Dpb->fs_ltref = calloc_or_exit<FrameStore *>(p_Dpb->size, "init_dpb: p_Dpb->fs_ltref");
  for (unsigned int i = 0; i < p_Dpb->size; ++i) p_Dpb->fs[i] = alloc_frame_store();
  const int layer = sps->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  alloc_no_reference_picture(p_Vid, layer);
  // No order count lies below INT_MIN, so the first picture put out cannot appear to come before
  // an earlier one.
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view_id = -1;
  p_Vid->last_has_mmco_5[layer] = 0;
  p_Dpb->init_done = 1;
  // Both layers use this one store, so the second buffer to be set up finds it already there.
  if (p_Vid->conceal_mode != 0 && p_Vid->conceal_output_store == nullptr)
    p_Vid->conceal_output_store = alloc_frame_store();
}

// Enlarges the buffer in place, so the stored pictures and both reference indexes survive, whereas
// init_dpb starts from an empty buffer.
void re_init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb) {
  const SeqParamSet *sps = p_Vid->active_sps;
  QUILL_CHECK(sps != nullptr);
  const int views = active_view_count(p_Vid);
  int size = dpb_size_for_level(sps);
  if (is_multiview_profile(sps->profile_idc)) size = size * views + 2;
  // Set ahead of the early return, so the new sequence set's reference count applies even when the
  // buffer is already large enough.
  p_Dpb->num_ref_frames = sps->num_ref_frames;
  if (static_cast<unsigned>(size) <= p_Dpb->size) return;  // the buffer never shrinks
  if (sps->level_dpb_size < sps->num_ref_frames)
    error_exit("DPB size at specified level is smaller than the specified number of reference frames. This is not "
               "allowed.\n",
               1000);
  // Keeps the old entries and sets the added ones to null. It reads p_Dpb->size as the old length,
  // so that member must not change until all three arrays and the new stores are done.
  auto grow = [&](FrameStore **arr, const char *what) {
    FrameStore **n = static_cast<FrameStore **>(std::realloc(arr, static_cast<size_t>(size) * sizeof(FrameStore *)));
    if (n == nullptr) alloc_failure_exit(what);
    for (int i = static_cast<int>(p_Dpb->size); i < size; ++i) n[i] = nullptr;
    return n;
  };
  p_Dpb->fs = grow(p_Dpb->fs, "re_init_dpb: p_Dpb->fs");
  p_Dpb->fs_ref = grow(p_Dpb->fs_ref, "re_init_dpb: p_Dpb->fs_ref");
  p_Dpb->fs_ltref = grow(p_Dpb->fs_ltref, "re_init_dpb: p_Dpb->fs_ltref");
  // The new stores go into fs alone; the added index entries stay null until the next refresh.
  for (int i = static_cast<int>(p_Dpb->size); i < size; ++i) p_Dpb->fs[i] = alloc_frame_store();
  p_Dpb->size = static_cast<unsigned>(size);
}

// Empties the buffer but keeps the record itself, which init_dpb can set up again. Pictures of the
// stores go through release_storable_picture, so their memory may stay in the pool.
void dpb_free(DecodedPictureBuffer *p_Dpb) {
  VideoState *p_Vid = p_Dpb->p_Vid;
  if (p_Dpb->fs != nullptr)
    for (unsigned int i = 0; i < p_Dpb->size; ++i) release_frame_store(p_Vid, p_Dpb->fs[i]);
  std::free(p_Dpb->fs);
  std::free(p_Dpb->fs_ref);
  std::free(p_Dpb->fs_ltref);
  // With the pointers null and the counts zero, a walk over the buffer finds no released store.
  p_Dpb->fs = p_Dpb->fs_ref = p_Dpb->fs_ltref = nullptr;
  p_Dpb->size = p_Dpb->used_size = p_Dpb->ref_count = p_Dpb->ltref_count = 0;
  p_Dpb->pending_field_store = nullptr;
  release_interview_held(p_Dpb);
  p_Dpb->last_output_poc = INT_MIN;
  p_Dpb->last_output_view_id = -1;
  p_Dpb->init_done = 0;
  if (p_Vid == nullptr) return;
  if (p_Vid->conceal_mode != 0 && p_Vid->conceal_output_store != nullptr) {
    release_frame_store(p_Vid, p_Vid->conceal_output_store);
    p_Vid->conceal_output_store = nullptr;
  }
  // Only this layer's no-reference picture goes: the other layer's buffer may
  // still be in use and needs its own.
  const int layer = layer_of_buffer(p_Dpb);
  release_storable_picture(p_Vid->no_reference_picture[layer]);
  p_Vid->no_reference_picture[layer] = nullptr;
}

// The index holds one view at a time: refreshing for view 1 replaces what was collected for view
// 0. The same holds for the long-term index below.
void dpb_refresh_ref_list(DecodedPictureBuffer *p_Dpb, int view_id) { collect_refs(p_Dpb, view_id, false); }

void dpb_refresh_ltref_list(DecodedPictureBuffer *p_Dpb, int view_id) { collect_refs(p_Dpb, view_id, true); }

// The store's own mark settles it first. Otherwise one marked picture is enough, and a field
// counts only if its is_used bit says it is present.
bool is_store_reference(const FrameStore *fs) {
  if (fs->is_reference) return true;
  if (fs->is_used == 3 && fs->frame != nullptr && fs->frame->used_for_reference) return true;
  if ((fs->is_used & 1) && fs->top_field != nullptr && fs->top_field->used_for_reference) return true;
  if ((fs->is_used & 2) && fs->bottom_field != nullptr && fs->bottom_field->used_for_reference) return true;
  return false;
}

// Both conditions are needed: a picture still waiting for output or still used for prediction
// keeps its store.
bool is_removable(const FrameStore *fs) { return fs->is_output && !is_store_reference(fs); }

// ---- Records of the decoder -------------------------------------------------

void alloc_dpb_records(VideoState *p_Vid) {
  for (auto &d : p_Vid->p_Dpb_layer) {
    if (d == nullptr) d = calloc_or_exit<DecodedPictureBuffer>(1, "alloc_video_params: p_Dpb_layer");
    d->p_Vid = p_Vid;
    d->last_output_poc = INT_MIN;
    d->last_output_view_id = -1;
  }
  p_Vid->flush_dpb = flush_dpb_slot;
}

// Pictures released here can land in the picture pool, so draining the pool has to come afterwards
// to give their memory back.
void free_dpb_records(VideoState *p_Vid) {
  for (auto &d : p_Vid->p_Dpb_layer) {
    if (d == nullptr) continue;
    if (d->init_done) dpb_free(d);
    std::free(d);
    d = nullptr;
  }
  // dpb_free sets the entries it releases to null, so this loop picks up just what is left and
  // releases nothing twice. The concealment store below follows the same rule.
  for (auto &p : p_Vid->no_reference_picture) {
    release_storable_picture(p);
    p = nullptr;
  }
  if (p_Vid->conceal_output_store != nullptr) {
    release_frame_store(p_Vid, p_Vid->conceal_output_store);
    p_Vid->conceal_output_store = nullptr;
  }
  p_Vid->flush_dpb = nullptr;
}

// ---- Border padding of reference pictures ------------------------------------

void pad_plane(imgpel **rows, int width, int height, int pad_x, int pad_y) {
  // An empty plane has no edge sample to repeat, and r[width - 1] would lie outside the row.
  if (width <= 0 || height <= 0) return;
  for (int y = 0; y < height; ++y) {
    imgpel *r = rows[y];
    // Repeats the first and last sample of the row outwards. Filling by memset and counting in
    // bytes holds only while imgpel is one byte wide.
    std::memset(r - pad_x, r[0], static_cast<size_t>(pad_x));
    std::memset(r + width, r[width - 1], static_cast<size_t>(pad_x));
  }
  const size_t full = static_cast<size_t>(width + 2 * pad_x);
  // Runs after the side padding, since the copied rows include it and so fill the corners too.
  // With a width of 16 and a pad_x of 4, each copy is 24 bytes. The row table must reach from
  // -pad_y to height - 1 + pad_y.
  for (int y = 1; y <= pad_y; ++y) {
    std::memcpy(rows[-y] - pad_x, rows[0] - pad_x, full);
    std::memcpy(rows[height - 1 + y] - pad_x, rows[height - 1] - pad_x, full);
  }
}

// To be called once the samples are final, because the border is a copy and does not follow later
// changes to the edge rows or columns.
void pad_picture(VideoState *, StorablePicture *p) {
  pad_plane(p->imgY, p->size_x, p->size_y, p->luma_pad_x, p->luma_pad_y);
  if (p->imgUV != nullptr && p->chroma_format_idc != 0)
    for (int c = 0; c < 2; ++c) pad_plane(p->imgUV[c], p->size_x_cr, p->size_y_cr, p->chroma_pad_x, p->chroma_pad_y);
}

}  // namespace quill::play
