// Decoding one picture: collects the slices of one view component of one
// layer, prepares the picture, decodes the slices and finishes the picture.
// The first slice of the next picture waits in the pending slice record.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deblock_mb.h"
#include "error_exit.h"
#include "fmo_map.h"
#include "mb_layer.h"
#include "memalloc.h"
#include "parset_read.h"
#include "picture.h"
#include "slice_header.h"

namespace quill::play {

namespace {

void grow_slice_list(VideoState *p_Vid) {
  const int n = 2 * p_Vid->iNumOfSlicesAllocated;
  auto *list = static_cast<Slice **>(std::calloc(static_cast<size_t>(n), sizeof(Slice *)));
  if (list == nullptr) alloc_failure_exit("decode_one_picture: ppSliceList");
  std::memcpy(list, p_Vid->ppSliceList, sizeof(Slice *) * static_cast<size_t>(p_Vid->iNumOfSlicesAllocated));
  std::free(p_Vid->ppSliceList);
  p_Vid->ppSliceList = list;
  p_Vid->iNumOfSlicesAllocated = n;
}

// Macroblocks of the picture a slice belongs to (halved for MBAFF frames,
// which count pairs).
int picture_end_mb(const Slice *s) {
  const SeqParamSet *sps = s->active_sps;
  int n = (sps->pic_height_in_map_units_minus1 + 1) * (sps->pic_width_in_mbs_minus1 + 1);
  if (s->mb_aff_frame_flag) return n;  // counts pairs: (2 x n) / 2
  if (!sps->frame_mbs_only_flag) n *= 2;
  return n / (1 + static_cast<int>(s->field_pic_flag));
}

// Every slice holds at least one macroblock of one colour plane, and each
// redundant coded picture may cover the picture once more: a picture with more
// slices is damaged, and holding them would let damaged input take memory
// without bound.
int max_slices_per_picture(const Slice *first) {
  const SeqParamSet *sps = first->active_sps;
  const PicParamSet *pps = first->active_pps;
  const int planes = sps->separate_colour_plane_flag ? 3 : 1;
  const int copies = pps->redundant_pic_cnt_present_flag ? 128 : 1;
  return picture_end_mb(first) * (1 + first->mb_aff_frame_flag) * planes * copies;
}

// A slice whose data cannot be read to its end: with concealment the
// macroblocks it decoded stay, the macroblock it stopped in counts as missing
// and the picture's missing macroblocks are concealed when it completes
// (exit_picture); without concealment the error ends decoding.
void decode_slice_or_conceal(VideoState *p_Vid, Slice *s) {
  try {
    activate_slice_sets(s);
    init_slice(p_Vid, s);
    decode_slice(s, s->current_header);
  } catch (const FatalError &) {
    if (p_Vid->p_Inp->conceal_mode == 0) throw;
    // The slice names the macroblock array once its macroblocks are decoded;
    // an error before that leaves the array of its last picture, which a
    // change of picture size has freed since.
    if (s->mb_data != nullptr && p_Vid->cur_buf != nullptr && s->mb_data == p_Vid->cur_buf->mb_data &&
        s->current_mb_nr >= 0 && s->current_mb_nr < static_cast<int>(p_Vid->FrameSizeInMbs) &&
        s->mb_data[s->current_mb_nr].slice_number == s->slice_serial)
      s->mb_data[s->current_mb_nr].slice_number = 0;
    std::printf("slice at macroblock %d: data damaged after %d macroblocks, the rest is concealed\n", s->start_mb_nr,
                s->num_dec_mb);
  }
}

// Reads the next slice; with concealment, a slice whose header cannot be read
// (or that names sets that cannot be used) is dropped, and its macroblocks are
// concealed with the rest of its picture. Returns false for a dropped slice.
bool read_slice_or_drop(Slice *s, int *result) {
  if (s->p_Inp->conceal_mode == 0) {
    *result = read_new_slice(s);
    return true;
  }
  // A slice dropped after the new-picture test took its values must not
  // stand as the slice before the next one: the next slice of its picture
  // would then seem to continue the picture being collected (an MBAFF frame
  // slice joined a field picture). While slices are collected the test sets
  // up no picture, so the values before it are restored whole.
  VideoState *p_Vid = s->p_Vid;
  const OldSlice before = *p_Vid->old_slice;
  const bool collecting = p_Vid->iSliceNumOfCurrPic > 0;
  try {
    *result = read_new_slice(s);
    return true;
  } catch (const FatalError &) {
    if (collecting) *p_Vid->old_slice = before;
    std::printf("slice dropped: its header cannot be used\n");
    return false;
  }
}

}  // namespace

void update_redundant_state(Slice *s, VideoState *p_Vid) {
  if (s->redundant_pic_cnt == 0) p_Vid->Is_primary_correct = p_Vid->Is_redundant_correct = 1;
  if (p_Vid->type == I_SLICE) return;
  if (s->redundant_pic_cnt == 0) {
    const int n = s->num_ref_idx_active[0] < 17 ? s->num_ref_idx_active[0] : 17;
    for (int i = 0; i < n; ++i)
      if (s->ref_flag[i] == 0) p_Vid->Is_primary_correct = 0;
  } else if (s->redundant_slice_ref_idx >= 0 && s->redundant_slice_ref_idx < 17 && s->ref_flag[s->redundant_slice_ref_idx] == 0) {
    p_Vid->Is_redundant_correct = 0;
  }
}

void set_picture_dimensions(VideoState *p_Vid, Slice *s) {
  // The sizes of the active sequence set, which is the slice's (activate_slice_sets).
  const SeqParamSet *sps = p_Vid->active_sps;
  if (sps == nullptr) return;
  p_Vid->PicWidthInMbs = static_cast<unsigned>(sps->pic_width_in_mbs_minus1 + 1);
  p_Vid->PicHeightInMapUnits = static_cast<unsigned>(sps->pic_height_in_map_units_minus1 + 1);
  p_Vid->FrameHeightInMbs = static_cast<unsigned>(2 - sps->frame_mbs_only_flag) * p_Vid->PicHeightInMapUnits;
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + s->field_pic_flag);
  p_Vid->PicSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->PicHeightInMbs;
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
}

