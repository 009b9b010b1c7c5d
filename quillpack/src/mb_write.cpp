// The macroblock_layer writers (H.264 7.3.5) of I, P and B slices: skip
// signalling, field flag, the 3D-extension flags, mb_type, PCM samples, intra
// prediction modes, sub_mb_type, reference indices and motion vector
// differences. Coded block pattern, QP delta and coefficients follow in
// mb_coeff_write.cpp.
#include <algorithm>
#include <cstdio>

#include "bitstream.h"
#include "cabac.h"
#include "fmo.h"
#include "intra_refresh.h"
#include "global.h"
#include "input_config.h"
#include "macroblock.h"
#include "mb_coding.h"
#include "neighbour.h"
#include "parset.h"
#include "slice.h"
#include "stats.h"
#include "storable_picture.h"

namespace quill::pack {

namespace {

// Both maps are indexed by syntax element category, so a new category needs an entry in each.
// partition_of chooses between them by whether the slice is data partitioned.
constexpr uint8_t kAllZeroMap[22] = {};
constexpr uint8_t kDataPartitionMap[22] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0};

void set_trace(const Macroblock *mb, SyntaxElement *se, const char *fmt, int a = 0, int b = 0, int c = 0) {
#if TRACE
  // A format may use fewer than three values, since printf-style functions ignore surplus
  // arguments. In builds without TRACE the casts below merely mark the parameters as used.
  if (trace_on(mb->p_Vid)) std::snprintf(se->tracestring, TRACESTRING_SIZE, fmt, a, b, c);
#else
  (void)se;
  (void)fmt;
  (void)a;
  (void)b;
  (void)c;
#endif
}

// Fields other than these three keep the defaults of SyntaxElement. Callers that write
// fixed-length codes fill in len and bitpattern afterwards.
SyntaxElement element(int category, int value1, int value2 = 0) {
  SyntaxElement se;
  se.type = category;
  se.value1 = value1;
  se.value2 = value2;
  return se;
}

// Writes an element through a macroblock slot and returns its length.
int put(Macroblock *mb, MbElementWriter w, SyntaxElement *se) {
  // The writer sets the element's length while coding it, so len may be read only after this call.
  w(mb, se, partition_of(mb->p_Slice, se->type));
  return se->len;
}
int put(ElementWriter w, SyntaxElement *se, DataPartition *part) {
  w(se, part);
  return se->len;
}

bool mbaff_field_flag_due(const Macroblock *mb, bool top_skipped) {
  if (!mb->p_Slice->mb_aff_frame_flag) return false;
  // A macroblock pair shares one field flag. It is due at the top macroblock (even address), or at
  // the bottom one when the top was skipped and so sent none. Whether the current macroblock is
  // itself skipped is left to the caller.
  return (mb->mb_addr & 1) == 0 || top_skipped;
}

int write_field_flag(Macroblock *mb) {
  SyntaxElement se = element(SE_HEADER, mb->mb_field);
  set_trace(mb, &se, "mb_field_decoding_flag");
  return put(mb, mb->p_Slice->writers.write_mb_field_flag, &se);
}

int write_mb_type_element(Macroblock *mb, int value, const char *text) {
  SyntaxElement se = element(SE_HEADER, value);
  set_trace(mb, &se, text, mb->mb_col, mb->mb_row, mb->mb_mode);
  return put(mb, mb->p_Slice->writers.write_mb_type, &se);
}

bool has_chroma_pred(const Macroblock *mb) {
  const int f = mb->p_Vid->yuv_format;
  // Format 0 has no chroma and format 3 codes its chroma planes the way luma is coded, so neither
  // sends a chroma prediction mode.
  return f != 0 && f != 3;
}

// Everything after the header elements: motion, intra modes, then coded
// block pattern, QP delta and coefficients unless the macroblock is skipped.
int write_mb_body(Macroblock *mb, int trial, int *coeff_bits, bool skipped) {
  Slice *s = mb->p_Slice;
  VideoState *p_Vid = mb->p_Vid;
  const int mode = mb->mb_mode;
  const bool direct_inference = s->active_sps != nullptr && s->active_sps->direct_8x8_inference_flag;
  int bits = 0;
  // Starts at 1 and is cleared as soon as one part of the macroblock is predicted in blocks
  // smaller than 8x8. It is settled here before write_cbp_and_dquant runs.
  mb->no_small_partitions = 1;
  if (s->slice_type == B_SLICE && (mode == MB_SKIP_DIRECT || mode == MB_VSSKIP) && !direct_inference)
    mb->no_small_partitions = 0;
  auto and_small = [&](int b8) {
    const int m = mb->b8_info[b8].mode;
    // Mode 4 is a full 8x8 partition, and a direct block (mode 0) counts as one under direct
    // inference. Any other mode clears the flag, and the AND keeps it cleared for the rest of the
    // macroblock.
    mb->no_small_partitions &= static_cast<uint8_t>((m == 0 && direct_inference) || m == 4);
  };
  // An inheriting macroblock sends no sub-types, intra modes, references or vectors, as these come
  // from the texture. Just the partition size test is still needed before its coefficients.
  if (mb->inside_view_mvp) {
    if (mode == MB_P8x8)
      for (int b8 = 0; b8 < 4; ++b8) and_small(b8);
  } else {
    // PCM ends the macroblock: no coded block pattern or coefficients follow. coeff_bits is left
    // untouched on this path and the next, so the caller must set it beforehand.
    if (mode == MB_IPCM) return bits + write_pcm_macroblock(mb, partition_of(s, SE_LUM_DC_INTRA));
    if (mb->mb_disp_value) return bits;
    if (mode == MB_P8x8) {
      for (int b8 = 0; b8 < 4; ++b8) {
        SyntaxElement se = element(SE_HEADER, sub_mb_mode_to_type(s, mb->b8_info[b8].mode, mb->b8_info[b8].pred_dir));
        set_trace(mb, &se, "8x8 mode/pdir(%2d) = %3d/%d", b8, mb->b8_info[b8].mode, mb->b8_info[b8].pred_dir);
        const int n = put(s->writers.write_sub_mb_type, &se, partition_of(s, SE_HEADER));
        mb->bit_counts.mb_type_bits = static_cast<uint16_t>(mb->bit_counts.mb_type_bits + n);
        bits += n;
        and_small(b8);
      }
      // All four sub-types go out before any reference or vector, as the sub-macroblock syntax
      // requires, so the motion call stands after the loop.
      bits += s->writers.write_mb_motion(mb);
    }
    if ((mode == MB_I4x4 || mode == MB_I8x8) && mb->p_Inp->Transform8x8Mode) {
      SyntaxElement se = element(SE_HEADER, mb->luma_transform_size_8x8_flag);
      set_trace(mb, &se, "transform_size_8x8_flag = %3d", mb->luma_transform_size_8x8_flag);
      const int n = put(mb, s->writers.write_transform_8x8_flag, &se);
      mb->bit_counts.mb_type_bits = static_cast<uint16_t>(mb->bit_counts.mb_type_bits + n);
      bits += n;
    }
    // PSIP values: those of an intra 16x16 macroblock come right after its
    // mb_type, those of 4x4 and 8x8 blocks after all intra modes, the chroma
    // one included.
    if (s->psip_enabled && mode == MB_I16x16) bits += write_psip_values(mb);
    bits += write_intra_pred_modes(mb);
    // The else branch also covers intra macroblocks of formats without a chroma mode. A trial
    // leaves the field alone, so the candidate's setting survives the bit count.
    if (mb->is_intra && has_chroma_pred(mb))
      bits += write_chroma_pred_mode(mb);
    else if (!trial)
      mb->chroma_pred_mode = 0;
    if (s->psip_enabled && mode != MB_I16x16) bits += write_psip_values(mb);
    // The MB_P8x8 motion was already written next to its sub-types above. These three modes have
    // no sub-types and get their motion here.
    if (mode == MB_16x16 || mode == MB_16x8 || mode == MB_8x16) bits += s->writers.write_mb_motion(mb);
  }
  if (!skipped) {
    int c = write_cbp_and_dquant(mb);
    c += s->writers.write_mb_coeffs(mb, 0);
    // With separate colour planes each plane is coded like a monochrome picture, so no chroma
    // follows. In format 3 the other two planes go through the luma-style writer as planes 1 and
    // 2.
    if (p_Vid->yuv_format != 0 && !mb->p_Inp->SeparateColourPlane) {
      if (p_Vid->yuv_format == 3) {
        c += s->writers.write_mb_coeffs(mb, 1);
        c += s->writers.write_mb_coeffs(mb, 2);
      } else {
        c += write_chroma_coeffs(mb);
      }
    }
    *coeff_bits = c;
    bits += c;
  }
  return bits;
}

void add_header_bits(Macroblock *mb, int n) {
  // Written as an explicit sum and cast because the counter has 16 bits.
  mb->bit_counts.mb_type_bits = static_cast<uint16_t>(mb->bit_counts.mb_type_bits + n);
}

// mb_inside_view_mvp_flag of a coded P or B macroblock: ae(v) with CABAC,
// u(1) with CAVLC. Cleared where the slice cannot inherit texture motion.
int write_inside_view_mvp_flag(Macroblock *mb, bool cavlc) {
  Slice *s = mb->p_Slice;
  if (!s->is_depth || !s->inside_view_mvp_enabled) {
    mb->inside_view_mvp = 0;
    return 0;
  }
  // Results of 0 and -1 both clear the request, so motion that touches the view-synthesis
  // reference is not inherited. The flag itself is still sent, with value 0, because the decoder
  // expects it in such a slice.
  if (s->rd.inside_view_mvp_check == nullptr || s->rd.inside_view_mvp_check(mb) < 1) mb->inside_view_mvp = 0;
  SyntaxElement se = element(SE_HEADER, mb->inside_view_mvp);
  set_trace(mb, &se, "mb_inside_view_mvp_flag");
  if (!cavlc) return put(mb, s->writers.write_mb_inside_view_mvp_flag, &se);
  write_flag_partition(&se, partition_of(s, SE_HEADER));
  return se.len;
}

// mb_inside_view_mvp_flag and mb_disp_flag of P and B macroblocks (CABAC).
int write_depth_flags(Macroblock *mb) {
  Slice *s = mb->p_Slice;
  int bits = write_inside_view_mvp_flag(mb, false);
  if (!mb->inside_view_mvp) {
    // Reset first, so a slice without the disparity flag leaves 0 here and write_mb_body carries
    // on normally.
    mb->mb_disp_value = 0;
    if (mb->p_Vid->is_depth && s->disp_enabled) {
      // The coded flag is the inverse of mb_disp_value: a depth intra skip macroblock sends 0 and
      // stores 1.
      SyntaxElement se = element(SE_HEADER, mb->mb_mode != MB_DEPTH_INTRA_SKIP, mb->cbp);
      set_trace(mb, &se, "mb_disp_flag");
      bits += put(mb, s->writers.write_mb_disp_flag, &se);
      mb->mb_disp_value = mb->mb_mode == MB_DEPTH_INTRA_SKIP;
    }
  }
  return bits;
}

// CABAC skip signalling of P and B macroblocks: mb_skip_flag and mb_vsskip_flag
// in the order the neighbours' view-synthesis flags decide.
int write_cabac_skip(Macroblock *mb, bool vs_skipped) {
  Slice *s = mb->p_Slice;
  int bits = 0;
  const bool both = both_neighbours_flagged(mb) != 0;
  auto vsskip = [&]() {
    SyntaxElement se = element(SE_HEADER, vs_skipped ? 1 : 0, mb->cbp);
    set_trace(mb, &se, "mb_vsskip_flag");
    bits += put(mb, s->writers.write_mb_vsskip_flag, &se);
  };
  auto skip = [&]() {
    SyntaxElement se = element(SE_HEADER, mb_mode_to_mb_type(mb), mb->cbp);
    set_trace(mb, &se, "mb_skip_flag");
    bits += put(mb, s->writers.write_mb_skip_flag, &se);
  };
  // With both neighbours flagged, the view-synthesis flag goes first, and a macroblock skipped
  // that way sends no mb_skip_flag. Otherwise mb_skip_flag leads, and the second flag follows if
  // skip_flag is zero at that point.
  if (both) {
    if (s->same_time_interview_ref) vsskip();
    if (!vs_skipped) skip();
  } else {
    skip();
    if (!mb->skip_flag && s->same_time_interview_ref) vsskip();
  }
  return bits;
}

// CAVLC skip run: counts a skipped macroblock or writes the pending run
// before a coded one. Returns the bits written.
int write_cavlc_skip_run(Macroblock *mb, bool skipped) {
  VideoState *p_Vid = mb->p_Vid;
  Slice *s = mb->p_Slice;
  DataPartition *part = partition_of(s, SE_HEADER);
  if (skipped) {
    // The run is kept in the video state between macroblocks. Three skipped macroblocks followed
    // by a coded one write nothing three times, then ue(3) in front of the coded one.
    ++p_Vid->mb_skip_run_counter;
    mb->skip_flag = 1;
    // A skipped macroblock has no coefficients, and later CAVLC blocks take their table choice
    // from these counts, so old values must not remain.
    clear_mb_nonzero_counts(p_Vid, mb->mb_addr);
    // When no macroblock follows in the slice group, no coded one will come to carry the run, so
    // it is written now. A slice ending in two skipped macroblocks sends 2 with the second.
    if (fmo_next_mb(p_Vid, mb->mb_addr) == -1 && p_Vid->mb_skip_run_counter > 0) {
      SyntaxElement se = element(SE_HEADER, p_Vid->mb_skip_run_counter);
      set_trace(mb, &se, "mb_skip_run");
      write_ue_partition(&se, part);
      p_Vid->mb_skip_run_counter = 0;
      return se.len;
    }
    return 0;
  }
  // A coded macroblock directly after another coded one still sends a run, with value 0.
  SyntaxElement se = element(SE_HEADER, p_Vid->mb_skip_run_counter);
  set_trace(mb, &se, "mb_skip_run");
  write_ue_partition(&se, part);
  p_Vid->mb_skip_run_counter = 0;
  mb->skip_flag = 0;
  return se.len;
}

// Field flag written directly under CAVLC.
int write_field_flag_cavlc(Macroblock *mb) {
  SyntaxElement se = element(SE_HEADER, mb->mb_field);
  set_trace(mb, &se, "mb_field_decoding_flag");
  write_flag_partition(&se, partition_of(mb->p_Slice, SE_HEADER));
  return se.len;
}

int write_mb_layer_pb(Macroblock *mb, int trial, int *coeff_bits, bool b_writer) {
  Slice *s = mb->p_Slice;
  const int mode = mb->mb_mode;
  // Cleared before any motion is written, since the statistics at the end of this function read
  // it.
  mb->depth_based_prediction = 0;
  mb->is_intra = static_cast<int8_t>(mb_mode_is_intra(mode));
  const bool no_plane_cbp = s->plane_cbp[0] == 0 && s->plane_cbp[1] == 0;
  const bool skip_mode = mode == MB_SKIP_DIRECT || mode == MB_VSSKIP;
  // In a B slice the same mode with a non-zero coded block pattern is direct prediction with
  // residual, not a skip. MB_SKIP_DIRECT with cbp 15 is thus coded in B slices, while in P slices
  // the mode alone decides.
  const bool skipped = b_writer ? (skip_mode && mb->cbp == 0) : skip_mode;
  const bool vs_skipped = b_writer ? (mode == MB_VSSKIP && mb->cbp == 0) : mode == MB_VSSKIP;
  // The top macroblock of a pair has the even address and sits just before the bottom one in the
  // array. Even addresses get null, so nothing before the first macroblock is read.
  Macroblock *top = (mb->mb_addr & 1) ? mb - 1 : nullptr;
  const bool top_skipped =
      top != nullptr && (b_writer ? ((top->mb_mode == 0 || top->mb_mode == MB_VSSKIP) && top->cbp == 0) : top->mb_mode == 0);
  int bits = 0;
  if (s->symbol_mode == 0) {
    const bool cavlc_skipped = b_writer ? (mode == 0 && mb->cbp == 0 && no_plane_cbp) : mode == 0;
    // The run goes out before everything else of a coded macroblock, so the field flag and the
    // header have to come after it.
    bits += write_cavlc_skip_run(mb, cavlc_skipped);
    if (!cavlc_skipped) {
      if (mbaff_field_flag_due(mb, top_skipped)) bits += write_field_flag_cavlc(mb);
      // CAVLC carries mb_inside_view_mvp_flag as u(1) and no mb_disp_flag in
      // P and B slices; an inheriting macroblock has no mb_type.
      bits += write_inside_view_mvp_flag(mb, true);
      mb->mb_disp_value = 0;
      if (!mb->inside_view_mvp) {
        // Under CAVLC a P skip is carried by the run and not by mb_type, so P values are sent one
        // lower: 1 goes out as 0. The CABAC branch sends the value unshifted.
        const int value = mb_mode_to_mb_type(mb) - (b_writer ? 0 : 1);
        bits += write_mb_type_element(mb, value, b_writer ? "mb_type (B_SLICE) (%2d,%2d) = %3d"
                                                           : "mb_type (P_SLICE) (%2d,%2d) = %3d");
        if (!b_writer && s->alc_enabled && mode <= MB_P8x8) {
          SyntaxElement se = element(SE_HEADER, mb->alc_flag);
          set_trace(mb, &se, "ALC_flag");
          write_ue_partition(&se, partition_of(s, SE_HEADER));
          bits += se.len;
        }
      }
    } else {
      // Nothing was sent for these flags, so they are cleared. A leftover value would send
      // write_mb_body down the wrong branch.
      mb->inside_view_mvp = 0;
      mb->mb_disp_value = 0;
    }
    // The header bits are booked before the body runs, because the body adds the bits of its own
    // elements to the counters itself.
    add_header_bits(mb, bits);
    bits += write_mb_body(mb, trial, coeff_bits, cavlc_skipped);
  } else {
    // Until a pair has sent its field flag, its skip flags are coded with the
    // flag inferred from the neighbouring pairs, as the decoder parses them.
    const bool flag_unsent = s->mb_aff_frame_flag && ((mb->mb_addr & 1) == 0 || top_skipped);
    const uint8_t field = mb->mb_field;
    // The real field setting is restored once the skip flags are out. Neighbour availability is
    // worked out again after each change, because the neighbours of an MBAFF macroblock depend on
    // whether it is field or frame.
    if (flag_unsent) mb->mb_field = static_cast<uint8_t>(inferred_mb_field(mb));
    cabac_neighbour_availability(mb);
    bits += write_cabac_skip(mb, vs_skipped);
    if (flag_unsent) {
      mb->mb_field = field;
      cabac_neighbour_availability(mb);
    }
    if (!b_writer && s->alc_enabled && skip_mode && !vs_skipped) {
      SyntaxElement se = element(SE_HEADER, mb->alc_flag);
      set_trace(mb, &se, "ALCskip_flag");
      write_alc_skip_flag_cabac(mb, &se, partition_of(s, SE_HEADER));
      bits += se.len;
    }
    if (mbaff_field_flag_due(mb, top_skipped) && !skipped) bits += write_field_flag(mb);
    const bool header_follows = b_writer ? !(skip_mode && mb->cbp == 0 && no_plane_cbp) : !skipped;
    if (header_follows) {
      // This settles inside_view_mvp and mb_disp_value, which the conditions below test, so it
      // must come before mb_type.
      bits += write_depth_flags(mb);
      // An inheriting or depth intra skip macroblock has no mb_type.
      if (!mb->mb_disp_value && !mb->inside_view_mvp) {
        bits += write_mb_type_element(mb, mb_mode_to_mb_type(mb), b_writer ? "mb_type (B_SLICE) (%2d,%2d) = %3d"
                                                                           : "mb_type (P_SLICE) (%2d,%2d) = %3d");
        if (!b_writer && s->alc_enabled && mode <= MB_P8x8) {
          SyntaxElement se = element(SE_HEADER, mb->alc_flag);
          set_trace(mb, &se, "ALC_flag");
          write_alc_flag_cabac(mb, &se, partition_of(s, SE_HEADER));
          bits += se.len;
        }
      }
      // B_Direct_16x16 says whether it is view-synthesis direct.
      if (b_writer && skip_mode && s->same_time_interview_ref && !mb->mb_disp_value && !mb->inside_view_mvp) {
        SyntaxElement se = element(SE_HEADER, mode == MB_VSSKIP, mb->cbp);
        set_trace(mb, &se, "mb_direct_type_flag");
        bits += put(mb, s->writers.write_mb_direct_type_flag, &se);
      }
    }
    add_header_bits(mb, bits);
    bits += write_mb_body(mb, trial, coeff_bits, b_writer ? (skip_mode && mb->cbp == 0 && no_plane_cbp) : skipped);
  }
  if (!trial && !b_writer && mb->alc_flag) {
    ToolUseStats &u = mb->p_Vid->tool_use;
    ++u.alc_macroblocks;
    // MB_P8x8 has slot 4 and the other modes use their own number, capped at 3.
    ++u.alc_by_mode[mode == MB_P8x8 ? 4 : std::min<int>(mode, 3)];
  }
  if (!trial && mb->inside_view_mvp) ++mb->p_Vid->tool_use.inside_view_macroblocks;
  if (!trial && mb->mb_disp_value) ++mb->p_Vid->tool_use.depth_intra_skip_macroblocks;
  // Skip and direct motion of a depth-predicted slice always comes from the
  // depth-based rules; other macroblocks count when a vector predictor took a
  // depth-based substitute.
  if (!trial && s->depth_based_mvp_flag && (mb->depth_based_prediction || (skip_mode && mode != MB_VSSKIP)))
    ++mb->p_Vid->tool_use.depth_based_mvp_macroblocks;
  return bits;
}

}  // namespace

