// devudize: the provider daemon of the compute pool.
//
// Start-up runs on the main task in a fixed order that the rest of the
// daemon relies on; each stage is marked below. A fatal stage writes one log
// line and ends the process with status 1 without cleaning anything up. After
// the banner the main task only waits for interrupt or terminate; it never
// waits for the other tasks, and the process ends as soon as it returns.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/devudize/results.h"
#include "cmd/devudize/tier.h"
#include "internal/base/build_config.h"
#include "internal/base/log.h"
#include "internal/base/metrics.h"
#include "internal/base/quote.h"
#include "internal/base/release_key.h"
#include "internal/config/config.h"
#include "internal/dispatcher/client.h"
#include "internal/base/json.h"
#include "internal/gpu/detect.h"
#include "internal/gpu/telemetry.h"
#include "internal/gpu/thermal.h"
#include "internal/gpu/yield.h"
#include "internal/heartbeat/heartbeat.h"
#include "internal/ollama/client.h"
#include "internal/platform/platform.h"
#include "internal/status/status.h"
#include "internal/updater/updater.h"
#include "internal/workload/ai_inference.h"
#include "internal/workload/registry.h"
#include "internal/workload/remote_config.h"
#include "internal/workload/trell_pow.h"

namespace devudize {
namespace {

constexpr const char* Version = build::kVersion;

// True exactly when TANDREL_MOCK_GPU holds "1".
bool mockFlag() { return platform::lookupEnv("TANDREL_MOCK_GPU").value_or("") == "1"; }

// A whole number from `min` to `max` (digits, an optional minus, nothing
// else) in the environment variable `name`, or nullopt for anything else,
// unset included.
std::optional<std::int64_t> envInt(const char* name, std::int64_t min, std::int64_t max) {
  const std::string v = platform::lookupEnv(name).value_or("");
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < min || n > max) return std::nullopt;
  return n;
}

// Whole seconds from 1 to `max` in the environment variable `name`, or
// nullopt for anything else (unset included).
std::optional<std::chrono::seconds> envSeconds(const char* name, std::int64_t max) {
  if (auto secs = envInt(name, 1, max)) return std::chrono::seconds(*secs);
  return std::nullopt;
}

// An opt-in setting: nullopt while `name` is unset or empty, else its whole
// number from `min` to `max`. Any other value ends the start-up with
// "<area>: <name> "<value>": want <unit> from <min> to <max>".
std::optional<std::int64_t> optInSetting(const char* name, std::int64_t min, std::int64_t max, const char* area,
                                         const char* unit) {
  const std::string v = platform::lookupEnv(name).value_or("");
  if (v.empty()) return std::nullopt;
  auto n = envInt(name, min, max);
  if (!n) base::fatal(area, fmt::format("{} {}: want {} from {} to {}", name, base::quote(v), unit, min, max));
  return n;
}

// Five minutes between configuration polls. DEVUDIZE_CONFIG_INTERVAL (whole
// seconds) shortens it for demos and end-to-end runs against a local
// dispatcher; anything but a positive number keeps the default.
std::chrono::milliseconds configPollInterval() {
  return envSeconds("DEVUDIZE_CONFIG_INTERVAL", 86400).value_or(std::chrono::minutes(5));
}

// The overall limit of one exchange with the dispatcher and of the
// configuration fetch: 60 seconds. DEVUDIZE_EXCHANGE_TIMEOUT (whole seconds)
// shortens it for end-to-end runs against misbehaving peers; anything but a
// positive number keeps the default.
std::chrono::milliseconds exchangeTimeout() {
  if (auto secs = envSeconds("DEVUDIZE_EXCHANGE_TIMEOUT", 60)) return *secs;
  return dispatcher::kTimeout;
}

// Tests shorten two more limits: DEVUDIZE_OLLAMA_TIMEOUT the 300-second
// limit of one exchange with Ollama (a pull has none of its own), and
// DEVUDIZE_DETECT_TIMEOUT the 30 seconds nvidia-smi may take. Anything but
// a positive number of seconds within the default keeps it.
std::chrono::milliseconds ollamaTimeout() {
  return envSeconds("DEVUDIZE_OLLAMA_TIMEOUT", ollama::kTimeout.count()).value_or(ollama::kTimeout);
}
std::chrono::milliseconds detectTimeout() {
  return envSeconds("DEVUDIZE_DETECT_TIMEOUT", gpu::kDetectTimeout.count()).value_or(gpu::kDetectTimeout);
}

// Crash tests of the self-update stop the daemon at one step of a download
// and kill it there. DEVUDIZE_UPDATE_PAUSE_AT names the step ("downloading",
// "verified" or "renamed"); the updater logs that it got there and waits
// for ever. Unset, the updater never pauses.
updater::Seams updaterSeams() {
  updater::Seams seams;
  const std::string at = platform::lookupEnv("DEVUDIZE_UPDATE_PAUSE_AT").value_or("");
  if (at.empty()) return seams;
  seams.reached = [at](std::string_view step) {
    if (step != at) return;
    base::logf("[updater] paused at {} for a crash test", step);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  return seams;
}

// DEVUDIZE_DRAIN_SEC, when set and not empty: how long a stop may wait for
// the job in progress. A value that is no whole number of seconds from 1 to
// 3600 ends the start-up.
std::optional<std::chrono::seconds> drainSetting() {
  if (auto secs = optInSetting("DEVUDIZE_DRAIN_SEC", 1, 3600, "drain", "whole seconds")) {
    return std::chrono::seconds(*secs);
  }
  return std::nullopt;
}

// DEVUDIZE_GPU_TEMP_LIMIT, when set and not empty: the temperature at
// which inference jobs pause. A value that is no whole number of degrees
// from 40 to 110 ends the start-up.
std::optional<int> tempLimitSetting() {
  if (auto degrees = optInSetting("DEVUDIZE_GPU_TEMP_LIMIT", 40, 110, "gpu", "whole degrees")) {
    return static_cast<int>(*degrees);
  }
  return std::nullopt;
}

// The last report of a job that a draining stop cut short, as a failure,
// takes at most this long.
constexpr std::chrono::seconds kStopReportLimit{5};

// Waits, for a restart, until the scheduler holds no work: a search in
// progress ends at once, a job runs to its end and its report is sent and
// logged. Bounded by `limit`, past which the restart goes ahead anyway.
void holdForRestart(workload::Registry& registry, workload::ResultQueue& results, std::chrono::milliseconds limit) {
  const auto deadline = base::Clock::now() + limit;
  registry.Hold();
  registry.WaitIdle(deadline, {}, [](const std::string& id) {
    base::logf("[updater] restart waits for job {}", base::untrusted(id));
  });
  results.WaitHandled(deadline);
}

// A stop that drains: no new work, a search ends at once, and a job in
// progress may finish and be reported within `drain`. Past it, or on a
// second stop signal, the scheduler's context `work` is cancelled, which
// ends the generation (and nothing else: heartbeats go on until the end);
// the job is then reported failed ("provider stopping") within
// kStopReportLimit. Returns once the outcome is logged or those limits
// have passed.
void drainWork(workload::Registry& registry, workload::ResultQueue& results, std::chrono::seconds drain,
               std::stop_source& work) {
  const auto deadline = base::Clock::now() + drain;
  platform::reportStopping(drain + kStopReportLimit);
  registry.Hold();
  std::stop_source again;
  // Never joined: it waits for a signal that may never come.
  std::thread([again]() mutable {
    platform::waitSecondStopSignal();
    again.request_stop();
  }).detach();
  bool idle = registry.WaitIdle(deadline, again.get_token(), [drain](const std::string& id) {
    base::logf("draining: finishing job {} (at most {} s)", base::untrusted(id), drain.count());
  });
  auto until = deadline;
  if (!idle) {
    work.request_stop();
    // The cancelled generation returns within moments; the report's own
    // limit bounds the rest.
    until = base::Clock::now() + kStopReportLimit + std::chrono::seconds(1);
    idle = registry.WaitIdle(until);
  }
  if (idle) results.WaitHandled(std::max(until, base::Clock::now() + std::chrono::seconds(1)));
}

// Five seconds between GPU telemetry samples. DEVUDIZE_TELEMETRY_INTERVAL
// (whole seconds) changes it for demos and end-to-end runs; anything but a
// positive number keeps the default.
base::Clock::duration telemetryInterval() {
  if (auto secs = envSeconds("DEVUDIZE_TELEMETRY_INTERVAL", 3600)) return *secs;
  return gpu::kTelemetryInterval;
}

// How long one request to unload a model may take.
constexpr std::chrono::seconds kUnloadLimit{10};

// What yielding the GPU to its owner does to the work: the scheduler pauses
// (a search ends at once, a job runs to its end and is reported), and once
// no job is left, Ollama is asked to unload the assigned models so that
// their video memory is the owner's. Heartbeats go on. Resuming lets the
// scheduler go on; Ollama loads a model again for the next job by itself.
class YieldWork {
 public:
  // What to pause and what to unload (a null client: nothing), from the
  // moment the scheduler exists. A yield that came earlier takes effect here.
  void attach(std::shared_ptr<workload::Registry> registry, std::shared_ptr<ollama::Client> ollama,
              std::vector<std::string> models) {
    std::lock_guard lock(mu_);
    registry_ = std::move(registry);
    ollama_ = std::move(ollama);
    models_ = std::move(models);
    if (yielded_) startLocked();
  }
  void yield() {
    std::lock_guard lock(mu_);
    yielded_ = true;
    base::metrics::daemon().gpuYielded.store(1);
    if (registry_) startLocked();
  }
  void resume() {
    std::lock_guard lock(mu_);
    yielded_ = false;
    base::metrics::daemon().gpuYielded.store(0);
    episode_.request_stop();
    if (registry_) registry_->Resume();
  }

 private:
  void startLocked() {
    registry_->Pause();
    episode_ = std::stop_source();
    if (!ollama_ || models_.empty()) return;
    // Never joined: it waits for the job in progress, which may take as long
    // as a generation does, and gives up when the owner has gone first.
    std::thread([registry = registry_, ollama = ollama_, models = models_, token = episode_.get_token()] {
      if (!registry->WaitIdle(base::Clock::now() + std::chrono::hours(24), token)) return;
      for (const std::string& model : models) {
        if (token.stop_requested()) return;
        const auto body = base::json::ObjectWriter().str("model", model).i64("keep_alive", 0).finish();
        if (!body) continue;
        if (auto unloaded = ollama->Generate(token, *body); !unloaded && !token.stop_requested()) {
          base::logf("gpu: unloading model {}: {}", base::untrusted(model), unloaded.error().message);
        }
      }
    }).detach();
  }

  std::mutex mu_;
  bool yielded_ = false;
  std::shared_ptr<workload::Registry> registry_;
  std::shared_ptr<ollama::Client> ollama_;
  std::vector<std::string> models_;
  std::stop_source episode_;
};

// Reads the detected GPUs on a task of its own and publishes each sample's
// figures for the status endpoint. The source is chosen (and the fallback
// line logged) at once; sampling starts with Start.
class GPUWatch {
 public:
  // `thermal`, when given, sees every round. `makeYield`, when given, makes
  // the gate that yields the GPU to its owner; it needs NVML's process
  // lists, and without them the watch says so and makes none.
  GPUWatch(const std::vector<gpu::GPU>& gpus, std::shared_ptr<gpu::ThermalGate> thermal,
           const std::function<std::shared_ptr<gpu::YieldGate>()>& makeYield) {
    auto source = gpu::OpenSource();
    const std::string name(source->Name());
    std::shared_ptr<gpu::YieldGate> yield;
    if (makeYield) {
      const auto* nvml = dynamic_cast<const gpu::NvmlSource*>(source.get());
      if (nvml != nullptr && nvml->ListsProcesses()) {
        yield = makeYield();
      } else {
        base::logLine(kYieldNeedsNVML);
      }
    }
    auto& figures = base::metrics::daemon();
    figures.gpuTelemetry.store(std::make_shared<const base::metrics::GPUTelemetry>(
        gpu::telemetryFigures(gpus, name, nullptr, gpu::kTelemetryMaxAge)));
    sampler_ = std::make_shared<gpu::Sampler>(
        gpus, std::move(source), telemetryInterval(), gpu::kTelemetryMaxAge,
        [gpus, name, thermal, yield](const gpu::Sample& sample) {
          auto& f = base::metrics::daemon();
          base::metrics::GPUTelemetry t = gpu::telemetryFigures(gpus, name, &sample, gpu::kTelemetryMaxAge);
          if (yield) {
            yield->observe(sample, base::Clock::now());
            if (sample.OK()) {
              for (auto& g : t.gpus) g.foreign.emplace();
              for (const gpu::ForeignProcess& p : yield->foreign()) {
                for (auto& g : t.gpus) {
                  if (g.index == p.GPU) g.foreign->push_back({.pid = p.PID, .name = p.Name});
                }
              }
            }
          }
          f.gpuTelemetry.store(std::make_shared<const base::metrics::GPUTelemetry>(std::move(t)));
          f.gpuSamples.count(sample.OK());
          if (thermal) {
            thermal->observe(sample);
            f.gpuThermalPaused.store(thermal->paused() ? 1 : 0);
          }
        });
  }
  static constexpr std::string_view kYieldNeedsNVML = "gpu: DEVUDIZE_YIELD_GPU needs NVML; not yielding";
  void Start(std::stop_token token) {
    // Detached: a round that hangs in the driver keeps the task, never the
    // daemon.
    std::thread([sampler = sampler_, token] { sampler->Run(token); }).detach();
  }
  // The heartbeat's reader of the latest figures; it keeps the sampler.
  std::function<heartbeat::GPULoad()> loader() const {
    return [sampler = sampler_] {
      const gpu::HeartbeatFigures f = gpu::heartbeatFigures(sampler->Latest().get());
      return heartbeat::GPULoad{.util = f.GPUUtil, .vramUsedMiB = f.VRAMUsedMiB};
    };
  }

 private:
  std::shared_ptr<gpu::Sampler> sampler_;
};

// DEVUDIZE_STATUS_ADDR, when set and not empty: where the status endpoint
// listens. A value that is no address ends the start-up.
std::optional<status::Address> statusAddress() {
  const std::string v = platform::lookupEnv("DEVUDIZE_STATUS_ADDR").value_or("");
  if (v.empty()) return std::nullopt;
  auto addr = status::parseAddress(v);
  if (!addr) base::fatal("status", addr.error().message);
  return *addr;
}

int run() {
  auto& figures = base::metrics::daemon();
  figures.startedSteadyNs.store(base::metrics::steadyNowNs());
  // Stage 1: configuration.
  auto loaded = config::Load(Version);
  if (!loaded) base::fatal("config", loaded.error().message);
  const config::Config cfg = std::move(*loaded);
  // Stops drain only when asked to; a service manager must then allow the
  // time.
  const std::optional<std::chrono::seconds> drain = drainSetting();
  if (drain) platform::allowStopTime(*drain);
  const std::optional<int> tempLimit = tempLimitSetting();
  const std::optional<std::int64_t> yieldQuiet =
      optInSetting("DEVUDIZE_YIELD_GPU", 10, 86400, "gpu", "whole seconds");
  // Detection is next: the endpoint below says so from its first answer on.
  figures.stage.store(base::metrics::Stage::detecting);
  // The status endpoint, when asked for, serves from here on, so that a
  // supervisor can tell a long detection or model pull from a hang, and a
  // port that cannot be bound ends the start before anything is registered.
  if (const std::optional<status::Address> statusAddr = statusAddress()) {
    auto server = status::Server::Start(*statusAddr, status::Identity{.version = Version,
                                                                      .os = std::string(platform::osName()),
                                                                      .arch = std::string(platform::archName()),
                                                                      .providerID = cfg.ProviderID});
    if (!server) base::fatal("status", server.error().message);
    base::logf("status endpoint: http://{}/metrics, /status, /healthz", (*server)->address());
  }

  // Stage 2: GPU list.
  const bool mock = mockFlag();
  std::vector<gpu::GPU> gpus;
  if (mock) {
    base::logLine("⚠ MOCK GPU MODE — for testing only, no real mining");
    gpus = gpu::MockGPU();
  } else {
    auto detected = gpu::Detect(detectTimeout());
    if (!detected) base::fatal("gpu", detected.error().message);
    gpus = std::move(*detected);
  }

  // Stage 3: capabilities and tier.
  const gpu::Capability caps = gpu::Capabilities(gpus);
  base::logf("detected {} GPU(s); primary: {} ({} MiB)", gpus.size(), gpus.front().Name, gpus.front().VRAMMiB);
  logCapabilityTier(caps, gpus.front());
  // The GPUs are watched while they are rented out; mock mode has none.
  std::optional<GPUWatch> gpuWatch;
  // The thermal limit needs figures: without telemetry (mock mode) it has
  // nothing to act on.
  std::shared_ptr<gpu::ThermalGate> thermal;
  // Yielding to the owner needs NVML's process lists, which the watch opens.
  const auto yieldWork = std::make_shared<YieldWork>();
  std::function<std::shared_ptr<gpu::YieldGate>()> makeYield;
  if (yieldQuiet) {
    makeYield = [&] {
      figures.gpuYielded.store(0);
      return std::make_shared<gpu::YieldGate>(
          std::chrono::seconds(*yieldQuiet), platform::processID(),
          base::splitList(platform::lookupEnv("DEVUDIZE_YIELD_IGNORE").value_or("")),
          [](std::uint32_t pid) -> std::optional<std::string> {
            auto name = platform::processName(pid);
            return name ? std::optional<std::string>(std::move(*name)) : std::nullopt;
          },
          gpu::YieldGate::Hooks{.yield = [yieldWork] { yieldWork->yield(); },
                                .resume = [yieldWork] { yieldWork->resume(); }});
    };
  }
  if (!mock) {
    if (tempLimit) {
      thermal = std::make_shared<gpu::ThermalGate>(*tempLimit);
      figures.gpuThermalPaused.store(0);
    }
    gpuWatch.emplace(gpus, thermal, makeYield);
  } else if (yieldQuiet) {
    base::logLine(GPUWatch::kYieldNeedsNVML);
  }

  // Stage 4: the root context. Tasks hold its token; the main task stops it
  // on the way out.
  // g++ 12 flags the constructor, which hands *this to its own state, as a
  // read of an uninitialised object; it is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source root;
#pragma GCC diagnostic pop
  struct StopOnReturn {
    std::stop_source& src;
    ~StopOnReturn() { src.request_stop(); }
  } cancelOnReturn{root};
  if (gpuWatch) gpuWatch->Start(root.get_token());

  // Stage 5: dispatcher client and registration.
  figures.stage.store(base::metrics::Stage::registering);
  const std::shared_ptr<dispatcher::Client> dispatcherClient = dispatcher::Client::New(cfg.DispatcherURL, cfg.ProviderID, exchangeTimeout());
  auto registered = dispatcherClient->Register(root.get_token(), dispatcher::RegisterReq{
                                                                     .ProviderID = cfg.ProviderID,
                                                                     .GPUs = gpus,
                                                                     .DaemonVersion = Version,
                                                                     .OS = std::string(platform::osName()),
                                                                     .Arch = std::string(platform::archName()),
                                                                 });
  if (!registered) base::fatal("register", registered.error().message);
  figures.registered.set(1);
  // The worker token lives only here and in the copies handed to its users;
  // it is never logged or written anywhere.
  const std::string workerToken = std::move(registered->WorkerToken);
  const std::int64_t heartbeatSec = registered->HeartbeatSec;
  const std::vector<std::string> assignedModels = std::move(registered->AssignedModels);
  base::logf("registered with pool; assigned models: {}", base::listForm(assignedModels));
  // The registry and the results queue exist from here, before any work
  // does, so that a restart can wait for the work whenever it comes.
  const std::shared_ptr<workload::Registry> registry = workload::Registry::NewRegistry(caps);
  // The queue is shared by the scheduler and the result log, which are
  // never joined.
  const auto results = std::make_shared<workload::ResultQueue>(16);
  // Stage 6: self-updater task.
  {
    // Never joined: the task ends the process itself after an update, and
    // otherwise the process ends without waiting for it.
    // With no release key built in, releases install unsigned, as they
    // always have. The restart waits for the job in progress, at most as
    // long as a generation and its report may take.
    updater::Seams seams = updaterSeams();
    seams.holdRestart = [registry, results, limit = ollamaTimeout() + exchangeTimeout()] {
      holdForRestart(*registry, *results, limit);
    };
    auto selfUpdater = updater::Updater::New(cfg.DispatcherURL, Version, "devudize", std::chrono::hours(1),
                                             std::move(seams), build::kReleasePublicKey);
    std::thread([selfUpdater, token = root.get_token()] { selfUpdater->Run(token); }).detach();
  }
  // Stage 7: workload registry (created above).
  // Stage 8: Ollama client, model pulls, AI inference workload.
  // Who unloads the models when the GPU is yielded (AI tier only).
  std::shared_ptr<ollama::Client> unloader;
  if (caps.Has(gpu::CapInference) && !mock) {
    unloader = ollama::Client::New(cfg.OllamaURL, kUnloadLimit);
    const std::shared_ptr<ollama::Client> ollamaClient = ollama::Client::New(cfg.OllamaURL, ollamaTimeout());
    if (auto healthy = ollamaClient->Health(root.get_token()); !healthy) {
      // The hint goes on a line of its own, without the log prefix.
      base::fatal("ollama", healthy.error().message + "\nInstall: " + build::kOllamaDownloadURL);
    }
    // One after another on the main task: nothing later starts before the
    // last pull has ended. The client logs each pull's progress and its
    // success; a pull Ollama refused or never answered is worth a warning,
    // but no pull failure stops the daemon.
    figures.stage.store(base::metrics::Stage::pulling);
    for (const std::string& model : assignedModels) {
      base::logf("pulling model {} …", model);
      figures.pullModel.store(std::make_shared<const std::string>(model));
      figures.pullCompletedBytes.store(0);
      figures.pullTotalBytes.store(0);
      auto pulled = ollamaClient->PullModel(root.get_token(), model);
      figures.modelPulls.count(pulled.has_value());
      if (!pulled) figures.ollamaError.log(fmt::format("warn: pull {}: {}", model, pulled.error().message));
    }
    figures.stage.store(base::metrics::Stage::starting);
    workload::AIInference::Hooks hooks{.jobs = registry};
    if (thermal) hooks.takeNoJobs = [thermal] { return thermal->paused(); };
    if (drain) hooks.stopReports = dispatcher::Client::New(cfg.DispatcherURL, cfg.ProviderID, kStopReportLimit);
    registry->Register(std::make_shared<workload::AIInference>(workerToken, dispatcherClient, ollamaClient,
                                                               base::Clock::now, std::move(hooks)));
  }
  // Stage 9: proof-of-work workload.
  registry->Register(std::make_shared<workload::TrellPoW>(cfg.ProviderID, workerToken, gpus, cfg.DispatcherURL));
  // Stage 10: network configuration poller task.
  {
    auto poller = workload::ConfigPoller::NewConfigPoller(cfg.DispatcherURL, workerToken, registry, configPollInterval(),
                                                          exchangeTimeout());
    std::thread([poller, token = root.get_token()] { poller->Run(token); }).detach();
  }
  // Stage 11: eligible workloads line.
  base::logf("eligible workloads: {}", base::listForm(registry->EligibleNames()));
  // Stage 12: heartbeat task.
  {
    const auto beat = std::make_shared<heartbeat::Beat>();
    beat->ProviderID = cfg.ProviderID;
    beat->Token = workerToken;
    beat->Interval = heartbeat::periodFor(heartbeatSec);
    beat->Client = dispatcherClient;
    if (gpuWatch) beat->GPUs = gpuWatch->loader();
    beat->Jobs = [registry]() -> std::int64_t { return registry->ActiveJob() ? 1 : 0; };
    // Detached: the process ends without waiting for the task.
    std::jthread([beat, token = root.get_token()] { beat->Run(token); }).detach();
  }
  // Stage 13: scheduler and result log tasks (the queue is above). The
  // result log has a stop of its own, given last, so that a draining stop
  // still logs the outcome of the job it waited for.
  std::stop_source resultLogStop;
  StopOnReturn stopResultLog{resultLogStop};
  // The scheduler's context is the root's, save that a draining stop can
  // cancel the work alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source work;
#pragma GCC diagnostic pop
  StopOnReturn cancelWorkOnReturn{work};
  yieldWork->attach(registry, unloader, assignedModels);
  std::thread([registry, results, token = work.get_token()] {
    registry->Run(token, *results, std::chrono::seconds(2));
  }).detach();
  std::thread([results, token = resultLogStop.get_token()] { drainResults(token, *results); }).detach();

  // Stage 14: running until interrupt or terminate.
  base::logf("devudize v{} running — provider={}", Version, cfg.ProviderID);
  figures.stage.store(base::metrics::Stage::running);
  // Without its queue the daemon could never be stopped cleanly: a start-up
  // failure like any other, not a stop.
  if (auto installed = platform::installStopSignals(); !installed) base::fatal("signals", installed.error());
  platform::waitStopSignal();
  if (drain) drainWork(*registry, *results, *drain, work);
  base::logFinal("shutdown");
  root.request_stop();
  work.request_stop();
  return 0;
}

}  // namespace
}  // namespace devudize

int main(int argc, char** argv) {
  devudize::platform::setArgs(argc, argv);
  // Started by the Windows service control manager: stop controls become
  // terminate. From a console, and on other systems, nothing changes.
  devudize::platform::startServiceMode();
  // Tasks may still be running: end without static destructors.
  devudize::platform::exitNow(devudize::run());
}