void pair_texture_picture(VideoState *p_Vid, Slice *s) {
  p_Vid->paired_texture_picture = nullptr;
  StorablePicture *cur = p_Vid->dec_picture;
  if (cur != nullptr) cur->partner = nullptr;
  const DecodedPictureBuffer *other = p_Vid->p_Dpb_layer[s->is_depth ? LAYER_TEXTURE : LAYER_DEPTH];
  if (other == nullptr || !other->init_done) return;
  for (unsigned int i = 0; i < other->used_size; ++i) {
    StorablePicture *f = other->fs[i]->frame;
    if (f == nullptr || f->view_id != s->view_id || f->frame_num != s->frame_num || f->poc != s->ThisPOC) continue;
    p_Vid->paired_texture_picture = f;
    if (cur != nullptr) {
      cur->partner = f;
      if (f->partner == nullptr) f->partner = cur;
    }
    return;
  }
}

namespace {

// Whether the picture is deblocked as a whole and its slices are known to
// cover it in raster order: one slice group, frame macroblocks, one colour
// plane, no redundant or partitioned slices, and first macroblocks that rise.
bool slices_in_raster_order(const VideoState *p_Vid) {
  const StorablePicture *p = p_Vid->dec_picture;
  if (p == nullptr || p_Vid->deblock_mode != 0 || !deblocking_applies(p_Vid, p)) return false;
  if (p_Vid->separate_colour_plane_flag || p->mbaff_frame_flag) return false;
  for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i) {
    const Slice *s = p_Vid->ppSliceList[i];
    if (s->mb_aff_frame_flag || s->redundant_pic_cnt != 0 || s->dp_mode != 0 || s->active_pps == nullptr ||
        s->active_pps->num_slice_groups_minus1 != 0)
      return false;
    if (i > 0 && s->start_mb_nr <= p_Vid->ppSliceList[i - 1]->start_mb_nr) return false;
  }
  return true;
}

}  // namespace

