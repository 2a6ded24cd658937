#include "internal/base/wait.h"

#include <thread>

namespace devudize::base {

bool sleepFor(std::stop_token token, Clock::duration d) {
  if (token.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate only turns true on stop; wait_for wakes on the stop
  // callback that condition_variable_any registers.
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

void sleepUninterrupted(Clock::duration d) { std::this_thread::sleep_for(d); }

Ticker::Ticker(Clock::duration period)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), next_(Clock::now() + period_) {}

bool Ticker::wait(std::stop_token token) {
  if (token.stop_requested()) return false;
  const auto now = Clock::now();
  if (next_ <= now) {
    // A tick fell due while the caller was busy: deliver the one stored tick
    // and drop the rest, the next falling on the following grid point.
    const auto behind = (now - next_) / period_ + 1;
    next_ += period_ * behind;
    return true;
  }
  if (!sleepFor(token, next_ - now)) return false;
  next_ += period_;
  return true;
}

}  // namespace devudize::base