DataPartition *partition_of(Slice *currSlice, int category) {
  const uint8_t *map = currSlice->data_partitioned ? kDataPartitionMap : kAllZeroMap;
  const int part = map[category];
  // A slice with fewer partitions than the map asks for falls back to partition 0, so a mapped 2
  // with max_part_nr 1 still yields a valid entry.
  return &currSlice->partArr[part < currSlice->max_part_nr ? part : 0];
}

void write_terminating_bit(Slice *currSlice, int bit) {
  DataPartition *part = partition_of(currSlice, SE_HEADER);
  // The terminating bit may be the last thing put into this partition, so the stream is marked as
  // holding data here as well.
  part->bitstream->write_flag = 1;
  arienco_encode_terminate(part->arith_encoder, bit);
  if (FILE *f = trace_file(currSlice->p_Vid)) std::fprintf(f, "      CABAC terminating bit = %d\n", bit);
}

void write_macroblock(Macroblock *currMB, int eos_bit) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  InputConfig *p_Inp = currMB->p_Inp;
  // Taken from the mode rather than from is_intra, which the layer writer sets later on.
  const bool intra = mb_mode_is_intra(currMB->mb_mode);
#if TRACE
  if (!currMB->recoded)
    for (int i = 0; i < s->max_part_nr; ++i) s->partArr[i].bitstream->trace_enabled = 1;
