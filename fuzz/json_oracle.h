// What the fuzz targets compare the JSON reader with: nlohmann-json, and the
// few places where the wire's rules knowingly differ from it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace devudize::fuzz {

// nlohmann's verdict on `text` as exactly one JSON value: the parsed value,
// or nullopt with `why` set to its message.
inline std::optional<nlohmann::json> oracleParse(std::string_view text, std::string& why) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

// Rejections of nlohmann that the wire's reader does not share, as the
// reference decoder does not: bytes that are not UTF-8 inside strings (read
// as U+FFFD), escaped surrogates without their pair (likewise), and numbers
// beyond the range of a double (kept as text until a field reads them).
inline bool knownLenientCase(const std::string& why) {
  return why.find("ill-formed UTF-8") != std::string::npos || why.find("surrogate") != std::string::npos ||
         why.find("number overflow") != std::string::npos;
}

// Deepest nesting of arrays and objects in a text that may not be JSON at
// all; brackets inside strings do not count.
inline std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace devudize::fuzz
