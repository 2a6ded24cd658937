// The capability tier line of start-up.
#pragma once

#include "internal/gpu/detect.h"

namespace devudize {

// Logs the tier line for the machine's bits, naming the primary GPU.
void logCapabilityTier(gpu::Capability caps, gpu::GPU primary);
// The line's text, for tests.
std::string tierLine(gpu::Capability caps, const gpu::GPU& primary);

}  // namespace devudize