#endif
  note_intra_block(currMB);
  // The intra count belongs to one picture and restarts at macroblock address 0, before the
  // current macroblock is added.
  if (currMB->mb_addr == 0) p_Vid->intra_mb_count = 0;
  if (intra) ++p_Vid->intra_mb_count;
  // This bit says that the slice did not end with the previous macroblock, so it is written in
  // front of this one and left out for the first of the slice. The closing bit of value 1 is not
  // written here.
  if (s->symbol_mode == 1 && currMB->mb_addr != s->start_mb_nr && eos_bit) write_terminating_bit(s, 0);
  if (FILE *f = trace_file(currMB->p_Vid))
    std::fprintf(f, "\n*********** Pic: %i (I/P) MB: %i Slice: %i **********\n\n", p_Vid->frame_no,
                 currMB->mb_addr, s->slice_id);
  p_Vid->mb_writing = 1;
  // Makes write_partition_mvd take its vectors from the final motion field instead of the trial
  // arrays. Together with mb_writing it also lets write_psip_values count its blocks.
  currMB->final_write = 1;
  int coeff_bits = 0;
  // Context use counts grow only in this final write, not in rate-distortion trials:
  // they weigh the choice of the next slices' initialisation model.
  p_Vid->cabac_encoding = 1;
  // Must be zero before the layer is written, as the test after it takes any set value as coming
  // from this macroblock.
  currMB->cavlc_level_unfit = 0;
  s->writers.write_mb_layer(currMB, 0, &coeff_bits);
  p_Vid->cabac_encoding = 0;
  // The decisions code no such level (an unfit candidate is no candidate).
  if (currMB->cavlc_level_unfit)
    error_exitf(500, "Macroblock %d holds a level that CAVLC cannot code at profile_idc %d (level_prefix above 15)",
                currMB->mb_addr, p_Inp->ProfileIDC);
  if (((currMB->mb_mode == MB_SKIP_DIRECT || currMB->mb_mode == MB_VSSKIP) &&
       (s->slice_type != B_SLICE || currMB->cbp == 0)) ||
      currMB->mb_mode == MB_DEPTH_INTRA_SKIP)
    clear_mb_nonzero_counts(p_Vid, currMB->mb_addr);
  MbBitCounts &b = currMB->bit_counts;
  // The total is built from the counters the layer writers filled, not from their return value. A
  // new kind of element has to be booked in one of them to reach rate control and the picture
  // statistics, which both read it below.
  b.total_bits = b.mb_type_bits + b.motion_bits + b.cbp_bits + b.delta_qp_bits + b.luma_coeff_bits +
                 b.chroma_coeff_bits + b.cb_coeff_bits + b.cr_coeff_bits;
  if (currMB->p_Inp->RateControlEnable) currMB->p_Vid->rc_mb.account_macroblock_bits(currMB);
  ++p_Vid->mbs_written;
  if (p_Vid->p_Stats != nullptr) p_Vid->p_Stats->picture_mb_bits += b.total_bits;
  p_Vid->mb_writing = 0;
}

