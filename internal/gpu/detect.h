// GPU detection through nvidia-smi, the mock GPU, and capability bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace devudize::gpu {

struct GPU {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t VRAMMiB = 0;
  std::string Driver;
  std::string UUID;
  bool operator==(const GPU&) const = default;
};

// A set of capability bits.
struct Capability {
  std::int64_t bits = 0;
  // Whether the single bit `c` is set.
  bool Has(Capability c) const { return (bits & c.bits) != 0; }
  bool operator==(const Capability&) const = default;
};

inline constexpr Capability CapPoW{1};
inline constexpr Capability CapInference{2};
inline constexpr Capability CapImageGen{4};
inline constexpr Capability CapValidator{8};

inline constexpr std::string_view kNotFound =
    "nvidia-smi not found — install NVIDIA drivers (Tandrel currently requires an NVIDIA GPU)";
inline constexpr std::string_view kNoGPUs = "no NVIDIA GPUs detected";

// How long nvidia-smi may take to answer. A wedged driver can leave it
// hanging for ever; past this it is killed and detection fails with
// "nvidia-smi did not answer within 30 s".
inline constexpr std::chrono::seconds kDetectTimeout{30};

// Runs nvidia-smi and parses its CSV output. Never returns an empty list
// without an error.
base::Result<std::vector<GPU>> Detect(std::chrono::milliseconds timeout = kDetectTimeout);
// The GPU list from nvidia-smi's output; empty when no line gives a GPU.
std::vector<GPU> parseQuery(std::string_view output);
// The one-GPU list of mock mode.
std::vector<GPU> MockGPU();
// Capability bits of a GPU list.
Capability Capabilities(const std::vector<GPU>& gpus);

// `s` without the blanks (space, tab, line breaks) at either end: how
// nvidia-smi's fields are read.
std::string_view trim(std::string_view s);

}  // namespace devudize::gpu
