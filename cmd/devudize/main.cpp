// devudize: the provider daemon of the compute pool.
//
// Start-up runs on the main task in a fixed order that the rest of the
// daemon relies on; each stage is marked below. A fatal stage writes one log
// line and ends the process with status 1 without cleaning anything up. After
// the banner the main task only waits for interrupt or terminate; it never
// waits for the other tasks, and the process ends as soon as it returns.
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/devudize/tier.h"
#include "internal/base/build_config.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/gpu/detect.h"
#include "internal/platform/platform.h"

namespace devudize {
namespace {

constexpr const char* Version = build::kVersion;

// True exactly when TANDREL_MOCK_GPU holds "1".
bool mockFlag() { return platform::lookupEnv("TANDREL_MOCK_GPU").value_or("") == "1"; }

int run() {
  // Stage 1: configuration.
  auto loaded = config::Load(Version);
  if (!loaded) base::fatal("config", loaded.error().message);
  const config::Config cfg = std::move(*loaded);

  // Stage 2: GPU list.
  const bool mock = mockFlag();
  std::vector<gpu::GPU> gpus;
  if (mock) {
    base::logLine("⚠ MOCK GPU MODE — for testing only, no real mining");
    gpus = gpu::MockGPU();
  } else {
    auto detected = gpu::Detect();
    if (!detected) base::fatal("gpu", detected.error().message);
    gpus = std::move(*detected);
  }

  // Stage 3: capabilities and tier.
  const gpu::Capability caps = gpu::Capabilities(gpus);
  base::logf("detected {} GPU(s); primary: {} ({} MiB)", gpus.size(), gpus.front().Name, gpus.front().VRAMMiB);
  logCapabilityTier(caps, gpus.front());

  // Stage 4: the root context. Tasks hold its token; the main task stops it
  // on the way out.
  std::stop_source root;
  struct CancelOnReturn {
    std::stop_source& src;
    ~CancelOnReturn() { src.request_stop(); }
  } cancelOnReturn{root};

  // Stage 5: dispatcher client and registration.
  // Stage 6: self-updater task.
  // Stage 7: workload registry.
  // Stage 8: Ollama client, model pulls, AI inference workload.
  // Stage 9: proof-of-work workload.
  // Stage 10: network configuration poller task.
  // Stage 11: eligible workloads line.
  // Stage 12: heartbeat task.
  // Stage 13: results queue, scheduler and result log tasks.

  // Stage 14: running until interrupt or terminate.
  base::logf("devudize v{} running — provider={}", Version, cfg.ProviderID);
  platform::installStopSignals();
  platform::waitStopSignal();
  base::logLine("shutdown");
  root.request_stop();
  return 0;
}

}  // namespace
}  // namespace devudize

int main(int argc, char** argv) {
  devudize::platform::setArgs(argc, argv);
  // Tasks may still be running: end without static destructors.
  devudize::platform::exitNow(devudize::run());
}
