// After a picture is coded and written: the reconstruction goes into the
// decoded picture buffer (the statistics of the kept coding only), the bits
// are counted by type and view, and the counters roll over to the next picture.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "check.h"
#include "dpb.h"
#include "error_exit.h"
#include "frame_coding.h"
#include "global.h"
#include "input_config.h"
#include "picture_steps.h"
#include "seq_structure.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// A null picture or SkipGlobalStats leaves both the totals and current_picture_stats as they were.
// Otherwise current_picture_stats points into the picture itself, not at a copy, so it can be used
// only as long as that picture exists.
void add_statistics_of(VideoState *p_Vid, const StorablePicture *p) {
  if (!p || p_Vid->p_Inp->SkipGlobalStats) return;
  add_picture_statistics(p_Vid->p_Stats, &p->stats);
  p_Vid->current_picture_stats = const_cast<CodingStats *>(&p->stats);
}

// Releases every frame reconstruction slot except keep; released slots are emptied.
void release_frame_slots(VideoState *p_Vid, const StorablePicture *keep) {
  for (int i = 0; i < MAX_FRAME_PASSES; ++i) {
    // The slot is taken by reference so that setting it to null below clears the array entry
    // itself. With a null keep, every filled slot is released.
    StorablePicture *&slot = p_Vid->enc_frame_picture[i];
    if (!slot || slot == keep) continue;
    release_storable_picture(p_Vid, slot);
    slot = nullptr;
  }
}

// Rows are copied one at a time through their pointers, so the two planes need not share a memory
// layout. The width goes to memcpy as a byte count, which covers a full row only while imgpel is
// one byte.
void copy_planes(imgpel **dst, imgpel **src, int height, int width) {
  if (!dst || !src) return;
  for (int y = 0; y < height; ++y) std::memcpy(dst[y], src[y], (size_t)width);
}

// The first slice alone decides the type. The tests before it guard the access to slices[0], so an
// empty or missing list counts as not intra.
bool intra_reference(const SliceEntryList *l) {
  return l && l->slice_count > 0 && l->slices && l->slices[0].slice_type == I_SLICE && l->nal_reference_idc != 0;
}

}  // namespace

// Works in two calls: with redundant_follows set, the primary's samples are saved; later, with
// coding_redundant set, they overwrite the redundant coding's reconstruction in slot 0. The
// picture stored after that therefore holds the primary's samples. If both flags are set, saving
// wins.
void save_or_restore_primary_picture(VideoState *p_Vid, InputConfig *p_Inp) {
  StorablePicture *r = p_Vid->enc_frame_picture[0];
  if (!r || !p_Vid->redundant_planes[0]) return;
  imgpel **rec[3] = {r->luma_plane, r->chroma_planes[0], r->chroma_planes[1]};
  const bool chroma = p_Vid->yuv_format != YUV400;
  if (p_Vid->redundant_follows) {
    copy_planes(p_Vid->redundant_planes[0], rec[0], p_Vid->height, p_Vid->width);
    if (chroma)
      for (int c = 1; c < 3; ++c) copy_planes(p_Vid->redundant_planes[c], rec[c], p_Vid->height_cr, p_Vid->width_cr);
  } else if (p_Vid->coding_redundant) {
    copy_planes(rec[0], p_Vid->redundant_planes[0], p_Vid->height, p_Vid->width);
    if (chroma)
      for (int c = 1; c < 3; ++c) copy_planes(rec[c], p_Vid->redundant_planes[c], p_Vid->height_cr, p_Vid->width_cr);
  }
  (void)p_Inp;
}

void store_picture_in_dpb(VideoState *p_Vid, InputConfig *p_Inp) {
  DecodedPictureBuffer *dpb = p_Vid->p_Dpb;
  PictureFormat *out = &p_Inp->output;
  // The buffer's reference indices cover one view; the last store may have
  // been another view's, so they are rebuilt for this one first.
  rebuild_short_term_index(dpb);
  rebuild_long_term_index(dpb);
  switch (p_Inp->PicInterlace) {
    case 2:
      if (p_Vid->fld_flag) {
        add_statistics_of(p_Vid, p_Vid->enc_field_picture[0]);
        add_statistics_of(p_Vid, p_Vid->enc_field_picture[1]);
        store_decoded_picture(dpb, p_Vid->enc_field_picture[1], out);
        // The field pair was kept, so no frame pass has to survive.
        release_frame_slots(p_Vid, nullptr);
      } else {
        StorablePicture *frame = p_Vid->enc_frame_picture[0];
        add_statistics_of(p_Vid, frame);
        replace_top_field_by_frame(dpb, frame, out);
        // The frame was just handed to the buffer, so its slot is spared while the other passes
        // are released.
        release_frame_slots(p_Vid, frame);
        release_storable_picture(p_Vid, p_Vid->enc_field_picture[1]);
        p_Vid->enc_field_picture[1] = nullptr;
      }
      break;
    case 1:
      add_statistics_of(p_Vid, p_Vid->enc_field_picture[0]);
      add_statistics_of(p_Vid, p_Vid->enc_field_picture[1]);
      store_decoded_picture(dpb, p_Vid->enc_field_picture[1], out);
      break;
    default:
      if (p_Inp->UseRedundantPicture == 1 && p_Vid->redundant_follows) {
        // The primary picture goes into the buffer with its redundant coding;
        // its planes are kept in the copy, so this reconstruction is not needed.
        release_frame_slots(p_Vid, nullptr);
        // current_recon may point at one of the slots just released, so it is cleared along with
        // them.
        p_Vid->current_recon = nullptr;
        break;
      }
      add_statistics_of(p_Vid, p_Vid->current_recon);
      store_decoded_picture(dpb, p_Vid->current_recon, out);
      release_frame_slots(p_Vid, p_Vid->current_recon);
      break;
  }
}

