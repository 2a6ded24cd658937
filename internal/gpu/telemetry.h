// GPU telemetry: what the rented GPUs are doing, read while the daemon runs.
//
// A Source reads every GPU it can see once per call: NVML (the driver's
// management library, loaded at run time) when it loads and initialises,
// else nvidia-smi. A Sampler calls its Source on a task of its own, matches
// what it read to the GPUs detected at start-up by UUID, and keeps the latest
// Sample for readers that must never wait on a driver: the heartbeat, the
// metrics and health endpoints.
//
//   auto sampler = std::make_shared<gpu::Sampler>(detected, gpu::OpenSource());
//   platform::startDetached([sampler, token] { sampler->Run(token); });
//   ...
//   ...
//   auto figures = gpu::heartbeatFigures(sampler->Latest().get());
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/metrics.h"
#include "internal/base/wait.h"
#include "internal/gpu/detect.h"

namespace devudize::gpu {

inline constexpr base::Clock::duration kTelemetryInterval = std::chrono::seconds(5);
// A sample older than this counts as none: its figures no longer describe
// the GPUs, whatever stopped the next one.
inline constexpr base::Clock::duration kTelemetryMaxAge = std::chrono::seconds(30);
// How long one nvidia-smi telemetry query may take before it is killed.
inline constexpr std::chrono::seconds kTelemetrySmiTimeout{10};

// A process with a context on a GPU, as NVML lists it.
struct GPUProcess {
  std::uint32_t PID = 0;
  // It has a compute (CUDA) context; else only a graphics one.
  bool Compute = false;
  // The video memory it holds; empty where the driver does not say (under
  // Windows' WDDM).
  std::optional<std::uint64_t> MemoryUsedBytes;
  // Its share of the GPU's time (SM, 3D and compute) in the driver's
  // samples since the previous round, the largest when there are several;
  // 0 when it has none, empty where the driver keeps no per-process
  // samples.
  std::optional<std::uint32_t> UtilizationPercent;
  bool operator==(const GPUProcess&) const = default;
};

// One GPU's figures from one sample. A figure the source could not read (not
// supported by the board, an entry point the library lacks, "[N/A]") is
// empty, never 0.
struct GPUSample {
  // The detected GPU's index once matched; before, the source's own
  // enumeration index.
  std::int64_t Index = 0;
  std::string UUID;
  std::optional<std::uint32_t> UtilizationPercent;
  std::optional<std::uint64_t> MemoryUsedBytes;
  std::optional<std::uint64_t> MemoryTotalBytes;
  std::optional<std::int32_t> TemperatureCelsius;
  std::optional<double> PowerWatts;
  std::optional<std::uint32_t> SMClockMHz;
  std::optional<std::uint32_t> MemoryClockMHz;
  // NVML's clock-throttle reasons bit set.
  std::optional<std::uint64_t> ThrottleReasons;
  std::optional<std::uint32_t> FanPercent;
  // The processes with a compute or graphics context on the GPU, each
  // once, in ascending pid order; NVML only.
  std::optional<std::vector<GPUProcess>> Processes;
  // The GPU has fallen off the bus or stopped answering, or is missing from
  // the source's answer; LostReason says which. Its figures are empty.
  bool Lost = false;
  std::string LostReason;
  bool operator==(const GPUSample&) const = default;
};

// Everything one sampling round produced.
struct Sample {
  base::Clock::time_point TakenAt;  // when the round ended
  // Empty when the round succeeded; else why the source gave no answer, and
  // GPUs is empty.
  std::string Error;
  // One entry per detected GPU, in detection order.
  std::vector<GPUSample> GPUs;
  bool OK() const { return Error.empty(); }
};

// A way of reading the GPUs. Read is called by one thread at a time (the
// Sampler's), and may block for as long as the driver does.
class Source {
 public:
  virtual ~Source() = default;
  // "nvml" or "nvidia-smi", as the metrics label it.
  virtual std::string_view Name() const = 0;
  // Every GPU the source sees, in its own order. Fails when the source as a
  // whole gave no answer; a single GPU's trouble is marked on that GPU.
  virtual base::Result<std::vector<GPUSample>> Read() = 0;
};

// Where NVML is looked for, in order: on Linux the loader's search for
// libnvidia-ml.so.1 (LD_LIBRARY_PATH included); on Windows nvml.dll in the
// system directory, then %ProgramFiles%\NVIDIA Corporation\NVSMI\nvml.dll.
// Never the current directory or the executable's (see
// platform::SharedLibrary).
std::vector<std::string> NvmlLibraries();

// NVML, loaded at run time. Required entry points: nvmlInit_v2,
// nvmlShutdown, nvmlDeviceGetCount_v2, nvmlDeviceGetHandleByIndex_v2 and
// nvmlDeviceGetUUID; any other one the library lacks leaves its figure
// empty. A GPU whose memory figures the driver does not give but whose
// addressing mode is ATS (its memory is the system's) takes as its used
// memory the sum of what its processes hold, when the driver gives that for
// each of them; its total stays empty. The processes' shares of a GPU come from
// nvmlDeviceGetProcessUtilization, asked each round for the samples since
// the newest one the previous round read of that GPU. NVML_ERROR_GPU_IS_LOST from any call about a GPU marks it lost; a
// GPU whose handle or UUID cannot be read is reported lost without a UUID,
// and the Sampler places it by index.
class NvmlSource final : public Source {
 public:
  // Loads the first of `libraries` that loads and calls nvmlInit_v2. Fails
  // with the reason for the log line of nvmlUnavailableLine: every
  // library's load error, a missing required entry point, or nvmlInit_v2's
  // error.
  static base::Result<std::unique_ptr<NvmlSource>> Open(const std::vector<std::string>& libraries = NvmlLibraries());
  // Open, given up after `bound` with "no answer within <n> ms": the
  // library's loading and initialisation run in the driver, which can hang.
  // The attempt goes on unseen; a library it opens late is closed again.
  static base::Result<std::unique_ptr<NvmlSource>> OpenWithin(
      std::chrono::milliseconds bound, const std::vector<std::string>& libraries = NvmlLibraries());
  // Calls nvmlShutdown and unloads the library.
  ~NvmlSource() override;
  NvmlSource(const NvmlSource&) = delete;
  NvmlSource& operator=(const NvmlSource&) = delete;

