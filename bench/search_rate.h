// The proof-of-work search rate the benchmarks compare, with and without
// other work beside the search.
#pragma once

#include <chrono>
#include <stop_token>

#include "internal/workload/trell_pow.h"

namespace devudize::bench {

// Candidates per second of wall-clock time of one search of `budget`, run
// on the calling thread.
inline double searchRate(const workload::TrellPoW& pow, std::chrono::duration<double> budget) {
  workload::SearchReport report;
  const auto t0 = std::chrono::steady_clock::now();
  (void)pow.mine(std::stop_token(), std::chrono::duration_cast<base::Clock::duration>(budget), &report);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(report.candidates) / seconds;
}

}  // namespace devudize::bench
