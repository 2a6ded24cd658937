// Proof-of-work search speed against the machine's SHA-256 limit, on one
// core.
//
// The limit is the rate of single-block SHA-256 compressions: the library
// hashing one long buffer, bytes per second divided by 64. The rate is the
// candidates per second of TrellPoW::mine over a few seconds. Their ratio
// says how much of the hardware the search turns into candidates (target:
// at least 0.7). Both rates are per second of this process's CPU time, so
// other work on the machine does not skew the ratio; wall-clock rates are
// shown beside them. The deadline figures show how far short searches end
// past their budget.
//
//   pow_bench [seconds]   (default 3)
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/wait.h"
#include "internal/workload/trell_pow.h"

using devudize::base::Clock;
using devudize::workload::SearchReport;
using devudize::workload::TrellPoW;

namespace {

volatile unsigned char sink;  // keeps the hashing from being optimised out

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
double cpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

struct Rate {
  double perCpuSecond;
  double perWallSecond;
};

// Compressions per second while hashing one long buffer for `budget`.
Rate compressionLimit(Clock::duration budget) {
  std::vector<unsigned char> buf(8 << 20, 0x5a);
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::uint64_t bytes = 0;
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto t1 = t0;
  while (t1 - t0 < budget) {
    SHA256_Update(&ctx, buf.data(), buf.size());
    bytes += buf.size();
    t1 = Clock::now();
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &ctx);
  sink = md[0];
  const double blocks = double(bytes) / 64.0;
  return {blocks / (cpuSeconds() - c0), blocks / std::chrono::duration<double>(t1 - t0).count()};
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  const Rate limit = compressionLimit(budget);

  // 24 characters: a typical provider ID, one compression per candidate.
  const TrellPoW pow("prov-7f3a9c21-bench-0001", "", {}, "http://127.0.0.1:1");
  SearchReport rep;
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  const std::string best = pow.mine(std::stop_token(), budget, &rep);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const Rate rate{double(rep.candidates) / (cpuSeconds() - c0), double(rep.candidates) / took};

  // How far past its deadline a search ends (measured from outside, so the
  // figure includes the call's own overhead).
  std::vector<double> over;
  for (int i = 0; i < 200; ++i) {
    const auto b = std::chrono::milliseconds(2);
    const auto s = Clock::now();
    (void)pow.mine(std::stop_token(), b, nullptr);
    over.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s - b).count());
  }
  std::sort(over.begin(), over.end());
  const auto late = std::count_if(over.begin(), over.end(), [](double us) { return us > 100; });

  std::printf("sha256 single-block limit: %.0f compressions/s (wall: %.0f)\n", limit.perCpuSecond,
              limit.perWallSecond);
  std::printf("mine rate:                 %.0f candidates/s (wall: %.0f; %llu in %.2f s, best %.12s…)\n",
              rate.perCpuSecond, rate.perWallSecond, static_cast<unsigned long long>(rep.candidates), took,
              best.c_str());
  std::printf("ratio:                     %.3f (target >= 0.7; wall: %.3f)\n", rate.perCpuSecond / limit.perCpuSecond,
              rate.perWallSecond / limit.perWallSecond);
  std::printf("deadline overshoot (2 ms searches, n=200): median %.1f us, p99 %.1f us, max %.1f us, %d over 100 us"
              " (a busy machine's preemption shows here)\n",
              over[over.size() / 2], over[over.size() * 99 / 100], over.back(), int(late));
  return 0;
}