  std::string_view Name() const override { return "nvml"; }
  base::Result<std::vector<GPUSample>> Read() override;
  // Whether the library lists the processes on a GPU
  // (nvmlDevice{Compute,Graphics}RunningProcesses_v3).
  bool ListsProcesses() const;
  // The UUIDs of the GPUs whose addressing mode is ATS: they share the
  // CPU's page tables, and their memory is the system's. Empty when the
  // library lacks nvmlDeviceGetAddressingMode. Not to be called while Read
  // runs on another thread.
  std::vector<std::string> SystemMemoryGPUs() const;

 private:
  struct Api;
  explicit NvmlSource(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
};

// The nvidia-smi query, found on PATH only (as Detect finds it) and killed
// after `timeout`. An empty answer (no GPU line) is an error rather than
// every GPU gone: it cannot be told from output the parser does not know.
class SmiSource final : public Source {
 public:
  explicit SmiSource(std::chrono::milliseconds timeout = kTelemetrySmiTimeout) : timeout_(timeout) {}
  std::string_view Name() const override { return "nvidia-smi"; }
  base::Result<std::vector<GPUSample>> Read() override;

 private:
  const std::chrono::milliseconds timeout_;
};

// The arguments of the nvidia-smi telemetry query.
const std::vector<std::string>& smiTelemetryArgs();
// The GPUs of the query's CSV answer, one per line that has all eight
// fields and a UUID, in line order. A field that is "[N/A]",
// "[Not Supported]" or anything else that is not a number in range stays
// empty; memory.* are MiB and come out in bytes.
std::vector<GPUSample> parseTelemetryQuery(std::string_view output);

// "gpu telemetry: NVML unavailable (<reason>); reading nvidia-smi instead".
std::string nvmlUnavailableLine(const base::Error& reason);

// How long start-up waits for NVML to load and initialise.
inline constexpr std::chrono::seconds kNvmlOpenBound{10};

// NVML from `libraries` when it opens within `bound`; else logs
// nvmlUnavailableLine and returns the nvidia-smi source.
std::shared_ptr<Source> OpenSource(const std::vector<std::string>& libraries = NvmlLibraries(),
                                   std::chrono::milliseconds bound = kNvmlOpenBound);

// What a source read, matched to the detected GPUs: one entry per detected
// GPU in detection order, carrying its index and UUID. A reading matches by
// UUID; a lost reading without a UUID takes the detected GPU at its index
// when no reading with a UUID has. A detected GPU left without a reading is
// lost with `missingReason`. Readings of GPUs not detected are dropped.
std::vector<GPUSample> matchDetected(const std::vector<GPU>& detected, const std::vector<GPUSample>& readings,
                                     std::string_view missingReason);

inline constexpr std::string_view kMissingReason = "missing from the sample";

// How the sampling rounds went.
struct SampleCounts {
  std::uint64_t OK = 0;
  std::uint64_t Error = 0;
  // Ticks that came while a round was still running and so started none.
  std::uint64_t Skipped = 0;
  bool operator==(const SampleCounts&) const = default;
};

// Takes a sample every interval and keeps the latest.
//
// Rounds run on a thread of the Sampler's own and never overlap: a tick
// that comes while one is running (a hung NVML call, a stuck nvidia-smi) is
// counted as skipped, not queued. Readers never wait on a round: Latest and
// Counts take a mutex that no source call holds.
//
// Each detected GPU that goes lost (reported lost, or missing from a
// successful round) logs "gpu telemetry: GPU <index> (<uuid>) lost:
// <reason>" once, and "gpu telemetry: GPU <index> (<uuid>) back" once when a
// later round reads it again. A failed round changes neither.
class Sampler {
 public:
  // Called on the rounds' thread with each round's sample as it ends.
  using RoundHook = std::function<void(const Sample&)>;

