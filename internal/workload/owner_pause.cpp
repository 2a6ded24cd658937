#include "internal/workload/owner_pause.h"

#include <cmath>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/metrics.h"

namespace devudize::workload {

namespace {

std::int64_t wallNowUnixMs() { return static_cast<std::int64_t>(std::floor(base::metrics::unixNow() * 1000)); }

}  // namespace

OwnerPause::OwnerPause(std::shared_ptr<WorkGate> gate, Keeper keeper, std::function<std::int64_t()> nowUnixMs)
    : gate_(std::move(gate)), keeper_(std::move(keeper)), now_(nowUnixMs ? std::move(nowUnixMs) : wallNowUnixMs) {
  gate_->Watch(PauseReason::ownerPause);
}

std::string OwnerPause::Line(const Kept& p) {
  return "paused by owner until " + (p.untilUnixMs ? base::localTimeText(static_cast<std::time_t>(*p.untilUnixMs / 1000)) : std::string("resumed"));
}

void OwnerPause::applyLocked(const std::optional<Kept>& next) {
  pause_ = next;
  if (next) {
    gate_->Set(PauseReason::ownerPause, next->sinceUnixMs, next->untilUnixMs.value_or(0));
  } else {
    gate_->Clear(PauseReason::ownerPause);
  }
  changed_.notify_all();
  if (!keeper_.keep) return;
  // A pause the store cannot keep still holds; it just ends with this run.
  if (auto kept = keeper_.keep(next); !kept) {
    base::logf("owner's pause: not kept for the next start: {}", kept.error().message);
  }
}

void OwnerPause::Restore() {
  if (!keeper_.load) return;
  auto loaded = keeper_.load();
  if (!loaded) {
    base::logf("owner's pause: cannot read the kept pause: {}", loaded.error().message);
    return;
  }
  if (!*loaded) return;
  std::lock_guard lock(mu_);
  const Kept& kept = **loaded;
  if (kept.untilUnixMs && *kept.untilUnixMs <= now_()) {
    applyLocked(std::nullopt);
    return;
  }
  pause_ = kept;
  gate_->Set(PauseReason::ownerPause, kept.sinceUnixMs, kept.untilUnixMs.value_or(0));
  changed_.notify_all();
  base::logLine(Line(kept));
}

std::string OwnerPause::Pause(std::optional<std::chrono::milliseconds> length) {
  std::lock_guard lock(mu_);
  const std::int64_t now = now_();
  Kept next{.sinceUnixMs = now, .untilUnixMs = {}};
  // A new length for a pause in force keeps when it began.
  if (pause_) next.sinceUnixMs = pause_->sinceUnixMs;
  if (length) next.untilUnixMs = now + length->count();
  const std::string line = Line(next);
  base::logLine(line);
  applyLocked(next);
  return line;
}

std::string OwnerPause::Resume() {
  std::lock_guard lock(mu_);
  if (!pause_) return "not paused";
  const std::string line = "resumed by owner";
  base::logLine(line);
  applyLocked(std::nullopt);
  return line;
}

std::optional<OwnerPause::Kept> OwnerPause::Current() const {
  std::lock_guard lock(mu_);
  return pause_;
}

void OwnerPause::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::optional<Kept> seen = pause_;
    if (seen && seen->untilUnixMs) {
      const std::int64_t left = *seen->untilUnixMs - now_();
      if (left <= 0) {
        base::logLine("resumed: the owner's pause is over");
        applyLocked(std::nullopt);
        continue;
      }
      // At most a minute at a time: the wall clock may be set meanwhile,
      // and the wait runs on the steady one.
      const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(left), std::chrono::minutes(1));
      changed_.wait_for(lock, stop, wait, [&] { return pause_ != seen; });
      continue;
    }
    changed_.wait(lock, stop, [&] { return pause_ != seen; });
  }
}

}  // namespace devudize::workload
