#pragma once
// Elapsed-time measurement for the encode and decode time statistics, on a
// steady monotonic clock (never jumps with the wall clock).
#include "types.h"

namespace quill {

using TIME_T = int64;  // a tick count of the clock

// Ticks per second of the clock.
int64 get_timer_frequency();
// Stores the clock's current tick count.
void get_time_ticks(TIME_T *ticks);
// end - start.
int64 time_diff_ticks(const TIME_T *start, const TIME_T *end);
// Milliseconds of a tick count: ticks * 1000 / frequency, truncated toward zero.
int64 ticks_to_ms(int64 ticks);

}  // namespace quill
