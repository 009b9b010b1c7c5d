// SSE2 form of the motion test of boundary strengths: the four segments of
// an edge at once. The four records of each side are transposed into 16-bit
// lanes (vectors, pictures, indices), every rule of the plain form is taken
// for all four segments with masks, and the result is that of
// motion_strength segment by segment: equal records fail every rule there too.
#include "deblock_mb.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::play {

#if defined(__SSE2__)

namespace {

using V = __m128i;

// Four records as lanes: mv[0] and mv[1] (horizontal in words 0..3, vertical
// in 4..7) and the pictures of lists 0 and 1 (words 0..3, 4..7), a list's
// picture 0 (none) where its ref_idx is negative.
struct Side {
  V mv[2];
  V pic;
};

Side side_of(const PicMotionRecord *const r[4]) {
  static_assert(sizeof(PicMotionRecord) == 16 && sizeof(MotionVector) == 4 && sizeof(PictureId) == 2);
  const V r0 = _mm_loadu_si128(reinterpret_cast<const V *>(r[0]));
  const V r1 = _mm_loadu_si128(reinterpret_cast<const V *>(r[1]));
  const V r2 = _mm_loadu_si128(reinterpret_cast<const V *>(r[2]));
  const V r3 = _mm_loadu_si128(reinterpret_cast<const V *>(r[3]));
  // Words of a record: mv[0].x, mv[0].y, mv[1].x, mv[1].y, ref_pic_id[0], ref_pic_id[1], ref_idx[0..1], field.
  const V lo01 = _mm_unpacklo_epi16(r0, r1), hi01 = _mm_unpackhi_epi16(r0, r1);
  const V lo23 = _mm_unpacklo_epi16(r2, r3), hi23 = _mm_unpackhi_epi16(r2, r3);
  Side s;
  s.mv[0] = _mm_unpacklo_epi32(lo01, lo23);
  s.mv[1] = _mm_unpackhi_epi32(lo01, lo23);
  const V ids = _mm_unpacklo_epi32(hi01, hi23);
  const V idx = _mm_unpackhi_epi32(hi01, hi23);  // words 0..3: ref_idx[0] in the low byte, ref_idx[1] in the high
  const V unused0 = _mm_srai_epi16(_mm_slli_epi16(idx, 8), 15), unused1 = _mm_srai_epi16(idx, 15);
  s.pic = _mm_andnot_si128(_mm_unpacklo_epi64(unused0, unused1), ids);
  return s;
}

V swap_halves(V v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// Lanes 0..3: the vectors are a sample or more apart horizontally, or
// mvlimit quarter samples vertically (limits in `less`: 3 and mvlimit - 1).
// Saturating differences keep the test of the plain form's full-width ones.
V apart(V a, V b, V less) {
  const V d = _mm_max_epi16(_mm_subs_epi16(a, b), _mm_subs_epi16(b, a));
  const V far = _mm_cmpgt_epi16(d, less);
  return _mm_or_si128(far, swap_halves(far));
}

unsigned motion_segments_sse2(const PicMotionRecord *const q[4], const PicMotionRecord *const p[4], unsigned open,
                              int mvlimit) {
  const Side sq = side_of(q), sp = side_of(p);
  const V ones = _mm_set1_epi16(-1);
  const V less = _mm_set_epi16(int16_t(mvlimit - 1), int16_t(mvlimit - 1), int16_t(mvlimit - 1),
                               int16_t(mvlimit - 1), 3, 3, 3, 3);
  // Lanes 0..3 of each mask are the four segments.
  const V eq = _mm_cmpeq_epi16(sq.pic, sp.pic);                 // q0 == p0 | q1 == p1
  const V eq_crossed = _mm_cmpeq_epi16(sq.pic, swap_halves(sp.pic));  // q0 == p1 | q1 == p0
  const V straight = _mm_and_si128(eq, swap_halves(eq));
  const V crossed = _mm_and_si128(eq_crossed, swap_halves(eq_crossed));
  const V has = _mm_andnot_si128(_mm_cmpeq_epi16(sq.pic, _mm_setzero_si128()), ones);  // has0 | has1
  const V has0 = has, has1 = swap_halves(has);
  const V one_picture = _mm_cmpeq_epi16(sq.pic, swap_halves(sq.pic));
  const V apart_straight = _mm_or_si128(_mm_and_si128(has0, apart(sq.mv[0], sp.mv[0], less)),
                                        _mm_and_si128(has1, apart(sq.mv[1], sp.mv[1], less)));
  const V apart_crossed = _mm_or_si128(_mm_and_si128(has0, apart(sq.mv[0], sp.mv[1], less)),
                                       _mm_and_si128(has1, apart(sq.mv[1], sp.mv[0], less)));
  // As the plain rules: both pairings must fail where each block uses one
  // picture twice, else the pairing that its pictures choose.
  const V neither = _mm_andnot_si128(_mm_or_si128(straight, one_picture), ones);  // !straight & !one_picture
  const V straight_two = _mm_andnot_si128(one_picture, straight);                // straight & !one_picture
  const V moved = _mm_and_si128(_mm_or_si128(apart_straight, neither), _mm_or_si128(apart_crossed, straight_two));
  const V other = _mm_andnot_si128(_mm_or_si128(straight, crossed), ones);  // other pictures altogether
  const V result = _mm_or_si128(moved, other);
  return unsigned(_mm_movemask_epi8(_mm_packs_epi16(result, result))) & 0xfu & open;
}

}  // namespace

bool sse2_strength_kernels(DeblockKernels *k) {
  k->motion_segments = motion_segments_sse2;
  return true;
}

#else

bool sse2_strength_kernels(DeblockKernels *) { return false; }

#endif

}  // namespace quill::play
