#include "internal/gpu/thermal.h"

#include "internal/base/log.h"

namespace devudize::gpu {

void ThermalGate::observe(const Sample& sample) {
  if (!sample.OK()) return;
  if (!paused_.load()) {
    for (const GPUSample& g : sample.GPUs) {
      if (g.Lost || !g.TemperatureCelsius || *g.TemperatureCelsius < limit_) continue;
      paused_.store(true);
      base::logf("gpu: GPU {} at {} °C, limit {} °C: taking no inference jobs", g.Index, *g.TemperatureCelsius, limit_);
      return;
    }
    return;
  }
  const int under = limit_ - kThermalHysteresis;
  for (const GPUSample& g : sample.GPUs) {
    if (!g.Lost && g.TemperatureCelsius && *g.TemperatureCelsius > under) return;
  }
  paused_.store(false);
  base::logf("gpu: GPUs back under {} °C: taking inference jobs again", under);
}

}  // namespace devudize::gpu
