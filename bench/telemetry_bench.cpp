// What reading the GPUs costs: CPU time per sample, and the proof-of-work
// search rate while samples are taken.
//
// An eight-GPU rig is read through the tests' stand-in NVML (which reads
// its file once per sample, so it costs more than the driver's library
// does) and through a stand-in nvidia-smi, a shell
// script on a private PATH (a fork and an exec per sample, as with the real
// tool, which does more work of its own besides). CPU time is this
// process's user + system time, plus its children's for nvidia-smi.
//
// The search then runs on this thread for `seconds` at a time, alternately
// alone and with a Sampler on either source taking a sample every
// `interval ms` (default 1000, five times the daemon's rate). The figure is
// the candidates-per-second ratio of the sampled rounds to the quiet ones
// (target: within 1%, i.e. at least 0.99). Rounds alternate so that drift
// in clock speed or load hits every side alike.
//
// A second quiet kind is the control: on a virtual machine whose speed
// drifts by several percent from one second to the next, its ratio shows
// how far a ratio can be trusted. Use a number of rounds that 4 divides, so
// that every kind goes first equally often.
//
//   telemetry_bench [seconds per round] [rounds] [interval ms]   (default 2 8 1000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/gpu/telemetry.h"
#include "bench/search_rate.h"
#include "internal/workload/trell_pow.h"

using namespace std::chrono_literals;
using devudize::gpu::GPU;
using devudize::gpu::NvmlSource;
using devudize::gpu::Sampler;
using devudize::gpu::SmiSource;
using devudize::gpu::Source;
using devudize::bench::searchRate;
using devudize::workload::TrellPoW;
namespace fs = std::filesystem;

namespace {

constexpr int kGPUs = 8;

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
double cpuSecondsWithChildren() { return cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN); }

std::string uuid(int i) { return "GPU-bench-" + std::to_string(i); }

// Mean CPU time of one Read, over `n` of them; 0 when a read fails.
double cpuPerRead(Source& source, int n) {
  const double c0 = cpuSecondsWithChildren();
  for (int i = 0; i < n; ++i) {
    auto read = source.Read();
    if (!read || read->size() != kGPUs) {
      std::fprintf(stderr, "%s read: %s\n", std::string(source.Name()).c_str(),
                   read ? "wrong GPU count" : read.error().message.c_str());
      return 0;
    }
  }
  return (cpuSecondsWithChildren() - c0) / n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
  const auto interval = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 1000);

  const fs::path dir = fs::temp_directory_path() / ("telemetry_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::vector<GPU> detected;
  std::string nvmlFile, smiLines;
  for (int i = 0; i < kGPUs; ++i) {
    detected.push_back({i, "Bench GPU", 24576, "550.54", uuid(i)});
    nvmlFile += "gpu uuid=" + uuid(i) +
                " util=37 memused=1073741824 memtotal=25757220864 temp=64 power=250500 sm=1755 memclock=10501 "
                "throttle=4 fan=41\n";
    // echo is the shell's own: the private PATH holds nothing else.
    smiLines += "echo '" + uuid(i) + ", 37, 1024, 24564, 64, 250.50, 1755, 10501'\n";
  }
  std::ofstream(dir / "nvml.txt") << "quiet\n" << nvmlFile;
  ::setenv("FAKE_NVML_FILE", (dir / "nvml.txt").c_str(), 1);
  {
    std::ofstream script(dir / "bin" / "nvidia-smi");
    script << "#!/bin/sh\n" << smiLines;
  }
  fs::permissions(dir / "bin" / "nvidia-smi", fs::perms::owner_all);
  ::setenv("PATH", (dir / "bin").c_str(), 1);

  auto opened = NvmlSource::Open({FAKE_NVML_LIB});
  if (!opened) {
    std::fprintf(stderr, "stand-in NVML: %s\n", opened.error().message.c_str());
    return 1;
  }
  const std::shared_ptr<Source> nvml = std::move(*opened);
  const std::shared_ptr<Source> smi = std::make_shared<SmiSource>();

  const double nvmlCPU = cpuPerRead(*nvml, 2000);
  const double smiCPU = cpuPerRead(*smi, 200);
  if (nvmlCPU == 0 || smiCPU == 0) return 1;
  std::printf("CPU per sample, %d GPUs, stand-in NVML:        %.1f us\n", kGPUs, nvmlCPU * 1e6);
  std::printf("CPU per sample, %d GPUs, stand-in nvidia-smi:  %.1f us (with the child process)\n", kGPUs,
              smiCPU * 1e6);
  std::printf("at the daemon's 5 s interval:                  %.5f%% / %.5f%% of one core\n",
              100 * nvmlCPU / 5, 100 * smiCPU / 5);

  TrellPoW pow("bench-provider-0123456789", "token", {}, "http://127.0.0.1:1");
  double quiet = 0, withNvml = 0, withSmi = 0;
  std::uint64_t samples = 0;
  auto sampled = [&](const std::shared_ptr<Source>& source) {
    Sampler sampler(detected, source, interval);
    std::jthread run([&](std::stop_token stop) { sampler.Run(stop); });
    const double rate = searchRate(pow, std::chrono::duration<double>(seconds));
    run.request_stop();
    run.join();
    samples += sampler.Counts().OK;
    return rate;
  };
  // A first search warms the caches and the clock up, and is not counted.
  (void)searchRate(pow, std::chrono::duration<double>(seconds));
  // Each round runs the four kinds in an order of its own, turning by one
  // each round: whatever favours the first search after another (the
  // virtual machine's clock, the caches) favours every kind alike. The
  // second quiet kind is the control: its ratio to the first is what the
  // machine's own noise does to a ratio.
  double control = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      switch ((r + k) % 4) {
        case 0: quiet += searchRate(pow, std::chrono::duration<double>(seconds)); break;
        case 1: control += searchRate(pow, std::chrono::duration<double>(seconds)); break;
        case 2: withNvml += sampled(nvml); break;
        default: withSmi += sampled(smi); break;
      }
    }
  }
  quiet /= rounds;
  withNvml /= rounds;
  withSmi /= rounds;
  control /= rounds;
  std::printf("search alone:                                  %.3f M candidates/s\n", quiet / 1e6);
  std::printf("search alone again (control):                  %.3f M candidates/s, ratio %.4f (the noise)\n",
              control / 1e6, control / quiet);
  std::printf("sampling NVML every %lld ms:                   %.3f M candidates/s, ratio %.4f (target >= 0.99)\n",
              static_cast<long long>(interval.count()), withNvml / 1e6, withNvml / quiet);
  std::printf("sampling nvidia-smi every %lld ms:             %.3f M candidates/s, ratio %.4f (target >= 0.99)\n",
              static_cast<long long>(interval.count()), withSmi / 1e6, withSmi / quiet);
  std::printf("samples taken while searching:                 %llu\n", static_cast<unsigned long long>(samples));
  return 0;
}
