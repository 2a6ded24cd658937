#include "internal/workload/ai_inference.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/metrics.h"

namespace devudize::workload {

AIInference::AIInference(std::string token, std::shared_ptr<const dispatcher::Client> disp,
                         std::shared_ptr<const ollama::Client> ollama, NowFn now, Hooks hooks)
    : Token(std::move(token)),
      Disp(std::move(disp)),
      Ollama(std::move(ollama)),
      now_(std::move(now)),
      hooks_(std::move(hooks)) {}

RunOutcome AIInference::Run(std::stop_token ctx) {
  if (hooks_.takeNoJobs && hooks_.takeNoJobs()) return {};
  auto polled = Disp->PollJob(ctx, Token);
  if (!polled) return {.result = {}, .err = polled.error()};
  if (!polled->has_value()) return {};
  const dispatcher::Job& job = **polled;
  // From here until the report the job is held; whoever waits for it can
  // name it.
  const std::shared_ptr<JobListener> listener = hooks_.jobs.lock();
  if (listener) listener->JobTaken(job.ID);
  struct Release {
    JobListener* l;
    ~Release() {
      if (l) l->JobDone();
    }
  } release{listener.get()};

  // Only the generation is timed: neither the poll nor the report.
  const auto start = now_();
  auto gen = Ollama->Generate(ctx, job.Payload);
  const auto elapsed = now_() - start;
  const std::int64_t durationMS = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;

  dispatcher::SubmitResultReq req{.JobID = job.ID, .OK = gen.has_value(), .Duration = durationMS};
  Result result{.WorkloadName = Name(), .OK = gen.has_value(), .DurationMS = durationMS};
  auto& figures = base::metrics::daemon();
  figures.inferenceJobs.count(gen.has_value());
  if (gen) {
    figures.inferenceTokens.add(static_cast<std::uint64_t>(std::max<std::int64_t>(gen->tokens, 0)));
    figures.inferenceReplyBytes.add(gen->reply.size());
    req.Tokens = result.Tokens = gen->tokens;
    // The reply is embedded as raw JSON; a reply that is not exactly one
    // value (Ollama's one-object-per-line stream) fails the report before
    // anything is sent.
    req.Result = std::move(gen->reply);
  } else {
    req.Error = result.Note = gen.error().message;
    figures.inferenceError.set("job " + job.ID + ": " + gen.error().message);
  }

  // A draining stop: the report goes out whatever the stop, and a
  // generation the stop ended is handed back to the pool as failed, within
  // the stop client's limit.
  const dispatcher::Client* reporter = Disp.get();
  std::stop_token reportCtx = ctx;
  if (hooks_.stopReports) {
    reportCtx = std::stop_token{};
    if (!gen && ctx.stop_requested()) {
      req.Error = result.Note = std::string(kProviderStopping);
      reporter = hooks_.stopReports.get();
    }
  }
  if (auto st = reporter->SubmitResult(reportCtx, Token, req); !st) {
    figures.inferenceError.set("job " + job.ID + " result not reported: " + st.error().message);
    return {.result = std::move(result), .err = st.error()};
  }
  return {.result = std::move(result), .err = std::nullopt};
}

}  // namespace devudize::workload
