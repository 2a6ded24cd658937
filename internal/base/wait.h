// Waiting that ends early when the root context is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace devudize::base {

using Clock = std::chrono::steady_clock;

// Sleeps for `d`, or less when `token` is stopped. Returns true when the full
// time passed, false when the stop came first.
bool sleepFor(std::stop_token token, Clock::duration d);

// Sleeps until `deadline` whatever happens; for waits the contract says run
// their full length.
void sleepUninterrupted(Clock::duration d);

// A fixed-period ticker that keeps at most one pending tick: ticks fall due
// at start + k*period; a tick that falls due while the previous one has not
// been taken is dropped, so a slow consumer gets one tick at once and then
// the grid again. Only one thread may call wait().
class Ticker {
 public:
  explicit Ticker(Clock::duration period);
  // Blocks until the next tick (true) or until `token` is stopped (false).
  bool wait(std::stop_token token);
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace devudize::base
