// Depth parameter sets: reading, holding back a set still in use, and release.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acquisition.h"
#include "bit_reader.h"
#include "depth_ranges.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"
#include "picture.h"

namespace quill::play {

// Reads depth parameter sets and installs them in the decoder's slot table. process_dps has
// interpret_dps parse a unit into a fresh set and swaps that set into its slot if the parse ended
// with Valid at 1. Parsing depends on slots filled earlier: slot 0 must already be valid, and a
// predicted set draws on the slots it names. dps_unit_replaces_set_in_use tells beforehand whether
// a slice of the current picture still points at the set that process_dps would free.
DepParamSet *AllocDPS() {
  auto *dps = static_cast<DepParamSet *>(std::calloc(1, sizeof(DepParamSet)));
  if (!dps) alloc_failure_exit("AllocDPS: DPS");
  get_mem_acquisition_info(&dps->acquisition_info);
  init_acquisition_info(dps->acquisition_info);
  return dps;
}

void free_dps(DepParamSet *dps) {
  if (!dps) return;
  free_acquisition_info(dps->acquisition_info);
  std::free(dps);
}

namespace {

void refuse_dps(const char *why, int value) {
  std::printf("Depth parameter set refused: %s (%d)\n", why, value);
}

// The acquisition values of a valid depth parameter set slot, or null.
AcquisitionInfo *slot_values(VideoState *p_Vid, int id) {
  if (id < 0 || id >= MAXDPS || !p_Vid->DepParSet[id] || !p_Vid->DepParSet[id]->Valid) return nullptr;
  return p_Vid->DepParSet[id]->acquisition_info;
}

}  // namespace

// The return value is the bit position on success and on refusal alike, so a caller has to test
// dps->Valid. A refused set may be partly filled in.
int interpret_dps(VideoState *p_Vid, Bitstream *s, DepParamSet *dps) {
  dps->Valid = 0;
  AcquisitionInfo *acq = dps->acquisition_info;
  // Slot 0 holds the values of the depth subset sequence parameter set: every
  // depth parameter set falls back on it.
  const AcquisitionInfo *R = slot_values(p_Vid, 0);
  if (!R) {
    refuse_dps("no depth values of a subset sequence parameter set", 0);
    return s->bit_offset;
  }
  int id = read_ue("DPS: dep_parameter_set_id", s);
  if (id < 0 || id >= MAXDPS) {
    refuse_dps("dep_parameter_set_id out of range", id);
    return s->bit_offset;
  }
  dps->dep_parameter_set_id = id;
  acq->pred_direction = read_u(2, "DPS: pre_direcion", s);
  // With pred_direction 2 no slot is named, so both references stay on the set's own record and
  // read_depth_ranges still gets non-null pointers.
  const AcquisitionInfo *ref0 = acq, *ref1 = acq;
  if (acq->pred_direction == 0 || acq->pred_direction == 1) {
    acq->ref_dps_id0 = read_ue("DPS: ref_element_id0", s);
    ref0 = slot_values(p_Vid, acq->ref_dps_id0);
    if (!ref0) {
      refuse_dps("ref_element_id0 names no depth parameter set", acq->ref_dps_id0);
      return s->bit_offset;
    }
    // A single reference has weight 64. The 6-bit read for two references yields 0 to 63, so it
    // cannot produce this value.
    acq->pred_weight0 = 64;
    if (acq->pred_direction == 0) {
      acq->ref_dps_id1 = read_ue("DPS: ref_element_id1", s);
      ref1 = slot_values(p_Vid, acq->ref_dps_id1);
      if (!ref1) {
        refuse_dps("ref_element_id1 names no depth parameter set", acq->ref_dps_id1);
        return s->bit_offset;
      }
      acq->pred_weight0 = read_u(6, "DPS: pred_weight0", s);
    }
  } else if (acq->pred_direction != 2) {
    refuse_dps("pre_direcion", acq->pred_direction);
    return s->bit_offset;
  }
  int nv = read_ue("DPS: num_views_minus1", s);
  if (nv < 0 || nv >= ACQ_MAX_VIEWS) {
    refuse_dps("num_views_minus1 out of range", nv);
    return s->bit_offset;
  }
  dps->num_views_minus1 = nv;
  acq->num_views = nv + 1;
  if (!read_depth_ranges(acq, R, ref0, ref1, s)) {
    refuse_dps("damaged depth ranges", id);
    return s->bit_offset;
  }
  int vsp_param_flag = read_flag("DPS: vsp_param_flag", s);
  if (vsp_param_flag) {
    acq->disp_param_flag = read_flag("DPS: disp_param_flag", s);
    if (acq->disp_param_flag) {
      if (!read_disparity_parameters(acq, ref0, ref1, s)) {
        refuse_dps("damaged disparity parameters", id);
        return s->bit_offset;
      }
    } else {
      // Without parameters of its own the set takes the whole table from slot 0, not from ref0 or
      // ref1.
      for (int i = 0; i < ACQ_MAX_VIEWS; ++i)
        for (int j = 0; j < ACQ_MAX_VIEWS; ++j) {
          acq->disparity_scale[i][j] = R->disparity_scale[i][j];
          acq->disparity_offset[i][j] = R->disparity_offset[i][j];
        }
    }
  }
  // The error flag is tested here after the last read, so a set cut short is not marked valid.
  if (s->error_flag) {
    refuse_dps("the data ends inside the set", id);
    return s->bit_offset;
  }
  dps->Valid = 1;
  return s->bit_offset;
}

void process_dps(VideoState *p_Vid, NalUnit *nalu) {
  std::vector<byte> data(static_cast<size_t>(nalu->len > 1 ? nalu->len : 1));
  Bitstream bs{};
  bs.streamBuffer = data.data();
  load_rbsp(&bs, nalu);
  DpsHolder dps(AllocDPS());
  interpret_dps(p_Vid, &bs, dps.get());
  if (!dps->Valid) return;
  const int id = dps->dep_parameter_set_id;
  // Clear the active pointer before the old set is freed, or it would dangle. A refused set
  // returns above, and the slot then keeps its former set.
  if (p_Vid->active_dps == p_Vid->DepParSet[id]) p_Vid->active_dps = nullptr;
  free_dps(p_Vid->DepParSet[id]);
  p_Vid->DepParSet[id] = dps.release();
}

// Only the id is read, so true does not mean that process_dps would accept the rest. Slices are
// matched by pointer to the stored set, not by id number.
bool dps_unit_replaces_set_in_use(VideoState *p_Vid, const NalUnit *nalu) {
  std::vector<byte> data(static_cast<size_t>(nalu->len > 1 ? nalu->len : 1));
  Bitstream bs{};
  bs.streamBuffer = data.data();
  load_rbsp(&bs, nalu);
  // dep_parameter_set_id opens the set.
  const int id = read_ue("DPS: dep_parameter_set_id", &bs);
  if (bs.error_flag || id < 0 || id >= MAXDPS) return false;
  const DepParamSet *slot = p_Vid->DepParSet[id];
  if (slot == nullptr) return false;
  for (int i = 0; i < p_Vid->iSliceNumOfCurrPic; ++i)
    if (p_Vid->ppSliceList[i]->active_dps == slot) return true;
  return false;
}

}  // namespace quill::play
