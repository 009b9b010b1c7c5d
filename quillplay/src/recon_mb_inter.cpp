// Block motion compensation of the current macroblock: the reference of each
// list is fetched with sub-sample interpolation (or copied from the
// view-synthesis block), then copied, weighted, averaged or compensated for
// luminance into the macroblock's prediction arrays.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dpb_buffer.h"
#include "inter_pred.h"
#include "luma_compensation.h"
#include "mb_layer.h"
#include "recon_mb.h"
#include "sample_rows.h"

namespace quill::play {

namespace {

void build_vsp_for(Macroblock *mb) {
  VideoState *v = mb->p_Vid;
  InterPredWork &ip = *mb->slice->inter_work;
  const StorablePicture *tex = v->vsp_ref_left ? v->vsp_ref_left : v->vsp_ref_right;
  const StorablePicture *depth = v->paired_texture_picture;
  if (tex == nullptr || depth == nullptr || v->disparity_table_l0 == nullptr) {
    // No neighbouring view decoded: mid-grey stands in for the synthesis.
    std::memset(&ip.vsp, 128, sizeof ip.vsp);
    return;
  }
  const int shift = depth->size_x < mb->slice->dec_picture->size_x ? 1 : 0;
  build_vsp_block(mb->luma_x, mb->luma_y, tex, depth, v->disparity_table_l0, shift, &ip.vsp);
}


// Where a fetch puts its samples: luma rows at column luma_x (none when luma
// is null), chroma rows at column chroma_x (none when cb is null).
struct FetchTarget {
  imgpel **luma;
  int luma_x;
  imgpel **cb, **cr;
  int chroma_x;
};

// The colour plane that prediction of plane pl reads: a slice of a separately
// coded colour plane decodes its plane as plane 0.
int reference_plane(const Macroblock *mb, int pl) {
  return mb->p_Vid->separate_colour_plane_flag ? mb->slice->colour_plane_id : pl;
}

// Fetches the luma block and the chroma blocks of one list that the target asks for.
void fetch_list(Macroblock *mb, int pl, StorablePicture *pic, int list, int bx, int by, int w, int h,
                const FetchTarget &t) {
  Slice *s = mb->slice;
  VideoState *v = mb->p_Vid;
  InterPredWork &ip = *s->inter_work;
  const int list_offset = mb->field_list_offset;
  PicMotionRecord &rec = pic->mv_info[mb->blk_row + by][mb->blk_col + bx];
  const int ref_idx = rec.ref_idx[list];
  StorablePicture *ref = (ref_idx >= 0) ? s->listX[list_offset + list][ref_idx] : nullptr;
  const MotionVector mv = rec.mv[list];
  if (t.luma)
    check_mv_range(mv.mv_x, mv.mv_y, ip.max_vmv_range[s->mb_aff_frame_flag && mb->mb_field], v->number, mb->mb_addr);
  const int blk_row = s->mb_aff_frame_flag ? mb->blk_row_aff : mb->blk_row;
  const int x = (mb->blk_col + bx) * 16 + mv.mv_x;
  const int y = (blk_row + by) * 16 + mv.mv_y;
  const ChromaGeometry g = chroma_geometry(pic->chroma_format_idc);
  const int cw = w >> (g.shift_x - 2), ch = h >> (g.shift_y - 2);
  const int cx0 = (bx * 4) >> (g.shift_x - 2), cy0 = (by * 4) >> (g.shift_y - 2);

  if (is_vsp_picture(ref)) {
    if (t.luma) copy_vsp_block(ip.vsp.y, t.luma, t.luma_x, bx * 4, by * 4, bx * 4 + w, by * 4 + h);
    if (t.cb) {
      copy_vsp_block(ip.vsp.cb, t.cb, t.chroma_x, cx0, cy0, cx0 + cw, cy0 + ch);
      copy_vsp_block(ip.vsp.cr, t.cr, t.chroma_x, cx0, cy0, cx0 + cw, cy0 + ch);
    }
    return;
  }
  auto chroma_without_picture = [&] {
    std::printf("list[ref_frame] is equal to 'no reference picture' before RAP\n");
    for (int r = 0; r < ch; ++r) {
      std::memset(t.cb[r] + t.chroma_x, v->dc_pred_value_comp[1], size_t(cw));
      std::memset(t.cr[r] + t.chroma_x, v->dc_pred_value_comp[2], size_t(cw));
    }
  };
  if (ref == nullptr || ref->no_ref) {
    if (t.luma) {
      std::printf("list[ref_frame] is equal to 'no reference picture' before RAP\n");
      for (int r = 0; r < h; ++r) std::memset(t.luma[r] + t.luma_x, v->dc_pred_value_comp[pl], size_t(w));
    }
    if (t.cb) chroma_without_picture();
    return;
  }
  imgpel **luma_rows = prediction_plane(ref, reference_plane(mb, pl));
  if (t.luma)
    fetch_luma_block(v->inter_kernels, PlaneRef{luma_rows, ref->size_x, ref->size_y}, x, y, w, h, t.luma, t.luma_x);
  // A monochrome reference among colour pictures (damage between sequence
  // sets) has no chroma planes to predict from.
  if (t.cb && ref->imgUV == nullptr) {
    chroma_without_picture();
  } else if (t.cb) {
    int cy = y;
    if (pic->chroma_format_idc == 1 && ref_idx < 16) cy += ip.chroma_offset[list_offset + list][ref_idx];
    const PlaneRef ref_cb{ref->imgUV[0], ref->size_x_cr, ref->size_y_cr};
    const PlaneRef ref_cr{ref->imgUV[1], ref->size_x_cr, ref->size_y_cr};
    fetch_chroma_blocks(v->inter_kernels, ref_cb, ref_cr, x, cy, g, cw, ch, t.cb, t.cr, t.chroma_x);
  }
}

// Luminance-compensated luma of one list; false when the template window
// does not fit and the ordinary prediction applies.
bool alc_luma(Macroblock *mb, StorablePicture *pic, int list, int bx, int by, int w, int h) {
  Slice *s = mb->slice;
  PicMotionRecord &rec = pic->mv_info[mb->blk_row + by][mb->blk_col + bx];
  if (rec.ref_idx[list] < 0) return false;
  StorablePicture *ref = s->listX[mb->field_list_offset + list][rec.ref_idx[list]];
  if (ref == nullptr || ref->no_ref || is_vsp_picture(ref)) return false;
  const int x = (mb->blk_col + bx) * 16 + rec.mv[list].mv_x;
  const int y = (mb->blk_row + by) * 16 + rec.mv[list].mv_y;
  const int px = mb->luma_x + bx * 4, py = mb->luma_y + by * 4;
  if (x - 16 < 0 || y - 16 < 0 || x + 4 * w > 4 * ref->size_x || y + 4 * h > 4 * ref->size_y || px < 4 || py < 4)
    return false;
  imgpel **win = s->inter_work->alc_rows;
  imgpel **luma_rows = prediction_plane(ref, reference_plane(mb, 0));
  fetch_luma_block(mb->p_Vid->inter_kernels, PlaneRef{luma_rows, ref->size_x, ref->size_y}, x - 16, y - 16, w + 4,
                   h + 4, win, 0);
  const AlcTemplate t = alc_template_sums(win, 4, 4, pic->imgY, py, px, h, w);
  alc_scale_block(t, win + 4, s->mb_pred[0] + by * 4, 4, bx * 4, h, w);
  return true;
}

}  // namespace

InterPredWork::InterPredWork() {
  for (int b = 0; b < 6; ++b)
    for (int r = 0; r < 16; ++r) rows[b][r] = blocks[b][r];
  for (int r = 0; r < 20; ++r) alc_rows[r] = alc_window[r];
}

namespace {

// Asks the cache for the reference samples that the macroblocks a few places
// to the right will probably read: those of this macroblock's first vector,
// 64 samples on (neighbouring macroblocks mostly move alike). Reference reads
// are the decoder's main cache misses on large pictures; a prefetch never
// changes a result.
void prefetch_reference(const Macroblock *mb, const StorablePicture *pic) {
  const Slice *s = mb->slice;
  const PicMotionRecord &rec = pic->mv_info[mb->blk_row][mb->blk_col];
  for (int list = 0; list < 2; ++list) {
    const int r = rec.ref_idx[list];
    if (r < 0 || r >= s->listXsize[mb->field_list_offset + list]) continue;
    const StorablePicture *ref = s->listX[mb->field_list_offset + list][r];
    if (ref == nullptr || ref->imgY == nullptr) continue;
    imgpel *const *rows = prediction_plane(ref, reference_plane(mb, 0));
    const int x0 = mb->luma_x + (rec.mv[list].mv_x >> 2) + 8, y0 = mb->luma_y + (rec.mv[list].mv_y >> 2);
    const int x = std::clamp(x0 + 64, 0, ref->size_x - 1), y = y0 + (mb->mb_col & 3) * 4;
    for (int i = 0; i < 4; ++i) __builtin_prefetch(rows[std::clamp(y + i, 0, ref->size_y - 1)] + x);
    if (ref->imgUV == nullptr || pic->chroma_format_idc != 1) continue;
    const int cx = std::clamp((x0 >> 1) + 64, 0, ref->size_x_cr - 1);
    const int cy = std::clamp((y0 >> 1) + (mb->mb_col & 7), 0, ref->size_y_cr - 1);
    __builtin_prefetch(ref->imgUV[0][cy] + cx);
    __builtin_prefetch(ref->imgUV[1][cy] + cx);
  }
}

}  // namespace

void begin_inter_prediction(Macroblock *mb) {
  mb->slice->inter_work->vsp_state = 0;
  const StorablePicture *pic = mb->slice->dec_picture;
  if (pic != nullptr && pic->mv_info != nullptr && !mb->slice->mb_aff_frame_flag)
    prefetch_reference(mb, pic);
}

void prepare_inter_prediction(Slice *s, int max_vmv_r) {
  InterPredWork &ip = *s->inter_work;
  // The MBAFF field lists hold the fields of the frame lists' entries.
  ip.lists_hold_vsp = false;
  for (int l = 0; l < 2; ++l)
    for (int j = 0; j < s->listXsize[l]; ++j) ip.lists_hold_vsp = ip.lists_hold_vsp || is_vsp_picture(s->listX[l][j]);
  const bool depth_wp = s->is_depth && s->depth_range_based_wp;
  ip.uni_weighting = s->weighted_prediction || depth_wp;
  ip.bi_weighting = s->weighted_bipred || depth_wp;
  std::memset(ip.chroma_offset, 0, sizeof ip.chroma_offset);
  if (s->mb_aff_frame_flag) {
    // Frame macroblocks use lists 0 and 1 (no offsets); top field macroblocks
    // the field lists 2 and 3, bottom ones 4 and 5.
    for (int l = 2; l < 6; ++l) {
      const bool top = l < 4;
      for (int j = 0; j < s->listXsize[l] && j < 16; ++j) {
        const StorablePicture *r = s->listX[l][j];
        if (r == nullptr) continue;
        if (top && r->structure == BOTTOM_FIELD) ip.chroma_offset[l][j] = -2;
        else if (!top && r->structure == TOP_FIELD) ip.chroma_offset[l][j] = 2;
      }
    }
  } else if (s->structure != FRAME) {
    for (int l = 0; l < 2; ++l)
      for (int j = 0; j < s->listXsize[l] && j < 16; ++j) {
        const StorablePicture *r = s->listX[l][j];
        if (r == nullptr || r->structure == s->structure) continue;
        ip.chroma_offset[l][j] = s->structure == TOP_FIELD ? -2 : 2;
      }
  }
  const int limit = max_vmv_r > 0 ? max_vmv_r : 2048;
  ip.max_vmv_range[0] = s->structure != FRAME ? limit >> 1 : limit;
  ip.max_vmv_range[1] = limit >> 1;
}

namespace {

// The block's geometry in its planes: luma rows at (bx, by) in 4x4 units,
// chroma (when the format has chroma planes beside luma) at (cx, cy).
struct BlockPlace {
  int pl, bx, by, w, h;
  bool chroma;
  int cx, cy, cw, ch;
};

// Marks the macroblock's view-synthesis block as needed when a list the block
// uses refers to the view-synthesis picture, and builds it once.
void prepare_view_synthesis(Macroblock *mb, const PicMotionRecord &rec, int direction) {
  Slice *s = mb->slice;
  InterPredWork &ip = *s->inter_work;
  if (ip.vsp_state == 0)
    for (int l = 0; l < 2; ++l) {
      if (direction != PRED_BI && direction != l) continue;
      const int r = rec.ref_idx[l];
      if (r >= 0 && is_vsp_picture(s->listX[mb->field_list_offset + l][r])) ip.vsp_state = 1;
    }
  if (ip.vsp_state == 1) {
    build_vsp_for(mb);
    ip.vsp_state = 2;
  }
}

// One list with explicit weights (or luminance compensation, which takes the
// unweighted samples).
void predict_uni_weighted(Macroblock *mb, StorablePicture *pic, int list, const PicMotionRecord &rec,
                          const BlockPlace &b) {
  Slice *s = mb->slice;
  InterPredWork &ip = *s->inter_work;
  const InterKernels &k = mb->p_Vid->inter_kernels;
  imgpel **pred = s->mb_pred[b.pl];
  const bool field_mb = s->mb_aff_frame_flag && mb->mb_field;
  const int r = field_mb ? rec.ref_idx[list] >> 1 : rec.ref_idx[list];
  const int denom_l = b.pl == 0 ? s->luma_log2_weight_denom : s->chroma_log2_weight_denom;
  // A reference whose weights are the defaults (1 << denom, offset 0) in
  // every component predicted gives back its samples unchanged: they are
  // fetched straight into the prediction like unweighted ones.
  auto unit = [&](int c, int denom) {
    return r >= 0 && s->wp_weight[list][r][c] == (1 << denom) && s->wp_offset[list][r][c] == 0;
  };
  // A block without a reference in the list (damage) is predicted as one
  // without a picture, unweighted: there are no weights to take.
  const bool weighted =
      ip.uni_weighting && !mb->ALC_flag && r >= 0 &&
      !(unit(b.pl, denom_l) &&
        (!b.chroma || (unit(1, s->chroma_log2_weight_denom) && unit(2, s->chroma_log2_weight_denom))));
  const FetchTarget direct{pred + b.by * 4, b.bx * 4, b.chroma ? s->mb_pred[1] + b.cy : nullptr,
                           s->mb_pred[2] + b.cy, b.cx};
  if (!weighted && mb->ALC_flag && b.pl == 0 && alc_luma(mb, pic, list, b.bx, b.by, b.w, b.h)) {
    // Luma compensated; chroma predicted as usual.
    if (b.chroma) fetch_list(mb, b.pl, pic, list, b.bx, b.by, b.w, b.h, FetchTarget{nullptr, 0, direct.cb, direct.cr, b.cx});
    return;
  }
  if (!weighted) return fetch_list(mb, b.pl, pic, list, b.bx, b.by, b.w, b.h, direct);
  fetch_list(mb, b.pl, pic, list, b.bx, b.by, b.w, b.h,
             FetchTarget{ip.rows[0], 0, b.chroma ? ip.rows[2] : nullptr, ip.rows[4], 0});
  weighted_uni_block(k, ip.rows[0], 0, pred + b.by * 4, b.bx * 4, b.w, b.h, s->wp_weight[list][r][b.pl],
                     s->wp_offset[list][r][b.pl], denom_l);
  if (b.chroma)
    for (int c = 1; c <= 2; ++c)
      weighted_uni_block(k, ip.rows[2 * c], 0, s->mb_pred[c] + b.cy, b.cx, b.cw, b.ch, s->wp_weight[list][r][c],
                         s->wp_offset[list][r][c], s->chroma_log2_weight_denom);
}

// Both lists fetched into blocks 0/1 (luma), 2/3 (Cb) and 4/5 (Cr), then
// averaged or weighted into the prediction.
void predict_bi(Macroblock *mb, StorablePicture *pic, const PicMotionRecord &rec, const BlockPlace &b) {
  Slice *s = mb->slice;
  InterPredWork &ip = *s->inter_work;
  const InterKernels &k = mb->p_Vid->inter_kernels;
  for (int l = 0; l < 2; ++l)
    fetch_list(mb, b.pl, pic, l, b.bx, b.by, b.w, b.h,
               FetchTarget{ip.rows[l], 0, b.chroma ? ip.rows[2 + l] : nullptr, ip.rows[4 + l], 0});
  imgpel **pred = s->mb_pred[b.pl] + b.by * 4;
  if (!ip.bi_weighting) {
    average_bi_block(k, ip.rows[0], ip.rows[1], 0, pred, b.bx * 4, b.w, b.h);
    if (b.chroma) {
      average_bi_block(k, ip.rows[2], ip.rows[3], 0, s->mb_pred[1] + b.cy, b.cx, b.cw, b.ch);
      average_bi_block(k, ip.rows[4], ip.rows[5], 0, s->mb_pred[2] + b.cy, b.cx, b.cw, b.ch);
    }
    return;
  }
  // Pair weights of a field macroblock come from its field lists, indexed by
  // field reference (implicit weights depend on the field distances); its
  // offsets are those of the frame references holding the fields.
  const bool field_mb = s->mb_aff_frame_flag && mb->mb_field;
  const int r0 = rec.ref_idx[0], r1 = rec.ref_idx[1];
  const int w_list = field_mb ? mb->field_list_offset : 0;
  const int o0 = field_mb ? r0 >> 1 : r0, o1 = field_mb ? r1 >> 1 : r1;
  auto weigh = [&](imgpel **p0, imgpel **p1, imgpel **dst, int dx, int bw, int bh, int c, int denom) {
    weighted_bi_block(k, p0, p1, 0, dst, dx, bw, bh, s->wbp_weight[w_list][r0][r1][c],
                      s->wbp_weight[w_list + 1][r0][r1][c], s->wp_offset[0][o0][c], s->wp_offset[1][o1][c], denom);
  };
  weigh(ip.rows[0], ip.rows[1], pred, b.bx * 4, b.w, b.h, b.pl,
        b.pl == 0 ? s->luma_log2_weight_denom : s->chroma_log2_weight_denom);
  if (b.chroma) {
    weigh(ip.rows[2], ip.rows[3], s->mb_pred[1] + b.cy, b.cx, b.cw, b.ch, 1, s->chroma_log2_weight_denom);
    weigh(ip.rows[4], ip.rows[5], s->mb_pred[2] + b.cy, b.cx, b.cw, b.ch, 2, s->chroma_log2_weight_denom);
  }
}

}  // namespace

void predict_inter_block(Macroblock *mb, int pl, StorablePicture *pic, int direction, int bx, int by, int w, int h) {
  Slice *s = mb->slice;
  InterPredWork &ip = *s->inter_work;
  const PicMotionRecord &rec = pic->mv_info[mb->blk_row + by][mb->blk_col + bx];
  if (ip.lists_hold_vsp) prepare_view_synthesis(mb, rec, direction);
  const int cfi = pic->chroma_format_idc;
  const ChromaGeometry g = chroma_geometry(cfi);
  const BlockPlace b{pl, bx, by, w, h, (cfi == 1 || cfi == 2) && pl == 0 && pic->imgUV != nullptr,
                     (bx * 4) >> (g.shift_x - 2), (by * 4) >> (g.shift_y - 2), w >> (g.shift_x - 2),
                     h >> (g.shift_y - 2)};
  if (direction == PRED_BI) return predict_bi(mb, pic, rec, b);
  if (ip.uni_weighting || mb->ALC_flag) return predict_uni_weighted(mb, pic, direction, rec, b);
  // Unweighted samples go straight into the prediction.
  fetch_list(mb, pl, pic, direction, bx, by, w, h,
             FetchTarget{s->mb_pred[pl] + by * 4, bx * 4, b.chroma ? s->mb_pred[1] + b.cy : nullptr,
                         s->mb_pred[2] + b.cy, b.cx});
}

}  // namespace quill::play
