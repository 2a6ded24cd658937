#include "internal/workload/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/metrics.h"
#include "internal/base/quote.h"
#include "internal/platform/threads.h"

namespace devudize::workload {
namespace {

constexpr std::string_view kWorkload = "ai_inference";

std::int64_t systemUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Outbox::JitterFn defaultJitter() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
}

// A delay as the retry line names it: whole seconds, or milliseconds below
// one second (tests shorten the backoff).
std::string delayWords(base::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (ms >= std::chrono::seconds(1)) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

}  // namespace

Outbox::Outbox(std::shared_ptr<store::Store> store, std::shared_ptr<const dispatcher::Client> disp, std::string token,
               std::shared_ptr<ResultQueue> results, Settings settings, WallFn wall, JitterFn jitter)
    : disp_(std::move(disp)),
      token_(std::move(token)),
      results_(std::move(results)),
      settings_(settings),
      wall_(wall ? std::move(wall) : WallFn(systemUnixMs)),
      jitter_(jitter ? std::move(jitter) : defaultJitter()),
      store_(std::move(store)) {
  if (!store_) return;
  auto counts = store_->Count();
  auto open = store_->Open();
  if (!counts || !open) {
    storeFailed(counts ? open.error() : counts.error());
    return;
  }
  counts_ = *counts;
  for (const store::OpenReport& r : *open) open_[r.id] = r.takenUnixMs;
  publishLocked();
}

Outbox::~Outbox() = default;

std::int64_t Outbox::wallNow() const { return wall_(); }

std::size_t Outbox::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool Outbox::durable() const {
  std::lock_guard lock(mu_);
  return store_ != nullptr;
}

std::shared_ptr<store::Store> Outbox::storeNow() const {
  std::lock_guard lock(mu_);
  return store_;
}

void Outbox::storeFailed(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!store_) return;
  store_.reset();
  const std::string why = "store: " + err.message + "; reports are sent once, without a retry";
  base::metrics::daemon().storeProblem.store(std::make_shared<const std::string>(why));
  base::logLine(why);
}

void Outbox::publishLocked() {
  auto& m = base::metrics::daemon();
  m.reportsPending.store(counts_.pending);
  m.reportsDelivered.store(counts_.delivered);
  m.reportsRefused.store(counts_.refused);
  m.reportsExpired.store(counts_.expired);
  std::int64_t oldest = 0;
  for (const auto& [id, taken] : open_) {
    if (oldest == 0 || taken < oldest) oldest = taken;
  }
  m.reportsOldestPendingUnixMs.store(oldest);
}

void Outbox::closed(std::int64_t id, store::ReportState to) {
  std::lock_guard lock(mu_);
  // The closed body's old page versions leave the WAL soon, but not on
  // the job's own path: at most one compaction a kCompactAfter.
  if (!compactDue_) {
    compactDue_ = base::Clock::now() + kCompactAfter;
    ++generation_;
    changed_.notify_all();
  }
  if (open_.erase(id) > 0) --counts_.pending;
  switch (to) {
    case store::ReportState::delivered: ++counts_.delivered; break;
    case store::ReportState::refused: ++counts_.refused; break;
    case store::ReportState::expired: ++counts_.expired; break;
    default: break;
  }
  publishLocked();
}

void Outbox::close(Entry& e, store::ReportState to) {
  if (auto s = storeNow()) {
    if (auto st = s->Close(e.id, to, e.attempts, wallNow()); !st) storeFailed(st.error());
  }
  closed(e.id, to);
}

std::int64_t Outbox::Taken(const std::string& jobID) {
  const auto s = storeNow();
  if (!s) return 0;
  const std::int64_t now = wallNow();
  auto id = s->Taken(jobID, now);
  if (!id) {
    storeFailed(id.error());
    return 0;
  }
  std::lock_guard lock(mu_);
  open_[*id] = now;
  ++counts_.pending;
  publishLocked();
  return *id;
}

