// Coding-state save and restore around the trial writes of the mode decision.
#include "rdopt_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "cabac.h"
#include "input_config.h"
#include "macroblock.h"
#include "memalloc.h"
#include "rdopt.h"
#include "slice.h"

namespace quill::pack {

namespace {

template <typename T>
T *zeroed(int count, const char *what) {
  T *p = static_cast<T *>(std::calloc(static_cast<size_t>(count), sizeof(T)));
  if (p == nullptr) alloc_failure_exit(what);
  return p;
}

// Partitions that the slice really uses (one when it is not partitioned).
int partitions_in_use(const Slice *s, const CodingState *cs) { return std::min(cs->partition_count, s->max_part_nr); }

// The macroblock items, in the order of the save.
void copy_mb_items(Macroblock *mb, CodingState *cs, bool save) {
  if (save) {
    cs->mb_bit_counts = mb->bit_counts;
    if (mb->mb_mode <= MB_P8x8) std::memcpy(cs->mb_mvd, mb->mvd, sizeof(cs->mb_mvd));
    std::memcpy(cs->mb_cbp_bits, mb->cbp_bits, sizeof(cs->mb_cbp_bits));
    if (mb->p_Slice->joint_444 && cs->cbp_bits_8x8) std::memcpy(cs->cbp_bits_8x8, mb->cbp_bits_8x8, 3 * sizeof(int64_t));
  } else {
    mb->bit_counts = cs->mb_bit_counts;
    if (mb->mb_mode <= MB_P8x8) std::memcpy(mb->mvd, cs->mb_mvd, sizeof(cs->mb_mvd));
    std::memcpy(mb->cbp_bits, cs->mb_cbp_bits, sizeof(cs->mb_cbp_bits));
    if (mb->p_Slice->joint_444 && cs->cbp_bits_8x8) std::memcpy(mb->cbp_bits_8x8, cs->cbp_bits_8x8, 3 * sizeof(int64_t));
  }
}

void copy_trial_contexts(const TrialContextSet &set, TextureInfoContexts *to, const TextureInfoContexts *from) {
  ContextModel *t = reinterpret_cast<ContextModel *>(to);
  const ContextModel *f = reinterpret_cast<const ContextModel *>(from);
  for (int i = 0; i < set.count; ++i)
    std::memcpy(t + set.span[i].first, f + set.span[i].first, set.span[i].length * sizeof(ContextModel));
}

// Entry index of a member of TextureInfoContexts.
constexpr int context_entry(size_t byte_offset) { return static_cast<int>(byte_offset / sizeof(ContextModel)); }

void copy_state(Macroblock *mb, CodingState *cs, bool save, bool cabac) {
  Slice *s = mb->p_Slice;
  const int n = partitions_in_use(s, cs);
  for (int i = 0; i < n; ++i) {
    DataPartition &d = s->partArr[i];
    if (save) {
      cs->bitstream[i] = *d.bitstream;
      if (cabac) cs->encenv[i] = *d.arith_encoder;
    } else {
      *d.bitstream = cs->bitstream[i];
      if (cabac) *d.arith_encoder = cs->encenv[i];
    }
  }
  if (cabac) {
    if (save) {
      *cs->motion_contexts = *s->motion_contexts;
      copy_trial_contexts(cs->trial_contexts, cs->texture_contexts, s->texture_contexts);
    } else {
      *s->motion_contexts = *cs->motion_contexts;
      copy_trial_contexts(cs->trial_contexts, s->texture_contexts, cs->texture_contexts);
    }
  }
  copy_mb_items(mb, cs, save);
}

// The CABAC contexts that a trial of one intra luma block can change: the
// intra prediction mode, the depth table flags and the residual rows of the
// block's kind. Everything else is untouched by such a trial, so restoring
// these (about 60 contexts) equals restoring the whole set (about 1800).
void restore_luma_block_contexts(TextureInfoContexts *to, const TextureInfoContexts *from, int kind) {
  std::memcpy(to->intra_pred_contexts, from->intra_pred_contexts, sizeof(to->intra_pred_contexts));
  std::memcpy(to->depth_table_contexts, from->depth_table_contexts, sizeof(to->depth_table_contexts));
  const int row = block_kind_cbf_row[kind], map = block_kind_map_row[kind];
  std::memcpy(to->coded_block_flag_contexts[row], from->coded_block_flag_contexts[row],
              sizeof(to->coded_block_flag_contexts[row]));
  std::memcpy(to->level_first_contexts[row], from->level_first_contexts[row], sizeof(to->level_first_contexts[row]));
  std::memcpy(to->level_later_contexts[row], from->level_later_contexts[row], sizeof(to->level_later_contexts[row]));
  for (int f = 0; f < 2; ++f) {
    std::memcpy(to->significance_contexts[f][map], from->significance_contexts[f][map],
                sizeof(to->significance_contexts[f][map]));
    std::memcpy(to->last_contexts[f][map], from->last_contexts[f][map], sizeof(to->last_contexts[f][map]));
  }
}

}  // namespace

CodingState *init_coding_state(const InputConfig *p_Inp) {
  CodingState *cs = zeroed<CodingState>(1, "init_coding_state: cs");
  cs->partition_count = p_Inp->PartitionMode != 0 ? 3 : 1;
  if (p_Inp->SymbolMode == 1) {
    cs->encenv = zeroed<ArithEncoder>(cs->partition_count, "init_coding_state: cs->encenv");
    cs->bitstream = zeroed<Bitstream>(cs->partition_count, "init_coding_state: cs->bitstream");
    cs->motion_contexts = create_contexts_MotionInfo();
    cs->texture_contexts = create_contexts_TextureInfo();
  } else {
    cs->bitstream = zeroed<Bitstream>(cs->partition_count, "init_coding_state: cs->bitstream");
  }
  cs->trial_contexts = trial_context_set(true, true);  // all of them, until a slice narrows the set
  if (p_Inp->ProfileIDC == 244 || p_Inp->ProfileIDC == 44)
    cs->cbp_bits_8x8 = zeroed<int64_t>(3, "init_coding_state: cs->cbp_bits_8x8");
  return cs;
}

void free_coding_state(CodingState *cs) {
  if (cs == nullptr) return;
  std::free(cs->encenv);
  std::free(cs->bitstream);
  if (cs->motion_contexts) free_contexts_MotionInfo(cs->motion_contexts);
  if (cs->texture_contexts) free_contexts_TextureInfo(cs->texture_contexts);
  std::free(cs->cbp_bits_8x8);
  std::free(cs);
}

void save_coding_state_none(Macroblock *, CodingState *) {}
void restore_coding_state_none(Macroblock *, CodingState *) {}
void save_coding_state_cavlc(Macroblock *mb, CodingState *cs) { copy_state(mb, cs, true, false); }
void restore_coding_state_cavlc(Macroblock *mb, CodingState *cs) { copy_state(mb, cs, false, false); }
void save_coding_state_cabac(Macroblock *mb, CodingState *cs) { copy_state(mb, cs, true, true); }
void restore_coding_state_cabac(Macroblock *mb, CodingState *cs) { copy_state(mb, cs, false, true); }

void restore_luma_trial_none(Macroblock *, CodingState *, int) {}
void restore_luma_trial_cavlc(Macroblock *mb, CodingState *cs, int) { copy_state(mb, cs, false, false); }
void restore_luma_trial_cabac(Macroblock *mb, CodingState *cs, int kind) {
  Slice *s = mb->p_Slice;
  const int n = partitions_in_use(s, cs);
  for (int i = 0; i < n; ++i) {
    *s->partArr[i].bitstream = cs->bitstream[i];
    *s->partArr[i].arith_encoder = cs->encenv[i];
  }
  restore_luma_block_contexts(s->texture_contexts, cs->texture_contexts, kind);
  // Joint 4:4:4 trials also code the block in Cb and Cr, whose kinds follow luma's.
  if (s->joint_444) {
    restore_luma_block_contexts(s->texture_contexts, cs->texture_contexts, kind + (CB_16DC - LUMA_16DC));
    restore_luma_block_contexts(s->texture_contexts, cs->texture_contexts, kind + (CR_16DC - LUMA_16DC));
  }
  copy_mb_items(mb, cs, false);
}

TrialContextSet trial_context_set(bool field_rows, bool joint_444) {
  // The rows by block kind are copied for the kinds the slice codes (the Cb
  // and Cr rows serve joint 4:4:4 only), the significance maps' field rows
  // only where macroblocks can be field coded; everything else is small and
  // copied whole.
  TrialContextSet set;
  auto add = [&set](size_t byte_offset, int length) {
    const int first = context_entry(byte_offset);
    TrialContextSet::Span *last = set.count > 0 ? &set.span[set.count - 1] : nullptr;
    if (last != nullptr && last->first + last->length == first) last->length += length;
    else set.span[set.count++] = {first, length};
  };
  using T = TextureInfoContexts;
  const int rows = joint_444 ? NUM_BLOCK_KINDS : CB_16DC;  // rows 0..9 serve the kinds below CB_16DC
  const int entries = 15;  // per significance row
  add(0, context_entry(offsetof(T, coded_block_flag_contexts)));
  add(offsetof(T, coded_block_flag_contexts), rows * 4);
  add(offsetof(T, delta_qp_contexts), 4);
  add(offsetof(T, level_first_contexts), rows * 5);
  add(offsetof(T, level_later_contexts), rows * 5);
  add(offsetof(T, field_contexts), 4);
  const int fields = field_rows ? 2 : 1;
  for (int f = 0; f < fields; ++f)
    add(offsetof(T, significance_contexts) + f * sizeof(T::significance_contexts[0]), rows * entries);
  for (int f = 0; f < fields; ++f) add(offsetof(T, last_contexts) + f * sizeof(T::last_contexts[0]), rows * entries);
  add(offsetof(T, depth_table_contexts), 3);
  return set;
}

void narrow_trial_contexts(const Slice &s, CodingState *cs) {
  cs->trial_contexts = trial_context_set(s.structure != 0 || s.mb_aff_frame_flag, s.joint_444);
}

void set_coding_state_functions(const Slice &s, RdRoutines &r) {
  if (s.p_Inp->RDOptimization == 0) {
    r.save_coding_state = save_coding_state_none;
    r.restore_coding_state = restore_coding_state_none;
    r.restore_luma_trial = restore_luma_trial_none;
  } else if (s.symbol_mode == 1) {
    r.save_coding_state = save_coding_state_cabac;
    r.restore_coding_state = restore_coding_state_cabac;
    r.restore_luma_trial = restore_luma_trial_cabac;
  } else {
    r.save_coding_state = save_coding_state_cavlc;
    r.restore_coding_state = restore_coding_state_cavlc;
    r.restore_luma_trial = restore_luma_trial_cavlc;
  }
}

}  // namespace quill::pack
