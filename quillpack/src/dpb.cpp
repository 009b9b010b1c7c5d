// Decoded picture buffer of a layer: sizing from the level, creation and
// release, the record predicates and the sort orders of the list builders.
#include "dpb.h"

#include <algorithm>
#include <initializer_list>
#include <climits>
#include <new>

#include "error_exit.h"
#include "global.h"
#include "level_table.h"
#include "memalloc.h"
#include "parset.h"

namespace quill::pack {

namespace {

// MaxDPB of H.264 Table A-1 in bytes; -1 for an unknown level.
long max_dpb_bytes(const SeqParamSet *sps) {
  return quill::max_dpb_bytes(static_cast<int>(sps->level_idc), static_cast<int>(sps->profile_idc), sps->constrained_set3_flag);
}

// Value-initialises the array, so each slot starts as a null pointer. A count of zero still
// allocates one slot, and a failed allocation goes to alloc_failure_exit with the label.
FrameStore **alloc_store_array(unsigned n, const char *label) {
  FrameStore **a = new (std::nothrow) FrameStore *[n ? n : 1]();
  if (!a) alloc_failure_exit(label);
  return a;
}

// The sort callbacks receive the address of an array slot, which itself holds a pointer, hence the
// double indirection.
inline const StorablePicture *pic_of(const void *a) { return *static_cast<StorablePicture *const *>(a); }
inline const FrameStore *store_of(const void *a) { return *static_cast<FrameStore *const *>(a); }
// Compares rather than subtracts, since a difference of two distant ints could overflow and flip
// the order.
inline int three_way(int x, int y) { return x < y ? -1 : (x > y ? 1 : 0); }

}  // namespace

// Divides the level's byte limit by the size of one frame, rounding down, and caps the result at
// 16. A 120 by 68 macroblock frame takes 8160 * 384 = 3133440 bytes, so a limit of 12582912 bytes
// gives 4 frames.
int dpb_size_for_level(const SeqParamSet *sps) {
  // Without frame_mbs_only_flag a map unit spans two macroblock rows, so the height is doubled. A
  // macroblock counts as 384 bytes: 256 luma and two times 64 chroma samples.
  const long frame_bytes = (long)(sps->pic_width_in_mbs_minus1 + 1) * (long)(sps->pic_height_in_map_units_minus1 + 1) *
                           (sps->frame_mbs_only_flag ? 1 : 2) * 384;
  const long max_dpb = max_dpb_bytes(sps);
  if (max_dpb < 0) error_exit("undefined level", 500);
  int size = (int)std::min(max_dpb / frame_bytes, 16L);
  if (sps->vui_parameters_present_flag && sps->vui_seq_parameters.bitstream_restriction_flag) {
    // The stream's own restriction may lower the level's size but not raise it: with a size of 4,
    // a value of 5 is an error, 2 gives 2, and 0 is lifted to 1.
    if ((long)sps->vui_seq_parameters.max_dec_frame_buffering > size)
      error_exit("max_dec_frame_buffering larger than MaxDpbSize", 500);
    size = std::max(1, (int)sps->vui_seq_parameters.max_dec_frame_buffering);
  }
  return size;
}

void init_dpb(VideoState *p_Vid, DecodedPictureBuffer *p_Dpb) {
  InputConfig *p_Inp = p_Vid->p_Inp;
  // Must come before p_Vid is replaced, because the release hands the old stores back through the
  // p_Vid they were set up with.
  if (p_Dpb->buffer_ready) release_dpb(p_Dpb);
  p_Dpb->p_Vid = p_Vid;
  p_Dpb->p_Inp = p_Inp;
  p_Dpb->num_ref_frames = p_Vid->num_ref_frames;

  int size = dpb_size_for_level(p_Vid->active_sps);
  // With two views a level size of 4 becomes 4 * 2 + 2 = 10, or 4 + 2 = 6 in the large interlaced
  // case.
  if (p_Inp->NumberOfViews > 1) {
    // Two views of a large interlaced picture would not fit twice; only the
    // inter-view pair is added.
    if (p_Inp->OutputWidth > 1900 && p_Inp->OutputHeight > 1000 && p_Inp->PicInterlace != 0)
      size += 2;
    else
      size = size * p_Inp->NumberOfViews + 2;
  }
  p_Dpb->size = (unsigned)size;
  // Tested after the enlargement for several views, so the reference count is held against the
  // final size.
  if (p_Dpb->size < (unsigned)p_Inp->NumberReferenceFrames)
    refuse_keys("NumberReferenceFrames, LevelIDC",
                "DPB size at specified level is smaller than the specified number of reference frames. This is not "
                "allowed.\n",
               1000);

  p_Dpb->stores_in_use = p_Dpb->short_term_count = p_Dpb->long_term_count = 0;
  p_Dpb->pending_first_field = nullptr;
  // A depth picture that waits for the joint view filter of its time instance
  // is not written out before it is filtered; while it is next in output order
  // the pictures after it take spare stores.
  p_Dpb->capacity = p_Dpb->size + (unsigned)std::max(p_Inp->NumberOfViews, 1);
  p_Dpb->fs = alloc_store_array(p_Dpb->capacity, "init_dpb: p_Dpb->fs");
  p_Dpb->fs_ref = alloc_store_array(p_Dpb->capacity, "init_dpb: p_Dpb->fs_ref");
  p_Dpb->fs_ltref = alloc_store_array(p_Dpb->capacity, "init_pb: p_Dpb->fs_ltref");
  // Only fs is filled with stores here; the two reference arrays have the same capacity but start
  // out null.
  for (unsigned i = 0; i < p_Dpb->capacity; ++i) p_Dpb->fs[i] = alloc_frame_store();
  p_Dpb->fs_listinterview0 = alloc_store_array(2, "init_pb:p_Dpb->fs_listinterview0");
  p_Dpb->fs_listinterview1 = alloc_store_array(2, "init_bp:p_Dpb->fs_listinterview1");

  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_output_view_id = 0;
  p_Vid->last_has_mmco_5 = 0;
  // Set last: this flag makes a later init_dpb release the present arrays first.
  p_Dpb->buffer_ready = 1;
}

void release_dpb(DecodedPictureBuffer *p_Dpb) {
  if (!p_Dpb) return;
  // Frees the stores through fs alone, as its owner; the other arrays are deleted without touching
  // their entries. The loop needs capacity, so that is cleared only afterwards.
  if (p_Dpb->fs)
    for (unsigned i = 0; i < p_Dpb->capacity; ++i) release_frame_store(p_Dpb->p_Vid, p_Dpb->fs[i]);
  delete[] p_Dpb->fs;
  delete[] p_Dpb->fs_ref;
  delete[] p_Dpb->fs_ltref;
  delete[] p_Dpb->fs_listinterview0;
  delete[] p_Dpb->fs_listinterview1;
  // Null pointers let a second release pass without effect.
  p_Dpb->fs = p_Dpb->fs_ref = p_Dpb->fs_ltref = nullptr;
  p_Dpb->fs_listinterview0 = p_Dpb->fs_listinterview1 = nullptr;
  p_Dpb->stores_in_use = p_Dpb->short_term_count = p_Dpb->long_term_count = 0;
  p_Dpb->size = p_Dpb->capacity = 0;
  p_Dpb->pending_first_field = nullptr;
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_output_view_id = 0;
  p_Dpb->num_interview_refs_l0 = p_Dpb->num_interview_refs_l1 = 0;
  p_Dpb->buffer_ready = 0;
}

bool pic_is_short_term(const StorablePicture *p) { return p->reference_in_use && !p->marked_long_term; }
bool pic_is_long_term(const StorablePicture *p) { return p->reference_in_use && p->marked_long_term; }

namespace {
// In is_used, bit 1 stands for the top field and bit 2 for the bottom one; the frame is consulted
// only when both are set. One matching picture is enough, and null pictures are skipped.
template <typename Pred> bool store_holds(const FrameStore *fs, Pred pred) {
  if (fs->is_used == 3 && fs->frame && pred(fs->frame)) return true;
  if ((fs->is_used & 1) && fs->top_field && pred(fs->top_field)) return true;
  if ((fs->is_used & 2) && fs->bottom_field && pred(fs->bottom_field)) return true;
  return false;
}
}  // namespace

bool holds_short_term_ref(const FrameStore *fs) { return store_holds(fs, pic_is_short_term); }
bool holds_long_term_ref(const FrameStore *fs) { return store_holds(fs, pic_is_long_term); }
bool holds_any_ref(const FrameStore *fs) {
  // The store's own mark settles the answer before its pictures are examined.
  if (fs->marked_reference) return true;
  return store_holds(fs, [](const StorablePicture *p) { return p->reference_in_use != 0; });
}

// Descending orders swap the operands: for pic_num 7 and 5 this compares 5 with 7, returns -1, and
// puts 7 first.
int cmp_pic_num_desc(const void *a, const void *b) { return three_way(pic_of(b)->pic_num, pic_of(a)->pic_num); }
int cmp_lt_pic_num_asc(const void *a, const void *b) {
  return three_way(pic_of(a)->long_term_pic_num, pic_of(b)->long_term_pic_num);
}
// Reads the slots as FrameStore pointers, so it must not be used on an array of pictures.
int cmp_store_frame_num_wrap_desc(const void *a, const void *b) {
  return three_way(store_of(b)->frame_num_wrap, store_of(a)->frame_num_wrap);
}
int cmp_store_lt_frame_idx_asc(const void *a, const void *b) {
  return three_way(store_of(a)->long_term_frame_idx, store_of(b)->long_term_frame_idx);
}
int cmp_pic_poc_asc(const void *a, const void *b) { return three_way(pic_of(a)->poc, pic_of(b)->poc); }
int cmp_pic_poc_desc(const void *a, const void *b) { return three_way(pic_of(b)->poc, pic_of(a)->poc); }
int cmp_store_poc_asc(const void *a, const void *b) { return three_way(store_of(a)->poc, store_of(b)->poc); }
int cmp_store_poc_desc(const void *a, const void *b) { return three_way(store_of(b)->poc, store_of(a)->poc); }

}  // namespace quill::pack
