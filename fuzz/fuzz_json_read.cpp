// The JSON reader over arbitrary bodies.
//
// Property: it agrees with nlohmann-json on which documents are exactly one
// valid JSON value, except where the wire's rules knowingly differ (see
// json_oracle.h) and beyond the nesting cap, which only this reader has.
// Then every answer record the daemon reads is decoded from the same bytes,
// to catch any crash, overrun or undefined behaviour on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/json_oracle.h"
#include "internal/base/json.h"
#include "internal/dispatcher/client.h"
#include "internal/ollama/client.h"
#include "internal/updater/updater.h"
#include "internal/workload/remote_config.h"

namespace json = devudize::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const bool ours = json::validateSingle(body).has_value();
  // nlohmann takes a NUL byte for the end of the input; no JSON text holds
  // one anywhere, so the reader must refuse it outright.
  if (body.find('\0') != std::string_view::npos) {
    if (ours) std::abort();
    return 0;
  }
  std::string why;
  const bool theirs = devudize::fuzz::oracleParse(body, why).has_value();
  if (ours && !theirs && !devudize::fuzz::knownLenientCase(why)) std::abort();
  // nlohmann skips a byte order mark; the wire has none.
  if (!ours && theirs && devudize::fuzz::nestingDepth(body) <= json::kMaxDepth && !body.starts_with("\xEF\xBB\xBF")) {
    std::abort();
  }

  // The first value, whatever follows it, is what every answer is read from.
  if (auto first = json::firstValue(body); first) {
    if (!json::validateSingle(*first)) std::abort();
  }

  (void)devudize::dispatcher::decodeRegisterResp(body);
  (void)devudize::dispatcher::decodeJob(body);
  (void)devudize::updater::decodeVersionInfo(body);
  (void)devudize::updater::decodeVersionInfo(body, true);
  (void)devudize::workload::parseNetworkConfig(body);
  (void)devudize::ollama::evalCount(body);
  double score = 0;
  (void)json::decodeFirst(body, {json::Field("score", &score)});
  // The field kinds no answer record above uses.
  std::map<std::string, std::string> map;
  std::int64_t n = 0;
  (void)json::decodeFirst(body, {{"m", &map}, {"n", &n}});
  return 0;
}
