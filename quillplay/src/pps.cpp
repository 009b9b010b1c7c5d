// Picture parameter sets (H.264 7.3.2.2): reading, comparison and the slots.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bit_reader.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"

namespace quill::play {

namespace {

// Upper bound for counts and indexes read from the stream. A "minus1" field may reach 139263, so
// the slice group map allocated in InterpretPPS never exceeds 139264 bytes, however large the
// coded number is.
constexpr int kMaxMapUnits = 139264;  // the largest frame of H.264 Table A-1, in macroblocks

// A se(v)/ue(v) value checked against [lo, hi]; out of range refuses the set.
bool read_bounded(int v, const char *element, int lo, int hi, Bitstream *s) {
  // An error raised by an earlier read ends the parse here without a range message, since the
  // value may not be real data. Several reads can therefore share one later check, because
  // error_flag stays set between them.
  if (s->error_flag) return false;
  if (v < lo || v > hi) {
    std::printf("Picture parameter set refused: %s = %d out of range\n", element, v);
    s->error_flag = 1;
    return false;
  }
  return true;
}

}  // namespace

// The zero fill matters: a new set starts with Valid at 0, a null slice_group_id that can be
// freed, and zeros in the fields a short set never codes. The caller owns the result and releases
// it with free_pps.
PicParamSet *AllocPPS() {
  auto *pps = static_cast<PicParamSet *>(std::calloc(1, sizeof(PicParamSet)));
  if (!pps) alloc_failure_exit("AllocPPS: PPS");
  return pps;
}

// The map is a separate allocation owned by the set, so it goes first, while the pointer to it can
// still be read. Null is accepted, which lets free_pps_slots pass empty slots.
void free_pps(PicParamSet *pps) {
  if (!pps) return;
  std::free(pps->slice_group_id);
  std::free(pps);
}

// Reads the fields in bitstream order into pps, which should come zeroed from AllocPPS because
// fields that are not coded are mostly left untouched. Every exit returns the bit position
// reached, on success and on refusal alike, so callers must look at Valid to tell them apart.
int InterpretPPS(VideoState *p_Vid, Bitstream *s, PicParamSet *pps) {
  // Cleared first and set only at the very end, so each early return leaves a set that process_pps
  // drops and pps_equal never matches.
  pps->Valid = 0;
  pps->pic_parameter_set_id = read_ue("PPS: pic_parameter_set_id", s);
  if (!read_bounded(pps->pic_parameter_set_id, "pic_parameter_set_id", 0, MAXPPS - 1, s)) return s->bit_offset;
  pps->seq_parameter_set_id = read_ue("PPS: seq_parameter_set_id", s);
  // This bound is also what lets the scaling matrix branch below index SeqParSet without checking
  // the id again.
  if (!read_bounded(pps->seq_parameter_set_id, "seq_parameter_set_id", 0, MAXSPS - 1, s)) return s->bit_offset;
  pps->entropy_coding_mode_flag = read_flag("PPS: entropy_coding_mode_flag", s);
  pps->bottom_field_pic_order_in_frame_present_flag =
      read_flag("PPS: bottom_field_pic_order_in_frame_present_flag", s);
  pps->num_slice_groups_minus1 = read_ue("PPS: num_slice_groups_minus1", s);
  if (!read_bounded(pps->num_slice_groups_minus1, "num_slice_groups_minus1", 0, MAX_SLICE_GROUPS - 1, s))
    return s->bit_offset;
  if (pps->num_slice_groups_minus1 > 0) {
    pps->slice_group_map_type = read_ue("PPS: slice_group_map_type", s);
    switch (pps->slice_group_map_type) {
      case 0:
        // Runs through the last group as well: with num_slice_groups_minus1 = 2, three run lengths
        // are read.
        for (int g = 0; g <= pps->num_slice_groups_minus1; ++g) {
          pps->run_length_minus1[g] = read_ue("PPS: run_length_minus1 [i]", s);
          if (!read_bounded(pps->run_length_minus1[g], "run_length_minus1", 0, kMaxMapUnits - 1, s))
            return s->bit_offset;
        }
        break;
      case 2:
        // One rectangle fewer than there are groups, because the last group takes whatever the
        // rectangles leave over. With three groups, two pairs are read.
        for (int g = 0; g < pps->num_slice_groups_minus1; ++g) {
          pps->top_left[g] = read_ue("PPS: top_left [i]", s);
          pps->bottom_right[g] = read_ue("PPS: bottom_right [i]", s);
        }
        break;
      case 3: case 4: case 5:
        pps->slice_group_change_direction_flag = read_flag("PPS: slice_group_change_direction_flag", s);
        pps->slice_group_change_rate_minus1 = read_ue("PPS: slice_group_change_rate_minus1", s);
        if (!read_bounded(pps->slice_group_change_rate_minus1, "slice_group_change_rate_minus1", 0, kMaxMapUnits - 1,
                          s))
          return s->bit_offset;
        break;
      case 6: {
        pps->pic_size_in_map_units_minus1 = read_ue("PPS: pic_size_in_map_units_minus1", s);
        if (!read_bounded(pps->pic_size_in_map_units_minus1, "pic_size_in_map_units_minus1", 0, kMaxMapUnits - 1, s))
          return s->bit_offset;
        const int n = pps->pic_size_in_map_units_minus1 + 1;
        // Drops a map left from an earlier read into the same set; in a fresh set the pointer is
        // null and this does nothing.
        std::free(pps->slice_group_id);
        pps->slice_group_id = static_cast<byte *>(std::calloc(static_cast<size_t>(n), 1));
        if (!pps->slice_group_id) alloc_failure_exit("InterpretPPS: slice_group_id");
        const int groups = pps->num_slice_groups_minus1 + 1;
        // Enough bits for the highest group number: 2 groups take 1 bit, 3 or 4 take 2, and 5 to 8
        // take 3. With 3 groups a 2-bit code can still hold 3, which is why each id is checked
        // against num_slice_groups_minus1 after reading.
        const int bits = groups > 4 ? 3 : groups > 2 ? 2 : 1;
        for (int i = 0; i < n; ++i) {
          int id = read_u(bits, "PPS: slice_group_id[i]", s);
          if (!read_bounded(id, "slice_group_id", 0, pps->num_slice_groups_minus1, s)) return s->bit_offset;
          pps->slice_group_id[i] = static_cast<byte>(id);
        }
        break;
      }
      default:
        break;
    }
  }
  pps->num_ref_idx_l0_default_active_minus1 = read_ue("PPS: num_ref_idx_l0_default_active_minus1", s);
  pps->num_ref_idx_l1_default_active_minus1 = read_ue("PPS: num_ref_idx_l1_default_active_minus1", s);
  if (!read_bounded(pps->num_ref_idx_l0_default_active_minus1, "num_ref_idx_l0_default_active_minus1", 0,
                    MAX_REFERENCE_PICTURES - 1, s) ||
      !read_bounded(pps->num_ref_idx_l1_default_active_minus1, "num_ref_idx_l1_default_active_minus1", 0,
                    MAX_REFERENCE_PICTURES - 1, s))
    return s->bit_offset;
  pps->weighted_pred_flag = read_flag("PPS: weighted_pred_flag", s);
  pps->weighted_bipred_idc = read_u(2, "PPS: weighted_bipred_idc", s);
  pps->pic_init_qp_minus26 = read_se("PPS: pic_init_qp_minus26", s);
  pps->pic_init_qs_minus26 = read_se("PPS: pic_init_qs_minus26", s);
  pps->chroma_qp_index_offset = read_se("PPS: chroma_qp_index_offset", s);
  // The first two are offsets from 26, so -26 to 25 stands for starting values 0 to 51.
  if (!read_bounded(pps->pic_init_qp_minus26, "pic_init_qp_minus26", -26, 25, s) ||
      !read_bounded(pps->pic_init_qs_minus26, "pic_init_qs_minus26", -26, 25, s) ||
      !read_bounded(pps->chroma_qp_index_offset, "chroma_qp_index_offset", -12, 12, s))
    return s->bit_offset;
  pps->deblocking_filter_control_present_flag = read_flag("PPS: deblocking_filter_control_present_flag", s);
  pps->constrained_intra_pred_flag = read_flag("PPS: constrained_intra_pred_flag", s);
  pps->redundant_pic_cnt_present_flag = read_flag("PPS: redundant_pic_cnt_present_flag", s);

  // The extension (transform_8x8_mode_flag onwards) follows only where more
  // RBSP data follows and the sequence set's profile can carry it: bytes
  // after the end of a Baseline, Main or Extended set are not read as one.
  const SeqParamSet *named = p_Vid && pps->seq_parameter_set_id >= 0 && pps->seq_parameter_set_id < MAXSPS
                                 ? p_Vid->SeqParSet[pps->seq_parameter_set_id]
                                 : nullptr;
  // A sequence set that is absent or not valid does not count as one of these profiles, so the
  // extension is then read if data follows. The outcome thus depends on which sequence set is in
  // the slot when this set is parsed.
  const bool profile_without_extension =
      named != nullptr && named->Valid &&
      (named->profile_idc == 66 || named->profile_idc == 77 || named->profile_idc == 88);
  if (profile_without_extension && more_rbsp_data(s->streamBuffer, s->bit_offset, s->byte_length))
    std::printf("Picture parameter set %d: data after the end of the set (profile %d) is ignored\n",
                pps->pic_parameter_set_id, named->profile_idc);
  if (!profile_without_extension && more_rbsp_data(s->streamBuffer, s->bit_offset, s->byte_length)) {
    pps->transform_8x8_mode_flag = read_flag("PPS: transform_8x8_mode_flag", s);
    pps->pic_scaling_matrix_present_flag = read_flag("PPS: pic_scaling_matrix_present_flag", s);
    if (pps->pic_scaling_matrix_present_flag) {
      const SeqParamSet *sps = p_Vid ? p_Vid->SeqParSet[pps->seq_parameter_set_id] : nullptr;
      // 4:4:4 video has separate 8x8 lists for Cb and Cr, hence six instead of two. Without a
      // sequence set, two are assumed.
      const int k = (sps && sps->chroma_format_idc == 3) ? 6 : 2;
      // With the 8x8 transform off, only the six 4x4 lists are coded. With it on, n is 6 + 2 = 8,
      // or 6 + 6 = 12 for 4:4:4.
      const int n = 6 + k * pps->transform_8x8_mode_flag;
      for (int i = 0; i < n; ++i) {
        pps->pic_scaling_list_present_flag[i] = read_flag("PPS: pic_scaling_list_present_flag", s);
        if (!pps->pic_scaling_list_present_flag[i]) continue;
        // Index i counts across both kinds of list: 0 to 5 are 4x4, and 6 onwards map to
        // ScalingList8x8 from 0. The default-matrix flags keep the joint index.
        if (i < 6)
          read_scaling_list(pps->ScalingList4x4[i], 16, &pps->UseDefaultScalingMatrixFlag[i], s);
        else
          read_scaling_list(pps->ScalingList8x8[i - 6], 64, &pps->UseDefaultScalingMatrixFlag[i], s);
      }
    }
    pps->second_chroma_qp_index_offset = read_se("PPS: second_chroma_qp_index_offset", s);
    if (!read_bounded(pps->second_chroma_qp_index_offset, "second_chroma_qp_index_offset", -12, 12, s))
      return s->bit_offset;
  } else {
    // With no extension, the second chroma offset takes the value of the first, so later code can
    // use both without knowing whether the extension was present.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  }
  // Catches an error raised by the reads after the last bounded check, such as the three flags
  // before the extension. Where an extension was read, its own bounded check has already returned.
  if (s->error_flag) {
    std::printf("Picture parameter set refused: the data ends inside the set\n");
    return s->bit_offset;
  }
  pps->Valid = 1;
  return s->bit_offset;
}

// Returns 1 only for two valid sets that agree; an invalid set is unequal even to itself. Fields
// are compared only where the set's own switches make them meaningful, so leftovers in unused
// fields do not count as a difference.
int pps_equal(const PicParamSet *a, const PicParamSet *b) {
  if (!a->Valid || !b->Valid) return 0;
  bool eq = a->pic_parameter_set_id == b->pic_parameter_set_id && a->seq_parameter_set_id == b->seq_parameter_set_id &&
            a->entropy_coding_mode_flag == b->entropy_coding_mode_flag &&
            a->bottom_field_pic_order_in_frame_present_flag == b->bottom_field_pic_order_in_frame_present_flag &&
            a->num_slice_groups_minus1 == b->num_slice_groups_minus1;
  if (!eq) return 0;
  if (a->num_slice_groups_minus1 > 0) {
    if (a->slice_group_map_type != b->slice_group_map_type) return 0;
    switch (a->slice_group_map_type) {
      case 0:
        for (int g = 0; g <= a->num_slice_groups_minus1; ++g)
          if (a->run_length_minus1[g] != b->run_length_minus1[g]) return 0;
        break;
      case 2:
        for (int g = 0; g < a->num_slice_groups_minus1; ++g)
          if (a->top_left[g] != b->top_left[g] || a->bottom_right[g] != b->bottom_right[g]) return 0;
        break;
      case 3: case 4: case 5:
        if (a->slice_group_change_direction_flag != b->slice_group_change_direction_flag ||
            a->slice_group_change_rate_minus1 != b->slice_group_change_rate_minus1)
          return 0;
        break;
      case 6:
        if (a->pic_size_in_map_units_minus1 != b->pic_size_in_map_units_minus1) return 0;
        // Both maps have the same length here, since the sizes were compared just above, so one
        // byte count serves for both.
        if (a->slice_group_id && b->slice_group_id &&
            std::memcmp(a->slice_group_id, b->slice_group_id, static_cast<size_t>(a->pic_size_in_map_units_minus1) + 1))
          return 0;
        break;
      default:
        break;
    }
  }
  eq = a->num_ref_idx_l0_default_active_minus1 == b->num_ref_idx_l0_default_active_minus1 &&
       a->num_ref_idx_l1_default_active_minus1 == b->num_ref_idx_l1_default_active_minus1 &&
       a->weighted_pred_flag == b->weighted_pred_flag && a->weighted_bipred_idc == b->weighted_bipred_idc &&
       a->pic_init_qp_minus26 == b->pic_init_qp_minus26 && a->pic_init_qs_minus26 == b->pic_init_qs_minus26 &&
       a->chroma_qp_index_offset == b->chroma_qp_index_offset &&
       a->deblocking_filter_control_present_flag == b->deblocking_filter_control_present_flag &&
       a->constrained_intra_pred_flag == b->constrained_intra_pred_flag &&
       a->redundant_pic_cnt_present_flag == b->redundant_pic_cnt_present_flag &&
       a->transform_8x8_mode_flag == b->transform_8x8_mode_flag &&
       a->pic_scaling_matrix_present_flag == b->pic_scaling_matrix_present_flag;
  if (!eq) return 0;
  if (a->pic_scaling_matrix_present_flag) {
    for (int i = 0; i < 6 + 2 * a->transform_8x8_mode_flag; ++i) {
      if (a->pic_scaling_list_present_flag[i] != b->pic_scaling_list_present_flag[i]) return 0;
      // The flags are equal by now, so a list absent from one set is absent from both and its
      // contents are irrelevant.
      if (!a->pic_scaling_list_present_flag[i]) continue;
      if (i < 6) {
        if (std::memcmp(a->ScalingList4x4[i], b->ScalingList4x4[i], sizeof(a->ScalingList4x4[i]))) return 0;
      } else if (std::memcmp(a->ScalingList8x8[i - 6], b->ScalingList8x8[i - 6], sizeof(a->ScalingList8x8[0]))) {
        return 0;
      }
    }
  }
  return a->second_chroma_qp_index_offset == b->second_chroma_qp_index_offset;
}

// Moves a set into its slot. The struct copy carries the map pointer along, so the slot's old map
// must be freed first or it would leak, and the source must give up its pointer or both would free
// the same map. The slot's address stays the same, so existing pointers to it see the new values.
// The id must be within the slots and pps must not be the slot itself.
void store_pps(VideoState *p_Vid, int id, PicParamSet *pps) {
  PicParamSet *&slot = p_Vid->PicParSet[id];
  if (!slot) slot = AllocPPS();
  std::free(slot->slice_group_id);
  *slot = *pps;
  pps->slice_group_id = nullptr;  // handed over to the slot
}

// Pointers are nulled after freeing, so a second call is harmless and store_pps or process_pps can
// allocate again.
void free_pps_slots(VideoState *p_Vid) {
  for (int i = 0; i < MAXPPS; ++i) {
    free_pps(p_Vid->PicParSet[i]);
    p_Vid->PicParSet[i] = nullptr;
  }
  free_pps(p_Vid->pending_pps);
  p_Vid->pending_pps = nullptr;
}

namespace {

// A fresh set read from a picture parameter set unit.
PpsHolder read_pps_unit(VideoState *p_Vid, const NalUnit *nalu) {
  // At least one byte is allocated, so streamBuffer points at real storage even for an empty unit.
  // The buffer lives only for this call; the parsed set keeps its own copy of the map and no
  // pointer into it.
  std::vector<byte> data(static_cast<size_t>(nalu->len > 1 ? nalu->len : 1));
  Bitstream bs{};
  bs.streamBuffer = data.data();
  load_rbsp(&bs, nalu);
  PpsHolder pps(AllocPPS());
  InterpretPPS(p_Vid, &bs, pps.get());
  return pps;
}

}  // namespace

// Parses the unit into a temporary set and stores nothing, so the question can be asked before
// process_pps acts on the same unit. If slices of the current picture use id 3, a unit with id 3
// and other contents gives true, while an exact repeat, a refused set or an unused id gives false.
bool pps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu) {
  PpsHolder pps = read_pps_unit(p_Vid, nalu);
  bool replaces = false;
  const int id = pps->pic_parameter_set_id;
  if (pps->Valid && id >= 0 && id < MAXPPS) {
    const PicParamSet *slot = p_Vid->PicParSet[id];
    bool in_use = false;
    for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i)
      in_use = in_use || p_Vid->ppSliceList[i]->pic_parameter_set_id == id;
    // An empty slot counts as a change, and the null test must come first because pps_equal
    // dereferences both arguments.
    replaces = in_use && (slot == nullptr || !pps_equal(pps.get(), slot));
  }
  return replaces;
}

