/*
 * Splits a tool's arguments into names and values and checks numeric values strictly. readOptions
 * hands each pair to the caller's callback, whose error, such as one from wholeNumber or seconds,
 * ends the reading.
 */
#include "tools/common/options.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace devudize::tools {

base::Result<bool> readOptions(const std::vector<std::string>& args, std::initializer_list<std::string_view> known,
                               const std::function<base::Status(const std::string& name, const std::string& value)>& apply) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") return true;
    // Turns away bare words, single-dash options and a lone "--".
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) return base::fail("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::string value;
    bool haveValue = false;
    // Splits at the first '=': "--a=b=c" gives "a" and "b=c", and "--a=" gives an empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      haveValue = true;
    }
    bool isKnown = false;
    for (const std::string_view k : known) isKnown = isKnown || name == k;
    if (!isKnown) return base::fail("unknown option --" + name);
    if (!haveValue) {
      if (i + 1 >= args.size()) return base::fail("option --" + name + " needs a value");
      // The next argument is the value whatever it looks like, so "-5" and even "--help" are taken
      // here.
      value = args[++i];
    }
    if (auto st = apply(name, value); !st) return base::fail(st.error());
  }
  return false;
}

base::Result<std::int64_t> wholeNumber(std::string_view name, std::string_view value, std::int64_t min,
                                       std::int64_t max) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars stops at the first character it cannot use: "12x" parses as 12 with `end` at the x,
  // which the comparison with the end catches.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < min || n > max) {
    return base::fail(fmt::format("invalid value \"{}\" for --{}: want a whole number from {} to {}", value, name, min, max));
  }
  return n;
}

base::Result<double> seconds(std::string_view name, std::string_view value, double max) {
  double s = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
  // from_chars accepts "nan" and "inf", and NaN would slip through both range comparisons.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !std::isfinite(s) || s < 0 ||
      s > max) {
    return base::fail(fmt::format("invalid value \"{}\" for --{}: want a number of seconds from 0 to {}", value, name, max));
  }
  return s;
}

}  // namespace devudize::tools
