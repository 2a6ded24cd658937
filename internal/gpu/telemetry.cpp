#include "internal/gpu/telemetry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/round.h"
#include "internal/gpu/nvml_api.h"
#include "internal/platform/dynlib.h"
#include "internal/platform/platform.h"
#include "internal/platform/threads.h"

namespace devudize::gpu {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Digits only, no sign, within `max`; anything else ("[N/A]", "12.5", "",
// an overflow) is no figure.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parseTemperature(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto v = parseUnsigned(s, std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  const auto t = static_cast<std::int32_t>(*v);
  return negative ? -t : t;
}

// A plain decimal ("70.54", "250"); no sign, exponent, "inf" or "nan".
std::optional<double> parseWatts(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

template <typename T>
std::optional<T> narrowTo(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// --- NVML ---------------------------------------------------------------------

// More processes on one GPU than this are not asked for.
constexpr unsigned int kMaxProcesses = 4096;
// The driver serves at most this many GPUs in one system (its
// NV_MAX_DEVICES); a larger count is no count at all, and its round fails
// rather than enumerate (or make room for) billions of devices.
constexpr unsigned int kMaxDevices = 32;

struct NvmlSource::Api {
  explicit Api(platform::SharedLibrary l) : lib(std::move(l)) {}
  platform::SharedLibrary lib;
  // Required.
  nvmlInit_v2_fn init = nullptr;
  nvmlShutdown_fn shutdown = nullptr;
  nvmlDeviceGetCount_v2_fn count = nullptr;
  nvmlDeviceGetHandleByIndex_v2_fn handle = nullptr;
  nvmlDeviceGetUUID_fn uuid = nullptr;
  // Each optional: null leaves its figure empty.
  nvmlErrorString_fn errorString = nullptr;
  nvmlDeviceGetUtilizationRates_fn utilization = nullptr;
  nvmlDeviceGetMemoryInfo_fn memory = nullptr;
  nvmlDeviceGetTemperature_fn temperature = nullptr;
  nvmlDeviceGetPowerUsage_fn power = nullptr;
  nvmlDeviceGetClockInfo_fn clock = nullptr;
  nvmlDeviceGetCurrentClocksThrottleReasons_fn throttle = nullptr;
  nvmlDeviceGetFanSpeed_fn fan = nullptr;
  nvmlDeviceGetRunningProcesses_v3_fn computeProcesses = nullptr;
  nvmlDeviceGetRunningProcesses_v3_fn graphicsProcesses = nullptr;
  nvmlDeviceGetProcessUtilization_fn processUtilization = nullptr;
  nvmlDeviceGetAddressingMode_fn addressingMode = nullptr;
  // By device index: the newest per-process sample's time stamp a round
  // has read, so that the next asks only for what came after. Read's own.
  std::vector<unsigned long long> lastSample;

  // Whether the device shares the CPU's page tables (ATS): its memory is the
  // system's. False when the library cannot say.
  bool addressesSystemMemory(nvmlDevice_t device) const {
    if (addressingMode == nullptr) return false;
    nvmlDeviceAddressingMode_t mode{.version = kNvmlDeviceAddressingModeVersion, .value = 0};
    return addressingMode(device, &mode) == NVML_SUCCESS && mode.value == NVML_DEVICE_ADDRESSING_MODE_ATS;
  }

  std::string text(nvmlReturn_t rc) const {
    if (errorString != nullptr) {
      if (const char* s = errorString(rc); s != nullptr) return s;
    }
    return "NVML error " + std::to_string(rc);
  }
};

std::vector<std::string> NvmlLibraries() {
  if (platform::osName() == "windows") {
    std::string programFiles = platform::lookupEnv("ProgramFiles").value_or("");
    if (programFiles.empty()) programFiles = "C:\\Program Files";
    return {"nvml.dll", platform::joinPath(
                            platform::joinPath(platform::joinPath(programFiles, "NVIDIA Corporation"), "NVSMI"),
                            "nvml.dll")};
  }
  return {"libnvidia-ml.so.1"};
}

NvmlSource::NvmlSource(std::unique_ptr<Api> api) : api_(std::move(api)) {}

std::vector<std::string> NvmlSource::SystemMemoryGPUs() const {
  const Api& a = *api_;
  std::vector<std::string> uuids;
  unsigned int count = 0;
  if (a.addressingMode == nullptr || a.count(&count) != NVML_SUCCESS) return uuids;
  for (unsigned int i = 0; i < count && i < kMaxDevices; ++i) {
    nvmlDevice_t device = nullptr;
    char uuid[kNvmlUUIDBufferSize] = {};
    if (a.handle(i, &device) != NVML_SUCCESS || a.uuid(device, uuid, sizeof uuid) != NVML_SUCCESS) continue;
    if (a.addressesSystemMemory(device)) uuids.emplace_back(uuid, std::find(uuid, uuid + sizeof uuid, '\0'));
  }
  return uuids;
}

bool NvmlSource::ListsProcesses() const {
  return api_->computeProcesses != nullptr || api_->graphicsProcesses != nullptr;
}

NvmlSource::~NvmlSource() {
  if (api_) api_->shutdown();
}

base::Result<std::unique_ptr<NvmlSource>> NvmlSource::Open(const std::vector<std::string>& libraries) {
  std::string reasons;
  auto note = [&](std::string why) {
    if (!reasons.empty()) reasons += ", ";
    reasons += why;
  };
  for (const auto& name : libraries) {
    auto lib = platform::SharedLibrary::open(name);
    if (!lib) {
      note(lib.error());
      continue;
    }
    auto api = std::make_unique<Api>(std::move(*lib));
    const platform::SharedLibrary& l = api->lib;
    api->init = l.function<nvmlInit_v2_fn>("nvmlInit_v2");
    api->shutdown = l.function<nvmlShutdown_fn>("nvmlShutdown");
    api->count = l.function<nvmlDeviceGetCount_v2_fn>("nvmlDeviceGetCount_v2");
    api->handle = l.function<nvmlDeviceGetHandleByIndex_v2_fn>("nvmlDeviceGetHandleByIndex_v2");
    api->uuid = l.function<nvmlDeviceGetUUID_fn>("nvmlDeviceGetUUID");
    const std::pair<const char*, bool> required[] = {
        {"nvmlInit_v2", api->init != nullptr},
        {"nvmlShutdown", api->shutdown != nullptr},
        {"nvmlDeviceGetCount_v2", api->count != nullptr},
        {"nvmlDeviceGetHandleByIndex_v2", api->handle != nullptr},
        {"nvmlDeviceGetUUID", api->uuid != nullptr},
    };
    std::string missing;
    for (const auto& [entry, found] : required) {
      if (!found) missing += (missing.empty() ? "" : " ") + std::string(entry);
    }
    if (!missing.empty()) {
      note(name + " lacks " + missing);
      continue;
    }
    api->errorString = l.function<nvmlErrorString_fn>("nvmlErrorString");
    api->utilization = l.function<nvmlDeviceGetUtilizationRates_fn>("nvmlDeviceGetUtilizationRates");
    api->memory = l.function<nvmlDeviceGetMemoryInfo_fn>("nvmlDeviceGetMemoryInfo");
    api->temperature = l.function<nvmlDeviceGetTemperature_fn>("nvmlDeviceGetTemperature");
    api->power = l.function<nvmlDeviceGetPowerUsage_fn>("nvmlDeviceGetPowerUsage");
    api->clock = l.function<nvmlDeviceGetClockInfo_fn>("nvmlDeviceGetClockInfo");
    api->throttle =
        l.function<nvmlDeviceGetCurrentClocksThrottleReasons_fn>("nvmlDeviceGetCurrentClocksThrottleReasons");
    api->fan = l.function<nvmlDeviceGetFanSpeed_fn>("nvmlDeviceGetFanSpeed");
    api->computeProcesses =
        l.function<nvmlDeviceGetRunningProcesses_v3_fn>("nvmlDeviceGetComputeRunningProcesses_v3");
    api->graphicsProcesses =
        l.function<nvmlDeviceGetRunningProcesses_v3_fn>("nvmlDeviceGetGraphicsRunningProcesses_v3");
    api->processUtilization = l.function<nvmlDeviceGetProcessUtilization_fn>("nvmlDeviceGetProcessUtilization");
    api->addressingMode = l.function<nvmlDeviceGetAddressingMode_fn>("nvmlDeviceGetAddressingMode");
    if (const nvmlReturn_t rc = api->init(); rc != NVML_SUCCESS) {
      note("nvmlInit_v2: " + api->text(rc));
      continue;
    }
    return std::unique_ptr<NvmlSource>(new NvmlSource(std::move(api)));
  }
  if (reasons.empty()) reasons = "no library to load";
  return base::fail(std::move(reasons));
}

namespace {

// Reads an NVML list whose call takes its room on the way in and gives the
// count on the way out: `call(count, data)`. The list changes between
// calls, so room for twice as many as the last answer asked for, a few
// times over. The last call's code and what it listed.
template <typename T, typename Call>
std::pair<nvmlReturn_t, std::vector<T>> readList(Call call) {
  std::vector<T> items(16);
  nvmlReturn_t rc = NVML_ERROR_INSUFFICIENT_SIZE;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto n = static_cast<unsigned int>(items.size());
    rc = call(&n, items.data());
    if (rc == NVML_ERROR_INSUFFICIENT_SIZE && n < kMaxProcesses) {
      items.resize(std::max<size_t>(items.size(), n) * 2);
      continue;
    }
    items.resize(rc == NVML_SUCCESS ? std::min<size_t>(n, items.size()) : 0);
    return {rc, std::move(items)};
  }
  return {rc, {}};
}

}  // namespace

base::Result<std::vector<GPUSample>> NvmlSource::Read() {
  Api& a = *api_;
  unsigned int count = 0;
  if (const nvmlReturn_t rc = a.count(&count); rc != NVML_SUCCESS) {
    return base::fail("nvmlDeviceGetCount_v2: " + a.text(rc));
  }
  if (count > kMaxDevices) {
    return base::fail(fmt::format("nvmlDeviceGetCount_v2: {} devices, more than a system holds ({})", count,
                                  kMaxDevices));
  }
  std::vector<GPUSample> gpus;
  gpus.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    GPUSample g;
    g.Index = i;
    auto lose = [&](nvmlReturn_t rc) {
      g = GPUSample{.Index = g.Index, .UUID = g.UUID, .Lost = true, .LostReason = a.text(rc)};
    };
    nvmlDevice_t device = nullptr;
    if (const nvmlReturn_t rc = a.handle(i, &device); rc != NVML_SUCCESS) {
      lose(rc);
      gpus.push_back(std::move(g));
      continue;
    }
    char uuid[kNvmlUUIDBufferSize] = {};
    if (const nvmlReturn_t rc = a.uuid(device, uuid, sizeof uuid); rc != NVML_SUCCESS) {
      lose(rc);
      gpus.push_back(std::move(g));
      continue;
    }
    g.UUID.assign(uuid, std::find(uuid, uuid + sizeof uuid, '\0'));
    // A figure's call either reads it, fails quietly (not supported, no
    // permission: the figure stays empty) or reports the GPU lost, after
    // which nothing more is asked of it.
    auto ok = [&](nvmlReturn_t rc) {
      if (rc == NVML_ERROR_GPU_IS_LOST) lose(rc);
      return rc == NVML_SUCCESS;
    };
    if (a.utilization != nullptr && !g.Lost) {
      nvmlUtilization_t u{};
      if (ok(a.utilization(device, &u))) g.UtilizationPercent = u.gpu;
    }
    bool memoryRead = false;
    if (a.memory != nullptr && !g.Lost) {
      nvmlMemory_t m{};
      if (ok(a.memory(device, &m))) {
        g.MemoryUsedBytes = m.used;
        g.MemoryTotalBytes = m.total;
        memoryRead = true;
      }
    }
    if (a.temperature != nullptr && !g.Lost) {
      unsigned int t = 0;
      if (ok(a.temperature(device, NVML_TEMPERATURE_GPU, &t)) && t <= std::numeric_limits<std::int32_t>::max()) {
        g.TemperatureCelsius = static_cast<std::int32_t>(t);
      }
    }
    if (a.power != nullptr && !g.Lost) {
      unsigned int milliwatts = 0;
      if (ok(a.power(device, &milliwatts))) g.PowerWatts = milliwatts / 1000.0;
    }
    if (a.clock != nullptr && !g.Lost) {
      unsigned int mhz = 0;
      if (ok(a.clock(device, NVML_CLOCK_SM, &mhz))) g.SMClockMHz = mhz;
    }
    if (a.clock != nullptr && !g.Lost) {
      unsigned int mhz = 0;
      if (ok(a.clock(device, NVML_CLOCK_MEM, &mhz))) g.MemoryClockMHz = mhz;
    }
    if (a.throttle != nullptr && !g.Lost) {
      unsigned long long reasons = 0;
      if (ok(a.throttle(device, &reasons))) g.ThrottleReasons = reasons;
    }
    if (a.fan != nullptr && !g.Lost) {
      unsigned int percent = 0;
      if (ok(a.fan(device, &percent))) g.FanPercent = percent;
    }
    // Known once either list was read; a process with both kinds of
    // context is listed once, as a compute one.
    std::vector<GPUProcess> procs;
    bool listed = false;
    for (const auto list : {a.computeProcesses, a.graphicsProcesses}) {
      if (list == nullptr || g.Lost) continue;
      auto [rc, infos] =
          readList<nvmlProcessInfo_t>([&](unsigned int* n, nvmlProcessInfo_t* p) { return list(device, n, p); });
      if (!ok(rc)) continue;
      listed = true;
      for (const nvmlProcessInfo_t& info : infos) {
        GPUProcess p{.PID = info.pid, .Compute = list == a.computeProcesses};
        if (info.usedGpuMemory != NVML_VALUE_NOT_AVAILABLE) p.MemoryUsedBytes = info.usedGpuMemory;
        procs.push_back(p);
      }
    }
    if (listed && !g.Lost) {
      std::stable_sort(procs.begin(), procs.end(),
                       [](const GPUProcess& x, const GPUProcess& y) { return x.PID < y.PID; });
      std::vector<GPUProcess> merged;
      for (const GPUProcess& p : procs) {
        if (merged.empty() || merged.back().PID != p.PID) {
          merged.push_back(p);
          continue;
        }
        GPUProcess& m = merged.back();
        m.Compute = m.Compute || p.Compute;
        if (p.MemoryUsedBytes) m.MemoryUsedBytes = std::max(m.MemoryUsedBytes.value_or(0), *p.MemoryUsedBytes);
      }
      // The shares: a process without a sample did not use the GPU since
      // the last round. A driver that keeps none leaves them empty.
      if (a.processUtilization != nullptr && !merged.empty()) {
        if (a.lastSample.size() <= i) a.lastSample.resize(i + 1, 0);
        auto [rc, samples] = readList<nvmlProcessUtilizationSample_t>(
            [&](unsigned int* n, nvmlProcessUtilizationSample_t* p) {
              return a.processUtilization(device, p, n, a.lastSample[i]);
            });
        if (rc == NVML_SUCCESS || rc == NVML_ERROR_NOT_FOUND) {
          for (GPUProcess& p : merged) p.UtilizationPercent = 0;
          for (const nvmlProcessUtilizationSample_t& u : samples) {
            a.lastSample[i] = std::max(a.lastSample[i], u.timeStamp);
            const auto at = std::lower_bound(merged.begin(), merged.end(), u.pid,
                                             [](const GPUProcess& p, std::uint32_t pid) { return p.PID < pid; });
            if (at != merged.end() && at->PID == u.pid) {
              at->UtilizationPercent = std::max(*at->UtilizationPercent, std::min(u.smUtil, 100u));
            }
          }
        } else {
          ok(rc);
        }
      }
      // A GPU that addresses system memory has no memory of its own to
      // report (the driver answers "not supported"); what its processes
      // hold is then the one figure the driver gives. Only when it gives it
      // for every process: a partial sum would pass for the whole.
      if (!memoryRead && !g.Lost && a.addressesSystemMemory(device)) {
        std::optional<std::uint64_t> used = 0;
        for (const GPUProcess& p : merged) {
          if (!p.MemoryUsedBytes) {
            used.reset();
            break;
          }
          *used += *p.MemoryUsedBytes;
        }
        g.MemoryUsedBytes = used;
      }
      if (!g.Lost) g.Processes = std::move(merged);
    }
    gpus.push_back(std::move(g));
  }
  return gpus;
}

// --- nvidia-smi ---------------------------------------------------------------

const std::vector<std::string>& smiTelemetryArgs() {
  static const std::vector<std::string> args = {
      "--query-gpu=uuid,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,clocks.sm,clocks.mem",
      "--format=csv,noheader,nounits"};
  return args;
}

std::vector<GPUSample> parseTelemetryQuery(std::string_view output) {
  std::vector<GPUSample> gpus;
  std::int64_t index = 0;
  for (std::string_view line : split(output, '\n')) {
    auto fields = split(line, ',');
    if (fields.size() != 8) continue;
    for (auto& f : fields) f = trim(f);
    if (fields[0].empty()) continue;
    GPUSample g;
    g.Index = index++;
    g.UUID = fields[0];
    g.UtilizationPercent = narrowTo<std::uint32_t>(parseUnsigned(fields[1], kU32Max));
    if (auto used = parseUnsigned(fields[2], std::numeric_limits<std::uint64_t>::max() / kMiB)) {
      g.MemoryUsedBytes = *used * kMiB;
    }
    if (auto total = parseUnsigned(fields[3], std::numeric_limits<std::uint64_t>::max() / kMiB)) {
      g.MemoryTotalBytes = *total * kMiB;
    }
    g.TemperatureCelsius = parseTemperature(fields[4]);
    g.PowerWatts = parseWatts(fields[5]);
    g.SMClockMHz = narrowTo<std::uint32_t>(parseUnsigned(fields[6], kU32Max));
    g.MemoryClockMHz = narrowTo<std::uint32_t>(parseUnsigned(fields[7], kU32Max));
    gpus.push_back(std::move(g));
  }
  return gpus;
}

base::Result<std::vector<GPUSample>> SmiSource::Read() {
  auto run = platform::runCapture("nvidia-smi", smiTelemetryArgs(), timeout_);
  if (!run && run.error() == platform::kRunTimedOut) {
    return base::fail("nvidia-smi did not answer within " + base::durationWords(timeout_));
  }
  if (!run) return base::fail(base::wrap("nvidia-smi", run.error()));
  auto gpus = parseTelemetryQuery(run->stdoutText);
  if (gpus.empty()) return base::fail("nvidia-smi: no GPU in its answer");
  return gpus;
}

// --- choosing and matching ----------------------------------------------------

std::string nvmlUnavailableLine(const base::Error& reason) {
  return "gpu telemetry: NVML unavailable (" + reason.message + "); reading nvidia-smi instead";
}

base::Result<std::unique_ptr<NvmlSource>> NvmlSource::OpenWithin(std::chrono::milliseconds bound,
                                                                  const std::vector<std::string>& libraries) {
  // The opening runs on a thread of its own that the caller leaves behind
  // when it does not end in time: a driver that hangs in nvmlInit_v2 keeps
  // that thread, never the daemon's start-up. Whatever it opens late is
  // closed there.
  struct Opening {
    std::mutex mu;
    std::condition_variable done;
    std::optional<base::Result<std::unique_ptr<NvmlSource>>> result;
  };
  auto opening = std::make_shared<Opening>();
  platform::startDetached([opening, libraries] {
    base::Result<std::unique_ptr<NvmlSource>> result = base::fail("");
    if (auto ran = base::runRound("gpu telemetry: opening NVML", [&] { result = NvmlSource::Open(libraries); });
        !ran) {
      result = base::fail(ran.error());
    }
    std::lock_guard lock(opening->mu);
    opening->result.emplace(std::move(result));
    opening->done.notify_all();
  });
  std::unique_lock lock(opening->mu);
  if (!opening->done.wait_for(lock, bound, [&] { return opening->result.has_value(); })) {
    return std::unexpected(base::Error{fmt::format("no answer within {} ms", bound.count())});
  }
  return std::move(*opening->result);
}

std::shared_ptr<Source> OpenSource(const std::vector<std::string>& libraries, std::chrono::milliseconds bound) {
  auto nvml = NvmlSource::OpenWithin(bound, libraries);
  if (nvml) return std::shared_ptr<Source>(std::move(*nvml));
  base::logLine(nvmlUnavailableLine(nvml.error()));
  return std::make_shared<SmiSource>();
}

std::vector<GPUSample> matchDetected(const std::vector<GPU>& detected, const std::vector<GPUSample>& readings,
                                     std::string_view missingReason) {
  std::vector<bool> taken(readings.size(), false);
  auto take = [&](auto matches) -> const GPUSample* {
    for (size_t i = 0; i < readings.size(); ++i) {
      if (!taken[i] && matches(readings[i])) {
        taken[i] = true;
        return &readings[i];
      }
    }
    return nullptr;
  };
  std::vector<GPUSample> out;
  out.reserve(detected.size());
  // UUIDs first, so that a lost GPU's bare index never takes a reading that
  // a UUID claims.
  std::vector<const GPUSample*> byUUID(detected.size(), nullptr);
  for (size_t d = 0; d < detected.size(); ++d) {
    const std::string& uuid = detected[d].UUID;
    if (!uuid.empty()) byUUID[d] = take([&](const GPUSample& r) { return r.UUID == uuid; });
  }
  for (size_t d = 0; d < detected.size(); ++d) {
    const GPU& gpu = detected[d];
    const GPUSample* r = byUUID[d];
    if (r == nullptr) {
      r = take([&](const GPUSample& x) { return x.UUID.empty() && x.Lost && x.Index == gpu.Index; });
    }
    GPUSample g = r != nullptr ? *r : GPUSample{.Lost = true, .LostReason = std::string(missingReason)};
    g.Index = gpu.Index;
    g.UUID = gpu.UUID;
    out.push_back(std::move(g));
  }
  return out;
}

// --- the sampler --------------------------------------------------------------

Sampler::Sampler(std::vector<GPU> detected, std::shared_ptr<Source> source, base::Clock::duration interval,
                 base::Clock::duration maxAge, RoundHook onRound)
    : detected_(std::move(detected)),
      source_(std::move(source)),
      interval_(interval),
      maxAge_(maxAge),
      onRound_(std::move(onRound)),
      lost_(detected_.size(), false) {}

void Sampler::Run(std::stop_token stop) {
  std::jthread worker = platform::startJoinable([this, stop] { rounds(stop); });
  base::Ticker ticker(interval_);
  do {
    tick();
  } while (ticker.wait(stop));
}

void Sampler::tick() {
  {
    std::lock_guard lock(mu_);
    if (roundDue_ || roundRunning_) {
      ++counts_.Skipped;
    } else {
      roundDue_ = true;
    }
  }
  changed_.notify_all();
}

void Sampler::rounds(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return roundDue_; });
    if (stop.stop_requested()) return;
    roundDue_ = false;
    roundRunning_ = true;
    lock.unlock();
    std::shared_ptr<const Sample> sample;
    if (auto ran = base::runRound("gpu telemetry: round", [&] { sample = round(); }); !ran) {
      auto failed = std::make_shared<Sample>();
      failed->Error = ran.error().message;
      failed->TakenAt = base::Clock::now();
      sample = std::move(failed);
    }
    if (onRound_) (void)base::runRound("gpu telemetry: publishing a round", [&] { onRound_(*sample); });
    lock.lock();
    latest_ = std::move(sample);
    ++(latest_->OK() ? counts_.OK : counts_.Error);
    roundRunning_ = false;
    changed_.notify_all();
  }
}