// Compares horizontal detail only: the root of the ratio of summed squared neighbour differences.
// A source row 10, 12, 10 gives 8 and a reconstructed row 10, 11, 10 gives 2, so the result is
// sqrt(2/8) = 0.5; below 1 means the reconstruction is smoother.
double texture_gradient_ratio(imgpel **source, imgpel **recon, int width, int height) {
  // 64 bits are needed: a difference of 255 squares to 65025, and about 33,000 of those overflow a
  // signed 32-bit sum.
  int64_t as = 0, ar = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 1; x < width; ++x) {
      const int64_t ds = (int)source[y][x] - (int)source[y][x - 1];
      const int64_t dr = (int)recon[y][x] - (int)recon[y][x - 1];
      as += ds * ds;
      ar += dr * dr;
    }
  // A flat source has no gradient to compare with: the factor stays neutral.
  if (as == 0) return 1.0;
  return std::sqrt((double)ar / (double)as);
}

// POC type 2 derives output order from decoding order, which rules out two non-reference pictures
// in a row. The run is kept per view: reference, non-reference, non-reference counts 0, 1, 2, and
// the 2 is refused.
void check_poc_type2(VideoState *p_Vid, int v) {
  if (p_Vid->pic_order_cnt_type != 2) return;
  v = v >= 0 && v < MAX_VIEWS ? v : 0;
  int32_t &run = p_Vid->consecutive_non_ref[v];
  if (p_Vid->nal_reference_idc != 0) run = 0;
  else run++;
  // A frame number equal to the previous one passes; only a step backwards is refused.
  if (p_Vid->frame_no < p_Vid->prev_frame_no_poc2[v] || run > 1)
    refuse_keys("PicOrderCntType, NumberBFrames, DisposableP",
                "POC type 2 cannot be applied for the coding pattern where the encoding /decoding order of pictures are "
                "different from the output order.\n",
               -1);
  p_Vid->prev_frame_no_poc2[v] = p_Vid->frame_no;
}

// Must run before snapshot_bit_counters, which would make the differences zero. With the counter
// at 5000 and 3800 at the last picture, 1200 bits go to the picture's type; if 100 filler bits
// were added too, rate control gets 1300. Without rate control the result is 0.
int account_picture_bits(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  CodingStats *st = p_Vid->p_Stats;
  const int t = p_Vid->type >= 0 && p_Vid->type < NUM_SLICE_TYPES ? p_Vid->type : (int)P_SLICE;
  st->bits_by_type[t] += st->bit_counter - st->bit_counter_at_last_picture;
  if (p_Inp->NumberOfViews > 1 && v >= 0 && v < MAX_VIEWS_STATS) {
    QUILL_CHECK(!p_Vid->fld_flag);
    st->view_bits_by_type[v][t] += st->view_bit_counter[v] - st->view_bit_counter_at_last_picture[v];
  }
  if (!p_Inp->RateControlEnable) return 0;
  return (int)((st->bit_counter - st->bit_counter_at_last_picture) +
               (st->filler_bits - st->filler_bits_at_last_picture));
}

void snapshot_bit_counters(VideoState *p_Vid, InputConfig *p_Inp, int v) {
  CodingStats *st = p_Vid->p_Stats;
  st->bit_counter_at_last_picture = st->bit_counter;
  st->picture_non_vcl_bits = 0;
  st->filler_bits_at_last_picture = st->filler_bits;
  if (p_Inp->NumberOfViews >= 2 && v >= 0 && v < MAX_VIEWS_STATS) {
    // The view's non-VCL bits are moved into its running total before the next line zeroes them.
    st->view_parameter_set_bits[v] += st->view_picture_non_vcl_bits[v];
    st->view_picture_non_vcl_bits[v] = 0;
    st->view_bit_counter_at_last_picture[v] = st->view_bit_counter[v];
    st->view_filler_bits_at_last_picture[v] = st->view_filler_bits[v];
  }
}

void record_last_intra_and_idr(VideoState *p_Vid) {
  const FrameEntry *e = p_Vid->current_frame_entry;
  if (!e) return;
  auto examine = [p_Vid](const SliceEntryList *l) {
    if (!intra_reference(l)) return;
    // The frame number keeps its highest value so far, while the index is simply overwritten by
    // the latest match.
    p_Vid->last_intra_frame_no = std::max(p_Vid->last_intra_frame_no, p_Vid->frame_no);
    p_Vid->last_intra_index = p_Vid->frame_index;
    if (l->idr_flag) {
      p_Vid->last_idr_frame_no = std::max(p_Vid->frame_no, p_Vid->last_idr_frame_no);
      p_Vid->last_idr_index = p_Vid->frame_index;
    }
  };
  // Each field is examined on its own, so one intra reference field is enough to record the
  // picture.
  if (p_Vid->fld_flag) {
    examine(e->top_slices);
    examine(e->bottom_slices);
  } else {
    examine(e->frame_slices);
  }
}

}  // namespace quill::pack
