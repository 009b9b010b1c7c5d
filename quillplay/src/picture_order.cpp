// Picture order counts of a picture from its slice header (H.264 8.2.1), with
// the previous picture's values (frame number, its offset, the order count's
// MSB and LSB) kept for each layer.
#include <cstdint>

#include "decoder_records.h"
#include "parset_read.h"
#include "picture_order.h"

namespace quill::play {

// The arithmetic wraps in 32 bits (as two's complement would): damaged
// offsets must not overflow signed integers.

namespace {
// Conversion back to signed keeps the 32 bits, so 0xFFFFFFFE becomes -2. Sums are formed with
// unsigned operands and pass through here only when stored.
inline int wrap(uint32_t v) { return static_cast<int>(v); }
inline uint32_t u(int v) { return static_cast<uint32_t>(v); }

// Sets FrameNumOffset, the total that frame_num wraps have added so far, for pictures that are not
// IDR. A frame_num below the previous one counts as one wrap: with MaxFrameNum 16, offset 0 and
// previous 15, frame_num 0 gives 16. An equal frame_num, as in a second field, keeps the offset.
// The caller stores the new values as history afterwards.
void frame_num_offset(VideoState *p_Vid, Slice *currSlice, int layer) {
  // After a memory management operation 5 the history counts as zero, so the offset restarts at 0.
  if (p_Vid->last_has_mmco_5[layer]) {
    p_Vid->PreviousFrameNumOffset[layer] = 0;
    p_Vid->PreviousFrameNum[layer] = 0;
  }
  p_Vid->FrameNumOffset = currSlice->frame_num < p_Vid->PreviousFrameNum[layer]
                              ? p_Vid->PreviousFrameNumOffset[layer] + p_Vid->MaxFrameNum
                              : p_Vid->PreviousFrameNumOffset[layer];
}
}  // namespace

// Needs an active sequence set, and reads the layer's history before replacing it, so a second
// call for the same picture would start from changed values. init_picture runs it after gap
// handling; later slices of the picture copy the first slice's counts instead.
void decode_picture_order_count(VideoState *p_Vid, Slice *currSlice) {
  const SeqParamSet *sps = p_Vid->active_sps;
  const int layer = layer_of(currSlice);
  switch (sps->pic_order_cnt_type) {
    case 0: {
      const uint32_t max_lsb = 1u << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
      if (currSlice->idr_flag) {
        p_Vid->PrevPicOrderCntMsb[layer] = 0;
        p_Vid->PrevPicOrderCntLsb[layer] = 0;
      } else if (p_Vid->last_has_mmco_5[layer]) {
        p_Vid->PrevPicOrderCntMsb[layer] = 0;
        p_Vid->PrevPicOrderCntLsb[layer] = p_Vid->last_pic_bottom_field[layer] ? 0u : u(currSlice->toppoc);
      }
      const uint32_t lsb = currSlice->pic_order_cnt_lsb;
      const uint32_t prev_lsb = p_Vid->PrevPicOrderCntLsb[layer];
      // Only the low bits are sent, so a jump of half the range or more is read as a wrap. With
      // max_lsb 16, previous MSB 0 and LSB 14, an LSB of 2 gives MSB 16 and count 18; from MSB 16
      // and LSB 2, an LSB of 14 gives MSB 0 and count 14. A distance of exactly 8 wraps only when
      // the LSB fell. Comparing first keeps the unsigned subtraction from going below zero.
      if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
        currSlice->PicOrderCntMsb = wrap(u(p_Vid->PrevPicOrderCntMsb[layer]) + max_lsb);
      else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
        currSlice->PicOrderCntMsb = wrap(u(p_Vid->PrevPicOrderCntMsb[layer]) - max_lsb);
      else
        currSlice->PicOrderCntMsb = p_Vid->PrevPicOrderCntMsb[layer];
      const int poc = wrap(u(currSlice->PicOrderCntMsb) + lsb);
      if (currSlice->field_pic_flag == 0) {
        currSlice->toppoc = poc;
        currSlice->bottompoc = wrap(u(poc) + u(currSlice->delta_pic_order_cnt_bottom));
        currSlice->ThisPOC = currSlice->framepoc =
            currSlice->toppoc < currSlice->bottompoc ? currSlice->toppoc : currSlice->bottompoc;
      } else if (currSlice->bottom_field_flag == 0) {
        // A field writes only its own parity's count; the opposite one stays as it was.
        currSlice->ThisPOC = currSlice->toppoc = poc;
      } else {
        currSlice->ThisPOC = currSlice->bottompoc = poc;
      }
      currSlice->framepoc = currSlice->ThisPOC;
      p_Vid->PreviousFrameNum[layer] = currSlice->frame_num;
      // Only reference pictures move the MSB and LSB base, so the next picture is measured from
      // the last reference picture, not from a non-reference one in between.
      if (currSlice->nal_reference_idc) {
        p_Vid->PrevPicOrderCntLsb[layer] = lsb;
        p_Vid->PrevPicOrderCntMsb[layer] = currSlice->PicOrderCntMsb;
      }
      break;
    }
    case 1: {
      if (currSlice->idr_flag) {
        p_Vid->FrameNumOffset = 0;
        if (currSlice->frame_num) error_exit("frame_num not equal to zero in IDR picture", -1020);
      } else {
        frame_num_offset(p_Vid, currSlice, layer);
      }
      const int cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
      // An empty cycle forces 0, which also skips the division by cycle below.
      uint32_t abs = cycle ? p_Vid->FrameNumOffset + currSlice->frame_num : 0;
      if (currSlice->nal_reference_idc == 0 && abs > 0) --abs;
      currSlice->AbsFrameNum = abs;
      uint32_t delta = 0;
      for (int i = 0; i < cycle && i < MAX_POC_CYCLE; ++i) delta += u(sps->offset_for_ref_frame[i]);
      p_Vid->ExpectedDeltaPerPicOrderCntCycle = wrap(delta);
      uint32_t expected = 0;
      // abs counts from 1, hence the minus 1. With cycle offsets 2 and 4 (delta 6) and abs 5, two
      // full cycles and position 0 give 2 * 6 + 2 = 14.
      if (abs) {
        p_Vid->PicOrderCntCycleCnt = static_cast<int>((abs - 1) / static_cast<uint32_t>(cycle));
        p_Vid->FrameNumInPicOrderCntCycle = static_cast<int>((abs - 1) % static_cast<uint32_t>(cycle));
        expected = u(p_Vid->PicOrderCntCycleCnt) * delta;
        for (int i = 0; i <= p_Vid->FrameNumInPicOrderCntCycle; ++i) expected += u(sps->offset_for_ref_frame[i]);
      }
      if (currSlice->nal_reference_idc == 0) expected += u(sps->offset_for_non_ref_pic);
      p_Vid->ExpectedPicOrderCnt = wrap(expected);
      if (currSlice->field_pic_flag == 0) {
        currSlice->toppoc = wrap(expected + u(currSlice->delta_pic_order_cnt[0]));
        currSlice->bottompoc = wrap(u(currSlice->toppoc) + u(sps->offset_for_top_to_bottom_field) +
                                    u(currSlice->delta_pic_order_cnt[1]));
        currSlice->ThisPOC = currSlice->toppoc < currSlice->bottompoc ? currSlice->toppoc : currSlice->bottompoc;
      } else if (currSlice->bottom_field_flag == 0) {
        currSlice->ThisPOC = currSlice->toppoc = wrap(expected + u(currSlice->delta_pic_order_cnt[0]));
      } else {
        // A bottom field takes its own correction from delta_pic_order_cnt[0]; entry 1 is used
        // only for the bottom field of a frame.
        currSlice->ThisPOC = currSlice->bottompoc =
            wrap(expected + u(sps->offset_for_top_to_bottom_field) + u(currSlice->delta_pic_order_cnt[0]));
      }
      currSlice->framepoc = currSlice->ThisPOC;
      p_Vid->PreviousFrameNum[layer] = currSlice->frame_num;
      // Stored for non-reference pictures too, since the wrap test compares with the previous
      // picture of the layer whatever its kind.
      p_Vid->PreviousFrameNumOffset[layer] = p_Vid->FrameNumOffset;
      break;
    }
    case 2: {
      if (currSlice->idr_flag) {
        p_Vid->FrameNumOffset = 0;
        currSlice->ThisPOC = currSlice->framepoc = currSlice->toppoc = currSlice->bottompoc = 0;
        if (currSlice->frame_num) error_exit("frame_num not equal to zero in IDR picture", -1020);
      } else {
        frame_num_offset(p_Vid, currSlice, layer);
        currSlice->AbsFrameNum = p_Vid->FrameNumOffset + currSlice->frame_num;
        // Counts follow decoding order: offset 16 and frame_num 3 give 38 for a reference picture
        // and 37 for a non-reference one, just ahead of the reference with the same number.
        uint32_t poc = 2 * currSlice->AbsFrameNum - (currSlice->nal_reference_idc ? 0u : 1u);
        currSlice->ThisPOC = wrap(poc);
        if (currSlice->field_pic_flag == 0)
          currSlice->toppoc = currSlice->bottompoc = currSlice->ThisPOC;
        else if (currSlice->bottom_field_flag == 0)
          currSlice->toppoc = currSlice->ThisPOC;
        else
          currSlice->bottompoc = currSlice->ThisPOC;
        currSlice->framepoc = currSlice->ThisPOC;
      }
      p_Vid->PreviousFrameNum[layer] = currSlice->frame_num;
      p_Vid->PreviousFrameNumOffset[layer] = p_Vid->FrameNumOffset;
      break;
    }
    default:
      break;
  }
  p_Vid->ThisPOC = currSlice->ThisPOC;
}

}  // namespace quill::play
