#include "internal/gpu/detect.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/base/log.h"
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

// Whether parseInt reads `s` as a number rather than falling back to 0.
bool isInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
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

std::vector<QueryRow> parseQueryRows(std::string_view output) {
  std::vector<QueryRow> rows;
  for (std::string_view line : splitOn(trim(output), "\n")) {
    const auto fields = splitOn(line, ", ");
    if (fields.size() < 5) continue;
    QueryRow r;
    GPU& g = r.gpu;
    g.Index = parseInt(trim(fields[0]));
    g.Name = trim(fields[1]);
    g.VRAMMiB = parseInt(trim(fields[2]));
    g.Driver = trim(fields[3]);
    g.UUID = trim(fields[4]);
    r.memoryReported = isInteger(trim(fields[2]));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<GPU> parseQuery(std::string_view output) {
  std::vector<GPU> gpus;
  for (QueryRow& r : parseQueryRows(output)) gpus.push_back(std::move(r.gpu));
  return gpus;
}

std::string unifiedMemoryLine(std::int64_t index, std::int64_t mib) {
  return fmt::format("gpu: GPU {} reports no memory of its own (unified memory); counting {} MiB of system memory",
                     index, mib);
}

std::vector<std::string> countUnifiedMemory(std::vector<QueryRow>& rows,
                                            const std::vector<std::string>& systemMemoryGPUs,
                                            std::uint64_t physicalBytes, std::int64_t reserveMiB) {
  // Whole MiB of a 64-bit byte count always fit a signed 64-bit number.
  const auto physicalMiB = static_cast<std::int64_t>(physicalBytes >> 20);
  const std::int64_t counted = reserveMiB >= physicalMiB ? 0 : physicalMiB - std::max<std::int64_t>(reserveMiB, 0);
  std::vector<std::string> lines;
  for (QueryRow& r : rows) {
    if (r.memoryReported || r.gpu.UUID.empty()) continue;
    if (std::find(systemMemoryGPUs.begin(), systemMemoryGPUs.end(), r.gpu.UUID) == systemMemoryGPUs.end()) continue;
    r.gpu.VRAMMiB = counted;
    lines.push_back(unifiedMemoryLine(r.gpu.Index, counted));
  }
  return lines;
}

base::Result<std::vector<GPU>> Detect(std::chrono::milliseconds timeout, const UnifiedMemory* unified) {
  auto run = platform::runCapture(
      "nvidia-smi", {"--query-gpu=index,name,memory.total,driver_version,uuid", "--format=csv,noheader,nounits"},
      timeout);
  if (!run && run.error() == platform::kRunTimedOut) {
    return base::fail("nvidia-smi did not answer within " + base::durationWords(timeout));
  }
  if (!run) return base::fail(std::string(kNotFound));
  auto rows = parseQueryRows(run->stdoutText);
  if (rows.empty()) return base::fail(std::string(kNoGPUs));
  // Nothing more is asked of the system while every GPU gave a number.
  const bool unreported = std::any_of(rows.begin(), rows.end(), [](const QueryRow& r) { return !r.memoryReported; });
  if (unified != nullptr && unreported && unified->systemMemoryGPUs && unified->physicalMemoryBytes) {
    const std::vector<std::string> evidence = unified->systemMemoryGPUs();
    const bool counts = std::any_of(rows.begin(), rows.end(), [&](const QueryRow& r) {
      return !r.memoryReported && std::find(evidence.begin(), evidence.end(), r.gpu.UUID) != evidence.end();
    });
    if (counts) {
      if (auto physical = unified->physicalMemoryBytes()) {
        for (const std::string& line : countUnifiedMemory(rows, evidence, *physical, unified->reserveMiB)) {
          base::logLine(line);
        }
      } else {
        base::logLine("gpu: unified memory not counted: " + physical.error().message);
      }
    }
  }
  std::vector<GPU> gpus;
  for (QueryRow& r : rows) gpus.push_back(std::move(r.gpu));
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