base::Status Outbox::Report(std::stop_token ctx, const dispatcher::Client& via, std::int64_t entry,
                            const dispatcher::SubmitResultReq& req, const Result& result) {
  auto body = dispatcher::encode(req);
  if (!body) return base::fail(body.error());
  const auto s = storeNow();
  bool recorded = false;
  const std::int64_t now = wallNow();
  if (s && entry != 0) {
    auto st = s->Finish(entry, store::Finished{.ok = req.OK,
                                               .durationMs = req.Duration,
                                               .tokens = req.Tokens,
                                               .note = result.Note,
                                               .body = *body,
                                               .atUnixMs = now});
    if (st) {
      recorded = true;
    } else {
      storeFailed(st.error());
    }
  }
  if (!recorded) {
    // No record to retry from: one attempt, as without an outbox.
    const dispatcher::ReportAnswer a = via.SendReport(std::move(ctx), token_, std::move(*body));
    count(a.fate);
    if (a.fate == dispatcher::ReportAnswer::Fate::delivered) return {};
    return base::fail(a.error);
  }
  Entry e{.id = entry, .jobID = req.JobID, .body = std::move(*body), .attempts = 0, .finishedUnixMs = now,
          .due = {}, .result = result};
  std::string err;
  if (attempt(ctx, via, e, /*queueResult=*/false, &err) == Outcome::waiting) {
    std::lock_guard lock(mu_);
    waiting_[e.id] = std::move(e);
    ++generation_;
    changed_.notify_all();
  }
  if (err.empty()) return {};
  return base::fail(err);
}

void Outbox::count(dispatcher::ReportAnswer::Fate fate) {
  auto& m = base::metrics::daemon();
  switch (fate) {
    case dispatcher::ReportAnswer::Fate::delivered: m.reportAttemptsDelivered.add(); break;
    case dispatcher::ReportAnswer::Fate::transient: m.reportAttemptsFailed.add(); break;
    case dispatcher::ReportAnswer::Fate::refused: m.reportAttemptsRefused.add(); break;
  }
}

base::Clock::duration backoffDelay(std::chrono::milliseconds base, std::chrono::milliseconds most,
                                   std::int64_t failures, double jitter) {
  using Ms = std::chrono::duration<double, std::milli>;
  Ms d = base;
  for (std::int64_t i = 1; i < failures && d < Ms(most); ++i) d *= 2;
  d = std::min(d, Ms(most));
  // Up to a fifth more, so that providers cut off together do not all come
  // back in the same second.
  d = std::min(d * (1.0 + 0.2 * jitter), Ms(most));
  return std::chrono::duration_cast<base::Clock::duration>(d);
}

bool Outbox::expireIfDue(Entry& e) {
  const std::int64_t horizonMs = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.horizon).count();
  if (wallNow() < e.finishedUnixMs + horizonMs) return false;
  close(e, store::ReportState::expired);
  base::logf("[{}] report of job {} expired after {} h", kWorkload, base::untrusted(e.jobID),
             settings_.horizon.count());
  return true;
}

Outbox::Outcome Outbox::attempt(std::stop_token ctx, const dispatcher::Client& via, Entry& e, bool queueResult,
                                std::string* err) {
  ++e.attempts;
  dispatcher::ReportAnswer a = via.SendReport(ctx, token_, e.body);
  count(a.fate);
  if (err) *err = a.error;
  switch (a.fate) {
    case dispatcher::ReportAnswer::Fate::delivered:
      close(e, store::ReportState::delivered);
      if (e.attempts > 1) {
        base::logf("[{}] report of job {} delivered after {} attempts", kWorkload, base::untrusted(e.jobID),
                   e.attempts);
      }
      if (queueResult && results_) results_->Send(e.result);
      return Outcome::delivered;
    case dispatcher::ReportAnswer::Fate::refused:
      close(e, store::ReportState::refused);
      base::logf("[{}] report of job {} refused: {}", kWorkload, base::untrusted(e.jobID),
                 base::untrusted(a.error, 1024));
      return Outcome::closed;
    case dispatcher::ReportAnswer::Fate::transient:
      break;
  }
  if (auto s = storeNow()) {
    if (auto st = s->Attempted(e.id); !st) storeFailed(st.error());
  }
  const auto delay = backoffDelay(settings_.backoffBase, settings_.backoffMax, e.attempts, jitter_());
  e.due = base::Clock::now() + delay;
  // The horizon ends the wait early: the entry expires on time.
  const std::int64_t horizonMs = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.horizon).count();
  const auto untilHorizon = std::chrono::milliseconds(std::max<std::int64_t>(0, e.finishedUnixMs + horizonMs - wallNow()));
  e.due = std::min(e.due, base::Clock::now() + untilHorizon);
  // A stop cut the attempt short: the entry waits for the next start, and
  // no line says it failed.
  if (e.attempts == 1 && !ctx.stop_requested()) {
    base::logf("[{}] report of job {} failed: {}; retrying in {}", kWorkload, base::untrusted(e.jobID),
               base::untrusted(a.error, 1024), delayWords(delay));
  }
  return Outcome::waiting;
}

