// The AI inference workload: each run takes the next job from the
// dispatcher, has the local Ollama server generate the answer and reports
// the outcome back. It holds no state between runs; only the scheduler's
// task calls Run, one call at a time. The dispatcher client is shared with
// the heartbeat task and is safe for that.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/wait.h"
#include "internal/dispatcher/client.h"
#include "internal/gpu/detect.h"
#include "internal/ollama/client.h"
#include "internal/workload/registry.h"

namespace devudize::workload {

// The error a job is reported with when a stop ends its generation.
inline constexpr std::string_view kProviderStopping = "provider stopping";

class AIInference : public Workload {
 public:
  // The clock that times a generation; monotonic. Tests substitute one that
  // they step by hand.
  using NowFn = std::function<base::Clock::time_point()>;

  // What the daemon around the workload wants to know and do; all optional.
  struct Hooks {
    // Told which job is held, from the poll that took it to its report.
    std::weak_ptr<JobListener> jobs;
    // Set when a stop drains: the report of a job is then never cut short
    // by the stop, and a job whose generation the stop ended is reported
    // failed with kProviderStopping through this client, whose time limit
    // bounds that last attempt. Unset, a stop leaves the job unreported.
    std::shared_ptr<const dispatcher::Client> stopReports;
    // While it says so, no job is asked for: the run ends at once with an
    // empty Result, and the scheduler goes on to other work.
    std::function<bool()> takeNoJobs;
  };

  AIInference(std::string token, std::shared_ptr<const dispatcher::Client> disp,
              std::shared_ptr<const ollama::Client> ollama, NowFn now = base::Clock::now, Hooks hooks = {});

  bool Eligible(gpu::Capability caps) const override { return caps.Has(gpu::CapInference); }
  std::string Name() const override { return "ai_inference"; }
  int Priority() const override { return 100; }

  // One poll and, with a job, one generation and one report. No job: an
  // empty Result and no error. A failed poll: an empty Result and the poll's
  // error. A failed generation is reported to the dispatcher and comes back
  // as OK=false with the message as note. A failed report comes back as the
  // error beside the filled Result, which the scheduler then drops.
  RunOutcome Run(std::stop_token ctx) override;
  // A job taken is the pool's: it runs to its end when the scheduler is
  // held.
  bool EndsOnHold() const override { return false; }

  // Constant after construction.
  const std::string Token;
  const std::shared_ptr<const dispatcher::Client> Disp;
  const std::shared_ptr<const ollama::Client> Ollama;

 private:
  const NowFn now_;
  const Hooks hooks_;
};

}  // namespace devudize::workload
