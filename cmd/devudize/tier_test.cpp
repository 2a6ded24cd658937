/*
 * Checks that the capability bits, not the GPU's memory, pick the tier wording: one 8192 MiB card
 * yields three different lines.
 */
#include "cmd/devudize/tier.h"

#include <gtest/gtest.h>

namespace devudize {
namespace {

TEST(TierLine, FirstMatchingTestNamesPrimary) {
  const gpu::GPU small{0, "Small", 8192, "d", "u"};
  // 15 holds every bit of 13 and 9 too, so the highest tier must win.
  EXPECT_EQ(tierLine(gpu::Capability{15}, small), "✓ AI-tier: Small (8192 MiB) — AI inference + PoW mining + validator");
  EXPECT_EQ(tierLine(gpu::Capability{13}, small),
            "⚠ Image-gen tier: Small (8192 MiB) — SDXL + PoW mining + validator (no Llama 70B)");
  // 9 is 13 without the bit worth 4.
  EXPECT_EQ(tierLine(gpu::Capability{9}, small),
            "⚠ PoW-only tier: Small (8192 MiB) — PoW mining + validator (upgrade to 24 GB+ for AI earnings)");
}

}  // namespace
}  // namespace devudize
