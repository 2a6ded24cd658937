// The nvidia-smi CSV reader over arbitrary output. Each GPU comes from one
// line of five or more ", "-separated fields, and its text fields carry no
// white space at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/gpu/detect.h"

namespace {

bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const auto gpus = devudize::gpu::parseQuery(out);
  std::size_t lines = 1;
  for (char c : out) lines += c == '\n' ? 1 : 0;
  if (gpus.size() > lines) std::abort();
  for (const auto& g : gpus) {
    if (!trimmed(g.Name) || !trimmed(g.Driver) || !trimmed(g.UUID)) std::abort();
    if (g.Name.find('\n') != std::string::npos || g.UUID.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
