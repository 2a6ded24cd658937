// devudize: the provider daemon of the compute pool.
//
// Start-up runs on the main task in a fixed order that the rest of the
// daemon relies on; each stage is marked below. A fatal stage writes one log
// line and ends the process with status 1 without cleaning anything up. After
// the banner the main task only waits for interrupt or terminate; it never
// waits for the other tasks, and the process ends as soon as it returns.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/devudize/control.h"
#include "cmd/devudize/daemon.h"
#include "cmd/devudize/results.h"
#include "cmd/devudize/tier.h"
#include "internal/base/build_config.h"
#include "internal/base/log.h"
#include "internal/base/metrics.h"
#include "internal/base/quote.h"
#include "internal/base/round.h"
#include "internal/config/config.h"
#include "internal/dispatcher/client.h"
#include "internal/base/json.h"
#include "internal/gpu/detect.h"
#include "internal/gpu/readable.h"
#include "internal/gpu/telemetry.h"
#include "internal/gpu/thermal.h"
#include "internal/gpu/watch.h"
#include "internal/gpu/yield.h"
#include "internal/heartbeat/heartbeat.h"
#include "internal/ollama/client.h"
#include "internal/ollama/pulls.h"
#include "internal/platform/platform.h"
#include "internal/platform/threads.h"
#include "internal/status/status.h"
#include "internal/store/history.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"
#include "internal/workload/ai_inference.h"
#include "internal/workload/ollama_watch.h"
#include "internal/workload/outbox.h"
#include "internal/workload/registry.h"
#include "internal/workload/remote_config.h"
#include "internal/workload/schedule.h"
#include "internal/workload/pow_kernel.h"
#include "internal/workload/slots.h"
#include "internal/workload/trell_pow.h"
#include "internal/updater/trial.h"
#include "internal/workload/work_gate.h"
#include "internal/workload/yield_work.h"

