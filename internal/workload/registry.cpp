#include "internal/workload/registry.h"

#include <algorithm>
#include <utility>

#include "internal/base/metrics.h"
#include "internal/base/wait.h"

namespace devudize::workload {

// ------------------------------------------------------------ ResultQueue

// A capacity of zero would never let a record through; the queue holds at
// least one.
ResultQueue::ResultQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void ResultQueue::Send(Result r) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(r));
  lock.unlock();
  notEmpty_.notify_one();
}

std::optional<Result> ResultQueue::Receive(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  if (!notEmpty_.wait(lock, ctx, [&] { return !items_.empty(); })) return std::nullopt;
  Result r = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return r;
}

size_t ResultQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// --------------------------------------------------------------- Registry

std::shared_ptr<Registry> Registry::NewRegistry(gpu::Capability caps) { return std::make_shared<Registry>(caps); }

Registry::Registry(gpu::Capability caps) : caps_(caps) {}

void Registry::publishLocked() const {
  for (const std::string_view name : base::metrics::kWorkloadNames) {
    auto* figures = base::metrics::daemon().workload(name);
    const bool registered =
        std::any_of(workloads_.begin(), workloads_.end(), [&](const auto& w) { return w->Name() == name; });
    const auto it = disabled_.find(std::string(name));
    figures->registered.store(registered);
    figures->enabled.store(registered && (it == disabled_.end() || !it->second));
  }
}

void Registry::Register(std::shared_ptr<Workload> w) {
  if (!w || !w->Eligible(caps_)) return;
  std::unique_lock lock(mu_);
  workloads_.push_back(std::move(w));
  std::stable_sort(workloads_.begin(), workloads_.end(),
                   [](const auto& a, const auto& b) { return a->Priority() > b->Priority(); });
  publishLocked();
}

base::Status Registry::ApplyConfig(const std::string& name, bool enabled,
                                   const std::map<std::string, std::string>& params) {
  // Held across Configure on purpose: one configuration entry is applied as
  // a whole. Configure must therefore never call back into the registry.
  std::unique_lock lock(mu_);
  // Recorded before any hand-over, so the state holds even if Configure fails.
  disabled_[name] = !enabled;
  publishLocked();
  if (!enabled || params.empty()) return {};
  for (const auto& w : workloads_) {
    if (w->Name() != name) continue;
    if (auto* c = dynamic_cast<Configurable*>(w.get())) return c->Configure(params);
  }
  return {};
}

bool Registry::IsEnabled(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = disabled_.find(name);
  return it == disabled_.end() || !it->second;
}

std::vector<std::string> Registry::EligibleNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& w : workloads_) {
    std::string n = w->Name();
    auto it = disabled_.find(n);
    if (it != disabled_.end() && it->second) continue;
    names.push_back(std::move(n));
  }
  return names;
}

void Registry::Run(std::stop_token ctx, ResultQueue& results, std::chrono::milliseconds idleSleep) {
  for (;;) {
    // The only place the scheduler looks at ctx: workloads watch it
    // themselves and return early, so a pass in progress runs to its end.
    if (ctx.stop_requested()) return;
    std::vector<std::shared_ptr<Workload>> pass;
    {
      std::shared_lock lock(mu_);
      pass = workloads_;
    }
    bool queued = false;
    for (const auto& w : pass) {
      // Asked afresh before each workload, so a switch by the configuration
      // poller is seen by the next workload considered.
      if (!IsEnabled(w->Name())) continue;
      RunOutcome out = w->Run(ctx);
      if (out.err) continue;
      if (out.result.WorkloadName.empty()) continue;
      if (auto* figures = base::metrics::daemon().workload(out.result.WorkloadName)) figures->runs.count(out.result.OK);
      results.Send(std::move(out.result));
      queued = true;
      break;
    }
    // After a queued result the next pass starts at once from the top, so
    // higher-priority work always goes first. The idle pause is not cut
    // short by cancellation; the process does not wait for this task.
    if (!queued) base::sleepUninterrupted(idleSleep);
  }
}

}  // namespace devudize::workload