void Outbox::Replay(std::stop_token ctx) {
  const auto s = storeNow();
  if (!s) return;
  auto open = s->Open();
  if (!open) {
    storeFailed(open.error());
    return;
  }
  for (store::OpenReport& r : *open) {
    Entry e{.id = r.id, .jobID = r.jobID, .body = std::move(r.body), .attempts = r.attempts,
            .finishedUnixMs = r.finishedUnixMs, .due = {},
            .result = Result{.WorkloadName = std::string(kWorkload), .OK = r.ok, .DurationMS = r.durationMs,
                             .Tokens = r.tokens, .Note = r.note}};
    if (r.state == store::ReportState::taken) {
      // The daemon ended while the job ran: the pool hears at once that it
      // failed, and can hand it on.
      const std::int64_t now = wallNow();
      const std::int64_t elapsed = std::max<std::int64_t>(0, now - r.takenUnixMs);
      const dispatcher::SubmitResultReq req{.JobID = r.jobID, .OK = false, .Result = {},
                                            .Error = std::string(kProviderRestarted), .Duration = elapsed,
                                            .Tokens = 0};
      auto body = dispatcher::encode(req);
      if (!body) continue;  // only strings and integers: never
      e.body = *body;
      e.finishedUnixMs = now;
      e.result = Result{.WorkloadName = std::string(kWorkload), .OK = false, .DurationMS = elapsed, .Tokens = 0,
                        .Note = std::string(kProviderRestarted)};
      if (auto st = s->Finish(r.id, store::Finished{.ok = false, .durationMs = elapsed, .tokens = 0,
                                                    .note = e.result.Note, .body = e.body, .atUnixMs = now});
          !st) {
        storeFailed(st.error());
      }
    }
    if (expireIfDue(e)) continue;
    if (ctx.stop_requested() || attempt(ctx, *disp_, e, /*queueResult=*/true, nullptr) == Outcome::waiting) {
      std::lock_guard lock(mu_);
      waiting_[e.id] = std::move(e);
    }
  }
  std::lock_guard lock(mu_);
  ++generation_;
  changed_.notify_all();
}

Outbox::Entry* Outbox::nextLocked() {
  Entry* next = nullptr;
  for (auto& [id, e] : waiting_) {
    if (!e.busy && (!next || e.due < next->due)) next = &e;
  }
  return next;
}

void Outbox::finishLocked(Entry& e, Outcome o) {
  e.busy = false;
  if (o != Outcome::waiting) waiting_.erase(e.id);
  ++generation_;
  changed_.notify_all();
}

void Outbox::Run(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.stop_requested()) {
    const auto now = base::Clock::now();
    if (compactDue_ && *compactDue_ <= now) {
      compactDue_.reset();
      const auto s = store_;
      lock.unlock();
      // A compaction that cannot run now (the file busy) runs after the
      // next close; the store itself is still fine.
      if (s) (void)s->Compact();
      lock.lock();
      continue;
    }
    Entry* e = nextLocked();
    if (e && e->due <= now) {
      e->busy = true;
      lock.unlock();
      Outcome o = Outcome::closed;
      if (!expireIfDue(*e)) o = attempt(ctx, *disp_, *e, /*queueResult=*/true, nullptr);
      lock.lock();
      finishLocked(*e, o);
      continue;
    }
    std::optional<base::Clock::time_point> wake;
    if (e) wake = e->due;
    if (compactDue_ && (!wake || *compactDue_ < *wake)) wake = compactDue_;
    const std::uint64_t seen = generation_;
    if (wake) {
      changed_.wait_until(lock, ctx, *wake, [&] { return generation_ != seen; });
    } else {
      changed_.wait(lock, ctx, [&] { return generation_ != seen; });
    }
  }
}

void Outbox::Flush(base::Clock::time_point deadline) {
  // The attempts are cut short at the deadline, whatever their client's own
  // limit.
  std::stop_source bound;
  std::mutex timerMu;
  std::condition_variable_any timerCv;
  std::jthread timer = platform::startJoinable([&](std::stop_token done) {
    std::unique_lock lock(timerMu);
    if (!timerCv.wait_until(lock, done, deadline, [] { return false; }) && !done.stop_requested()) {
      bound.request_stop();
    }
  });
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : waiting_) ids.push_back(id);
  }
  for (std::int64_t id : ids) {
    if (base::Clock::now() >= deadline) break;
    Entry* e = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id);
      if (it == waiting_.end() || it->second.busy) continue;
      e = &it->second;
      e->busy = true;
    }
    Outcome o = Outcome::closed;
    if (!expireIfDue(*e)) o = attempt(bound.get_token(), *disp_, *e, /*queueResult=*/true, nullptr);
    std::lock_guard lock(mu_);
    finishLocked(*e, o);
  }
  timer.request_stop();
}

}  // namespace devudize::workload