int write_mb_layer_i(Macroblock *currMB, int trial, int *coeff_bits) {
  Slice *s = currMB->p_Slice;
  currMB->is_intra = static_cast<int8_t>(mb_mode_is_intra(currMB->mb_mode));
  int bits = 0;
  currMB->mb_disp_value = 0;
  if (currMB->p_Vid->is_depth && s->disp_enabled) {
    // The CABAC context of mb_disp_flag depends on the neighbouring macroblocks, so they must be
    // located before it is coded.
    if (s->symbol_mode == 1) cabac_neighbour_availability(currMB);
    SyntaxElement se = element(SE_HEADER, currMB->mb_mode != MB_DEPTH_INTRA_SKIP, currMB->cbp);
    set_trace(currMB, &se, "mb_disp_flag");
    if (s->symbol_mode == 1) {
      bits += put(currMB, s->writers.write_mb_disp_flag, &se);
    } else {
      // CAVLC I macroblocks carry mb_disp_flag as ue(v), 0 for a disparity macroblock.
      write_ue_partition(&se, partition_of(s, SE_HEADER));
      bits += se.len;
    }
    currMB->mb_disp_value = currMB->mb_mode == MB_DEPTH_INTRA_SKIP;
    // A disparity macroblock ends after this flag, with no mb_type, prediction modes or
    // coefficients. coeff_bits keeps the caller's value.
    if (currMB->mb_disp_value) {
      if (!trial) ++currMB->p_Vid->tool_use.depth_intra_skip_macroblocks;
      add_header_bits(currMB, bits);
      return bits;
    }
  }
  // The address test comes first, so the preceding macroblock is looked at for a bottom macroblock
  // alone.
  if (mbaff_field_flag_due(currMB, (currMB->mb_addr & 1) && (currMB - 1)->mb_mode == 0))
    bits += write_field_flag(currMB);
  if (s->symbol_mode == 1) cabac_neighbour_availability(currMB);
  bits += write_mb_type_element(currMB, mb_mode_to_mb_type(currMB), "mb_type (I_SLICE) (%2d,%2d) = %3d");
  add_header_bits(currMB, bits);
  return bits + write_mb_body(currMB, trial, coeff_bits, false);
}

