#include "internal/base/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace devudize::base {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, EndsEarlyOnStop) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(sleepFor(src.get_token(), 30s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(sleepFor(std::stop_token{}, 1ms));
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
  // Only lower bounds and a generous upper bound, so a loaded machine
  // cannot fail it: ticks fall on start + k * period.
  constexpr auto period = 200ms;
  const auto start = Clock::now();
  Ticker t(period);
  std::stop_source src;
  ASSERT_TRUE(t.wait(src.get_token()));
  EXPECT_GE(Clock::now() - start, period);
  // Busy past several grid points: one tick is stored and comes at once...
  std::this_thread::sleep_until(start + 3 * period + period / 2);
  const auto before = Clock::now();
  ASSERT_TRUE(t.wait(src.get_token()));
  EXPECT_LT(Clock::now() - before, period);
  // ...the missed ones are dropped, and the next falls on the grid.
  ASSERT_TRUE(t.wait(src.get_token()));
  EXPECT_GE(Clock::now() - start, 4 * period);
  src.request_stop();
  EXPECT_FALSE(t.wait(src.get_token()));
}

}  // namespace
}  // namespace devudize::base