void init_picture_decoding(VideoState *p_Vid) {
  Slice *first = p_Vid->ppSliceList[0];
  int voidx = get_view_order_index(p_Vid, first->view_id);
  if (voidx < 0) voidx = 0;
  activate_slice_sets(first);
  set_picture_dimensions(p_Vid, first);
  if (first->idr_flag) p_Vid->number = 0;
  pair_texture_picture(p_Vid, first);
  if (!first->is_depth && voidx == 0) {
    std::memset(p_Vid->view_decoded, 0, sizeof(p_Vid->view_decoded));
    std::memset(p_Vid->vsp_marked, 0, sizeof(p_Vid->vsp_marked));
  }
  if (p_Vid->num_depth_values != 0 && depth_ranges_stale(p_Vid)) load_depth_ranges(p_Vid);
  spread_depth_ranges(p_Vid, first->framepoc);
  if (!first->is_depth && voidx != 0 && p_Vid->num_depth_values != 0 && p_Vid->dec_picture != nullptr)
    select_disparity_tables(p_Vid, p_Vid->dec_picture);
  if (p_Vid->dec_picture != nullptr) {
    p_Vid->dec_picture->z_near = p_Vid->z_near[voidx];
    p_Vid->dec_picture->z_far = p_Vid->z_far[voidx];
  }
  const Sps3dvExtension *ext = p_Vid->active_3dv_ext;
  if (first->is_depth && ext != nullptr && ext->inloop_jvf_flag == 2 && p_Vid->view_id_list[0] == first->view_id) {
    const int qp = first->qp;
    p_Vid->jvf_threshold = qp < 40 ? 0 : qp <= 42 ? 1 : qp <= 45 ? 2 : 3;
  }
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + first->field_pic_flag);
  p_Vid->PicSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->PicHeightInMbs;
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  p_Vid->structure = first->structure;
  init_slice_groups(p_Vid, first);
  dpb_refresh_ref_list(first->p_Dpb, first->view_id);
  dpb_refresh_ltref_list(first->p_Dpb, first->view_id);
  refresh_pic_numbers(first);
  run_init_deblocking(p_Vid, first->mb_aff_frame_flag);
  // Each slice is deblocked as soon as it is decoded only where no later slice
  // reads its samples: luminance compensation takes its template from the
  // rows above and the columns left of the macroblock whatever slice holds
  // them, and, like every prediction, before they are filtered.
  p_Vid->deblock_mode = 1;
  for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i)
    if (p_Vid->ppSliceList[i]->DFDisableIdc == 0 || p_Vid->ppSliceList[i]->alc_flag) p_Vid->deblock_mode = 0;
  start_row_deblocking(p_Vid, slices_in_raster_order(p_Vid));
}