int write_mb_layer_p(Macroblock *currMB, int trial, int *coeff_bits) {
  return write_mb_layer_pb(currMB, trial, coeff_bits, false);
}

int write_mb_layer_b(Macroblock *currMB, int trial, int *coeff_bits) {
  return write_mb_layer_pb(currMB, trial, coeff_bits, true);
}

int write_intra_pred_modes(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  const bool i4 = currMB->mb_mode == MB_I4x4, i8 = currMB->mb_mode == MB_I8x8;
  if (!i4 && !i8) return 0;
  int bits = 0;
  // Visits all 16 blocks for 4x4 modes and indices 0, 4, 8 and 12 for 8x8 modes, which are the
  // first 4x4 block of each 8x8 block. The index also serves as the element's context.
  for (int k = 0; k < 16; k += i4 ? 1 : 4) {
    const int code = i4 ? currMB->intra4x4_modes[k] : currMB->intra8x8_modes[k];
    SyntaxElement se = element(SE_INTRAPREDMODE, code);
    se.context = k;
    // A negative code means the mode equals the predicted one. The writer gets it unchanged; just
    // the trace text differs.
    if (code < 0)
      set_trace(currMB, &se, i4 ? "Intra 4x4 mode  = predicted (context: %d)" : "Intra 8x8 mode  = predicted (context: %d)", k);
    else
      set_trace(currMB, &se, i4 ? "Intra 4x4 mode  = %3d (context: %d)" : "Intra 8x8 mode  = %3d (context: %d)", code, k);
    bits += put(s->writers.write_intra_pred_mode, &se, partition_of(s, SE_INTRAPREDMODE));
  }
  // Prediction mode bits are booked under luma coefficients, not under the macroblock type.
  currMB->bit_counts.luma_coeff_bits += bits;
  return bits;
}