std::shared_ptr<const Sample> Sampler::round() {
  auto sample = std::make_shared<Sample>();
  auto read = source_->Read();
  if (read) {
    sample->GPUs = matchDetected(detected_, *read, kMissingReason);
    logChanges(sample->GPUs);
  } else {
    sample->Error = read.error().message;
  }
  sample->TakenAt = base::Clock::now();
  return sample;
}

void Sampler::logChanges(const std::vector<GPUSample>& gpus) {
  for (size_t i = 0; i < gpus.size() && i < lost_.size(); ++i) {
    const GPUSample& g = gpus[i];
    if (g.Lost == lost_[i]) continue;
    lost_[i] = g.Lost;
    if (g.Lost) {
      base::logf("gpu telemetry: GPU {} ({}) lost: {}", g.Index, base::untrusted(g.UUID),
                 base::untrusted(g.LostReason));
    } else {
      base::logf("gpu telemetry: GPU {} ({}) back", g.Index, base::untrusted(g.UUID));
    }
  }
}

std::shared_ptr<const Sample> Sampler::Latest() const { return LatestAt(base::Clock::now()); }

std::shared_ptr<const Sample> Sampler::LatestAt(base::Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!latest_ || now - latest_->TakenAt > maxAge_) return nullptr;
  return latest_;
}