namespace devudize {
namespace {

// What this executable calls itself and the key its releases are signed
// with, as its main() hands them over (cmd/devudize/main.cpp).
const char* Version = "";
const char* ReleaseKey = "";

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

// The ten seconds of one proof-of-work search. DEVUDIZE_POW_SEARCH_MS (whole
// milliseconds) shortens it for end-to-end runs that need a submission, not
// a full search; anything but a positive number within the default keeps
// it.
base::Clock::duration powSearchBudget() {
  if (auto ms = envInt("DEVUDIZE_POW_SEARCH_MS", 1, std::chrono::milliseconds(workload::kSearchBudget).count())) {
    return std::chrono::milliseconds(*ms);
  }
  return workload::kSearchBudget;
}

// DEVUDIZE_UPDATE_CHECKS: "1" turns the release checks on, "0" or unset
// leaves them off; anything else ends the start-up.
bool updateChecksSetting() {
  const std::string v = platform::lookupEnv("DEVUDIZE_UPDATE_CHECKS").value_or("");
  if (v.empty() || v == "0") return false;
  if (v == "1") return true;
  base::fatal("updater", fmt::format("DEVUDIZE_UPDATE_CHECKS {}: want 1 (on) or 0 (off)", base::quote(v)));
}

// Crash tests of the self-update stop the daemon at one step of a download
// and kill it there. DEVUDIZE_UPDATE_PAUSE_AT names the step ("downloading",
// "verified" or "renamed"); the updater logs that it got there and waits
// for ever. Unset, the updater never pauses.
//
// The release checks (a self-check before the switch, a trial after it) run
// only with DEVUDIZE_UPDATE_CHECKS=1, which the packages set: without it the
// updater installs every verified release as it always has.
updater::Seams updaterSeams(const std::string& stateDir, bool checks) {
  updater::Seams seams;
  if (checks) {
    seams.stateDir = stateDir;
  } else {
    seams.selfCheck = [](const std::string&, const std::string&, std::chrono::milliseconds) -> base::Status {
      return {};
    };
  }
  // DEVUDIZE_SELF_CHECK_TIMEOUT (whole seconds) shortens the 10 seconds a
  // downloaded release's self-check may take, for end-to-end runs of one
  // that hangs; anything but a number from 1 to 10 keeps the default.
  if (auto secs = envSeconds("DEVUDIZE_SELF_CHECK_TIMEOUT", 10)) seams.selfCheckLimit = *secs;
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

// DEVUDIZE_GPU_STALE_SEC, when set and not empty: how old the last
// successful GPU sample may grow before the GPUs count as unreadable and
// inference jobs wait. A value that is no whole number of seconds from 3
// to 3600 ends the start-up.
std::optional<std::chrono::seconds> staleSetting() {
  if (auto secs = optInSetting("DEVUDIZE_GPU_STALE_SEC", 3, 3600, "gpu", "whole seconds")) {
    return std::chrono::seconds(*secs);
  }
  return std::nullopt;
}

// DEVUDIZE_UNIFIED_RESERVE_MIB: the MiB of system memory left to the owner
// when a GPU's memory is the system's, 16384 when unset or empty; a value
// that is no whole number of MiB from 0 to 2^30 ends the start-up.
std::int64_t unifiedReserveSetting() {
  return optInSetting("DEVUDIZE_UNIFIED_RESERVE_MIB", 0, std::int64_t{1} << 30, "gpu", "whole MiB")
      .value_or(gpu::kUnifiedReserveMiB);
}

// How detection counts a GPU that uses the system's memory: NVML (opened for
// the question only, and only when nvidia-smi gave some GPU's memory as no
// number) says which GPUs address system memory, and the system says how
// much there is. DEVUDIZE_TEST_PHYSICAL_MEMORY_MIB is for tests and demos
// only: it stands in for the machine's physical memory (whole MiB, at least
// 1; anything else is ignored) so that a run does not depend on the RAM of
// the machine it runs on.
gpu::UnifiedMemory unifiedMemory(std::int64_t reserveMiB) {
  return gpu::UnifiedMemory{
      .systemMemoryGPUs =
          [] {
            auto nvml = gpu::NvmlSource::OpenWithin(gpu::kNvmlOpenBound);
            return nvml ? (*nvml)->SystemMemoryGPUs() : std::vector<std::string>{};
          },
      .physicalMemoryBytes = []() -> base::Result<std::uint64_t> {
        if (auto mib = envInt("DEVUDIZE_TEST_PHYSICAL_MEMORY_MIB", 1, std::int64_t{1} << 40)) {
          return static_cast<std::uint64_t>(*mib) << 20;
        }
        auto bytes = platform::physicalMemoryBytes();
        if (!bytes) return base::fail(bytes.error());
        return *bytes;
      },
      .reserveMiB = reserveMiB};
}

// The last report of a job that a draining stop cut short, as a failure,
// takes at most this long.
constexpr std::chrono::seconds kStopReportLimit{5};

// How long a report the pool could not take is tried again:
// DEVUDIZE_REPORT_HORIZON whole hours from 1 to 720, 24 when unset or
// empty; any other value ends the start-up. End-to-end runs shorten the
// first wait between attempts (5 s, doubling) with
// DEVUDIZE_REPORT_BACKOFF_MS, whole milliseconds up to 5000; anything else
// keeps it.
workload::Outbox::Settings outboxSettings() {
  workload::Outbox::Settings settings;
  if (auto hours = optInSetting("DEVUDIZE_REPORT_HORIZON", 1, 720, "report", "whole hours")) {
    settings.horizon = std::chrono::hours(*hours);
  }
  if (auto ms = envInt("DEVUDIZE_REPORT_BACKOFF_MS", 1, 5000)) settings.backoffBase = std::chrono::milliseconds(*ms);
  return settings;
}

// The store in the state directory, or null when it cannot be opened: one
// line says so, ending with `without` (what the daemon goes without).
std::shared_ptr<store::Store> openStore(const config::Config& cfg, std::string_view without, bool publish) {
  auto opened = store::Store::Open(cfg.StateDir, [](const std::string& line) { base::logLine(line); });
  if (opened) return std::move(*opened);
  const std::string why = opened.error().message + std::string(without);
  if (publish) base::metrics::daemon().storeProblem.store(std::make_shared<const std::string>(why));
  base::logLine(why);
  return nullptr;
}

// The dashboard's history is written every 5 s. DEVUDIZE_HISTORY_FLUSH_MS
// (whole milliseconds, at most 60000) changes it for end-to-end runs;
// anything else keeps the default.
store::History::Settings historySettings() {
  store::History::Settings settings;
  if (auto ms = envInt("DEVUDIZE_HISTORY_FLUSH_MS", 1, 60000)) settings.flushEvery = std::chrono::milliseconds(*ms);
  return settings;
}

// Waits, for a restart, until the scheduler holds no work: a search in
// progress ends at once, a job runs to its end and its report is sent and
// logged. Bounded by `limit`, past which the restart goes ahead anyway.
// Reports still waiting for the pool are tried once more, within one
// exchange's limit; what is left goes out after the restart.
void holdForRestart(workload::Registry& registry, workload::ResultQueue& results, std::chrono::milliseconds limit,
                    workload::Outbox* outbox, std::chrono::milliseconds flushLimit) {
  const auto deadline = base::Clock::now() + limit;
  registry.Hold();
  registry.WaitIdle(deadline, {}, [](const std::string& id) {
    base::logf("[updater] restart waits for job {}", base::untrusted(id));
  });
  if (outbox) outbox->Flush(std::min(deadline, base::Clock::now() + flushLimit));
  results.WaitHandled(deadline);
}

// A stop that drains: no new work, a search ends at once, and a job in
// progress may finish and be reported within `drain`. Past it, or on a
// second stop signal, the scheduler's context `work` is cancelled, which
// ends the generation (and nothing else: heartbeats go on until the end);
// the job is then reported failed ("provider stopping") within
// kStopReportLimit. Returns once the outcome is logged or those limits
// have passed. Reports still waiting for the pool are tried once more
// within what is left of `drain`.
void drainWork(workload::Registry& registry, workload::ResultQueue& results, std::chrono::seconds drain,
               std::stop_source& work, workload::Outbox* outbox) {
  const auto deadline = base::Clock::now() + drain;
  platform::reportStopping(drain + kStopReportLimit);
  registry.Hold();
  // g++ 12 flags the constructor, which hands *this to its own state, as a
  // read of an uninitialised object; it is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source again;
#pragma GCC diagnostic pop
  // Never joined: it waits for a signal that may never come.
  platform::startDetached([again]() mutable {
    platform::waitSecondStopSignal();
    again.request_stop();
  });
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
  if (outbox && base::Clock::now() < deadline) outbox->Flush(deadline);
  if (idle) results.WaitHandled(std::max(until, base::Clock::now() + std::chrono::seconds(1)));
}

// Five seconds between GPU telemetry samples. DEVUDIZE_TELEMETRY_INTERVAL
// (whole seconds) changes it for demos and end-to-end runs; anything but a
// positive number keeps the default.
base::Clock::duration telemetryInterval() {
  if (auto secs = envSeconds("DEVUDIZE_TELEMETRY_INTERVAL", 3600)) return *secs;
  return gpu::kTelemetryInterval;
}

// How old a GPU sample may be and still count: `stale` when set, else 30
// s; never under three sampling intervals, so that a long interval does
// not leave every sample stale before the next.
base::Clock::duration telemetryMaxAge(std::optional<std::chrono::seconds> stale) {
  const base::Clock::duration age = stale ? base::Clock::duration(*stale) : gpu::kTelemetryMaxAge;
  return std::max(age, 3 * telemetryInterval());
}

// How long one request to unload a model may take.
constexpr std::chrono::seconds kUnloadLimit{10};

// A failed pull is tried again after a minute, then after twice as long
// each time up to an hour. DEVUDIZE_PULL_RETRY_MS (whole milliseconds, at
// most 60000) shortens the first wait for end-to-end runs, the longest
// then sixty times it; anything else keeps the defaults.
ollama::PullRetry pullRetry() {
  ollama::PullRetry retry;
  if (auto ms = envInt("DEVUDIZE_PULL_RETRY_MS", 1, 60000)) {
    retry.first = std::chrono::milliseconds(*ms);
    retry.longest = 60 * retry.first;
  }
  return retry;
}

// How long the watch's question whether Ollama answers may take.
constexpr std::chrono::seconds kProbeLimit{10};

// The watch on Ollama asks 10 s after an outage began, then ever later up
// to once a minute. DEVUDIZE_OLLAMA_PROBE_MS (whole milliseconds, at most
// 10000) shortens the first wait for end-to-end runs, the longest then six
// times it; anything else keeps the defaults.
workload::OllamaWatch::Settings ollamaWatchSettings() {
  workload::OllamaWatch::Settings settings;
  if (auto ms = envInt("DEVUDIZE_OLLAMA_PROBE_MS", 1, 10000)) {
    settings.first = std::chrono::milliseconds(*ms);
    settings.longest = 6 * settings.first;
  }
  return settings;
}

// DEVUDIZE_STATUS_ADDR, when set and not empty: where the status endpoint
// listens. A value that is no address ends the start-up.
std::optional<status::Address> statusAddress() {
  const std::string v = platform::lookupEnv("DEVUDIZE_STATUS_ADDR").value_or("");
  if (v.empty()) return std::nullopt;
  auto addr = status::parseAddress(v);
  if (!addr) base::fatal("status", addr.error().message);
  return *addr;
}

// DEVUDIZE_SCHEDULE, when set and not empty: the weekly windows in which
// the daemon may work. A value that does not parse ends the start-up,
// naming the part at fault.
std::optional<workload::Schedule> scheduleSetting() {
  const std::string v = platform::lookupEnv("DEVUDIZE_SCHEDULE").value_or("");
  if (v.empty()) return std::nullopt;
  auto parsed = workload::Schedule::Parse(v);
  if (!parsed) base::fatal("schedule", fmt::format("DEVUDIZE_SCHEDULE {}: {}", base::quote(v), parsed.error().message));
  return std::move(*parsed);
}

// An idle job slot asks for a job every 10 s, as an idle provider does.
// DEVUDIZE_SLOT_POLL_MS (whole milliseconds, at most 10000) shortens it for
// end-to-end runs; anything else keeps the default.
std::chrono::milliseconds slotPoll() {
  return std::chrono::milliseconds(envInt("DEVUDIZE_SLOT_POLL_MS", 1, 10000).value_or(10000));
}

// The gate that yields GPUs to their owner: every GPU's at once, or with
// `onlyGPU` that GPU's alone, pausing the work that `work` stands for.
std::shared_ptr<gpu::YieldGate> makeYieldGate(std::chrono::seconds quiet, std::shared_ptr<workload::YieldWork> work,
                                              std::optional<std::int64_t> onlyGPU) {
  return std::make_shared<gpu::YieldGate>(
      quiet, platform::processID(), base::splitList(platform::lookupEnv("DEVUDIZE_YIELD_IGNORE").value_or("")),
      [](std::uint32_t pid) -> std::optional<std::string> {
        auto name = platform::processName(pid);
        return name ? std::optional<std::string>(std::move(*name)) : std::nullopt;
      },
      gpu::YieldGate::Hooks{.yield = [work] { work->yield(); }, .resume = [work] { work->resume(); }}, onlyGPU);
}

// The self-check an updater runs on a downloaded release: the program
// loads, runs the proof-of-work kernel the search would pick on one group of
// candidates, prints its version alone on standard output and exits 0.
[[noreturn]] void selfCheck() {
  const workload::pow::Kernel& kernel = workload::pow::chosenKernel();
  workload::pow::Best best;
  kernel.run(workload::pow::makePlan("self-check"), 0, best, nullptr);
  std::fputs(Version, stdout);
  std::fputs("\n", stdout);
  platform::exitNow(best.have ? 0 : 1);
}

int run() {
  auto& figures = base::metrics::daemon();
  figures.startedSteadyNs.store(base::metrics::steadyNowNs());
  // Stage 1: configuration.
  auto loaded = config::Load(Version);
  if (!loaded) base::fatal("config", loaded.error().message);
  const config::Config cfg = std::move(*loaded);
  // A release on trial counts this start before anything else can fail,
  // and one that never came up is taken out here.
  const bool updateChecks = updateChecksSetting();
  updater::startTrial(Version, updaterSeams(cfg.StateDir, updateChecks));
  // Stops drain only when asked to; a service manager must then allow the
  // time.
  const std::optional<std::chrono::seconds> drain = drainSetting();
  if (drain) platform::allowStopTime(*drain);
  const std::optional<int> tempLimit = tempLimitSetting();
  const std::optional<std::chrono::seconds> stale = staleSetting();
  const std::int64_t unifiedReserve = unifiedReserveSetting();
  const std::optional<std::int64_t> yieldQuiet =
      optInSetting("DEVUDIZE_YIELD_GPU", 10, 86400, "gpu", "whole seconds");
  const workload::Outbox::Settings reportSettings = outboxSettings();
  const std::optional<workload::Schedule> schedule = scheduleSetting();
  // Every reason to take no new job goes through the one gate.
  const auto gate = std::make_shared<workload::WorkGate>();
  const auto jobSlots = workload::parseJobSlots(platform::lookupEnv("DEVUDIZE_JOB_SLOTS").value_or(""));
  if (!jobSlots) base::fatal("slots", jobSlots.error().message);
  // Detection is next: the endpoint below says so from its first answer on.
  figures.stage.store(base::metrics::Stage::detecting);
  // The status endpoint, when asked for, serves from here on, so that a
  // supervisor can tell a long detection or model pull from a hang, and a
  // port that cannot be bound ends the start before anything is registered.
  std::shared_ptr<status::Server> statusServer;
  // The owner's control comes with the endpoint.
  Control control;
  if (const std::optional<status::Address> statusAddr = statusAddress()) {
    control = startControl(cfg.StateDir, gate);
    // DEVUDIZE_STATUS_HOSTS: the names, besides IP literals and localhost,
    // that the endpoint is reached by (a Prometheus that scrapes
    // rig-01.lan:9464).
    auto server = status::Server::Start(
        *statusAddr,
        status::Identity{.version = Version, .os = std::string(platform::osName()),
                         .arch = std::string(platform::archName())},
        {}, status::Access{.hostNames = base::splitList(platform::lookupEnv("DEVUDIZE_STATUS_HOSTS").value_or(""))},
        control.requests);
    if (!server) base::fatal("status", server.error().message);
    base::logf("status endpoint: http://{}/metrics, /status, /healthz", (*server)->address());
    statusServer = *server;
    publishControl(cfg.StateDir, **server, control);
  }
  // Outside the schedule's windows no work starts from the first on.
  if (schedule) {
    const auto watch = std::make_shared<workload::ScheduleWatch>(*schedule, gate);
    watch->Evaluate();
    // Never joined: it waits for the next edge until the process ends.
    platform::startDetached([watch] { watch->Run({}); });
  }

  // Stage 2: GPU list.
  const bool mock = mockFlag();
  std::vector<gpu::GPU> gpus;
  if (mock) {
    base::logLine("⚠ MOCK GPU MODE — for testing only, no real mining");
    gpus = gpu::MockGPU();
  } else {
    const gpu::UnifiedMemory unified = unifiedMemory(unifiedReserve);
    auto detected = gpu::Detect(detectTimeout(), &unified);
    if (!detected) base::fatal("gpu", detected.error().message);
    gpus = std::move(*detected);
  }

  // Stage 3: capabilities and tier.
  const gpu::Capability caps = gpu::Capabilities(gpus);
  base::logf("detected {} GPU(s); primary: {} ({} MiB)", gpus.size(), gpus.front().Name, gpus.front().VRAMMiB);
  logCapabilityTier(caps, gpus.front());
  // Job slots, when asked for: the GPUs they name must be detected ones.
  std::vector<workload::SlotPlan> slotPlan;
  {
    std::vector<std::int64_t> indexes;
    for (const gpu::GPU& g : gpus) indexes.push_back(g.Index);
    auto gpuOllama = workload::parseGPUOllama(platform::lookupEnv("DEVUDIZE_GPU_OLLAMA").value_or(""), indexes);
    if (!gpuOllama) base::fatal("slots", gpuOllama.error().message);
    slotPlan = workload::planSlots(*jobSlots, *gpuOllama, cfg.OllamaURL);
    // Slots hold inference jobs: without the AI workload there are none,
    // and the daemon runs as it always has.
    if (!caps.Has(gpu::CapInference) || mock) slotPlan.clear();
  }
  // With slots pinned to GPUs, reasons of one GPU or one Ollama go through
  // their own gates besides the daemon's.
  const auto slotGates = std::make_shared<workload::SlotGates>(gate, slotPlan);
  // Each GPU's own yield, with slots pinned to GPUs.
  std::map<std::int64_t, std::shared_ptr<workload::YieldWork>> gpuYieldWork;
  for (const std::int64_t i : slotGates->gpuIndexes()) {
    gpuYieldWork[i] = std::make_shared<workload::YieldWork>(slotGates->gpu(i), [slotPlan, i](int slot) {
      return slot >= 0 && static_cast<std::size_t>(slot) < slotPlan.size() && slotPlan[slot].gpu == i;
    });
  }
  // The GPUs are watched while they are rented out; mock mode has none.
  std::optional<gpu::GPUWatch> gpuWatch;
  // Yielding to the owner needs NVML's process lists, which the watch opens.
  const auto yieldWork = std::make_shared<workload::YieldWork>(gate);
  std::function<std::shared_ptr<gpu::YieldGate>()> makeYield;
  if (yieldQuiet) {
    makeYield = [&] {
      figures.gpuYielded.store(0);
      gate->Watch(workload::PauseReason::ownerProgram);
      return makeYieldGate(std::chrono::seconds(*yieldQuiet), yieldWork, std::nullopt);
    };
  }
  if (!mock) {
    gpu::GPUWatch::Settings watch{.makeYield = makeYield,
                                  .interval = telemetryInterval(),
                                  .maxAge = telemetryMaxAge(stale),
                                  // Only inference jobs wait for unreadable
                                  // GPUs: without them the gate has nothing
                                  // to hold.
                                  .gateUnreadable = stale && caps.Has(gpu::CapInference)};
    // The thermal limit needs figures: without telemetry (mock mode) it has
    // nothing to act on.
    if (tempLimit) {
      watch.thermal = std::make_shared<gpu::ThermalGate>(*tempLimit);
      figures.gpuThermalPaused.store(0);
      gate->Watch(workload::PauseReason::thermal);
      watch.thermalChanged = [gate](bool hot) { gate->Put(workload::PauseReason::thermal, hot); };
    }
    if (watch.gateUnreadable) {
      gate->Watch(workload::PauseReason::gpuUnreadable);
      watch.unreadableChanged = [gate](bool unreadable) {
        gate->Put(workload::PauseReason::gpuUnreadable, unreadable);
      };
    }
    if (slotGates->perGPU()) {
      watch.ownGPUs = slotGates->gpuIndexes();
      watch.gpuThermalChanged = [slotGates](std::int64_t i, bool hot) {
        slotGates->gpu(i)->Put(workload::PauseReason::thermal, hot);
      };
      watch.gpuUnreadableChanged = [slotGates](std::int64_t i, bool unreadable) {
        slotGates->gpu(i)->Put(workload::PauseReason::gpuUnreadable, unreadable);
      };
      if (yieldQuiet) {
        watch.makeGPUYield = [&](std::int64_t i) {
          gate->Watch(workload::PauseReason::ownerProgram);
          return makeYieldGate(std::chrono::seconds(*yieldQuiet), gpuYieldWork.at(i), i);
        };
      }
    }
    gpuWatch.emplace(gpus, std::move(watch));
  } else if (yieldQuiet) {
    base::logLine(gpu::GPUWatch::kYieldNeedsNVML);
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
  // The reasons that hold all work pause the scheduler, every one through
  // the gate; one that came earlier (a kept pause) takes effect here.
  gate->OnWork([registry](bool hold) { hold ? registry->Pause() : registry->Resume(); });
  // The queue is shared by the scheduler and the result log, which are
  // never joined.
  const auto results = std::make_shared<workload::ResultQueue>(16);
  // The AI inference workload's reports, from stage 8 on; null without it.
  // The restart's wait may look from the updater's task at any time.
  std::shared_ptr<workload::Outbox> outbox;
  const auto outboxSlot = std::make_shared<std::atomic<std::shared_ptr<workload::Outbox>>>();
  // Stage 6: self-updater task.
  {
    // Never joined: the task ends the process itself after an update, and
    // otherwise the process ends without waiting for it.
    // With no release key built in, releases install unsigned, as they
    // always have. The restart waits for the job in progress, at most as
    // long as a poll in flight, a generation and its report may take.
    updater::Seams seams = updaterSeams(cfg.StateDir, updateChecks);
    seams.holdRestart = [registry, results, limit = exchangeTimeout() + ollamaTimeout() + exchangeTimeout(),
                         outboxSlot, flushLimit = exchangeTimeout()] {
      holdForRestart(*registry, *results, limit, outboxSlot->load().get(), flushLimit);
    };
    auto selfUpdater = updater::Updater::New(cfg.DispatcherURL, Version, "devudize", std::chrono::hours(1),
                                             std::move(seams), ReleaseKey);
    platform::startDetached([selfUpdater, token = root.get_token()] { selfUpdater->Run(token); });
  }
  // Stage 7: workload registry (created above).
  // Stage 8: Ollama client, model pulls, AI inference workload.
  // Who unloads the models when the GPU is yielded (AI tier only).
  std::shared_ptr<ollama::Client> unloader;
  // The store: the outbox's, and the dashboard's history.
  std::shared_ptr<store::Store> db;
  // The outbox of the AI inference workload, over the store. A store that
  // could not be opened (null) costs the retries, never the daemon: each
  // report then goes out once, as it always did.
  auto startOutbox = [&] {
    db = control.store ? control.store : openStore(cfg, "; reports are sent once, without a retry", true);
    outbox = std::make_shared<workload::Outbox>(db, dispatcherClient, workerToken, results, reportSettings);
    outboxSlot->store(outbox);
    // Never joined: it waits for reports to fall due until the process ends.
    platform::startDetached([box = outbox, token = root.get_token()] { box->Run(token); });
  };
  // The job slots' workloads; empty without them.
  std::vector<workload::Registry::Slot> slots;
  if (!slotPlan.empty()) {
    unloader = ollama::Client::New(cfg.OllamaURL, kUnloadLimit);
    startOutbox();
    auto started = workload::startSlots(
        root.get_token(),
        workload::SlotStart{
            .plan = slotPlan, .gates = slotGates, .registry = registry, .workerToken = workerToken,
            .disp = dispatcherClient,
            .stopReports = drain ? dispatcher::Client::New(cfg.DispatcherURL, cfg.ProviderID, kStopReportLimit)
                                 : nullptr,
            .outbox = outbox, .models = assignedModels, .ollamaTimeout = ollamaTimeout(), .probeLimit = kProbeLimit,
            .pullRetry = pullRetry(), .watch = ollamaWatchSettings(),
            .pulling = [&figures] { figures.stage.store(base::metrics::Stage::pulling); }});
    if (!started) base::fatal("ollama", started.error().message + "\nInstall: " + build::kOllamaDownloadURL);
    slots = std::move(*started);
    figures.stage.store(base::metrics::Stage::starting);
  } else if (caps.Has(gpu::CapInference) && !mock) {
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
    const auto pulls = std::make_shared<ollama::ModelPulls>(ollamaClient, assignedModels, pullRetry());
    pulls->PullAll(root.get_token());
    figures.stage.store(base::metrics::Stage::starting);
    // A pull that failed is tried again in the background, and so is a
    // model Ollama says it does not have; jobs are taken meanwhile.
    // Never joined: it waits for failures until the process ends.
    platform::startDetached([pulls, token = root.get_token()] { pulls->Run(token); });
    workload::AIInference::Hooks hooks{.jobs = registry};
    hooks.takeNoJobs = [gate] { return gate->HoldsJobs(); };
    // Ollama that stops answering after start-up: no job is taken until it
    // answers again.
    const auto ollamaWatch =
        std::make_shared<workload::OllamaWatch>(ollama::Client::New(cfg.OllamaURL, kProbeLimit), gate,
                                                ollamaWatchSettings());
    hooks.ollamaUnreachable = [ollamaWatch](const std::string& why) { ollamaWatch->Down(why); };
    hooks.modelMissing = [pulls](const std::string& model) { pulls->Missing(model); };
    // Never joined: it waits for an outage until the process ends.
    platform::startDetached([ollamaWatch, token = root.get_token()] { ollamaWatch->Run(token); });
    if (drain) hooks.stopReports = dispatcher::Client::New(cfg.DispatcherURL, cfg.ProviderID, kStopReportLimit);
    startOutbox();
    hooks.outbox = outbox;
    registry->Register(std::make_shared<workload::AIInference>(workerToken, dispatcherClient, ollamaClient,
                                                               base::Clock::now, std::move(hooks)));
  }
  // The dashboard's history goes to the store whenever there is one; a
  // daemon without the outbox opens it only for the dashboard. Only with
  // the dashboard on does a store that cannot be written say so in the log.
  if (!db) db = control.store;
  if (!db && statusServer) db = openStore(cfg, "; no history is kept", false);
  std::shared_ptr<store::History> history;
  if (db) {
    history = std::make_shared<store::History>(
        db, historySettings(), nullptr,
        statusServer ? store::History::ProblemFn([](const std::string& line) { base::logLine(line); }) : nullptr);
    // Never joined: it writes history until the process ends.
    platform::startDetached([history, token = root.get_token()] { history->Run(token); });
    if (statusServer) {
      statusServer->attachHistory(
          std::make_shared<const status::HistorySource>(status::HistorySource{.history = history, .tempLimitCelsius = tempLimit}));
    }
  }
  // Stage 9: proof-of-work workload.
  registry->Register(
      std::make_shared<workload::TrellPoW>(cfg.ProviderID, workerToken, gpus, cfg.DispatcherURL, powSearchBudget()));
  // Stage 10: network configuration poller task.
  {
    auto poller = workload::ConfigPoller::NewConfigPoller(cfg.DispatcherURL, workerToken, registry, configPollInterval(),
                                                          exchangeTimeout());
    platform::startDetached([poller, token = root.get_token()] { poller->Run(token); });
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
    if (gpuWatch) {
      beat->GPUs = [figures = gpuWatch->figures()] {
        const gpu::HeartbeatFigures f = figures();
        return heartbeat::GPULoad{.util = f.GPUUtil, .vramUsedMiB = f.VRAMUsedMiB};
      };
    }
    beat->Jobs = [registry]() -> std::int64_t { return registry->ActiveJobs(); };
    // The first accepted report proves a freshly installed release.
    beat->Succeeded = [confirmed = std::make_shared<std::once_flag>(),
                       stateDir = updateChecks ? cfg.StateDir : std::string()] {
      std::call_once(*confirmed, [&] {
        updater::Seams seams;
        seams.stateDir = stateDir;
        updater::confirmTrial(Version, seams);
      });
    };
    // Detached: the process ends without waiting for the task.
    platform::startDetached([beat, token = root.get_token()] { beat->Run(token); });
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
  for (const auto& [i, gpuWork] : gpuYieldWork) {
    const auto at = std::find_if(slotPlan.begin(), slotPlan.end(), [i](const auto& p) { return p.gpu == i; });
    gpuWork->attach(registry, ollama::Client::New(at->ollama, kUnloadLimit), assignedModels);
  }
  // The result log first: reports that a previous run left open go out
  // before the first job is asked for, and their lines come as they are
  // delivered.
  platform::startDetached([results, history, token = resultLogStop.get_token()] {
    drainResults(token, *results, [&history](const workload::Result& r) {
      if (!history || r.WorkloadName != "trell_pow") return;
      const auto score = workload::scoreOfNote(r.Note);
      history->Pow(history->wallNow(), r.OK && score, score.value_or(0));
    });
  });
  platform::startDetached([registry, results, outbox, slots, token = work.get_token()] {
    if (outbox) outbox->Replay(token);
    if (slots.empty()) {
      registry->Run(token, *results, std::chrono::seconds(2));
    } else {
      registry->RunSlots(token, *results, slots, slotPoll(), std::chrono::seconds(2));
    }
  });

  // Stage 14: running until interrupt or terminate.
  base::logf("devudize v{} running — provider={}", Version, cfg.ProviderID);
  figures.stage.store(base::metrics::Stage::running);
  // Without its queue the daemon could never be stopped cleanly: a start-up
  // failure like any other, not a stop.
  if (auto installed = platform::installStopSignals(); !installed) base::fatal("signals", installed.error());
  platform::waitStopSignal();
  if (drain) drainWork(*registry, *results, *drain, work, outbox.get());
  base::logFinal("shutdown");
  root.request_stop();
  work.request_stop();
  return 0;
}

}  // namespace

void daemonMain(int argc, char** argv, const char* version, const char* releaseKey) {
  Version = version;
  ReleaseKey = releaseKey;
  devudize::platform::setArgs(argc, argv);
  // Asked by an updater whether this release starts here, before anything
  // else: no service, no configuration, no files, no network.
  if (devudize::platform::lookupEnv("DEVUDIZE_SELF_CHECK").value_or("") == "1") devudize::selfCheck();
  // Started by the Windows service control manager: stop controls become
  // terminate. From a console, and on other systems, nothing changes.
  devudize::platform::startServiceMode();
  // Tasks may still be running: end without static destructors.
  devudize::platform::exitNow(devudize::run());
}

}  // namespace devudize