// Parses the unit and stores a valid set in its slot. When that changes the active set, the order
// is fixed: save the old values, finish the picture, clear active_pps, and only then overwrite the
// slot. A refused set leaves all state as it was.
void process_pps(VideoState *p_Vid, NalUnit *nalu) {
  PpsHolder pps = read_pps_unit(p_Vid, nalu);
  if (!pps->Valid) return;
  PicParamSet *active = p_Vid->active_pps;
  // An exact repeat of the active set skips this branch, so resending it does not end the current
  // picture.
  if (active && active->pic_parameter_set_id == pps->pic_parameter_set_id && !pps_equal(pps.get(), active)) {
    // Keep the replaced values: slices of the picture being finished may still need them.
    if (!p_Vid->pending_pps) p_Vid->pending_pps = AllocPPS();
    PicParamSet *next = p_Vid->pending_pps;
    // The struct copy overwrites this pointer, so the map from an earlier replacement has to be
    // freed before it.
    std::free(next->slice_group_id);
    *next = *active;
    // The copy now shares the active set's map. The pointer is cleared and given its own
    // duplicate, because store_pps may free the original while pending_pps lives on.
    next->slice_group_id = nullptr;
    if (active->slice_group_id) {
      size_t n = static_cast<size_t>(active->pic_size_in_map_units_minus1) + 1;
      next->slice_group_id = static_cast<byte *>(std::malloc(n));
      if (!next->slice_group_id) alloc_failure_exit("InterpretPPS: slice_group_id");
      std::memcpy(next->slice_group_id, active->slice_group_id, n);
    }
    // Must run before store_pps, so that the picture is completed while the slot still holds the
    // values it was decoded with.
    if (p_Vid->dec_picture && p_Vid->finish_picture) p_Vid->finish_picture(p_Vid);
    p_Vid->active_pps = nullptr;
  }
  // Valid guarantees that the id passed its range check, as store_pps requires. The map's
  // ownership passes to the slot, and the holder then releases only the emptied struct.
  store_pps(p_Vid, pps->pic_parameter_set_id, pps.get());
}

}  // namespace quill::play
