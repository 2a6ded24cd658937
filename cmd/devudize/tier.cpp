#include "cmd/devudize/tier.h"

#include <fmt/format.h>

#include "internal/base/log.h"

namespace devudize {

std::string tierLine(gpu::Capability caps, const gpu::GPU& primary) {
  if (caps.Has(gpu::CapInference)) {
    return fmt::format("✓ AI-tier: {} ({} MiB) — AI inference + PoW mining + validator", primary.Name, primary.VRAMMiB);
  }
  if (caps.Has(gpu::CapImageGen)) {
    return fmt::format("⚠ Image-gen tier: {} ({} MiB) — SDXL + PoW mining + validator (no Llama 70B)", primary.Name,
                       primary.VRAMMiB);
  }
  return fmt::format("⚠ PoW-only tier: {} ({} MiB) — PoW mining + validator (upgrade to 24 GB+ for AI earnings)",
                     primary.Name, primary.VRAMMiB);
}

void logCapabilityTier(gpu::Capability caps, gpu::GPU primary) { base::logLine(tierLine(caps, primary)); }

}  // namespace devudize
