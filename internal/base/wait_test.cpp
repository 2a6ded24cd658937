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
  Ticker t(20ms);
  std::stop_source src;
  const auto start = Clock::now();
  ASSERT_TRUE(t.wait(src.get_token()));
  EXPECT_GE(Clock::now() - start, 20ms);
  // Busy for several periods: exactly one tick is waiting, then the grid.
  std::this_thread::sleep_for(75ms);
  const auto before = Clock::now();
  ASSERT_TRUE(t.wait(src.get_token()));
  EXPECT_LT(Clock::now() - before, 10ms);
  const auto afterStored = Clock::now();
  ASSERT_TRUE(t.wait(src.get_token()));
  EXPECT_GE(Clock::now() - afterStored, 1ms);
  src.request_stop();
  EXPECT_FALSE(t.wait(src.get_token()));
}

}  // namespace
}  // namespace devudize::base