SampleCounts Sampler::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

bool Sampler::WaitCounts(const std::function<bool(const SampleCounts&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(counts_); });
}

HeartbeatFigures heartbeatFigures(const Sample* latest) {
  HeartbeatFigures f;
  if (latest == nullptr || !latest->OK()) return f;
  double utilSum = 0;
  int utilCount = 0;
  std::uint64_t usedBytes = 0;
  for (const GPUSample& g : latest->GPUs) {
    if (g.UtilizationPercent) {
      utilSum += *g.UtilizationPercent;
      ++utilCount;
    }
    if (g.MemoryUsedBytes) usedBytes += *g.MemoryUsedBytes;
  }
  if (utilCount > 0) f.GPUUtil = utilSum / utilCount;
  f.VRAMUsedMiB = static_cast<std::int64_t>(usedBytes / kMiB);
  return f;
}

base::metrics::GPUTelemetry telemetryFigures(const std::vector<GPU>& detected, std::string_view source,
                                             const Sample* sample, base::Clock::duration maxAge,
                                             const base::metrics::GPUTelemetry* previous) {
  base::metrics::GPUTelemetry t;
  t.source = std::string(source);
  t.maxAgeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge).count();
  for (const GPU& g : detected) {
    t.gpus.push_back({.index = g.Index, .uuid = g.UUID, .name = g.Name, .driver = g.Driver});
  }
  if (sample == nullptr) {
    t.freshSteadyNs = base::metrics::steadyNowNs();
    return t;
  }
  t.takenSteadyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(sample->TakenAt.time_since_epoch()).count();
  t.ok = sample->OK();
  if (!t.ok) {
    if (previous != nullptr) {
      t.freshSteadyNs = previous->freshSteadyNs;
      for (size_t i = 0; i < t.gpus.size() && i < previous->gpus.size(); ++i) {
        t.gpus[i].lost = previous->gpus[i].lost;
        t.gpus[i].lostReason = previous->gpus[i].lostReason;
      }
    }
    return t;
  }
  t.freshSteadyNs = t.takenSteadyNs;
  auto as = [](const auto& v, double scale) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v) * scale;
  };
  for (size_t i = 0; i < sample->GPUs.size() && i < t.gpus.size(); ++i) {
    const GPUSample& s = sample->GPUs[i];
    base::metrics::GPUReading& r = t.gpus[i];
    r.utilizationRatio = as(s.UtilizationPercent, 0.01);
    r.memoryUsedBytes = as(s.MemoryUsedBytes, 1);
    r.memoryTotalBytes = as(s.MemoryTotalBytes, 1);
    r.temperatureCelsius = as(s.TemperatureCelsius, 1);
    r.powerWatts = as(s.PowerWatts, 1);
    r.smClockHertz = as(s.SMClockMHz, 1e6);
    r.memoryClockHertz = as(s.MemoryClockMHz, 1e6);
    r.fanRatio = as(s.FanPercent, 0.01);
    r.throttleReasons = as(s.ThrottleReasons, 1);
    r.lost = s.Lost;
    r.lostReason = s.LostReason;
  }
  return t;
}

}  // namespace devudize::gpu
