#pragma once
// Coding states: snapshots of everything a trial write of a macroblock
// changes (the partitions' bit writers, the CABAC engines and context models,
// and the macroblock's bit counters, motion-vector differences and coded-block
// bits), so that a rate measurement leaves the bitstream as it was.
#include <cstdint>

#include "bitstream.h"
#include "cabac.h"
#include "macroblock.h"

namespace quill::pack {

struct InputConfig;
struct Slice;
struct RdRoutines;
struct Macroblock;

// The texture contexts that a trial write of a macroblock can change in a
// slice, as spans of context entries; the others keep their values through
// every trial, so copying these equals copying the whole set.
struct TrialContextSet {
  struct Span {
    int first, length;
  };
  int count = 0;
  Span span[12] = {};
};
// The set of a slice with field-coded macroblocks or not, joint 4:4:4 or not.
TrialContextSet trial_context_set(bool field_rows, bool joint_444);

struct CodingState {
  int32_t partition_count;
  Bitstream *bitstream;       // partition_count copies
  ArithEncoder *encenv;       // partition_count copies, CABAC only
  MotionInfoContexts *motion_contexts;    // CABAC only
  TextureInfoContexts *texture_contexts;  // CABAC only
  MbBitCounts mb_bit_counts;
  int16_t mb_mvd[2][4][4][2];
  int64_t mb_cbp_bits[3];
  int64_t *cbp_bits_8x8;      // three values; only for the profiles that admit 4:4:4
  TrialContextSet trial_contexts;  // the texture contexts a save or restore copies
};

CodingState *init_coding_state(const InputConfig *p_Inp);
// Narrows a state's copies to the texture contexts the slice's trials can
// change (a new state copies all of them).
void narrow_trial_contexts(const Slice &s, CodingState *cs);
void free_coding_state(CodingState *cs);
// The coding-state copies of the slice's entropy mode (none without RD
// optimisation), part of its mode-decision table.
void set_coding_state_functions(const Slice &s, RdRoutines &r);

void save_coding_state_none(Macroblock *mb, CodingState *cs);
void restore_coding_state_none(Macroblock *mb, CodingState *cs);
void save_coding_state_cavlc(Macroblock *mb, CodingState *cs);
void restore_coding_state_cavlc(Macroblock *mb, CodingState *cs);
void save_coding_state_cabac(Macroblock *mb, CodingState *cs);
void restore_coding_state_cabac(Macroblock *mb, CodingState *cs);

}  // namespace quill::pack
