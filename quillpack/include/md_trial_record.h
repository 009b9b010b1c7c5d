#pragma once
// The outcome of one macroblock's mode decision (samples, coefficients, counts,
// mode maps, motion and the layer's QP after it), saved after a trial and put
// back when that trial is chosen, in place of deciding again.
namespace quill::pack {

struct Macroblock;
struct MbTrialRecord;

MbTrialRecord *new_trial_record(const char *owner);
void delete_trial_record(MbTrialRecord *&t);
void save_trial(Macroblock *mb, MbTrialRecord *t);
void restore_trial(Macroblock *mb, MbTrialRecord *t);

}  // namespace quill::pack