int write_psip_values(Macroblock *currMB) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  int bits = 0;
  auto send = [&](const int8_t *values, int count) {
    if (currMB->final_write && p_Vid->mb_writing) ++p_Vid->tool_use.psip_blocks;
    for (int i = 0; i < count; ++i) {
      // The first value goes to the flag writer and the others to the value writer, each with its
      // predecessor as second value. The flag does not count as a predecessor: 1, 3, 2 is sent as
      // the pairs (1, 0), (3, 0) and (2, 3).
      SyntaxElement se = element(SE_INTRAPREDMODE, values[i], i == 0 ? 0 : (i == 1 ? 0 : values[i - 1]));
      bits += put(currMB, i == 0 ? s->writers.write_mb_table_flag : s->writers.write_mb_table_value, &se);
    }
  };
  if (currMB->mb_mode == MB_I4x4) {
    for (int b8 = 0; b8 < 4; ++b8)
      for (int b4 = 0; b4 < 4; ++b4) {
        const int k = 4 * b8 + b4;
        // Turns the two block indices into a position in 4x4 units: b8 = 3 and b4 = 1 lie 3
        // columns right of and 2 rows below the macroblock's corner.
        const int x = currMB->block_col + 2 * (b8 & 1) + (b4 & 1), y = currMB->block_row + 2 * (b8 >> 1) + (b4 >> 1);
        // Values are sent just for blocks of prediction mode 2 with their flag set. The count is
        // the flag plus 4 values here, plus 8 for an 8x8 block and plus 16 for the whole
        // macroblock.
        if (p_Vid->ipredmode[y][x] == 2 && currMB->psip_flag.b4[k]) send(p_Vid->psip_values4[k], 5);
      }
  } else if (currMB->mb_mode == MB_I8x8) {
    for (int b8 = 0; b8 < 4; ++b8) {
      const int x = currMB->block_col + 2 * (b8 & 1), y = currMB->block_row + 2 * (b8 >> 1);
      if (p_Vid->ipredmode8x8[y][x] == 2 && currMB->psip_flag.b8[b8]) send(p_Vid->psip_values8[b8], 9);
    }
  } else if (currMB->mb_mode == MB_I16x16 && currMB->i16_pred_mode == 2 && currMB->psip_flag.mb) {
    send(p_Vid->psip_values16, 17);
  }
  return bits;
}

int write_chroma_pred_mode(Macroblock *currMB) {
  SyntaxElement se = element(SE_INTRAPREDMODE, currMB->chroma_pred_mode);
  set_trace(currMB, &se, "intra_chroma_pred_mode");
  const int n = put(currMB, currMB->p_Slice->writers.write_intra_chroma_pred_mode, &se);
  currMB->bit_counts.chroma_coeff_bits += n;
  return n;
}

