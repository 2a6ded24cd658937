// Raw compaction over arbitrary bytes.
//
// Properties: a value it accepts is compacted to text that is itself one
// valid value, that compacts to itself again, and that nlohmann-json reads
// back as the same value as the original; a value it refuses leaves the
// output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "internal/base/json.h"

namespace json = devudize::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string out = "{\"result\":";
  const std::string before = out;
  if (!json::appendCompact(out, raw)) {
    if (out != before) std::abort();
    return 0;
  }
  const std::string compact = out.substr(before.size());
  if (!json::validateSingle(compact)) std::abort();
  std::string again;
  if (!json::appendCompact(again, compact) || again != compact) std::abort();

  std::string why;
  if (raw.find('\0') != std::string_view::npos) std::abort();  // never valid JSON, so never compacted
  const auto original = devudize::fuzz::oracleParse(raw, why);
  if (!original) return 0;  // one of the known lenient cases: nothing to compare with
  const auto read = devudize::fuzz::oracleParse(compact, why);
  if (!read || *read != *original) std::abort();
  return 0;
}
