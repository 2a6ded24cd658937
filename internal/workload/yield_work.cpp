#include "internal/workload/yield_work.h"

#include <chrono>
#include <thread>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/metrics.h"
#include "internal/base/quote.h"
#include "internal/base/round.h"
#include "internal/base/wait.h"
#include "internal/platform/threads.h"

namespace devudize::workload {

YieldWork::YieldWork(std::shared_ptr<WorkGate> gate, std::function<bool(int)> slots)
    : gate_(std::move(gate)), slots_(std::move(slots)) {}

void YieldWork::attach(std::shared_ptr<Registry> registry, std::shared_ptr<ollama::Client> ollama,
                       std::vector<std::string> models) {
  std::lock_guard lock(mu_);
  registry_ = std::move(registry);
  ollama_ = std::move(ollama);
  models_ = std::move(models);
  if (yielded_) startLocked();
}

void YieldWork::yield() {
  std::lock_guard lock(mu_);
  yielded_ = true;
  gate_->Set(PauseReason::ownerProgram);
  if (!slots_) base::metrics::daemon().gpuYielded.store(1);
  if (registry_) startLocked();
}

void YieldWork::resume() {
  std::lock_guard lock(mu_);
  yielded_ = false;
  gate_->Clear(PauseReason::ownerProgram);
  if (!slots_) base::metrics::daemon().gpuYielded.store(0);
  episode_.request_stop();
}

void YieldWork::startLocked() {
  episode_ = std::stop_source();
  if (!ollama_ || models_.empty()) return;
  // Never joined: it waits for the job in progress, which may take as long
  // as a generation does, and gives up when the owner has gone first.
  platform::startDetached([registry = registry_, ollama = ollama_, models = models_, token = episode_.get_token(),
                           slots = slots_] {
    (void)base::runRound("gpu: unloading models", [&] {
      if (!registry->WaitIdle(base::Clock::now() + std::chrono::hours(24), token, nullptr, slots)) return;
      for (const std::string& model : models) {
        if (token.stop_requested()) return;
        const auto body = base::json::ObjectWriter().str("model", model).i64("keep_alive", 0).finish();
        if (!body) continue;
        if (auto unloaded = ollama->Generate(token, *body); !unloaded && !token.stop_requested()) {
          base::logf("gpu: unloading model {}: {}", base::untrusted(model), unloaded.error().message);
        }
      }
    });
  });
}

}  // namespace devudize::workload