int write_pcm_macroblock(Macroblock *currMB, DataPartition *part) {
  VideoState *p_Vid = currMB->p_Vid;
  Slice *s = currMB->p_Slice;
  Bitstream *bs = part->bitstream;
  int bits = 0;
  if (s->symbol_mode == 1) {
    // The flush leaves the stream byte-aligned at the engine's last byte.
    const int before = arienco_bits_written(part->arith_encoder);
    arienco_finish_encoding(currMB, part->arith_encoder);
    // The cost of the flush is the difference between the stream's position after it and the
    // engine's count before it. The count has to be taken first, because finishing changes the
    // engine.
    bits += 8 * bs->byte_pos - before;
    // The engine is restarted for the macroblocks after this one. It receives the address of the
    // byte position, which the raw samples below still move forward.
    arienco_begin_encoding(part->arith_encoder, bs->streamBuffer, &bs->byte_pos);
  }
  // Fewer than 8 free bits means a byte is partly filled. With 3 bits to go, three zero bits are
  // written so that the samples start on a byte boundary.
  if (bs->bits_to_go < 8) {
    SyntaxElement se = element(SE_HEADER, 0);
    se.len = bs->bits_to_go;
    se.bitpattern = 0;
    set_trace(currMB, &se, "pcm_alignment_zero_bits = %d", se.len);
    write_fixed_partition(&se, bs);
    currMB->bit_counts.luma_coeff_bits += se.len;
    bits += se.len;
  }
  // The samples come from the reconstructed picture, so the reconstruction must be in place before
  // this macroblock is written.
  const StorablePicture *rec = p_Vid->current_recon;
  const int min = p_Vid->pcm_min_sample;
  auto sample = [&](int bitdepth, int value, const char *text, int row, int col) {
    // Values below pcm_min_sample are raised to it before coding.
    SyntaxElement se = element(SE_HEADER, value < min ? min : value);
    se.len = bitdepth;
    se.bitpattern = static_cast<uint32_t>(se.value1);
    set_trace(currMB, &se, text, row, col, se.value1);
    write_fixed_partition(&se, bs);
  };
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      sample(p_Vid->bitdepth_luma, rec->current_plane[currMB->sample_y + j][currMB->sample_x + i],
             "pcm_sample_luma (%d %d) = %d", j, i);
  currMB->bit_counts.luma_coeff_bits += 256 * p_Vid->bitdepth_luma;
  // The sample writer returns no length, so the bits are added as a block: at 8 bits per sample,
  // 256 * 8 = 2048 for luma.
  bits += 256 * p_Vid->bitdepth_luma;
  bs->write_flag = 1;
  if (p_Vid->yuv_format != 0 && !currMB->p_Inp->SeparateColourPlane) {
    const int w = p_Vid->mb_cr_size_x, h = p_Vid->mb_cr_size_y;
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
          sample(p_Vid->bitdepth_chroma, rec->chroma_planes[c][currMB->chroma_y + j][currMB->chroma_x + i],
                 "pcm_sample_chroma (%d %d) = %d", j, i);
    currMB->bit_counts.chroma_coeff_bits += 2 * w * h * p_Vid->bitdepth_chroma;
    // Counts both chroma planes: two 8x8 blocks at 8 bits are 2 * 8 * 8 * 8 = 1024 bits.
    bits += 2 * w * h * p_Vid->bitdepth_chroma;
  }
  return bits;
}

int write_partition_ref_idx(Macroblock *currMB, int block_x, int block_y, int list, int ref_idx) {
  Slice *s = currMB->p_Slice;
  // The position is converted from 4x4 blocks to samples and stored before the writer runs,
  // because the context of a CABAC reference index depends on the blocks next to it.
  currMB->block_offset_x = static_cast<int16_t>(4 * block_x);
  currMB->block_offset_y = static_cast<int16_t>(4 * block_y);
  SyntaxElement se = element(SE_REFFRAME, ref_idx, list);
  set_trace(currMB, &se, list == 0 ? "ref_idx_l0 = %d" : "ref_idx_l1 = %d", ref_idx);
  const int n = put(s->writers.write_ref_idx[list + currMB->field_list_offset], &se, partition_of(s, SE_REFFRAME));
  currMB->bit_counts.motion_bits = static_cast<uint16_t>(currMB->bit_counts.motion_bits + n);
  return n;
}

namespace {

// Block width and height (4x4 units) of a partition or sub-partition mode.
constexpr int kModeWidth[8] = {2, 4, 4, 2, 2, 2, 1, 1};
// Read together with the widths, using the mode as index: mode 2 is 4 by 2 units, a 16x8
// partition, and mode 5 is 2 by 1, an 8x4 one.
constexpr int kModeHeight[8] = {2, 4, 2, 4, 2, 1, 2, 1};

// Fills left, above, above-right and above-left in that order, which the vector prediction
// expects. Positions and width are in luma samples relative to the macroblock.
void neighbour_blocks(Macroblock *mb, PixelPos nb[4], int x, int y, int w) {
  const int size[2] = {16, 16};
  neighbour_loc_4x4(mb, x - 1, y, size, &nb[0]);
  neighbour_loc_4x4(mb, x, y - 1, size, &nb[1]);
  neighbour_loc_4x4(mb, x + w, y - 1, size, &nb[2]);
  neighbour_loc_4x4(mb, x - 1, y - 1, size, &nb[3]);
  // Below the top row the above-right block may come later in coding order and must then count as
  // missing. The lower 8x8 block at (0, 8) may use it, as the upper right block is done. The 16x8
  // partition there may not, nor may a 4x4 block at (4, 4), whose above-right lies in the next 8x8
  // block.
  if (y > 0) {
    if (x < 8) {
      if (y == 8) {
        if (w == 16) nb[2].available = 0;
      } else if (x + w == 8) {
        nb[2].available = 0;
      }
    } else if (x + w == 16) {
      nb[2].available = 0;
    }
  }
  // The above-left block stands in for a missing above-right one, as H.264 vector prediction
  // prescribes.
  if (!nb[2].available) nb[2] = nb[3];
}

}  // namespace

