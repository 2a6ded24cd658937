#include "internal/workload/registry.h"

#include <algorithm>
#include <utility>

#include "internal/base/metrics.h"
#include "internal/base/round.h"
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
  ++unhandled_;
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

void ResultQueue::Done() {
  {
    std::lock_guard lock(mu_);
    if (unhandled_ > 0) --unhandled_;
  }
  handled_.notify_all();
}

bool ResultQueue::WaitHandled(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return handled_.wait_until(lock, deadline, [&] { return unhandled_ == 0; });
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
    const auto [queued, held, paused] = runPass(ctx, results, pass, 0);
    if (held) {
      // Held for good: nothing starts again before the process ends.
      std::unique_lock lock(runMu_);
      runChanged_.wait(lock, ctx, [] { return false; });
      return;
    }
    if (paused) {
      // Until Resume (or a hold, which the next pass finds); then a pass
      // from the top.
      std::unique_lock lock(runMu_);
      runChanged_.wait(lock, ctx, [&] { return !paused_ || held_; });
      continue;
    }
    // After a queued result the next pass starts at once from the top, so
    // higher-priority work always goes first. The idle pause is not cut
    // short by cancellation; the process does not wait for this task.
    if (!queued) base::sleepUninterrupted(idleSleep);
  }
}

Registry::PassEnd Registry::runPass(std::stop_token ctx, ResultQueue& results,
                                   const std::vector<std::shared_ptr<Workload>>& pass, int slot) {
  PassEnd end;
  for (const auto& w : pass) {
    // Asked afresh before each workload, so a switch by the configuration
    // poller is seen by the next workload considered.
    if (!IsEnabled(w->Name())) continue;
    // Each unit has a stop of its own, which the root context's stop
    // reaches and a hold may pull for work that ends on hold.
    std::stop_source unit;
    if (const Begin begun = beginUnit(*w, unit, slot); begun != Begin::started) {
      end.held = begun == Begin::held;
      end.paused = begun == Begin::paused;
      return end;
    }
    RunOutcome out;
    {
      std::stop_callback forward(ctx, [&unit] { unit.request_stop(); });
      // A run that throws is a failed run and yields no record, like one
      // that returns an error; the pass goes on.
      if (auto ran = base::runRound("[" + w->Name() + "] run", [&] { out = w->Run(unit.get_token()); }); !ran) {
        out = RunOutcome{.err = ran.error()};
      }
    }
    const bool report = !out.err && !out.result.WorkloadName.empty();
    if (report) {
      if (auto* figures = base::metrics::daemon().workload(out.result.WorkloadName)) {
        figures->runs.count(out.result.OK);
      }
      results.Send(std::move(out.result));
    }
    // Idle only once the record is queued, so those who wait for the
    // scheduler can wait for the record's log line next.
    endUnit(slot);
    if (report) {
      end.queued = true;
      return end;
    }
  }
  return end;
}

Registry::Begin Registry::beginUnit(const Workload& w, std::stop_source& unit, int slot) {
  const bool endsOnHold = w.EndsOnHold();
  std::lock_guard lock(runMu_);
  if (held_) return Begin::held;
  if (paused_) return Begin::paused;
  units_[slot] = Unit{.endsOnHold = endsOnHold, .stop = &unit};
  return Begin::started;
}

void Registry::stopEndingUnitLocked() {
  for (auto& [slot, u] : units_) {
    if (u.endsOnHold && u.stop != nullptr) u.stop->request_stop();
  }
}

std::int64_t Registry::jobsLocked() const { return static_cast<std::int64_t>(jobs_.size()); }

// The jobs figure is set under the lock that counts the jobs: set after it,
// two slots changing at once could leave the older count standing (3 jobs
// running, 2 shown) until the next change.
void Registry::endUnit(int slot) {
  {
    std::lock_guard lock(runMu_);
    units_.erase(slot);
    jobs_.erase(slot);
    base::metrics::daemon().jobsActive.store(jobsLocked());
  }
  runChanged_.notify_all();
}

void Registry::Hold() {
  {
    std::lock_guard lock(runMu_);
    held_ = true;
    stopEndingUnitLocked();
  }
  runChanged_.notify_all();
}

void Registry::Pause() {
  {
    std::lock_guard lock(runMu_);
    paused_ = true;
    stopEndingUnitLocked();
  }
  runChanged_.notify_all();
}

void Registry::Resume() {
  {
    std::lock_guard lock(runMu_);
    paused_ = false;
  }
  runChanged_.notify_all();
}

bool Registry::WaitIdle(std::chrono::steady_clock::time_point deadline, std::stop_token interrupt,
                        const std::function<void(const std::string&)>& onJob,
                        const std::function<bool(int slot)>& which) {
  std::unique_lock lock(runMu_);
  std::set<std::string> told;
  // The first job of a unit we wait for that has not been told yet, or
  // nullopt; and whether any such unit is in progress.
  auto untold = [&]() -> std::optional<std::string> {
    for (const auto& [slot, job] : jobs_) {
      if (which && !which(slot)) continue;
      if (!told.contains(job)) return job;
    }
    return std::nullopt;
  };
  auto busy = [&] {
    return std::any_of(units_.begin(), units_.end(), [&](const auto& e) { return !which || which(e.first); });
  };
  for (;;) {
    if (!busy()) return true;
    if (auto job = untold()) {
      told.insert(*job);
      if (onJob) {
        const std::string id = *job;
        lock.unlock();
        onJob(id);
        lock.lock();
      }
      continue;
    }
    if (interrupt.stop_requested() || std::chrono::steady_clock::now() >= deadline) return false;
    runChanged_.wait_until(lock, interrupt, deadline, [&] { return !busy() || untold().has_value(); });
  }
}

std::optional<std::string> Registry::ActiveJob() const {
  std::lock_guard lock(runMu_);
  if (jobs_.empty()) return std::nullopt;
  return jobs_.begin()->second;
}

std::int64_t Registry::ActiveJobs() const {
  std::lock_guard lock(runMu_);
  return jobsLocked();
}

bool Registry::JobTakenIn(int slot, const std::string& id) {
  {
    std::lock_guard lock(runMu_);
    if (held_) return false;
    jobs_[slot] = id;
    base::metrics::daemon().jobsActive.store(jobsLocked());
  }
  runChanged_.notify_all();
  return true;
}

void Registry::JobDoneIn(int slot) {
  {
    std::lock_guard lock(runMu_);
    jobs_.erase(slot);
    base::metrics::daemon().jobsActive.store(jobsLocked());
  }
  runChanged_.notify_all();
}

bool Registry::JobTaken(const std::string& id) { return JobTakenIn(0, id); }

void Registry::JobDone() { JobDoneIn(0); }

}  // namespace devudize::workload
