#include "internal/gpu/watch.h"

#include <string>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/platform/threads.h"

namespace devudize::gpu {

GPUWatch::GPUWatch(const std::vector<GPU>& gpus, Settings settings) {
  auto source = OpenSource();
  const std::string name(source->Name());
  const bool perGPU = !settings.ownGPUs.empty();
  // The gates that judge the GPUs: one for all of them, or one per GPU of
  // the job slots, each with the GPU's index.
  struct Yield {
    std::int64_t gpu;
    std::shared_ptr<YieldGate> gate;
  };
  std::vector<Yield> yields;
  if (perGPU ? static_cast<bool>(settings.makeGPUYield) : static_cast<bool>(settings.makeYield)) {
    const auto* nvml = dynamic_cast<const NvmlSource*>(source.get());
    if (nvml != nullptr && nvml->ListsProcesses()) {
      if (perGPU) {
        for (const std::int64_t i : settings.ownGPUs) yields.push_back({i, settings.makeGPUYield(i)});
      } else {
        yields.push_back({-1, settings.makeYield()});
      }
    } else {
      base::logLine(kYieldNeedsNVML);
    }
  }
  struct Thermal {
    std::int64_t gpu;
    std::shared_ptr<ThermalGate> gate;
  };
  std::vector<Thermal> thermals;
  if (settings.thermal) {
    if (perGPU) {
      for (const std::int64_t i : settings.ownGPUs) {
        thermals.push_back({i, std::make_shared<ThermalGate>(settings.thermal->limit(), i)});
      }
    } else {
      thermals.push_back({-1, settings.thermal});
    }
  }
  const auto maxAge = settings.maxAge;
  auto& figures = base::metrics::daemon();
  const auto initial =
      std::make_shared<const base::metrics::GPUTelemetry>(telemetryFigures(gpus, name, nullptr, maxAge));
  figures.gpuTelemetry.store(initial);
  if (settings.gateUnreadable) {
    if (perGPU) {
      for (const std::int64_t i : settings.ownGPUs) {
        gpuReadable_.push_back(std::make_shared<ReadableGate>(
            initial,
            [changed = settings.gpuUnreadableChanged, i](bool unreadable) {
              if (changed) changed(i, unreadable);
            },
            i));
      }
    } else {
      readable_ = std::make_shared<ReadableGate>(initial, settings.unreadableChanged);
    }
  }
  sampler_ = std::make_shared<Sampler>(
      gpus, std::move(source), settings.interval, maxAge,
      [gpus, name, thermals, thermalChanged = settings.thermalChanged,
       gpuThermalChanged = settings.gpuThermalChanged, yields, maxAge, readable = readable_,
       gpuReadable = gpuReadable_](const Sample& sample) {
        auto& f = base::metrics::daemon();
        const auto previous = f.gpuTelemetry.load();
        base::metrics::GPUTelemetry t = telemetryFigures(gpus, name, &sample, maxAge, previous.get());
        if (!yields.empty()) {
          for (const Yield& y : yields) y.gate->observe(sample, base::Clock::now());
          if (sample.OK()) {
            for (auto& g : t.gpus) g.foreign.emplace();
            for (const Yield& y : yields) {
              for (const ForeignProcess& p : y.gate->foreign()) {
                for (auto& g : t.gpus) {
                  if (g.index == p.GPU) g.foreign->push_back({.pid = p.PID, .name = p.Name});
                }
              }
            }
          }
        }
        const auto published = std::make_shared<const base::metrics::GPUTelemetry>(std::move(t));
        f.gpuTelemetry.store(published);
        f.gpuSamples.count(sample.OK());
        if (readable) readable->observe(published);
        for (const auto& r : gpuReadable) r->observe(published);
        if (!thermals.empty()) {
          bool anyHot = false;
          for (const Thermal& th : thermals) {
            th.gate->observe(sample);
            anyHot = anyHot || th.gate->paused();
            if (th.gpu < 0) {
              if (thermalChanged) thermalChanged(th.gate->paused());
            } else if (gpuThermalChanged) {
              gpuThermalChanged(th.gpu, th.gate->paused());
            }
          }
          f.gpuThermalPaused.store(anyHot ? 1 : 0);
        }
      });
}

void GPUWatch::Start(std::stop_token token) {
  // Detached: a round that hangs in the driver keeps the task, never the
  // daemon.
  platform::startDetached([sampler = sampler_, token] { sampler->Run(token); });
  if (readable_) platform::startDetached([readable = readable_, token] { readable->Run(token); });
  for (const auto& r : gpuReadable_) platform::startDetached([r, token] { r->Run(token); });
}

std::function<HeartbeatFigures()> GPUWatch::figures() const {
  return [sampler = sampler_] { return heartbeatFigures(sampler->Latest().get()); };
}

}  // namespace devudize::gpu