int write_partition_mvd(Macroblock *currMB, int i0, int j0, int i1, int j1, int ref_idx, int list, int mode,
                        int bipred_index) {
  Slice *s = currMB->p_Slice;
  VideoState *p_Vid = currMB->p_Vid;
  StorablePicture **lx = s->listX[list + currMB->field_list_offset];
  // A view-synthesis reference has no vector difference in the stream, so nothing is written for
  // it.
  if (lx != nullptr && lx[ref_idx] != nullptr && lx[ref_idx]->is_vsp) return 0;
  // Modes of 8 and above lie outside the tables and are treated as one 16x16 block.
  const int bw = kModeWidth[mode < 8 ? mode : 1], bh = kModeHeight[mode < 8 ? mode : 1];
  int bits = 0;
  // Walks the sub-partitions inside the given area. An 8x8 block of mode 5 has height 1 and width
  // 2, so it gives two vectors, the upper one first.
  for (int j = j0; j < j1; j += bh)
    for (int i = i0; i < i1; i += bw) {
      currMB->block_offset_x = static_cast<int16_t>(4 * i);
      currMB->block_offset_y = static_cast<int16_t>(4 * j);
      MotionVector mv{0, 0};
      // A trial reads the candidate's vectors where its prediction reads
      // them: a bi-predictive motion set's block from that set.
      MotionVector *****trial = bipred_index > 0 ? s->bipred_motion_sets[bipred_index - 1] : s->all_mv;
      if (currMB->final_write || trial == nullptr)
        mv = p_Vid->enc_motion_field[currMB->block_row + j][currMB->block_col + i].mv[list];
      else
        mv = trial[list][ref_idx][mode][j][i];
      PixelPos nb[4];
      neighbour_blocks(currMB, nb, 4 * i, 4 * j, 4 * bw);
      // Depth-based filtering may change the candidates, so it must come between finding the
      // neighbours and predicting from them.
      if (s->depth_based_mvp_flag) s->search.filter_candidates(currMB, nb, p_Vid->enc_motion_field, list, ref_idx);
      MotionVector pred{0, 0};
      // The predictor reads the final motion field in a trial too, so the field must already hold
      // the motion of the partitions coded before this one.
      s->search.mv_predict(currMB, nb, &pred, static_cast<int16_t>(ref_idx), p_Vid->enc_motion_field, list, 4 * i, 4 * j,
                    4 * bw, 4 * bh, s->depth_based_mvp_flag);
      const int comp[2] = {mv.mv_x, mv.mv_y}, pr[2] = {pred.mv_x, pred.mv_y};
      for (int k = 0; k < 2; ++k) {
        const int d = comp[k] - pr[k];
        // The difference is copied to each 4x4 block of the partition, since CABAC contexts of
        // later vectors look up neighbouring blocks one at a time.
        for (int jj = j; jj < j + bh; ++jj)
          for (int ii = i; ii < i + bw; ++ii) currMB->mvd[list][jj][ii][k] = static_cast<int16_t>(d);
        // The second value packs list and component: list in bit 0, vertical in bit 1, so the
        // vertical part of a list 1 vector gets 3. A vector part of 10 with prediction 13 is sent
        // as -3.
        SyntaxElement se = element(SE_MVD, d, list + 2 * k);
#if TRACE
        if (trace_on(currMB->p_Vid)) std::snprintf(se.tracestring, TRACESTRING_SIZE, "mvd_l%d (%d) = %3d  (org_mv %3d pred_mv %3d)", list, k, d,
                      comp[k], pr[k]);
#endif
        const int n = put(currMB, s->writers.write_mvd, &se);
        currMB->bit_counts.motion_bits = static_cast<uint16_t>(currMB->bit_counts.motion_bits + n);
        bits += n;
      }
    }
  return bits;
}

namespace {

int write_motion(Macroblock *mb, bool b_slice) {
  const int mode = mb->mb_mode;
  // These modes carry no motion syntax: skip and direct derive theirs and intra has none.
  // Returning early also keeps their numbers away from the size tables.
  if (mode == 0 || mode == MB_I4x4 || mode == MB_I16x16 || mode == MB_I8x8 || mode == MB_VSSKIP) return 0;
  PicMotionRecord **field = mb->p_Vid->enc_motion_field;
  const int pw = mode == MB_P8x8 ? 2 : kModeWidth[mode], ph = mode == MB_P8x8 ? 2 : kModeHeight[mode];
  int bits = 0;
  auto b8_of = [](int j, int i) { return 2 * (j / 2) + i / 2; };
  auto uses = [&](int b8, int list) {
    const int d = mb->b8_info[b8].pred_dir;
    // A direct 8x8 block (mode 0) sends neither reference nor vector, whatever its direction says.
    // Direction 2 uses both lists.
    return mb->b8_info[b8].mode != 0 && (d == list || d == 2);
  };
  // No list-0 ref_idx for a P_8x8ref0 macroblock, nor for a luminance-compensated
  // P frame macroblock (it predicts from the slice's compensation reference).
  const bool skip_ref0 = !b_slice && ((mode == MB_P8x8 && mb->p_Slice->symbol_mode == 0 && all_ref_idx_zero(mb)) ||
                                      (mb->alc_flag == 1 && mb->field_list_offset == 0));
  // The syntax puts the references of both lists ahead of all vectors, so this loop has to finish
  // before the next one starts. Merging them would break the order the decoder parses.
  for (int list = 0; list < (b_slice ? 2 : 1); ++list) {
    if (list == 0 && skip_ref0) continue;
    for (int j = 0; j < 4; j += ph)
      for (int i = 0; i < 4; i += pw)
        if (uses(b8_of(j, i), list))
          bits += write_partition_ref_idx(mb, i, j, list, field[mb->block_row + j][mb->block_col + i].ref_idx[list]);
  }
  for (int list = 0; list < (b_slice ? 2 : 1); ++list)
    for (int j = 0; j < 4; j += ph)
      for (int i = 0; i < 4; i += pw) {
        const int b8 = b8_of(j, i);
        if (!uses(b8, list)) continue;
        const int ref = field[mb->block_row + j][mb->block_col + i].ref_idx[list];
        // For MB_P8x8 each 8x8 block passes its own sub-mode, so write_partition_mvd splits the
        // area further. Other modes pass the macroblock mode and get one vector per partition.
        const int sub = mode == MB_P8x8 ? mb->b8_info[b8].mode : mode;
        bits += write_partition_mvd(mb, i, j, i + pw, j + ph, ref, list, sub, mb->b8_info[b8].bipred_set);
      }
  return bits;
}

}  // namespace

int write_mb_motion_p(Macroblock *currMB) { return write_motion(currMB, false); }
int write_mb_motion_b(Macroblock *currMB) { return write_motion(currMB, true); }

}  // namespace quill::pack
