#include "internal/gpu/detect.h"

#include <charconv>
#include <limits>

#include "internal/base/quote.h"
#include "internal/platform/platform.h"

namespace devudize::gpu {
namespace {

// A decimal integer with an optional sign; 0 when it is not one, the
// nearest bound when it is out of range.
std::int64_t parseInt(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t v = 0;
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

std::vector<GPU> parseQuery(std::string_view output) {
  std::vector<GPU> gpus;
  for (std::string_view line : split(trim(output), "\n")) {
    const auto fields = split(line, ", ");
    if (fields.size() < 5) continue;
    GPU g;
    g.Index = parseInt(trim(fields[0]));
    g.Name = trim(fields[1]);
    g.VRAMMiB = parseInt(trim(fields[2]));
    g.Driver = trim(fields[3]);
    g.UUID = trim(fields[4]);
    gpus.push_back(std::move(g));
  }
  return gpus;
}

base::Result<std::vector<GPU>> Detect(std::chrono::milliseconds timeout) {
  auto run = platform::runCapture(
      "nvidia-smi", {"--query-gpu=index,name,memory.total,driver_version,uuid", "--format=csv,noheader,nounits"},
      timeout);
  if (!run && run.error() == platform::kRunTimedOut) {
    return base::fail("nvidia-smi did not answer within " + base::durationWords(timeout));
  }
  if (!run) return base::fail(std::string(kNotFound));
  auto gpus = parseQuery(run->stdoutText);
  if (gpus.empty()) return base::fail(std::string(kNoGPUs));
  return gpus;
}

std::vector<GPU> MockGPU() {
  return {GPU{.Index = 0, .Name = "Mock RTX 4090 (test mode)", .VRAMMiB = 24576, .Driver = "mock", .UUID = "mock-gpu-0"}};
}

Capability Capabilities(const std::vector<GPU>& gpus) {
  std::int64_t bits = CapValidator.bits;
  for (const auto& g : gpus) {
    bits |= CapPoW.bits;
    if (g.VRAMMiB >= 23000) bits |= CapInference.bits;
    if (g.VRAMMiB >= 11000) bits |= CapImageGen.bits;
  }
  return Capability{bits};
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace devudize::gpu