  Sampler(std::vector<GPU> detected, std::shared_ptr<Source> source,
          base::Clock::duration interval = kTelemetryInterval, base::Clock::duration maxAge = kTelemetryMaxAge,
          RoundHook onRound = nullptr);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Starts a round at once and one per interval after, until `stop`; then
  // waits for the round in progress, so a round that hangs keeps Run from
  // returning (the daemon waits for no task; nothing else waits on it).
  // Only one thread may call it, once; the Sampler must outlive the call.
  void Run(std::stop_token stop);

  // The latest sample, or null when there is none or it is older than
  // maxAge. Safe from any thread; never waits on a round.
  std::shared_ptr<const Sample> Latest() const;
  // Latest as at `now`.
  std::shared_ptr<const Sample> LatestAt(base::Clock::time_point now) const;
  SampleCounts Counts() const;
  // Blocks until `done(Counts())` holds or `timeout` passes; returns whether
  // it holds. For tests and benchmarks, which wait for rounds rather than
  // for time.
  bool WaitCounts(const std::function<bool(const SampleCounts&)>& done, std::chrono::milliseconds timeout) const;

  std::string_view SourceName() const { return source_->Name(); }
  const std::vector<GPU>& Detected() const { return detected_; }

 private:
  void tick();
  void rounds(std::stop_token stop);
  std::shared_ptr<const Sample> round();
  void logChanges(const std::vector<GPUSample>& gpus);

  // Constant after construction.
  const std::vector<GPU> detected_;
  const std::shared_ptr<Source> source_;
  const base::Clock::duration interval_;
  const base::Clock::duration maxAge_;
  const RoundHook onRound_;

  mutable std::mutex mu_;
  // Signalled when a round is asked for or ends, and on every count change.
  mutable std::condition_variable_any changed_;
  // Guarded by mu_.
  std::shared_ptr<const Sample> latest_;
  SampleCounts counts_;
  bool roundDue_ = false;      // asked for, not yet begun
  bool roundRunning_ = false;  // the rounds' thread is inside the source

  // The rounds' thread's own: which detected GPUs it last logged as lost.
  std::vector<bool> lost_;
};

// The heartbeat's GPU figures: the mean utilisation of the detected GPUs
// whose utilisation the sample holds, and the sum of their used memory in
// MiB (the bytes summed, then divided by 2^20, truncated). Both 0 for a null
// or failed sample.
struct HeartbeatFigures {
  double GPUUtil = 0;
  std::int64_t VRAMUsedMiB = 0;
};
HeartbeatFigures heartbeatFigures(const Sample* latest);

// A round's figures as the status endpoint shows them: every detected GPU
// with its name and driver, and, when `sample` read the GPUs, their figures
// in the endpoint's units (ratios, bytes, hertz). A null sample gives the
// state before the first round, as sampling begins: staleness counts from
// the call. A failed round keeps from `previous` (the figures published
// before it) when the last success was and which GPUs it found lost.
base::metrics::GPUTelemetry telemetryFigures(const std::vector<GPU>& detected, std::string_view source,
                                             const Sample* sample, base::Clock::duration maxAge,
                                             const base::metrics::GPUTelemetry* previous = nullptr);

}  // namespace devudize::gpu
