// Tick API over std::chrono::steady_clock.
#include "timing.h"

#include <chrono>

namespace quill {

int64 get_timer_frequency() {
  using period = std::chrono::steady_clock::period;
  return static_cast<int64>(period::den / period::num);
}

void get_time_ticks(TIME_T *ticks) {
  *ticks = static_cast<TIME_T>(std::chrono::steady_clock::now().time_since_epoch().count());
}

int64 time_diff_ticks(const TIME_T *start, const TIME_T *end) { return *end - *start; }

int64 ticks_to_ms(int64 ticks) {
  const int64 freq = get_timer_frequency();
  // Split so that ticks * 1000 cannot overflow; the result equals the exact
  // quotient truncated toward zero.
  return (ticks / freq) * 1000 + ((ticks % freq) * 1000) / freq;
}

}  // namespace quill