int decode_one_picture(VideoState *p_Vid) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  p_Vid->iSliceNumOfCurrPic = 0;
  p_Vid->iNumOfSlicesDecoded = 0;
  p_Vid->num_dec_mb = 0;
  int result = SLICE_CONTINUE;
  if (p_Vid->newframe && p_Vid->pNextSlice != nullptr) {
    Slice *pending = p_Vid->pNextSlice;
    p_Vid->pNextSlice = p_Vid->ppSliceList[0];
    p_Vid->ppSliceList[0] = pending;
    activate_slice_sets(pending);
    init_picture(pending, p_Vid, p_Inp);
    p_Vid->iSliceNumOfCurrPic = 1;
  }
  Slice *cur = nullptr;
  for (;;) {
    Slice *&slot = p_Vid->ppSliceList[p_Vid->iSliceNumOfCurrPic];
    if (slot == nullptr) slot = malloc_slice(p_Inp, p_Vid);
    cur = slot;
    cur->p_Vid = p_Vid;
    cur->p_Inp = p_Inp;
    cur->p_Dpb = p_Vid->p_Dpb_layer[LAYER_TEXTURE];
    cur->num_dec_mb = 0;
    cur->coeff_ctr = -1;
    cur->pos = 0;
    cur->coeff_rows_dirty = kCoeffRowsAll;
    if (!read_slice_or_drop(cur, &result)) continue;
    cur->current_header = result;
    if (result == SLICE_EOS || result == SLICE_PARAMETER_SET) break;
    update_redundant_state(cur, p_Vid);
    // A redundant slice follows its primary picture: while that picture is
    // still being collected its frame_num is the first collected slice's, as
    // the previous frame_num is set only once the picture is decoded.
    const int primary_frame_num = p_Vid->iSliceNumOfCurrPic > 0
                                      ? static_cast<int>(p_Vid->ppSliceList[0]->frame_num)
                                      : p_Vid->previous_frame_num;
    if (static_cast<int>(cur->frame_num) == primary_frame_num && cur->redundant_pic_cnt != 0 &&
        p_Vid->Is_primary_correct && result != SLICE_EOS) {
      if (result == SLICE_CONTINUE) continue;
      if (p_Vid->iSliceNumOfCurrPic > 0) {
        result = SLICE_CONTINUE;  // the picture is decoded without a pending slice
        break;
      }
      continue;
    }
    if (result == SLICE_NEW_PICTURE && p_Vid->iSliceNumOfCurrPic > 0) break;
    if (p_Vid->iSliceNumOfCurrPic > 0) {
      const Slice *first = p_Vid->ppSliceList[0];
      cur->framepoc = first->framepoc;
      cur->toppoc = first->toppoc;
      cur->bottompoc = first->bottompoc;
      cur->ThisPOC = first->ThisPOC;
      p_Vid->ppSliceList[p_Vid->iSliceNumOfCurrPic - 1]->end_mb_nr_plus1 = cur->start_mb_nr;
    }
    ++p_Vid->iSliceNumOfCurrPic;
    if (p_Vid->iSliceNumOfCurrPic > max_slices_per_picture(p_Vid->ppSliceList[0]))
      error_exitf(500, "picture with frame_num %d has more slices than macroblocks", static_cast<int>(cur->frame_num));
    if (p_Vid->iSliceNumOfCurrPic >= p_Vid->iNumOfSlicesAllocated) grow_slice_list(p_Vid);
    result = SLICE_CONTINUE;
  }
  if (p_Vid->iSliceNumOfCurrPic == 0) return DEC_EOS;

  Slice *last = p_Vid->ppSliceList[p_Vid->iSliceNumOfCurrPic - 1];
  last->end_mb_nr_plus1 = picture_end_mb(last);
  if (result == SLICE_NEW_PICTURE) {
    // The record read last holds the first slice of the next picture.
    p_Vid->ppSliceList[p_Vid->iSliceNumOfCurrPic] = p_Vid->pNextSlice;
    p_Vid->pNextSlice = cur;
    p_Vid->newframe = 1;
  } else {
    p_Vid->newframe = 0;
  }

  init_picture_decoding(p_Vid);
  for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i) {
    Slice *s = p_Vid->ppSliceList[i];
    decode_slice_or_conceal(p_Vid, s);
    ++p_Vid->iNumOfSlicesDecoded;
    p_Vid->num_dec_mb += s->num_dec_mb;
  }
  const Slice *first = p_Vid->ppSliceList[0];
  const int layer = first->is_depth ? LAYER_DEPTH : LAYER_TEXTURE;
  int voidx = get_view_order_index(p_Vid, first->view_id);
  if (voidx < 0) voidx = 0;
  p_Vid->last_slice_qp = first->qp;
  exit_picture(p_Vid, &p_Vid->dec_picture);
  p_Vid->view_decoded[layer][voidx] = 1;
  p_Vid->previous_frame_num = static_cast<int>(first->frame_num);
  return result == SLICE_EOS ? DEC_EOS : DEC_SUCCEED;
}

}  // namespace quill::play
